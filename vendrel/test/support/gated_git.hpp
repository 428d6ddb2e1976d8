// A git that is as slow as a test wants, without a clock: tests that must see what the window
// does while git works hold it at a gate (a file) and let it go when they are ready.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/test_env.hpp"

namespace vendrel::test {

// The first executable `name` on PATH; `name` itself when there is none.
inline std::filesystem::path program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const auto candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return name;
}

// Writes `bin`/git, which hands every call to the real git, except that one asking for a
// repository's top level (the first thing adding a project asks) waits while the file `gate`
// exists, after making `gate`.waiting to say so.
inline void write_gated_git(const std::filesystem::path& bin, const std::filesystem::path& gate) {
  write_script(bin / "git", fmt::format(R"(case " $* " in
  *" --show-toplevel "*)
    if [ -e '{0}' ]; then
      : > '{0}.waiting'
      n=0
      while [ -e '{0}' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done
    fi ;;
esac
exec '{1}' "$@"
)",
                                        gate.string(), program_on_path("git").string()));
}

}  // namespace vendrel::test
