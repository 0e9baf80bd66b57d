// Golden transcripts: a file of `> ` lines that a client sends and, after each, the `< ` lines
// it must get back, exactly and in order. A lone `>` sends an empty line; lines starting with
// `#` and blank lines are comments. A folder holds one case a file, named for its test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pallax::testing {

/// One client line and the lines that answer it.
struct Exchange {
  std::string sent;
  std::vector<std::string> expected;
};

/// The exchanges of the transcript at `path`; a line of no known kind fails the test.
std::vector<Exchange> readTranscript(const std::filesystem::path& path);

/// The names of the transcripts in `folder` (their files' stems), in order.
std::vector<std::string> transcriptNames(const std::filesystem::path& folder);

}  // namespace pallax::testing
