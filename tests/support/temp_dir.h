// TempDir: a fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>
#include <string_view>

namespace pallax::testing {

class TempDir {
 public:
  /// Made under /tmp, whose paths stay short enough for a socket; `path()` has its links
  /// resolved, as the code under test resolves them. Stops the test program when it cannot be
  /// made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// The full path of `relative` inside the directory.
  std::string operator/(std::string_view relative) const;

  /// Creates the directory `relative` with its parents; its full path.
  std::string makeDirectory(std::string_view relative) const;
  /// Writes `content` to the file `relative`, creating its parents; its full path.
  std::string writeFile(std::string_view relative, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace pallax::testing
