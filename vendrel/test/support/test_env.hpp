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

// Whether the process is gone (or only a zombie nobody has reaped yet).
bool process_gone(pid_t pid);

// Waits until `done` holds or `limit` passes; gives whether it held.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace vendrel::test
