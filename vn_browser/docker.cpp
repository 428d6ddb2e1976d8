// The `docker` runner, the port lookup, the image, the small HTTP reader (on loopback, or through
// `docker exec` to Chromium's DevTools inside a container) and the containers' owner.
#include "vn_browser/docker.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "vn_base/encoding.hpp"
#include "vn_base/hash.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_browser/browser.hpp"

namespace vn_browser {

namespace {

constexpr const char* kDockerfile =
    R"file(# vendrel agent browser: Chromium headful on a virtual display (Xvfb).
# CDP stays on the container's loopback (127.0.0.1:9222), reached through docker exec and socat;
# x11vnc + websockify/noVNC (6080) are started only for a live view.
FROM debian:bookworm-slim
RUN apt-get update \
    && apt-get install -y --no-install-recommends \
       chromium xvfb x11vnc novnc websockify socat fonts-noto fonts-noto-cjk ca-certificates procps \
    && rm -rf /var/lib/apt/lists/*
COPY entrypoint.sh live-start.sh live-stop.sh /usr/local/bin/
RUN chmod +x /usr/local/bin/*.sh && useradd -m vn
USER vn
ENV DISPLAY=:99
EXPOSE 6080
ENTRYPOINT ["/usr/local/bin/entrypoint.sh"]
)file";

// "localhost" inside the browser is the user's machine: Docker's alias for the host, which the
// container's start adds (--add-host host.docker.internal:host-gateway). Nothing listens for
// CDP beyond the container's loopback: whoever may run `docker exec` in the container (the
// workbench's user) reaches it, no other container and no other local user does. The container
// lives as long as Chromium.
constexpr const char* kEntrypoint = R"file(#!/bin/sh
# Starts the display and Chromium, CDP on 127.0.0.1:9222 only. Width/height from $VN_SIZE (1280x800).
set -e
SIZE="${VN_SIZE:-1280x800}"
Xvfb :99 -screen 0 "${SIZE}x24" -nolisten tcp &
sleep 0.5
chromium \
  --test-type \
  --no-sandbox \
  --disable-gpu \
  --disable-dev-shm-usage \
  --no-first-run \
  --no-default-browser-check \
  --user-data-dir=/tmp/profile \
  --remote-debugging-address=127.0.0.1 \
  --remote-debugging-port=9222 \
  --window-position=0,0 \
  --window-size="$(echo "$SIZE" | tr x ,)" \
  --start-maximized \
  "--host-resolver-rules=MAP localhost host.docker.internal" \
  about:blank &
wait "$!"
)file";

// The password comes on standard input, never as an argument (every local user can read
// arguments through ps): it goes into files only the user vn can read. x11vnc checks its first
// 8 characters (all that VNC authentication uses); websockify admits only a WebSocket whose
// path carries the whole password as its token.
constexpr const char* kLiveStart = R"file(#!/bin/sh
# Starts the live view: x11vnc on the display (password on standard input) and noVNC on 6080.
set -e
umask 077
IFS= read -r PW
# A view already running makes way for this one and its new password.
/usr/local/bin/live-stop.sh
n=0
while pgrep -x x11vnc >/dev/null || pgrep -f websockify >/dev/null; do
  n=$((n + 1))
  [ "$n" -lt 50 ] || break
  sleep 0.1
done
printf '%s\n' "$PW" >/tmp/vncpass
printf '%s: localhost:5900\n' "$PW" >/tmp/vnctokens
x11vnc -display :99 -passwdfile /tmp/vncpass -forever -shared -rfbport 5900 -localhost -quiet -bg -o /tmp/x11vnc.log
websockify --web /usr/share/novnc --token-plugin TokenFile --token-source /tmp/vnctokens 6080 >/tmp/websockify.log 2>&1 &
)file";

constexpr const char* kLiveStop = R"file(#!/bin/sh
# Stops the live view (VNC server and websocket proxy).
pkill -x x11vnc || true
pkill -f websockify || true
rm -f /tmp/vncpass /tmp/vnctokens
)file";

std::string trimmed(std::string_view bytes) {
  return std::string(vn::trim(vn::lossy_utf8(bytes)));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Whether the reply in `buf` is complete by its Content-Length.
bool complete_by_length(std::string_view buf) {
  auto blank = buf.find("\r\n\r\n");
  if (blank == std::string_view::npos) return false;
  size_t after = buf.size() - blank - 4;
  std::string_view head = buf.substr(0, blank);
  size_t pos = 0;
  while (pos <= head.size()) {
    auto nl = head.find('\n', pos);
    std::string line =
        lower_ascii(head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (line.starts_with("content-length:")) {
      auto n = parse_unsigned(vn::trim(std::string_view(line).substr(15)));
      return n && *n <= after;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> image_files() {
  return {{"Dockerfile", kDockerfile},
          {"entrypoint.sh", kEntrypoint},
          {"live-start.sh", kLiveStart},
          {"live-stop.sh", kLiveStop}};
}

vn::Result<std::string> run_docker_with_input(const std::vector<std::string>& args,
                                              std::optional<std::string> input, bool own_group) {
  vn::process::Command cmd({"docker"});
  for (const auto& a : args) cmd.arg(a);
  // A command that makes a container runs in a group on this process's record: should this
  // process be killed meanwhile, its guardian ends the command before it removes the container.
  cmd.new_group = own_group;
  cmd.stop_if_orphaned = own_group;
  // Every docker command has a time limit; an image build downloads a browser and its fonts.
  bool build = !args.empty() && args.front() == "build";
  auto limit = build ? std::chrono::milliseconds(std::chrono::minutes(30)) : std::chrono::milliseconds(120'000);
  auto out = vn::process::run(cmd, {.input = std::move(input), .timeout = limit});
  if (!out) {
    return std::unexpected(std::move(out.error()).context("run docker (is Docker installed and running?)"));
  }
  if (out->timed_out) return vn::fail("docker {}: timed out", args.empty() ? "" : args.front());
  if (!out->status.success()) {
    return vn::fail("docker {}: {}", args.empty() ? "" : args.front(), trimmed(out->err));
  }
  return trimmed(out->out);
}

vn::Result<std::string> run_docker(const std::vector<std::string>& args) {
  return run_docker_with_input(args, std::nullopt);
}

std::optional<uint16_t> parse_port_output(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto colon = line.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto n = parse_unsigned(line.substr(colon + 1));
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

vn::Result<uint16_t> docker_port(std::string_view container, std::string_view spec) {
  auto out = VN_TRY(run_docker({"port", std::string(container), std::string(spec)}));
  auto port = parse_port_output(out);
  if (!port) return vn::fail("no host port for {}", spec);
  return *port;
}

vn::Status ensure_image() {
  if (run_docker({"image", "inspect", kImage, "--format", "{{.Id}}"})) return {};
  // A private folder (mkdtemp, mode 0700), removed with its files whatever happens below.
  auto dir = VN_TRY(vn::TempDir::create("vn-browser-build"));
  for (const auto& [file, contents] : image_files()) {
    VN_TRY(vn::write_file_atomic(dir.path() / file, contents, 0644));
  }
  VN_TRY(run_docker({"build", "-q", "-t", kImage, dir.path().string()}));
  return {};
}

namespace {

// Waits until `fd` is ready for `events` or `deadline` passes (false then).
vn::Result<bool> ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return vn::fail(vn::last_os_error());
    }
    if (n > 0) return true;
  }
}

}  // namespace

vn::Result<std::string> http_exchange(int fd, std::string_view host, std::string_view path,
                                      const HttpLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limits.deadline;
  const auto whole_seconds = std::chrono::ceil<std::chrono::seconds>(limits.deadline).count();
  auto late = [&] { return vn::fail("GET {}: no whole reply within {} s", path, whole_seconds); };

  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host);
  for (std::string_view rest = request; !rest.empty();) {
    if (!VN_TRY(ready(fd, POLLOUT, deadline))) return late();
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return vn::fail(vn::last_os_error());
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }

  // Each wait for more is bounded by the idle limit, the whole reply by the deadline and the size
  // cap: a peer that sends a byte now and then, or without end, is given up.
  std::string buf;
  char chunk[8192];
  for (;;) {
    const auto idle_until = std::chrono::steady_clock::now() + limits.idle;
    if (!VN_TRY(ready(fd, POLLIN, std::min(deadline, idle_until)))) {
      if (std::chrono::steady_clock::now() >= deadline) return late();
      if (buf.empty()) return vn::fail(vn::errno_error(EAGAIN));
      break;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (buf.empty()) return vn::fail(vn::last_os_error());
      break;
    }
    if (buf.size() + static_cast<size_t>(n) > limits.max_bytes) {
      return vn::fail("GET {}: reply larger than {} bytes", path, limits.max_bytes);
    }
    buf.append(chunk, static_cast<size_t>(n));
    if (complete_by_length(buf)) break;
  }

  std::string text = vn::lossy_utf8(buf);
  if (!text.starts_with("HTTP/1.1 200") && !text.starts_with("HTTP/1.0 200")) {
    std::string_view first = std::string_view(text).substr(0, text.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    return vn::fail("GET {}: {}", path, first);
  }
  auto blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return std::string();
  auto next = text.find("\r\n\r\n", blank + 4);
  return text.substr(blank + 4, next == std::string::npos ? std::string::npos : next - blank - 4);
}

vn::Result<std::string> http_get(uint16_t port, std::string_view path, const HttpLimits& limits) {
  vn::expect_off_window_thread(fmt::format("GET {}", path));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); rc != 0) {
    return vn::fail("{}", ::gai_strerror(rc));
  }
  vn::Fd sock;
  vn::Error last("no address for 127.0.0.1");
  for (addrinfo* a = found; a; a = a->ai_next) {
    vn::Fd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      last = vn::last_os_error();
      continue;
    }
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = vn::last_os_error();
      continue;
    }
    sock = std::move(s);
    break;
  }
  ::freeaddrinfo(found);
  if (!sock) return vn::fail(std::move(last));
  return http_exchange(sock.get(), fmt::format("127.0.0.1:{}", port), path, limits);
}

vn::Result<DevtoolsPipe> open_devtools(std::string_view container) {
  vn::process::Command cmd({"docker", "exec", "-i", std::string(container), "socat", "-",
                            fmt::format("TCP:127.0.0.1:{}", kDevtoolsPort)});
  cmd.in = vn::process::Stdio::Socket;
  cmd.out = vn::process::Stdio::Socket;
  cmd.err = vn::process::Stdio::Null;
  auto child = vn::process::Child::spawn(cmd);
  if (!child)
    return std::unexpected(std::move(child.error()).context("run docker (is Docker installed and running?)"));
  DevtoolsPipe pipe;
  pipe.stream = child->take_stdin();
  pipe.carrier = std::move(*child);
  return pipe;
}

vn::Result<std::string> devtools_get(std::string_view container, std::string_view path) {
  vn::expect_off_window_thread(fmt::format("GET {}", path));
  auto pipe = VN_TRY(open_devtools(container));
  // Chromium answers at once; the time goes to `docker exec`, which can take seconds when the
  // machine is busy.
  return http_exchange(pipe.stream.get(), fmt::format("127.0.0.1:{}", kDevtoolsPort), path,
                       {.deadline = std::chrono::seconds(10)});
}

// ---- Whose containers these are.

namespace {

std::mutex& owner_mutex() {
  static std::mutex mu;
  return mu;
}
std::string& owner_slot() {
  static std::string* key = new std::string();
  return *key;
}

}  // namespace

void set_owner(std::string key) {
  std::lock_guard lock(owner_mutex());
  owner_slot() = std::move(key);
}

std::string owner() {
  std::lock_guard lock(owner_mutex());
  return owner_slot();
}

std::string owner_key(uint64_t uid, const std::filesystem::path& data_folder) {
  // 48 bits of a plain hash: two data folders share a key by accident with a chance of 2^-48, and
  // only someone who may use the container engine (and so may do anything with its containers)
  // could aim at one. A digest through OpenSSL would cost every start some 3 MB of its library's
  // pages for this name alone.
  return fmt::format("{:012x}", vn::stable_hash(fmt::format("{}\n{}", uid, data_folder.native())) >> 16);
}

vn::Result<size_t> remove_strays() {
  const std::string key = owner();
  if (key.empty()) return size_t{0};
  auto listed = VN_TRY(run_docker({"ps", "-a", "--filter", fmt::format("label={}={}", kOwnerLabel, key),
                                   "--format", "{{.ID}} {{.Names}}"}));
  // Read after the list: a container this process makes is on its record before it exists.
  const auto ours = vn::process::registered_containers();
  std::vector<std::string> args = {"rm", "-f"};
  std::string_view rest = listed;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = vn::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto space = line.find(' ');
    if (line.empty() || space == std::string_view::npos) continue;
    std::string_view id = line.substr(0, space);
    std::string_view name = vn::trim(line.substr(space + 1));
    if (std::ranges::find(ours, name) != ours.end()) continue;
    args.emplace_back(id);
  }
  if (args.size() == 2) return size_t{0};
  VN_TRY(run_docker(args));
  return args.size() - 2;
}

}  // namespace vn_browser
