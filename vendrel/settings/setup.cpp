#include "vendrel/settings/setup.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "vn_base/process.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"

#ifndef VN_SOURCE_RESOURCES
#define VN_SOURCE_RESOURCES ""
#endif

namespace vendrel::settings::setup {
namespace {

namespace fs = std::filesystem;

// An environment variable as Unicode text: unset or not valid UTF-8 gives the empty text.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !vn::is_valid_utf8(value)) return {};
  return value;
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string path_text(const fs::path& path) {
  return vn::lossy_utf8(path.native());
}

}  // namespace

vn::Result<std::string> run_probe(const std::optional<fs::path>& dir, std::string_view program,
                                  const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  vn::process::Command cmd({std::string(program)});
  for (const auto& a : args) cmd.arg(a);
  if (dir) cmd.dir(*dir);
  // Its own group: a login shell or script that starts children of its own is stopped whole.
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  vn::process::RunOptions opts;
  opts.timeout = limit;
  // Standard error is not wanted; drained and dropped so that a chatty program never blocks.
  opts.on_stderr = [](std::string_view) { return true; };
  auto out = vn::process::run(std::move(cmd), opts);
  if (!out) return vn::fail("cannot start: {}", out.error().message());
  if (out->timed_out) {
    const auto ms = limit.count();
    return vn::fail(vn::Error(ms % 1000 == 0 ? fmt::format("no answer within {} s", ms / 1000)
                                             : fmt::format("no answer within {} ms", ms),
                              vn::ErrorKind::Timeout));
  }
  if (!out->status.success()) return vn::fail(vn::Error(out->status.describe()));
  if (!vn::is_valid_utf8(out->out)) return vn::fail("printed text that is not UTF-8");
  return std::move(out->out);
}

std::optional<std::string> run_with_timeout(const std::optional<fs::path>& dir, std::string_view program,
                                            const std::vector<std::string>& args,
                                            std::chrono::seconds limit) {
  auto out = run_probe(dir, program, args, limit);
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

std::optional<std::string> which(std::string_view name) {
  std::string path = vn::process::search_path();
  if (!vn::is_valid_utf8(path)) path.clear();
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / name;
      if (is_executable_file(candidate)) return path_text(candidate);
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> extra_path_dirs() {
  const std::string home = env_text("HOME");
  std::vector<std::string> dirs;
  for (std::string dir : {home + "/.local/bin", home + "/.claude/local", std::string("/usr/local/bin")}) {
    if (is_dir(dir)) dirs.push_back(std::move(dir));
  }
  return dirs;
}

std::optional<std::string> find_in_extra_dirs(std::string_view name) {
  for (const auto& dir : extra_path_dirs()) {
    fs::path candidate = fs::path(dir) / name;
    if (is_regular(candidate)) return path_text(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> resources_dir() {
  if (const char* set = std::getenv("VN_RESOURCES")) return fs::path(set);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path installed = exe.parent_path().parent_path() / "share" / "vendrel";
    if (is_dir(installed)) return installed;
  }
  fs::path source = VN_SOURCE_RESOURCES;
  if (!source.empty() && is_dir(source)) return source;
  return std::nullopt;
}

std::optional<fs::path> resource_path(const fs::path& relative) {
  auto dir = resources_dir();
  if (!dir) return std::nullopt;
  fs::path path = *dir / relative;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

}  // namespace vendrel::settings::setup
