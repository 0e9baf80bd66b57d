// Lines over the bound at either end of the built command: a reply from the application and a
// line from the client, each of 300 MiB, streamed. Each is refused as it comes, costs the
// command no more memory than the bound and a quarter, and leaves it serving.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "support/command_process.h"
#include "support/fake_application.h"
#include "support/sanitizers.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace pallax::testing {
namespace {

/// Generous: a sanitizer build moves these bytes slowly; no wait here measures speed.
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

/// The longest line the command takes at either end.
constexpr std::size_t kBound = std::size_t{256} << 20;
/// What the tests send: well over the bound.
constexpr std::size_t kLongLine = std::size_t{300} << 20;
/// The most that the command's peak resident size (VmHWM) may reach, in kB.
constexpr long kPeakKB = static_cast<long>(kBound / 1024 * 5 / 4);

#if defined(PALLAX_TEST_ADDRESS_SANITIZER) || defined(PALLAX_TEST_THREAD_SANITIZER)
/// A sanitizer's shadow memory and quarantine count in the peak, which then says nothing of
/// the command's own buffers.
constexpr bool kPeakIsTheCommands = false;
#else
constexpr bool kPeakIsTheCommands = true;
#endif

/// structuredContent.error.code of a tool result line, or "" for any other line.
std::string errorCodeOf(const std::optional<std::string>& line) {
  Outcome<AgentValue> answer = readJSON(line.value_or(""));
  const AgentValue* result = answer ? answer->find("result") : nullptr;
  const AgentValue* content = result ? result->find("structuredContent") : nullptr;
  const AgentValue* error = content ? content->find("error") : nullptr;
  const AgentValue* code = error ? error->find("code") : nullptr;
  return code && code->asString() ? *code->asString() : "";
}

TEST(LongLineTest, AReplyOverTheBoundFailsItsCallAsDisconnectedAndTheNextCallReconnects) {
  TempBundle bundle;
  FakeApplication application(bundle.socketPath(), FakeApplication::silent);
  CommandProcess command(bundle.command());
  ASSERT_NE(command.initialize(), "");

  ASSERT_TRUE(command.send(toolCallLine(1, "fetch_state")));
  ASSERT_TRUE(application.waitForRequests(1));
  std::string id = FakeApplication::idOf(application.requests()[0]);
  application.writeLongLine(R"({"id":")" + id + R"(","value":")", kLongLine);
  EXPECT_EQ(errorCodeOf(command.readLine(kPatience)), "app_disconnected");
  long peakKB = command.statusKB("VmHWM");

  application.setScript(FakeApplication::answerTools);
  ASSERT_TRUE(command.send(toolCallLine(2, "fetch_state")));
  std::optional<std::string> next = command.readLine(kPatience);
  EXPECT_EQ(next, R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":)"
                  R"("{\"tool\":\"fetch_state\"}","type":"text"}],"isError":false,)"
                  R"("structuredContent":{"tool":"fetch_state"}}})");
  EXPECT_EQ(application.accepted(), 2);
  if (kPeakIsTheCommands) {
    EXPECT_LE(peakKB, kPeakKB) << "VmHWM " << peakKB << " kB";
  }
  command.closeInput();
  EXPECT_EQ(command.wait(kPatience), 0);
}

TEST(LongLineTest, AnInputLineOverTheBoundIsAParseErrorAndServingGoesOn) {
  TempBundle bundle;
  CommandProcess command(bundle.command());

  // A ping whose params hold one long string, written a MiB at a time.
  const std::string block(std::size_t{1} << 20, 'x');
  ASSERT_TRUE(command.write(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")"));
  for (std::size_t written = 0; written < kLongLine; written += block.size())
    ASSERT_TRUE(command.write(block, kPatience));
  ASSERT_TRUE(command.send(R"("}})"));
  EXPECT_EQ(command.readLine(kPatience),
            R"({"error":{"code":-32700,"data":{"detail":"The line is too long."},)"
            R"("message":"Parse error: The line is too long."},"jsonrpc":"2.0"})");
  long peakKB = command.statusKB("VmHWM");

  ASSERT_TRUE(command.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(command.readLine(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  if (kPeakIsTheCommands) {
    EXPECT_LE(peakKB, kPeakKB) << "VmHWM " << peakKB << " kB";
  }
  command.closeInput();
  EXPECT_EQ(command.wait(kPatience), 0);
  EXPECT_EQ(command.errorOutput(), "");
}

}  // namespace
}  // namespace pallax::testing
