/*
 * Parses a transcript in one pass, where a sent line opens an exchange and later reply or
 * application lines join the newest one, and lists the case names of a folder.
 */
#include "support/transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace pallax::testing {

Transcript readTranscript(const std::filesystem::path& path) {
  Transcript transcript;
  std::vector<Exchange>& exchanges = transcript.exchanges;
  std::ifstream file(path);
  if (!file) ADD_FAILURE() << "cannot read " << path;
  for (std::string line; std::getline(file, line);) {
    // A lone `>` has one character, so the cut is capped at the line's size: substr(1) gives an
    // empty text, where substr(2) would throw.
    if (line.starts_with("> ") || line == ">")
      exchanges.push_back({line.substr(std::min<std::size_t>(line.size(), 2)), {}, {}});
    else if (line.starts_with("< ") && !exchanges.empty())
      exchanges.back().expected.push_back(line.substr(2));
    else if (line.starts_with("@ ") && !exchanges.empty())
      exchanges.back().relayed.push_back(line.substr(2));
    else if (line.starts_with("! ") && exchanges.empty())
      transcript.fixture.push_back(line.substr(2));
    else if (!line.empty() && !line.starts_with("#"))
      ADD_FAILURE() << "stray line in " << path << ": " << line;
  }
  return transcript;
}

std::vector<std::string> transcriptNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
  }
  // Directory iteration has no set order, so the names are sorted.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pallax::testing
