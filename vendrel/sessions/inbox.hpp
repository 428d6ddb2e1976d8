// The inbox: one entry per open session of every project, classified by what it needs of the
// user, with a one-line summary of what its bot last said.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vn_core::store {
class Store;
}

namespace vendrel::view {

enum class InboxKind : uint8_t { NeedsYou = 0, Failed = 1, Running = 2, Done = 3 };

// The inbox page's section title of a kind: "Needs you", "Failed", "Running", "Done".
const char* inbox_kind_title(InboxKind kind);

struct InboxEntry {
  std::string project;  // empty when the project is not found
  std::string session_name;
  std::string text;
  int64_t session = 0;
  int64_t time = 0;  // Unix seconds
  bool is_new = false;
  InboxKind kind = InboxKind::Done;
};

// Needs-you first, then failed, running, done; newest first within a kind. Use it with a stable
// sort, so entries equal in both keep their order.
bool inbox_order(const InboxEntry& a, const InboxEntry& b);

// Marks everything the session's bot has said so far as seen (a failed write only costs a stale
// "new" dot).
void mark_seen(vn_core::store::Store& store, int64_t session);

}  // namespace vendrel::view

namespace vendrel::inbox {

// The last list built and when: the header asks for it on every frame.
struct InboxCache {
  std::vector<view::InboxEntry> entries;
  std::chrono::steady_clock::time_point built;
};

// How long a built list is served again.
inline constexpr std::chrono::seconds kCacheLife{3};

}  // namespace vendrel::inbox
