// Golden transcripts of the command: each file in transcripts/ is one session with the built
// command, started from a temporary bundle of its own and driven over its standard input and
// output. `> ` lines are sent by the client; the `< ` lines after one are what the command
// writes in answer, exactly and in order, read before the next `> ` is sent, since answers
// that wait on the application come later than the command's own. Lines starting with `#` and
// blank lines are comments. At the end the input is closed: nothing more may be written, and
// the command exits with status 0 and nothing on standard error. A new case is a new file.
//
// The application on the bundle's socket is the same scripted one for every transcript:
// - fetch_card fails with {"code":"unknown_card","message":"No card has that id."};
// - fetch_setup is answered late, just before the next tool request is: an answer that must
//   never reach the client when the call was cancelled meanwhile;
// - every other tool answers with the value {"tool":<tool>,"input":<input>}, or
//   {"tool":<tool>,"turn":<turn>} for the tools that take a turn: the request as relayed,
//   without its id and deadline, which change from run to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/command_process.h"
#include "support/fake_application.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace pallax::testing {
namespace {

/// One client line and the lines the command answers it with.
struct Exchange {
  std::string sent;
  std::vector<std::string> expected;
};

std::vector<Exchange> readTranscript(const std::filesystem::path& path) {
  std::vector<Exchange> exchanges;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("> ") || line == ">")
      exchanges.push_back({line.substr(std::min<std::size_t>(line.size(), 2)), {}});
    else if (line.starts_with("< ") && !exchanges.empty())
      exchanges.back().expected.push_back(line.substr(2));
    else if (!line.empty() && !line.starts_with("#"))
      ADD_FAILURE() << "stray line: " << line;
  }
  return exchanges;
}

/// The scripted application described at the top of this file.
FakeApplication::Script scriptedApplication() {
  return [late = std::string()](const std::string& line) mutable {
    if (!FakeApplication::isToolRequest(line)) return std::vector<std::string>{};
    AgentValue request = *readJSON(line);
    std::string id = FakeApplication::idOf(line);
    std::string tool = *request.find("tool")->asString();
    std::vector<std::string> answers;
    if (!late.empty()) {
      answers.push_back(FakeApplication::valueReply(late, AgentValue("late")));
      late.clear();
    }
    if (tool == "fetch_setup") {
      late = id;
    } else if (tool == "fetch_card") {
      answers.push_back(R"({"id":")" + id +
                        R"(","failure":{"code":"unknown_card","message":"No card has that id."}})");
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

std::vector<std::string> transcriptNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(PALLAX_APP_TRANSCRIPTS)) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CommandTranscript : public ::testing::TestWithParam<std::string> {};

TEST_P(CommandTranscript, AnswersExactly) {
  std::vector<Exchange> exchanges =
      readTranscript(std::filesystem::path(PALLAX_APP_TRANSCRIPTS) / (GetParam() + ".txt"));
  ASSERT_FALSE(exchanges.empty());

  TempBundle bundle;
  FakeApplication application(bundle.socketPath(), scriptedApplication());
  CommandProcess command(bundle.command());
  for (const Exchange& exchange : exchanges) {
    ASSERT_TRUE(command.send(exchange.sent)) << exchange.sent;
    for (const std::string& expected : exchange.expected) {
      std::optional<std::string> line = command.readLine();
      ASSERT_TRUE(line) << "no answer to " << exchange.sent;
      EXPECT_EQ(*line, expected) << "in answer to " << exchange.sent;
    }
  }
  command.closeInput();
  EXPECT_EQ(command.remainingOutput(), "");
  EXPECT_EQ(command.wait(), 0);
  EXPECT_EQ(command.errorOutput(), "");
}

// A case's file name is its test's name, so it is made of letters, digits and `_`.
INSTANTIATE_TEST_SUITE_P(Transcripts, CommandTranscript, ::testing::ValuesIn(transcriptNames()),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace pallax::testing
