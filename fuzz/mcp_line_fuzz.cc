// Feeds arbitrary bytes as the input of an MCP server with a few handlers, served as the
// command serves, on one loop: the line transport (with a small line bound, so that overlong
// lines are common), message classification, dispatch, cancellation and the writing of every
// response. What the server writes is kept and checked against what the
// input asked for: every line a JSON-RPC 2.0 object, each answer under an id that a line of
// the input carried (or under none, for a line whose id could not be read), of the kind its
// handler gives, exactly as many answers as lines to answer, progress only where a handler
// reports it, and nothing for a request that is held or cancelled. A violation aborts, with
// the offending line on standard error.
//
// Everything but the server and its transport is set up once: the loop, which this thread
// runs, the input and the output, memory files rewritten for each input, which the loop reads
// and writes at once. The checking's own code is left out of the coverage, so that the server's
// paths steer the fuzzer, and it reads each distinct line once: fuzzed inputs repeat lines, and
// their answers more so.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/server.h"
#include "mcp/transport.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace {

using namespace pallax;

/// The transport's line bound: small, so that overlong lines are common.
constexpr std::size_t kMaxLine = 256;

/// The members that the current revision adds to the results of a method without a cache
/// hint, and of the "write" method, which has one.
constexpr std::array<std::string_view, 2> kAdded = {"_meta", "resultType"};
constexpr std::array<std::string_view, 4> kCachedAdded = {"_meta", "cacheScope", "resultType",
                                                          "ttlMs"};

/// The result members that "write" writes by hand; "params" holds the request's params.
constexpr std::string_view kWrittenA = "1";
constexpr std::string_view kWrittenZ = "[true,null]";

#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

[[noreturn]] void fail(std::string_view why, std::string_view line) {
  std::fprintf(stderr, "mcp_line_fuzz: %.*s\n  line: %.*s\n", static_cast<int>(why.size()),
               why.data(), static_cast<int>(line.size()), line.data());
  std::abort();
}

/// The lines of one text, each read once: a line that repeats an earlier one gets the value
/// read before.
class LineCache {
 public:
  void clear() {
    index_.clear();
    values_.clear();
  }

  /// The value of `line`, none when it is not JSON, and whether the line came before. `line`
  /// stays where it is until clear().
  std::pair<const std::optional<AgentValue>&, bool> read(std::string_view line) {
    auto [entry, added] = index_.try_emplace(line, values_.size());
    if (added) {
      Outcome<AgentValue> value = readJSON(line);
      values_.push_back(value ? std::optional<AgentValue>(std::move(*value)) : std::nullopt);
    }
    return {values_[entry->second], !added};
  }

 private:
  std::unordered_map<std::string_view, std::size_t> index_;
  std::deque<std::optional<AgentValue>> values_;  ///< a deque: values stay where they are
};

/// The progressToken of a request's params (a string or an integer), or null.
const AgentValue* progressTokenOf(const AgentValue& params) {
  const AgentValue* meta = params.find("_meta");
  const AgentValue* token = meta ? meta->find("progressToken") : nullptr;
  if (!token || !(token->asString() || token->kind() == AgentValue::Kind::integer)) return nullptr;
  return token;
}

/// The key of the progress notification number `progress` for `token`.
std::string progressKey(const AgentValue& token, std::int64_t progress) {
  return "p" + std::to_string(progress) + mcp::idKey(token);
}

/// One line that the output must hold.
struct Answer {
  /// 0 for a result; else the code of an error.
  int code = 0;
  /// A result's own members, when the handler's are known: the result must hold exactly these
  /// and `added`.
  std::optional<AgentValue> members;
  /// The members the server adds to the result: those of the current revision, else none.
  std::span<const std::string_view> added;
  bool matched = false;
};

bool isAdded(std::span<const std::string_view> added, std::string_view key) {
  for (std::string_view name : added) {
    if (name == key) return true;
  }
  return false;
}

/// Whether `result` holds what `answer` expects of it.
bool holds(const AgentValue& result, const Answer& answer) {
  const AgentValue::Object* members = result.asObject();
  if (!members) return !answer.members;
  for (std::string_view key : answer.added) {
    if (!result.find(key)) return false;
  }
  if (!answer.added.empty()) {
    const AgentValue* type = result.find("resultType");
    const AgentValue* meta = result.find("_meta");
    const AgentValue* info = meta ? meta->find(mcp::kServerInfoKey) : nullptr;
    const AgentValue* name = info ? info->find("name") : nullptr;
    if (!(*type == AgentValue("complete")) || !name || !(*name == AgentValue("fuzz"))) return false;
  }
  if (!answer.members) return true;
  std::size_t own = 0;
  for (const AgentValue::Member& member : *members) {
    if (isAdded(answer.added, member.key)) continue;
    ++own;
    const AgentValue* expected = answer.members->find(member.key);
    if (!expected || !(*expected == member.value)) return false;
  }
  return own == answer.members->asObject()->size();
}

/// What the output must hold for the input, built line by line as the server reads it, then
/// checked against the output.
class Expectations {
 public:
  void clear() {
    // The keys stay, with their room, unless inputs have left too many behind.
    if (answers_.size() > 256) answers_.clear();
    for (auto& [key, awaited] : answers_) awaited = {};
    inputLines_.clear();
    outputLines_.clear();
    held_.clear();
    heldCount_ = 0;
    initialized_ = false;
  }

  /// One input line, as the transport frames it.
  void line(std::string_view text, bool overlong);

  /// Aborts unless `output` holds exactly the lines expected.
  void check(std::string_view output);

 private:
  void request(const AgentValue& id, const std::string& method, const AgentValue& params);
  void expect(std::string key, Answer answer) {
    answers_[std::move(key)].answers.push_back(std::move(answer));
  }
  void expectError(const AgentValue* id, mcp::ErrorCode code) {
    expect(id ? mcp::idKey(*id) : "-", Answer{static_cast<int>(code), std::nullopt, {}});
  }
  void expectResult(const AgentValue& id, std::optional<AgentValue> members,
                    std::span<const std::string_view> added) {
    expect(mcp::idKey(id), Answer{0, std::move(members), added});
  }
  void expectProgress(const AgentValue& params, int count) {
    if (const AgentValue* token = progressTokenOf(params)) {
      for (int progress = 1; progress <= count; ++progress)
        expect(progressKey(*token, progress), Answer{});
    }
  }
  /// Aborts unless `message` is a progress notification or a response, as the server sends.
  static void checkEnvelope(const AgentValue& message, std::string_view line);
  /// Takes the answer that `line` is: one that checks what it holds first.
  void take(const AgentValue& message, std::string_view line);

  /// The answers not yet met, by the key of their id ("-" for none, "p…" for progress).
  struct Awaited {
    std::vector<Answer> answers;
    std::size_t open = 0;  ///< those before it are all matched
  };
  std::unordered_map<std::string, Awaited> answers_;
  /// The held requests waiting for their answers, by the key of their id.
  std::unordered_map<std::string, std::size_t> held_;
  std::size_t heldCount_ = 0;
  bool initialized_ = false;
  LineCache inputLines_;
  LineCache outputLines_;
};

void Expectations::line(std::string_view text, bool overlong) {
  if (overlong) return expectError(nullptr, mcp::ErrorCode::parseError);
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
  const std::optional<AgentValue>& read = inputLines_.read(text).first;
  if (!read) return expectError(nullptr, mcp::ErrorCode::parseError);
  const AgentValue& message = *read;
  if (!message.asObject()) return expectError(nullptr, mcp::ErrorCode::invalidRequest);
  const AgentValue* id = message.find("id");
  const AgentValue* method = message.find("method");
  const AgentValue* params = message.find("params");
  if (!method && (message.find("result") || message.find("error"))) return;  // a response
  if (id && !(id->asString() || id->kind() == AgentValue::Kind::integer))
    return expectError(nullptr, mcp::ErrorCode::invalidRequest);
  const AgentValue* version = message.find("jsonrpc");
  if (!version || !(*version == AgentValue("2.0")) || !method || !method->asString() ||
      (params && !params->asObject())) {
    return expectError(id, mcp::ErrorCode::invalidRequest);
  }
  const AgentValue empty = AgentValue::emptyObject();
  if (id) return request(*id, *method->asString(), params ? *params : empty);
  if (*method->asString() != "notifications/cancelled" || !params) return;
  const AgentValue* cancelled = params->find("requestId");
  if (!cancelled || !(cancelled->asString() || cancelled->kind() == AgentValue::Kind::integer))
    return;
  // Every held request under that id answers the cancellation with nothing.
  if (auto entry = held_.find(mcp::idKey(*cancelled)); entry != held_.end()) {
    heldCount_ -= entry->second;
    held_.erase(entry);
  }
}

void Expectations::request(const AgentValue& id, const std::string& method,
                           const AgentValue& params) {
  Outcome<mcp::Era, mcp::RpcError> era = mcp::eraOf(params);
  if (!era) return expectError(&id, era.error().code);
  const bool current = *era == mcp::Era::current;
  const std::span<const std::string_view> added =
      current ? std::span<const std::string_view>(kAdded) : std::span<const std::string_view>();
  if (method == "echo") {
    AgentValue members = AgentValue::emptyObject();
    for (const AgentValue::Member& member : *params.asObject()) {
      if (!isAdded(added, member.key)) members.set(member.key, member.value);
    }
    expectResult(id, std::move(members), added);
  } else if (method == "fail") {
    expectError(&id, mcp::ErrorCode::invalidParams);
  } else if (method == "hold") {
    if (heldCount_ >= mcp::kMaxRequestsInFlight)
      return expectError(&id, mcp::ErrorCode::tooManyRequests);
    ++held_[mcp::idKey(id)];
    ++heldCount_;
    expectProgress(params, 1);
  } else if (method == "write") {
    AgentValue members(AgentValue::Object{{"a", AgentValue::integer(1)},
                                          {"params", params},
                                          {"z", AgentValue::Array{AgentValue::boolean(true), {}}}});
    expectResult(id, std::move(members),
                 current ? kCachedAdded : std::span<const std::string_view>());
  } else if (method == "progress") {
    expectProgress(params, 2);
    expectResult(id, AgentValue::emptyObject(), added);
  } else if (method == "initialize" && !current) {
    if (std::exchange(initialized_, true)) return expectError(&id, mcp::ErrorCode::invalidRequest);
    expectResult(id, std::nullopt, {});
  } else if (method == "ping" && !current) {
    expectResult(id, AgentValue::emptyObject(), {});
  } else if (method == "server/discover") {
    if (!current) return expectError(&id, mcp::ErrorCode::invalidParams);
    expectResult(id, std::nullopt, kCachedAdded);
  } else {
    expectError(&id, mcp::ErrorCode::methodNotFound);
  }
}

void Expectations::take(const AgentValue& message, std::string_view line) {
  std::string key = "-";
  if (const AgentValue* params = message.find("params")) {
    key = progressKey(*params->find("progressToken"), *params->find("progress")->asInteger());
  } else if (const AgentValue* id = message.find("id")) {
    key = mcp::idKey(*id);
  }
  auto entry = answers_.find(key);
  if (entry == answers_.end()) fail("an answer that nothing asked for", line);
  const AgentValue* result = message.find("result");
  const AgentValue* error = message.find("error");
  const AgentValue* code = error ? error->find("code") : nullptr;
  auto meets = [&](const Answer& answer) {
    if (answer.matched) return false;
    if (error) return answer.code != 0 && code && *code == AgentValue::integer(answer.code);
    return answer.code == 0 && (!result || holds(*result, answer));
  };
  // The first that meets the line, but a result that checks its members before one that does
  // not, so that a loose one takes no other's line.
  Awaited& awaited = entry->second;
  Answer* found = nullptr;
  Answer* loose = nullptr;
  for (std::size_t i = awaited.open; i < awaited.answers.size() && !found; ++i) {
    Answer& answer = awaited.answers[i];
    if (!meets(answer)) continue;
    if (error || answer.members) {
      found = &answer;
    } else if (!loose) {
      loose = &answer;
    }
  }
  if (!found) found = loose;
  if (!found) fail("an answer of another kind or with other members than asked for", line);
  found->matched = true;
  while (awaited.open < awaited.answers.size() && awaited.answers[awaited.open].matched)
    ++awaited.open;
}

void Expectations::checkEnvelope(const AgentValue& message, std::string_view line) {
  if (!message.asObject()) fail("not an object", line);
  const AgentValue* version = message.find("jsonrpc");
  if (!version || !(*version == AgentValue("2.0"))) fail("no jsonrpc 2.0", line);
  const AgentValue* id = message.find("id");
  const AgentValue* result = message.find("result");
  const AgentValue* error = message.find("error");
  if (const AgentValue* method = message.find("method")) {
    // A notification: the server sends progress only.
    const AgentValue* params = message.find("params");
    const AgentValue* token = params ? params->find("progressToken") : nullptr;
    const AgentValue* progress = params ? params->find("progress") : nullptr;
    const AgentValue* text = params ? params->find("message") : nullptr;
    if (id || result || error || !(*method == AgentValue("notifications/progress")) || !token ||
        !(token->asString() || token->kind() == AgentValue::Kind::integer) || !progress ||
        !progress->asInteger() || !text || !text->asString()) {
      fail("a notification that is no progress", line);
    }
    return;
  }
  if (message.find("params")) fail("params in a response", line);
  if (!result == !error) fail("not exactly one of result and error", line);
  if (error) {
    const AgentValue* code = error->find("code");
    const AgentValue* text = error->find("message");
    if (!code || !code->asInteger() || !text || !text->asString()) fail("a malformed error", line);
  }
  if (id && !(id->asString() || id->kind() == AgentValue::Kind::integer))
    fail("an id that is neither a string nor an integer", line);
  if (!id && !error) fail("a result without an id", line);
}

void Expectations::check(std::string_view output) {
  if (!output.empty() && output.back() != '\n') fail("the output ends inside a line", output);
  while (!output.empty()) {
    const std::string_view line = output.substr(0, output.find('\n'));
    output.remove_prefix(line.size() + 1);
    auto [message, before] = outputLines_.read(line);
    if (!message) fail("not JSON", line);
    if (!before) checkEnvelope(*message, line);
    take(*message, line);
  }
  for (const auto& [key, awaited] : answers_) {
    if (awaited.open < awaited.answers.size()) fail("no answer under this id key", key);
  }
}

#pragma clang attribute pop

void addHandlers(mcp::Server& server) {
  server.handle("echo", {[](const mcp::Request& request) { request.respond(request.params()); }});
  server.handle("fail", {[](const mcp::Request& request) {
                  request.respond(mcp::RpcError{mcp::ErrorCode::invalidParams, "Nothing fits."});
                }});
  // Answers nothing unless cancelled, and then nothing either: its requests go unanswered when
  // the input ends. Progress once cancelled must go nowhere.
  server.handle("hold", mcp::Method{[](const mcp::Request& request) {
                                      request.progress("held");
                                      request.onCancel([request] {
                                        request.progress("cancelled");
                                        request.respond(mcp::Cancelled{});
                                      });
                                    },
                                    std::nullopt, true});
  // Writes its members by hand, among those the current revision adds (a cache hint's too).
  server.handle("write", mcp::Method{[](const mcp::Request& request) {
                                       request.respondWith([&](mcp::ResultWriter& writer) {
                                         writer.member("a") += kWrittenA;
                                         writeJSON(request.params(), kClientStyle,
                                                   writer.member("params"));
                                         writer.member("z") += kWrittenZ;
                                       });
                                     },
                                     mcp::CacheHint{5000, true}});
  server.handle("progress", {[](const mcp::Request& request) {
                  request.progress("one");
                  request.progress("two");
                  request.respond(AgentValue::emptyObject());
                }});
}

/// The descriptors that every input reuses, memory files rewritten for each: the input, and
/// the output, read back once the server has served.
struct Plumbing {
  Plumbing()
      : input(::memfd_create("mcp_line", MFD_CLOEXEC)),
        output(::memfd_create("mcp_answers", MFD_CLOEXEC)) {
    if (input < 0 || output < 0) std::abort();
  }

  /// Makes `data` the input, and the output empty, both read and written from their start.
  void reset(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(input, static_cast<off_t>(size)) != 0 ||
        ::pwrite(input, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(input, 0, SEEK_SET) != 0 || ::ftruncate(output, 0) != 0 ||
        ::lseek(output, 0, SEEK_SET) != 0) {
      std::abort();
    }
  }

  /// What the server wrote.
  std::string_view answers() {
    const off_t size = ::lseek(output, 0, SEEK_END);
    if (size < 0) std::abort();
    text.resize(static_cast<std::size_t>(size));
    if (::pread(output, text.data(), text.size(), 0) != size) std::abort();
    return text;
  }

  int input;
  int output;
  std::string text;
};

const mcp::ServerSetup& setup() {
  static const mcp::ServerSetup kSetup{
      {"fuzz", "1.0", "Fuzz"},
      AgentValue(AgentValue::Object{{"tools", AgentValue::emptyObject()}}),
      {60000, false}};
  return kSetup;
}

}  // namespace

// Each input builds a server, and every allocation it frees would wait in AddressSanitizer's
// quarantine of 256 MB: the next input's would then be fresh pages, each a page fault, which
// cost this target two thirds of its speed. A quarantine of 16 MB still holds all that one input
// frees, so a use after a free within an input is still caught.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context loop(1);
  static Plumbing plumbing;
  static Expectations expected;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The lines as the transport frames them.
  expected.clear();
  for (std::string_view rest = input; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const bool overlong = line.size() > kMaxLine;
    if (!overlong && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    expected.line(line, overlong);
  }

  plumbing.reset(data, size);
  {
    mcp::Server server(setup());
    addHandlers(server);
    mcp::LineTransport transport(loop, plumbing.input, plumbing.output, kMaxLine);
    bool served = false;
    server.serve(transport, [&served] { served = true; });
    loop.restart();
    while (!served && loop.run_one() > 0) {
    }
  }
  expected.check(plumbing.answers());
  return 0;
}
