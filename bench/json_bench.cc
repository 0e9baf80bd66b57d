// Reading and writing JSON: a realistic ~1 MB value (a page of matches as the application sends
// it) and a client's small call line.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>

#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_writer.h"
#include "wire/relay_records.h"

namespace pallax {
namespace {

AgentValue card(int i) {
  AgentValue value = AgentValue::emptyObject();
  value.set("grpID", AgentValue::integer(70000 + i * 37))
      .set("name",
           AgentValue(i % 3 ? "Lightning Strike" : "Fable of the Mirror-Breaker // Reflection"))
      .set("count", AgentValue::integer(1 + i % 4))
      .set("manaValue", AgentValue::number(i % 7 + 0.5));
  return value;
}

AgentValue match(int i) {
  AgentValue::Array cards;
  for (int c = 0; c < 12; ++c) cards.push_back(card(i + c));
  AgentValue value = AgentValue::emptyObject();
  value.set("matchID", AgentValue("5C3A1F2E-8B7D-4E6F-9A0B-" + std::to_string(100000000000 + i)))
      .set("deckName", AgentValue("Mono \"Red\" / Aggro\tv" + std::to_string(i)))
      .set("event", AgentValue("Premier_Draft_MKM_20260101"))
      .set("won", AgentValue::boolean(i % 2 == 0))
      .set("winRate", AgentValue::number(0.1 * (i % 10) + 0.0123))
      .set("startedAt", AgentValue::integer(1765000000000 + i * 60000))
      .set("notes",
           i % 5 ? AgentValue() : AgentValue("Line one\nLine two \xe2\x80\x94 \xc3\xa9t\xc3\xa9"))
      .set("cards", AgentValue(std::move(cards)));
  return value;
}

/// About 1 MB once written.
const AgentValue& page() {
  static const AgentValue value = [] {
    AgentValue::Array matches;
    for (int i = 0; i < 920; ++i) matches.push_back(match(i));
    AgentValue result = AgentValue::emptyObject();
    result.set("matches", AgentValue(std::move(matches))).set("cursor", AgentValue("page/2"));
    return result;
  }();
  return value;
}

void readPage(benchmark::State& state) {
  const std::string text = toJSON(page(), kRelayStyle);
  for (auto _ : state) {
    auto value = readJSON(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(readPage);

/// A reply line read as the command reads it: where it lies, padded as a LineFramer lends it,
/// into the reader's flat document.
void readReplyLine(benchmark::State& state) {
  std::string line = encodeReply({"0F8B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D", page(), {}});
  const std::size_t size = line.size();
  line.resize(size + kJsonPadding);
  AgentReplyReader reader;
  for (auto _ : state) {
    auto reply = reader.read(std::string_view(line).substr(0, size));
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(readReplyLine);

void writePage(benchmark::State& state, JsonStyle style) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out;
    writeJSON(page(), style, out);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK_CAPTURE(writePage, relayStyle, kRelayStyle);
BENCHMARK_CAPTURE(writePage, clientStyle, kClientStyle);

/// The path of a reply through the command: read once, then written in both styles.
void readAndWritePage(benchmark::State& state) {
  const std::string text = toJSON(page(), kRelayStyle);
  for (auto _ : state) {
    auto value = readJSON(text);
    std::string relay;
    std::string client;
    writeJSON(value.value(), kRelayStyle, relay);
    writeJSON(value.value(), kClientStyle, client);
    benchmark::DoNotOptimize(relay);
    benchmark::DoNotOptimize(client);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(readAndWritePage);

/// A client's call of fetch_matches, as the end-to-end driver sends it.
constexpr std::string_view kCallLine =
    R"({"jsonrpc":"2.0","id":12345,"method":"tools/call","params":{"name":"fetch_matches",)"
    R"("arguments":{"query":"small"}}})";

void readCallLine(benchmark::State& state) {
  for (auto _ : state) {
    auto value = readJSON(kCallLine);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(readCallLine);

/// The call line read as the server reads a message: only the root members it uses.
void readCallMembers(benchmark::State& state) {
  for (auto _ : state) {
    std::array<RootMember, 6> members{
        {{"id"}, {"jsonrpc"}, {"method"}, {"params"}, {"result"}, {"error"}}};
    auto kind = readMembers(kCallLine, members);
    benchmark::DoNotOptimize(kind);
    benchmark::DoNotOptimize(members);
  }
}
BENCHMARK(readCallMembers);

void writeCallLine(benchmark::State& state) {
  const AgentValue call = readJSON(kCallLine).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    writeJSON(call, kClientStyle, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(writeCallLine);

/// The page's client text written as one JSON string, as a tool result's text item holds it:
/// a text dense with quotes to escape.
void writePageAsString(benchmark::State& state) {
  const std::string text = toJSON(page(), kClientStyle);
  std::string out;
  for (auto _ : state) {
    out.clear();
    writeJSONString(text, false, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(writePageAsString);

void compareEqualPages(benchmark::State& state) {
  const AgentValue copy = readJSON(toJSON(page(), kClientStyle)).value();
  for (auto _ : state) benchmark::DoNotOptimize(copy == page());
}
BENCHMARK(compareEqualPages);

}  // namespace
}  // namespace pallax
