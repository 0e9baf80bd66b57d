// The command's own work on one reply, without its threads and pipes: read the application's
// reply line, then write the client's line with the tool result in it. The end-to-end driver
// measures the whole road on a machine that others share; this isolates, repeatably, the part that
// grows with the size of the value, step by step.
#include <benchmark/benchmark.h>

#include <string>

#include "app/command.h"
#include "app/tool_call.h"
#include "mcp/jsonrpc.h"
#include "sample_values.h"
#include "wire/relay_records.h"

namespace pallax::bench {
namespace {

/// The allocator as the command sets it up.
[[maybe_unused]] const bool kAllocatorTuned = (keepLargeBuffers(), true);

/// A reply line for a value of `bytes` (at least one row).
std::string replyLine(std::int64_t bytes) {
  return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","value":)" +
         matchesValue(1, static_cast<std::size_t>(bytes)) + "}";
}

/// The command's reading of a reply line, which keeps the value as the client's text.
void BM_DecodeReply(benchmark::State& state) {
  std::string line = replyLine(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(decodeReplyText(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

/// The same line read whole into an AgentValue, as the application's side reads it.
void BM_DecodeReplyWhole(benchmark::State& state) {
  std::string line = replyLine(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(decodeReply(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

/// The tool result, written into the response line as the writer does it.
void BM_ResponseLine(benchmark::State& state) {
  ClientJSON value = *decodeReplyText(replyLine(state.range(0)))->value;
  AgentValue id = AgentValue::integer(7);
  mcp::DeferredResult result{[&value](std::string& out) {
    toolResult(value, false, out);
    return true;
  }};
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
    Outcome<AgentReplyText> reply = decodeReplyText(line);
    const ClientJSON& value = *reply->value;
    out.clear();
    mcp::writeDeferredLine(id, mcp::DeferredResult{[&](std::string& o) {
                             toolResult(value, false, o);
                             return true;
                           }},
                           out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}

BENCHMARK(BM_DecodeReply)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeReplyWhole)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResponseLine)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyPath)->Arg(0)->Arg(kBigValueBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pallax::bench
