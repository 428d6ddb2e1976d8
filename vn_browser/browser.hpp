// The agent browser: one Chromium per session, headful on a virtual display inside a Docker
// container built from an image this component writes itself, driven over the Chrome DevTools
// Protocol through one WebSocket, and shown to the user through noVNC when asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_base/error.hpp"
#include "vn_base/json.hpp"

namespace vn_browser {

// The image every browser container runs.
inline constexpr const char* kImage = "vn-browser:3";
// The label every browser container carries: whose it is (owner_key), so that the next start of
// the same workbench finds what an earlier one left.
inline constexpr const char* kOwnerLabel = "vendrel.owner";
// How many requests and console lines a browser keeps (the newest).
inline constexpr size_t kMaxRequests = 500;
inline constexpr size_t kMaxConsole = 500;
// How long one CDP command may wait for its reply.
inline constexpr std::chrono::seconds kCallTimeout{30};

// One captured network request.
struct Request {
  std::string request_id;
  std::string method = "GET";
  std::string url;
  // CDP timestamp in seconds (the browser's monotonic clock).
  double started = 0;
  std::optional<int64_t> status;
  // Whole milliseconds from `started` to the end of loading.
  std::optional<int64_t> ms;

  bool operator==(const Request&) const = default;
};

// One captured console call, log entry or uncaught exception.
struct ConsoleLine {
  std::string level;
  std::string text;

  bool operator==(const ConsoleLine&) const = default;
};

// What the CDP socket thread records, oldest first.
struct Captured {
  std::deque<Request> requests;
  std::deque<ConsoleLine> console;
  // "Page.loadEventFired" events seen.
  uint64_t loads = 0;
};

// The bounds of one HTTP GET: each wait for more bytes (`idle`: what was received by then is the
// reply, or the system's error when nothing was), the whole exchange (`deadline`) and the reply's
// size (`max_bytes`).
struct HttpLimits {
  std::chrono::milliseconds idle{3000};
  std::chrono::milliseconds deadline{5000};
  size_t max_bytes = 4u << 20;
};

// Runs `docker` with the arguments: its standard output, trimmed, on exit status 0; else
// "docker {first argument}: {standard error, trimmed}"; "run docker (is Docker installed and
// running?)" when it cannot be started.
vn::Result<std::string> run_docker(const std::vector<std::string>& args);
// The host port Docker published for a container's port ("6080/tcp"): the number after the last
// colon of the first line of `docker port`; "no host port for {spec}" when there is none.
vn::Result<uint16_t> docker_port(std::string_view container, std::string_view spec);
// The number `docker port` printed, read as above (nullopt when there is none).
std::optional<uint16_t> parse_port_output(std::string_view output);
// Builds the image unless it exists.
vn::Status ensure_image();
// The four files the image is built from, in the order they are written: (file name, contents).
std::vector<std::pair<std::string, std::string>> image_files();
// One HTTP/1.1 GET on 127.0.0.1:port; the body of a 200 reply, else "GET {path}: {status line}";
// "GET {path}: no whole reply within {} s" past the deadline, "GET {path}: reply larger than {}
// bytes" past the size cap.
vn::Result<std::string> http_get(uint16_t port, std::string_view path, const HttpLimits& limits = {});

// Whose containers this process starts: every container carries kOwnerLabel with this key (none
// while it is empty). Set once at start-up.
void set_owner(std::string key);
std::string owner();
// The key of a user's workbench on a data folder: 12 hex digits of a hash of both.
std::string owner_key(uint64_t uid, const std::filesystem::path& data_folder);
// Removes every container labelled with this process's owner key that no browser of this process
// made (left by an earlier run that was killed with its guardian); gives how many.
vn::Result<size_t> remove_strays();

// The file for the n-th screenshot in `folder`: "{unix ms}-{n:04}.png".
std::filesystem::path shot_path(const std::filesystem::path& folder, uint64_t n);
// Whether a URL points at the user's own machine: about: pages, and http(s) or ws(s) addresses
// (read as an address bar reads one without a scheme) whose host is localhost or a name under
// .localhost, an IPv4 literal in 127.0.0.0/8 or the IPv6 loopback, with no user name before it.
// Read with a URI parser; an address a browser could read otherwise is not local.
bool is_local(std::string_view url);

namespace cdp {
struct Pending;
struct CapturedBox;
}  // namespace cdp

class Browser {
 public:
  // Builds the image when it is missing, starts a container of its own, waits for Chromium and
  // connects to its first page through `docker exec` (CDP is published on no port). Blocking.
  // The container is named "vn-browser-{owner key}-{id}-{8 random hex digits}" (without the key
  // while none is set), a name no other start uses, carries the owner label, and is on this
  // process's record of containers (vn_base/orphans.hpp) before `docker run` starts. A start
  // that fails after that, or that finds this process quitting, removes it.
  static vn::Result<std::shared_ptr<Browser>> start(std::string_view id);

  // Connects to a page's WebSocket address over TCP (tests use it with a fake peer) and enables
  // the page, network, runtime and log domains. With `owns_container`, dropping the browser
  // removes the container `name`.
  static vn::Result<std::shared_ptr<Browser>> connect(std::string name, std::string_view ws_url,
                                                      uint16_t vnc_port, bool owns_container);

  // Dropping the last reference closes the connection and removes the container on a thread
  // of its own: the dropping thread never waits for docker.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  const std::string& name() const { return name_; }
  // The id `docker run` printed (empty for a browser made by connect).
  const std::string& container_id() const { return container_id_; }
  uint16_t vnc_port() const { return vnc_port_; }
  // Removes the container now, by its id, on a thread of its own (once; a normal exit waits for
  // it), even while other threads still hold the browser.
  void remove();

  // Runs one CDP command and waits for its reply (at most kCallTimeout).
  vn::Result<vn::Json> call(std::string_view method, vn::Json params);
  // Copies of what was captured, oldest first.
  std::vector<Request> requests() const;
  std::vector<ConsoleLine> console() const;
  uint64_t loads() const;
  // The processes in the container (`ps -eo comm`), empty on any failure.
  std::vector<std::string> processes() const;

  // Page actions.
  vn::Result<vn::Json> evaluate(std::string_view expression);
  std::string current_url();
  vn::Result<std::string> navigate(std::string_view url);
  vn::Result<std::string> click(std::string_view target);
  vn::Status type_text(std::string_view field, std::string_view text);
  vn::Result<std::string> read_page(size_t limit);
  vn::Status screenshot(const std::filesystem::path& path);
  vn::Status set_mobile(bool on);

  // Live view: starts the VNC server and noVNC in the container and returns the address that
  // opens it; stops them again.
  vn::Result<std::string> live_start();
  vn::Status live_stop();
  // The live view's password while it runs.
  std::optional<std::string> live() const;

 private:
  Browser() = default;
  // The browser over an open connection, its domains enabled.
  static vn::Result<std::shared_ptr<Browser>> enable(std::string name, std::string container_id,
                                                     uint16_t vnc_port, vn::Sender<std::string> outgoing,
                                                     std::shared_ptr<cdp::Pending> pending,
                                                     std::shared_ptr<cdp::CapturedBox> captured);

  std::string name_;
  std::string container_id_;
  vn::Sender<std::string> outgoing_;
  std::shared_ptr<cdp::Pending> pending_;
  std::shared_ptr<cdp::CapturedBox> captured_;
  std::atomic<int64_t> next_id_{1};
  mutable std::mutex live_mu_;
  std::optional<std::string> live_;
  uint16_t vnc_port_ = 0;
  bool owns_container_ = false;
  std::atomic<bool> removed_{false};
};

}  // namespace vn_browser
