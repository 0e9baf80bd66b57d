// Golden transcripts: a file of `> ` lines that a client sends and, after each, the `< ` lines
// it must get back, exactly and in order. A lone `>` sends an empty line; lines starting with
// `#` and blank lines are comments. A folder holds one case a file, named for its test.
//
// A runner with a scripted application behind the server reads two more kinds of line: `! `
// lines, before the first `> `, say what the application does (the runner gives them their
// meaning), and `@ ` lines after a `> ` are the lines the application must have received by
// then, in order; the `@ ` lines of a case are all it receives.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pallax::testing {

/// One client line, the lines that answer it, and the application's lines that follow it.
struct Exchange {
  std::string sent;
  std::vector<std::string> expected;  ///< `< ` lines
  std::vector<std::string> relayed;   ///< `@ ` lines
};

/// One case: the application's script and the session.
struct Transcript {
  std::vector<std::string> fixture;  ///< `! ` lines, without their mark
  std::vector<Exchange> exchanges;
};

/// The transcript at `path`; a line of no known kind, or out of its place, fails the test.
Transcript readTranscript(const std::filesystem::path& path);

/// The names of the transcripts in `folder` (their files' stems), in order.
std::vector<std::string> transcriptNames(const std::filesystem::path& folder);

}  // namespace pallax::testing
