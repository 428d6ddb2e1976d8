// The PATH children are started with, when it is still being worked out as threads start: the
// user's login shell is asked for it at start-up, and answers while the window opens.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace vn::process {

// A PATH for children that is still being worked out while threads already run: until it is
// known, every child started (and inherited_env()) and every call of search_path() waits for it;
// once known, it stands in for this process's PATH. An empty (invalid) future takes it back.
void set_pending_path(std::shared_future<std::string> path);
// Whether a PATH given to set_pending_path is not known yet (a caller on the window's thread then
// leaves what needs it to the background).
bool path_pending();
// The PATH programs are searched in and children get: the pending one once it is known (waiting
// for it), else this process's.
std::string search_path();
// The first absolute entry of search_path() that holds `name` as an executable regular file (links
// followed), as text (invalid UTF-8 replaced). Relative and empty entries are skipped: what they
// find depends on the current folder. A PATH that is not valid UTF-8 finds nothing.
std::optional<std::string> which(std::string_view name);

}  // namespace vn::process
