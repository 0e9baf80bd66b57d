// A test application that the command opens from a temporary bundle. It records how it was
// started in <bundle>/launches.log ("pid argc session-leader"), then behaves as files in the
// bundle say: exit-status (exit at once with that status), silent (run without listening),
// or otherwise listen on the bundle's socket and answer every tool request. It ends by
// itself after a minute.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "relay/endpoint.h"
#include "support/fake_application.h"

namespace fs = std::filesystem;

int main(int argc, char**) {
  fs::path bundle = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  std::ofstream(bundle / "launches.log", std::ios::app)
      << ::getpid() << ' ' << argc << ' ' << (::getsid(0) == ::getpid()) << std::endl;

  if (std::ifstream status(bundle / "exit-status"); status) {
    int code = 0;
    status >> code;
    return code;
  }
  std::optional<pallax::testing::FakeApplication> application;
  if (!fs::exists(bundle / "silent")) {
    auto endpoint =
        pallax::AgentEndpoint::make(bundle.string(), std::nullopt, pallax::systemPlatform());
    if (!endpoint) return 3;
    application.emplace(endpoint->socketPath);
  }
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
