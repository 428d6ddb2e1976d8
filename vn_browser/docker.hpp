// What the component's own files share beyond its public header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"

namespace vn_browser {

// run_docker with bytes for the command's standard input (secrets go this way, never as
// arguments).
vn::Result<std::string> run_docker_with_input(const std::vector<std::string>& args,
                                              std::optional<std::string> input);

// The WebSocket address of the first page target in a /json/list body; nothing when that target
// has none (a later page target is not taken) or there is no page target.
std::optional<std::string> page_address(std::string_view body);

// Removes a container on a thread of its own; the caller never waits for docker.
void remove_container_in_background(std::string name);

}  // namespace vn_browser
