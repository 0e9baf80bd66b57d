// The MCP server layer: JSON-RPC 2.0 over a line transport, generic and knowing no tools.
//
// An embedder creates a Server with its identity and capabilities, registers a handler for
// each request method and, if it wishes, an initialize hook, and serves a LineTransport
// (StdioTransport for a real client) until the input ends:
//
//   transport.h  the line transport: one message per line; standard input and output.
//   server.h     the server: dispatch by method, Request with its one respond() and its
//                cancel hook, the built-in initialize and ping.
//   jsonrpc.h    the classification of an input line and the response lines written back.
//   in_flight.h  the requests awaiting a response, found by id when the client cancels one.
//   outbox.h     the queue of response lines and the one thread that writes them.
//   memory_transport.h  an in-memory transport, for tests of this layer and of embedders.
//
// Threads: the serving thread reads lines and runs handlers; any thread may respond; one
// writer thread writes whole lines, several at a time when several are ready. While much
// output waits for a slow client, the serving thread stops reading, so memory stays bounded;
// stop() writes what is queued for a second at most, then closes the transport.
//
// An embedder with an event loop of its own (an Asio io_context run by one thread) may serve
// on it instead: input is read when the loop finds it ready (through a descriptor of the
// transport's own, so that the input's flags stay as they were), handlers run on the loop's
// thread, and the responses given there are written there, together, once the loop's current
// step ends, as far as the client takes them at once; the writer thread takes the rest, and
// the responses given on other threads. A request that the embedder answers on the same loop
// then never waits for another thread to wake.
#pragma once

#include "mcp/server.h"
#include "mcp/transport.h"
