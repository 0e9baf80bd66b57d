#include "app/command.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/server_surface.h"
#include "mcp/server.h"
#include "mcp/transport.h"
#include "relay/endpoint.h"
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

  RelayConnection relay(std::move(*endpoint), platform);
  // The client's requests are handled on the relay's queue, so a call goes out, and its
  // answer comes back, without a hand-over between threads.
  mcp::Server server(serverSetup(), relay.queue());
  registerHandlers(server, relay);
  server.serve(std::make_shared<mcp::DescriptorTransport>());

  server.stop();
  relay.stop();
  return std::nullopt;
}

void reportFailureAndExit(const StartupError& error) {
  std::string line = describe(error) + "\n";
  // One write, so the line is never split; nothing can be done if it fails.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace pallax
