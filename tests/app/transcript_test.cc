// Golden transcripts of the command (support/transcript.h): each file in transcripts/ is one
// session with the built command, started from a temporary bundle of its own and driven over
// its standard input and output, with a scripted application on the bundle's socket. The `< `
// lines after a `> ` line are read before the next `> ` is sent, since answers that wait on
// the application come later than the command's own; then the application must have received
// the `@ ` lines so far. At the end the input is closed: nothing more may be written, the
// command exits with status 0 and nothing on standard error, and the application has received
// the case's `@ ` lines and no other. A new case is a new file.
//
// What the application does, `! ` lines at the top of a case, one for each tool it treats in a
// way of its own:
//   ! fetch_card fails unknown_card "No card has that id."
//       the tool's requests get that failure (the message is a JSON string);
//   ! fetch_setup answers late
//       the tool's requests are answered with the value "late" just before the next tool
//       request is: an answer that must never reach the client when the call was cancelled
//       meanwhile.
//   ! listens late
//       the application runs from the start, so the command does not open it, but listens on
//       its socket only once the client has read a notifications/progress line: a call waits
//       for it, and hears so.
// Every other tool answers with the request as relayed, without its id and deadline:
// {"tool":<tool>,"input":<input>}, or {"tool":<tool>,"turn":<turn>} for the tools that take a
// turn.
//
// The `@ ` lines are the lines the application received, with each request id (which changes
// from run to run) written as $1, $2, ... in the order the ids first appear, and each deadline
// as $deadline: {"id":"$2","cancelID":"$1"} cancels the first request.
#include "support/transcript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tool.h"
#include "support/command_process.h"
#include "support/fake_application.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/relay_records.h"

namespace pallax::testing {
namespace {

/// What the scripted application does with the tools that a case's `! ` lines name, and
/// whether it listens late.
struct Fixture {
  std::map<std::string, AgentFailure> failures;
  std::set<std::string> late;
  bool listensLate = false;
};

/// The fixture of the `! ` lines; a line that does not read fails the test.
Fixture readFixture(const std::vector<std::string>& lines) {
  Fixture fixture;
  for (const std::string& line : lines) {
    if (line == "listens late") {
      fixture.listensLate = true;
      continue;
    }
    std::istringstream words(line);
    std::string tool, verb, code, rest;
    words >> tool >> verb;
    if (verb == "fails") words >> code;
    std::getline(words >> std::ws, rest);
    Outcome<AgentValue> message = readJSON(rest);
    if (!toolNamed(tool)) {
      ADD_FAILURE() << "no such tool: ! " << line;
    } else if (verb == "answers" && rest == "late") {
      fixture.late.insert(tool);
    } else if (verb == "fails" && !code.empty() && message && message->asString()) {
      fixture.failures[tool] = AgentFailure{code, *message->asString()};
    } else {
      ADD_FAILURE() << "cannot read: ! " << line;
    }
  }
  return fixture;
}

/// The application that `fixture` describes (see the top of this file).
FakeApplication::Script scriptedApplication(Fixture fixture) {
  return [fixture = std::move(fixture),
          late = std::vector<std::string>()](const std::string& line) mutable {
    if (!FakeApplication::isToolRequest(line)) return std::vector<std::string>{};
    AgentValue request = *readJSON(line);
    std::string id = FakeApplication::idOf(line);
    std::string tool = *request.find("tool")->asString();
    std::vector<std::string> answers;
    for (const std::string& held : late) {
      answers.push_back(FakeApplication::valueReply(held, AgentValue("late")));
    }
    late.clear();
    if (fixture.late.contains(tool)) {
      late.push_back(id);
    } else if (auto failure = fixture.failures.find(tool); failure != fixture.failures.end()) {
      answers.push_back(encodeReply(AgentReply{id, std::nullopt, failure->second}));
    } else {
      AgentValue value = AgentValue::emptyObject();
      for (const char* member : {"tool", "turn", "input"}) {
        if (const AgentValue* found = request.find(member)) value.set(member, *found);
      }
      answers.push_back(FakeApplication::valueReply(id, value));
    }
    return answers;
  };
}

/// The lines the application received, with ids and deadlines written as the `@ ` lines
/// have them.
std::vector<std::string> masked(const std::vector<std::string>& lines) {
  static const std::regex kId("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  static const std::regex kDeadline("\"deadline\":[0-9]+");
  std::map<std::string, std::string> names;
  std::vector<std::string> result;
  for (const std::string& line : lines) {
    std::string text;
    auto last = line.cbegin();
    for (std::sregex_iterator id(line.begin(), line.end(), kId), end; id != end; ++id) {
      text.append(last, (*id)[0].first);
      auto [name, fresh] = names.try_emplace(id->str(), "$" + std::to_string(names.size() + 1));
      text += name->second;
      last = (*id)[0].second;
    }
    text.append(last, line.cend());
    result.push_back(std::regex_replace(text, kDeadline, "\"deadline\":$$deadline"));
  }
  return result;
}

/// A process that runs the bundle's own executable without listening, as an application that
/// is still starting: the command finds it running and does not open another.
class StartingApplication {
 public:
  explicit StartingApplication(const TempBundle& bundle) {
    const std::filesystem::path executable = bundle.bundle() / "Contents/MacOS/Pallax";
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::copy_file(PALLAX_TEST_APPLICATION, executable);
    std::ofstream(bundle.bundle() / "silent");
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    // Running once it has logged its start.
    const std::filesystem::path log = bundle.bundle() / "launches.log";
    for (int tries = 0; pid_ != 0 && !std::filesystem::exists(log) && tries < 3000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StartingApplication() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ != 0; }

 private:
  pid_t pid_ = 0;
};

class CommandTranscript : public ::testing::TestWithParam<std::string> {};

TEST_P(CommandTranscript, AnswersExactly) {
  const Transcript transcript =
      readTranscript(std::filesystem::path(PALLAX_APP_TRANSCRIPTS) / (GetParam() + ".txt"));
  ASSERT_FALSE(transcript.exchanges.empty());

  TempBundle bundle;
  const Fixture fixture = readFixture(transcript.fixture);
  std::optional<StartingApplication> starting;
  if (fixture.listensLate) {
    starting.emplace(bundle);
    ASSERT_TRUE(starting->running());
  }
  std::optional<FakeApplication> application;
  auto listen = [&] { application.emplace(bundle.socketPath(), scriptedApplication(fixture)); };
  if (!fixture.listensLate) listen();
  CommandProcess command(bundle.command());
  std::vector<std::string> relayed;
  for (const Exchange& exchange : transcript.exchanges) {
    ASSERT_TRUE(command.send(exchange.sent)) << exchange.sent;
    for (const std::string& expected : exchange.expected) {
      std::optional<std::string> line = command.readLine();
      ASSERT_TRUE(line) << "no answer to " << exchange.sent;
      EXPECT_EQ(*line, expected) << "in answer to " << exchange.sent;
      if (!application && line->find(R"("method":"notifications/progress")") != std::string::npos)
        listen();
    }
    relayed.insert(relayed.end(), exchange.relayed.begin(), exchange.relayed.end());
    if (!application) {
      ASSERT_TRUE(relayed.empty()) << "nothing listens yet: " << exchange.sent;
      continue;
    }
    EXPECT_TRUE(application->waitForLines(relayed.size())) << "not relayed: " << exchange.sent;
    std::vector<std::string> received = masked(application->lines());
    received.resize(std::min(received.size(), relayed.size()));
    ASSERT_EQ(received, relayed) << "relayed by " << exchange.sent;
  }
  command.closeInput();
  EXPECT_EQ(command.remainingOutput(), "");
  EXPECT_EQ(command.wait(), 0);
  EXPECT_EQ(command.errorOutput(), "");
  if (!application) {
    EXPECT_TRUE(relayed.empty()) << "nothing ever listened";
    return;
  }
  // Once the command's connections have closed, all it wrote has been read.
  EXPECT_TRUE(application->waitForHangUps(application->accepted()));
  EXPECT_EQ(masked(application->lines()), relayed) << "the application received other lines";
}

// A case's file name is its test's name, so it is made of letters, digits and `_`.
INSTANTIATE_TEST_SUITE_P(Transcripts, CommandTranscript,
                         ::testing::ValuesIn(transcriptNames(PALLAX_APP_TRANSCRIPTS)),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace pallax::testing
