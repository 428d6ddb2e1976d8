// The companion tool's registration of a folder: `scaffex where` run in the folder names the
// client/name key it is registered under. Answers are cached per folder for the whole process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vendrel::scaffex_link {

// The key in an output of `scaffex where`: its first white-space-separated word when there is one,
// it holds "/", and the output does not begin with "not registered".
std::optional<std::string> parse_where(std::string_view output);

// The registration key of `folder`, cached per folder (paths compared component by component),
// a "none" answer included. On a miss runs `scaffex where` in the folder (5 s limit, its group
// killed at the limit; only the standard output of a clean exit counts; no `scaffex` on PATH
// gives none). The cache's lock is never held while the tool runs, so two misses for one folder
// both run it and the later answer stays. Blocks up to 5 s: never call it on the main thread.
std::optional<std::string> project_registration(const std::filesystem::path& folder);

}  // namespace vendrel::scaffex_link
