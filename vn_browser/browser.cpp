// Starting a browser container, its CDP calls and captures, its processes, its removal, and the
// live view.
#include "vn_browser/browser.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_browser/cdp.hpp"
#include "vn_browser/docker.hpp"
#include "vn_browser/testing.hpp"

namespace vn_browser {

using namespace std::chrono_literals;

namespace testing {
namespace {
std::atomic<StartFault> g_fault{StartFault::None};
}
void set_start_fault(StartFault fault) {
  g_fault = fault;
}
}  // namespace testing

namespace {

using testing::StartFault;

StartFault fault() {
  return testing::g_fault.load();
}

// Removes the container when a start fails after `docker run`, whatever the step.
class ContainerGuard {
 public:
  explicit ContainerGuard(std::string name) : name_(std::move(name)) {}
  ~ContainerGuard() {
    if (!name_.empty()) (void)run_docker({"rm", "-f", name_});
  }
  void release() { name_.clear(); }

 private:
  std::string name_;
};

}  // namespace

namespace {

// Removals still running. A normal exit of the process waits for them (up to 20 s), so that a
// browser dropped just before the end does not leave its container behind.
struct Removals {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

Removals& removals() {
  // Never destroyed: the exit handler and late threads may still use it.
  static Removals* r = [] {
    auto* made = new Removals();
    std::atexit([] {
      Removals& r = removals();
      std::unique_lock lock(r.mu);
      r.cv.wait_for(lock, 20s, [&] { return r.running == 0; });
    });
    return made;
  }();
  return *r;
}

}  // namespace

void remove_container_in_background(std::string name) {
  Removals& r = removals();
  {
    std::lock_guard lock(r.mu);
    ++r.running;
  }
  std::thread([name = std::move(name), &r] {
    (void)run_docker({"rm", "-f", name});
    std::lock_guard lock(r.mu);
    --r.running;
    r.cv.notify_all();
  }).detach();
}

std::optional<std::string> page_address(std::string_view body) {
  auto list = vn::parse_json(body);
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& target : *list) {
    if (!target.is_object()) continue;
    auto type = target.find("type");
    if (type == target.end() || !type->is_string() || type->get_ref<const std::string&>() != "page") continue;
    auto url = target.find("webSocketDebuggerUrl");
    if (url != target.end() && url->is_string()) return url->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

vn::Result<std::shared_ptr<Browser>> Browser::start(std::string_view id) {
  VN_TRY(ensure_image());
  std::string name = fmt::format("vn-browser-{}", id);
  (void)run_docker({"rm", "-f", name});
  // The container is removed on every failure from here on (a run that fails may still have
  // created it).
  ContainerGuard guard(name);
  VN_TRY(run_docker({"run", "-d", "--rm", "--name", name, "-p", "127.0.0.1::9223", "-p", "127.0.0.1::6080",
                     "--add-host", "host.docker.internal:host-gateway", "--shm-size", "512m", kImage}));

  uint16_t cdp_port = VN_TRY(docker_port(name, fault() == StartFault::PortLookup ? "9999/tcp" : "9223/tcp"));
  uint16_t vnc_port = VN_TRY(docker_port(name, "6080/tcp"));

  auto since = std::chrono::steady_clock::now();
  std::string ws_url;
  for (;;) {
    if (auto body = http_get(cdp_port, "/json/list")) {
      if (auto url = page_address(*body); url && fault() != StartFault::ChromiumWait) {
        ws_url = std::move(*url);
        break;
      }
    }
    if (fault() == StartFault::ChromiumWait || std::chrono::steady_clock::now() - since > 30s) {
      return vn::fail("Chromium did not start in the browser container");
    }
    std::this_thread::sleep_for(250ms);
  }
  if (fault() == StartFault::Connect) ws_url = "ws://127.0.0.1:1/devtools/page/none";

  auto browser = VN_TRY(connect(name, ws_url, cdp_port, vnc_port, false));
  // From here the browser owns the container.
  browser->owns_container_ = true;
  guard.release();
  return browser;
}

vn::Result<std::shared_ptr<Browser>> Browser::connect(std::string name, std::string_view ws_url,
                                                      uint16_t cdp_port, uint16_t vnc_port,
                                                      bool owns_container) {
  // Set up now, not during the exit of the process: a drop at exit still finds it.
  (void)removals();
  auto [tx, rx] = vn::channel<std::string>();
  auto pending = std::make_shared<cdp::Pending>();
  auto captured = std::make_shared<cdp::CapturedBox>();
  if (auto opened = cdp::start_socket_thread(ws_url, std::move(rx), pending, captured); !opened) {
    if (owns_container) remove_container_in_background(name);
    return std::unexpected(std::move(opened.error()).context("connect to Chromium (CDP)"));
  }
  std::shared_ptr<Browser> b(new Browser());
  b->name_ = std::move(name);
  b->outgoing_ = std::move(tx);
  b->pending_ = std::move(pending);
  b->captured_ = std::move(captured);
  b->cdp_port_ = cdp_port;
  b->vnc_port_ = vnc_port;
  b->owns_container_ = owns_container;
  bool bad_enable = fault() == StartFault::Enable;
  for (const char* method : {"Page.enable", "Network.enable", "Runtime.enable", "Log.enable"}) {
    std::string m = bad_enable ? std::string(method) + "Nowhere" : method;
    VN_TRY(b->call(m, vn::Json::object()));
  }
  return b;
}

Browser::~Browser() {
  // Dropping the sender ends the socket thread with a closing handshake.
  outgoing_ = vn::Sender<std::string>();
  if (owns_container_) remove_container_in_background(name_);
}

vn::Result<vn::Json> Browser::call(std::string_view method, vn::Json params) {
  vn::expect_off_window_thread(fmt::format("CDP call {}", method));
  int64_t id = next_id_.fetch_add(1);
  auto [tx, rx] = vn::reply_channel<cdp::Reply>();
  {
    std::lock_guard lock(pending_->mu);
    pending_->calls.insert_or_assign(id, std::move(tx));
  }
  auto forget = [&] {
    std::lock_guard lock(pending_->mu);
    pending_->calls.erase(id);
  };
  if (!outgoing_.send(cdp::command_frame(id, method, params))) {
    forget();
    return vn::fail("{}", cdp::kConnectionClosed);
  }
  auto reply = rx.recv_timeout(kCallTimeout);
  if (!reply) {
    forget();
    return vn::fail("{}: timed out", method);
  }
  if (!reply->has_value()) return vn::fail("{}: {}", method, reply->error());
  return std::move(**reply);
}

std::vector<Request> Browser::requests() const {
  std::lock_guard lock(captured_->mu);
  return {captured_->data.requests.begin(), captured_->data.requests.end()};
}

std::vector<ConsoleLine> Browser::console() const {
  std::lock_guard lock(captured_->mu);
  return {captured_->data.console.begin(), captured_->data.console.end()};
}

uint64_t Browser::loads() const {
  std::lock_guard lock(captured_->mu);
  return captured_->data.loads;
}

std::vector<std::string> Browser::processes() const {
  std::vector<std::string> out;
  auto ps = run_docker({"exec", name_, "ps", "-eo", "comm"});
  if (!ps) return out;
  std::string_view rest = *ps;
  bool header = true;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    out.emplace_back(vn::trim(line));
  }
  return out;
}

// The live view.

vn::Result<std::string> Browser::live_start() {
  // 64 random bits, as 16 lower-case hex digits.
  std::string password = vn::hex_encode(vn::random_bytes(8));
  VN_TRY(run_docker_with_input({"exec", "-i", name_, "live-start.sh"}, password + "\n"));
  auto since = std::chrono::steady_clock::now();
  while (!http_get(vnc_port_, "/vnc.html")) {
    if (std::chrono::steady_clock::now() - since > 10s) return vn::fail("live view did not start");
    std::this_thread::sleep_for(200ms);
  }
  {
    std::lock_guard lock(live_mu_);
    live_ = password;
  }
  return fmt::format(
      "http://127.0.0.1:{}/vnc.html?autoconnect=1&resize=scale&password={}&path=websockify%3Ftoken%3D{}",
      vnc_port_, password, password);
}

vn::Status Browser::live_stop() {
  VN_TRY(run_docker({"exec", name_, "live-stop.sh"}));
  std::lock_guard lock(live_mu_);
  live_.reset();
  return {};
}

std::optional<std::string> Browser::live() const {
  std::lock_guard lock(live_mu_);
  return live_;
}

}  // namespace vn_browser
