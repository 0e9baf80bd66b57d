/*
 * Checks how the relay's command finds its endpoint: the bundle's path, the directory, and the
 * socket and lock paths in it. The path runs from `current`, which asks the platform where the
 * command is, to `locate`, which finds the bundle around an executable, and `make`, which takes a
 * bundle and perhaps a directory. Each test has a FakePlatform of its own, so a changed executable
 * path or cache directory does not reach the next test. Failures are compared as whole values, so
 * a changed code or message fails here too.
 */
#include "relay/endpoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace pallax {
namespace {

using testing::TempDir;

// Expected when the resolved path does not end in Contents/Helpers/pallax-mcp, in exactly that
// case. This comes before the bundle's name is looked at.
const StartupError kWrongPlace =
    AgentFailure{"invalid_bundle", "Run the pallax-mcp command in Pallax.app/Contents/Helpers."};
// Expected when the folder's name does not end in .app, or has nothing before it.
const StartupError kNotABundle =
    AgentFailure{"invalid_bundle", "The command must be inside a Pallax app bundle."};
const StartupError kTooLong = AgentFailure{"endpoint_path", "The socket path is too long."};

TEST(EndpointTest, KeyIsTheStartOfTheBundlePathsSha256) {
  // Digests computed once with `printf %s PATH | sha256sum`; the second path is UTF-8.
  EXPECT_EQ(endpointKey("/Applications/Pallax.app"), "cc8c8ccf6a727904b9b84859fb59b6b5");
  // A hex escape takes in every hex digit that follows it. Here an x, a space and a dot end the
  // escapes; a letter from a to f in their place would change the byte.
  EXPECT_EQ(endpointKey("/Applications/Pall\xc3\xa0x \xc3\x9c.app"),
            "f9dc0b741f54cf56ad5875883f116fa0");
}

TEST(EndpointTest, CurrentDerivesEverythingFromTheCommandsPath) {
  // The fake's defaults place the command in /Applications/Pallax.app and the cache in
  // /home/tester/.cache, to which the endpoint adds /Pallax. The file names use the key from the
  // test above.
  FakePlatform platform;
  Outcome<AgentEndpoint, StartupError> endpoint = AgentEndpoint::current(platform);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(*endpoint, (AgentEndpoint{
                           "/Applications/Pallax.app",
                           "/home/tester/.cache/Pallax",
                           "/home/tester/.cache/Pallax/cc8c8ccf6a727904b9b84859fb59b6b5.sock",
                           "/home/tester/.cache/Pallax/cc8c8ccf6a727904b9b84859fb59b6b5.lock",
                       }));

  // With no executable path there is nothing to derive from, and the failure has a message of its
  // own.
  platform.setExecutablePath(std::nullopt);
  Outcome<AgentEndpoint, StartupError> unknown = AgentEndpoint::current(platform);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            StartupError(
                AgentFailure{"invalid_bundle", "The command's executable path is not available."}));
}

TEST(EndpointTest, LocateAcceptsOnlyTheHelpersFolderOfAnAppBundle) {
  TempDir temp;  // nothing is created: the paths are taken as they are written
  struct Case {
    const char* executable;
    // Empty for a path that must be accepted. The rows with `.` and `..` are accepted although no
    // such folders exist, so these parts are worked out from the text.
    std::optional<StartupError> error;
  } cases[] = {
      {"Pallax.app/Contents/Helpers/pallax-mcp", std::nullopt},
      {"Other.app/Contents/Helpers/pallax-mcp", std::nullopt},
      {"Pallax.app/Contents/Helpers/./pallax-mcp", std::nullopt},
      {"Pallax.app/Contents/MacOS/../Helpers/pallax-mcp", std::nullopt},
      {"Pallax.app/Contents/Helpers/pallax", kWrongPlace},
      {"Pallax.app/Contents/Helpers/Pallax-MCP", kWrongPlace},
      {"Pallax.app/Contents/MacOS/pallax-mcp", kWrongPlace},
      {"Pallax.app/Helpers/pallax-mcp", kWrongPlace},
      {"Pallax.app/contents/Helpers/pallax-mcp", kWrongPlace},
      {"Pallax/Contents/Helpers/pallax-mcp", kNotABundle},
      {".app/Contents/Helpers/pallax-mcp", kNotABundle},
      {"Pallax.App/Contents/Helpers/pallax-mcp", kNotABundle},
      {"Pallax.app.zip/Contents/Helpers/pallax-mcp", kNotABundle},
  };
  FakePlatform platform;
  for (const Case& c : cases) {
    Outcome<AgentEndpoint, StartupError> endpoint =
        AgentEndpoint::locate(temp / c.executable, platform);
    if (c.error) {
      ASSERT_FALSE(endpoint) << c.executable;
      EXPECT_EQ(endpoint.error(), *c.error) << c.executable;
    } else {
      ASSERT_TRUE(endpoint) << c.executable;
      std::string bundle = c.executable;
      // Only accepted rows come here. For Pallax.app/Contents/... the find gives 6, so the first
      // 10 characters, Pallax.app, are kept.
      EXPECT_EQ(endpoint->bundlePath, temp / bundle.substr(0, bundle.find(".app") + 4));
    }
  }
  // The place is right here, but the bundle would be the root, which has no name. The two shorter
  // paths below lack Contents and already fail the test of place.
  EXPECT_EQ(AgentEndpoint::locate("/Contents/Helpers/pallax-mcp", platform).error(), kNotABundle);
  EXPECT_EQ(AgentEndpoint::locate("/Helpers/pallax-mcp", platform).error(), kWrongPlace);
  EXPECT_EQ(AgentEndpoint::locate("/pallax-mcp", platform).error(), kWrongPlace);
}

TEST(EndpointTest, LinksAreResolvedBeforeAnythingIsTested) {
  TempDir temp;
  temp.writeFile("Real.app/Contents/Helpers/pallax-mcp", "");
  temp.writeFile("tools/pallax-mcp", "");
  std::filesystem::create_directory_symlink(temp / "Real.app", temp / "Link.app");
  // The link's own name and folder would both be refused, so `locate` can accept it only by
  // testing the target.
  std::filesystem::create_symlink(temp / "Real.app/Contents/Helpers/pallax-mcp",
                                  temp / "tools/launcher");
  temp.makeDirectory("Fake.app/Contents/Helpers");
  // As written, this path passes both checks; resolved, it ends in tools/pallax-mcp, outside
  // Contents/Helpers.
  std::filesystem::create_symlink(temp / "tools/pallax-mcp",
                                  temp / "Fake.app/Contents/Helpers/pallax-mcp");
  FakePlatform platform;

  // The empty braces give no directory, so the platform's per-user one is used.
  Outcome<AgentEndpoint, StartupError> real = AgentEndpoint::make(temp / "Real.app", {}, platform);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->bundlePath, temp / "Real.app");
  // The same bundle through a link, or through the command's own link, is the same endpoint.
  EXPECT_EQ(*AgentEndpoint::make(temp / "Link.app/", {}, platform), *real);
  EXPECT_EQ(*AgentEndpoint::locate(temp / "tools/launcher", platform), *real);
  EXPECT_EQ(*AgentEndpoint::locate(temp / "Link.app/Contents/Helpers/pallax-mcp", platform), *real);
  // A link placed in a bundle leads to a command outside it.
  EXPECT_EQ(AgentEndpoint::locate(temp / "Fake.app/Contents/Helpers/pallax-mcp", platform).error(),
            kWrongPlace);
}

TEST(EndpointTest, SocketPathIsBoundedInBytes) {
  FakePlatform platform;
  // A socket path is the directory, "/", 32 digits and ".sock": 38 bytes more than the directory.
  std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string directory;
    bool accepted;
  } cases[] = {
      {"/" + std::string(64, 'd'), true},        // 103 bytes
      {"/" + std::string(65, 'd'), false},       // 104 bytes
      {"/" + std::string(64, 'd') + "/", true},  // the trailing slash is not doubled
  };
  for (const Case& c : cases) {
    auto endpoint = AgentEndpoint::make("/Applications/Pallax.app", c.directory, platform);
    if (c.accepted) {
      ASSERT_TRUE(endpoint) << c.directory;
      // Both accepted rows come to 103: 65 + 38, and 66 + 37 where the directory brings its own
      // slash.
      EXPECT_EQ(endpoint->socketPath.size(), 103u);
      // The directory is kept as given, trailing slash included; only the joined paths leave out
      // the second slash.
      EXPECT_EQ(endpoint->directory, c.directory);
    } else {
      ASSERT_FALSE(endpoint) << c.directory;
      EXPECT_EQ(endpoint.error(), kTooLong);
    }
  }
  // 33 characters but 65 bytes, then 34 characters but 66 bytes.
  std::string accents = "/";
  // Counted in characters, both paths would be far below the bound (33 + 38 = 71), so only a count
  // of bytes refuses the second.
  for (int i = 0; i < 32; ++i) accents += e_acute;
  EXPECT_TRUE(AgentEndpoint::make("/Applications/Pallax.app", accents, platform));
  EXPECT_EQ(AgentEndpoint::make("/Applications/Pallax.app", accents + "x", platform).error(),
            kTooLong);

  // The bound applies to the per-user directory too.
  platform.setCacheDirectory("/" + std::string(57, 'c'));  // + "/Pallax" = 65 bytes
  EXPECT_TRUE(AgentEndpoint::make("/Applications/Pallax.app", {}, platform));
  // One byte more: 1 + 58 + 7 = 66 for the directory, and 104 for the socket path.
  platform.setCacheDirectory("/" + std::string(58, 'c'));
  EXPECT_EQ(AgentEndpoint::make("/Applications/Pallax.app", {}, platform).error(), kTooLong);
}

TEST(EndpointTest, KeyDependsOnTheBundleOnly) {
  FakePlatform platform;
  auto first = AgentEndpoint::make("/Applications/Pallax.app", "/run/a", platform);
  auto other = AgentEndpoint::make("/Applications/Pallax.app", "/run/other", platform);
  // A copy of the bundle elsewhere has another key, so two copies can share a directory without
  // meeting on one socket or lock.
  auto copy = AgentEndpoint::make("/Users/Shared/Pallax.app", "/run/a", platform);
  ASSERT_TRUE(first && other && copy);
  EXPECT_EQ(first->socketPath, "/run/a/cc8c8ccf6a727904b9b84859fb59b6b5.sock");
  EXPECT_EQ(other->socketPath, "/run/other/cc8c8ccf6a727904b9b84859fb59b6b5.sock");
  EXPECT_NE(copy->socketPath, first->socketPath);
  EXPECT_NE(copy->lockPath, first->lockPath);
}

TEST(EndpointTest, BundleChecksComeBeforeTheDirectoryLookup) {
  FakePlatform platform;
  // Every lookup of the cache directory now fails, so a bundle failure below shows that the bundle
  // was checked first.
  platform.setCacheDirectory(SystemError{EACCES});
  EXPECT_EQ(
      AgentEndpoint::locate("/Applications/Pallax.app/Contents/MacOS/pallax-mcp", platform).error(),
      kWrongPlace);
  EXPECT_EQ(AgentEndpoint::make("/Applications/Pallax", {}, platform).error(), kNotABundle);

  auto failed = AgentEndpoint::make("/Applications/Pallax.app", {}, platform);
  ASSERT_FALSE(failed);
  // The platform's error is passed on as it is, not turned into an AgentFailure.
  EXPECT_EQ(failed.error(), StartupError(SystemError{EACCES}));
  // `describe` gives the system's text for a SystemError, and for an AgentFailure its message
  // without the code.
  EXPECT_EQ(describe(failed.error()), "Permission denied");
  EXPECT_EQ(describe(kNotABundle), "The command must be inside a Pallax app bundle.");
  // A given directory needs no lookup.
  EXPECT_TRUE(AgentEndpoint::make("/Applications/Pallax.app", "/run/pallax", platform));
}

}  // namespace
}  // namespace pallax
