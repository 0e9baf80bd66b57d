// Feeds arbitrary bytes as the input of an MCP server with a few handlers, served as the
// command serves: the descriptor reader (with a small line bound, so that overlong lines are
// common), the hand-over to the loop, message classification, dispatch, cancellation and the
// writing of every response.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "mcp/server.h"
#include "mcp/transport.h"

namespace {

using namespace pallax;

void addHandlers(mcp::Server& server) {
  server.handle("echo", [](const mcp::Request& request) { request.respond(request.params()); });
  server.handle("fail", [](const mcp::Request& request) {
    request.respond(mcp::RpcError{mcp::ErrorCode::invalidParams, "Nothing fits."});
  });
  server.handle("hold", [](const mcp::Request& request) {
    request.onCancel([request] { request.respond(mcp::Cancelled{}); });
  });
}

/// The loop every input is served on, run by one thread for the whole fuzzing run.
asio::io_context& loop() {
  static asio::io_context* context = [] {
    auto* made = new asio::io_context(1);
    std::thread([made] {
      auto work = asio::make_work_guard(*made);
      made->run();
    }).detach();
    return made;
  }();
  return *context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int input = ::memfd_create("mcp_line", MFD_CLOEXEC);
  if (input < 0 || output < 0) {
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    return 0;
  }
  for (std::size_t done = 0; done < size;) {
    ssize_t count = ::write(input, data + done, size - done);
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  ::lseek(input, 0, SEEK_SET);

  mcp::Server server({{"fuzz", "1.0", "Fuzz"},
                      AgentValue(AgentValue::Object{{"tools", AgentValue::emptyObject()}}),
                      {}},
                     loop());
  addHandlers(server);
  server.serve(std::make_shared<mcp::DescriptorTransport>(
      input, output, mcp::DescriptorTransport::Ownership::owned, 256));
  server.stop();
  return 0;
}
