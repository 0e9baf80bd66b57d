// Golden transcripts of the server (support/transcript.h): each file in transcripts/ is one
// session, served over pipes as the command serves its standard input and output. A new case
// is a new file.
#include "support/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/test_server.h"

namespace pallax::mcp {
namespace {

class TranscriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscriptTest, ServerAnswersExactly) {
  std::vector<std::string> sent;
  std::vector<std::string> expected;
  const std::filesystem::path path =
      std::filesystem::path(PALLAX_MCP_TRANSCRIPTS) / (GetParam() + ".txt");
  for (pallax::testing::Exchange& exchange : pallax::testing::readTranscript(path)) {
    sent.push_back(std::move(exchange.sent));
    expected.insert(expected.end(), exchange.expected.begin(), exchange.expected.end());
  }
  ASSERT_FALSE(sent.empty());

  TestLoop loop;
  Server server(testSetup(), loop.context());
  addTestHandlers(server);
  TestSession session(server);
  // All at once: every test handler answers at once on the loop, so the order still holds.
  session.sendLines(sent);
  EXPECT_EQ(session.finish(), expected);
}

// A case's file name is its test's name, so it is made of letters, digits and `_`.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, TranscriptTest,
    ::testing::ValuesIn(pallax::testing::transcriptNames(PALLAX_MCP_TRANSCRIPTS)),
    [](const auto& param) { return param.param; });

}  // namespace
}  // namespace pallax::mcp
