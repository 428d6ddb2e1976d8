/*
 * Holds the small blocking helpers for running a program and for finding one outside PATH.
 * run_first_line goes through run_with_timeout and cuts the output with first_line;
 * find_in_extra_dirs walks the folders that extra_path_dirs found to exist. Nothing is cached, so
 * a tool installed meanwhile is seen at the next call.
 */
#include "vendrel/settings/setup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"

namespace vendrel::settings::setup {
namespace {

namespace fs = std::filesystem;

// An environment variable as Unicode text: unset or not valid UTF-8 gives the empty text.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !vn::is_valid_utf8(value)) return {};
  return value;
}

// The error code overload keeps a missing or unreadable folder from throwing; it counts as no
// folder.
bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string path_text(const fs::path& path) {
  return vn::lossy_utf8(path.native());
}

}  // namespace

std::optional<std::string> run_with_timeout(const std::optional<fs::path>& dir, std::string_view program,
                                            const std::vector<std::string>& args,
                                            std::chrono::seconds limit) {
  // The reason for a failure is dropped here; callers that must show it use probe directly.
  auto out = vn::process::probe(dir, program, args, limit);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::string first_line(std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(vn::trim(line));
}

std::optional<std::string> run_first_line(std::string_view program, std::string_view arg) {
  auto out = run_with_timeout(std::nullopt, program, {std::string(arg)}, std::chrono::seconds(10));
  if (!out) return std::nullopt;
  return first_line(*out);
}

std::vector<std::string> extra_path_dirs() {
  const std::string home = env_text("HOME");
  std::vector<std::string> dirs;
  // Taken by value because an initializer list's elements are const and could not be moved from.
  for (std::string dir : {home + "/.local/bin", home + "/.claude/local", std::string("/usr/local/bin")}) {
    if (is_dir(dir)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::optional<std::string> find_in_extra_dirs(std::string_view name) {
  for (const auto& dir : extra_path_dirs()) {
    fs::path candidate = fs::path(dir) / name;
    if (vn::is_file(candidate)) return path_text(candidate);
  }
  return std::nullopt;
}

}  // namespace vendrel::settings::setup
