// The command's own work on one reply, without its threads and pipes: read the application's
// reply line, then write the client's line with the tool result in it. The end-to-end driver measures
// the whole road on a machine that others share; this isolates, repeatably, the part that
// grows with the size of the value, step by step.
#include <benchmark/benchmark.h>

#include <string>

#include "app/tool_call.h"
#include "mcp/jsonrpc.h"
#include "sample_values.h"
#include "wire/relay_records.h"

namespace pallax::bench {
namespace {

/// A reply line for a value of `bytes` (at least one row).
std::string replyLine(std::int64_t bytes) {
  return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","value":)" +
         matchesValue(1, static_cast<std::size_t>(bytes)) + "}";
}

void BM_DecodeReply(benchmark::State& state) {
  std::string line = replyLine(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(decodeReply(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

/// The tool result, written into the response line as the writer thread does it.
void BM_ResponseLine(benchmark::State& state) {
  AgentValue value = *decodeReply(replyLine(state.range(0)))->value;
  AgentValue id = AgentValue::integer(7);
  mcp::DeferredResult result{
      [&value](std::string& out) { return toolResult(value, false, out); }};
  std::string line;
  for (auto _ : state) {
    line.clear();
    mcp::writeDeferredLine(id, result, line);
    benchmark::DoNotOptimize(line.data());
  }
}

/// Both steps in a row, as one call goes through them.
void BM_ReplyPath(benchmark::State& state) {
  std::string line = replyLine(state.range(0));
  AgentValue id = AgentValue::integer(7);
  std::string out;
  for (auto _ : state) {
    Outcome<AgentReply> reply = decodeReply(line);
    const AgentValue& value = *reply->value;
    out.clear();
    mcp::writeDeferredLine(
        id, mcp::DeferredResult{[&](std::string& o) { return toolResult(value, false, o); }}, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

BENCHMARK(BM_DecodeReply)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseLine)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyPath)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pallax::bench
