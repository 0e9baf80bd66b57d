/*
 * Runs a command as a child process for tests, with pipes on its three standard streams. The
 * test's thread writes input, while a reader thread started by the constructor collects standard
 * output as whole lines and standard error as text. The two threads share this state under one
 * mutex; a condition variable announces new data or an ended stream, and a byte in a wake pipe
 * makes the reader look at its flags again. Exit status is collected by polling and kept, since a
 * process can be reaped once. The rest builds JSON-RPC lines and a temporary bundle to run from.
 */
#include "support/command_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"
#include "relay/endpoint.h"

extern char** environ;

namespace pallax::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

/// Whole milliseconds from now until `deadline`; 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline) {
  // Clamped because a negative timeout would make poll() wait forever instead of returning at
  // once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(0, left.count()));
}

/// The test's environment with `overrides` ("NAME=value") in place of the same names.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  auto overridden = [&](std::string_view entry) {
    // The name keeps its '=', so an override "PATH=/x" replaces "PATH=/bin" but leaves "PATHEXT=a"
    // alone.
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& override : overrides) {
      if (override.starts_with(name)) return true;
    }
    return false;
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    if (!overridden(*entry)) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

}  // namespace

// The tool name goes in unescaped, so it must hold no quote or backslash. The id is written as a
// number, and cancelLine() with the same id refers to this call.
std::string toolCallLine(long long id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"("}})";
}

std::string cancelLine(long long id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}";
}

void copyCommand(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file(PALLAX_TEST_COMMAND, path, fs::copy_options::overwrite_existing);
}

TempBundle::TempBundle(std::string_view name) : name_(name) {
  copyCommand(command());
  fs::copy_file(PALLAX_TEST_INFO_PLIST, bundle() / "Contents/Info.plist");
}

// Derived from the bundle's path on each call; throws when no endpoint can be made for that path.
std::string TempBundle::socketPath() const {
  auto endpoint = AgentEndpoint::make(bundle().string(), std::nullopt, systemPlatform());
  if (!endpoint) throw std::runtime_error("no endpoint for " + bundle().string());
  return endpoint->socketPath;
}

CommandProcess::CommandProcess(const fs::path& executable, std::vector<std::string> arguments,
                               const std::vector<std::string>& environment) {
  // A write to a process that has gone fails instead of ending the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child, apart from the copies dup2 makes on 0,
  // 1 and 2, which lack the flag. If the child inherited the write end of its own input,
  // closeInput() would never show it an end of file. The wake pipe does not block, so the reader
  // can drain it until it is empty.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK)) {
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The process starts with SIGPIPE as a process normally does, not ignored as here.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::string program = executable.string();
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = environmentWith(environment);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int failed =
      ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  input_ = in[1];
  output_ = out[0];
  error_ = err[0];
  if (failed) throw std::runtime_error("cannot start " + program);
  // Writes wait with a timeout instead of blocking.
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
  // Started last, since the reader uses the descriptors set above without waiting for them.
  reader_ = std::thread([this] { read(); });
}

CommandProcess::~CommandProcess() {
  // Once a status is stored the process has been reaped and its number may belong to another, so
  // it must not be signalled.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeInput();
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  // The reader uses these descriptors until it returns, so they are closed only after the join.
  // From here on the error text can be read without the lock.
  reader_.join();
  for (int fd : {output_, error_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!errorAsked_ && !errorText_.empty() && ::testing::Test::HasFailure()) {
    std::fprintf(stderr, "Standard error of process %d:\n%s", static_cast<int>(pid_),
                 errorText_.c_str());
  }
}

// The timeout covers the whole call, not each attempt. On false, part of the bytes may already
// have been sent.
bool CommandProcess::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (input_ < 0) return false;
    ssize_t count = ::write(input_, bytes.data(), bytes.size());
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EAGAIN) {
      pollfd room{input_, POLLOUT, 0};
      if (::poll(&room, 1, millisecondsUntil(deadline)) == 0) return false;
    } else if (count == 0 || errno != EINTR) {
      return false;  // the process has closed its input, or has gone
    }
  }
  return true;
}

bool CommandProcess::send(std::string_view line, std::chrono::milliseconds timeout) {
  std::string text(line);
  text.push_back('\n');
  return write(text, timeout);
}

void CommandProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

// `clientInfo` is inserted as it stands, so it must be a complete JSON value such as {"name":"x"}.
std::string initializeLine(std::string_view clientInfo) {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-06-18","capabilities":{},"clientInfo":)" +
         std::string(clientInfo) + "}}";
}

// Takes the next output line as the answer, so it belongs before other requests. The notification
// follows even when no answer came in time.
std::string CommandProcess::initialize(std::string_view clientInfo) {
  if (!send(initializeLine(clientInfo))) return "";
  std::optional<std::string> answer = readLine();
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return answer.value_or("");
}

std::optional<std::string> CommandProcess::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Lines that arrived before the output ended are still handed out afterwards. An unfinished last
  // line never comes from here, only from remainingOutput().
  changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || outputEnded_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::string CommandProcess::remainingOutput(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return outputEnded_; });
  std::string rest;
  for (const std::string& line : lines_) rest += line + '\n';
  lines_.clear();
  rest += partial_;
  partial_.clear();
  // The scan position must go back with the text, or the next search would begin beyond the new
  // data.
  scanned_ = 0;
  return rest;
}

// The reader does the closing, so the descriptor never disappears while it is in poll() or read().
// Returns once that is done, or at once if the output had already ended.
void CommandProcess::closeOutput() {
  std::unique_lock lock(mutex_);
  closeOutput_ = true;
  char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
  changed_.wait(lock, [&] { return outputEnded_; });
}

// While held, the output stays in the pipe, and the process blocks when that is full. The end of
// the output also goes unnoticed until the hold is lifted.
void CommandProcess::holdOutput(bool hold) {
  std::lock_guard lock(mutex_);
  outputHeld_ = hold;
  // The reader looks at the flag again once woken.
  char byte = 0;
  [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
}

std::string CommandProcess::errorOutput() {
  std::unique_lock lock(mutex_);
  // Tells the destructor that the test has seen this text, so it is not printed again on failure.
  errorAsked_ = true;
  // After the exit all of it comes soon, unless a process it started holds the pipe open.
  if (status_) changed_.wait_for(lock, std::chrono::seconds(2), [&] { return errorEnded_; });
  return errorText_;
}

// Gives the exit code, 128 plus the signal number (SIGKILL, 9, gives 137), or -1 when the time ran
// out and the process was killed here. Later calls return the stored value.
int CommandProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return *status_;
}

// For "VmRSS" a line "VmRSS:  1234 kB" gives 1234. The colon check keeps a shorter field such as
// "VmR" from matching it. Gives -1 for an absent field or a process already reaped.
long CommandProcess::statusKB(std::string_view field) const {
  if (status_) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void CommandProcess::read() {
  char chunk[65536];
  while (true) {
    bool held;
    {
      std::lock_guard lock(mutex_);
      held = outputHeld_;
      if (quit_) return;
      if (closeOutput_ && output_ >= 0) {
        ::close(output_);
        output_ = -1;
        outputEnded_ = true;
        changed_.notify_all();
      }
    }
    // With both streams ended there is nothing left to collect, and closeOutput() no longer needs
    // the reader.
    if (output_ < 0 && error_ < 0) return;
    // poll() passes over the ends already closed (-1).
    pollfd watched[] = {
        {wake_[0], POLLIN, 0}, {held ? -1 : output_, POLLIN, 0}, {error_, POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) continue;
    if (watched[0].revents != 0) {
      while (::read(wake_[0], chunk, sizeof chunk) > 0) {
      }
    }
    for (int* fd : {&output_, &error_}) {
      // A hang-up also sets revents, although only POLLIN was asked for; the read then returns 0
      // and the stream is marked as ended.
      if ((fd == &output_ ? watched[1] : watched[2]).revents == 0) continue;
      ssize_t count = ::read(*fd, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (count > 0 && fd == &output_) {
        partial_.append(chunk, static_cast<std::size_t>(count));
        takeLines();
      } else if (count > 0) {
        errorText_.append(chunk, static_cast<std::size_t>(count));
      } else {
        ::close(*fd);
        *fd = -1;
        (fd == &output_ ? outputEnded_ : errorEnded_) = true;
      }
      changed_.notify_all();
    }
  }
}

// Needs the mutex held. `scanned_` marks the part known to have no newline: "ab\ncd" yields "ab"
// and leaves "cd" with 2 scanned, so after "e\n" arrives the search starts at 'e' and yields
// "cde".
void CommandProcess::takeLines() {
  std::size_t start = 0;
  for (std::size_t end; (end = partial_.find('\n', scanned_)) != std::string::npos;) {
    lines_.emplace_back(partial_, start, end - start);
    start = scanned_ = end + 1;
  }
  partial_.erase(0, start);
  scanned_ = partial_.size();
}

}  // namespace pallax::testing
