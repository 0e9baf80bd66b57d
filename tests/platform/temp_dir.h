// TempDir: a fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace pallax {

class TempDir {
 public:
  /// Made under /tmp; `path()` has its links resolved, as the code under test resolves them.
  TempDir() {
    std::string pattern = "/tmp/pallax-test-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const {
    return path_ + "/" + std::string(relative);
  }

  /// Creates the directory `relative` with its parents; its full path.
  std::string makeDirectory(std::string_view relative) const {
    std::filesystem::create_directories(*this / relative);
    return *this / relative;
  }
  /// Writes `content` to the file `relative`, creating its parents; its full path.
  std::string writeFile(std::string_view relative, std::string_view content) const {
    std::filesystem::path file = *this / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }

 private:
  std::string path_;
};

}  // namespace pallax
