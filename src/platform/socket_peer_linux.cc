// The peer's credentials as the kernel recorded them at connect time (SO_PEERCRED).
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_peer.h"

namespace pallax {

bool peerIsOwnUser(int descriptor, std::string_view) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         credentials.uid == ::geteuid();
}

}  // namespace pallax
