// The workbench's own MCP endpoint: JSON-RPC over plain HTTP/1.1 on 127.0.0.1, one request (or
// batch) per connection, behind bearer tokens that each open one caller key (the path after
// "/mcp/"). The tools come from a ToolHandler the application implements; the endpoint only
// carries the caller key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
// Authorised requests served at once, each on a thread of its own; while all are taken, further
// clients wait in the listen backlog.
inline constexpr size_t kMaxConnections = 256;
// Connections whose request head is still arriving; they hold no thread. Past this many the
// oldest is dropped, so that clients trickling their heads cannot keep others out.
inline constexpr size_t kMaxPendingHeads = 256;
// The whole head must arrive within kHeadTimeout of the connection, the body within
// kRequestTimeout of it; a connection that takes longer is dropped without a response.
inline constexpr std::chrono::seconds kHeadTimeout{5};
inline constexpr std::chrono::seconds kRequestTimeout{15};
// A client that stops reading its answer is given up after this.
inline constexpr std::chrono::seconds kSendTimeout{30};
// A batch of more messages gets one JSON-RPC error (-32600) instead of answers; the replies that
// would make a batch's answer pass kMaxBatchAnswer bytes become short errors (-32000).
inline constexpr size_t kMaxBatchCalls = 64;
inline constexpr size_t kMaxBatchAnswer = 4 * 1048576;

// The bearer tokens the endpoint admits. Each opens exactly one caller key and lives until it is
// revoked: one per bot turn and per engine run, so that a token a child shows (on a command line,
// say) opens nothing of any other caller and nothing once its turn or run is over. Thread-safe.
class Tokens {
 public:
  // Length of every token: lower-case hex digits of 24 random bytes.
  static constexpr size_t kLength = 48;

  // A new token that opens `key` alone until revoked. Fails only when no random bytes can be read.
  vn::Result<std::string> issue(std::string key);
  // The token opens nothing from now on; an unknown one is ignored.
  void revoke(std::string_view token);
  // Whether `authorization` (a header's value) is "Bearer " (capital B, one space) and then a live
  // token issued for `key`. Every live token is compared over all its bytes, the differences
  // combined without an early exit, so the time taken says nothing of how close a guess came.
  bool admits(std::string_view key, std::string_view authorization) const;
  // Tokens live now.
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::string token;
  };
  mutable std::mutex mu_;
  std::vector<Entry> live_;
};

// A token issued for one caller for as long as this value lives: dropping it (or revoke) revokes
// the token. Move-only.
class Grant {
 public:
  static vn::Result<Grant> issue(std::shared_ptr<Tokens> tokens, std::string key);
  Grant() = default;
  Grant(Grant&& o) noexcept;
  Grant& operator=(Grant&& o) noexcept;
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
  ~Grant();

  const std::string& key() const { return key_; }
  const std::string& token() const { return token_; }
  explicit operator bool() const { return tokens_ != nullptr; }
  void revoke();

 private:
  std::shared_ptr<Tokens> tokens_;
  std::string key_;
  std::string token_;
};

// Listens on 127.0.0.1:`port` (0: any free port) and starts the accept thread; returns the bound
// port. The server runs for the life of the process and admits what `tokens` holds at the time
// of each request.
vn::Result<uint16_t> serve(uint16_t port, std::shared_ptr<const Tokens> tokens,
                           std::shared_ptr<ToolHandler> handler);

// Body of the accept thread. A connection from a process of another user than this one's (the
// owner of the client socket, asked of the kernel) is closed before anything is read, with one
// "mcp: " line on standard error. It reads every request head itself, without blocking, and answers
// the requests that run nothing (413, 404, 401, 405) after reading their bodies; an authorised
// POST (a token of `tokens` issued for the request's own caller key) gets a detached thread (at
// most kMaxConnections at once) that reads its body and answers. A connection that fails gets no
// response and one "mcp: " line on standard error.
void accept_loop(vn::Fd listener, std::shared_ptr<const Tokens> tokens, std::shared_ptr<ToolHandler> handler);

// One request as the endpoint reads it; the body is read after the head.
struct Request {
  std::string method;
  std::string target;
  // Names in lower case and values trimmed, in the order the request gives them.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first Content-Length as an unsigned decimal (a leading "+" allowed); 0 for none or
  // anything else.
  size_t content_length = 0;
  // The declared body is over kMaxBody; it is not read.
  bool too_large = false;
};

// Where the reading of one head stands between calls of head_size.
struct HeadScan {
  size_t checked = 0;  // bytes of complete lines already checked
  size_t lines = 0;    // complete lines so far
};

// The size of the request head at the start of `received` once it is complete (ended by a blank
// line, or by the end of the stream when `ended`); nullopt while more must come. Only the bytes
// after those `scan` has seen are examined, so a head trickled byte by byte costs no more than
// one sent at once. Fails as the connection's error is logged: "read the request line: request
// head over 65536 bytes", "read a header line: stream did not contain valid UTF-8", ...
vn::Result<std::optional<size_t>> head_size(std::string_view received, bool ended, HeadScan& scan);

// The request of a complete head (as head_size measured it).
Request parse_head(std::string_view head);

struct Response {
  std::string status;
  std::string body;
  std::string type;
};

// The answer to the body of an authorised POST to "/mcp/`key`": 400 for a body that is not
// JSON, 202 when nothing is to be answered, else 200 with the replies.
Response answer_body(ToolHandler& handler, std::string_view key, std::string_view body);

// Writes one whole response; a failure to write is ignored.
void respond(int fd, std::string_view status, std::string_view body, std::string_view content_type);

// Answers one JSON-RPC message; nothing for a notification (anything but an object with "id").
std::optional<vn::Json> handle(ToolHandler& handler, std::string_view key, const vn::Json& message);

}  // namespace vn_core::mcp
