// The stand-in Pallax application: started with no arguments from its bundle's
// Contents/MacOS, it serves the bundle's sample history on the bundle's socket until it has
// had no connection for a while.
#include <csignal>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"
#include "standin/app_server.h"
#include "standin/history.h"

int main() {
  using namespace pallax;
  std::signal(SIGPIPE, SIG_IGN);
  auto bundle = bundleOfExecutable(systemPlatform());
  if (!bundle) {
    std::fprintf(stderr, "Run Pallax from Pallax.app/Contents/MacOS.\n");
    return 1;
  }
  auto history = History::load(*bundle + "/Contents/Resources/history.json", std::time(nullptr));
  if (!history) {
    std::fprintf(stderr, "%s\n", history.error().message.c_str());
    return 1;
  }
  return runApplication(*bundle, *history, AppOptions::fromEnvironment());
}
