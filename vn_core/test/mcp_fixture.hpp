// A tool handler for endpoint tests and a raw loopback HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vn_base/fd.hpp"
#include "vn_base/json.hpp"
#include "vn_core/mcp.hpp"

namespace mcp_fixture {

using namespace std::chrono_literals;

// Tools: "echo" answers its arguments, "say" answers a JSON string, "fail" fails with a chain of
// two texts, "hold" blocks until released (or 60 s pass). Records every call and the most calls
// seen inside the handler at once.
class TestTools : public vn_core::mcp::ToolHandler {
 public:
  vn::Json tools(std::string_view key) override {
    std::lock_guard lock(mu_);
    log_.push_back(fmt::format("tools {}", key));
    return vn::Json::parse(
        R"([{"name":"echo","description":"Answers its arguments","inputSchema":{"type":"object"}},
                               {"name":"fail","description":"Always fails","inputSchema":{"type":"object"}}])");
  }

  vn::Result<vn::Json> call(std::string_view key, std::string_view name, vn::Json arguments) override {
    std::unique_lock lock(mu_);
    log_.push_back(fmt::format("call {} {} {}", key, name, vn::dump_json(arguments)));
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    vn::Result<vn::Json> out = arguments;
    if (name == "say") {
      out = vn::Json("hi \"there\"");
    } else if (name == "fail") {
      out = std::unexpected(vn::Error("inner cause").context("tool broke"));
    } else if (name == "hold") {
      cv_.wait_for(lock, 60s, [&] { return releases_ > 0; });
      if (releases_ > 0) --releases_;
    }
    --inside_;
    cv_.notify_all();
    return out;
  }

  // Lets `n` held calls go.
  void release(int n) {
    std::lock_guard lock(mu_);
    releases_ += n;
    cv_.notify_all();
  }
  // Waits (at most 30 s) until `n` calls are inside the handler at once.
  bool wait_inside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return inside_ == n; });
  }
  int max_inside() {
    std::lock_guard lock(mu_);
    return max_inside_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  int inside_ = 0;
  int max_inside_ = 0;
  int releases_ = 0;
};

// A connected loopback socket whose reads give up after 30 s.
inline vn::Fd connect_to(uint16_t port) {
  vn::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return vn::Fd();
  timeval tv{};
  tv.tv_sec = 30;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes (a reset or time-out ends the reading too).
inline std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends `request` as it is and returns the whole answer.
inline std::string exchange(uint16_t port, std::string_view request) {
  vn::Fd fd = connect_to(port);
  if (!fd) return "connect failed";
  (void)vn::write_all(fd.get(), request);
  return read_all(fd.get());
}

inline std::string post(std::string_view target, std::string_view token, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      target, token, body.size(), body);
}

// The response a 200 with this JSON body is, byte for byte.
inline std::string ok_response(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      body.size(), body);
}

inline std::string tools_call(std::string_view name, std::string_view args, int id = 1) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id,
      name, args);
}

}  // namespace mcp_fixture
