// Who is at the other end of a Unix-domain socket: the one check the relay makes before it
// trusts a listener with the client's calls.
#pragma once

#include <string_view>

namespace pallax {

/// Whether the peer of the connected Unix-domain socket `descriptor`, reached through the
/// socket file at `path`, runs as our effective user.
bool peerIsOwnUser(int descriptor, std::string_view path);

}  // namespace pallax
