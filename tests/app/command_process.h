// Runs the built command as a child process with pipes, the way an MCP client does, inside
// a temporary bundle of its own so that its socket path is its own too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallax::testing {

/// A temporary directory holding <name> with Contents/Helpers/pallax-mcp (a copy of the
/// built command) and Contents/Info.plist. Removed with everything in it on destruction.
class TempBundle {
 public:
  explicit TempBundle(std::string_view name = "Pallax.app");
  ~TempBundle();
  TempBundle(const TempBundle&) = delete;
  TempBundle& operator=(const TempBundle&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bundle() const { return root_ / name_; }
  std::filesystem::path command() const { return bundle() / "Contents/Helpers/pallax-mcp"; }
  /// Where the application of this bundle listens.
  std::string socketPath() const;

 private:
  std::filesystem::path root_;
  std::string name_;
};

/// A fresh temporary directory, removed on destruction.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Copies the built command to `path`, creating the directories above it.
void copyCommand(const std::filesystem::path& path);

class CommandProcess {
 public:
  /// Starts `executable` with `arguments` (after argv[0]) and the test's environment plus
  /// `environment` entries ("NAME=value").
  explicit CommandProcess(const std::filesystem::path& executable,
                          std::vector<std::string> arguments = {},
                          std::vector<std::string> environment = {});
  ~CommandProcess();
  CommandProcess(const CommandProcess&) = delete;
  CommandProcess& operator=(const CommandProcess&) = delete;

  void send(std::string_view line);
  void closeInput();
  /// The next line of standard output, or none at end of output or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Waits for the exit; the exit status, or -1 after `timeout` (the process is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Everything written to standard error so far (complete once the process has exited).
  std::string errorOutput();
  /// Everything left on standard output until it closes.
  std::string remainingOutput(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  /// Sends initialize and notifications/initialized, and returns the initialize answer.
  std::string initialize(
      std::string_view clientInfo = R"({"name":"tests","title":"Tests","version":"1"})");

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string outputBuffer_;
  std::string errorBuffer_;
  bool outputEnded_ = false;
  std::optional<int> status_;
};

}  // namespace pallax::testing
