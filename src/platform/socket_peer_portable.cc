// For a system that cannot name a socket's peer: the owner of the socket file stands in for
// it. Only a process of that user (or the administrator) can bind a socket in the per-user
// directory, so a file that we own was bound by a listener of ours.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/socket_peer.h"

namespace pallax {

bool peerIsOwnUser(int, std::string_view path) {
  struct stat status {};
  return ::lstat(std::string(path).c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
         status.st_uid == ::geteuid();
}

}  // namespace pallax
