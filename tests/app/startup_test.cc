// Start-up refusals and end of input, with the real command in temporary bundles.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/command_process.h"

namespace pallax::testing {
namespace {

// Runs the built command as a child process and checks how it starts and stops. Refusals caused by
// arguments or environment are rows of a parameterized table, while refusals caused by the
// executable's location loop over copies placed in fresh directories. Each refusal must exit with
// 1 and put exactly one message line on standard error. The remaining tests cover accepted starts,
// which exit with 0 once input closes.
struct Refusal {
  // Becomes the test's name suffix, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* label;
  std::vector<std::string> arguments;
  // Entries in NAME=value form.
  std::vector<std::string> environment;
  const char* message;
};

class StartupRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StartupRefusal, WritesOneLineAndExitsWithOne) {
  TempBundle bundle;
  CommandProcess command(bundle.command(), GetParam().arguments, GetParam().environment);
  EXPECT_EQ(command.wait(), 1);
  EXPECT_EQ(command.errorOutput(), std::string(GetParam().message) + "\n");
  EXPECT_EQ(command.remainingOutput(), "");
}

// The last row breaks both rules at once and expects the argument message, which pins the order of
// the two checks.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StartupRefusal,
    ::testing::Values(Refusal{"Argument", {"--help"}, {}, "pallax-mcp takes no arguments."},
                      Refusal{"EmptyArgument", {""}, {}, "pallax-mcp takes no arguments."},
                      Refusal{"TestHostEmpty",
                              {},
                              {"XCTestSessionIdentifier="},
                              "The agent command does not start Pallax under the test host."},
                      Refusal{"TestHostPath",
                              {},
                              {"XCTestBundlePath=/tmp/x"},
                              "The agent command does not start Pallax under the test host."},
                      Refusal{"ArgumentBeforeTestHost",
                              {"x"},
                              {"XCTestConfigurationFilePath=/x"},
                              "pallax-mcp takes no arguments."}),
    [](const auto& test) { return test.param.label; });

// The third place has the right directory but the wrong file name; the fourth has both right and
// lacks only the .app suffix, hence its different message.
TEST(Startup, RefusesAPlaceOutsideABundle) {
  struct Place {
    const char* relative;
    const char* message;
  } places[] = {
      {"bin/pallax-mcp", "Run the pallax-mcp command in Pallax.app/Contents/Helpers."},
      {"Pallax.app/Contents/MacOS/pallax-mcp",
       "Run the pallax-mcp command in Pallax.app/Contents/Helpers."},
      {"Pallax.app/Contents/Helpers/pallax",
       "Run the pallax-mcp command in Pallax.app/Contents/Helpers."},
      {"Pallax/Contents/Helpers/pallax-mcp", "The command must be inside a Pallax app bundle."},
  };
  for (const Place& place : places) {
    TempDir root;
    copyCommand(root / place.relative);
    CommandProcess command(root / place.relative);
    EXPECT_EQ(command.wait(), 1) << place.relative;
    EXPECT_EQ(command.errorOutput(), std::string(place.message) + "\n") << place.relative;
    EXPECT_EQ(command.remainingOutput(), "") << place.relative;
  }
}

TEST(Startup, AnyAppBundleNameServesAndALinkToTheCommandIsFollowed) {
  TempBundle bundle("Other.app");
  TempDir elsewhere;
  // The link's own name and directory would both be refused, so an answer to initialize shows that
  // the link's target is what counts.
  std::filesystem::create_symlink(bundle.command(), elsewhere / "linked");
  CommandProcess command(elsewhere / "linked");
  EXPECT_NE(command.initialize(), "");
  command.closeInput();
  EXPECT_EQ(command.wait(), 0);
  EXPECT_EQ(command.errorOutput(), "");
}

TEST(Startup, InputAtEndOfFileEndsAtOnceWithNothingWritten) {
  TempBundle bundle;
  CommandProcess command(bundle.command());
  // Nothing has been sent yet, so end of input before initialize must still count as a normal
  // exit.
  command.closeInput();
  EXPECT_EQ(command.wait(), 0);
  EXPECT_EQ(command.remainingOutput(), "");
  EXPECT_EQ(command.errorOutput(), "");
}

}  // namespace
}  // namespace pallax::testing
