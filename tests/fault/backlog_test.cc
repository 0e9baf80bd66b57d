// A client that sends many calls at once and then reads nothing, while the application answers
// each with tens of kilobytes: the command takes no more calls and reads no more replies once
// its output backs up, and refuses the calls beyond those it lets wait, so its memory stays
// bounded whatever the number of calls; once the client reads again, every call gets its one
// answer: the value, intact, or the refusal.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <thread>

#include "support/command_process.h"
#include "support/fake_application.h"
#include "support/sanitizers.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace pallax::testing {
namespace {

/// Generous: a sanitizer build moves these bytes slowly; no wait here measures speed.
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(5);

#if defined(PALLAX_TEST_ADDRESS_SANITIZER) || defined(PALLAX_TEST_THREAD_SANITIZER)
/// A sanitizer's shadow memory and quarantine count in the peak, which then says nothing of
/// the command's own buffers. Fewer calls keep the run short: the whole run must stay well
/// inside a call's 55-second deadline, or the first calls are rightly answered that their time
/// ran out, and 2,000 took up to 57 seconds beside the other tests on two cores.
constexpr bool kPeakIsTheCommands = false;
constexpr int kCalls = 1'000;
#else
constexpr bool kPeakIsTheCommands = true;
constexpr int kCalls = 10'000;
#endif
/// The most that the command's peak resident size (VmHWM) may reach, in kB.
constexpr long kPeakKB = 64 * 1024;

/// A value whose JSON takes about `bytes`.
AgentValue valueOf(std::size_t bytes) {
  AgentValue::Array rows;
  for (std::size_t size = 0; size < bytes; size += 100) {
    rows.emplace_back(
        AgentValue::Object{{"name", std::string(80, 'r')}, {"n", AgentValue::integer(7)}});
  }
  return AgentValue(AgentValue::Object{{"rows", AgentValue(std::move(rows))}});
}

class BacklogTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BacklogTest, AClientThatReadsNothingCostsBoundedMemoryAndLosesNoAnswer) {
  const AgentValue value = valueOf(GetParam());
  TempBundle bundle;
  FakeApplication application(bundle.socketPath(), [&](const std::string& line) {
    if (!FakeApplication::isToolRequest(line)) return std::vector<std::string>{};
    return std::vector<std::string>{
        FakeApplication::valueReply(FakeApplication::idOf(line), value)};
  });
  CommandProcess command(bundle.command());
  ASSERT_NE(command.initialize(), "");

  command.holdOutput(true);
  std::string calls;
  for (int id = 1; id <= kCalls; ++id) calls += toolCallLine(id, "fetch_state") + "\n";
  // The command stops taking input while its output waits, so the calls go in from a thread.
  std::thread client([&] { command.write(calls, kPatience); });
  // The application gets calls until the command's output is full and holds their replies.
  EXPECT_TRUE(application.waitForRequests(std::min(kCalls, 400), kPatience));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the input to go on at will
  const long heldPeak = command.statusKB("VmHWM");

  command.holdOutput(false);
  std::map<std::int64_t, int> answers;
  int refused = 0;
  for (int n = 0; n < kCalls; ++n) {
    std::optional<std::string> line = command.readLine(kPatience);
    ASSERT_TRUE(line) << "answers so far: " << answers.size();
    Outcome<AgentValue> answer = readJSON(*line);
    ASSERT_TRUE(answer) << line->substr(0, 200);
    ++answers[answer->find("id")->asInteger().value_or(0)];
    if (const AgentValue* error = answer->find("error")) {
      EXPECT_EQ(*error->find("code"), AgentValue::integer(-31429)) << line->substr(0, 200);
      ++refused;
      continue;
    }
    const AgentValue* result = answer->find("result");
    ASSERT_TRUE(result) << line->substr(0, 200);
    EXPECT_EQ(*result->find("structuredContent"), value);
  }
  client.join();
  RecordProperty("refused", refused);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(answers.begin()->first, 1);
  EXPECT_EQ(answers.rbegin()->first, kCalls);
  for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "id " << id;
  const long peak = command.statusKB("VmHWM");
  command.closeInput();
  EXPECT_EQ(command.wait(), 0);

  RecordProperty("peakKB", static_cast<int>(peak));
  if (kPeakIsTheCommands) {
    EXPECT_LE(heldPeak, kPeakKB);
    EXPECT_LE(peak, kPeakKB);
  }
}

// About 33 KB and 64 KB a reply: without back-pressure, 10,000 of them cost hundreds of MiB.
INSTANTIATE_TEST_SUITE_P(ReplySizes, BacklogTest, ::testing::Values(33'000, 64'000));

}  // namespace
}  // namespace pallax::testing
