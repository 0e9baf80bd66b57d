// CommandUnderTest: the built command, run from a temporary bundle of its own and driven the
// way an MCP client drives it. Lines go in from the test's thread; a reader thread gathers the
// answers by JSON-RPC id, so that a test can see every answer a call got, duplicates included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pallax::testing {

using Deadline = std::chrono::steady_clock::time_point;

/// What the client received for one call.
struct Answer {
  bool toolResult = false;  ///< a tools/call result; otherwise a JSON-RPC error
  bool isError = false;     ///< the result's isError
  std::string code;         ///< the failure's code, for a result with isError
  std::string echo;         ///< data.echo of a successful result
};

class CommandUnderTest {
 public:
  /// Copies the command into a fresh bundle and starts it. `environment` entries ("NAME=value")
  /// replace or add to the test's own.
  explicit CommandUnderTest(const std::vector<std::string>& environment = {});
  /// Kills the command if it still runs, and removes the bundle.
  ~CommandUnderTest();
  CommandUnderTest(const CommandUnderTest&) = delete;
  CommandUnderTest& operator=(const CommandUnderTest&) = delete;

  /// Where this command expects its application.
  const std::string& socketPath() const { return socketPath_; }

  /// Writes `line` and a newline; false when the command has not taken it by `deadline`.
  bool send(std::string_view line, Deadline deadline);
  /// initialize, its answer, and notifications/initialized.
  bool initialize(Deadline deadline);
  /// tools/call of fetch_matches with {"query": query}.
  bool call(std::int64_t id, std::string_view query, Deadline deadline);
  /// notifications/cancelled for the call `id`.
  bool cancel(std::int64_t id, Deadline deadline);

  /// Waits until `count` answers have come in all; false at `deadline` or end of output.
  bool awaitAnswers(std::size_t count, Deadline deadline);
  /// Waits until the call `id` has an answer; false at `deadline` or end of output.
  bool awaitAnswer(std::int64_t id, Deadline deadline);
  std::vector<Answer> answersTo(std::int64_t id);
  std::size_t answerCount();
  /// Output lines that are not a JSON-RPC answer with an integer id.
  std::size_t strayLines();

  /// Closes the client's reading end of the command's standard output.
  void closeOutput();
  /// Ends the command's standard input and waits for its exit: its status, 128 + the signal
  /// that ended it, or -1 when it had not ended by `deadline` (it is then killed).
  int finish(Deadline deadline);

  /// The command's resident memory (VmRSS) in kB, or -1.
  long residentKB() const;

 private:
  void read();
  void take(std::string_view line);

  std::filesystem::path root_;
  std::string socketPath_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int stopReading_[2] = {-1, -1};
  bool exited_ = false;
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::int64_t, std::vector<Answer>> answers_;
  std::size_t answerCount_ = 0;
  std::size_t strays_ = 0;
  bool outputEnded_ = false;
};

}  // namespace pallax::testing
