// The MCP server layer: JSON-RPC 2.0 over a line transport, generic and knowing no tools.
//
//   jsonrpc.h    the error codes and the classification of an input line.
//   revision.h   the two eras: the handshake era's versions, and the current revision, whose
//                requests carry their version and the client's capabilities in `_meta`.
//   response.h   the one writer of the lines sent: results (with the members that a request's
//                revision adds), errors and progress notifications.
//   transport.h  the line transport: lines read from one descriptor and written to another by
//                the loop's own operations, framed by wire's LineFramer.
//   server.h     the server: dispatch by method and era, Request with its one answer, its cancel
//                hook and its progress, the built-in initialize, ping and server/discover.
//
// How it serves: on one thread, the loop's (an Asio io_context that the embedder owns and
// lends). The transport reads the input as it comes and hands each line to the server, which
// classifies it and runs its handler at once; every request's state lives on the loop, so
// nothing locks. The answers of one turn of the loop go out together in one write, and those
// queued while a write is under way go out in the next. Memory stays bounded whatever the
// client does: a request beyond the bound on requests in flight is refused at once, while pings
// and cancellations are always read; while more than the backlog waits to be written, no input
// is read, and the embedder is told, so that it can hold its own sources of output. Once the
// input has ended, the server drops the requests in flight, writes what was answered for a
// second at most, and tells the embedder that serving is over.
#pragma once

#include "mcp/jsonrpc.h"
#include "mcp/response.h"
#include "mcp/revision.h"
#include "mcp/server.h"
#include "mcp/transport.h"
