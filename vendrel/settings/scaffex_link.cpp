/*
 * Finds the registration key of a folder and remembers it. A lookup tries the shared map first; on
 * a miss it runs the tool, cuts the output down to one word and stores the result, so later
 * lookups need no process.
 */
#include "vendrel/settings/scaffex_link.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "vendrel/settings/setup.hpp"

namespace vendrel::scaffex_link {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kWhereLimit{5};

// The process-wide cache: folder → key (none = not registered, or no answer was had).
struct Registrations {
  std::mutex lock;
  std::map<fs::path, std::optional<std::string>> entries;
};

// The map is built on the first call, which C++ makes safe even when several threads arrive
// together.
Registrations& registrations() {
  static Registrations r;
  return r;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<std::string> parse_where(std::string_view output) {
  if (output.starts_with("not registered")) return std::nullopt;
  size_t begin = 0;
  while (begin < output.size() && is_space(output[begin])) ++begin;
  size_t end = begin;
  while (end < output.size() && !is_space(output[end])) ++end;
  std::string_view word = output.substr(begin, end - begin);
  // "acme/site (active)" gives "acme/site"; "error: none" stops at "error:", which has no slash,
  // and blank output leaves an empty word.
  if (word.empty() || word.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(word);
}

std::optional<std::string> project_registration(const fs::path& folder) {
  auto& cache = registrations();
  {
    std::lock_guard guard(cache.lock);
    // The result is copied before the guard lets go, so a store from another thread cannot change
    // it midway.
    if (auto it = cache.entries.find(folder); it != cache.entries.end()) return it->second;
  }
  std::optional<std::string> key;
  if (auto program = setup::which("scaffex")) {
    if (auto out = setup::run_with_timeout(folder, *program, {"where"}, kWhereLimit)) key = parse_where(*out);
  }
  std::lock_guard guard(cache.lock);
  cache.entries[folder] = key;
  return key;
}

}  // namespace vendrel::scaffex_link
