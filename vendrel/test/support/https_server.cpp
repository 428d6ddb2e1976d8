/*
 * Answers HTTPS GETs from a table of fixed bodies, each connection on a thread of its own that
 * handles one request and closes. Starting the server makes a CA and a server certificate with the
 * openssl program, binds a loopback port and then launches the accepting thread. Tests change the
 * table and the hold state while handlers run, so both sit behind one mutex, and a condition
 * variable wakes handlers stopped halfway through a body. Shutdown sets a stop flag, wakes those
 * handlers and joins every thread before the socket and TLS context are released.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"

namespace vendrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HttpsServer::Impl {
  fs::path ca;
  int listener = -1;
  uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stopping{false};

  // Guards bodies, held, released and asked, which test threads and connection handlers share.
  mutable std::mutex mu;
  std::condition_variable released_cv;
  std::map<std::string, std::string> bodies;
  std::set<std::string> held;
  // One flag for all held paths: release() opens every one of them, and the next hold() closes
  // them again.
  bool released = false;
  std::vector<std::string> asked;

  std::jthread acceptor;
  // Separate from mu because the destructor joins the handlers while holding this lock, and a
  // handler needs mu to finish.
  std::mutex threads_mu;
  std::vector<std::jthread> connections;

  void handle(int fd) {
    // Each socket read or write gives up after ten seconds, so a silent client cannot keep its
    // thread, and the join at shutdown, waiting for good.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) respond(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  void write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      // Pieces of at most 64 KiB keep the length within the int that SSL_write takes.
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 16)));
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void respond(SSL* ssl) {
    std::string request;
    char buf[4096];
    // Reads until the blank line that ends the headers, or until 64 KiB have come without one.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // "GET /path HTTP/1.1"
    const size_t sp1 = request.find(' ');
    // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the path is the 2 characters from 4. With no
    // space at all, npos + 1 wraps to 0, and the second search fails as well.
    const size_t sp2 = request.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::optional<std::string> body;
    bool hold_it = false;
    {
      // The body is copied under the lock and sent without it, so a stalled download does not
      // block serve() or other requests. Paths that end in 404 are recorded too.
      std::lock_guard lock(mu);
      asked.push_back(path);
      if (auto it = bodies.find(path); it != bodies.end()) body = it->second;
      hold_it = held.contains(path);
    }
    if (!body) {
      write_all(ssl, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      return;
    }
    write_all(ssl, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                               "{}\r\nConnection: close\r\n\r\n",
                               body->size()));
    if (!hold_it) {
      write_all(ssl, *body);
      return;
    }
    // A body of 5 bytes goes out as 2 and then 3. The header already announced all 5, so the
    // client knows that more is to come.
    const size_t half = body->size() / 2;
    write_all(ssl, std::string_view(*body).substr(0, half));
    std::unique_lock lock(mu);
    // Testing the flags under the lock means a release() that came before this wait still counts.
    released_cv.wait(lock, [&] { return released || stopping.load(); });
    lock.unlock();
    if (!stopping) write_all(ssl, std::string_view(*body).substr(half));
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // The 100 ms limit lets the loop notice stopping even when nobody connects.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(threads_mu);
      connections.emplace_back([this, fd] { handle(fd); });
    }
  }
};

vn::Result<std::unique_ptr<HttpsServer>> HttpsServer::start(const fs::path& dir) {
  fs::create_directories(dir);
  auto openssl = [&](std::vector<std::string> args) -> vn::Status {
    args.insert(args.begin(), "openssl");
    auto out = VN_TRY(vn::process::run(vn::process::Command(args).dir(dir), {.timeout = 60s}));
    if (!out.status.success()) return vn::fail("openssl {} failed: {}", args[1], out.err);
    return {};
  };
  VN_TRY(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=vendrel test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
  VN_TRY(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}));
  VN_TRY(vn::write_file_atomic(dir / "server.ext",
                               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"));
  VN_TRY(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                  "-out", "server.pem", "-days", "2", "-extfile", "server.ext"}));

  // From here on a failed return destroys the server, and its destructor copes with a listener,
  // context or thread that was not set up yet.
  std::unique_ptr<HttpsServer> server(new HttpsServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& s = *server->impl_;
  s.ca = dir / "ca.pem";
  s.ctx = SSL_CTX_new(TLS_server_method());
  if (!s.ctx || SSL_CTX_use_certificate_chain_file(s.ctx, (dir / "server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s.ctx, (dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
    return vn::fail("the server's certificate could not be loaded");

  s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so the kernel picks a free one, and getsockname reads it back.
  if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listener, 16) != 0 || ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return vn::fail("could not listen on loopback");
  s.port = ntohs(addr.sin_port);
  // Started last, once the listener and context it uses are set. The reference stays good when the
  // unique_ptr is moved, since Impl itself stays where it is on the heap.
  s.acceptor = std::jthread([&s] { s.accept_loop(); });
  return server;
}

HttpsServer::~HttpsServer() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set under mu so that a handler between its check and its sleep cannot miss the wake-up.
    impl_->stopping = true;
  }
  impl_->released_cv.notify_all();
  // The acceptor ends first, so no connection is added while the list is joined and the listener
  // is not closed under its poll.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->threads_mu);
    impl_->connections.clear();  // joins
  }
  if (impl_->listener >= 0) ::close(impl_->listener);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

void HttpsServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->bodies[path] = std::move(body);
}

// Call this before the request is made: a handler looks the path up once. The path stays in the
// set after release(), but then passes without stopping until another hold().
void HttpsServer::hold(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->held.insert(path);
  impl_->released = false;
}

void HttpsServer::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

std::string HttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}

const fs::path& HttpsServer::ca_file() const {
  return impl_->ca;
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->asked;
}

}  // namespace vendrel::test
