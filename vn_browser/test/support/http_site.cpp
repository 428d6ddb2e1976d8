/*
 * Serves canned HTTP replies over real TCP sockets. One thread accepts connections and hands each
 * to a worker thread, which reads a single request head, records its first line and writes back
 * the reply registered for the path. Workers share the request log under a mutex, while the reply
 * table is filled before the threads start and then only read. Destruction wakes and joins the
 * threads before it closes their sockets.
 */
#include "http_site.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "vn_base/fd.hpp"

namespace vn_browser::test {

struct HttpSite::Impl {
  std::map<std::string, std::string> replies;
  vn::Fd listener;
  uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> seen;
  std::thread thread;

  // Connections still open (a browser keeps idle ones for later requests): each is served on a
  // thread of its own and shut down when the site goes.
  std::vector<std::thread> workers;
  // Descriptors stay open here until stop() has joined the workers, so a number cannot be reused
  // while it is still listed for shutdown.
  std::vector<int> open;

  void serve() {
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu);
      open.push_back(fd);
      workers.emplace_back([this, fd] { answer(fd); });
    }
  }

  void answer(int fd) {
    std::string head;
    char buf[4096];
    // A head may arrive in pieces; a peer that closes before the blank line leaves no entry in the
    // log.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // Logged before the reply goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mu);
      seen.push_back(line);
    }
    std::string path;
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives "/a?x=1", cut to "/a"
    // below.
    if (auto sp = line.find(' '); sp != std::string::npos) {
      path = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    }
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    auto it = replies.find(path);
    std::string out = it != replies.end() ? it->second : reply(404, "Not Found", "text/plain", "not here\n");
    (void)vn::write_all(fd, out);
    ::shutdown(fd, SHUT_WR);
  }

  void stop() {
    // Wakes the accept, then every connection still waiting for a request.
    ::shutdown(listener.get(), SHUT_RDWR);
    thread.join();
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      // Workers are joined outside the lock, since answer() takes it too and would otherwise
      // deadlock.
      done.swap(workers);
    }
    for (auto& t : done) t.join();
    for (int fd : open) ::close(fd);
  }
};

HttpSite::HttpSite(std::map<std::string, std::string> raw_replies, const std::string& address)
    : impl_(std::make_shared<Impl>()) {
  impl_->replies = std::move(raw_replies);
  impl_->listener = vn::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(impl_->listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
    throw std::runtime_error("bad address " + address);
  if (::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(impl_->listener.get(), 16) != 0) {
    throw std::runtime_error(fmt::format("listen on {}: {}", address, ::strerror(errno)));
  }
  // The bind asked for port 0, so the chosen number must be read back.
  socklen_t len = sizeof sa;
  ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = ntohs(sa.sin_port);
  impl_->thread = std::thread([impl = impl_] { impl->serve(); });
}

HttpSite::~HttpSite() {
  impl_->stop();
}

uint16_t HttpSite::port() const {
  return impl_->port;
}

std::vector<std::string> HttpSite::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::string HttpSite::reply(int status, const std::string& reason, const std::string& type,
                            const std::string& body, const std::string& extra_headers) {
  // Extra headers must each end in CRLF, because the blank line follows them directly.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status,
      reason, type, body.size(), extra_headers, body);
}

}  // namespace vn_browser::test
