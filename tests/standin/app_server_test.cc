// The real application process in a bundle of its own: one instance per bundle, a stale
// socket file replaced, answers dropped after a cancel line or a passed deadline, malformed
// lines, several connections at once, and the exit after a time with no connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "relay/endpoint.h"
#include "standin/app_connection.h"
#include "support/temp_dir.h"
#include "support/wire_values.h"
#include "wire/relay_records.h"

extern char** environ;

namespace pallax {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;

/// Long enough for a loaded machine; only a fault makes a test wait this long.
constexpr auto kPatience = 20s;

AgentRequest toolRequest(std::string id, AgentTool tool, std::optional<std::uint64_t> deadline) {
  AgentRequest request;
  request.id = std::move(id);
  request.tool = tool;
  request.input = AgentInput{};
  request.deadline = deadline;
  return request;
}

/// The line that abandons the request `target`.
std::string cancelLine(std::string target) {
  AgentRequest cancel;
  cancel.id = "C-" + target;
  cancel.cancelID = std::move(target);
  return encodeRequest(cancel) + "\n";
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

/// A client of the application: writes request lines and reads reply lines.
class Client {
 public:
  explicit Client(const std::string& path) : descriptor_(connectTo(path)) {}
  ~Client() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  bool connected() const { return descriptor_ >= 0; }
  void shutDownWriting() { shutdown(descriptor_, SHUT_WR); }
  void shutDownBoth() { shutdown(descriptor_, SHUT_RDWR); }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t written = send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  /// Writes a tool request for `tool` with id `id`, its deadline a minute ahead.
  void request(const std::string& id, AgentTool tool) {
    write(encodeRequest(toolRequest(id, tool, uptimeNanoseconds() + 60'000'000'000u)) + "\n");
  }
  /// The next line, or none when the connection ends or `wait` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds wait = kPatience) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (std::size_t newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd ready{descriptor_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t size = read(descriptor_, chunk, sizeof chunk);
      if (size <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(size));
    }
  }
  /// The next reply, decoded.
  std::optional<AgentReply> reply(std::chrono::milliseconds wait = kPatience) {
    auto line = readLine(wait);
    if (!line) return std::nullopt;
    auto decoded = decodeReply(*line);
    EXPECT_TRUE(decoded.ok()) << *line;
    return decoded ? std::optional(*decoded) : std::nullopt;
  }

 private:
  int descriptor_;
  std::string buffer_;
};

/// A copy of the built bundle in a temporary directory, whose socket and lock files (in the
/// per-user cache directory, named after the bundle's path) belong to this test alone.
class AppServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_ / "T.app";
    fs::create_directories(bundle_ + "/Contents/MacOS");
    fs::copy_file(PALLAX_STANDIN_EXECUTABLE, bundle_ + "/Contents/MacOS/Pallax");
    fs::create_directories(bundle_ + "/Contents/Resources");
    fs::copy_file(PALLAX_STANDIN_HISTORY, bundle_ + "/Contents/Resources/history.json");
    auto endpoint = AgentEndpoint::make(bundle_, std::nullopt, systemPlatform());
    ASSERT_TRUE(endpoint.ok());
    endpoint_ = *endpoint;
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove(endpoint_.socketPath, ignored);
    fs::remove(endpoint_.lockPath, ignored);
  }

  /// Starts the application with `environment` added to ours.
  pid_t start(std::vector<std::string> environment = {}) {
    for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string executable = bundle_ + "/Contents/MacOS/Pallax";
    char* argv[] = {executable.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    running_.push_back(pid);
    return pid;
  }
  /// Waits until the application accepts connections: the first one made, or none.
  std::unique_ptr<Client> serving() {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      auto client = std::make_unique<Client>(endpoint_.socketPath);
      if (client->connected()) return client;
    }
    return nullptr;
  }
  /// The exit status of `pid`, or none when it is still running after the wait.
  std::optional<int> exitStatus(pid_t pid) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return std::nullopt;
  }
  /// True when a fetch_state on a new connection gets its value.
  bool answers() {
    Client client(endpoint_.socketPath);
    client.request("PROBE", AgentTool::fetchState);
    auto reply = client.reply();
    return reply && reply->id == "PROBE" && reply->value && reply->value->find("data");
  }

  TempDir dir_;
  std::string bundle_;
  AgentEndpoint endpoint_;
  std::vector<pid_t> running_;
};

TEST_F(AppServerTest, ServesOnAPrivateSocketAndExitsWhenIdle) {
  pid_t pid = start({"PALLAX_STANDIN_IDLE_SECONDS=1"});
  auto held = serving();
  ASSERT_TRUE(held);
  struct stat info {};
  ASSERT_EQ(stat(endpoint_.socketPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(answers());
  // With no connection for a second it ends by itself, and its socket file goes with it.
  held.reset();
  EXPECT_EQ(exitStatus(pid), std::optional(0));
  EXPECT_FALSE(fs::exists(endpoint_.socketPath));
}

TEST_F(AppServerTest, AConnectionKeepsItFromIdling) {
  pid_t pid = start({"PALLAX_STANDIN_IDLE_SECONDS=1"});
  {
    auto client = serving();
    ASSERT_TRUE(client);
    std::this_thread::sleep_for(1500ms);
    client->request("A", AgentTool::fetchSetup);
    auto reply = client->reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, "A");
  }
  EXPECT_EQ(exitStatus(pid), std::optional(0));
}

TEST_F(AppServerTest, TerminationRemovesTheSocketFile) {
  pid_t pid = start();
  ASSERT_TRUE(serving());
  kill(pid, SIGTERM);
  EXPECT_EQ(exitStatus(pid), std::optional(0));
  EXPECT_FALSE(fs::exists(endpoint_.socketPath));
}

TEST_F(AppServerTest, ASecondInstanceLeavesTheFirstInCharge) {
  start();
  ASSERT_TRUE(serving());
  EXPECT_EQ(exitStatus(start()), std::optional(0));
  EXPECT_TRUE(answers());
}

TEST_F(AppServerTest, AStaleSocketFileIsReplaced) {
  // A socket file that nothing listens on any more, as a crashed application leaves it.
  fs::create_directories(endpoint_.directory);
  int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, endpoint_.socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  ASSERT_FALSE(Client(endpoint_.socketPath).connected());

  start();
  ASSERT_TRUE(serving());
  EXPECT_TRUE(answers());
}

TEST_F(AppServerTest, CancelledAndLateRequestsGetNoAnswer) {
  // The cancel line comes in a write of its own, read while its request waits out the delay:
  // two seconds, which leave a busy machine room to read it.
  start({"PALLAX_STANDIN_REPLY_DELAY_MS=2000"});
  ASSERT_TRUE(serving());
  Client client(endpoint_.socketPath);
  client.request("CANCELLED", AgentTool::fetchState);
  client.write(cancelLine("CANCELLED"));
  client.write(encodeRequest(toolRequest("LATE", AgentTool::fetchSetup, 1)) + "\n");
  client.request("ANSWERED", AgentTool::fetchSetup);
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, "ANSWERED");
  EXPECT_FALSE(client.readLine(1s));
}

TEST_F(AppServerTest, ACancelLineThatArrivesWithItsRequestDropsTheAnswer) {
  start();
  ASSERT_TRUE(serving());
  Client client(endpoint_.socketPath);
  client.write(encodeRequest(toolRequest("CANCELLED", AgentTool::fetchState, std::nullopt)) + "\n" +
               cancelLine("CANCELLED"));
  client.request("ANSWERED", AgentTool::fetchSetup);
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, "ANSWERED");
}

TEST_F(AppServerTest, MalformedLinesGetWhatTheyCanAndServingGoesOn) {
  start();
  ASSERT_TRUE(serving());
  Client client(endpoint_.socketPath);
  client.write(
      "garbage\n"
      "\n"
      "{\"id\":7,\"tool\":\"fetch_state\"}\n"
      "{\"id\":\"session\",\"tool\":\"fetch_nothing\"}\n"
      "{\"id\":\"UNKNOWN\",\"tool\":\"fetch_nothing\",\"input\":{}}\n"
      "{\"id\":\"WRONG\",\"tool\":\"fetch_match\",\"input\":{\"matchID\":5}}\n"
      "{\"id\":\"NOTOOL\"}\n"
      "{\"id\":\"NOINPUT\",\"tool\":\"fetch_match\"}\n");
  client.request("GOOD", AgentTool::fetchState);
  const std::pair<const char*, const char*> expected[] = {{"UNKNOWN", "invalid_request"},
                                                          {"WRONG", "invalid_request"},
                                                          {"NOTOOL", "invalid_request"},
                                                          {"NOINPUT", "invalid_arguments"},
                                                          {"GOOD", ""}};
  for (const auto& [id, code] : expected) {
    auto reply = client.reply();
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ(reply->id, id);
    EXPECT_EQ(reply->failure ? reply->failure->code : "", code) << id;
  }

  // A line too long to read is skipped to its end and refused by its id; the rest is read.
  std::string huge = R"({"id":"LONG","tool":"fetch_cards","input":{"query":")" +
                     std::string(AppConnection::kMaxLine + 100000, 'x') + "\"}}\n";
  std::thread writer([&] { client.write(huge + std::string(AppConnection::kMaxLine + 1, 'y')); });
  auto refused = client.reply();
  writer.join();
  client.write("\n");
  client.request("AFTER", AgentTool::fetchSetup);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, "LONG");
  EXPECT_EQ(refused->failure ? refused->failure->code : "", "request_too_long");
  auto after = client.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, "AFTER");
  EXPECT_TRUE(after->value);
}

TEST_F(AppServerTest, APeerThatEndsItsInputGetsEveryAnswerFirst) {
  start();
  auto client = serving();
  ASSERT_TRUE(client);
  for (int i = 0; i < 50; ++i) client->request(std::to_string(i), AgentTool::fetchMatches);
  client->shutDownWriting();
  for (int i = 0; i < 50; ++i) {
    auto reply = client->reply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->id, std::to_string(i));
  }
  EXPECT_FALSE(client->readLine());  // then the application ends the connection
}

TEST_F(AppServerTest, APeerThatReadsLateLosesNoReply) {
  // Replies pile up while the peer only writes: the application stops reading until they go,
  // and every reply still arrives, whole and in order.
  start();
  auto client = serving();
  ASSERT_TRUE(client);
  constexpr int kCalls = 5000;  // about 15 MB of replies
  std::thread writer([&] {
    for (int i = 0; i < kCalls; ++i) client->request(std::to_string(i), AgentTool::fetchState);
  });
  std::this_thread::sleep_for(300ms);
  int intact = 0;
  for (; intact < kCalls; ++intact) {
    auto reply = client->reply();
    if (!reply || !reply->value || reply->id != std::to_string(intact)) break;
  }
  if (intact < kCalls) client->shutDownBoth();  // frees a writer that waits on a full socket
  writer.join();
  EXPECT_EQ(intact, kCalls);
}

TEST_F(AppServerTest, ServesSeveralConnectionsAtOnce) {
  start();
  ASSERT_TRUE(serving());
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < 8; ++c) clients.push_back(std::make_unique<Client>(endpoint_.socketPath));
  for (int round = 0; round < 20; ++round) {
    for (std::size_t c = 0; c < clients.size(); ++c) {
      clients[c]->request(std::to_string(c) + "-" + std::to_string(round), AgentTool::fetchMatches);
    }
  }
  for (std::size_t c = 0; c < clients.size(); ++c) {
    for (int round = 0; round < 20; ++round) {
      auto reply = clients[c]->reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->id, std::to_string(c) + "-" + std::to_string(round));
      EXPECT_TRUE(reply->value);
    }
  }
}

}  // namespace
}  // namespace pallax
