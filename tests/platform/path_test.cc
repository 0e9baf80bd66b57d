#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace pallax {
namespace {

using testing::TempDir;

class ResolvePathTest : public ::testing::Test {
 protected:
  ResolvePathTest() {
    temp_.makeDirectory("real/dir");
    std::filesystem::create_directory_symlink(temp_ / "real", temp_ / "link");
    std::filesystem::create_directory_symlink("real/dir", temp_ / "deep");
    std::filesystem::create_symlink("loop", temp_ / "loop");
  }
  TempDir temp_;
};

TEST_F(ResolvePathTest, ResolvesLinksAsFarAsThePathExists) {
  const std::string& t = temp_.path();
  std::string above = std::filesystem::path(t).parent_path().string();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/", "/"},
      {"/../..", "/"},
      {t + "/real/dir/", t + "/real/dir"},
      {t + "//real///dir", t + "/real/dir"},
      {t + "/real/./dir/../dir", t + "/real/dir"},
      {t + "/link/dir", t + "/real/dir"},
      // An existing link is followed before ".." applies: deep/.. is real, not t.
      {t + "/deep/..", t + "/real"},
      // A tail that does not exist is only standardized, even past the resolved part.
      {t + "/link/missing/child", t + "/real/missing/child"},
      {t + "/link/missing/../dir", t + "/real/dir"},
      {t + "/link/missing/../../x", t + "/x"},
      {t + "/missing/../../x", above + "/x"},
      {t + "/real/dir/file/", t + "/real/dir/file"},
      // A link that cannot be resolved is kept as written.
      {t + "/loop/x", t + "/loop/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolvePath(c.path), c.expected) << c.path;
}

TEST_F(ResolvePathTest, RelativePathsStartAtTheWorkingDirectory) {
  std::string saved = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(temp_.path().c_str()), 0);
  EXPECT_EQ(resolvePath("link/dir"), temp_ / "real/dir");
  EXPECT_EQ(resolvePath("."), temp_.path());
  EXPECT_EQ(resolvePath(""), temp_.path());
  EXPECT_EQ(resolvePath("missing/./x/.."), temp_ / "missing");
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

}  // namespace
}  // namespace pallax
