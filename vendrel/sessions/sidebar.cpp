// The sidebar: every project, and under each open one its sessions with their state at a glance.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vendrel/view/input.hpp"
#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/sessions/task_dialog.hpp"
#include "vendrel/sessions/workspace.hpp"
#include "vn_base/text.hpp"
#include "vn_base/thread_guard.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/window.hpp"

namespace vendrel::sessions {

namespace {

using vn_core::store::SessionStatus;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// Keeps the sidebar cheap to draw by flattening the projects and sessions into one cached list of
// rows. On a draw, render_project_list lets refresh_listing bring the cache up to date before it
// starts a background look at the project folders. The list element then asks for rows by index:
// list_row places each one, and row_drawing returns the kept drawing unless the row's key has
// changed. The folder look answers on the main thread and asks for a redraw when its findings
// differ, and refresh_listing then makes the rows again. The cache's per-project vectors share one
// index, which the rows refer to.
struct StatusLook {
  const char* label;
  uint32_t colour;
};

StatusLook status_look(SessionStatus status) {
  switch (status) {
    case SessionStatus::Starting:
      return {"Starting", color::kDim};
    case SessionStatus::Running:
      return {"Running", color::kBlue};
    case SessionStatus::NeedsApproval:
      return {"Needs approval", color::kAmber};
    case SessionStatus::Ready:
      return {"Ready to review", color::kGreen};
    case SessionStatus::Failed:
      return {"Failed", color::kError};
    case SessionStatus::Archived:
      return {"Archived", color::kDim};
  }
  // Reached only by a value that is none of the enumerators; such a session is drawn as if it were
  // starting.
  return {"Starting", color::kDim};
}

// Decides between spinner and dot in session_row, and row_drawing asks the same question for the
// row's key. Both must use this one test, or a kept drawing could go on showing the wrong one.
bool session_busy(const view::AppView& v, int64_t session_id) {
  if (v.bots.thinking.contains(session_id)) return true;
  // Parallel engine runs count here too once their records name their session.
  return v.runs.main_runs.contains(session_id);
}

// Only opens the picker; the projects are added later, in the callback, once the user has
// answered.
void pick_folders(view::AppView& v, vn_ui::Context& cx) {
  vn_ui::PathPromptOptions options;
  options.files = false;
  options.directories = true;
  options.multiple = true;
  options.prompt = "Add project";
  cx.window().prompt_for_paths(
      options, cx.on_main(&v, [](view::AppView& self, std::optional<std::vector<std::filesystem::path>> paths,
                                 vn_ui::Context& mcx) {
        // A cancelled or failed picker changes nothing.
        if (paths) add_project_from_picker(self, *paths, mcx);
      }));
}

// Draws from copies held by the row's closure. Whatever it reads live from the view instead
// (selection, line sums, busy state) has to be part of the key in row_drawing, or a change to it
// would not reach the screen.
Element session_row(view::AppView& v, const vn_core::store::Session& s,
                    const std::vector<vn_core::store::Bot>& bots, vn_ui::Context& cx) {
  const bool selected = v.core.selected == s.id;
  const StatusLook look = status_look(s.status);
  auto [added, deleted] = line_sums(v, s.id);
  const vn_core::store::Bot* bot = nullptr;
  // `bot` stays null when the session's bot is not in the list, and the row is then drawn without
  // a badge.
  for (const auto& b : bots) {
    if (b.id == s.bot_id) {
      bot = &b;
      break;
    }
  }

  auto line1 = div().flex_row().items_center().gap(8);
  if (session_busy(v, s.id)) {
    // The frame is derived from the clock, so a row needs no animation state of its own.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    line1.child(
        div()
            .flex_none()
            .w(9)
            .font_mono()
            .text_xs()
            .text_color(color::kAmber)
            .child(view::spinner_frame(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())));
  } else {
    line1.child(div().flex_none().size(7).rounded_full().bg(look.colour));
  }
  line1.child(div()
                  .flex_1()
                  .min_w(0)
                  .truncate()
                  .font_weight(selected ? 600 : 500)
                  .text_color(selected ? color::kText : color::kSecondary)
                  .child(s.name));
  if (bot) line1.child(view::bot_badge(*bot, 18));

  // The left padding of 15 is the status dot's width of 7 plus the gap of 8, which puts the branch
  // under the session's name. A session of a project without git is stored with an empty base
  // (submit_task_dialog), so it shows "folder" in place of a branch.
  auto line2 =
      div()
          .flex_row()
          .gap(6)
          .pl(15)
          .font_mono()
          .text_xs()
          .text_color(color::kDim)
          .child(div().flex_1().min_w(0).truncate().child(s.base.empty() ? std::string("folder") : s.branch))
          .child(div().text_color(color::kGreen).child(fmt::format("+{}", added)))
          .child(div().text_color(color::kError).child(fmt::format("\u2212{}", deleted)));

  auto line3 = div()
                   .flex_row()
                   .items_center()
                   .gap(6)
                   .pl(15)
                   .text_xs()
                   // Each stays on one line. The status is read at a glance and is drawn whole;
                   // an engine name too long for the rest of the row is cut with "…".
                   .child(div()
                              .id("engine")
                              .flex_shrink(1)
                              .min_w(0)
                              .px(5)
                              .rounded(4)
                              .bg(color::kHoverToggle)
                              .font_mono()
                              .text_color(color::kLabel)
                              .truncate()
                              .child(s.engine))
                   .child(div().id("status").flex_none().whitespace_nowrap().text_color(look.colour).child(look.label));

  // An unselected row has a border too, in the panel's own colour, so selecting it does not shift
  // its content by the border's width.
  return div()
      .id(fmt::format("session-{}", s.id))
      .flex_col()
      .gap(4)
      .py(7)
      .px(8)
      .rounded(7)
      .border_l(2)
      .border_color(selected ? color::kBlue : color::kPanel)
      .when(selected, [](vn_ui::Style& st) { st.bg(color::kRowHighlight); })
      .hover([](vn_ui::Style& st) { st.bg(color::kRowHighlight); })
      .cursor_pointer()
      .on_click(cx.handler(&v, &select_session, s.id))
      .child(std::move(line1))
      .child(std::move(line2))
      .child(std::move(line3));
}

}  // namespace

// Sums over the session's changed files: changes of +3 −1 and +4 −0 give {7, 1}. A session with no
// entry in session_changes gives {0, 0}, the same as one without changes.
std::pair<uint32_t, uint32_t> line_sums(const view::AppView& v, int64_t session_id) {
  uint32_t added = 0, deleted = 0;
  if (auto it = v.panels.session_changes.find(session_id); it != v.panels.session_changes.end()) {
    for (const auto& change : it->second) {
      added += change.added;
      deleted += change.deleted;
    }
  }
  return {added, deleted};
}

namespace {

// The names of the folders on a path, root first.
std::vector<std::string> place_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  // relative_path drops the root, so "/srv/code/app" gives "srv", "code", "app".
  for (const auto& part : path.relative_path()) {
    // Iterating a path that ends in a slash yields an empty last part, which is no folder name.
    if (!part.empty()) names.push_back(vn::lossy_utf8(part.native()));
  }
  return names;
}

// The last `k` names of a path joined with "/", after "…/" when it does not start at the root.
std::string place_end(const std::vector<std::string>& names, size_t k) {
  // Without this limit `names.size() - k` below would wrap around for a path shorter than `k`.
  k = std::min(k, names.size());
  // For "srv", "code", "app", a `k` of 2 gives "…/code/app", while 3 or more gives "/srv/code/app"
  // without the mark.
  std::string out = k < names.size() ? "\u2026" : "";
  for (size_t i = names.size() - k; i < names.size(); ++i) out += "/" + names[i];
  return out;
}

}  // namespace

// The result runs parallel to `projects`, with an empty string for a project whose name no other
// shares. Two projects named "app" in /srv/a/app and /srv/b/app both end in "…/app" at k = 1, so k
// = 2 is taken and they get "…/a/app" and "…/b/app".
std::vector<std::string> project_places(const std::vector<vn_core::store::Project>& projects) {
  std::vector<std::vector<std::string>> names;
  for (const auto& p : projects) names.push_back(place_names(p.path));
  std::vector<std::string> places(projects.size());
  for (size_t i = 0; i < projects.size(); ++i) {
    // Twins share the project's name as listed, which need not be the name of its folder.
    std::vector<size_t> twins;
    for (size_t j = 0; j < projects.size(); ++j) {
      if (j != i && projects[j].name == projects[i].name) twins.push_back(j);
    }
    if (twins.empty()) continue;
    // As few names from the end as tell it from each twin.
    size_t k = 1;
    // Stops short of the full length: if no shorter end is unique, `k` leaves the loop at
    // names[i].size() and the whole path is shown.
    for (; k < names[i].size(); ++k) {
      const std::string end = place_end(names[i], k);
      // A twin with fewer than `k` names yields its whole path, without "…". So /srv/app is told
      // from /app at k = 1 already, as "…/app" against "/app".
      if (std::ranges::none_of(twins, [&](size_t j) { return place_end(names[j], k) == end; })) break;
    }
    places[i] = place_end(names[i], k);
  }
  return places;
}

namespace {

using Row = SidebarCache::Row;

// A row's drawing, kept by the window (its layout too) until the sidebar makes a new one.
class KeptRow : public vn_ui::View {
 public:
  // `make` runs when the window renders the row, after row_drawing has returned, so it must not
  // refer to that function's locals or to the cache's vectors.
  explicit KeptRow(std::function<Element(vn_ui::Context&)> make) : make_(std::move(make)) {}
  Element render(vn_ui::Context& cx) override { return make_(cx); }

 private:
  std::function<Element(vn_ui::Context&)> make_;
};

// Asks whether two rows stand for the same thing, not whether they look the same: a renamed
// session is still the same row and is redrawn through its key. Each row's indices are valid only
// in its own cache, so both caches are passed.
bool same_row(const SidebarCache& a, const Row& ra, const SidebarCache& b, const Row& rb) {
  if (ra.kind != rb.kind) return false;
  switch (ra.kind) {
    case Row::Kind::Empty:
      return true;
    case Row::Kind::Project:
      // A row that gains or loses its line of place is measured again.
      return a.projects[ra.project].id == b.projects[rb.project].id &&
             a.gone[ra.project] == b.gone[rb.project] && a.places[ra.project] == b.places[rb.project];
    case Row::Kind::FirstSession:
      return a.projects[ra.project].id == b.projects[rb.project].id;
    case Row::Kind::Session:
      return a.sessions[ra.project][ra.session].id == b.sessions[rb.project][rb.session].id;
  }
  return false;
}

// The key of a row's drawing: "empty", "p{project}", "f{project}" or "s{session}".
std::string row_id(const SidebarCache& c, const Row& row) {
  // The letter keeps equal numbers apart: project 7, its first-session link and session 7 give
  // "p7", "f7" and "s7".
  switch (row.kind) {
    case Row::Kind::Empty:
      return "empty";
    case Row::Kind::Project:
      return fmt::format("p{}", c.projects[row.project].id);
    case Row::Kind::FirstSession:
      return fmt::format("f{}", c.projects[row.project].id);
    case Row::Kind::Session:
      return fmt::format("s{}", c.sessions[row.project][row.session].id);
  }
  return {};
}

// Whether each project's folder is gone, as the last look in the background found it.
std::vector<bool> known_gone(const SidebarCache& c, const std::vector<vn_core::store::Project>& projects) {
  // Parallel to `projects`. A folder that has not been looked at yet counts as present, so a new
  // project is not shown as gone before there is an answer.
  std::vector<bool> gone;
  gone.reserve(projects.size());
  for (const auto& p : projects) {
    auto it = c.folders_gone.find(p.path.native());
    gone.push_back(it != c.folders_gone.end() && it->second);
  }
  return gone;
}

// The look itself, a background job: one stat of each folder.
std::vector<std::pair<std::string, bool>> look_at_folders(std::vector<std::string> folders) {
  // A stat can block for long on a slow or network file system, which would freeze the window if
  // it ran on its thread.
  vn::expect_off_window_thread("look at the projects' folders");
  std::vector<std::pair<std::string, bool>> found;
  found.reserve(folders.size());
  for (auto& folder : folders) {
    // Asked before the next line moves the string out of `folder`.
    const bool gone = view::folder_missing(folder);
    found.emplace_back(std::move(folder), gone);
  }
  return found;
}

// Starts a look at the listed projects' folders unless one is under way; its answer redraws the
// sidebar when it differs from what the last one found.
void look_at_folders_later(view::AppView& v, SidebarCache& c, vn_ui::Context& cx) {
  // Since a draw calls this, the flag keeps looks from piling up while one is still running; the
  // answer's callback clears it.
  if (c.looking || c.projects.empty()) return;
  c.looking = true;
  // The job gets its own copies, because refresh_listing may replace c.projects on the main thread
  // while it runs.
  std::vector<std::string> folders;
  folders.reserve(c.projects.size());
  for (const auto& p : c.projects) folders.push_back(p.path.native());
  cx.spawn_background([folders = std::move(folders)]() mutable { return look_at_folders(std::move(folders)); },
                      cx.on_main(&v, [](view::AppView& vv, std::vector<std::pair<std::string, bool>> found,
                                        vn_ui::Context& mcx) {
                        // The cache is fetched again from the view instead of being captured,
                        // since the one that started the look may be gone by now.
                        if (!vv.panels.sidebar) return;
                        SidebarCache& cache = *vv.panels.sidebar;
                        cache.looking = false;
                        // Only the folders of this look are kept: those of projects since removed go.
                        std::unordered_map<std::string, bool> now;
                        bool changed = false;
                        for (auto& [folder, gone] : found) {
                          auto before = cache.folders_gone.find(folder);
                          // A folder without an earlier answer counts as present, as in
                          // known_gone: finding it there is no change, finding it gone is one.
                          // This has to come before the move in the next line.
                          if (gone != (before != cache.folders_gone.end() && before->second)) changed = true;
                          now.emplace(std::move(folder), gone);
                        }
                        cache.folders_gone = std::move(now);
                        // A redraw starts another look, so notifying without a change would keep
                        // the sidebar redrawing endlessly. The redraw makes refresh_listing notice
                        // that known_gone now differs from c.gone.
                        if (changed) mcx.notify();
                      }));
}

// Reads the projects, bots and sessions again when the store's listing changed or a project's
// folder came or went, and tells the list which rows were replaced, so that what is shown stays
// in place.
void refresh_listing(view::AppView& v, SidebarCache& c) {
  const auto& store = v.core.store;
  // Runs on every draw, so the usual case must end here without reading from the store. The
  // folders are compared separately because they can come or go while the revision stays the same.
  if (c.read && c.revision == store.listing_revision() && c.gone == known_gone(c, c.projects)) return;
  // Built beside `c`, because the old projects, sessions and rows are still needed for the
  // comparison further down.
  SidebarCache next;
  // Taken before the reads, so that a change made in between leaves an older revision here and the
  // next call reads again.
  next.revision = store.listing_revision();
  next.read = true;
  next.projects = all_projects(v);
  // The answers of the folder looks live in `c`, not in `next`.
  next.gone = known_gone(c, next.projects);
  next.places = project_places(next.projects);
  auto bots = store.bots();
  // Shared, so that each session's drawing can hold the list without copying it, and an older
  // drawing keeps the list it was made with. If the read fails the list is empty and rows go
  // without badges.
  next.bots = std::make_shared<const std::vector<vn_core::store::Bot>>(
      bots ? std::move(*bots) : std::vector<vn_core::store::Bot>{});
  next.sessions.resize(next.projects.size());
  next.needs_approval.assign(next.projects.size(), false);
  // From a project's id to its index, which spares a search through the projects for each session.
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < next.projects.size(); ++i) at.emplace(next.projects[i].id, i);
  if (auto sessions = store.sessions()) {
    for (auto& s : *sessions) {
      auto it = at.find(s.project_id);
      // A session whose project is not listed has no row to stand under.
      if (it == at.end()) continue;
      // Recorded whether or not the project is open, so the header's amber dot also shows for a
      // collapsed one.
      if (s.status == SessionStatus::NeedsApproval) next.needs_approval[it->second] = true;
      next.sessions[it->second].push_back(std::move(s));
    }
  }
  // Row 0 is thus either this hint or a project's header, and a session or first-session row
  // always has a header before it. list_row relies on that when it looks at row i - 1.
  if (next.projects.empty()) next.rows.push_back({Row::Kind::Empty, 0, 0});
  for (size_t i = 0; i < next.projects.size(); ++i) {
    next.rows.push_back({Row::Kind::Project, i, 0});
    // A collapsed project gets its header only; its sessions stay in next.sessions for the count.
    if (!next.projects[i].expanded) continue;
    // No session can start in a folder that is gone: its header offers what can be done instead.
    if (next.sessions[i].empty() && !next.gone[i]) next.rows.push_back({Row::Kind::FirstSession, i, 0});
    for (size_t k = 0; k < next.sessions[i].size(); ++k) next.rows.push_back({Row::Kind::Session, i, k});
  }

  // The rows before and after the change stay; those between are replaced.
  const size_t old_n = c.rows.size(), new_n = next.rows.size();
  size_t head = 0;
  while (head < old_n && head < new_n && same_row(c, c.rows[head], next, next.rows[head])) ++head;
  // Counted from the end, and only over rows that `head` has not claimed. Otherwise a row could
  // count on both sides and the subtractions below would wrap around.
  size_t tail = 0;
  while (tail < old_n - head && tail < new_n - head &&
         same_row(c, c.rows[old_n - 1 - tail], next, next.rows[new_n - 1 - tail]))
    ++tail;
  // Replaces the old rows from `head` up to old_n - tail by the given number of new ones. With old
  // rows p1 s1 s2 p2 and new rows p1 s1 s3 s2 p2, head and tail are both 2, giving splice(2, 2,
  // 1): nothing removed, one row inserted at 2. When all rows match, the list is left alone and
  // changed content is drawn through the keys.
  if (head != old_n || head != new_n) c.list.splice(head, old_n - tail, new_n - head - tail);

  // Taken over field by field, because the list state, kept drawings and folder answers in `c`
  // must outlive the listing.
  c.revision = next.revision;
  c.read = true;
  c.projects = std::move(next.projects);
  c.bots = std::move(next.bots);
  c.sessions = std::move(next.sessions);
  c.needs_approval = std::move(next.needs_approval);
  c.gone = std::move(next.gone);
  c.places = std::move(next.places);
  c.rows = std::move(next.rows);
  // Drawings of rows that are no longer listed are let go.
  std::unordered_set<std::string> listed;
  // Must follow the moves above: row_id looks up the new rows' indices in c.projects and
  // c.sessions.
  for (const auto& row : c.rows) listed.insert(row_id(c, row));
  // This also drops the drawings of sessions whose project was collapsed; they are made anew when
  // it opens.
  std::erase_if(c.drawn, [&](const auto& entry) { return !listed.contains(entry.first); });
}

Element new_session_button(view::AppView& v, int64_t project, vn_ui::Context& cx) {
  return div()
      .id(fmt::format("project-new-{}", project))
      .flex_none()
      .size(28)
      .flex()
      .items_center()
      .justify_center()
      .rounded(6)
      .text_color(color::kLabel)
      .cursor_pointer()
      .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
      .on_click(cx.handler(&v, &open_task_dialog, project))
      .child("+");
}

// Under a project's header: that its folder is gone, with what can be done about it (as its
// sessions' banner offers), and where it is when another project has the same name.
Element project_place(view::AppView& v, const vn_core::store::Project& p, bool gone, const std::string& place,
                      vn_ui::Context& cx) {
  // Either part may be absent; project_header calls this only when there is at least one to show.
  auto line = div().flex_col().gap(2).pl(22).pr(8).text_xs();
  if (!place.empty()) {
    line.child(div()
                   .id(fmt::format("project-place-{}", p.id))
                   .min_w(0)
                   .truncate()
                   .font_mono()
                   .text_color(color::kDim)
                   .child(place));
  }
  if (gone) {
    line.child(div()
                   .id(fmt::format("project-gone-{}", p.id))
                   .flex_row()
                   .items_center()
                   .gap(8)
                   .child(div().flex_none().text_color(color::kAmber).child("Folder gone"))
                   .child(div()
                              .id(fmt::format("project-gone-add-{}", p.id))
                              .min_w(0)
                              .truncate()
                              .text_color(color::kLightBlue)
                              .cursor_pointer()
                              .on_click(cx.handler(&v, &add_new_place))
                              .child("Add its new place\u2026")));
  }
  return line;
}

Element project_header(view::AppView& v, const vn_core::store::Project& p, size_t sessions, bool needs_approval,
                       bool gone, const std::string& place, vn_ui::Context& cx) {
  auto row = div()
                 .id(fmt::format("project-{}", p.id))
                 .flex_1()
                 .min_w(0)
                 .flex_row()
                 .items_center()
                 .gap(8)
                 .h(32)
                 .px(8)
                 .rounded(7)
                 .cursor_pointer()
                 .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
                 .on_click(cx.handler(&v, &toggle_project_expanded, p.id))
                 .child(div().text_xs().text_color(color::kDim).child(p.expanded ? "▾" : "▸"))
                 .child(div().flex_1().min_w(0).truncate().font_weight(600).child(p.name));
  if (needs_approval) row.child(div().flex_none().size(7).rounded_full().bg(color::kAmber));
  row.child(div().font_mono().text_xs().text_color(color::kDim).child(std::to_string(sessions)));

  // The "+" button is placed beside the clickable row, not inside it, so it is not part of the
  // area that opens and closes the project.
  auto header = div().flex_row().items_center().gap(2).child(std::move(row));
  // No new session in a folder that is gone: the line under the header says what can be done.
  if (!gone) header.child(new_session_button(v, p.id, cx));
  // With nothing to say below it, the header is returned without the extra column.
  if (!gone && place.empty()) return header;
  return div().flex_col().gap(2).child(std::move(header)).child(project_place(v, p, gone, place, cx));
}

Element first_session_link(view::AppView& v, int64_t project, vn_ui::Context& cx) {
  return div()
      .id(fmt::format("project-first-{}", project))
      .py(6)
      .px(8)
      .text_xs()
      .text_color(color::kLightBlue)
      .cursor_pointer()
      .on_click(cx.handler(&v, &open_task_dialog, project))
      .child("Start the first session");
}

// The drawing of row `i`: the one kept for it while its key (what it shows) is unchanged.
std::shared_ptr<vn_ui::View> row_drawing(view::AppView& v, SidebarCache& c, size_t i) {
  const Row& row = c.rows[i];
  // `id` says which row this is and finds its drawing even after its index has changed; `key` says
  // what the drawing shows.
  std::string id = row_id(c, row), key;
  std::function<Element(vn_ui::Context&)> make;
  view::AppView* vp = &v;
  switch (row.kind) {
    case Row::Kind::Empty:
      // While a project is being added, the row is an empty block, as the sidebar shows the input
      // field for it above the list.
      key = fmt::format("{}:{}", c.revision, v.switches.adding_project);
      make = [adding = v.switches.adding_project](vn_ui::Context&) {
        if (adding) return div();
        return div()
            .id("project-empty")
            .py(6)
            .px(8)
            .text_sm()
            .text_color(color::kDim)
            .child("Add a folder or git repo to start.");
      };
      break;
    case Row::Kind::Project: {
      const auto& p = c.projects[row.project];
      const bool gone = c.gone[row.project];
      // `gone` is in the key because a folder can vanish without moving the revision; the revision
      // alone would then keep the old header.
      key = fmt::format("{}:{}", c.revision, gone);
      // Captured by value: the closure runs later, when the cache's vectors may have been
      // replaced.
      make = [vp, p, n = c.sessions[row.project].size(), approval = c.needs_approval[row.project], gone,
              place = c.places[row.project]](vn_ui::Context& rcx) {
        return project_header(*vp, p, n, approval, gone, place, rcx);
      };
      break;
    }
    case Row::Kind::FirstSession: {
      const int64_t project = c.projects[row.project].id;
      key = std::to_string(c.revision);
      make = [vp, project](vn_ui::Context& rcx) { return first_session_link(*vp, project, rcx); };
      break;
    }
    case Row::Kind::Session: {
      const auto& s = c.sessions[row.project][row.session];
      // Line sums, selection and busy state are not part of the cached listing, so they join the
      // revision in the key. An idle selected session at revision 12 with 7 lines added and 1
      // deleted has the key "12:true:7:1:".
      auto [added, deleted] = line_sums(v, s.id);
      // Stays empty for an idle session, so the key changes when work starts, at each new frame,
      // and when work ends.
      std::string spinner;
      if (session_busy(v, s.id)) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        spinner = view::spinner_frame(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
      }
      key = fmt::format("{}:{}:{}:{}:{}", c.revision, v.core.selected == s.id, added, deleted, spinner);
      make = [vp, s, bots = c.bots](vn_ui::Context& rcx) { return session_row(*vp, s, *bots, rcx); };
      break;
    }
  }
  // Inserts an empty pair for a row not drawn before; its null view makes the test below build
  // one.
  auto& drawn = c.drawn[id];
  if (!drawn.second || drawn.first != key) {
    // A new view object is what makes the window drop the old drawing and its layout, so it is
    // created only when the key differs.
    drawn = {std::move(key), std::make_shared<KeptRow>(std::move(make))};
    ++c.rows_built;
  }
  return drawn.second;
}

// Row `i` in its place: the gap above a project, the rule beside an open project's sessions.
Element list_row(view::AppView& v, SidebarCache& c, size_t i) {
  const Row& row = c.rows[i];
  // The spacing added here depends on the row's position and is kept out of the drawing, so a row
  // that moves can keep its drawing.
  auto drawing = div().child(row_drawing(v, c, i));
  switch (row.kind) {
    case Row::Kind::Empty:
      return drawing;
    case Row::Kind::Project:
      // The first project needs no gap to anything above it in the list.
      return i == 0 ? std::move(drawing) : div().pt(6).child(std::move(drawing));
    case Row::Kind::FirstSession:
    case Row::Kind::Session: {
      // i - 1 is valid, as refresh_listing puts a project's header before these rows.
      const bool first = c.rows[i - 1].kind == Row::Kind::Project;
      auto rule = div().ml(13).pl(8).border_l(1).border_color(color::kSeparator).child(std::move(drawing));
      // A margin lies outside the border and padding inside it. The first row's rule therefore
      // starts 2 below the header, while on later rows the rule runs through the gap and joins the
      // one above.
      return first ? std::move(rule).mt(2) : std::move(rule).pt(2);
    }
  }
  return drawing;
}

}  // namespace

Element render_project_list(view::AppView& v, vn_ui::Context& cx) {
  // Made on the first draw; the view shares its ownership so that the list's closure below can
  // hold it weakly.
  if (!v.panels.sidebar) v.panels.sidebar = std::make_shared<SidebarCache>();
  SidebarCache& cache = *v.panels.sidebar;
  // Goes before the look at the folders, which takes its paths from the projects read here, and
  // before the list is drawn from the rows.
  refresh_listing(v, cache);
  look_at_folders_later(v, cache, cx);

  auto sidebar = div()
                     .id("sidebar")
                     .flex_col()
                     .flex_none()
                     .w(view::kSidebarWidth)
                     .py(14)
                     .px(10)
                     .gap(6)
                     .border_r()
                     .border_color(color::kSeparator)
                     .bg(color::kPanel);
  sidebar.child(div()
                    .flex_row()
                    .items_center()
                    .justify_between()
                    .pl(8)
                    .child(view::section_label("Projects"))
                    .child(div()
                               .id("add-project")
                               .size(26)
                               .flex()
                               .items_center()
                               .justify_center()
                               .rounded(6)
                               .cursor_pointer()
                               .text_color(color::kLabel)
                               .hover([](vn_ui::Style& st) { st.bg(color::kHoverToggle); })
                               .on_click(cx.handler(&v, &pick_folders))
                               .child("+")));
  if (v.switches.adding_project) {
    // The switch alone does not prove that the field exists, so nothing is added when it is not
    // found.
    if (auto field = view::find_field(v, "sidebar.project")) sidebar.child(field);
  }
  if (v.notices.add_project_error) {
    sidebar.child(div()
                      .id("add-project-error")
                      .px(8)
                      .text_xs()
                      .text_color(color::kError)
                      .child(*v.notices.add_project_error));
  }
  // The closure given to the list may outlive this call. Weak pointers let it notice that the
  // cache or the view is gone without keeping either alive.
  std::weak_ptr<SidebarCache> weak_cache = v.panels.sidebar;
  // weak_from_this yields a pointer to a base type, hence the cast back to AppView.
  std::weak_ptr<view::AppView> weak_view = std::static_pointer_cast<view::AppView>(v.weak_from_this().lock());
  sidebar.child(vn_ui::list(cache.list,
                            [weak_cache, weak_view](size_t i, vn_ui::Context&) -> Element {
                              auto c = weak_cache.lock();
                              auto vv = weak_view.lock();
                              // An empty block answers a request that comes after the view or
                              // cache has gone, or for an index past the present rows.
                              if (!c || !vv || i >= c->rows.size()) return div();
                              return list_row(*vv, *c, i);
                            })
                    .id("project-list")
                    .flex_1()
                    .min_h(0));
  return sidebar;
}

}  // namespace vendrel::sessions
