/*
 * Runs a copy of the command with pipes for its standard input and output, and turns what it
 * prints into answers a test can wait for. The constructor starts a thread in read(), which cuts
 * the output into lines; take() files each under mutex_, and the await methods sleep on changed_
 * until their condition holds or the output ends. Lines to the command go out on the calling
 * thread through send(), which initialize(), call() and cancel() share. finish() gives up the
 * input, so nothing can be sent after it.
 */
#include "fault/command_under_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "platform/platform.h"
#include "relay/endpoint.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_writer.h"

extern char** environ;

namespace pallax::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A deadline already past gives 0, with which poll() looks once and returns; a negative timeout
// would make it wait without end.
int millisecondsUntil(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

/// The test's environment with `overrides` ("NAME=value") in place of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& override : overrides) {
      // The '=' is part of the comparison so that only whole names match: an override HOMEDIR=/x
      // leaves HOME=/root in place.
      if (override.starts_with(std::string(name) + "=")) return true;
    }
    return false;
  };
  for (char** entry = environ; *entry; ++entry) {
    if (!overridden(*entry)) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

// Accepts a null `value`, so take() can pass on the result of an earlier lookup unchecked.
const std::string* textAt(const AgentValue* value, std::string_view key) {
  const AgentValue* member = value ? value->find(key) : nullptr;
  return member ? member->asString() : nullptr;
}

}  // namespace

CommandUnderTest::CommandUnderTest(const std::vector<std::string>& environment) {
  // mkdtemp() writes the chosen name over the X's, so the string has to be writable and holds the
  // real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "pallax-fault-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::path bundle = root_ / "Fault.app";
  fs::path command = bundle / "Contents/Helpers/pallax-mcp";
  fs::create_directories(command.parent_path());
  // A copy, not a link: the command resolves links and would find the build's own bundle.
  fs::copy_file(PALLAX_TEST_COMMAND, command);
  auto endpoint = AgentEndpoint::make(bundle.string(), std::nullopt, systemPlatform());
  if (!endpoint) throw std::runtime_error("no endpoint for " + bundle.string());
  socketPath_ = endpoint->socketPath;

  int in[2], out[2];
  // Close-on-exec leaves the command only the two copies made by dup2 below. Had it inherited
  // in[1], it would hold its own input open and never see the end that finish() signals.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(stopReading_, O_CLOEXEC))
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = command.string();
  std::vector<char*> argv{program.data(), nullptr};
  // envp points into these strings, so they are complete before the first pointer is taken and
  // live until posix_spawn() returns.
  std::vector<std::string> entries = environmentWith(environment);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The command's ends are closed in this process too: while out[1] stayed open here, read() would
  // not see the output end when the command exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (failed) throw std::runtime_error("posix_spawn failed");
  // Writes to a command that has gone fail instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  // Started last, since read() uses output_ and stopReading_ from its first step.
  reader_ = std::thread([this] { read(); });
}

CommandUnderTest::~CommandUnderTest() {
  // After finish() has reaped the process its number may belong to another one, so it is neither
  // signalled nor waited for again.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Joins the reader before stopReading_ is closed, because read() polls that pipe.
  closeOutput();
  if (input_ >= 0) ::close(input_);
  ::close(stopReading_[0]);
  ::close(stopReading_[1]);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

bool CommandUnderTest::send(std::string_view line, Deadline deadline) {
  std::string text = std::string(line) + '\n';
  std::string_view left = text;
  while (!left.empty()) {
    pollfd room{input_, POLLOUT, 0};
    if (::poll(&room, 1, millisecondsUntil(deadline)) == 0) return false;
    ssize_t count = ::write(input_, left.data(), left.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // With SIGPIPE ignored, a command that has closed its input shows up here as a failed write.
    if (count <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

bool CommandUnderTest::initialize(Deadline deadline) {
  // One deadline covers all three steps. The answer is filed under id 0 and counts in
  // answerCount(), so a later awaitAnswers() has to allow for it: for 5 calls, wait for 6.
  return send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
              R"("2025-06-18","capabilities":{},"clientInfo":{"name":"faults","version":"1"}}})",
              deadline) &&
         awaitAnswer(0, deadline) &&
         send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", deadline);
}

bool CommandUnderTest::call(std::int64_t id, std::string_view query, Deadline deadline) {
  std::string arguments;
  // Goes through the JSON writer because a raw quote or newline in the query would break the
  // message, which must stay on one line.
  writeJSONString(query, false, arguments);
  return send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"method":"tools/call","params":{"name":"fetch_matches","arguments":)"
                  R"({"query":)" +
                  arguments + "}}}",
              deadline);
}

bool CommandUnderTest::cancel(std::int64_t id, Deadline deadline) {
  return send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                  std::to_string(id) + "}}",
              deadline);
}

bool CommandUnderTest::awaitAnswers(std::size_t count, Deadline deadline) {
  std::unique_lock lock(mutex_);
  // The end of output also wakes the wait, as nothing more can come; the result still depends on
  // the count alone, so enough answers before the end give true.
  changed_.wait_until(lock, deadline, [&] { return answerCount_ >= count || outputEnded_; });
  return answerCount_ >= count;
}

bool CommandUnderTest::awaitAnswer(std::int64_t id, Deadline deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return answers_.contains(id) || outputEnded_; });
  return answers_.contains(id);
}

std::vector<Answer> CommandUnderTest::answersTo(std::int64_t id) {
  std::lock_guard lock(mutex_);
  // Looks up without operator[], which would add an empty entry that awaitAnswer() takes for an
  // answer.
  auto found = answers_.find(id);
  return found == answers_.end() ? std::vector<Answer>{} : found->second;
}

std::size_t CommandUnderTest::answerCount() {
  std::lock_guard lock(mutex_);
  return answerCount_;
}

std::size_t CommandUnderTest::strayLines() {
  std::lock_guard lock(mutex_);
  return strays_;
}

void CommandUnderTest::closeOutput() {
  // The thread is joinable only until the first call has joined it, so the destructor may call
  // this again.
  if (!reader_.joinable()) return;
  char byte = 0;
  [[maybe_unused]] auto written = ::write(stopReading_[1], &byte, 1);
  // The byte wakes the reader from its endless poll(); output_ is closed only once the thread is
  // gone, so that it never reads a reused descriptor.
  reader_.join();
  ::close(output_);
  output_ = -1;
}

int CommandUnderTest::finish(Deadline deadline) {
  ::close(input_);
  input_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) return -1;  // the destructor kills it
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exited_ = true;
  // A command killed by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

long CommandUnderTest::residentKB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The label is 6 characters long; stol() skips the blanks after it and stops at the unit, so
    // "VmRSS:  5120 kB" gives 5120.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void CommandUnderTest::read() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    pollfd watched[] = {{output_, POLLIN, 0}, {stopReading_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    // Checked before the output, so a stop wins even when there is more to read.
    if (watched[1].revents != 0) break;
    ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(count));
    std::size_t start = 0;
    // A chunk may end inside a line: from "ab\ncd" take() gets "ab", and "cd" stays in the buffer
    // for the next chunk to complete.
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
      take(std::string_view(buffer).substr(start, end - start));
    buffer.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  outputEnded_ = true;
  changed_.notify_all();
}

void CommandUnderTest::take(std::string_view line) {
  Outcome<AgentValue> message = readJSON(line);
  const AgentValue* id = message ? message->find("id") : nullptr;
  std::optional<std::int64_t> number = id ? id->asInteger() : std::nullopt;
  std::lock_guard lock(mutex_);
  // Unparsable lines, notifications and ids that are not integers end here. No notification of
  // changed_ is needed, as no wait looks at strays_.
  if (!number) {
    ++strays_;
    return;
  }
  // Without a "result" the defaults stand, and toolResult stays false.
  Answer answer;
  if (const AgentValue* result = message->find("result")) {
    answer.toolResult = true;
    const AgentValue* isError = result->find("isError");
    answer.isError = isError && isError->asBoolean().value_or(false);
    const AgentValue* content = result->find("structuredContent");
    const AgentValue* error = content ? content->find("error") : nullptr;
    const AgentValue* data = content ? content->find("data") : nullptr;
    if (const std::string* code = textAt(error, "code")) answer.code = *code;
    if (const std::string* echo = textAt(data, "echo")) answer.echo = *echo;
  }
  answers_[*number].push_back(std::move(answer));
  // Counts answers, not ids: two answers to id 3 make one entry holding two, and add 2 here.
  ++answerCount_;
  changed_.notify_all();
}

}  // namespace pallax::testing
