// The MCP server layer: JSON-RPC 2.0 over a line transport, generic and knowing no tools.
//
//   jsonrpc.h    the error codes, the classification of an input line, the response lines.
//   transport.h  the line transport: blocking reads and writes on two descriptors.
//   outbox.h     the lines waiting for the client, and the thread that writes them.
//   server.h     the server: dispatch by method, Request with its one respond() and its
//                cancel hook, the built-in initialize and ping.
//
// How it serves. Three threads each do one thing:
//   - the thread that calls serve() reads the input, line by line, with blocking reads, and
//     hands each line to the loop;
//   - the loop (an Asio io_context that one thread of the embedder's runs) classifies each
//     line and runs its handler; every request's state lives there, so nothing in it locks,
//     and a handler that answers on the same loop hands its response to the outbox at once;
//   - the outbox's writer thread writes the responses with blocking writes; a response with
//     nothing before it waiting goes out from the loop at once, where the platform can write
//     without waiting and the client takes it whole.
// Nothing touches a descriptor's flags, so the same code serves pipes, sockets, files and
// terminals. Memory stays bounded whatever the client does: while more than the backlog waits
// to be written, or too many requests are in flight, the loop takes no input (the reading
// thread then stops once a little waits for the loop); while the output is full the embedder
// is told too, so that it can hold its own sources of output.
// stop() drops the requests in flight and writes what was answered for a second at most.
#pragma once

#include "mcp/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/transport.h"
