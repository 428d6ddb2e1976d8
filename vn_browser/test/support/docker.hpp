// The real Docker engine for the agent browser's tests: whether it can be used here, what its
// command line prints, and the lock that lets one test process of the build start Chromium at a
// time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vn_base/fd.hpp"

namespace vn_browser::test {

// A program's standard output, trimmed; empty when it could not run, failed or took over 60 s.
std::string run_text(std::vector<std::string> argv);
// Why the agent browser cannot run here (no Docker engine, no image to start from), or nothing.
std::optional<std::string> engine_missing();
// The address of this machine on Docker's default bridge network (where a container's
// host-gateway leads): the network's configured gateway, or, where the engine reports none (as
// some engine versions do for the default bridge), the IPv4 address of the bridge's interface.
// Empty when neither can be read.
std::string bridge_gateway();
// Whether `docker ps -a` lists a container of that exact name.
bool container_exists(const std::string& name);
// The names of the containers (running or not) that carry the owner label with `key`; nullopt
// when Docker gives no answer.
std::optional<std::vector<std::string>> owned_containers(const std::string& key);
// Waits for, takes and gives the lock on browser-start.lock in `dir` (the browser component's
// build folder), held until the descriptor closes: Chromium's start is heavy, and several at once
// on a loaded machine could outlast the start's limit. An invalid descriptor where the file
// cannot be opened.
vn::Fd browser_start_lock(const std::filesystem::path& dir);

}  // namespace vn_browser::test
