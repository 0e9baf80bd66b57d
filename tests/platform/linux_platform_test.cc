#include "platform/linux_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace pallax {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr auto kGenerous = 30s;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Bundle descriptions.

constexpr std::string_view kXmlPropertyList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>app.pallax.Pallax</string>
	<key>CFBundleExecutable</key>
	<string>Pallax</string>
</dict>
</plist>
)";

/// `root` in libplist's binary form; takes ownership of `root`.
std::string binaryPropertyList(plist_t root) {
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &data, &length);
  std::string bytes(data, length);
  plist_to_bin_free(data);
  plist_free(root);
  return bytes;
}

/// A binary dict whose CFBundleExecutable is `value` (taken), or without the key when null.
std::string binaryBundleDescription(plist_t value) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "CFBundleName", plist_new_string("Pallax"));
  if (value) plist_dict_set_item(root, "CFBundleExecutable", value);
  return binaryPropertyList(root);
}

TEST(BundleExecutableTest, ReadsTheExecutableOfXmlAndBinaryDescriptions) {
  TempDir temp;
  LinuxPlatform platform;
  temp.writeFile("Xml.app/Contents/Info.plist", kXmlPropertyList);
  temp.writeFile("Binary.app/Contents/Info.plist",
                 binaryBundleDescription(plist_new_string("Pallax Helper")));
  EXPECT_EQ(platform.bundleExecutable(temp / "Xml.app"), temp / "Xml.app/Contents/MacOS/Pallax");
  EXPECT_EQ(platform.bundleExecutable(temp / "Binary.app/"),
            temp / "Binary.app/Contents/MacOS/Pallax Helper");
}

TEST(BundleExecutableTest, NamesNoneForABadDescription) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"not a property list", "CFBundleExecutable = Pallax"},
      {"empty file", ""},
      {"root is an array", binaryPropertyList(plist_new_array())},
      {"key missing", binaryBundleDescription(nullptr)},
      {"key not a string", binaryBundleDescription(plist_new_uint(7))},
      {"empty name", binaryBundleDescription(plist_new_string(""))},
      {"name with a slash", binaryBundleDescription(plist_new_string("../../bin/sh"))},
      {"name is .", binaryBundleDescription(plist_new_string("."))},
      {"name is ..", binaryBundleDescription(plist_new_string(".."))},
  };
  LinuxPlatform platform;
  for (const Case& c : cases) {
    TempDir temp;
    temp.writeFile("Pallax.app/Contents/Info.plist", c.content);
    EXPECT_EQ(platform.bundleExecutable(temp / "Pallax.app"), std::nullopt) << c.name;
  }
}

TEST(BundleExecutableTest, NamesNoneWithoutARegularDescriptionFile) {
  TempDir temp;
  LinuxPlatform platform;
  EXPECT_EQ(platform.bundleExecutable(temp / "Missing.app"), std::nullopt);
  temp.makeDirectory("Directory.app/Contents/Info.plist");
  EXPECT_EQ(platform.bundleExecutable(temp / "Directory.app"), std::nullopt);
  // A FIFO with no writer must not stall the reader.
  temp.makeDirectory("Fifo.app/Contents");
  ASSERT_EQ(::mkfifo((temp / "Fifo.app/Contents/Info.plist").c_str(), 0600), 0);
  EXPECT_EQ(platform.bundleExecutable(temp / "Fifo.app"), std::nullopt);
}

// The process table, our own path and the user's directory.

TEST(LinuxPlatformTest, RunningExecutablesHoldThisTest) {
  LinuxPlatform platform;
  std::optional<std::string> own = platform.ownExecutablePath();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::filesystem::read_symlink("/proc/self/exe").string());
  std::optional<std::vector<std::string>> running = platform.runningExecutables();
  ASSERT_TRUE(running);
  EXPECT_NE(std::find(running->begin(), running->end(), resolvePath(*own)), running->end());
}

TEST(LinuxPlatformTest, UserCacheDirectoryIsInTheRealUsersHome) {
  Outcome<std::string, SystemError> directory = LinuxPlatform().userCacheDirectory();
  ASSERT_TRUE(directory);
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  std::string home = entry->pw_dir;
  EXPECT_EQ(*directory, home == "/" ? "/.cache" : home + "/.cache");
}

// Opening an application.

/// The exits a launch reports, heard on a loop of the recorder's own, which wait() runs on the
/// waiting thread, as the command runs its loop.
class ExitRecorder {
 public:
  asio::io_context& loop() { return loop_; }
  std::function<void(int)> callback() {
    return [this](int code) {
      if (calls_++ == 0) status_ = code;
      onLoopThread_ = std::this_thread::get_id() == waiter_;
    };
  }
  /// The reported status, or -1 when none came within a generous time.
  int wait() {
    waiter_ = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      loop_.restart();
      loop_.run_one_for(50ms);
    }
    return status_.value_or(-1);
  }
  int calls() const { return calls_; }
  /// Whether the last exit was heard on the thread that runs the loop.
  bool heardOnTheLoop() const { return onLoopThread_; }

 private:
  asio::io_context loop_{1};
  std::thread::id waiter_;
  std::optional<int> status_;
  int calls_ = 0;
  bool onLoopThread_ = false;
};

/// An executable script "Pallax" in `temp` that enters `temp`, writes "PID ARGC ARGV0" to the
/// file "started", then runs `rest`.
std::string writeScript(const TempDir& temp, const std::string& rest) {
  std::string script = temp.writeFile("Pallax",
                                      "#!/bin/sh\n"
                                      "cd '" +
                                          temp.path() +
                                          "' || exit 99\n"
                                          "echo \"$$ $# $0\" > started.part\n"
                                          "mv started.part started\n" +
                                          rest + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

/// Whether `condition` became true within a generous time.
bool waitFor(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + kGenerous;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
    if (condition()) return true;
  }
  return false;
}

/// The content of `path` once it exists, or "" after a generous time.
std::string waitForFile(const std::string& path) {
  return waitFor([&] { return std::filesystem::exists(path); }) ? readFile(path) : "";
}

/// The fields of /proc/PID/stat after the command name: state, ppid, pgrp, session...
std::vector<std::string> statFields(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string field; fields.size() < 4 && rest >> field;) fields.push_back(field);
  return fields;
}

/// The mask of the line `name` ("SigBlk", "SigIgn") of /proc/PID/status.
uint64_t signalMask(pid_t pid, const std::string& name) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t line = status.find(name + ":\t");
  if (line == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(line + name.size() + 2, 16), nullptr, 16);
}

/// What each open descriptor of process `pid` refers to.
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> links;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    links[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry, ignored);
  }
  return links;
}

/// Whether process `pid` is gone, zombie included.
bool isGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

TEST(OpenApplicationTest, StartsAloneWithNothingOfOurs) {
  // What the launching thread holds must not reach the application.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  std::string leakedLink =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(leaked[0]));
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  auto savedPipe = ::signal(SIGPIPE, SIG_IGN);

  TempDir temp;
  std::string script = writeScript(temp, "exec sleep 30");
  ExitRecorder recorder;
  bool started =
      !LinuxPlatform().openApplication(script, recorder.loop(), recorder.callback()).has_value();
  ::signal(SIGPIPE, savedPipe);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(started);

  std::istringstream report(waitForFile(temp / "started"));
  pid_t pid = 0;
  int arguments = -1;
  std::string argv0;
  ASSERT_TRUE(report >> pid >> arguments >> argv0);
  std::shared_ptr<void> stop(nullptr, [pid](void*) { ::kill(pid, SIGTERM); });
  // The shell blocks signals for a moment around each command it starts: look once it has
  // become the program it runs last.
  ASSERT_TRUE(
      waitFor([pid] { return readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
  EXPECT_EQ(arguments, 0);
  EXPECT_EQ(argv0, script);
  std::vector<std::string> fields = statFields(pid);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[2], std::to_string(pid)) << "process group";
  EXPECT_EQ(fields[3], std::to_string(pid)) << "session";
  EXPECT_EQ(signalMask(pid, "SigBlk"), 0u);
  // The standard signals only: the C library keeps its internal ones ignored.
  EXPECT_EQ(signalMask(pid, "SigIgn") & 0x7fffffffu, 0u);
  std::map<int, std::string> open = descriptors(pid);
  for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(open[fd], "/dev/null") << fd;
  for (const auto& [fd, link] : open) EXPECT_NE(link, leakedLink) << fd;

  stop.reset();
  EXPECT_EQ(recorder.wait(), 128 + SIGTERM);
  EXPECT_TRUE(isGone(pid));
}

TEST(OpenApplicationTest, ReportsTheExitOnceAndLeavesNoZombie) {
  struct Case {
    const char* ending;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 128 + SIGKILL}};
  LinuxPlatform platform;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    TempDir temp;
    ExitRecorder recorder;
    ASSERT_EQ(
        platform.openApplication(writeScript(temp, c.ending), recorder.loop(), recorder.callback()),
        std::nullopt);
    EXPECT_EQ(recorder.wait(), c.status);
    EXPECT_TRUE(recorder.heardOnTheLoop());
    pid_t pid = 0;
    ASSERT_TRUE(std::istringstream(waitForFile(temp / "started")) >> pid);
    EXPECT_TRUE(isGone(pid));
    EXPECT_EQ(recorder.calls(), 1);
  }
}

TEST(OpenApplicationTest, WaitsForItsOwnProcessOnly) {
  // Another child of ours ends first, with its own status; it must stay ours to reap.
  pid_t other = 0;
  char shell[] = "/bin/sh", flag[] = "-c", command[] = "exit 7";
  char* argv[] = {shell, flag, command, nullptr};
  ASSERT_EQ(::posix_spawn(&other, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  TempDir temp;
  ExitRecorder recorder;
  ASSERT_EQ(LinuxPlatform().openApplication(writeScript(temp, "sleep 1\nexit 5"), recorder.loop(),
                                            recorder.callback()),
            std::nullopt);
  EXPECT_EQ(recorder.wait(), 5);

  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST(OpenApplicationTest, FailsWhenTheFileCannotRun) {
  TempDir temp;
  std::string plain = temp.writeFile("Pallax", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read);
  LinuxPlatform platform;
  ExitRecorder recorder;

  EXPECT_EQ(platform.openApplication(plain, recorder.loop(), recorder.callback()),
            SystemError{EACCES});
  EXPECT_EQ(platform.openApplication(temp / "Missing", recorder.loop(), recorder.callback()),
            SystemError{ENOENT});
  EXPECT_EQ(recorder.calls(), 0);
}

TEST(OpenApplicationTest, ALoopThatGoesFirstHearsNothingAndTheProcessGoesOn) {
  TempDir temp;
  int calls = 0;
  {
    asio::io_context loop;
    ASSERT_EQ(LinuxPlatform().openApplication(writeScript(temp, "sleep 1\nexit 4"), loop,
                                              [&calls](int) { ++calls; }),
              std::nullopt);
  }
  pid_t pid = 0;
  ASSERT_TRUE(std::istringstream(waitForFile(temp / "started")) >> pid);
  EXPECT_FALSE(isGone(pid));
  // Ours to reap now, since nothing else does.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace pallax
