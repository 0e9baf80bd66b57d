// Golden transcripts of the server (support/transcript.h): each file in transcripts/ is one
// session, served over pipes as the command serves its standard input and output. Each line is
// sent once the answers to the line before it have come, so every response is checked where
// it stands; the server's cases have no application, so no `!` or `@` lines. A new case is a
// new file.
#include "support/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace pallax::mcp {
namespace {

class TranscriptTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscriptTest, ServerAnswersExactly) {
  const std::filesystem::path path =
      std::filesystem::path(PALLAX_MCP_TRANSCRIPTS) / (GetParam() + ".txt");
  const pallax::testing::Transcript transcript = pallax::testing::readTranscript(path);
  EXPECT_TRUE(transcript.fixture.empty()) << "the server's cases script no application";
  ASSERT_FALSE(transcript.exchanges.empty());

  Server server(testSetup());
  addTestHandlers(server);
  TestSession session(server);
  // One line at a time: the lines expected after it are read before the next is sent, so
  // that each response is checked against the request it answers.
  std::vector<std::string> expected;
  for (const pallax::testing::Exchange& exchange : transcript.exchanges) {
    EXPECT_TRUE(exchange.relayed.empty()) << "the server relays nothing: " << exchange.sent;
    session.send(exchange.sent + "\n");
    expected.insert(expected.end(), exchange.expected.begin(), exchange.expected.end());
    std::vector<std::string> got = session.awaitLines(expected.size());
    ASSERT_EQ(got, expected) << "after " << exchange.sent;
  }
  // Nothing more comes, late or at the end of the input.
  EXPECT_EQ(session.finish(), expected);
}

// A case's file name is its test's name, so it is made of letters, digits and `_`.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, TranscriptTest,
    ::testing::ValuesIn(pallax::testing::transcriptNames(PALLAX_MCP_TRANSCRIPTS)),
    [](const auto& param) { return param.param; });

}  // namespace
}  // namespace pallax::mcp
