// The peer's credentials as the kernel recorded them at connect time (getpeereid, on macOS and
// the BSDs).
#include <sys/types.h>
#include <unistd.h>

#include "platform/socket_peer.h"

namespace pallax {

bool peerIsOwnUser(int descriptor, std::string_view) {
  uid_t user = 0;
  gid_t group = 0;
  return ::getpeereid(descriptor, &user, &group) == 0 && user == ::geteuid();
}

}  // namespace pallax
