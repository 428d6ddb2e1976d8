// AppView::build_inbox and the two page openers of the inbox and the setup page.
#include "vendrel/sessions/inbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/conversation/text_helpers.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::view {

std::vector<sessions::inbox::InboxEntry> AppView::build_inbox() {
  return sessions::inbox::current_inbox(*this).entries;
}

void AppView::open_inbox(vn_ui::Context& cx) {
  dialogs.inbox.reset();
  if (panels.inbox) panels.inbox->list.scroll_to_item(0);
  core.page = page::Inbox{};
  cx.notify();
}

void AppView::open_setup(vn_ui::Context& cx) {
  switches.setup_offer = false;
  dialogs.bot_draft.reset();
  core.page = page::SettingsSetup{};
  settings::setup::start_setup_checks(*this, cx);
  cx.notify();
}

}  // namespace vendrel::view

namespace vendrel::sessions::inbox {

namespace {

using vn_core::store::Message;
using vn_core::store::SessionStatus;
using vn_core::store::Store;

std::string seen_key(int64_t session) {
  return "inbox:seen:" + std::to_string(session);
}
constexpr std::string_view kSeenPrefix = "inbox:seen:";

// The first line with something on it, trimmed, with the bold markers taken out.
std::string first_line(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = vn::trim(text.substr(0, end));
    if (!line.empty()) {
      std::string out(line);
      for (size_t at; (at = out.find("**")) != std::string::npos;) out.erase(at, 2);
      return out;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Reads the session's newest bot text and run messages and keeps what the entry needs of them.
sessions::inbox::Newest read_newest(const Store& store, int64_t session) {
  sessions::inbox::Newest out;
  if (auto message = store.last_message(session, "bot", "text"); message && *message) {
    const Message& m = **message;
    out.text_id = m.id;
    out.text_created = m.created;
    std::string text;
    if (m.body.is_object()) {
      if (auto it = m.body.find("text"); it != m.body.end() && it->is_string()) text = it->get<std::string>();
    }
    out.items = conversation::parse_status_items(text);
    out.first_line = first_line(text);
  }
  if (auto message = store.last_message(session, "bot", "delegated"); message && *message) {
    const Message& m = **message;
    out.run_id = m.id;
    out.run_created = m.created;
    if (m.body.is_object()) {
      auto run = m.body.find("autopilot_run");
      if (run != m.body.end() && run->is_object()) {
        auto status = run->find("status");
        out.blocked = status != run->end() && status->is_string() && status->get<std::string>() == "blocked";
        auto why = run->find("reason");
        if (why != run->end() && why->is_string()) out.reason = why->get<std::string>();
      }
    }
  }
  return out;
}

// The newest bot message id the inbox knows of for the session (what `last_bot_message` reads).
int64_t newest_id(const sessions::inbox::Newest& n) {
  return std::max(n.text_id, n.run_id);
}

// Brings the kept listing and newest messages up to the store's revisions: the listing is read
// again after any write of a project or session, the newest messages only of the sessions whose
// messages were written since they were read (all of them when the store's log no longer reaches
// back that far).
void refresh_reads(const Store& store, sessions::inbox::InboxState& st) {
  if (!st.listed || st.listing_revision != store.listing_revision()) {
    st.listing_revision = store.listing_revision();
    st.listed = true;
    st.project_names.clear();
    if (auto projects = store.projects()) {
      for (auto& p : *projects) st.project_names.emplace(p.id, std::move(p.name));
    }
    auto open = store.sessions();
    st.sessions = open ? std::move(*open) : std::vector<vn_core::store::Session>{};
    std::unordered_set<int64_t> listed;
    for (const auto& s : st.sessions) listed.insert(s.id);
    std::erase_if(st.newest, [&](const auto& kept) { return !listed.contains(kept.first); });
  }

  std::unordered_set<int64_t> stale;
  bool all = !st.read;
  if (!all && st.message_revision != store.message_revision()) {
    auto written = store.messages_written_since(st.message_revision);
    if (!written) {
      all = true;
    } else {
      std::unordered_set<int64_t> ids(written->begin(), written->end());
      for (int64_t id : ids) {
        auto message = store.message(id);
        // A message that cannot be read back tells nothing of its session: read every session.
        if (!message) {
          all = true;
          break;
        }
        stale.insert(message->session_id);
      }
    }
  }
  st.message_revision = store.message_revision();
  st.read = true;
  for (const auto& s : st.sessions) {
    if (all || stale.contains(s.id) || !st.newest.contains(s.id)) st.newest[s.id] = read_newest(store, s.id);
  }
}

InboxEntry entry_for(const sessions::inbox::InboxState& st, const vn_core::store::Session& session,
                     int64_t seen) {
  InboxEntry entry;
  entry.session = session.id;
  entry.session_name = session.name;
  if (auto it = st.project_names.find(session.project_id); it != st.project_names.end())
    entry.project = it->second;
  static const sessions::inbox::Newest kNone;
  auto found = st.newest.find(session.id);
  const sessions::inbox::Newest& n = found == st.newest.end() ? kNone : found->second;

  // The bot's status lines ("Done:", "Left:", "Needs you:") say best what the session needs; the
  // first line of the text stands in where the one a kind asks for is missing.
  auto line = [&](conversation::StatusItem::Kind kind) -> std::optional<std::string> {
    for (const auto& item : n.items) {
      if (item.kind == kind) return item.text;
    }
    return std::nullopt;
  };
  using Item = conversation::StatusItem;
  if (auto needs = line(Item::NeedsYou)) {
    entry.text = std::move(*needs);
    entry.kind = InboxKind::NeedsYou;
  } else if (session.status == SessionStatus::NeedsApproval) {
    entry.text = "An approval is waiting";
    entry.kind = InboxKind::NeedsYou;
  } else if (n.blocked) {
    entry.text = "Autopilot blocked: " + n.reason;
    entry.kind = InboxKind::NeedsYou;
  } else if (session.status == SessionStatus::Starting || session.status == SessionStatus::Running) {
    entry.text = line(Item::Left).or_else([&] { return line(Item::Done); }).value_or(n.first_line);
    entry.kind = InboxKind::Running;
  } else if (session.status == SessionStatus::Failed) {
    entry.text = line(Item::Left).value_or(n.first_line);
    entry.kind = InboxKind::Failed;
  } else {
    entry.text = line(Item::Done).value_or(n.first_line);
    entry.kind = InboxKind::Done;
  }

  // The newer of the two messages: the larger id (equal ids, the later creation time).
  const bool has_text = n.text_id != 0, has_run = n.run_id != 0;
  const bool run_newer = has_run && (!has_text || n.run_id > n.text_id ||
                                     (n.run_id == n.text_id && n.run_created > n.text_created));
  entry.time = run_newer ? n.run_created : has_text ? n.text_created : session.created;
  entry.is_new = (has_text || has_run) && newest_id(n) > seen;
  return entry;
}

}  // namespace

const char* inbox_kind_title(InboxKind kind) {
  switch (kind) {
    case InboxKind::NeedsYou:
      return "Needs you";
    case InboxKind::Failed:
      return "Failed";
    case InboxKind::Running:
      return "Running";
    case InboxKind::Done:
      return "Done";
  }
  return "";
}

bool inbox_order(const InboxEntry& a, const InboxEntry& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.time > b.time;
}

void mark_seen(Store& store, int64_t session) {
  // A mark the store refuses leaves the session's inbox dot lit until the next mark: nothing is lost.
  (void)store.set_kv(seen_key(session), std::to_string(view::last_bot_message(store, session)));
}

const InboxCache& current_inbox(view::AppView& v) {
  const auto now = std::chrono::steady_clock::now();
  if (!v.panels.inbox) v.panels.inbox = std::make_shared<InboxState>();
  auto& cache = v.dialogs.inbox;
  // A clock that reads earlier than the build time still serves the cache.
  if (cache && now - cache->built < kCacheLife) return *cache;

  vn_core::store::Store& store = v.core.store;
  InboxState& st = *v.panels.inbox;
  refresh_reads(store, st);

  std::unordered_map<int64_t, int64_t> seen;
  if (auto marks = store.kv_with_prefix(kSeenPrefix)) {
    for (const auto& [key, value] : *marks) {
      auto session = view::parse_id(std::string_view(key).substr(kSeenPrefix.size()));
      if (session) seen[*session] = view::parse_id(value).value_or(0);
    }
  }
  auto mark = [&](int64_t session) {
    auto found = st.newest.find(session);
    const int64_t newest =
        found == st.newest.end() ? view::last_bot_message(store, session) : newest_id(found->second);
    // Only a mark that moves is written: a rebuild every few seconds writes nothing while the user
    // reads on.
    if (auto held = seen.find(session); held != seen.end() && held->second == newest) return;
    if (store.set_kv(seen_key(session), std::to_string(newest))) seen[session] = newest;
  };
  auto init = store.get_kv("inbox:init");
  if (!init || !*init) {
    // Everything said before the inbox first existed counts as seen: one commit for the marks and
    // the flag (a failed one leaves both to the next build).
    auto before = seen;
    auto committed = store.transaction([&]() -> vn::Status {
      for (const auto& s : st.sessions) mark(s.id);
      VN_TRY(store.set_kv("inbox:init", "1"));
      return {};
    });
    if (!committed) seen = std::move(before);
  }
  if (v.core.selected && std::holds_alternative<view::page::Workspace>(v.core.page)) mark(*v.core.selected);

  auto next = std::make_shared<InboxCache>();
  next->entries.reserve(st.sessions.size());
  for (const auto& s : st.sessions) {
    auto held = seen.find(s.id);
    next->entries.push_back(entry_for(st, s, held == seen.end() ? 0 : held->second));
  }
  std::stable_sort(next->entries.begin(), next->entries.end(), sessions::inbox::inbox_order);
  for (const auto& e : next->entries) next->needs_you += e.kind == InboxKind::NeedsYou;
  next->built = now;
  next->serial = ++st.builds;
  cache = std::move(next);
  return *cache;
}

const InboxCache* inbox_if_read(view::AppView& v) {
  const auto& st = v.panels.inbox;
  if (st && st->pending && !st->read) return nullptr;
  return &current_inbox(v);
}

namespace {

// What the background read found, and the main store's revisions when it began.
struct BackgroundReads {
  uint64_t listing_revision = 0;
  uint64_t message_revision = 0;
  std::vector<vn_core::store::Session> sessions;
  std::unordered_map<int64_t, std::string> project_names;
  std::unordered_map<int64_t, Newest> newest;
};

void take_reads(view::AppView& v, std::optional<BackgroundReads> reads, vn_ui::Context& cx) {
  if (!v.panels.inbox) v.panels.inbox = std::make_shared<InboxState>();
  InboxState& st = *v.panels.inbox;
  st.pending = false;
  if (!st.read && reads) {
    st.listed = true;
    st.listing_revision = reads->listing_revision;
    st.sessions = std::move(reads->sessions);
    st.project_names = std::move(reads->project_names);
    st.read = true;
    st.message_revision = reads->message_revision;
    st.newest = std::move(reads->newest);
  }
  // The count drawn without these reads is none: draw again with them (or, when the read
  // failed, with those of a build on this thread).
  v.dialogs.inbox.reset();
  cx.notify();
}

}  // namespace

void read_in_background(view::AppView& v, vn_ui::Context& cx) {
  const auto& store = v.core.store;
  if (store.path().empty()) return;
  if (!v.panels.inbox) v.panels.inbox = std::make_shared<InboxState>();
  if (v.panels.inbox->read || v.panels.inbox->pending) return;
  v.panels.inbox->pending = true;
  cx.spawn_background(
      [path = store.path(), listing = store.listing_revision(),
       messages = store.message_revision()]() -> std::optional<BackgroundReads> {
        auto opened = vn_core::store::Store::open(path);
        if (!opened) {
          fmt::print(stderr, "inbox: {:#}\n", opened.error());
          return std::nullopt;
        }
        BackgroundReads reads{.listing_revision = listing, .message_revision = messages};
        auto sessions = opened->sessions();
        if (!sessions) return std::nullopt;
        if (auto projects = opened->projects()) {
          for (auto& p : *projects) reads.project_names.emplace(p.id, std::move(p.name));
        }
        reads.sessions = std::move(*sessions);
        for (const auto& s : reads.sessions) reads.newest.emplace(s.id, read_newest(*opened, s.id));
        return reads;
      },
      cx.on_main(&v, &take_reads));
}

std::vector<PageRow> page_rows(const std::vector<sessions::inbox::InboxEntry>& entries) {
  std::vector<PageRow> rows;
  rows.reserve(entries.size() + 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i == 0 || entries[i - 1].kind != e.kind) {
      size_t count = 0;
      for (size_t k = i; k < entries.size() && entries[k].kind == e.kind; ++k) ++count;
      rows.push_back({.section = true, .kind = e.kind, .count = count});
    }
    rows.push_back({.kind = e.kind, .entry = i, .session = e.session});
  }
  return rows;
}

}  // namespace vendrel::sessions::inbox
