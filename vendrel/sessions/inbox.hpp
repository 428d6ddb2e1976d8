// The inbox: one entry per open session of every project, classified by what it needs of the
// user, with a one-line summary of what its bot last said.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vendrel/conversation/text_helpers.hpp"
#include "vn_core/store.hpp"
#include "vn_ui/list.hpp"

namespace vendrel::view {
class AppView;
}

namespace vendrel::sessions::inbox {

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

// The last list built and when: the header asks for it on every frame.
struct InboxCache {
  std::vector<sessions::inbox::InboxEntry> entries;
  std::chrono::steady_clock::time_point built;
  size_t needs_you = 0;  // entries of kind NeedsYou
  uint64_t serial = 0;   // counts the builds
};

// How long a built list is served again.
inline constexpr std::chrono::seconds kCacheLife{3};

// What was read of one session's newest bot messages ("text" and "delegated"); an id of 0 means
// there is none.
struct Newest {
  int64_t text_id = 0;
  int64_t text_created = 0;
  std::vector<conversation::StatusItem> items;
  std::string first_line;
  int64_t run_id = 0;
  int64_t run_created = 0;
  bool blocked = false;
  std::string reason;
};

// One row of the inbox page: a section's title, or the entry at `entry` of the cached list.
struct PageRow {
  bool section = false;
  InboxKind kind = InboxKind::Done;
  size_t count = 0;  // a section's entries
  size_t entry = 0;
  int64_t session = 0;
  friend bool operator==(const PageRow&, const PageRow&) = default;
};

// What the inbox keeps between builds, so that a build reads only what changed: the projects and
// sessions (read again when the store's listing revision moves), each session's newest bot
// messages (read again for the sessions whose messages were written since the message revision
// they were read at), and the page's rows and scroll state.
struct InboxState {
  bool listed = false;
  uint64_t listing_revision = 0;
  std::vector<vn_core::store::Session> sessions;
  std::unordered_map<int64_t, std::string> project_names;

  bool read = false;
  uint64_t message_revision = 0;
  std::unordered_map<int64_t, Newest> newest;
  // A read on another connection is under way (read_in_background).
  bool pending = false;

  uint64_t builds = 0;
  vn_ui::ListState list;
  std::vector<PageRow> rows;
  uint64_t rows_serial = 0;  // the build the rows were made for
};

// Builds the list when the cached one is older than kCacheLife (or there is none) and returns
// the cache; the view's inbox state exists from then on.
const InboxCache& current_inbox(view::AppView& view);

// The cache as current_inbox gives it, except while the first read of the store is still under
// way on the background pool: then nothing (what draws only a count draws none until then).
const InboxCache* inbox_if_read(view::AppView& view);

// Reads what the inbox's first build needs (every open session and its newest bot messages) on
// the background pool, through a connection of its own, and hands it to the view's inbox state
// unless a build has read it meanwhile; the next build then reads only what was written since the
// read began. An in-memory store has no second connection: its first build reads it all.
void read_in_background(view::AppView& view, vn_ui::Context& cx);

// The rows of the inbox page for `entries`, which arrive grouped by kind.
std::vector<PageRow> page_rows(const std::vector<sessions::inbox::InboxEntry>& entries);

}  // namespace vendrel::sessions::inbox
