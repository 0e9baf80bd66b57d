// CommandProcess: the built command run as a child process with pipes, driven the way an MCP
// client drives it, usually from a TempBundle of its own so that its socket path is its own too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace pallax::testing {

/// A client's tools/call line for `tool`, with no arguments, under the request id `id`.
std::string toolCallLine(long long id, std::string_view tool);

/// The clientInfo that the tests' client gives.
inline constexpr std::string_view kTestClientInfo =
    R"({"name":"tests","title":"Tests","version":"1"})";

/// The client's initialize request (id 0, revision 2025-06-18) naming it `clientInfo`.
std::string initializeLine(std::string_view clientInfo = kTestClientInfo);

/// A client's notifications/cancelled for the request id `id`.
std::string cancelLine(long long id);

/// Copies the built command to `path`, creating the directories above it. A copy, not a link:
/// the command resolves links, and would find the build's own bundle.
void copyCommand(const std::filesystem::path& path);

/// A temporary directory holding the bundle <name>, with Contents/Helpers/pallax-mcp (a copy of
/// the built command) and Contents/Info.plist. Removed with everything in it on destruction.
class TempBundle {
 public:
  explicit TempBundle(std::string_view name = "Pallax.app");

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path bundle() const { return root() / name_; }
  std::filesystem::path command() const { return bundle() / "Contents/Helpers/pallax-mcp"; }
  /// Where the command of this bundle looks for its application.
  std::string socketPath() const;

 private:
  TempDir root_;
  std::string name_;
};

class CommandProcess {
 public:
  /// How long a wait goes by default: only a fault makes a test wait this long.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

  /// Starts `executable` with `arguments` after argv[0], and the test's environment where
  /// `environment` entries ("NAME=value") replace or join those of the same names. Its standard
  /// input, output and error are pipes held here; a thread of this object reads the output
  /// and the error as they come, so the process never waits for the test to read.
  explicit CommandProcess(const std::filesystem::path& executable,
                          std::vector<std::string> arguments = {},
                          const std::vector<std::string>& environment = {});
  /// Kills the process if it still runs. When the test has failed, what the process wrote to
  /// standard error and the test did not ask for goes to the test's own: a sanitizer's report,
  /// say.
  ~CommandProcess();
  CommandProcess(const CommandProcess&) = delete;
  CommandProcess& operator=(const CommandProcess&) = delete;

  /// Writes `bytes` as they are; false when the process has closed its input or has not taken
  /// them all within `timeout`.
  bool write(std::string_view bytes, std::chrono::milliseconds timeout = kPatience);
  /// Writes `line` and a newline, as write().
  bool send(std::string_view line, std::chrono::milliseconds timeout = kPatience);
  /// Ends the process's standard input.
  void closeInput();
  /// Sends initializeLine(clientInfo) and notifications/initialized; the answer to
  /// initialize, or "".
  std::string initialize(std::string_view clientInfo = kTestClientInfo);

  /// The next line of standard output, without its newline; none at the end of the output or
  /// after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kPatience);
  /// Everything on standard output not read yet, up to its end or for `timeout` at most.
  std::string remainingOutput(std::chrono::milliseconds timeout = kPatience);
  /// Closes the reading end of standard output, as a client that stops reading: what the
  /// process writes from now on fails. Lines already read stay for readLine().
  void closeOutput();
  /// While held, standard output is left unread, as by a client that is slow to read: the
  /// process's writes wait once the pipe is full. Standard error is still read.
  void holdOutput(bool hold);
  /// Everything written to standard error so far; all of it once the process has exited.
  std::string errorOutput();

  /// Waits for the exit: its exit status, 128 + the signal that ended it, or -1 when it had not
  /// ended within `timeout` (it is then killed).
  int wait(std::chrono::milliseconds timeout = kPatience);
  /// A figure of /proc/<pid>/status in kB, such as "VmHWM" (the peak resident size) or "VmRSS"
  /// (the present one); -1 once the process has ended.
  long statusKB(std::string_view field) const;

 private:
  /// The reader thread: takes output and error as they come until both end or it is stopped.
  void read();
  /// Splits what has come on standard output into lines; with the lock held.
  void takeLines();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;  ///< the reader thread's until it has ended or closeOutput() is done
  int error_ = -1;   ///< the reader thread's
  int wake_[2] = {-1, -1};
  std::optional<int> status_;
  bool errorAsked_ = false;
  std::thread reader_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::string partial_;  ///< output after the last newline
  std::size_t scanned_ = 0;
  bool outputEnded_ = false;
  bool errorEnded_ = false;
  bool closeOutput_ = false;
  bool outputHeld_ = false;
  bool quit_ = false;
  std::string errorText_;
};

}  // namespace pallax::testing
