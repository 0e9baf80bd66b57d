// The command's own work on one reply, without its threads and pipes: read the application's
// reply line, build the tool result, write the client's line. The end-to-end driver measures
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

void BM_ToolResult(benchmark::State& state) {
  AgentValue value = *decodeReply(replyLine(state.range(0)))->value;
  for (auto _ : state) {
    state.PauseTiming();
    AgentValue copy = value;
    state.ResumeTiming();
    benchmark::DoNotOptimize(toolResult(std::move(copy), false));
  }
}

void BM_ResponseLine(benchmark::State& state) {
  mcp::HandlerResult result = *toolResult(*decodeReply(replyLine(state.range(0)))->value, false);
  AgentValue id = AgentValue::integer(7);
  for (auto _ : state) benchmark::DoNotOptimize(mcp::responseLine(id, result));
}

/// The three steps in a row, as one call goes through them.
void BM_ReplyPath(benchmark::State& state) {
  std::string line = replyLine(state.range(0));
  AgentValue id = AgentValue::integer(7);
  for (auto _ : state) {
    Outcome<AgentReply> reply = decodeReply(line);
    mcp::HandlerResult result = *toolResult(std::move(*reply->value), false);
    benchmark::DoNotOptimize(mcp::responseLine(id, result));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

BENCHMARK(BM_DecodeReply)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolResult)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseLine)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyPath)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pallax::bench
