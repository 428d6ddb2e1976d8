/*
 * Runs the docker command line under a time limit and turns its output into plain answers for the
 * tests. bridge_gateway and container_exists go through run_text, where a failed command and an
 * empty output look the same. engine_missing and owned_containers run a command directly where
 * that difference matters. The start lock is separate: a file lock between processes that lives as
 * long as the returned descriptor.
 */
#include "support/docker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_browser/browser.hpp"

namespace vn_browser::test {

using namespace std::chrono_literals;

std::string run_text(std::vector<std::string> argv) {
  auto out = vn::process::run(vn::process::Command(std::move(argv)), {.timeout = 60s});
  if (!out || !out->status.success()) return {};
  return std::string(vn::trim(out->out));
}

std::optional<std::string> engine_missing() {
  auto out = vn::process::run(vn::process::Command({"docker", "info", "--format", "{{.ServerVersion}}"}),
                              {.timeout = 30s});
  if (!out) return fmt::format("docker cannot be run: {:#}", out.error());
  if (!out->status.success())
    return fmt::format("the Docker engine is not running (scripts/agent_browser.sh up starts it as root): {}",
                       vn::trim(out->err));
  // Either image will do: with kImage present nothing needs building, and otherwise the build
  // needs its base.
  if (run_text({"docker", "image", "inspect", kImage, "--format", "{{.Id}}"}).empty() &&
      run_text({"docker", "image", "inspect", "debian:bookworm-slim", "--format", "{{.Id}}"}).empty())
    return "no base image debian:bookworm-slim (scripts/agent_browser.sh up makes it)";
  return std::nullopt;
}

std::string bridge_gateway() {
  std::string gateway =
      run_text({"docker", "network", "inspect", "bridge", "--format", "{{(index .IPAM.Config 0).Gateway}}"});
  if (!gateway.empty()) return gateway;
  std::string bridge = run_text({"docker", "network", "inspect", "bridge", "--format",
                                 R"({{index .Options "com.docker.network.bridge.name"}})"});
  if (bridge.empty()) bridge = "docker0";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    // An interface may be listed without an address, so the null check must come before sa_family
    // is read.
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || bridge != at->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) gateway = text;
    break;
  }
  ::freeifaddrs(list);
  return gateway;
}

bool container_exists(const std::string& name) {
  // Docker's name filter is a pattern that also matches parts of names; without ^ and $ "web"
  // would find "web2".
  return !run_text({"docker", "ps", "-a", "-q", "--filter", fmt::format("name=^{}$", name)}).empty();
}

std::optional<std::vector<std::string>> owned_containers(const std::string& key) {
  auto out = vn::process::run(
      vn::process::Command({"docker", "ps", "-a", "--filter", fmt::format("label={}={}", kOwnerLabel, key),
                            "--format", "{{.Names}}"}),
      {.timeout = 60s});
  // No answer is nullopt, while an engine that lists no containers gives an empty vector.
  if (!out || !out->status.success()) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = vn::trim(rest.substr(0, nl));
    if (!line.empty()) names.emplace_back(line);
    // "a\nb" leaves "b" after the first round; with no newline left, the rest becomes empty and
    // the loop ends.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return names;
}

vn::Fd browser_start_lock(const std::filesystem::path& dir) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile, which would otherwise hold
  // the lock after this one closes.
  vn::Fd lock(::open((dir / "browser-start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock) {
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return lock;
}

}  // namespace vn_browser::test
