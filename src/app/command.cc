#include "app/command.h"

#include <unistd.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/server_surface.h"
#include "mcp/server.h"
#include "relay/relay_connection.h"

namespace pallax {
namespace {

/// The variables that a test runner sets in its host process.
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
  serveCommand(std::move(*endpoint), platform, std::make_shared<mcp::DescriptorTransport>());
  return std::nullopt;
}

void serveCommand(AgentEndpoint endpoint, Platform& platform,
                  std::shared_ptr<mcp::LineTransport> transport) {
  // One loop for the relay and the server, run by a thread of its own: a call goes out, and
  // its answer comes back, without a hand-over between threads. This thread reads the input.
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::thread looping([&loop] { loop.run(); });

  RelayConnection relay(std::move(endpoint), platform, loop);
  mcp::Server server(serverSetup(), loop);
  registerHandlers(server, relay);
  server.serve(std::move(transport));
  relay.stop();
  // Nothing goes before the loop has run every piece of work that stopping left on it.
  work.reset();
  looping.join();
}

void reportFailureAndExit(const StartupError& error) {
  std::string line = describe(error) + "\n";
  // One write, so the line is never split; nothing can be done if it fails.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace pallax
