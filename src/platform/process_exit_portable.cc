// Where no descriptor tells of a process's end, a thread waits for it, and tells the loop
// while the loop is there: the loop's own service forgets the loop when it shuts down.
#include <sys/wait.h>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/process_exit.h"

namespace pallax {
namespace {

/// A service of one loop: what the waiting threads reach it through.
class LoopPresence : public asio::execution_context::service {
 public:
  /// The loop while it is there; none once it has begun to go.
  struct Shared {
    std::mutex mutex;
    asio::io_context* loop = nullptr;
  };

  static asio::execution_context::id id;

  explicit LoopPresence(asio::io_context& loop)
      : service(loop), shared_(std::make_shared<Shared>()) {
    shared_->loop = &loop;
  }

  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  void shutdown() override {
    std::lock_guard lock(shared_->mutex);
    shared_->loop = nullptr;
  }

  std::shared_ptr<Shared> shared_;
};

asio::execution_context::id LoopPresence::id;

}  // namespace

std::optional<SystemError> watchExit(pid_t pid, asio::io_context& loop,
                                     std::function<void()> ended) {
  std::shared_ptr<LoopPresence::Shared> presence = asio::use_service<LoopPresence>(loop).shared();
  try {
    std::thread([pid, presence, ended = std::move(ended)]() mutable {
      // Waits for the end without reaping, which the loop does.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      std::lock_guard lock(presence->mutex);
      if (presence->loop) asio::post(*presence->loop, std::move(ended));
    }).detach();
  } catch (const std::system_error& error) {
    return SystemError{error.code().value()};
  }
  return std::nullopt;
}

}  // namespace pallax
