// The CDP connection's inner pieces: the waiting calls, the captured record, the frame handler and
// the socket thread that owns the WebSocket.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vn_base/channel.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_browser/browser.hpp"
#include "vn_browser/docker.hpp"

namespace vn_browser::cdp {

// A command's reply: its "result", or the error text that fails the call.
using Reply = std::expected<vn::Json, std::string>;

inline constexpr const char* kConnectionClosed = "browser connection closed";

// Calls waiting for their reply, by request id.
struct Pending {
  std::mutex mu;
  std::unordered_map<int64_t, vn::ReplySender<Reply>> calls;
};

struct CapturedBox {
  mutable std::mutex mu;
  Captured data;
};

// A command frame: {"id":..,"method":..,"params":..} in that order, compact.
std::string command_frame(int64_t id, std::string_view method, const vn::Json& params);

// Handles one text message from Chromium: a reply goes to its waiting call, an event is recorded.
void handle_message(std::string_view text, Pending& pending, CapturedBox& captured);

// Records one event into `captured` (the caps and the data: skipping included).
void record_event(Captured& captured, std::string_view method, const vn::Json& params);

// Fails every waiting call with `text` and empties the map.
void fail_all(Pending& pending, std::string_view text);

// Opens the WebSocket to `ws_url` ("ws://host:port/path") and starts the socket thread with it:
// it sends the frames queued on `outgoing` as they come, hands replies and events to
// handle_message, fails every waiting call at once when the connection ends, and closes the
// connection (closing handshake) once every sender of `outgoing` is gone and its queue is sent.
// Errors of the connection or the handshake are returned.
vn::Status start_socket_thread(std::string_view ws_url, vn::Receiver<std::string> outgoing,
                               std::shared_ptr<Pending> pending, std::shared_ptr<CapturedBox> captured);
// The same over a pipe to Chromium's DevTools port (open_devtools): the handshake asks for
// `target` (a page's path) on it. The socket thread keeps the pipe's carrier and ends it with
// the connection.
vn::Status start_socket_thread_on(DevtoolsPipe pipe, std::string target, vn::Receiver<std::string> outgoing,
                                  std::shared_ptr<Pending> pending, std::shared_ptr<CapturedBox> captured);

// The path of a WebSocket address ("ws://host:port/path" gives "/path"); nothing for another
// kind of address.
std::optional<std::string> ws_target(std::string_view ws_url);

}  // namespace vn_browser::cdp
