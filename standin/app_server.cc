/*
 * Runs the application as one event loop: runApplication builds the context, the answers and the
 * server, start() claims the bundle with a file lock and opens the socket, and context.run() then
 * serves until stop(). Accepted connections are kept alive by their own pending handlers; the
 * server holds weak pointers, to close them, and a count that decides when the idle timer is
 * armed. A termination signal or the idle timer leads to stop(). The lock outlasts the socket
 * file, so that a successor's file is not removed by mistake.
 */
#include "standin/app_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin/app_connection.h"

namespace pallax {

namespace {

/// A positive integer read from the environment variable `name`, or none.
std::optional<long long> environmentInteger(const char* name, long long minimum) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow only through errno, so it is cleared first; the test of *end refuses
  // trailing text, as in "10s".
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < minimum) return std::nullopt;
  return value;
}

/// The path without its last component; "" when it has none.
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// Creates `directory` and its missing parents with mode 0700.
std::optional<SystemError> makeDirectories(const std::string& directory) {
  // For "/a/b/c" the prefixes are "/a", "/a/b" and, once find gives npos, the whole path. A
  // directory that already exists passes as EEXIST and keeps its mode.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = directory.find('/', slash + 1);
    std::string prefix = directory.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return SystemError{errno};
  }
  return std::nullopt;
}

/// A socket listening at `path`, whose file only its owner may use.
Outcome<int, SystemError> listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the closing zero byte, so a path of exactly its size is already
  // refused.
  if (path.size() >= sizeof address.sun_path) return SystemError{ENAMETOOLONG};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return SystemError{errno};
  mode_t previous = umask(0177);  // the socket file is made 0600 from the start
  int bound = bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindError = errno;
  // The mask belongs to the whole process, so it is restored at once, whether or not bind
  // succeeded.
  umask(previous);
  if (bound != 0 || listen(descriptor, SOMAXCONN) != 0) {
    int error = bound != 0 ? bindError : errno;
    close(descriptor);
    return SystemError{error};
  }
  return descriptor;
}

}  // namespace

AppOptions AppOptions::fromEnvironment() {
  AppOptions options;
  if (auto seconds = environmentInteger("PALLAX_STANDIN_IDLE_SECONDS", 1)) {
    // The cap, 31,536,000 seconds, keeps a huge value from overflowing when it is converted to
    // milliseconds.
    options.idleLimit = std::chrono::seconds(std::min(*seconds, 365LL * 24 * 3600));
  }
  if (auto delay = environmentInteger("PALLAX_STANDIN_REPLY_DELAY_MS", 0)) {
    options.replyDelay = std::chrono::milliseconds(std::min(*delay, 3600LL * 1000));
  }
  return options;
}

std::optional<std::string> bundleOfExecutable(Platform& platform) {
  auto executable = platform.ownExecutablePath();
  if (!executable) return std::nullopt;
  // From "/Apps/X.app/Contents/MacOS/x" the steps leave "/Apps/X.app/Contents/MacOS", then
  // "/Apps/X.app/Contents", then the bundle "/Apps/X.app". With "/Contents/MacOS/x" nothing is
  // left above Contents, so the result is none.
  std::string macOS = parentOf(resolvePath(*executable));
  std::string contents = parentOf(macOS);
  if (lastComponent(macOS) != "MacOS" || lastComponent(contents) != "Contents") {
    return std::nullopt;
  }
  std::string bundle = parentOf(contents);
  if (bundle.empty()) return std::nullopt;
  return bundle;
}

AppServer::AppServer(asio::io_context& context, Answers& answers, AppOptions options)
    : context_(context),
      answers_(answers),
      options_(options),
      acceptor_(context),
      idleTimer_(context),
      retryTimer_(context),
      signals_(context),
      self_(std::make_shared<AppServer*>(this)) {}

AppServer::~AppServer() {
  // The acceptor is open only if this instance got as far as listening and stop() has not run, so
  // an instance that found another one running leaves that one's socket file alone.
  if (acceptor_.is_open()) {
    std::error_code ignored;
    acceptor_.close(ignored);
    unlink(socketPath_.c_str());
  }
  // Closing the descriptor releases the lock. It comes last, so that a new instance cannot put its
  // socket file in place before the old one is unlinked.
  if (lockDescriptor_ >= 0) close(lockDescriptor_);
}

Outcome<AppServer::Start, StartupError> AppServer::start(const AgentEndpoint& endpoint) {
  if (auto failure = makeDirectories(endpoint.directory)) return StartupError(*failure);
  lockDescriptor_ = open(endpoint.lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockDescriptor_ < 0) return StartupError(SystemError{errno});
  // The kernel drops the lock when the holder's process ends, even in a crash, so the lock file
  // can stay behind without blocking a later start.
  if (flock(lockDescriptor_, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) return Start::alreadyRunning;
    return StartupError(SystemError{error});
  }
  // Holding the lock, any socket file left here is stale: its application has ended.
  if (unlink(endpoint.socketPath.c_str()) != 0 && errno != ENOENT) {
    return StartupError(SystemError{errno});
  }
  // Termination is taken in hand before the socket file appears: a client that finds the file
  // may end the application at once, and the file must go with it.
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.async_wait([this](std::error_code error, int) {
    if (!error) stop();
  });
  auto descriptor = listenAt(endpoint.socketPath);
  if (!descriptor) return StartupError(descriptor.error());
  socketPath_ = endpoint.socketPath;
  acceptor_.assign(asio::local::stream_protocol(), *descriptor);
  accept();
  armIdleTimer();
  return Start::serving;
}

void AppServer::accept() {
  acceptor_.async_accept(
      [this](std::error_code error, asio::local::stream_protocol::socket socket) {
        if (stopped_) return;
        if (error) {
          // Out of descriptors, say: try again a little later rather than spin.
          retryTimer_.expires_after(std::chrono::milliseconds(100));
          retryTimer_.async_wait([this](std::error_code cancelled) {
            if (!cancelled && !stopped_) accept();
          });
          return;
        }
        ++connections_;
        idleTimer_.cancel();
        std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
        // The returned shared_ptr is not kept: from here the connection lives by its own pending
        // read, and live_ can only reach it while it does.
        live_.push_back(AppConnection::start(std::move(socket), answers_, options_.replyDelay,
                                             [token = std::weak_ptr<AppServer*>(self_)] {
                                               if (auto server = token.lock())
                                                 (*server)->connectionEnded();
                                             }));
        accept();
      });
}

void AppServer::connectionEnded() {
  if (--connections_ == 0 && !stopped_) armIdleTimer();
}

void AppServer::armIdleTimer() {
  idleTimer_.expires_after(options_.idleLimit);
  idleTimer_.async_wait([this](std::error_code error) {
    // Cancelling cannot recall an expiry that is already queued, so the count is checked again in
    // case a connection came in between.
    if (!error && connections_ == 0) stop();
  });
}

void AppServer::stop() {
  if (stopped_) return;
  // Set first, so that connections ending from here on do not arm the idle timer again and a
  // second call returns at once.
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  unlink(socketPath_.c_str());
  for (const auto& weak : live_) {
    if (auto connection = weak.lock()) connection->close();
  }
  idleTimer_.cancel();
  retryTimer_.cancel();
  signals_.cancel(ignored);
  context_.stop();
}

int runApplication(const std::string& bundle, const History& history, AppOptions options) {
  auto endpoint = AgentEndpoint::make(bundle, std::nullopt, systemPlatform());
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", describe(endpoint.error()).c_str());
    return 1;
  }
  // Declared first and so destroyed last: handlers left over after stop() go with it, and the
  // connections they hold then find the server's token expired.
  asio::io_context context;
  Answers answers(history, endpoint->bundlePath);
  AppServer server(context, answers, options);
  auto started = server.start(*endpoint);
  if (!started) {
    std::fprintf(stderr, "%s\n", describe(started.error()).c_str());
    return 1;
  }
  if (*started == AppServer::Start::alreadyRunning) return 0;
  context.run();
  return 0;
}

}  // namespace pallax
