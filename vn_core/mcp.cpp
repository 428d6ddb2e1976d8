/*
 * Answers JSON-RPC messages sent as HTTP POSTs to a loopback port, one request per connection.
 * serve() binds the port and starts a detached thread in accept_loop(), which polls the unfinished
 * connections, finds the end of a head with head_size(), reads it with parse_head() and either
 * refuses it there or queues it. A queued request gets its own thread, where serve_request() reads
 * the body and passes it through answer_body(), answer_text() and handle() to the ToolHandler,
 * then writes the answer with respond(). The accept thread and the code that issues tokens share
 * one Tokens list under its mutex; a Grant keeps one token in that list for as long as it lives.
 */
#include "vn_core/mcp.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/peer.hpp"
#include "vn_base/text.hpp"

namespace vn_core::mcp {

namespace {

using vn::Json;

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 8192;
// Hex writes two digits per byte, so a token has exactly kLength characters only while kLength is
// even; admits() indexes that many.
constexpr size_t kTokenBytes = Tokens::kLength / 2;

vn::Result<std::string> random_token() {
  vn::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return vn::fail(vn::last_os_error());
  std::string bytes(kTokenBytes, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted. An early end of file is an error,
  // since the rest of the buffer would stay zero and weaken the token.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vn::fail(vn::last_os_error());
    if (n == 0) return vn::fail("/dev/urandom gave {} of {} bytes", got, kTokenBytes);
    got += static_cast<size_t>(n);
  }
  return vn::hex_encode(bytes);
}

// The first header of that (lower-case) name.
const std::string* header(const Request& req, std::string_view name) {
  // The match is exact because parse_head() has lower-cased the names. The pointer is into req and
  // lives no longer than it.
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
    // next_char() moves pos past the character, so its start is kept first: for "POST /mcp/a" the
    // space is at 4 and the word pushed is bytes 0 to 4. The views point into text.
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

// Changes only A to Z, so the bytes of multi-byte characters stay as they are, whatever the
// locale.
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
    // Tests before multiplying, so n never wraps: with n = 1844674407370955161 a next digit 5
    // still gives UINT64_MAX, while for 6 the bound falls to 1844674407370955160 and the value is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return static_cast<size_t>(n);
}

std::optional<Json> parse_body(std::string_view body) {
  // The parser would skip a byte-order mark; JSON text has none.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Deeper JSON is refused as invalid (vn::kJsonMaxDepth): writing a reply recurses once per level.
  auto v = vn::parse_json(body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// A connection whose request is still arriving, read by the accept thread without blocking.
struct Pending {
  vn::Fd fd;
  // Both time limits count from here, so a client cannot gain time by sending slowly.
  Clock::time_point accepted;
  std::string bytes;  // received so far while the head is incomplete
  // How far head_size() has got in bytes, so that each call goes on after the last whole line.
  HeadScan scan;
  bool ended = false;  // the client closed its side
  // Once the head is in: a request that is answered without running anything, and the body
  // bytes still to be read and dropped before that answer is written.
  std::optional<Response> answer_after_body;
  // Includes the body bytes that arrived together with the head.
  size_t body_got = 0;
  size_t body_len = 0;
};

// Waits for the connection to have data, until `deadline`.
vn::Status wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that a last 0.4 ms waits 1 ms instead of reading as already over. It is
    // worked out again on each pass, which keeps the deadline fixed across interrupted waits.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return vn::fail(vn::Error(fmt::format("not complete within {} s", kRequestTimeout.count()),
                                vn::ErrorKind::Timeout));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or a socket error also ends the wait; the recv() that follows reports it.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return vn::fail(vn::last_os_error());
  }
}

// The body's remaining bytes after `start`, all of them by `deadline`.
vn::Result<std::string> read_body(int fd, std::string start, size_t len, Clock::time_point deadline) {
  // start must be no longer than len, or the resize would cut it; serve_request() trims it first.
  // With len 0 the loop is skipped and nothing is waited for.
  std::string out = std::move(start);
  size_t got = out.size();
  out.resize(len);
  while (got < len) {
    VN_TRY(wait_readable(fd, deadline));
    // The socket is in blocking mode by now, so MSG_DONTWAIT keeps a false wake-up from holding
    // the thread past the deadline; the loop simply waits again.
    ssize_t r = ::recv(fd, out.data() + got, len - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r < 0) return vn::fail(vn::last_os_error());
    if (r == 0) return vn::fail("the stream ended after {} of {} bytes", got, len);
    got += static_cast<size_t>(r);
  }
  return out;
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

// The token is made before the lock is taken, so reading random bytes does not hold up admits().
// One key may have several live tokens, each valid until it is revoked.
vn::Result<std::string> Tokens::issue(std::string key) {
  auto token = random_token();
  if (!token) return vn::fail(std::move(token.error()).context("make an MCP token"));
  std::lock_guard lock(mu_);
  live_.push_back(Entry{std::move(key), *token});
  return token;
}

// An unknown token changes nothing. A request already admitted goes on, because its token is
// checked only once, when its head is complete.
void Tokens::revoke(std::string_view token) {
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const Entry& e) { return e.token == token; });
}

// The exact size check comes first and makes presented kLength characters long, which bounds the
// index below. Each token is compared to its end and the loop does not stop at a match, so the
// time taken does not tell how many characters were right.
bool Tokens::admits(std::string_view key, std::string_view authorization) const {
  static constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() != kScheme.size() + kLength || !authorization.starts_with(kScheme)) return false;
  const std::string_view presented = authorization.substr(kScheme.size());
  std::lock_guard lock(mu_);
  unsigned char found = 0;
  for (const Entry& e : live_) {
    // Any difference leaves a bit set: a wrong key starts diff at 1, and 'a' against 'b' adds 3.
    // Only an entry whose key and token both match ends at 0, so a token is good for its own key
    // alone.
    unsigned char diff = e.key == key ? 0 : 1;
    for (size_t i = 0; i < kLength; ++i) diff |= static_cast<unsigned char>(e.token[i] ^ presented[i]);
    found |= static_cast<unsigned char>(diff == 0);
  }
  return found != 0;
}

size_t Tokens::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

// If no token can be made, the grant is dropped with tokens_ still null and its destructor revokes
// nothing. key and tokens are moved only after the call that uses them.
vn::Result<Grant> Grant::issue(std::shared_ptr<Tokens> tokens, std::string key) {
  Grant grant;
  grant.token_ = VN_TRY(tokens->issue(key));
  grant.key_ = std::move(key);
  grant.tokens_ = std::move(tokens);
  return grant;
}

Grant::Grant(Grant&& o) noexcept
    : tokens_(std::move(o.tokens_)), key_(std::move(o.key_)), token_(std::move(o.token_)) {
  // A null tokens_ marks a grant that owns no token, so the destructor of the moved-from object
  // leaves the token alive for its new owner.
  o.tokens_.reset();
}

Grant& Grant::operator=(Grant&& o) noexcept {
  if (this != &o) {
    // The token held so far must be revoked before it is overwritten, as nothing else would remove
    // it from the list. Without the self check above, assigning a grant to itself would revoke its
    // own token.
    revoke();
    tokens_ = std::move(o.tokens_);
    key_ = std::move(o.key_);
    token_ = std::move(o.token_);
    o.tokens_.reset();
  }
  return *this;
}

Grant::~Grant() {
  revoke();
}

// Dropping tokens_ afterwards makes a second call do nothing.
void Grant::revoke() {
  if (tokens_) tokens_->revoke(token_);
  tokens_.reset();
}

// Gives the size of the head with its closing blank line, nothing while more bytes are needed, or
// an error. For "POST /mcp/a HTTP/1.1\r\n\r\n" the first line takes checked to 22 and the blank
// one to 24, which is returned. The caller must pass the same scan each time, with received only
// ever growing at its end.
vn::Result<std::optional<size_t>> head_size(std::string_view received, bool ended, HeadScan& scan) {
  for (;;) {
    std::string_view rest = received.substr(std::min(scan.checked, received.size()));
    const char* what = scan.lines == 0 ? "read the request line" : "read a header line";
    size_t nl = rest.find('\n');
    size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
    // An unfinished line counts too, so a line without end is refused once it passes the limit,
    // not when its "\n" arrives.
    if (scan.checked + len > kMaxHead)
      return vn::fail(vn::Error(fmt::format("request head over {} bytes", kMaxHead)).context(what));
    // At the end of the stream a line without "\n" is the last line.
    if (nl == std::string_view::npos && !ended) return std::optional<size_t>();
    // Tested only on a whole line, or on the last one at the end of the stream: a multi-byte
    // character split between two reads would otherwise look invalid.
    if (!vn::is_valid_utf8(rest.substr(0, len)))
      return vn::fail("{}: stream did not contain valid UTF-8", what);
    scan.checked += len;
    ++scan.lines;
    if (nl == std::string_view::npos) return std::optional<size_t>(scan.checked);
    // Only a blank line after the first ends the head; a blank first line is taken as the request
    // line.
    if (scan.lines > 1 && vn::trim_end(rest.substr(0, len)).empty())
      return std::optional<size_t>(scan.checked);
  }
}

Request parse_head(std::string_view head) {
  Request req;
  size_t at = head.find('\n');
  std::string_view first = head.substr(0, at);
  std::string_view rest = at == std::string_view::npos ? std::string_view() : head.substr(at + 1);
  while (!rest.empty()) {
    at = rest.find('\n');
    std::string_view l = vn::trim_end(rest.substr(0, at));
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    if (l.empty()) break;
    size_t colon = l.find(':');
    // A line without a colon is skipped and does not spoil the rest of the request.
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(ascii_lower(vn::trim(l.substr(0, colon))),
                             std::string(vn::trim(l.substr(colon + 1))));
  }
  auto parts = words(first);
  // Missing words leave the fields empty; an empty target is then answered with 404 by refusal().
  // Words after the second, such as the HTTP version, are ignored.
  if (parts.size() > 0) req.method = parts[0];
  if (parts.size() > 1) req.target = parts[1];
  // When the header is repeated the first one counts. A missing or malformed value gives 0, so the
  // body is taken to be empty.
  req.content_length = content_length(header(req, "content-length"));
  if (req.content_length > kMaxBody) req.too_large = true;
  return req;
}

vn::Result<uint16_t> serve(uint16_t port, std::shared_ptr<const Tokens> tokens,
                           std::shared_ptr<ToolHandler> handler) {
  // The error number is passed in at once, before another call can change errno. Failures of
  // socket() and listen() are reported as bind errors too.
  auto bind_error = [port](int err) {
    return vn::fail(vn::errno_error(err).context(fmt::format("bind 127.0.0.1:{}", port)));
  };
  vn::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return bind_error(errno);
  // Lets a restarted program take the port again while old connections to it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bind_error(errno);
  if (::listen(sock.get(), SOMAXCONN) != 0) return bind_error(errno);

  // With port 0 the kernel picks a free port, so the real number has to be read back from the
  // socket.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return vn::fail(vn::last_os_error());
  uint16_t actual = ntohs(bound.sin_port);

  // The std::thread constructor reports failure by throwing. The lambda owns the socket, so a
  // thread that cannot start closes it; once started, the detached thread keeps the socket, the
  // tokens and the handler alive.
  try {
    std::thread([sock = std::move(sock), tokens = std::move(tokens), handler = std::move(handler)]() mutable {
      accept_loop(std::move(sock), std::move(tokens), std::move(handler));
    }).detach();
  } catch (const std::system_error& e) {
    return vn::fail(vn::errno_error(e.code().value()).context("start the MCP accept thread"));
  }
  return actual;
}

namespace {

// The answer to a request that runs nothing: too large, not ours, not authorised for its caller
// key or not a POST. None for an authorised POST.
std::optional<Response> refusal(const Request& req, const Tokens& tokens) {
  // The order decides what a caller learns: without a valid token a wrong method gives 401, not
  // 405.
  if (req.too_large) return Response{"413 Payload Too Large", "", "text/plain"};
  if (req.target.size() <= 4 || !req.target.starts_with("/mcp/"))
    return Response{"404 Not Found", "", "text/plain"};
  const std::string* authorization = header(req, "authorization");
  // What follows "/mcp/" is the caller key, so "/mcp/a7" gives "a7". It is compared as sent, with
  // no percent-decoding, and a query string would count as part of it.
  if (!authorization || !tokens.admits(std::string_view(req.target).substr(5), *authorization))
    return Response{"401 Unauthorized", R"({"error":"missing or wrong bearer token"})", "application/json"};
  if (req.method != "POST") return Response{"405 Method Not Allowed", "", "text/plain"};
  return std::nullopt;
}

Json error_reply(const Json& id, int code, std::string message) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  reply["error"] = std::move(error);
  return reply;
}

// The answer's text to one message or batch; none when nothing is to be answered. A batch holds
// at most kMaxBatchCalls messages, and its answer grows to about kMaxBatchAnswer at most: the
// replies that would pass it become short errors.
std::optional<std::string> answer_text(ToolHandler& handler, std::string_view key, const Json& message) {
  if (!message.is_array()) {
    auto reply = handle(handler, key, message);
    if (!reply) return std::nullopt;
    return vn::dump_json(*reply);
  }
  if (message.size() > kMaxBatchCalls) {
    return vn::dump_json(error_reply(
        nullptr, -32600,
        fmt::format("a batch of {} messages; at most {} are served", message.size(), kMaxBatchCalls)));
  }
  // The array is built as text so that its size is known as it grows and each reply can be freed
  // once it is written out.
  std::string out = "[";
  for (const Json& item : message) {
    auto reply = handle(handler, key, item);
    if (!reply) continue;
    std::string text = vn::dump_json(*reply);
    // The 2 stands for the comma and the closing bracket. The message has already been handled by
    // this point; only its reply is replaced, under the same id, and the messages after it still
    // run.
    if (out.size() + text.size() + 2 > kMaxBatchAnswer) {
      text = vn::dump_json(error_reply(
          (*reply)["id"], -32000, fmt::format("the batch's answer would pass {} bytes", kMaxBatchAnswer)));
    }
    if (out.size() > 1) out += ',';
    out += text;
  }
  // Only the opening bracket is there: the batch was empty or held nothing that wants a reply.
  if (out.size() == 1) return std::nullopt;
  out += ']';
  return out;
}

}  // namespace

// The HTTP status tells only whether the body was JSON and whether there is a reply: JSON-RPC
// errors and failed tools go out with 200. The 202 is for messages that handle() gives no reply
// to.
Response answer_body(ToolHandler& handler, std::string_view key, std::string_view body) {
  auto message = parse_body(body);
  if (!message) return Response{"400 Bad Request", R"({"error":"invalid json"})", "application/json"};
  auto answer = answer_text(handler, key, *message);
  if (!answer) return Response{"202 Accepted", "", "text/plain"};
  return Response{"200 OK", std::move(*answer), "application/json"};
}

namespace {

// Serves one authorised POST on a thread of its own: the rest of its body (by the request's
// deadline), then the answer.
void serve_request(vn::Fd conn, Request req, std::string body_start, Clock::time_point accepted,
                   ToolHandler& handler) {
  const int fd = conn.get();
  // Connections are accepted non-blocking for the accept thread. Here the write of a long answer
  // should wait for a slow client rather than fail with EAGAIN, and the send timeout below only
  // works on a blocking socket.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    log_connection_error(vn::last_os_error().context("make the connection blocking"));
    return;
  }
  // A client that stops reading must not hold the thread forever either.
  timeval tv{};
  tv.tv_sec = kSendTimeout.count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  const size_t len = req.content_length;
  // Bytes beyond Content-Length are dropped; the connection closes after one answer, so no second
  // request can follow.
  body_start.resize(std::min(body_start.size(), len));
  // The deadline counts from the accept, so time spent queued for a thread is part of it. If the
  // body fails to arrive, the connection is closed without an answer.
  auto body = read_body(fd, std::move(body_start), len, accepted + kRequestTimeout);
  if (!body) {
    log_connection_error(std::move(body.error()).context("read the body"));
    return;
  }
  Response answer = answer_body(handler, std::string_view(req.target).substr(5), *body);
  // Worked out now, because the body is freed before the answer is written; a slow client would
  // otherwise keep that memory in use during the whole write.
  const bool large = body->size() > kReadBuffer || answer.body.size() > kMaxBody;
  body->clear();
  body->shrink_to_fit();
  respond(fd, answer.status, answer.body, answer.type);
  if (large) {
    // A large request or answer leaves freed memory in this thread's arena; hand it back.
    answer = Response();
    ::malloc_trim(0);
  }
}

// An authorised request whose head is in, waiting for a thread.
struct Ready {
  vn::Fd fd;
  Request req;
  std::string body_start;
  Clock::time_point accepted;
};

// A request being refused gets the longer limit, since its body must still arrive before the
// answer is sent.
Clock::time_point deadline_of(const Pending& p) {
  return p.accepted + (p.answer_after_body ? kRequestTimeout : kHeadTimeout);
}

const char* step_of(const Pending& p) {
  if (p.answer_after_body) return "read the body";
  return p.scan.lines == 0 ? "read the request line" : "read a header line";
}

}  // namespace

// Once set up, this does not return. One thread owns pending and ready, so they need no lock;
// request threads touch only the busy counter and the write end of the wake pipe.
void accept_loop(vn::Fd listener, std::shared_ptr<const Tokens> tokens,
                 std::shared_ptr<ToolHandler> handler) {
  auto fail_start = [](vn::Error e) {
    log_connection_error(std::move(e).context("start the MCP accept loop"));
  };
  // The accept loop below runs until accept4() fails, so a blocking listener would stop this
  // thread as soon as the backlog is empty.
  int lflags = ::fcntl(listener.get(), F_GETFL);
  if (lflags < 0 || ::fcntl(listener.get(), F_SETFL, lflags | O_NONBLOCK) != 0)
    return fail_start(vn::last_os_error());
  // Request threads write a byte here when they end, so that a waiting request gets its turn.
  auto wake = vn::make_pipe();
  if (!wake) return fail_start(std::move(wake.error()));
  auto [wake_in, wake_out_fd] = std::move(*wake);
  ::fcntl(wake_in.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(wake_out_fd.get(), F_SETFL, O_NONBLOCK);
  auto wake_out = std::make_shared<vn::Fd>(std::move(wake_out_fd));
  // Raised only by this thread and lowered by the request threads, so a value read here may be out
  // of date only by being too high, and the limit holds.
  auto busy = std::make_shared<std::atomic<size_t>>(0);

  // A list, because erasing one connection must leave the iterators in polled_pending to the
  // others valid. New ones go to the back, so the front is the oldest.
  std::list<Pending> pending;
  std::deque<Ready> ready;

  auto start = [&](Ready r) {
    // Counted before the thread exists: a quick thread could otherwise subtract first and wrap the
    // counter below zero.
    busy->fetch_add(1);
    try {
      std::thread([r = std::move(r), handler, busy, wake_out]() mutable {
        serve_request(std::move(r.fd), std::move(r.req), std::move(r.body_start), r.accepted, *handler);
        // Lowered before the byte is written, so that the loop finds the free place when it wakes.
        // If the pipe is full the write fails without harm, as the bytes already in it wake the
        // loop.
        busy->fetch_sub(1);
        char byte = 0;
        (void)!::write(wake_out->get(), &byte, 1);
      }).detach();
    } catch (const std::system_error& e) {
      // The request was moved into the lambda that failed to start and is closed with it.
      busy->fetch_sub(1);
      log_connection_error(vn::Error(fmt::format("start a request thread: {}", e.what())));
    }
  };
  // The socket is still non-blocking here, so a client that does not read cannot hold up the
  // accept thread. The caller erases p afterwards, which closes the connection.
  auto finish_body = [&](Pending& p) {
    respond(p.fd.get(), p.answer_after_body->status, p.answer_after_body->body, p.answer_after_body->type);
  };

  std::vector<pollfd> polled;
  std::vector<std::list<Pending>::iterator> polled_pending;
  for (;;) {
    while (!ready.empty() && busy->load() < kMaxConnections) {
      start(std::move(ready.front()));
      ready.pop_front();
    }
    // Every request thread taken: new clients wait in the listen backlog.
    const bool accepting = ready.empty() && busy->load() < kMaxConnections;
    polled.clear();
    polled_pending.clear();
    // The order is fixed: 0 is the wake pipe, 1 the listener, and pending connection i is at i +
    // 2.
    polled.push_back({wake_in.get(), POLLIN, 0});
    // poll() skips a descriptor of -1 and leaves its revents at 0, so the indexes stay the same
    // while no clients are accepted.
    polled.push_back({accepting ? listener.get() : -1, POLLIN, 0});
    auto next_deadline = Clock::time_point::max();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      polled.push_back({it->fd.get(), POLLIN, 0});
      polled_pending.push_back(it);
      next_deadline = std::min(next_deadline, deadline_of(*it));
    }
    // With nothing pending there is no deadline, and the wait lasts until a client or the pipe
    // wakes it.
    int timeout = -1;
    if (next_deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - Clock::now()).count();
      // A deadline already past, say -3 ms, becomes 0, and one 90 s away becomes 60 s; waking
      // early only runs the loop once more.
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    }
    int n = ::poll(polled.data(), polled.size(), timeout);
    // An interrupted poll goes on below: all revents are still 0 from the push_back calls, so only
    // the deadlines are checked.
    if (n < 0 && errno != EINTR) {
      log_connection_error(vn::last_os_error().context("wait for MCP clients"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }

    if (polled[0].revents) {
      char drain[256];
      // The pipe is emptied fully, or the next poll would return at once. Several finished threads
      // may share one wake-up.
      while (::read(wake_in.get(), drain, sizeof drain) > 0) {
      }
    }

    for (size_t i = 0; i < polled_pending.size(); ++i) {
      if (!polled[i + 2].revents) continue;
      auto it = polled_pending[i];
      Pending& p = *it;
      char buf[kReadBuffer];
      size_t room = sizeof buf;
      if (p.answer_after_body) {
        // Above zero here, since a connection whose body is complete has been erased; a recv() of
        // 0 therefore does mean that the client closed its side.
        room = std::min(room, p.body_len - p.body_got);
      } else {
        // One byte over the limit may be read so that head_size() can see the excess. A head still
        // incomplete holds at most kMaxHead bytes, so room is at least 1.
        room = std::min(room, kMaxHead + 1 - p.bytes.size());
      }
      ssize_t r = ::recv(p.fd.get(), buf, room, MSG_DONTWAIT);
      if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (r < 0) {
        log_connection_error(vn::last_os_error().context(step_of(p)));
        pending.erase(it);
        continue;
      }
      if (p.answer_after_body) {
        if (r == 0) {
          log_connection_error(
              vn::Error(fmt::format("the stream ended after {} of {} bytes", p.body_got, p.body_len))
                  .context("read the body"));
          pending.erase(it);
          continue;
        }
        p.body_got += static_cast<size_t>(r);
        if (p.body_got == p.body_len) {
          finish_body(p);
          pending.erase(it);
        }
        continue;
      }
      if (r == 0) {
        // Not an error yet: head_size() accepts a last line without "\n" once the stream has
        // ended.
        p.ended = true;
      } else {
        p.bytes.append(buf, static_cast<size_t>(r));
      }
      auto end = head_size(p.bytes, p.ended, p.scan);
      if (!end) {
        log_connection_error(end.error());
        pending.erase(it);
        continue;
      }
      if (!*end) continue;
      Request req = parse_head(std::string_view(p.bytes).substr(0, **end));
      std::string body_start = p.bytes.substr(**end);
      // An oversized body is not waited for: with a length of 0 the 413 goes out at once.
      size_t len = req.too_large ? 0 : req.content_length;
      if (auto refused = refusal(req, *tokens)) {
        p.answer_after_body = std::move(*refused);
        p.body_len = len;
        p.body_got = std::min(body_start.size(), len);
        // The head is no longer needed, and body_start is a copy, so the buffer can go while the
        // body is counted.
        p.bytes = std::string();
        // The body of a refused request is read and dropped before the answer, so that the
        // client is not reset while it still sends.
        if (p.body_got == p.body_len) {
          finish_body(p);
          pending.erase(it);
        } else if (p.ended) {
          log_connection_error(
              vn::Error(fmt::format("the stream ended after {} of {} bytes", p.body_got, p.body_len))
                  .context("read the body"));
          pending.erase(it);
        }
        continue;
      }
      // Only queued here; the top of the next round starts it if a thread is free, before the next
      // poll. The descriptor is moved out first, so erasing the entry does not close it.
      ready.push_back(Ready{std::move(p.fd), std::move(req), std::move(body_start), p.accepted});
      pending.erase(it);
    }

    // Checked after the reads, so a request completed in this round is not timed out. Connections
    // that are late are closed without an answer.
    const auto now = Clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (deadline_of(*it) > now) {
        ++it;
        continue;
      }
      auto limit = it->answer_after_body ? kRequestTimeout : kHeadTimeout;
      log_connection_error(
          vn::Error(fmt::format("not complete within {} s", limit.count()), vn::ErrorKind::Timeout)
              .context(step_of(*it)));
      it = pending.erase(it);
    }

    if (accepting && polled[1].revents) {
      // A bounded number per round, so that the heads already waiting are read in between.
      for (int k = 0; k < 64; ++k) {
        // SOCK_CLOEXEC keeps programs started by this process from inheriting the connection.
        int raw = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (raw < 0) {
          // Out of descriptors or memory: accepting again at once would spin.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          break;
        }
        // Only the workbench's own user is served: a token seen on another process's command line
        // is worth nothing to anyone else. Refused before a byte of the request is read.
        vn::Fd conn(raw);
        auto uid = vn::loopback_peer_uid(conn.get());
        // A peer whose user cannot be found out is refused just like a wrong one.
        if (!uid) {
          log_connection_error(std::move(uid.error()).context("refused a connection: who connected"));
          continue;
        }
        if (*uid != ::geteuid()) {
          log_connection_error(vn::Error(fmt::format("refused a connection from user {}", *uid)));
          continue;
        }
        // Clients that take their time with the head give way to new ones: the oldest goes.
        if (pending.size() >= kMaxPendingHeads) pending.pop_front();
        // Connections whose refused bodies are still being read count towards the limit as well.
        // The iterators in polled_pending are not used again before the next round rebuilds them.
        pending.push_back(Pending{.fd = std::move(conn), .accepted = Clock::now()});
      }
    }
  }
}

// Content-Length is in bytes. status and content_type go into the head as they are, so they must
// hold no line breaks. The descriptor stays open: closing it is left to its owner.
void respond(int fd, std::string_view status, std::string_view body, std::string_view content_type) {
  std::string bytes =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  status, content_type, body.size(), body);
  (void)vn::write_all(fd, bytes);
}

std::optional<Json> handle(ToolHandler& handler, std::string_view key, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  // A message without an id gets no reply and is not carried out either, so a tools/call sent that
  // way does not reach the handler. An id of null counts as present and is echoed.
  if (id == message.end()) return std::nullopt;
  std::string method = vn::json_string(message, "method");

  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = *id;
  if (method == "ping") {
    reply["result"] = Json::object();
  } else if (method == "initialize") {
    Json result = Json::object();
    // The client's own protocol version is sent back unchecked; the fixed one is used only when it
    // names none.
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
    // A missing or non-string name reaches the handler as an empty string and missing arguments as
    // an empty object, so the handler has to judge them.
    auto outcome = handler.call(
        key, name && name->is_string() ? name->get_ref<const std::string&>() : std::string_view(),
        args ? *args : Json::object());
    Json result = Json::object();
    if (outcome) {
      // The text is written before the next line moves the value out of outcome; the other way
      // round it would be empty.
      result["content"] = text_content(vn::dump_json(*outcome));
      result["structuredContent"] = std::move(*outcome);
    } else {
      // A failed tool is still a JSON-RPC result, marked with isError and carrying the message as
      // text; the error member is kept for unknown methods.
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
