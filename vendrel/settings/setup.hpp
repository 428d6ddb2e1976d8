// Small process and path helpers that the setup checks, the start-up's PATH import and the
// engine pages share: run a program within a time limit, find programs on PATH and in the
// well-known extra folders, and find the application's resources folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrel::setup {

// Runs `program` (a name looked up on PATH, or a path) with `args` in `dir` (the current folder
// when absent), with standard input and error on the null device, in a process group of its own.
// Gives its standard output when it exits by itself with status 0 within `limit`; a program that
// cannot start, fails, prints invalid UTF-8 or outlives the limit gives nothing (at the limit its
// whole group is killed). Blocks: call it off the main thread. Its output travels through a pipe,
// never through a file.
std::optional<std::string> run_with_timeout(const std::optional<std::filesystem::path>& dir,
                                            std::string_view program, const std::vector<std::string>& args,
                                            std::chrono::seconds limit);

// The first line of `program arg`'s output, without its line end and trimmed; an empty output
// gives the empty text. Limit 10 s.
std::optional<std::string> run_first_line(std::string_view program, std::string_view arg);

// The first PATH entry (absolute entries only) holding `name` as a regular file with an execute
// bit, links followed.
std::optional<std::string> which(std::string_view name);

// ~/.local/bin, ~/.claude/local and /usr/local/bin, those that exist as folders, in this order.
// Without HOME the first two are looked for under "/".
std::vector<std::string> extra_path_dirs();

// The first folder of extra_path_dirs() holding `name` as a regular file (no execute bit needed).
std::optional<std::string> find_in_extra_dirs(std::string_view name);

// VN_RESOURCES when set (as it is, whether or not it exists); else share/vendrel beside the
// executable's folder (<exe>/../share/vendrel); else the source tree's resources folder; each of
// the last two only when it exists as a folder.
std::optional<std::filesystem::path> resources_dir();

// `relative` under resources_dir(), when it exists (file or folder, links followed).
std::optional<std::filesystem::path> resource_path(const std::filesystem::path& relative);

}  // namespace vendrel::setup
