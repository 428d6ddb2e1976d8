// fuzz-libs: vn_git
// What git prints, or anything in its place (a wrapper, a broken pipe, output cut short): every
// reader of git's output runs to its end, and every path it names is bytes of the output, whole.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "vn_git/internal.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool holds(std::string_view out, std::string_view piece) {
  return out.find(piece) != std::string_view::npos;
}

// A path comes from one NUL-separated piece: it never holds a NUL itself.
bool holds_path(std::string_view out, std::string_view path) {
  return path.find('\0') == std::string_view::npos && holds(out, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace in = vn_git::internal;
  std::string_view out(reinterpret_cast<const char*>(data), size);

  for (const auto& f : in::parse_status(out)) {
    check(!f.path.bytes().empty() && holds_path(out, f.path.bytes()));
    check(f.index != '?');
  }

  std::set<std::string> seen;
  for (const auto& c : in::parse_diff_changes(out)) {
    check(c.status.size() == 1 && static_cast<unsigned char>(c.status[0]) < 0x80);
    check(holds_path(out, c.path.bytes()));
    check(seen.insert(c.path.bytes()).second);
  }

  for (const auto& [status, path] : in::parse_commit_files(out)) {
    check(status.size() == 1);
    check(holds_path(out, path.bytes()));
  }

  for (const auto& e : in::parse_log(out)) {
    for (const std::string* field : {&e.hash, &e.subject, &e.author}) {
      check(field->find('\x1f') == std::string::npos && field->find('\n') == std::string::npos);
      check(holds(out, *field));
    }
  }

  auto [left, right] = in::parse_left_right(out);
  if (left != 0 || right != 0) check(!out.empty());

  for (const auto& folder : in::parse_worktree_list(out)) check(holds_path(out, folder.native()));
  return 0;
}
