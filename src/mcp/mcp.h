// The MCP server layer: JSON-RPC 2.0 over a line transport, generic and knowing no tools.
//
//   jsonrpc.h    the error codes and the classification of an input line.
//   revision.h   the two eras: the handshake era's versions, and the current revision, whose
//                requests carry their version and the client's capabilities in `_meta`.
//   response.h   the one writer of the lines sent: results (with the members that a request's
//                revision adds), errors and progress notifications.
//   transport.h  the line transport: blocking reads and writes on two descriptors, its lines
//                framed by wire's LineFramer.
//   outbox.h     the lines waiting for the client, and the thread that writes them when the
//                client does not take them at once.
//   server.h     the server: dispatch by method and era, Request with its one answer, its cancel
//                hook and its progress, the built-in initialize, ping and server/discover.
//
// How it serves. Three threads each do one thing:
//   - the thread that calls serve() reads the input with blocking reads and hands the loop the
//     lines of each read together;
//   - the loop (an Asio io_context that the embedder owns and one thread of its runs)
//     classifies each line and runs its handler; every request's state lives there, so nothing
//     in it locks;
//   - the responses of one turn of the loop go out together at its end: at once from the loop
//     when the client takes them without waiting (where the platform can write so), or else
//     through the outbox's writer thread, which writes them with one writev.
// Nothing touches a descriptor's flags, so the same code serves pipes, sockets, files and
// terminals. Memory stays bounded whatever the client does: a request beyond the bound on
// requests in flight is refused at once, while pings and cancellations are always read; while
// more than the backlog waits to be written, the loop takes no input (the reading thread then
// stops once a little waits for the loop), and the embedder is told, so that it can hold its own
// sources of output. Once the input has ended, serve() drops the requests in flight and writes
// what was answered for a second at most.
#pragma once

#include "mcp/jsonrpc.h"
#include "mcp/response.h"
#include "mcp/revision.h"
#include "mcp/server.h"
#include "mcp/transport.h"
