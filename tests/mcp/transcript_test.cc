// Golden transcripts: each file in transcripts/ is one session of `> ` client lines and the
// exact `< ` lines the server answers, in order, served over pipes as the command serves its
// standard input and output. Lines starting with `#` and blank lines are comments. A new case
// is a new file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/test_server.h"

namespace pallax::mcp {
namespace {

struct Transcript {
  std::vector<std::string> sent;
  std::vector<std::string> expected;
};

Transcript readTranscript(const std::filesystem::path& path) {
  Transcript transcript;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("> "))
      transcript.sent.push_back(line.substr(2));
    else if (line.starts_with("< "))
      transcript.expected.push_back(line.substr(2));
    else if (line == ">")
      transcript.sent.emplace_back();  // an empty client line
    else if (!line.empty() && !line.starts_with("#"))
      ADD_FAILURE() << "stray line: " << line;
  }
  return transcript;
}

std::vector<std::string> transcriptNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(PALLAX_MCP_TRANSCRIPTS)) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TranscriptTest : public testing::TestWithParam<std::string> {};

TEST_P(TranscriptTest, ServerAnswersExactly) {
  Transcript transcript =
      readTranscript(std::filesystem::path(PALLAX_MCP_TRANSCRIPTS) / (GetParam() + ".txt"));
  ASSERT_FALSE(transcript.sent.empty());

  TestLoop loop;
  Server server(testIdentity(), testCapabilities(), loop.context());
  addTestHandlers(server);
  TestSession session(server);
  // All at once: every test handler answers at once on the loop, so the order still holds.
  session.sendLines(transcript.sent);
  EXPECT_EQ(session.finish(), transcript.expected);
}

INSTANTIATE_TEST_SUITE_P(Transcripts, TranscriptTest, testing::ValuesIn(transcriptNames()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

}  // namespace
}  // namespace pallax::mcp
