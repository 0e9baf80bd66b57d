// FakePlatform: a Platform with in-memory answers and recorded launches, for tests of the
// code above the platform seam. Every member may be used from any thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace pallax {

class FakePlatform : public Platform {
 public:
  /// Runs after a launch is recorded (outside the lock), with its index: a test may start
  /// a stand-in application here.
  using LaunchHook = std::function<void(std::size_t index)>;

  // Answers. By default the command sits in /Applications/Pallax.app, the cache directory is
  // /home/tester/.cache, every bundle names Contents/MacOS/Pallax, nothing runs, and
  // launches start.

  void setExecutablePath(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    executablePath_ = std::move(path);
  }
  void setCacheDirectory(Outcome<std::string, SystemError> directory) {
    std::lock_guard lock(mutex_);
    cacheDirectory_ = std::move(directory);
  }
  /// The answer for the bundle at `bundlePath`; none when it cannot be read.
  void setBundleExecutable(const std::string& bundlePath, std::optional<std::string> executable) {
    std::lock_guard lock(mutex_);
    bundles_.insert_or_assign(bundlePath, std::move(executable));
  }
  /// The process list; none when it cannot be read.
  void setRunning(std::optional<std::vector<std::string>> executables) {
    std::lock_guard lock(mutex_);
    running_ = std::move(executables);
  }
  /// Makes every later launch fail with `error`, or start again when none.
  void setLaunchError(std::optional<SystemError> error) {
    std::lock_guard lock(mutex_);
    launchError_ = error;
  }
  void setLaunchHook(LaunchHook hook) {
    std::lock_guard lock(mutex_);
    launchHook_ = std::move(hook);
  }

  // What happened.

  /// How many times the process list was asked for.
  std::size_t runningQueries() const {
    std::lock_guard lock(mutex_);
    return runningQueries_;
  }
  /// The executables of the launches that started, in order.
  std::vector<std::string> launches() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> executables;
    for (const Launch& launch : launches_) executables.push_back(launch.executable);
    return executables;
  }
  /// Ends launch `index` with `status`: its onExit is posted to its loop. False when there is
  /// no such launch or it has already ended.
  bool finishLaunch(std::size_t index, int status) {
    std::lock_guard lock(mutex_);
    if (index >= launches_.size() || !launches_[index].onExit) return false;
    asio::post(*launches_[index].loop, [onExit = std::exchange(launches_[index].onExit, nullptr),
                                        status] { onExit(status); });
    return true;
  }

  // Platform.

  std::optional<std::string> ownExecutablePath() override {
    std::lock_guard lock(mutex_);
    return executablePath_;
  }
  Outcome<std::string, SystemError> userCacheDirectory() override {
    std::lock_guard lock(mutex_);
    return cacheDirectory_;
  }
  std::optional<std::string> bundleExecutable(std::string_view bundlePath) override {
    std::lock_guard lock(mutex_);
    auto found = bundles_.find(std::string(bundlePath));
    if (found != bundles_.end()) return found->second;
    return std::string(bundlePath) + "/Contents/MacOS/Pallax";
  }
  std::optional<std::vector<std::string>> runningExecutables() override {
    std::lock_guard lock(mutex_);
    ++runningQueries_;
    return running_;
  }
  std::optional<SystemError> openApplication(const std::string& executable, asio::io_context& loop,
                                             std::function<void(int status)> onExit) override {
    LaunchHook hook;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      if (launchError_) return *launchError_;
      index = launches_.size();
      launches_.push_back(Launch{executable, &loop, std::move(onExit)});
      hook = launchHook_;
    }
    if (hook) hook(index);
    return std::nullopt;
  }

 private:
  struct Launch {
    std::string executable;
    asio::io_context* loop;
    std::function<void(int)> onExit;  ///< empty once the launch has ended
  };

  mutable std::mutex mutex_;
  std::optional<std::string> executablePath_ =
      "/Applications/Pallax.app/Contents/Helpers/pallax-mcp";
  Outcome<std::string, SystemError> cacheDirectory_ = std::string("/home/tester/.cache");
  std::map<std::string, std::optional<std::string>> bundles_;
  std::optional<std::vector<std::string>> running_ = std::vector<std::string>{};
  std::optional<SystemError> launchError_;
  LaunchHook launchHook_;
  std::vector<Launch> launches_;
  std::size_t runningQueries_ = 0;
};

}  // namespace pallax
