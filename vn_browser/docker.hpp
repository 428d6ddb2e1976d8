// What the component's own files share beyond its public header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/process.hpp"
#include "vn_browser/browser.hpp"

namespace vn_browser {

// Chromium's DevTools port inside the container, on its loopback only.
inline constexpr int kDevtoolsPort = 9222;

// run_docker with bytes for the command's standard input (secrets go this way, never as
// arguments). With `own_group`, the command runs in a process group on this process's record
// (vn_base/orphans.hpp), so that it ends with this process however that ends.
vn::Result<std::string> run_docker_with_input(const std::vector<std::string>& args,
                                              std::optional<std::string> input, bool own_group = false);

// The WebSocket address of the first page target in a /json/list body; nothing when that target
// has none (a later page target is not taken) or there is no page target.
std::optional<std::string> page_address(std::string_view body);

// A byte stream to Chromium's DevTools port inside a container: `docker exec -i` running socat
// there, its standard input and output one end of a socket pair whose other end is `stream`.
// The stream ends when the container does; dropping the carrier kills it.
struct DevtoolsPipe {
  vn::Fd stream;
  vn::process::Child carrier;
};
vn::Result<DevtoolsPipe> open_devtools(std::string_view container);
// One GET on Chromium's DevTools HTTP inside the container, through open_devtools; read as
// http_get reads.
vn::Result<std::string> devtools_get(std::string_view container, std::string_view path);
// The request and the reply of http_get on a connected stream; `host` is the Host header.
vn::Result<std::string> http_exchange(int fd, std::string_view host, std::string_view path,
                                      const HttpLimits& limits);

// Removes a container (by its id, or its name while the id is not known) on a thread of its own,
// then takes its name off this process's record of containers; the caller never waits for
// docker. A normal exit of the process waits for it.
void remove_container_in_background(std::string id_or_name, std::string name);

}  // namespace vn_browser
