#include "platform/linux_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/path.h"
#include "platform/process_exit.h"

extern char** environ;

namespace pallax {

namespace {

/// Bounds that keep a corrupt or hostile file from growing memory without limit.
constexpr std::size_t kMaxLinkLength = 64 * 1024;
constexpr std::size_t kMaxPasswdBuffer = 1024 * 1024;
constexpr std::size_t kMaxPropertyList = 16 * 1024 * 1024;

/// The target of the symbolic link at `path`, as the system holds it.
std::optional<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  while (target.size() <= kMaxLinkLength) {
    ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
  return std::nullopt;
}

/// The content of the regular file at `path` when it holds at most `limit` bytes. Opening
/// does not block, so a FIFO in the file's place cannot stall the caller.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    std::string data;
    char chunk[16 * 1024];
    ssize_t length = 0;
    while (data.size() <= limit && (length = ::read(fd, chunk, sizeof chunk)) != 0) {
      if (length < 0 && errno == EINTR) continue;
      if (length < 0) break;
      data.append(chunk, static_cast<std::size_t>(length));
    }
    if (length == 0 && data.size() <= limit) content = std::move(data);
  }
  ::close(fd);
  return content;
}

/// The CFBundleExecutable of a property list, when it names one file of the MacOS folder.
std::optional<std::string> executableName(const std::string& propertyList) {
  plist_t root = nullptr;
  ::plist_from_memory(propertyList.data(), static_cast<uint32_t>(propertyList.size()), &root);
  std::unique_ptr<void, decltype(&::plist_free)> owner(root, &::plist_free);
  if (!root || ::plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = ::plist_dict_get_item(root, "CFBundleExecutable");
  if (!node || ::plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = ::plist_get_string_ptr(node, &length);
  if (!text) return std::nullopt;
  std::string name(text, length);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

/// Starts `executable` with no arguments in a new session, detached from our descriptors.
Outcome<pid_t, SystemError> spawnDetached(const std::string& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawn_file_actions_init(&actions)) return SystemError{error};
  if (int error = ::posix_spawnattr_init(&attributes)) {
    ::posix_spawn_file_actions_destroy(&actions);
    return SystemError{error};
  }
  // Nothing of ours is handed on: not our descriptors, nor a blocked or ignored signal (the
  // command ignores SIGPIPE), nor our session, so the application outlives the command.
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  int error = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!error) error = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!error) error = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!error) error = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!error) error = ::posix_spawnattr_setsigmask(&attributes, &noSignals);
  if (!error) error = ::posix_spawnattr_setsigdefault(&attributes, &allSignals);
  if (!error) {
    error = ::posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = 0;
  if (!error) {
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error) return SystemError{error};
  return pid;
}

/// Reaps the process `pid` (and no other), waiting for its end; its raw wait status, or none.
std::optional<int> waitForExit(pid_t pid) {
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return std::nullopt;
  return status;
}

/// The exit code of a normal exit, 128 plus the signal of a killed process. An exit that
/// cannot be read counts as a failure.
int exitStatus(std::optional<int> status) {
  if (status && WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (status && WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return 1;
}

}  // namespace

std::optional<std::string> LinuxPlatform::ownExecutablePath() { return readLink("/proc/self/exe"); }

Outcome<std::string, SystemError> LinuxPlatform::userCacheDirectory() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMaxPasswdBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) return SystemError{error > 0 ? error : EIO};
    // A home that is not absolute would put the socket somewhere else for every working
    // directory, never where the application listens.
    if (!found || !entry.pw_dir || entry.pw_dir[0] != '/') return SystemError{ENOENT};
    return joinPath(entry.pw_dir, ".cache");
  }
}

std::optional<std::string> LinuxPlatform::bundleExecutable(std::string_view bundlePath) {
  std::string contents = joinPath(bundlePath, "Contents");
  std::optional<std::string> propertyList =
      readSmallFile(joinPath(contents, "Info.plist"), kMaxPropertyList);
  if (!propertyList) return std::nullopt;
  std::optional<std::string> name = executableName(*propertyList);
  if (!name) return std::nullopt;
  return joinPath(joinPath(contents, "MacOS"), *name);
}

std::optional<std::vector<std::string>> LinuxPlatform::runningExecutables() {
  struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
  };
  std::unique_ptr<DIR, CloseDirectory> processes(::opendir("/proc"));
  if (!processes) return std::nullopt;
  std::vector<std::string> executables;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(processes.get());
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::string link = "/proc/";
    link.append(name).append("/exe");
    if (std::optional<std::string> target = readLink(link)) {
      executables.push_back(resolvePath(*target));
    }
  }
  if (errno != 0) return std::nullopt;
  return executables;
}

std::optional<SystemError> LinuxPlatform::openApplication(const std::string& executable,
                                                          asio::io_context& loop,
                                                          std::function<void(int status)> onExit) {
  Outcome<pid_t, SystemError> pid = spawnDetached(executable);
  if (!pid) return pid.error();
  std::optional<SystemError> unwatched =
      watchExit(*pid, loop,
                [pid = *pid, onExit = std::move(onExit)] { onExit(exitStatus(waitForExit(pid))); });
  if (unwatched) {
    // Unwatched, the process would stay a zombie, its exit unreported: it is stopped and
    // reaped here, and the launch fails.
    ::kill(*pid, SIGKILL);
    waitForExit(*pid);
  }
  return unwatched;
}

Platform& systemPlatform() {
  static LinuxPlatform platform;
  return platform;
}

}  // namespace pallax
