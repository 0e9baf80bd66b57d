/*
 * Runs a program with pipes on its standard input and output, and exchanges bytes and lines with
 * it through blocking calls. Output collects in one buffer, from which readLine hands out views.
 * The exit status is kept once wait or the destructor has reaped the child; the figures from /proc
 * have to be read before that.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace pallax::bench {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children too: a stray copy of a write end would
  // hold back the end of file its reader waits for. The dup2 copies below do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (failed != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
}

ChildProcess::~ChildProcess() {
  closeInput();
  // Up to 200 naps of 5 ms, about a second. A status kept by wait skips this and the kill, as the
  // pid may by then be another process's.
  for (int tries = 0; !status_ && tries < 200; ++tries) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    if (!status_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(output_);
}

void ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take part of the bytes; the rest goes round again. A closed reading end is an
    // error here only while SIGPIPE is ignored.
    ssize_t count = ::write(input_, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      std::fprintf(stderr, "process %d does not read its input\n", pid_);
      std::exit(1);
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

std::optional<std::string_view> ChildProcess::readLine() {
  constexpr std::size_t kReadBytes = 1 << 18;
  if (start_ == end_) start_ = end_ = 0;
  std::size_t scanned = start_;
  while (true) {
    std::string_view unread(buffer_.data(), end_);
    if (std::size_t end = unread.find('\n', scanned); end != std::string_view::npos) {
      std::string_view line = unread.substr(start_, end - start_);
      start_ = end + 1;
      return line;
    }
    scanned = end_;
    // With start_ 600 and end_ 1000, 400 bytes move and scanned drops from 1000 to 400, so
    // searched bytes are not searched again.
    if (start_ > 0 && start_ >= end_ / 2) {  // move what is left to the front
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      scanned -= start_;
      end_ -= start_;
      start_ = 0;
    }
    if (buffer_.size() < end_ + kReadBytes) buffer_.resize(2 * (end_ + kReadBytes));
    ssize_t count = ::read(output_, buffer_.data() + end_, kReadBytes);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    end_ += static_cast<std::size_t>(count);
  }
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int ChildProcess::wait() {
  closeInput();
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

long ChildProcess::statusKB(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon keeps a name from matching a longer one that begins with it.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double ChildProcess::cpuSeconds() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ")": state is the 3rd field,
  // utime and stime the 14th and 15th.
  std::size_t name = stat.rfind(')');
  // Nothing was read, as when the child is already reaped.
  if (name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  double ticks = 0;
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n >= 14) ticks += std::atof(field.c_str());
  }
  // At 100 ticks a second, utime 150 and stime 50 give 2.0.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace pallax::bench
