// The command on a terminal, as a person runs it by hand: its standard input and output are a
// pseudo-terminal that it shares with whoever started it. Serving makes the terminal
// non-blocking; however the command ends (end of input, or the signals that hosts and people
// end it with), the terminal is given back as it came.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/command_process.h"

extern char** environ;

namespace pallax::testing {
namespace {

using namespace std::chrono_literals;

bool isNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

/// A pseudo-terminal in canonical mode without echo, as a shell's terminal that is given lines.
struct Terminal {
  Terminal() {
    EXPECT_EQ(::openpty(&controller, &device, nullptr, nullptr, nullptr), 0);
    termios settings{};
    ::tcgetattr(device, &settings);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(device, TCSANOW, &settings);
  }
  ~Terminal() {
    ::close(controller);
    ::close(device);
  }

  /// Types `text` at the terminal.
  void type(std::string_view text) const {
    EXPECT_EQ(::write(controller, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  /// What the terminal shows until a line has come, or for a while at most.
  std::string readLine() const {
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + CommandProcess::kPatience;
    while (shown.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{controller, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(controller, buffer, sizeof buffer);
      if (count <= 0) break;
      shown.append(buffer, static_cast<std::size_t>(count));
    }
    return shown;
  }

  int controller = -1;
  int device = -1;  ///< the command's standard input and output; this end shares their flags
};

/// Starts the command of `bundle` with the terminal's device as its standard input and output.
pid_t startOn(const TempBundle& bundle, const Terminal& terminal) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, terminal.device, 0);
  ::posix_spawn_file_actions_adddup2(&actions, terminal.device, 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string command = bundle.command();
  char* argv[] = {const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, command.c_str(), &actions, nullptr, argv, environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

/// The exit status, or 128 plus the signal that ended the process; -1 when it does not end.
int waitFor(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + CommandProcess::kPatience;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Terminal, IsGivenBackAsItCameHoweverTheCommandEnds) {
  const struct {
    const char* name;
    int signal;  ///< 0 for the end of input
  } endings[] = {{"end of input", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  TempBundle bundle;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    Terminal terminal;
    ASSERT_FALSE(isNonBlocking(terminal.device));
    const pid_t pid = startOn(bundle, terminal);
    ASSERT_GT(pid, 0);
    terminal.type(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                  "\n");
    EXPECT_EQ(terminal.readLine(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\r\n");
    // Serving made it non-blocking: what follows shows that it is given back.
    EXPECT_TRUE(isNonBlocking(terminal.device));

    if (ending.signal == 0) {
      terminal.type("\x04");  // end of file, at the start of a line
      EXPECT_EQ(waitFor(pid), 0);
    } else {
      ::kill(pid, ending.signal);
      EXPECT_EQ(waitFor(pid), 128 + ending.signal);
    }
    EXPECT_FALSE(isNonBlocking(terminal.device));
  }
}

}  // namespace
}  // namespace pallax::testing
