// The requests in flight: each one's state, and the table that finds them by id when the
// client cancels one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mcp/outbox.h"
#include "mcp/server.h"
#include "wire/json_value.h"

namespace pallax::mcp {

class InFlight;

struct Request::State {
  State(std::shared_ptr<InFlight> table, AgentValue id, AgentValue params);

  const std::shared_ptr<InFlight> table;
  const AgentValue id;
  const std::string key;  ///< idKey(id)
  const AgentValue params;

  std::mutex mutex;
  bool responded = false;          ///< under mutex
  bool cancelled = false;          ///< under mutex: the client cancelled the request
  std::function<void()> onCancel;  ///< under mutex: the hook, until it runs or is dropped
};

/// Shared by the server and every Request, so that a response that comes after the server
/// has stopped still finds the table, and is dropped.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

  void add(std::shared_ptr<Request::State> request);
  /// Takes the request out of the table and queues its response `line`, if it has one.
  void complete(const Request::State& request, std::optional<std::string> line);
  /// The same, with a response that the writer renders; its result takes about `resultBytes`.
  void complete(const Request::State& request, Outbox::Render render, std::size_t resultBytes);
  /// Marks the requests with this id key cancelled and runs their hooks on the calling thread.
  void cancel(const std::string& key);
  /// Drops every request: from now on no response is queued.
  void close();

 private:
  std::mutex mutex_;
  /// Takes the request out of the table; the outbox to answer on, or null once closed. The
  /// response is queued outside the lock: the outbox may write it at once.
  std::shared_ptr<Outbox> remove(const Request::State& request);

  std::shared_ptr<Outbox> outbox_;  ///< null once closed
  /// Several requests may share an id; a client should not send such, but none is lost.
  std::unordered_multimap<std::string, std::shared_ptr<Request::State>> requests_;
};

}  // namespace pallax::mcp
