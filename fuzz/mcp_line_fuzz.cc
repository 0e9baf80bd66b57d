// Feeds arbitrary bytes as the input of an MCP server with a few handlers: the stdio reader
// (with a small line bound, so that overlong lines are common), message classification,
// dispatch, cancellation and the writing of every response.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int input = ::memfd_create("mcp_line", MFD_CLOEXEC);
  if (input < 0 || output < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    ssize_t count = ::write(input, data + done, size - done);
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  ::lseek(input, 0, SEEK_SET);

  {
    mcp::Server server({"fuzz", "1.0", "Fuzz"},
                       AgentValue(AgentValue::Object{{"tools", AgentValue::emptyObject()}}));
    addHandlers(server);
    mcp::StdioTransport transport(input, output, 256);
    server.serve(transport);
    server.stop();
  }
  ::close(input);
  return 0;
}
