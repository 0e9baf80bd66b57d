// Linux tells of a process's end through a pidfd, a descriptor that becomes readable then, on
// which the loop waits like on any other.
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <memory>

#include "platform/process_exit.h"

namespace pallax {

std::optional<SystemError> watchExit(pid_t pid, asio::io_context& loop,
                                     std::function<void()> ended) {
  // The child is not reaped before the caller does it, so its id cannot name another process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return SystemError{errno};
  auto watch = std::make_shared<asio::posix::stream_descriptor>(loop);
  asio::error_code error;
  watch->assign(pidfd, error);
  if (error) {
    ::close(pidfd);
    return SystemError{error.value()};
  }
  // The wait holds the descriptor, which closes once the wait has ended or the loop has gone.
  watch->async_wait(asio::posix::stream_descriptor::wait_read,
                    [watch, ended = std::move(ended)](const asio::error_code& waited) {
                      if (!waited) ended();
                    });
  return std::nullopt;
}

}  // namespace pallax
