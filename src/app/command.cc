#include "app/command.h"

#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/server_surface.h"
#include "mcp/server.h"
#include "relay/relay_connection.h"

namespace pallax {
namespace {

/// The variables that the application's test runner sets in the processes it hosts. Started
/// inside a test run, the command would open the user's Pallax from the test, and relay the
/// test's calls to it: it refuses to start instead.
constexpr std::array<std::string_view, 3> kTestHostVariables = {
    "XCTestConfigurationFilePath", "XCTestBundlePath", "XCTestSessionIdentifier"};

bool hasVariable(char* const* environment, std::string_view name) {
  for (char* const* entry = environment; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=')
      return true;
  }
  return false;
}

}  // namespace

std::optional<StartupError> runCommand(std::span<char* const> arguments, char* const* environment,
                                       Platform& platform) {
  if (arguments.size() != 1)
    return AgentFailure{"invalid_arguments", "pallax-mcp takes no arguments."};
  for (std::string_view name : kTestHostVariables) {
    if (hasVariable(environment, name))
      return AgentFailure{"test_host",
                          "The agent command does not start Pallax under the test host."};
  }
  auto endpoint = AgentEndpoint::current(platform);
  if (!endpoint) return endpoint.error();
  serveCommand(std::move(*endpoint), platform, STDIN_FILENO, STDOUT_FILENO);
  return std::nullopt;
}

void serveCommand(AgentEndpoint endpoint, Platform& platform, int input, int output,
                  RelayTimings timings) {
  // One loop for the client and the application, run by this thread: nothing is handed over
  // between threads, and nothing locks.
  asio::io_context loop(1);
  RelayConnection relay(std::move(endpoint), platform, loop, timings);
  mcp::Server server(serverSetup());
  registerHandlers(server, relay);
  mcp::LineTransport transport(loop, input, output);

  // The ways hosts and people end the command: the descriptors it shares are given back as
  // they came, then the signal ends it as it would have.
  asio::signal_set endings(loop, SIGINT, SIGTERM, SIGHUP);
  endings.async_wait([&transport](const asio::error_code& error, int signal) {
    if (error) return;
    transport.letGo();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  });

  bool served = false;
  server.serve(transport, [&] {
    relay.stop();
    endings.cancel();
    served = true;
  });
  while (!served && loop.run_one() > 0) {
  }
}

void reportFailureAndExit(const StartupError& error) {
  std::string line = describe(error) + "\n";
  // One write, so the line is never split; nothing can be done if it fails.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace pallax
