// The workbench's own MCP endpoint: JSON-RPC over plain HTTP/1.1 on 127.0.0.1, one request (or
// batch) per connection, behind a bearer token. The tools come from a ToolHandler the
// application implements; the endpoint only carries the caller key (the path after "/mcp/").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/json.hpp"

namespace vn_core::mcp {

// What the endpoint serves. Called from many connection threads at once: implementations must
// be thread-safe. Both operations may block; the connection waits for them.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // The MCP tool descriptions offered to `key` (a JSON array); never fails.
  virtual vn::Json tools(std::string_view key) = 0;
  // Runs one tool; an error reaches the client as the text of an "isError" result.
  virtual vn::Result<vn::Json> call(std::string_view key, std::string_view name, vn::Json arguments) = 0;
};

// Limits of one connection and of the server as a whole.
inline constexpr size_t kMaxBody = 1048576;
// Request line and headers together; a longer head is dropped without a response.
inline constexpr size_t kMaxHead = 65536;
// Connections served at once; further clients wait in the listen backlog.
inline constexpr size_t kMaxConnections = 256;
inline constexpr int kReceiveTimeoutSecs = 30;

// The bearer token kept in `path`: the stored one when it holds at least 32 bytes (trimmed),
// else 48 new lower-case hex digits written as the whole file, mode 0600 from its first byte.
// Failures are the system's error, without context.
vn::Result<std::string> token(const std::filesystem::path& path);

// Listens on 127.0.0.1:`port` (0: any free port) and starts the accept thread; returns the bound
// port. The server runs for the life of the process.
vn::Result<uint16_t> serve(uint16_t port, std::string token, std::shared_ptr<ToolHandler> handler);

// Body of the accept thread: one detached thread per connection, at most kMaxConnections at once.
void accept_loop(vn::Fd listener, std::string token, std::shared_ptr<ToolHandler> handler);

// Body of one connection thread: reads one request, answers it (or writes an "mcp: " line to
// standard error when the connection fails) and closes the connection.
void serve_connection(vn::Fd conn, std::string token, std::shared_ptr<ToolHandler> handler);

// Writes one whole response; a failure to write is ignored.
void respond(int fd, std::string_view status, std::string_view body, std::string_view content_type);

// Answers one JSON-RPC message; nothing for a notification (anything but an object with "id").
std::optional<vn::Json> handle(ToolHandler& handler, std::string_view key, const vn::Json& message);

}  // namespace vn_core::mcp
