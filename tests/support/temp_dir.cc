/*
 * Makes a uniquely named directory under /tmp, gives full paths, directories and files inside it,
 * and deletes the whole tree when the object goes.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace pallax::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/pallax-test-XXXXXX";
  // mkdtemp writes the chosen letters over the six X's, so it gets the string's own writable
  // buffer.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = std::filesystem::canonical(pattern).string();
}

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped; the throwing overload would end the program
  // from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TempDir::makeDirectory(std::string_view relative) const {
  std::string directory = *this / relative;
  std::filesystem::create_directories(directory);
  return directory;
}

std::string TempDir::writeFile(std::string_view relative, std::string_view content) const {
  std::filesystem::path file = *this / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file.string();
}

}  // namespace pallax::testing
