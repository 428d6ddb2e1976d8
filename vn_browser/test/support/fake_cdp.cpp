/*
 * Serves one WebSocket client from an io_context on its own thread, while the test's thread looks
 * on. Each received frame is recorded, then answered if auto_reply is set, and then the next read
 * begins. Calls that touch the socket are posted to that thread; calls that wait or read results
 * use the mutex and the condition variable instead. The end of the connection is recorded once,
 * and the destructor cuts, stops and joins.
 */
#include "fake_cdp.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vn_browser::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Everything below runs on the fake's own thread, in its io_context; the test's calls post to it.
struct FakeCdp::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> out;
  bool writing = false;
  bool auto_reply = true;
  // The acceptor listens on a port the kernel chose as soon as it is constructed, so this member
  // must come after it, and a client may connect before the thread runs.
  uint16_t port = acceptor.local_endpoint().port();

  // Guards frames, client_closed and ended, which both threads use. The socket, the queue and
  // writing need no lock because only the io_context's handlers touch them.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> frames;
  bool client_closed = false;
  bool ended = false;
  std::thread thread;

  void start() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) return finish(false);
      ws.emplace(std::move(sock));
      ws->async_accept([this](beast::error_code ec) {
        if (ec) return finish(false);
        read();
      });
    });
  }

  void read() {
    ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return finish(ec == websocket::error::closed);
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // Recorded before the reply goes out: a caller that has its reply finds its frame here.
      {
        std::lock_guard lock(mu);
        frames.push_back(text);
      }
      cv.notify_all();
      if (auto_reply) {
        auto cmd = vn::parse_json(text);
        // A frame that is not a JSON object with an id is recorded but gets no reply.
        if (cmd && cmd->is_object() && cmd->contains("id")) {
          vn::Json reply = vn::Json::object();
          reply["id"] = (*cmd)["id"];
          reply["result"] = vn::Json::object();
          write(vn::dump_json(reply));
        }
      }
      read();
    });
  }

  void write(std::string text) {
    if (!ws) return;
    out.push_back(std::move(text));
    flush();
  }

  void flush() {
    // Beast allows one write at a time on a stream, so later texts wait in the queue. The front
    // stays there until its write completes, because asio::buffer only points at it.
    if (writing || out.empty()) return;
    writing = true;
    ws->text(true);
    ws->async_write(asio::buffer(out.front()), [this](beast::error_code ec, std::size_t) {
      writing = false;
      out.pop_front();
      if (!ec) flush();
    });
  }

  void finish(bool clean) {
    {
      std::lock_guard lock(mu);
      // The first ending counts: a later call cannot change whether the close was clean.
      if (!ended) client_closed = clean;
      ended = true;
    }
    cv.notify_all();
  }

  void cut() {
    beast::error_code ec;
    acceptor.close(ec);
    if (ws) {
      // Works on the TCP socket beneath the WebSocket, so no Close frame is sent and the pending
      // read fails.
      beast::get_lowest_layer(*ws).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*ws).close(ec);
    }
  }
};

FakeCdp::FakeCdp(bool auto_reply) : impl_(std::make_shared<Impl>()) {
  impl_->auto_reply = auto_reply;
  impl_->start();
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeCdp::~FakeCdp() {
  // Posted because the socket belongs to the other thread; the join then waits until run() has
  // returned.
  asio::post(impl_->ioc, [impl = impl_] {
    impl->cut();
    impl->ioc.stop();
  });
  impl_->thread.join();
}

uint16_t FakeCdp::port() const {
  return impl_->port;
}

std::string FakeCdp::ws_url() const {
  return fmt::format("ws://127.0.0.1:{}/devtools/page/FAKE", port());
}

bool FakeCdp::wait_frames(size_t n) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, 10s, [&] { return impl_->frames.size() >= n; });
}

std::vector<std::string> FakeCdp::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

std::vector<vn::Json> FakeCdp::commands() const {
  std::vector<vn::Json> out;
  // An unreadable frame becomes a default Json, so indexes still match those of frames().
  for (const auto& f : frames()) out.push_back(vn::parse_json(f).value_or(vn::Json()));
  return out;
}

void FakeCdp::send(const std::string& text) {
  asio::post(impl_->ioc, [impl = impl_, text] { impl->write(text); });
}

void FakeCdp::cut() {
  asio::post(impl_->ioc, [impl = impl_] { impl->cut(); });
}

bool FakeCdp::wait_client_close() {
  std::unique_lock lock(impl_->mu);
  // After a timeout client_closed still has its initial false, so the result of the wait is not
  // needed.
  impl_->cv.wait_for(lock, 10s, [&] { return impl_->ended; });
  return impl_->client_closed;
}

}  // namespace vn_browser::test
