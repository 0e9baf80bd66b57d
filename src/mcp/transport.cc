#include "mcp/transport.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/prompt_write.h"

namespace pallax::mcp {
namespace {

/// The most pieces one writev() takes; POSIX promises at least 16.
#if defined(IOV_MAX)
constexpr std::size_t kMaxPieces = std::min<std::size_t>(IOV_MAX, 64);
#else
constexpr std::size_t kMaxPieces = 16;
#endif

/// Waits until `fd` is ready for `events`. A descriptor is only non-blocking here when someone
/// who shares it made it so; it is then waited on rather than taken as ended.
void await(int fd, short events) {
  pollfd target{fd, events, 0};
  ::poll(&target, 1, -1);
}

}  // namespace

DescriptorTransport::DescriptorTransport(int input, int output, Ownership ownership,
                                         std::size_t maxLineBytes)
    : input_(input), output_(output), ownership_(ownership), framer_(maxLineBytes) {}

DescriptorTransport::~DescriptorTransport() {
  if (ownership_ == Ownership::owned) {
    ::close(input_);
    if (output_ != input_) ::close(output_);
  }
}

bool DescriptorTransport::readLines(std::vector<InputLine>& lines) {
  const std::span<char> room = framer_.room();
  ssize_t count;
  while ((count = ::read(input_, room.data(), room.size())) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      await(input_, POLLIN);
    } else if (errno != EINTR) {
      break;
    }
  }
  const bool more = count > 0;
  if (more) framer_.commit(static_cast<std::size_t>(count));
  auto take = [&](const FramedLine& line) {
    if (line.overlong) {
      lines.push_back({{}, true});
    } else {
      lines.push_back({std::string(line.text), false});
    }
  };
  while (std::optional<FramedLine> line = framer_.next()) take(*line);
  // A last line without its newline still counts.
  if (!more) {
    if (std::optional<FramedLine> line = framer_.rest()) take(*line);
  }
  return more;
}

bool DescriptorTransport::write(std::span<const std::string> lines, std::size_t offset) {
  std::size_t next = 0;  // the first line not yet written in full; `offset` bytes of it are
  while (next < lines.size()) {
    iovec pieces[kMaxPieces];
    std::size_t count = 0;
    for (std::size_t i = next; i < lines.size() && count < kMaxPieces; ++i, ++count) {
      std::size_t skip = i == next ? offset : 0;
      pieces[count] = {const_cast<char*>(lines[i].data()) + skip, lines[i].size() - skip};
    }
    ssize_t written = ::writev(output_, pieces, static_cast<int>(count));
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) await(output_, POLLOUT);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written <= 0) return false;
    auto left = static_cast<std::size_t>(written);
    while (left > 0) {
      std::size_t rest = lines[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
  }
  return true;
}

std::size_t DescriptorTransport::writeAtOnce(std::span<const std::string> lines) {
  return writeWithoutWaiting(output_, lines);
}

}  // namespace pallax::mcp
