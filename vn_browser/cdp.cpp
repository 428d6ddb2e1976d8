/*
 * Carries DevTools commands, replies and events over one WebSocket, served by a thread that lives
 * as long as the connection. Either start function builds a Socket, begins opening it, runs its
 * io_context on a detached thread and waits for the outcome. Frames queued in the outgoing channel
 * are written in order; incoming text goes to handle_message, which answers the waiting call with
 * the same id or records an event. Pending and CapturedBox are shared with other threads and
 * locked by their own mutexes, while the socket's state needs no lock because its handlers run on
 * one thread.
 */
#include "vn_browser/cdp.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <deque>
#include <thread>

namespace vn_browser::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
// Any stream socket: TCP to a page's address, or a Unix socket to a DevTools pipe.
using stream_protocol = asio::generic::stream_protocol;
using namespace std::chrono_literals;

// The peer repeats `id` in its reply, and handle_message uses it to find the waiting call, so it
// must be unique among the calls still pending.
std::string command_frame(int64_t id, std::string_view method, const vn::Json& params) {
  vn::Json frame = vn::Json::object();
  frame["id"] = id;
  frame["method"] = method;
  frame["params"] = params;
  return vn::dump_json(frame);
}

namespace {

// Accepts null and non-objects, so lookups can be chained through missing levels without checks
// between them. The pointer returned points into `obj` and lives no longer than it does.
const vn::Json* member(const vn::Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Nothing is converted: a number or null under the key counts as missing, and the caller supplies
// the default.
std::optional<std::string> text_at(const vn::Json* obj, std::string_view key) {
  auto* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<double> number_at(const vn::Json* obj, std::string_view key) {
  auto* v = member(obj, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// The newest request with that id (a missing id matches an empty one).
Request* newest_request(Captured& c, const vn::Json& params) {
  // The search runs from the back because a redirect reports its next hop under the same request
  // id; the response and the end of loading then belong to the latest entry.
  std::string id = text_at(&params, "requestId").value_or("");
  for (auto it = c.requests.rbegin(); it != c.requests.rend(); ++it) {
    if (it->request_id == id) return &*it;
  }
  return nullptr;
}

// Drops from the front after adding, so the newest entries stay: with a cap of 500, the 501st
// entry pushes out the first.
template <typename T>
void push_capped(std::deque<T>& list, T value, size_t cap) {
  list.push_back(std::move(value));
  while (list.size() > cap) list.pop_front();
}

}  // namespace

// Does no locking itself; handle_message calls it with captured.mu held. Fields that are missing
// or of the wrong type fall back to defaults, and methods not named here are ignored.
void record_event(Captured& c, std::string_view method, const vn::Json& params) {
  if (method == "Network.requestWillBeSent") {
    auto* request = member(&params, "request");
    std::string url = text_at(request, "url").value_or("");
    // Inline data: addresses are left out, so they take no room in the capped list.
    if (url.starts_with("data:")) return;
    Request r;
    r.request_id = text_at(&params, "requestId").value_or("");
    r.method = text_at(request, "method").value_or("GET");
    r.url = std::move(url);
    r.started = number_at(&params, "timestamp").value_or(0);
    push_capped(c.requests, std::move(r), kMaxRequests);
  } else if (method == "Network.responseReceived") {
    Request* r = newest_request(c, params);
    // The request may have been left out or already pushed out by the cap; its later events are
    // then dropped.
    if (!r) return;
    auto* status = member(member(&params, "response"), "status");
    // Cleared first, so a response without a usable status leaves none rather than an older value.
    r->status.reset();
    if (status && status->is_number_integer()) {
      if (status->is_number_unsigned()) {
        auto u = status->get<uint64_t>();
        // A value above INT64_MAX would turn negative in the cast, so it leaves the status empty.
        if (u <= static_cast<uint64_t>(INT64_MAX)) r->status = static_cast<int64_t>(u);
      } else {
        r->status = status->get<int64_t>();
      }
    }
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    Request* r = newest_request(c, params);
    if (!r) return;
    // Without a timestamp the end equals the start and the duration is 0. With a start of 100.25
    // and an end of 100.5, ms becomes 250.
    double t = number_at(&params, "timestamp").value_or(r->started);
    // Halves away from zero, as llround rounds.
    r->ms = std::llround((t - r->started) * 1000.0);
  } else if (method == "Runtime.consoleAPICalled") {
    // Arguments are joined with single spaces, taking a string value first and the description
    // otherwise. One with neither still adds its space, so "a", such an argument and "b" give "a",
    // two spaces, "b".
    std::string text;
    auto* args = member(&params, "args");
    if (args && args->is_array()) {
      bool first = true;
      for (const auto& arg : *args) {
        if (!first) text += ' ';
        first = false;
        if (auto v = text_at(&arg, "value")) {
          text += *v;
        } else if (auto d = text_at(&arg, "description")) {
          text += *d;
        }
      }
    }
    push_capped(c.console, ConsoleLine{text_at(&params, "type").value_or("log"), std::move(text)},
                kMaxConsole);
  } else if (method == "Log.entryAdded") {
    auto* entry = member(&params, "entry");
    push_capped(c.console,
                ConsoleLine{text_at(entry, "level").value_or("info"), text_at(entry, "text").value_or("")},
                kMaxConsole);
  } else if (method == "Runtime.exceptionThrown") {
    auto* details = member(&params, "exceptionDetails");
    // The exception object's own description wins over the general text of the details; the fixed
    // wording is used when both are missing.
    auto text = text_at(member(details, "exception"), "description");
    if (!text) text = text_at(details, "text");
    push_capped(c.console, ConsoleLine{"error", text.value_or("uncaught error")}, kMaxConsole);
  } else if (method == "Page.loadEventFired") {
    ++c.loads;
  }
}

// An integer id marks a reply, anything else with a method name is an event. Text that is not a
// JSON object is ignored and the connection goes on.
void handle_message(std::string_view text, Pending& pending, CapturedBox& captured) {
  auto parsed = vn::parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  const vn::Json& msg = *parsed;
  auto id = msg.find("id");
  // Unsigned ids beyond INT64_MAX are refused because the map is keyed by int64_t, where a wrapped
  // value could match another call.
  bool integer_id = id != msg.end() && id->is_number_integer() &&
                    (!id->is_number_unsigned() || id->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
  if (integer_id) {
    // The slot is moved out and erased under the lock but answered after it is released, so waking
    // the caller never happens with pending.mu held. A second reply with the same id finds no
    // entry and is dropped.
    vn::ReplySender<Reply> slot;
    {
      std::lock_guard lock(pending.mu);
      auto it = pending.calls.find(id->get<int64_t>());
      if (it == pending.calls.end()) return;
      slot = std::move(it->second);
      pending.calls.erase(it);
    }
    if (auto err = msg.find("error"); err != msg.end()) {
      slot.send(std::unexpected(text_at(&*err, "message").value_or("error")));
    } else if (auto result = msg.find("result"); result != msg.end()) {
      slot.send(*result);
    } else {
      // A reply with neither error nor result still answers its call, with JSON null, so the
      // caller does not wait until its timeout.
      slot.send(vn::Json());
    }
    return;
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return;
  // Stands in for missing params; being null rather than an object, it makes each lookup in
  // record_event yield its default.
  static const vn::Json kNothing;
  auto params = msg.find("params");
  std::lock_guard lock(captured.mu);
  record_event(captured.data, method->get_ref<const std::string&>(),
               params == msg.end() ? kNothing : *params);
}

// Swapping the map out empties it under the lock and lets the answers go out without it. With no
// calls waiting it does nothing.
void fail_all(Pending& pending, std::string_view text) {
  std::unordered_map<int64_t, vn::ReplySender<Reply>> calls;
  {
    std::lock_guard lock(pending.mu);
    calls.swap(pending.calls);
  }
  for (auto& [id, slot] : calls) slot.send(std::unexpected(std::string(text)));
}

namespace {

struct WsUrl {
  std::string host;
  std::string port;
  std::string target;
};

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  if (!url.starts_with("ws://")) return std::nullopt;
  url.remove_prefix(5);
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return std::nullopt;
  WsUrl out{std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)), target};
  if (out.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return out;
}

// Owns the WebSocket; runs only on its own thread, inside its io_context.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(std::shared_ptr<asio::io_context> ioc, vn::Receiver<std::string> outgoing,
         std::shared_ptr<Pending> pending, std::shared_ptr<CapturedBox> captured)
      : ioc_(std::move(ioc)),
        ws_(*ioc_),
        outgoing_(std::move(outgoing)),
        pending_(std::move(pending)),
        captured_(std::move(captured)) {}

  // Shakes hands on a stream that is already connected (a DevTools pipe, whose carrier the
  // socket keeps until the connection ends); `done` gets the outcome.
  void open_on(DevtoolsPipe pipe, std::string target, vn::ReplySender<vn::Status> done) {
    // Stored before anything can fail, since opened() reports through it.
    done_ = std::move(done);
    // No connection is made to this host and port; they only form the Host header of the
    // handshake, and the bytes travel through the pipe.
    url_ = WsUrl{"127.0.0.1", std::to_string(kDevtoolsPort), std::move(target)};
    carrier_ = std::move(pipe.carrier);
    beast::error_code assigned;
    beast::get_lowest_layer(ws_).socket().assign(stream_protocol(AF_UNIX, 0), pipe.stream.get(), assigned);
    // On failure the descriptor stays with `pipe`. It is released only after the socket has taken
    // it, because two owners would close it twice.
    if (assigned) return opened(assigned);
    (void)pipe.stream.release();
    handshake(url_.host + ":" + url_.port);
  }

  // Connects and shakes hands; `done` gets the outcome.
  void open(WsUrl url, vn::ReplySender<vn::Status> done) {
    done_ = std::move(done);
    url_ = std::move(url);
    auto self = shared_from_this();
    // Limits the connect; handshake() switches this timer off again.
    beast::get_lowest_layer(ws_).expires_after(10s);
    resolver_.emplace(*ioc_);
    resolver_->async_resolve(
        url_.host, url_.port, [self](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) return self->opened(ec);
          if (found.empty()) return self->opened(boost::asio::error::host_not_found);
          tcp::endpoint found_at = found.begin()->endpoint();
          stream_protocol::endpoint target(found_at);
          // A close-on-exec socket: a child started meanwhile on another thread must not
          // inherit the connection (it would hold it open after we close it).
          int fd = ::socket(found_at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) return self->opened(beast::error_code(errno, boost::system::system_category()));
          beast::error_code assigned;
          // Because the socket is already open, async_connect uses it instead of opening one of
          // its own, which would lack the close-on-exec flag.
          beast::get_lowest_layer(self->ws_).socket().assign(target.protocol(), fd, assigned);
          if (assigned) {
            ::close(fd);
            return self->opened(assigned);
          }
          const auto port = found_at.port();
          beast::get_lowest_layer(self->ws_).async_connect(target, [self, port](beast::error_code ec) {
            if (ec) return self->opened(ec);
            self->handshake(fmt::format("{}:{}", self->url_.host, port));
          });
        });
  }

  // Runs on the thread that owns the io_context, then ends the connection's state.
  void run() {
    // Returns when no work is left, which happens after end() has closed the socket and the
    // outstanding handlers have finished with errors.
    ioc_->run();
    // A pipe's carrier ends with the connection (killed and reaped).
    carrier_.reset();
    // Later sends fail ("browser connection closed"); calls still waiting fail at once.
    outgoing_ = vn::Receiver<std::string>();
    // Comes after the receiver is replaced: swept earlier, a call whose frame was still accepted
    // in between would be left waiting for a reply.
    fail_all(*pending_, kConnectionClosed);
  }

 private:
  void handshake(std::string host) {
    auto self = shared_from_this();
    // The WebSocket layer has its own timeouts, set below; the stream's 10 s limit from the
    // connect would otherwise still apply to later reads and writes.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = 10s;
    // A page may stay silent for any length of time, so quiet alone does not end the connection.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // Raises the limit to 256 MiB, since a single reply can be large; a message beyond it fails
    // the read and so ends the connection.
    ws_.read_message_max(256u << 20);
    ws_.text(true);
    ws_.async_handshake(host, url_.target, [self](beast::error_code ec) { self->opened(ec); });
  }

  // Both ways of opening end here, on success or failure, and it answers `done_` once.
  void opened(beast::error_code ec) {
    if (ec) {
      done_.send(vn::fail("{}", ec.message()));
      end();
      return;
    }
    // Frames queued from now on wake the socket thread; the posted task holds the socket only
    // weakly, so a task that arrives after the thread ended finds nothing to do.
    std::weak_ptr<Socket> weak = weak_from_this();
    auto ioc = ioc_;
    // Set before the outcome is sent, so the waker is in place by the time the opener can go on.
    // The drain() at the end picks up frames queued before that.
    outgoing_.set_waker([weak, ioc] {
      asio::post(*ioc, [weak] {
        if (auto self = weak.lock()) self->drain();
      });
    });
    done_.send(vn::Status{});
    read_next();
    drain();
  }

  // One read is outstanding at a time, and the next starts only after the message is handled, so
  // replies and events are processed in the order they arrive.
  void read_next() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // Chromium closed the connection, it broke, or we closed it: either way it is over.
      end();
      return;
    }
    if (ws_.got_text()) {
      handle_message(beast::buffers_to_string(buffer_.data()), *pending_, *captured_);
    }
    // The buffer is reused; without this the next message would be appended to the one just
    // handled.
    buffer_.consume(buffer_.size());
    if (!ended_) read_next();
  }

  // Takes every queued frame and writes them in order; once the channel is closed and every
  // frame is out, closes the connection.
  void drain() {
    // Reached from the waker, from opened() and from each finished write, so it must cope with
    // being called at any stage.
    if (ended_ || closing_) return;
    while (auto frame = outgoing_.try_recv()) queue_.push_back(std::move(*frame));
    // The stream allows one write at a time. Frames added meanwhile wait in queue_, and the
    // running write's handler calls drain() again.
    if (writing_) return;
    if (!queue_.empty()) {
      writing_ = true;
      auto self = shared_from_this();
      // The write refers to the front string without copying it, so the string stays queued until
      // the handler pops it. Appending to a deque leaves references to its elements valid.
      ws_.async_write(asio::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->end();
        self->queue_.pop_front();
        self->drain();
      });
      return;
    }
    if (outgoing_.is_closed()) {
      // Keeps later wake-ups from writing or closing again while the close handshake runs.
      closing_ = true;
      auto self = shared_from_this();
      ws_.async_close(websocket::close_code::normal, [self](beast::error_code) { self->end(); });
    }
  }

  // Failed reads, failed writes and the finished close can each lead here, so only the first call
  // acts. Closing the socket makes operations still pending fail, which lets run() return.
  void end() {
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(stream_protocol::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Must stay declared before the resolver and the stream: both are built on this context and have
  // to be destroyed before it.
  std::shared_ptr<asio::io_context> ioc_;
  std::optional<tcp::resolver> resolver_;
  websocket::stream<beast::basic_stream<stream_protocol>> ws_;
  std::optional<vn::process::Child> carrier_;
  vn::Receiver<std::string> outgoing_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<CapturedBox> captured_;
  vn::ReplySender<vn::Status> done_;
  WsUrl url_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

// Runs an opening socket on a thread of its own, which holds it (and through it the io_context)
// until the connection ends, and waits for the opening's outcome. The connect and the handshake
// have time limits of their own (10 s each); this only bounds the wait should the thread die
// without an answer.
vn::Status run_until_open(std::shared_ptr<Socket> socket, vn::ReplyReceiver<vn::Status>& opened) {
  std::thread([socket = std::move(socket)]() mutable {
    socket->run();
    socket.reset();
  }).detach();
  // Running out of time here does not stop the detached thread, which still owns the socket.
  auto outcome = opened.recv_timeout(30s);
  if (!outcome) return vn::fail("no answer from the connection");
  return *outcome;
}

}  // namespace

vn::Status start_socket_thread(std::string_view ws_url, vn::Receiver<std::string> outgoing,
                               std::shared_ptr<Pending> pending, std::shared_ptr<CapturedBox> captured) {
  auto url = parse_ws_url(ws_url);
  if (!url) return vn::fail("not a WebSocket address: {}", ws_url);
  auto ioc = std::make_shared<asio::io_context>(1);
  auto socket = std::make_shared<Socket>(ioc, std::move(outgoing), std::move(pending), std::move(captured));
  auto [done_tx, done_rx] = vn::reply_channel<vn::Status>();
  // Only queues the first step, which proceeds once the thread runs the context. It has to come
  // before run(), which returns at once when it finds no work.
  socket->open(std::move(*url), std::move(done_tx));
  return run_until_open(std::move(socket), done_rx);
}

vn::Status start_socket_thread_on(DevtoolsPipe pipe, std::string target, vn::Receiver<std::string> outgoing,
                                  std::shared_ptr<Pending> pending, std::shared_ptr<CapturedBox> captured) {
  auto ioc = std::make_shared<asio::io_context>(1);
  auto socket = std::make_shared<Socket>(ioc, std::move(outgoing), std::move(pending), std::move(captured));
  auto [done_tx, done_rx] = vn::reply_channel<vn::Status>();
  // Skips resolving and connecting, as the pipe is already connected; if the pipe cannot be
  // adopted, the error is sent here, before the thread starts, and is received all the same.
  socket->open_on(std::move(pipe), std::move(target), std::move(done_tx));
  return run_until_open(std::move(socket), done_rx);
}

std::optional<std::string> ws_target(std::string_view ws_url) {
  auto url = parse_ws_url(ws_url);
  if (!url) return std::nullopt;
  return url->target;
}

}  // namespace vn_browser::cdp
