// Writes the generated pages of docs/, so that nothing the command says is written twice:
//   tools.md   the tools reference, rendered from the MCP tool records that tools/list gives;
//   calls.md   calls.md.in with each {{name}} filled in: what a client sees when a call waits
//              or fails, taken from the answers of the command's own server and relay, run in
//              this process against a stand-in application on a faked platform, and the
//              bounds of a call's waits, taken from their constants.
// Usage: pallax_docs <folder of calls.md.in> <folder to write the pages to>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/command.h"
#include "app/server_surface.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "relay/endpoint.h"
#include "relay/relay_connection.h"
#include "standin/app_server.h"
#include "support/fake_application.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "tools/schemas.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax::docs {
namespace {

using Object = AgentValue::Object;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pallax_docs: %s\n", what.c_str());
  std::exit(1);
}

std::string json(const AgentValue& value) { return toJSON(value, kClientStyle); }

std::string inCode(std::string_view text) { return "`" + std::string(text) + "`"; }

// ---------------------------------------------------------------------------------------------
// tools.md

/// A table cell: no line breaks, and a bar that does not end the cell.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else {
      out += c == '\n' ? ' ' : c;
    }
  }
  return out;
}

/// "a, b or c" of `items`.
std::string listed(const std::vector<std::string>& items, std::string_view last = " or ") {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? std::string(last) : std::string(", ");
    out += items[i];
  }
  return out;
}

/// The "type" keyword: one type, or the types it allows, as "string or null".
std::string typeOf(const AgentValue& schema) {
  const AgentValue* type = schema.find("type");
  if (!type) return "any";
  if (const std::string* one = type->asString()) return *one;
  std::vector<std::string> names;
  for (const AgentValue& name : *type->asArray()) names.push_back(*name.asString());
  return listed(names);
}

/// The choices and bounds that a schema's keywords set.
std::string limitsOf(const AgentValue& schema) {
  std::vector<std::string> parts;
  if (const AgentValue* choices = schema.find("enum")) {
    std::vector<std::string> names;
    for (const AgentValue& choice : *choices->asArray()) {
      names.push_back(choice.isNull() ? std::string("null") : inCode(*choice.asString()));
    }
    parts.push_back("one of " + listed(names));
  }
  if (const AgentValue* minimum = schema.find("minimum")) {
    parts.push_back(std::to_string(*minimum->asInteger()) + " or more");
  }
  if (const AgentValue* length = schema.find("minLength")) {
    const std::int64_t count = *length->asInteger();
    parts.push_back(std::to_string(count) + (count == 1 ? " character" : " characters") +
                    " or more");
  }
  if (const AgentValue* others = schema.find("additionalProperties");
      others && others->asBoolean() == false) {
    parts.push_back("no other members");
  }
  return listed(parts, "; ");
}

bool isRequired(const AgentValue& objectSchema, std::string_view name) {
  const AgentValue* required = objectSchema.find("required");
  if (!required) return false;
  for (const AgentValue& entry : *required->asArray()) {
    if (*entry.asString() == name) return true;
  }
  return false;
}

/// One row for each property of `objectSchema`, and rows for the members of an object
/// property after its own, named `parent.member`.
void propertyRows(const AgentValue& objectSchema, const std::string& parent, std::string& out) {
  const AgentValue* properties = objectSchema.find("properties");
  if (!properties) return;
  for (const AgentValue::Member& property : *properties->asObject()) {
    const std::string name = parent.empty() ? property.key : parent + "." + property.key;
    std::string required = isRequired(objectSchema, property.key) ? "yes" : "no";
    if (!parent.empty() && required == "yes") required += ", within " + inCode(parent);
    const AgentValue* description = property.value.find("description");
    out += "| " + inCode(name) + " | " + cell(typeOf(property.value)) + " | " + required + " | " +
           cell(limitsOf(property.value)) + " | " +
           cell(description ? *description->asString() : std::string()) + " |\n";
    propertyRows(property.value, name, out);
  }
}

std::vector<std::string> argumentNames(const AgentValue& record) {
  std::vector<std::string> names;
  for (const AgentValue::Member& property :
       *record.find("inputSchema")->find("properties")->asObject()) {
    names.push_back(inCode(property.key));
  }
  return names;
}

bool hint(const AgentValue& record, std::string_view name) {
  return record.find("annotations")->find(name)->asBoolean().value_or(false);
}

/// What a tool does to the window, from its annotations.
std::string effectOf(const AgentValue& record) {
  return hint(record, "readOnlyHint") ? "reads only" : "moves the window";
}

std::string toolsPage() {
  std::string out =
      "<!-- Generated by docs/generate_docs.cc from the tool catalogue (src/tools); do not edit.\n"
      "     Regenerate: cmake --build build --target update_docs -->\n"
      "# The tools\n\n"
      "The command offers " +
      std::to_string(toolList().size()) +
      " tools, listed here as `tools/list` gives them to the client, in its\n"
      "order. A tool that *reads only* leaves Pallax's window as it is; one that *moves the "
      "window*\n"
      "changes what Pallax shows. Every tool answers with one JSON object, given twice in the\n"
      "result: as its text item and as `structuredContent`. It holds `data` (with a "
      "`navigation`\n"
      "receipt from a tool that moves the window), or `error` with a `code` and a `message` "
      "when\n"
      "Pallax could not serve the call: [calls.md](calls.md) tells what each failure means.\n\n"
      "An argument that is not required may be left out. A call with an argument that the tool\n"
      "does not take, or with a value outside its type, choices or bounds, is refused before it\n"
      "reaches Pallax. The members of an object argument follow it, as `argument.member`.\n\n"
      "| tool | window | arguments |\n"
      "|---|---|---|\n";
  for (const AgentValue& record : toolList()) {
    const std::string& name = *record.find("name")->asString();
    std::vector<std::string> names = argumentNames(record);
    out += "| [" + inCode(name) + "](#" + name + ") | " + effectOf(record) + " | " +
           (names.empty() ? std::string("none") : listed(names, ", ")) + " |\n";
  }
  for (const AgentValue& record : toolList()) {
    const std::string& name = *record.find("name")->asString();
    out += "\n## " + name + "\n\n";
    std::string effect = effectOf(record);
    effect[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(effect[0])));
    out += "*" + effect + ".*";
    if (!hint(record, "idempotentHint"))
      out +=
          " *Not idempotent: a second call with the same arguments does not give the same result.*";
    out += "\n\n" + *record.find("description")->asString() + "\n\n";
    const AgentValue& input = *record.find("inputSchema");
    if (input.find("properties")->asObject()->empty()) {
      out += "It takes no arguments.\n";
      continue;
    }
    out +=
        "| argument | type | required | choices and bounds | description |\n"
        "|---|---|---|---|---|\n";
    propertyRows(input, "", out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// calls.md: a session with the command's server and relay

/// The command's standard input and output, in memory.
class MemoryTransport final : public mcp::LineTransport {
 public:
  void send(std::vector<std::string> lines) {
    std::lock_guard lock(mutex_);
    for (std::string& line : lines) input_.push_back(std::move(line));
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  /// The next line the server wrote, waiting up to `patience` for it.
  std::optional<std::string> next(std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, patience, [&] { return !output_.empty(); })) return std::nullopt;
    std::string line = std::move(output_.front());
    output_.pop_front();
    return line;
  }

  bool readLines(std::vector<mcp::InputLine>& lines) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !input_.empty() || ended_; });
    if (input_.empty()) return false;
    for (std::string& line : input_) lines.push_back({std::move(line)});
    input_.clear();
    return true;
  }
  bool write(std::span<const std::string> lines, std::size_t offset) override {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines) {
      partial_.append(line, offset);
      offset = 0;
    }
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      output_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> input_;
  std::deque<std::string> output_;
  std::string partial_;
  bool ended_ = false;
};

/// The bundle that the sessions serve: a folder of its own, with the application's socket in it,
/// and a faked platform that says whether the application runs and records its launches.
struct Bundle {
  testing::TempDir root;
  FakePlatform platform;
  AgentEndpoint endpoint;
  std::string executable;

  Bundle() {
    std::string bundle = root.makeDirectory("Pallax.app");
    executable = root.makeDirectory("Pallax.app/Contents/MacOS") + "/Pallax";
    platform.setExecutablePath(bundle + "/Contents/Helpers/pallax-mcp");
    auto made = AgentEndpoint::make(bundle, root / "cache", platform);
    if (!made) fail("no endpoint: " + describe(made.error()));
    endpoint = std::move(*made);
  }
};

/// The command's MCP server and relay on a loop of their own, as the command runs them, with
/// `timings` for the relay's waits.
class Session {
 public:
  Session(Bundle& bundle, RelayTimings timings)
      : relay_(bundle.endpoint, bundle.platform, loop_, timings), server_(serverSetup(), loop_) {
    registerHandlers(server_, relay_);
    serving_ = std::thread([this] { server_.serve(transport_); });
  }
  ~Session() {
    transport_->end();
    serving_.join();
    relay_.stop();
    work_.reset();
    looping_.join();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void send(const std::string& method, AgentValue params, std::optional<std::int64_t> id) {
    transport_->send({line(method, std::move(params), id)});
  }
  void sendAll(std::vector<std::string> lines) { transport_->send(std::move(lines)); }

  static std::string line(const std::string& method, AgentValue params,
                          std::optional<std::int64_t> id) {
    AgentValue message(Object{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    if (id) message.set("id", AgentValue::integer(*id));
    return json(message);
  }

  /// Sends a request and gives its response. The progress notifications that come before it
  /// are kept in `progress`.
  AgentValue request(const std::string& method, AgentValue params) {
    const std::int64_t id = ++lastID_;
    send(method, std::move(params), id);
    return response(id);
  }
  AgentValue response(std::int64_t id) {
    for (;;) {
      std::optional<std::string> text = transport_->next(std::chrono::seconds(60));
      if (!text) fail("no response to request " + std::to_string(id));
      Outcome<AgentValue> message = readJSON(*text);
      if (!message) fail("an unreadable line: " + *text);
      const AgentValue* method = message->find("method");
      if (method && *method->asString() == "notifications/progress") {
        progress.push_back(*message->find("params")->find("message")->asString());
        continue;
      }
      const AgentValue* answered = message->find("id");
      if (answered && answered->asInteger() == id) return std::move(*message);
    }
  }
  void initialize() {
    request("initialize", Object{{"protocolVersion", "2025-06-18"},
                                 {"capabilities", AgentValue::emptyObject()},
                                 {"clientInfo", Object{{"name", "docs"}, {"version", "1"}}}});
    send("notifications/initialized", AgentValue::emptyObject(), std::nullopt);
  }
  std::int64_t nextID() { return ++lastID_; }

  std::vector<std::string> progress;

 private:
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread looping_{[this] { loop_.run(); }};
  RelayConnection relay_;
  mcp::Server server_;
  std::shared_ptr<MemoryTransport> transport_ = std::make_shared<MemoryTransport>();
  std::thread serving_;
  std::int64_t lastID_ = 0;
};

/// The params of a tools/call, with a progressToken when `token` is given.
AgentValue call(std::string_view tool, AgentValue arguments = AgentValue::emptyObject(),
                std::optional<std::string> token = std::nullopt) {
  AgentValue params(Object{{"name", tool}, {"arguments", std::move(arguments)}});
  if (token) params.set("_meta", Object{{"progressToken", *token}});
  return params;
}

/// The JSON text that a tool error's text item holds.
std::string toolError(const AgentValue& response) {
  const AgentValue* result = response.find("result");
  if (!result || result->find("isError")->asBoolean() != true) {
    fail("not a tool error: " + json(response));
  }
  return *(*result->find("content")->asArray())[0].find("text")->asString();
}

AgentValue rpcError(const AgentValue& response) {
  const AgentValue* error = response.find("error");
  if (!error) fail("not an error: " + json(response));
  return *error;
}

/// The stand-in application, served in this process on a thread of its own.
class StandIn {
 public:
  StandIn(const AgentEndpoint& endpoint, const History& history)
      : answers_(history, endpoint.bundlePath), server_(context_, answers_, AppOptions{}) {
    auto started = server_.start(endpoint);
    if (!started || *started != AppServer::Start::serving) fail("the stand-in did not start");
    thread_ = std::thread([this] { context_.run(); });
  }
  ~StandIn() {
    asio::post(context_, [this] { server_.stop(); });
    thread_.join();
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  asio::io_context context_{1};
  Answers answers_;
  AppServer server_;
  std::thread thread_;
};

/// What the process writes on its standard error while it lives.
class ErrorCapture {
 public:
  ErrorCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    if (!file_ || saved_ < 0) fail("standard error cannot be captured");
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~ErrorCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::string text() {
    std::fflush(stderr);
    std::string out;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

/// The one line of a start-up failure that the command writes on its standard error.
std::string startupFailure(std::vector<std::string> arguments, const std::string& executable) {
  FakePlatform platform;
  platform.setExecutablePath(executable);
  std::vector<char*> vector;
  for (std::string& argument : arguments) vector.push_back(argument.data());
  char* environment[] = {nullptr};
  std::optional<StartupError> error = runCommand(vector, environment, platform);
  if (!error) fail("the command started");
  return describe(*error);
}

std::string seconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

/// A count with a comma between each group of three digits, as 4,096.
std::string grouped(std::size_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

/// A table of calls that the command refuses before they reach Pallax, and their errors.
std::string refusalTable(Session& session) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
  };
  static constexpr Case kCases[] = {
      {"fetch_match", "{}"},
      {"fetch_matches", R"({"result":"draw"})"},
      {"fetch_card", R"({"grpID":42,"matchID":"M-1"})"},
      {"fetch_step", R"({"entity":"turn","direction":"next","matchID":"M-1"})"},
      {"navigate_view", "{}"},
      {"fetch_state", R"({"matchID":"M-1"})"},
  };
  std::string out =
      "| tool | arguments | the error's message |\n"
      "|---|---|---|\n";
  for (const Case& refused : kCases) {
    Outcome<AgentValue> arguments = readJSON(refused.arguments);
    const AgentValue error =
        rpcError(session.request("tools/call", call(refused.tool, *arguments)));
    out += "| " + inCode(refused.tool) + " | " + inCode(refused.arguments) + " | " +
           inCode(*error.find("message")->asString()) + " |\n";
  }
  return out;
}

/// Every {{name}} of calls.md.in's, each from a session with the command's own code.
std::map<std::string, std::string> callTexts(const std::string& historyPath) {
  std::map<std::string, std::string> texts;
  const RelayTimings defaults;
  texts["start_wait"] = seconds(defaults.startTimeout);
  texts["call_deadline"] = seconds(defaults.callTimeout);
  texts["report_interval"] = seconds(defaults.waitReport);
  texts["calls_bound"] = grouped(mcp::kMaxRequestsInFlight);
  texts["idle_limit"] =
      std::to_string(
          std::chrono::duration_cast<std::chrono::minutes>(AppOptions{}.idleLimit).count()) +
      " minutes";

  texts["takes_no_arguments"] =
      startupFailure({"pallax-mcp", "--stdio"}, "/opt/Pallax.app/Contents/Helpers/pallax-mcp");
  texts["outside_the_bundle"] = startupFailure({"pallax-mcp"}, "/usr/local/bin/pallax-mcp");

  Outcome<History> history = History::load(historyPath, 1'800'000'000);
  if (!history) fail(historyPath + ": " + history.error().message);
  Bundle bundle;

  // The waits end soon here, so that the page is written in a few seconds.
  RelayTimings quick;
  quick.startTimeout = std::chrono::milliseconds(300);
  quick.retryInterval = std::chrono::milliseconds(20);
  quick.waitReport = std::chrono::minutes(10);  // only the report that a wait begins

  {
    Session session(bundle, quick);
    texts["not_initialized"] = json(rpcError(session.request("tools/call", call("fetch_state"))));
    session.initialize();
    texts["unknown_tool"] = json(rpcError(session.request("tools/call", call("fetch_replays"))));
    texts["invalid_params"] = json(rpcError(session.request(
        "tools/call", call("fetch_game", AgentValue(Object{{"matchID", "M-1"},
                                                           {"gameID", AgentValue::integer(0)}})))));
    texts["refusals"] = refusalTable(session);
    texts["wait_for_previous"] = json(rpcError(session.request(
        "tools/call",
        call("fetch_match",
             Object{{"matchID", "M-1"}, {"wait_for_previous", AgentValue::boolean(true)}}))));
    texts["wait_for_previous_none"] = json(rpcError(session.request(
        "tools/call",
        call("fetch_state", Object{{"wait_for_previous", AgentValue::boolean(true)}}))));

    // Pallax does not run and cannot be opened.
    bundle.platform.setLaunchError(SystemError{ENOENT});
    {
      ErrorCapture capture;
      texts["app_launch_failed"] = toolError(session.request("tools/call", call("fetch_state")));
      std::string log = capture.text();
      if (log.ends_with('\n')) log.pop_back();
      texts["app_launch_failed_log"] = log;
    }
    bundle.platform.setLaunchError(std::nullopt);

    // Pallax is opened but never listens; then it runs but does not listen.
    texts["app_start_timeout"] = toolError(
        session.request("tools/call", call("fetch_state", AgentValue::emptyObject(), "opening")));
    if (session.progress.size() != 1) fail("no single report of an opening");
    texts["opening"] = session.progress.back();
    bundle.platform.setRunning(std::vector<std::string>{bundle.executable});
    if (toolError(session.request("tools/call",
                                  call("fetch_state", AgentValue::emptyObject(), "connecting"))) !=
        texts["app_start_timeout"]) {
      fail("a wait for a running Pallax ends in another way");
    }
    if (session.progress.size() != 2) fail("no single report of a wait for a connection");
    texts["connecting"] = session.progress.back();
    if (texts["connecting"] == texts["opening"]) fail("the two waits are reported alike");

    // Pallax is opened, and answers with a failure of its own.
    bundle.platform.setRunning(std::vector<std::string>{});
    std::optional<StandIn> standIn;
    bundle.platform.setLaunchHook([&](std::size_t) { standIn.emplace(bundle.endpoint, *history); });
    texts["app_error"] = toolError(session.request(
        "tools/call", call("fetch_match", AgentValue(Object{{"matchID", "M-0"}}), "answered")));
    if (session.progress.size() != 3 || session.progress.back() != texts["opening"]) {
      fail("no report of the opening of the stand-in");
    }
    bundle.platform.setLaunchHook(nullptr);
  }

  // Each application below meets a relay of its own, which has never been connected: no call
  // can meet the connection to an application that has gone.
  {
    // Pallax takes the call and goes away.
    testing::FakeApplication application(bundle.endpoint.socketPath,
                                         testing::FakeApplication::silent);
    Session session(bundle, quick);
    session.initialize();
    const std::int64_t id = session.nextID();
    session.send("tools/call", call("fetch_state"), id);
    if (!application.waitForRequests(1)) fail("the call did not reach the application");
    application.dropConnections();
    texts["app_disconnected"] = toolError(session.response(id));

    // The calls waiting for their answers reach the bound.
    std::vector<std::string> lines;
    std::int64_t beyond = 0;  // the last call, one past the bound
    for (std::size_t i = 0; i <= mcp::kMaxRequestsInFlight; ++i) {
      beyond = session.nextID();
      lines.push_back(Session::line("tools/call", call("fetch_state"), beyond));
    }
    session.sendAll(std::move(lines));
    texts["too_many_requests"] = json(rpcError(session.response(beyond)));
  }

  // Pallax takes the call and does not answer it in time.
  {
    testing::FakeApplication application(bundle.endpoint.socketPath,
                                         testing::FakeApplication::silent);
    RelayTimings deadline = quick;
    deadline.callTimeout = std::chrono::milliseconds(300);
    Session session(bundle, deadline);
    session.initialize();
    texts["permission_pending"] = toolError(session.request("tools/call", call("fetch_state")));
  }
  return texts;
}

/// `text` with each {{name}} replaced by its text; a name without one, or a text that the
/// template leaves unused, stops the program.
std::string filled(std::string_view text, const std::map<std::string, std::string>& texts) {
  std::string out;
  std::set<std::string> used;
  for (std::size_t open; (open = text.find("{{")) != std::string_view::npos;) {
    const std::size_t close = text.find("}}", open);
    if (close == std::string_view::npos) fail("calls.md.in: a {{ without its }}");
    const std::string name(text.substr(open + 2, close - open - 2));
    auto found = texts.find(name);
    if (found == texts.end()) fail("calls.md.in: no text for {{" + name + "}}");
    used.insert(name);
    out.append(text.substr(0, open)).append(found->second);
    text.remove_prefix(close + 2);
  }
  out.append(text);
  for (const auto& [name, value] : texts) {
    if (!used.contains(name)) fail("calls.md.in does not use {{" + name + "}}");
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) fail("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file.flush()) fail("cannot write " + path.string());
}

}  // namespace
}  // namespace pallax::docs

int main(int argc, char** argv) {
  using namespace pallax::docs;
  if (argc != 3) fail("usage: pallax_docs <folder of calls.md.in> <folder to write the pages to>");
  const std::filesystem::path templates = argv[1];
  const std::filesystem::path pages = argv[2];
  std::filesystem::create_directories(pages);
  writeFile(pages / "tools.md", toolsPage());
  const std::string calls =
      "<!-- Generated by docs/generate_docs.cc from docs/calls.md.in; do not edit this page.\n"
      "     Regenerate: cmake --build build --target update_docs -->\n" +
      filled(readFile(templates / "calls.md.in"), callTexts(PALLAX_DOCS_HISTORY));
  writeFile(pages / "calls.md", calls);
  return 0;
}
