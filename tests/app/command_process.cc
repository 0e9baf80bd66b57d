/*
 * Runs the command as a child process for tests, with pipes on its three standard streams, and
 * exchanges newline-ended messages with it. Output is gathered in a buffer that readLine and
 * remainingOutput share, so what one leaves the other can still return. wait records the exit
 * status once, and the destructor and errorOutput go by whether it is set. The temporary
 * directories and bundles give tests a private place to run from and are removed with their
 * objects.
 */
#include "app/command_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/platform.h"
#include "relay/endpoint.h"

// Declared outside the namespaces so that it names the C library's variable.
extern char** environ;

namespace pallax::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path makeTempDirectory() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, which then holds
  // the real path.
  std::string pattern = (fs::temp_directory_path() / "pallax-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

/// Reads what is there from `fd` into `buffer`, waiting until `deadline`. False at EOF.
bool readSome(int fd, std::string& buffer, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd waiting{fd, POLLIN, 0};
  // The wait is held at 0 or more because poll takes a negative timeout as no limit.
  int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(0, left.count())));
  // A timeout or a failed poll is not the end of the stream; callers check the deadline
  // themselves.
  if (ready <= 0) return true;
  char chunk[65536];
  ssize_t count = ::read(fd, chunk, sizeof chunk);
  // A read of 0 bytes is EOF. An interrupted read may be tried again, while other errors count as
  // the end.
  if (count <= 0) return count < 0 && errno == EINTR;
  buffer.append(chunk, static_cast<std::size_t>(count));
  return true;
}

}  // namespace

TempDirectory::TempDirectory() : path_(makeTempDirectory()) {}
TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // The overload with an error code is used because an exception that leaves a destructor ends the
  // program.
  fs::remove_all(path_, ignored);
}

void copyCommand(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(PALLAX_TEST_COMMAND, path, fs::copy_options::overwrite_existing);
}

TempBundle::TempBundle(std::string_view name) : root_(makeTempDirectory()), name_(name) {
  // This has to come first: it creates directories, while the copy_file below creates none.
  copyCommand(command());
  fs::copy_file(PALLAX_TEST_INFO_PLIST, bundle() / "Contents/Info.plist");
}

TempBundle::~TempBundle() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::string TempBundle::socketPath() const {
  auto endpoint = AgentEndpoint::make(bundle().string(), std::nullopt, systemPlatform());
  if (!endpoint) throw std::runtime_error("no endpoint for " + bundle().string());
  return endpoint->socketPath;
}

CommandProcess::CommandProcess(const fs::path& executable, std::vector<std::string> arguments,
                               std::vector<std::string> environment) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the original pipe ends out of the child, while the copies made by dup2 stay
  // open. Otherwise the child would hold the write end of its own input and never see it close.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::string program = executable.string();
  // The vectors hold bare pointers into the strings, so the strings must stay unchanged until
  // posix_spawn returns. Both lists end with a null pointer, and the extra variables follow the
  // inherited ones.
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent must then close its copies of the child's ends; an open write end here would keep
  // the reads from reaching EOF.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  if (failed) throw std::runtime_error("posix_spawn failed");
}

CommandProcess::~CommandProcess() {
  // Without a status the child has not been reaped, so it is killed and waited for. With one, its
  // pid may already belong to another process.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_, error_})
    if (fd >= 0) ::close(fd);
}

void CommandProcess::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from where it stopped.
  while (done < text.size()) {
    ssize_t count = ::write(input_, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw std::runtime_error("the command does not read its input");
    done += static_cast<std::size_t>(count);
  }
}

void CommandProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // The -1 makes a second call harmless and keeps the destructor from closing the number again.
  input_ = -1;
}

std::optional<std::string> CommandProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // The buffer is searched before the end and the deadline are tested, so lines already received
    // are returned after EOF too. From "a\nb\nc" come "a" and "b", then nothing, and "c" stays for
    // remainingOutput.
    if (auto end = outputBuffer_.find('\n'); end != std::string::npos) {
      std::string line = outputBuffer_.substr(0, end);
      outputBuffer_.erase(0, end + 1);
      return line;
    }
    if (outputEnded_ || Clock::now() >= deadline) return std::nullopt;
    outputEnded_ = !readSome(output_, outputBuffer_, deadline);
  }
}

std::string CommandProcess::remainingOutput(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!outputEnded_ && Clock::now() < deadline)
    outputEnded_ = !readSome(output_, outputBuffer_, deadline);
  return std::exchange(outputBuffer_, {});
}

int CommandProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // A child can be reaped only once, so later calls return the stored status.
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is given as 128 plus its number, so SIGKILL (9) gives 137. A timeout
      // gives -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
      break;
    }
    ::usleep(2000);
  }
  return *status_;
}

std::string CommandProcess::errorOutput() {
  // Once the child has ended, up to two seconds are allowed to reach EOF. While it may still run,
  // a single read takes what is there. The buffer is kept, so each call returns the text from the
  // start.
  auto deadline = Clock::now() + std::chrono::milliseconds(status_ ? 2000 : 0);
  while (readSome(error_, errorBuffer_, deadline) && Clock::now() < deadline) {
  }
  return errorBuffer_;
}

// clientInfo is inserted as it is and must be valid JSON. The answer is awaited before the
// notification is sent, and none is awaited for the notification. A missing answer gives an empty
// string.
std::string CommandProcess::initialize(std::string_view clientInfo) {
  send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":)" +
      std::string(clientInfo) + "}}");
  auto answer = readLine();
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return answer.value_or("");
}

}  // namespace pallax::testing
