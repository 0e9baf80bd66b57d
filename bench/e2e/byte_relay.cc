// The floor of the end-to-end benchmark: the command's traffic with no JSON work at all. The
// bytes of standard input go to the application's socket, and the socket's bytes come back on
// standard output; the fast application answers the MCP lines itself. It is started the way
// the command is, by a client holding its standard input and output.
//
//   e2e_byte_relay <socket-path>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

/// Copies `from` to `to` until either side ends.
void copyBytes(int from, int to) {
  char chunk[1 << 16];
  while (true) {
    ssize_t count = ::read(from, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    for (ssize_t done = 0; done < count;) {
      ssize_t written = ::write(to, chunk + done, static_cast<std::size_t>(count - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      done += written;
    }
  }
}

int connectTo(std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: e2e_byte_relay <socket-path>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int socket = connectTo(argv[1]);
  if (socket < 0) {
    std::perror("e2e_byte_relay: connect");
    return 1;
  }
  std::thread(copyBytes, socket, STDOUT_FILENO).detach();
  copyBytes(STDIN_FILENO, socket);
  // Like the command: the end of standard input ends the process, whatever is in flight.
  std::_Exit(0);
}
