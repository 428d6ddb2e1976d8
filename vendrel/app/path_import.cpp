/*
 * Builds the program's PATH from bundled folders, a login shell's answer, the inherited PATH and
 * extra folders, in that order of precedence. import_path sets PATH at once without the shell's
 * part, then returns a thread that waits for the shell and publishes the complete path through
 * set_pending_path; the environment itself is not changed again. build_path does the same join in
 * one blocking call.
 */
#include "vendrel/app/path_import.hpp"

#include <cstdlib>
#include <future>
#include <unordered_set>

#include "vendrel/settings/setup.hpp"
#include "vn_base/process_path.hpp"
#include "vn_base/text.hpp"
#include "vn_core/paths.hpp"

namespace vendrel::app {
namespace {

// Splits at every ':' (empty pieces included).
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  // "a::b" gives "a", "" and "b", and an empty text gives one empty piece. The pieces point into
  // the caller's text.
  while (true) {
    size_t colon = text.find(':');
    pieces.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return pieces;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> marker_path(std::string_view output) {
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.starts_with(kPathMarker)) {
      line.remove_prefix(kPathMarker.size());
      // The first marker line decides: an empty PATH there ends the search without a result.
      if (line.empty()) return std::nullopt;
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

vn::Result<vn::process::Child> start_login_shell(const std::string& shell) {
  // The leading newline puts the marker at the start of a line even when a start-up file printed
  // text without ending it.
  vn::process::Command cmd({shell, "-ilc", "printf '\\n__TARROWIND_PATH__%s\\n' \"$PATH\""});
  cmd.in = vn::process::Stdio::Null;
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Pipe;
  // Its own group: a login shell that starts children of its own is stopped whole.
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;
  return vn::process::Child::spawn(cmd);
}

std::optional<std::string> login_shell_answer(vn::process::Child& shell, std::chrono::seconds limit) {
  vn::process::RunOptions opts;
  opts.timeout = limit;
  // Standard error is not wanted; drained and dropped so that a chatty start-up file never blocks.
  opts.on_stderr = [](std::string_view) { return true; };
  auto out = vn::process::communicate(shell, opts);
  if (!out || out->timed_out || !out->status.success() || !vn::is_valid_utf8(out->out)) return std::nullopt;
  return marker_path(out->out);
}

std::optional<std::string> login_shell_path(const std::string& shell, std::chrono::seconds limit) {
  auto started = start_login_shell(shell);
  if (!started) return std::nullopt;
  return login_shell_answer(*started, limit);
}

std::string build_path(const PathSources& sources) {
  std::optional<std::string> shell_path;
  if (sources.login_shell) shell_path = login_shell_path(*sources.login_shell, sources.shell_limit);
  return join_path(sources, shell_path);
}

std::string join_path(const PathSources& sources, const std::optional<std::string>& shell_path) {
  std::vector<std::string> candidates = sources.bundle_dirs;
  if (shell_path) {
    for (auto entry : split_colons(*shell_path)) candidates.emplace_back(entry);
  }
  std::string tail = sources.old_path;
  tail += ':';
  for (size_t i = 0; i < sources.extra_dirs.size(); ++i) {
    if (i) tail += ':';
    tail += sources.extra_dirs[i];
  }
  // An empty old PATH leaves an empty first piece here, which the loop below drops.
  for (auto entry : split_colons(tail)) candidates.emplace_back(entry);

  std::string path;
  // Views into candidates, which must not change while this set is in use.
  std::unordered_set<std::string_view> kept;
  for (const auto& entry : candidates) {
    // Only absolute entries stay, each at its first place: /a/bin, then /usr/bin:/a/bin:. from the
    // shell and /usr/bin:/bin from the old PATH give /a/bin:/usr/bin:/bin.
    if (entry.empty() || entry.front() != '/' || !kept.insert(entry).second) continue;
    if (!path.empty()) path += ':';
    path += entry;
  }
  return path;
}

std::optional<std::jthread> import_path() {
  // The mark is set below and inherited by child processes, so PATH is not extended twice.
  if (std::getenv("TARROWIND_PATH_READY")) return std::nullopt;
  PathSources sources;
  for (const char* dir : {"node/bin", "bin"}) {
    if (auto found = vn_core::paths::resource_path(dir))
      sources.bundle_dirs.push_back(vn::lossy_utf8(found->native()));
  }
  if (const char* old = std::getenv("PATH"); old && vn::is_valid_utf8(old)) sources.old_path = old;
  sources.extra_dirs = settings::setup::extra_path_dirs();
  // A login shell takes tens to hundreds of milliseconds to read its start-up files: it answers while the
  // window opens. It starts with the environment this process started with.
  std::optional<vn::process::Child> shell;
  if (!std::getenv("TERM")) {
    const char* name = std::getenv("SHELL");
    if (auto started = start_login_shell(name ? name : "/bin/zsh")) shell = std::move(*started);
  }
  ::setenv("PATH", join_path(sources, std::nullopt).c_str(), 1);
  ::setenv("TARROWIND_PATH_READY", "1", 1);
  if (!shell) return std::nullopt;
  std::promise<std::string> whole;
  vn::process::set_pending_path(whole.get_future().share());
  // The caller must keep this thread: destroying it joins, which can block until the shell answers
  // or its limit passes.
  return std::jthread(
      [sources = std::move(sources), shell = std::move(*shell), whole = std::move(whole)]() mutable {
        // Without an answer this yields the PATH already set, so those waiting on the future still
        // get a usable value.
        whole.set_value(join_path(sources, login_shell_answer(shell, sources.shell_limit)));
      });
}

}  // namespace vendrel::app
