#include "vn_core/mcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <semaphore>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vn_core::mcp {

namespace {

using vn::Json;

constexpr size_t kReadBuffer = 8192;
constexpr size_t kTokenBytes = 24;
constexpr size_t kMinTokenLen = 32;

// An error of the system without any context text, as token() reports it.
vn::Error bare(const vn::Error& e) {
  return vn::Error(e.cause(), e.kind());
}

vn::Result<std::string> random_token() {
  vn::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return vn::fail(vn::last_os_error());
  std::string bytes(kTokenBytes, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vn::fail(vn::last_os_error());
    if (n == 0) return vn::fail("/dev/urandom gave {} of {} bytes", got, kTokenBytes);
    got += static_cast<size_t>(n);
  }
  return vn::hex_encode(bytes);
}

// The receive time-out shows up as EAGAIN; say what it means.
vn::Error read_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) {
    return vn::Error(fmt::format("no data for {} s", kReceiveTimeoutSecs), vn::ErrorKind::Timeout);
  }
  return vn::errno_error(err);
}

// Reads a connection through one fixed buffer.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Bytes up to and including the first "\n", or up to the end of the stream. Fails once the
  // line passes `limit` bytes, so a client that never ends its line cannot grow memory.
  vn::Result<std::string> line(size_t limit) {
    std::string out;
    for (;;) {
      std::string_view avail(buf_ + pos_, end_ - pos_);
      size_t nl = avail.find('\n');
      size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
      out.append(avail.substr(0, take));
      pos_ += take;
      if (out.size() > limit) return vn::fail("request head over {} bytes", kMaxHead);
      if (nl != std::string_view::npos) return out;
      auto n = fill();
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return out;
    }
  }

  // Exactly `n` bytes: what the buffer holds first, then the connection.
  vn::Result<std::string> exact(size_t n) {
    std::string out(n, '\0');
    size_t got = std::min(n, end_ - pos_);
    std::copy_n(buf_ + pos_, got, out.data());
    pos_ += got;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return vn::fail(read_error(errno));
      if (r == 0) return vn::fail("the stream ended after {} of {} bytes", got, n);
      got += static_cast<size_t>(r);
    }
    return out;
  }

 private:
  vn::Result<size_t> fill() {
    for (;;) {
      ssize_t r = ::recv(fd_, buf_, sizeof buf_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return vn::fail(read_error(errno));
      pos_ = 0;
      end_ = static_cast<size_t>(r);
      return end_;
    }
  }

  int fd_;
  char buf_[kReadBuffer];
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The declared body is over kMaxBody; it was not read.
  bool too_large = false;
};

// The first header of that (lower-case) name.
const std::string* header(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Unicode-white-space separated words of valid UTF-8.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < text.size()) {
    size_t at = pos;
    char32_t c = vn::next_char(text, pos);
    if (vn::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An unsigned decimal with at most one leading "+"; anything else (and overflow) is no length.
size_t content_length(const std::string* value) {
  if (!value) return 0;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return static_cast<size_t>(n);
}

// Compares every byte whatever the differences found, so the time taken says nothing of where
// the first difference lies.
bool bearer_matches(const std::string* value, const std::string& token) {
  static constexpr std::string_view kScheme = "Bearer ";
  if (!value || value->size() != token.size() + kScheme.size()) return false;
  if (std::string_view(*value).substr(0, kScheme.size()) != kScheme) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>((*value)[kScheme.size() + i] ^ token[i]);
  }
  return diff == 0;
}

std::optional<Json> parse_body(std::string_view body) {
  // The parser would skip a byte-order mark; JSON text has none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Deeper JSON is refused as invalid (vn::kJsonMaxDepth): writing a reply recurses once per level.
  auto v = vn::parse_json(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

vn::Result<Request> read_request(int fd) {
  Reader reader(fd);
  size_t head_left = kMaxHead;
  auto first = VN_TRY_CTX(reader.line(head_left), "read the request line");
  if (!vn::is_valid_utf8(first)) return vn::fail("read the request line: stream did not contain valid UTF-8");
  head_left -= first.size();

  Request req;
  for (;;) {
    auto line = VN_TRY_CTX(reader.line(head_left), "read a header line");
    if (!vn::is_valid_utf8(line)) return vn::fail("read a header line: stream did not contain valid UTF-8");
    head_left -= line.size();
    std::string_view l = vn::trim_end(line);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(ascii_lower(vn::trim(l.substr(0, colon))),
                             std::string(vn::trim(l.substr(colon + 1))));
  }

  auto parts = words(first);
  if (parts.size() > 0) req.method = parts[0];
  if (parts.size() > 1) req.target = parts[1];

  size_t len = content_length(header(req, "content-length"));
  if (len > kMaxBody) {
    req.too_large = true;
    return req;
  }
  if (len > 0) req.body = VN_TRY_CTX(reader.exact(len), "read the body");
  return req;
}

void log_connection_error(const vn::Error& e) {
  std::string line = fmt::format("mcp: {:#}\n", e);
  (void)vn::write_all(STDERR_FILENO, line);
}

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return Json::array({std::move(item)});
}

}  // namespace

vn::Result<std::string> token(const std::filesystem::path& path) {
  if (auto text = vn::read_file(path); text && vn::is_valid_utf8(*text)) {
    std::string_view trimmed = vn::trim(*text);
    if (trimmed.size() >= kMinTokenLen) return std::string(trimmed);
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return vn::fail(vn::errno_error(ec.value()));
  }
  auto fresh = random_token();
  if (!fresh) return vn::fail(bare(fresh.error()));
  // Written to a 0600 temp file and renamed, so the token is never readable by others, not even
  // for a moment.
  if (auto w = vn::write_file_atomic(path, *fresh, 0600); !w) return vn::fail(bare(w.error()));
  if (::chmod(path.c_str(), 0600) != 0) return vn::fail(vn::last_os_error());
  return fresh;
}

vn::Result<uint16_t> serve(uint16_t port, std::string token, std::shared_ptr<ToolHandler> handler) {
  auto bind_error = [port](int err) {
    return vn::fail(vn::errno_error(err).context(fmt::format("bind 127.0.0.1:{}", port)));
  };
  vn::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return bind_error(errno);
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bind_error(errno);
  if (::listen(sock.get(), SOMAXCONN) != 0) return bind_error(errno);

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return vn::fail(vn::last_os_error());
  uint16_t actual = ntohs(bound.sin_port);

  try {
    std::thread([sock = std::move(sock), token = std::move(token), handler = std::move(handler)]() mutable {
      accept_loop(std::move(sock), std::move(token), std::move(handler));
    }).detach();
  } catch (const std::system_error& e) {
    return vn::fail(vn::errno_error(e.code().value()).context("start the MCP accept thread"));
  }
  return actual;
}

void accept_loop(vn::Fd listener, std::string token, std::shared_ptr<ToolHandler> handler) {
  // A slot is taken before accepting, so past the limit new clients wait in the backlog.
  auto slots = std::make_shared<std::counting_semaphore<kMaxConnections>>(kMaxConnections);
  for (;;) {
    slots->acquire();
    int raw = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (raw < 0) {
      int err = errno;
      slots->release();
      // Out of descriptors or memory: accepting again at once would spin.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    vn::Fd conn(raw);
    try {
      std::thread([conn = std::move(conn), token, handler, slots]() mutable {
        serve_connection(std::move(conn), std::move(token), std::move(handler));
        slots->release();
      }).detach();
    } catch (const std::system_error&) {
      // The connection was moved into the lambda that failed to start and is closed with it.
      slots->release();
    }
  }
}

void serve_connection(vn::Fd conn, std::string token, std::shared_ptr<ToolHandler> handler) {
  timeval tv{};
  tv.tv_sec = kReceiveTimeoutSecs;
  if (::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    log_connection_error(vn::last_os_error().context("set the receive time-out"));
    return;
  }
  // A client that stops reading must not hold the thread forever either.
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  vn::Fd in(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!in) {
    log_connection_error(vn::last_os_error().context("duplicate the connection"));
    return;
  }

  auto req = read_request(in.get());
  if (!req) {
    log_connection_error(req.error());
    return;
  }
  const int out = conn.get();
  if (req->too_large) {
    respond(out, "413 Payload Too Large", "", "text/plain");
    return;
  }
  if (req->target.size() <= 4 || !req->target.starts_with("/mcp/")) {
    respond(out, "404 Not Found", "", "text/plain");
    return;
  }
  std::string key = req->target.substr(5);
  if (!bearer_matches(header(*req, "authorization"), token)) {
    respond(out, "401 Unauthorized", R"({"error":"missing or wrong bearer token"})", "application/json");
    return;
  }
  if (req->method != "POST") {
    respond(out, "405 Method Not Allowed", "", "text/plain");
    return;
  }
  auto message = parse_body(req->body);
  if (!message) {
    respond(out, "400 Bad Request", R"({"error":"invalid json"})", "application/json");
    return;
  }
  std::optional<Json> reply;
  if (message->is_array()) {
    Json replies = Json::array();
    for (const Json& item : *message) {
      if (auto r = handle(*handler, key, item)) replies.push_back(std::move(*r));
    }
    if (!replies.empty()) reply = std::move(replies);
  } else {
    reply = handle(*handler, key, *message);
  }
  if (reply) {
    respond(out, "200 OK", vn::dump_json(*reply), "application/json");
  } else {
    respond(out, "202 Accepted", "", "text/plain");
  }
}

void respond(int fd, std::string_view status, std::string_view body, std::string_view content_type) {
  std::string bytes =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  status, content_type, body.size(), body);
  (void)vn::write_all(fd, bytes);
}

std::optional<Json> handle(ToolHandler& handler, std::string_view key, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end()) return std::nullopt;
  std::string method = vn::json_string(message, "method");

  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = *id;
  if (method == "ping") {
    reply["result"] = Json::object();
  } else if (method == "initialize") {
    Json result = Json::object();
    const Json* version = vn::json_at(message, "/params/protocolVersion");
    result["protocolVersion"] = version ? *version : Json("2025-06-18");
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object();
    result["capabilities"] = std::move(capabilities);
    Json info = Json::object();
    info["name"] = "vendrel";
    info["version"] = "0.2.0";
    result["serverInfo"] = std::move(info);
    reply["result"] = std::move(result);
  } else if (method == "tools/list") {
    Json result = Json::object();
    result["tools"] = handler.tools(key);
    reply["result"] = std::move(result);
  } else if (method == "tools/call") {
    const Json* name = vn::json_at(message, "/params/name");
    const Json* args = vn::json_at(message, "/params/arguments");
    auto outcome = handler.call(
        key, name && name->is_string() ? name->get_ref<const std::string&>() : std::string_view(),
        args ? *args : Json::object());
    Json result = Json::object();
    if (outcome) {
      result["content"] = text_content(vn::dump_json(*outcome));
      result["structuredContent"] = std::move(*outcome);
    } else {
      result["content"] = text_content(outcome.error().full());
      result["isError"] = true;
    }
    reply["result"] = std::move(result);
  } else {
    Json error = Json::object();
    error["code"] = -32601;
    error["message"] = fmt::format("method not found: {}", method);
    reply["error"] = std::move(error);
  }
  return reply;
}

}  // namespace vn_core::mcp
