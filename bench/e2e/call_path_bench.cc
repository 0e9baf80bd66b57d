// The command's own work on one call, without its loop and pipes. Going out: read the
// client's line, check the tool's arguments, write the request line. Coming back: read the
// application's reply line, then write the client's line with the tool result in it. The
// end-to-end driver measures the whole road on a machine that others share; this isolates,
// repeatably, the JSON work of a call, step by step, and the part that grows with the size of the
// value.
#include <benchmark/benchmark.h>

#include <string>

#include "app/tool_call.h"
#include "mcp/jsonrpc.h"
#include "mcp/response.h"
#include "relay/request_id.h"
#include "sample_values.h"
#include "tools/catalogue.h"
#include "wire/json_reader.h"
#include "wire/relay_records.h"

namespace pallax::bench {
namespace {

/// A client's call of fetch_matches, as the end-to-end driver sends it.
constexpr std::string_view kCallLine =
    R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"fetch_matches",)"
    R"("arguments":{"query":"small"}}})";

/// The client's line read as a message.
void BM_ReadCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mcp::readMessage(kCallLine));
}

/// The call's arguments checked against its tool.
void BM_CheckArguments(benchmark::State& state) {
  const mcp::Message message = mcp::readMessage(kCallLine);
  const AgentTool tool = *toolNamed(*message.params.find("name")->asString());
  const AgentValue& arguments = *message.params.find("arguments");
  for (auto _ : state) benchmark::DoNotOptimize(readArguments(tool, arguments));
}

/// The request line written for the checked arguments, with a fresh id.
void BM_RequestLine(benchmark::State& state) {
  const mcp::Message message = mcp::readMessage(kCallLine);
  const AgentTool tool = *toolNamed(*message.params.find("name")->asString());
  const AgentInput input =
      std::get<AgentInput>(*readArguments(tool, *message.params.find("arguments")));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeCall(makeRequestID(), tool, nullptr, &input, 1'000'000'000));
  }
}

/// A reply line for a value of `bytes` (at least one row).
std::string replyLine(std::int64_t bytes) {
  return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","value":)" +
         matchesValue(1, static_cast<std::size_t>(bytes)) + "}";
}

/// A reply line where the relay reads it: in a buffer with the reader's padding after it.
class PaddedLine {
 public:
  explicit PaddedLine(const std::string& line) : bytes_(line + std::string(kJsonPadding, ' ')) {}
  std::string_view text() const {
    return std::string_view(bytes_).substr(0, bytes_.size() - kJsonPadding);
  }

 private:
  std::string bytes_;
};

/// The command's reading of a reply line.
void BM_ReadReply(benchmark::State& state) {
  const PaddedLine line(replyLine(state.range(0)));
  AgentReplyReader reader;
  for (auto _ : state) benchmark::DoNotOptimize(reader.read(line.text()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.text().size()));
}

/// The response line of a call answered with `value`: the value's client text, once, and the
/// tool result around it.
std::string responseLine(const AgentValue& id, const JsonView& value) {
  std::string text;
  value.write(text);
  std::string line;
  mcp::ResultWriter result(id, {}, line);
  writeToolResult(text, false, result);
  result.finish();
  return line;
}

/// The tool result and the response line that carries it, for the value read.
void BM_ResponseLine(benchmark::State& state) {
  const PaddedLine line(replyLine(state.range(0)));
  AgentReplyReader reader;
  const AgentReplyView reply = reader.read(line.text()).value();
  const AgentValue id = AgentValue::integer(7);
  for (auto _ : state) benchmark::DoNotOptimize(responseLine(id, *reply.value));
}

/// Both steps in a row, as one call goes through them.
void BM_ReplyPath(benchmark::State& state) {
  const PaddedLine line(replyLine(state.range(0)));
  AgentReplyReader reader;
  const AgentValue id = AgentValue::integer(7);
  for (auto _ : state) {
    Outcome<AgentReplyView> reply = reader.read(line.text());
    benchmark::DoNotOptimize(responseLine(id, *reply->value));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.text().size()));
}

BENCHMARK(BM_ReadCall);
BENCHMARK(BM_CheckArguments);
BENCHMARK(BM_RequestLine);
BENCHMARK(BM_ReadReply)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseLine)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyPath)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pallax::bench
