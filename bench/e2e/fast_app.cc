// A stand-in application that answers at once, so that what the end-to-end benchmark measures
// is the server in front of it. One socket serves two kinds of client: the command, which
// writes relay lines, and the byte relay, which passes the MCP lines on unchanged. Every answer
// is prepared at start; the only JSON work per line is a scan for its id.
//
//   e2e_fast_app <socket-path> [--hold N]
//
// It ends when its standard input ends, so that it never outlives the driver that started it.
// A tool call whose arguments hold "query":"big" is answered with a value of about 1 MB. One
// holding "query":"hold" is kept until N such calls have come on its connection; then all of
// them are answered together, so that a client can have N calls in flight at once.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sample_values.h"

namespace pallax::bench {
namespace {

/// `text` as the body of a JSON string. The values above hold no control characters.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

/// The two forms of one answer, each to be written after the request's id.
struct Answer {
  std::string relay;  ///< closes a relay reply opened with {"id":"<id>
  std::string mcp;    ///< closes a tool result opened with {"id":<n>

  explicit Answer(const std::string& value)
      : relay(R"(","value":)" + value + "}\n"),
        mcp(R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + escaped(value) +
            R"(","type":"text"}],"isError":false,"structuredContent":)" + value + "}}\n") {}
};

struct Answers {
  Answer small{matchesValue(1)};
  Answer big{matchesValue(0, kBigValueBytes)};
  std::string initialize =
      R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
      R"("protocolVersion":"2025-06-18","serverInfo":{"name":"pallax","title":"Pallax",)"
      R"("version":"1.0"}}})"
      "\n";
  std::string empty = R"(,"jsonrpc":"2.0","result":{}})"
                      "\n";
};

/// The id of a line: the text of a string id (quoted = true) or the digits of a number.
struct LineID {
  std::string_view text;
  bool quoted = false;
};

std::optional<LineID> findID(std::string_view line) {
  constexpr std::string_view kKey = R"("id":)";
  std::size_t at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kKey.size());
  if (rest.starts_with('"')) {
    std::size_t end = rest.find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return LineID{rest.substr(1, end - 1), true};
  }
  std::size_t end = rest.find_first_not_of("-0123456789");
  return LineID{rest.substr(0, end), false};
}

bool contains(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos;
}

/// One client connection. Lines are answered in the order they come; the answers to one read
/// go out in one write.
class Connection {
 public:
  Connection(int fd, const Answers& answers, int holdLimit)
      : fd_(fd), answers_(answers), holdLimit_(holdLimit) {}

  void serve() {
    std::string input;
    std::size_t size = 0;
    while (true) {
      if (input.size() < size + kReadBytes) input.resize(size + kReadBytes);
      ssize_t count = ::read(fd_, input.data() + size, kReadBytes);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      size += static_cast<std::size_t>(count);
      std::size_t from = 0;
      std::string_view text(input.data(), size);
      for (std::size_t end; (end = text.find('\n', from)) != std::string_view::npos; from = end + 1)
        answer(text.substr(from, end - from));
      input.erase(0, from);
      size -= from;
      if (!output_.empty() && !writeAll()) break;
    }
    ::close(fd_);
  }

 private:
  static constexpr std::size_t kReadBytes = 1 << 16;

  void answer(std::string_view line) {
    auto id = findID(line);
    if (!id) return;  // a notification
    if (id->quoted) {
      // The command's hello and cancel lines want no answer.
      if (id->text == "session" || contains(line, R"("cancelID")")) return;
      std::string& out = holding(line) ? held_ : output_;
      out.append(R"({"id":")").append(id->text).append(answerFor(line).relay);
      release(line);
      return;
    }
    std::string_view rest = answers_.empty;
    if (contains(line, R"("method":"initialize")")) rest = answers_.initialize;
    if (contains(line, R"("method":"tools/call")")) rest = answerFor(line).mcp;
    std::string& out = holding(line) ? held_ : output_;
    out.append(R"({"id":)").append(id->text).append(rest);
    release(line);
  }

  const Answer& answerFor(std::string_view line) const {
    return contains(line, R"("query":"big")") ? answers_.big : answers_.small;
  }

  bool holding(std::string_view line) const { return contains(line, R"("query":"hold")"); }

  /// Counts a held call; the last of a group lets the whole group go.
  void release(std::string_view line) {
    if (!holding(line) || ++heldCount_ < holdLimit_) return;
    output_ += held_;
    held_.clear();
    heldCount_ = 0;
  }

  bool writeAll() {
    std::size_t done = 0;
    while (done < output_.size()) {
      ssize_t count = ::write(fd_, output_.data() + done, output_.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      done += static_cast<std::size_t>(count);
    }
    output_.clear();
    return true;
  }

  int fd_;
  const Answers& answers_;
  int holdLimit_;
  std::string output_;
  std::string held_;
  int heldCount_ = 0;
};

int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace
}  // namespace pallax::bench

int main(int argc, char** argv) {
  using namespace pallax::bench;
  if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--hold")) {
    std::fprintf(stderr, "usage: e2e_fast_app <socket-path> [--hold N]\n");
    return 2;
  }
  int holdLimit = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
  std::signal(SIGPIPE, SIG_IGN);
  static const Answers answers;
  std::thread([] {
    char ignored[256];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    std::_Exit(0);
  }).detach();
  int listener = listenAt(argv[1]);
  if (listener < 0) {
    std::perror("e2e_fast_app: listen");
    return 1;
  }
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("e2e_fast_app: accept");
      return 1;
    }
    std::thread([fd, holdLimit] { Connection(fd, answers, holdLimit).serve(); }).detach();
  }
}
