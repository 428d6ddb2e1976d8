// AppView::build_inbox and the two page openers of the inbox and the setup page.
#include "vendrel/app/inbox.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "vendrel/app/view.hpp"
#include "vendrel/app/widgets.hpp"
#include "vendrel/conversation/text_helpers.hpp"
#include "vendrel/settings/setup_page.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::view {

namespace {

using vn_core::store::Message;
using vn_core::store::SessionStatus;
using vn_core::store::Store;

// A failed read and a session without such a message both come back as nullopt, so callers treat a
// store error as "nothing said yet".
std::optional<Message> newest(const Store& store, int64_t session, std::string_view kind) {
  auto message = store.last_message(session, "bot", kind);
  if (!message || !*message) return std::nullopt;
  return std::move(**message);
}

// Both sides of the seen mark go through this key: mark_seen writes a message id under it in
// decimal, and entry_for compares against that id.
std::string seen_key(int64_t session) {
  return "inbox:seen:" + std::to_string(session);
}

// The first line with something on it, trimmed, with the bold markers taken out.
std::string first_line(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = vn::trim(text.substr(0, end));
    if (!line.empty()) {
      std::string out(line);
      // The search starts again from the front after each erase, so "**Done** now" becomes "Done
      // now". The emptiness test came before this, so a line holding just "**" gives an empty
      // string rather than moving on to the next line.
      for (size_t at; (at = out.find("**")) != std::string::npos;) out.erase(at, 2);
      return out;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// Builds one row from the session's newest text and newest autopilot run: first the kind and its
// text, then the time and the new mark. It reads the store and changes nothing in it.
InboxEntry entry_for(const Store& store, const vn_core::store::Session& session,
                     const std::unordered_map<int64_t, std::string>& project_names) {
  InboxEntry entry;
  entry.session = session.id;
  entry.session_name = session.name;
  if (auto it = project_names.find(session.project_id); it != project_names.end()) entry.project = it->second;

  auto text_message = newest(store, session.id, "text");
  auto run_message = newest(store, session.id, "delegated");
  std::string text;
  // Message bodies are loose JSON, so each level is checked for its type before use. A body of
  // another shape leaves `text` empty, and the row falls back on the session's status.
  if (text_message && text_message->body.is_object()) {
    if (auto it = text_message->body.find("text"); it != text_message->body.end() && it->is_string()) {
      text = it->get<std::string>();
    }
  }
  bool blocked = false;
  std::string reason;
  if (run_message && run_message->body.is_object()) {
    auto run = run_message->body.find("autopilot_run");
    if (run != run_message->body.end() && run->is_object()) {
      auto status = run->find("status");
      blocked = status != run->end() && status->is_string() && status->get<std::string>() == "blocked";
      auto why = run->find("reason");
      if (why != run->end() && why->is_string()) reason = why->get<std::string>();
    }
  }

  // The bot's status lines ("Done:", "Left:", "Needs you:") say best what the session needs; the
  // first line of the text stands in where the one a kind asks for is missing.
  const auto items = conversation::parse_status_items(text);
  auto line = [&](conversation::StatusItem::Kind kind) -> std::optional<std::string> {
    for (const auto& item : items) {
      if (item.kind == kind) return item.text;
    }
    return std::nullopt;
  };
  using Item = conversation::StatusItem;
  // The order of these branches is the precedence. A "Needs you:" line wins over the status, so a
  // session that is running or has failed is still listed under NeedsYou while its newest text
  // carries that line; a blocked autopilot run likewise outranks Running and Failed.
  if (auto needs = line(Item::NeedsYou)) {
    entry.text = std::move(*needs);
    entry.kind = InboxKind::NeedsYou;
  } else if (session.status == SessionStatus::NeedsApproval) {
    entry.text = "An approval is waiting";
    entry.kind = InboxKind::NeedsYou;
  } else if (blocked) {
    entry.text = "Autopilot blocked: " + reason;
    entry.kind = InboxKind::NeedsYou;
  } else if (session.status == SessionStatus::Starting || session.status == SessionStatus::Running) {
    // While work goes on, what is left says more than what is done, so Left is tried first, then
    // Done, then the plain first line.
    entry.text = line(Item::Left).or_else([&] { return line(Item::Done); }).value_or(first_line(text));
    entry.kind = InboxKind::Running;
  } else if (session.status == SessionStatus::Failed) {
    entry.text = line(Item::Left).value_or(first_line(text));
    entry.kind = InboxKind::Failed;
  } else {
    entry.text = line(Item::Done).value_or(first_line(text));
    entry.kind = InboxKind::Done;
  }

  // Picks the later of the two messages by id, with the creation time deciding when the ids are
  // equal. The pointer refers to the local optionals above, so it must not outlive this call.
  const Message* latest = nullptr;
  if (text_message) latest = &*text_message;
  if (run_message && (!latest || run_message->id > latest->id ||
                      (run_message->id == latest->id && run_message->created > latest->created))) {
    latest = &*run_message;
  }
  // A session in which the bot has said nothing sorts by its own creation time and is never marked
  // new.
  entry.time = latest ? latest->created : session.created;
  int64_t seen = 0;
  // A missing, unreadable or unparsable mark counts as 0, so any message with a positive id then
  // shows as new.
  if (auto stored = store.get_kv(seen_key(session.id)); stored && *stored) {
    seen = parse_id(**stored).value_or(0);
  }
  // With 40 stored, a latest id of 42 is new; once 42 is stored, it no longer is.
  entry.is_new = latest && latest->id > seen;
  return entry;
}

}  // namespace

// The switch has no default, so a compiler can warn when an enumerator lacks a title; the empty
// string is for values outside the enum.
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

// Groups follow the declaration order of InboxKind, so reordering its enumerators reorders the
// page. Within a group the newest comes first. Equal entries give false both ways, as the sort
// requires.
bool inbox_order(const InboxEntry& a, const InboxEntry& b) {
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.time > b.time;
}

// Returns a copy of the rows, rebuilt from the store once the cached ones reach kCacheLife. A
// rebuild also writes seen marks; a call served from the cache writes none.
std::vector<InboxEntry> AppView::build_inbox() {
  const auto now = std::chrono::steady_clock::now();
  auto& cache = dialogs.inbox;
  // A clock that reads earlier than the build time still serves the cache.
  if (cache && now - cache->built < inbox::kCacheLife) return cache->entries;

  const Store& store = core.store;
  auto init = store.get_kv("inbox:init");
  if (!init || !*init) {
    // Everything said before the inbox first existed counts as seen.
    if (auto open = store.sessions()) {
      for (const auto& s : *open) mark_seen(store, s.id);
    }
    (void)store.set_kv("inbox:init", "1");
  }
  // The session on screen is being read, so its mark moves up before the entries are built; done
  // later, its row would still show as new in this list.
  if (core.selected && std::holds_alternative<page::Workspace>(core.page)) mark_seen(store, *core.selected);

  // Names are loaded once for all rows instead of once per session. If that read fails, the rows
  // still appear, without a project name.
  std::unordered_map<int64_t, std::string> project_names;
  if (auto projects = store.projects()) {
    for (auto& p : *projects) project_names.emplace(p.id, std::move(p.name));
  }
  std::vector<InboxEntry> entries;
  if (auto open = store.sessions()) {
    entries.reserve(open->size());
    for (const auto& s : *open) entries.push_back(entry_for(store, s, project_names));
  }
  // Rows of equal kind and time keep the order in which the store listed them, so they don't swap
  // places between rebuilds.
  std::stable_sort(entries.begin(), entries.end(), inbox_order);
  cache = std::make_shared<inbox::InboxCache>(inbox::InboxCache{entries, now});
  return entries;
}

// Drops the cache first, so the page opens on a fresh read however recently the list was built.
void AppView::open_inbox(vn_ui::Context& cx) {
  dialogs.inbox.reset();
  core.page = page::Inbox{};
  cx.notify();
}

// The page is switched before the checks start, so they begin with the setup page already current.
void AppView::open_setup(vn_ui::Context& cx) {
  dialogs.bot_draft.reset();
  core.page = page::SettingsSetup{};
  setup::start_setup_checks(*this, cx);
  cx.notify();
}

// A refused write is ignored: the older mark stays, and the session may show as new again.
void mark_seen(const Store& store, int64_t session) {
  (void)store.set_kv(seen_key(session), std::to_string(last_bot_message(store, session)));
}

}  // namespace vendrel::view
