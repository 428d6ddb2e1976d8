// Small helpers for the application's tests: environment variables set for one scope, fake
// programs written into a folder, and a wait for a process to be gone.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vn_base/fs.hpp"

namespace vendrel::test {

// Sets (or with nullopt unsets) variables and puts the old values back when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a file (its folders made as needed) with the given mode.
inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  (void)vn::write_file_atomic(path, text, mode);
  ::chmod(path.c_str(), mode);
}

// An executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

// The companion tool's stand-in, `scaffex`, written as `dir`/tool/scaffex with a layers folder
// of `layers` beside it and linked as `bin`/scaffex; the app runs it with FAKE_DIR=`dir`.
// "folder|arguments" of every run go to `dir`/runs; `where` answers from `dir`/links (the folder
// itself or the repository a worktree belongs to), which `link` fills.
void write_fake_scaffex(const std::filesystem::path& dir, const std::filesystem::path& bin,
                        const std::vector<std::string>& layers);

// A fake `gh` in `bin`: it writes its arguments, one a line, to `bin`/gh-argv and prints the new
// pull request's address, https://github.com/acme/shop/pull/7.
inline void write_fake_gh(const std::filesystem::path& bin) {
  write_script(bin / "gh",
               "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/gh-argv\"\n"
               "echo https://github.com/acme/shop/pull/7\n");
}

// The user's shell for tests that run zsh: zsh on this PATH, else /usr/bin/zsh.
std::string zsh_path();

// A fake `claude` for one test: `script` written as dir/bin/claude and put first on PATH, its log
// folder dir/log (FAKE_CLAUDE_LOG), and the data folder, HOME and working folder dir/work inside
// `dir`, with the agent browser's switch unset. Gives the log folder.
inline std::filesystem::path use_fake_claude(ScopedEnv& env, const std::filesystem::path& dir,
                                             const std::string& script) {
  const auto log = dir / "log";
  std::filesystem::create_directories(log);
  std::filesystem::create_directories(dir / "work");
  write_script(dir / "bin" / "claude", script);
  const char* path = std::getenv("PATH");
  env.set("PATH", (dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"))
      .set("FAKE_CLAUDE_LOG", log.string())
      .set("VN_DATA_DIR", (dir / "data").string())
      .set("HOME", dir.string())
      .set("VN_AGENT_BROWSER", std::nullopt);
  return log;
}

// Whether the process is gone (or only a zombie nobody has reaped yet).
bool process_gone(pid_t pid);

// Waits until `done` holds or `limit` passes, asking every `every`; gives whether it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit,
              std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace vendrel::test
