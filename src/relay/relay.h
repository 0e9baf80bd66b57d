// The relay to the application: everything between a validated call and the application's
// answer to it.
//
//   endpoint.h          where the application of this bundle listens, from our own path.
//   agent_socket.h      the line channel over the application's socket, on Asio's own reads
//                       and writes.
//   relay_connection.h  the one connection: pending calls, hello, replies, disconnects.
//   launch.h            whether the bundle's application runs, and the report of a failed open.
//   request_id.h        the random ids of request lines.
//
// The relay belongs to the loop that the command lends it (an Asio io_context that one thread
// runs): its operations are called there, and all its state, timers and socket live there, so
// nothing in it locks. A call's deadline is kept beside it in the table of pending calls, on
// the monotonic clock of base/clock.h. The relay returns what the application answered, a
// value (lent for the call) or a failure, and tells a call that waits for the application that
// it does; the client's form of either is the MCP edge's business.
#pragma once

#include "relay/endpoint.h"
#include "relay/relay_connection.h"
