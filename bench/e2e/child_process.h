// A program run the way an MCP client runs a server: a child process whose standard input and
// output are pipes held by the parent.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallax::bench {

class ChildProcess {
 public:
  /// Starts `program` with `arguments` after argv[0]; standard error is the parent's. Exits
  /// the benchmark when the program cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments = {});
  /// Ends the input, gives the child a moment to exit, and kills it if it has not.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Writes all of `bytes`, blocking while the child does not read.
  void write(std::string_view bytes);
  /// The next line of output without its newline, or none at end of output. The view holds
  /// until the next call.
  std::optional<std::string_view> readLine();
  /// Ends the child's standard input.
  void closeInput();
  /// Waits for the child to exit; its exit status, or 128 + the signal that ended it.
  int wait();

  /// A figure of /proc/<pid>/status in kB, such as "VmHWM" (the peak resident size), or -1.
  long statusKB(std::string_view field) const;
  /// The processor time the child has used so far, user and system, all threads.
  double cpuSeconds() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;  ///< room to read into; the unread output is [start_, end_)
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<int> status_;
};

}  // namespace pallax::bench
