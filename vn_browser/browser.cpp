// Starting a browser container, its CDP calls and captures, its processes, its removal, and the
// live view.
#include "vn_browser/browser.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "vn_base/encoding.hpp"
#include "vn_base/orphans.hpp"
#include "vn_base/process_path.hpp"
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

constexpr const char* kQuitting = "the workbench is quitting";

// Starts and removals still running, and whether the process is ending. A normal exit of the
// process stops the starts in flight (at their next step) and waits for them and for the
// removals, then removes what is still on this process's record of containers: a browser
// started or dropped just before the end leaves no container behind.
struct Lifetimes {
  std::mutex mu;
  std::condition_variable cv;
  int starts = 0;
  int removals = 0;
  bool quitting = false;
};

// Removes the container now and takes its name off the record once it is gone (a failure that
// leaves it keeps the name there, for the exit and the guardian to try again).
void remove_now(const std::string& id_or_name, const std::string& name) {
  auto removed = run_docker({"rm", "-f", id_or_name});
  if (removed || removed.error().full().find("No such container") != std::string::npos) {
    vn::process::release_container(name);
  }
}

void finish_at_exit();

Lifetimes& lifetimes() {
  // Never destroyed: the exit handler and late threads may still use it.
  static Lifetimes* l = [] {
    auto* made = new Lifetimes();
    std::atexit(finish_at_exit);
    return made;
  }();
  return *l;
}

void finish_at_exit() {
  Lifetimes& l = lifetimes();
  {
    std::unique_lock lock(l.mu);
    l.quitting = true;
    l.cv.wait_for(lock, 15s, [&] { return l.starts == 0; });
    l.cv.wait_for(lock, 20s, [&] { return l.removals == 0; });
  }
  const auto left = vn::process::registered_containers();
  if (left.empty()) return;
  std::vector<std::string> args = {"rm", "-f"};
  args.insert(args.end(), left.begin(), left.end());
  if (run_docker(args)) {
    for (const auto& name : left) vn::process::release_container(name);
  }
}

// One start in flight: counted while it runs, told when the process is ending.
class StartTicket {
 public:
  StartTicket() {
    Lifetimes& l = lifetimes();
    std::lock_guard lock(l.mu);
    ++l.starts;
  }
  ~StartTicket() {
    Lifetimes& l = lifetimes();
    std::lock_guard lock(l.mu);
    --l.starts;
    l.cv.notify_all();
  }
  StartTicket(const StartTicket&) = delete;
  StartTicket& operator=(const StartTicket&) = delete;
  bool quitting() const {
    Lifetimes& l = lifetimes();
    std::lock_guard lock(l.mu);
    return l.quitting;
  }
};

// Removes the container when a start fails after it was put on the record, whatever the step:
// by its id once `docker run` gave it, else by its name (which no other start uses).
class ContainerGuard {
 public:
  explicit ContainerGuard(std::string name) : name_(std::move(name)) {}
  ~ContainerGuard() {
    if (!name_.empty()) remove_now(id_.empty() ? name_ : id_, name_);
  }
  void set_id(std::string id) { id_ = std::move(id); }
  void release() { name_.clear(); }

 private:
  std::string name_;
  std::string id_;
};

}  // namespace

void remove_container_in_background(std::string id_or_name, std::string name) {
  Lifetimes& l = lifetimes();
  {
    std::lock_guard lock(l.mu);
    ++l.removals;
  }
  std::thread([id_or_name = std::move(id_or_name), name = std::move(name), &l] {
    remove_now(id_or_name, name);
    std::lock_guard lock(l.mu);
    --l.removals;
    l.cv.notify_all();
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
  StartTicket ticket;
  VN_TRY(ensure_image());
  if (ticket.quitting()) return vn::fail("{}", kQuitting);
  const std::string key = owner();
  const std::string nonce = vn::hex_encode(vn::random_bytes(4));
  std::string name = key.empty() ? fmt::format("vn-browser-{}-{}", id, nonce)
                                 : fmt::format("vn-browser-{}-{}-{}", key, id, nonce);
  // On the record (and the guardian's list) before it exists: however this process ends from
  // here on, the container goes with it.
  if (auto docker = vn::process::which("docker")) vn::process::register_container(*docker, name);
  ContainerGuard guard(name);
  std::vector<std::string> run = {"run", "-d", "--rm", "--name", name};
  if (!key.empty()) {
    run.emplace_back("--label");
    run.push_back(fmt::format("{}={}", kOwnerLabel, key));
  }
  // Only the live view's port is published (to this machine's loopback, behind its token); CDP
  // is reached through `docker exec`.
  for (const char* arg : {"-p", "127.0.0.1::6080", "--add-host", "host.docker.internal:host-gateway",
                          "--shm-size", "512m", kImage}) {
    run.emplace_back(arg);
  }
  std::string container = VN_TRY(run_docker_with_input(run, std::nullopt, true));
  container = container.substr(0, container.find_first_of(" \t\r\n"));
  guard.set_id(container);
  if (ticket.quitting()) return vn::fail("{}", kQuitting);

  uint16_t vnc_port =
      VN_TRY(docker_port(container, fault() == StartFault::PortLookup ? "9999/tcp" : "6080/tcp"));

  auto since = std::chrono::steady_clock::now();
  std::string ws_url;
  for (;;) {
    if (ticket.quitting()) return vn::fail("{}", kQuitting);
    if (auto body = devtools_get(container, "/json/list")) {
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
  // The page's path on Chromium's port; the connection goes through a pipe of its own.
  auto path = cdp::ws_target(ws_url);
  if (!path) return vn::fail("connect to Chromium (CDP): not a WebSocket address: {}", ws_url);
  auto pipe = open_devtools(fault() == StartFault::Connect ? "vn-browser-no-such-container" : container);
  if (!pipe) return std::unexpected(std::move(pipe.error()).context("connect to Chromium (CDP)"));

  auto [tx, rx] = vn::channel<std::string>();
  auto pending = std::make_shared<cdp::Pending>();
  auto captured = std::make_shared<cdp::CapturedBox>();
  auto opened = cdp::start_socket_thread_on(std::move(*pipe), *path, std::move(rx), pending, captured);
  if (!opened) return std::unexpected(std::move(opened.error()).context("connect to Chromium (CDP)"));
  auto browser = VN_TRY(
      enable(std::move(name), container, vnc_port, std::move(tx), std::move(pending), std::move(captured)));
  // From here the browser owns the container.
  browser->owns_container_ = true;
  guard.release();
  return browser;
}

vn::Result<std::shared_ptr<Browser>> Browser::connect(std::string name, std::string_view ws_url,
                                                      uint16_t vnc_port, bool owns_container) {
  // Set up now, not during the exit of the process: a drop at exit still finds it.
  (void)lifetimes();
  auto [tx, rx] = vn::channel<std::string>();
  auto pending = std::make_shared<cdp::Pending>();
  auto captured = std::make_shared<cdp::CapturedBox>();
  if (auto opened = cdp::start_socket_thread(ws_url, std::move(rx), pending, captured); !opened) {
    if (owns_container) remove_container_in_background(name, name);
    return std::unexpected(std::move(opened.error()).context("connect to Chromium (CDP)"));
  }
  auto b = enable(name, "", vnc_port, std::move(tx), std::move(pending), std::move(captured));
  if (!b) {
    if (owns_container) remove_container_in_background(name, name);
    return b;
  }
  (*b)->owns_container_ = owns_container;
  return b;
}

vn::Result<std::shared_ptr<Browser>> Browser::enable(std::string name, std::string container_id,
                                                     uint16_t vnc_port, vn::Sender<std::string> outgoing,
                                                     std::shared_ptr<cdp::Pending> pending,
                                                     std::shared_ptr<cdp::CapturedBox> captured) {
  std::shared_ptr<Browser> b(new Browser());
  b->name_ = std::move(name);
  b->container_id_ = std::move(container_id);
  b->outgoing_ = std::move(outgoing);
  b->pending_ = std::move(pending);
  b->captured_ = std::move(captured);
  b->vnc_port_ = vnc_port;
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
  if (owns_container_) remove();
}

void Browser::remove() {
  if (removed_.exchange(true)) return;
  remove_container_in_background(container_id_.empty() ? name_ : container_id_, name_);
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
  auto ps = run_docker({"exec", container_id_.empty() ? name_ : container_id_, "ps", "-eo", "comm"});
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
  VN_TRY(run_docker_with_input({"exec", "-i", container_id_.empty() ? name_ : container_id_, "live-start.sh"},
                               password + "\n"));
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
  VN_TRY(run_docker({"exec", container_id_.empty() ? name_ : container_id_, "live-stop.sh"}));
  std::lock_guard lock(live_mu_);
  live_.reset();
  return {};
}

std::optional<std::string> Browser::live() const {
  std::lock_guard lock(live_mu_);
  return live_;
}

}  // namespace vn_browser
