// The review page and the split diff view.
#include "vendrel/code/review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/git_panel.hpp"
#include "vendrel/view/watch.hpp"
#include "vn_git/changes.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::code::changes {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// The start number of one word of a hunk header ("-12,3" gives 12); none when it has none.
std::optional<uint32_t> hunk_start(std::string_view word) {
  while (!word.empty() && (word.front() == '-' || word.front() == '+')) word.remove_prefix(1);
  // A count of one may be left out of a header: "-12" has no comma, so find gives npos and the
  // whole word stays.
  word = word.substr(0, word.find(','));
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // The number must fill the whole word: "12x", a bare "-" and a value too large for 32 bits all
  // give none.
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return n;
}

// Asked only between a "diff " line and the next "@@", so a line of a hunk is never dropped for
// starting with one of these words.
bool is_header_line(std::string_view l) {
  static constexpr std::string_view kHeads[] = {"old mode ",    "new mode ",           "similarity index ",
                                                "rename from ", "rename to ",          "copy from ",
                                                "copy to ",     "dissimilarity index "};
  return std::ranges::any_of(kHeads, [l](std::string_view h) { return l.starts_with(h); });
}

// Builds rows line by line; stops taking rows at the limit.
class RowBuilder {
 public:
  // The limit counts finished rows. Removed and added lines still waiting for their partners are
  // not in it.
  explicit RowBuilder(size_t limit) : limit_(limit) {}

  bool full() const { return rows_.size() >= limit_; }

  // Takes one line without its line end. Removed and added lines are put aside until something
  // else comes (a context line, a hunk, the next file or the end), and flush() then turns the run
  // into paired rows. A new branch that makes a row must flush first, or the rows come out of
  // order.
  void line(std::string_view l) {
    if (l.starts_with("diff ")) {
      flush();
      in_header_ = true;
      return;
    }
    if (l.starts_with("@@")) {
      flush();
      in_header_ = false;
      seen_hunk_ = true;
      hunk(l);
      return;
    }
    // A file's header: index, mode, rename and similarity lines, and up to its first hunk the
    // "--- "/"+++ " names.
    if (l.starts_with("index ") || l.starts_with("new file") || l.starts_with("deleted file")) return;
    // Inside a hunk these are content: removing the line "-- note" gives "--- note", which must
    // become a removed row. Before the first hunk they are names even without a "diff " line,
    // which is what seen_hunk_ is for.
    if ((in_header_ || !seen_hunk_) && (l.starts_with("--- ") || l.starts_with("+++ "))) return;
    if (in_header_ && is_header_line(l)) return;
    // "\ No newline at end of file" says something of the line before; it is no line itself.
    if (l.starts_with('\\')) return;
    // A wholly empty line counts as an empty context line. Skipping it would leave every later
    // number of the hunk one too low on both sides.
    if (l.empty()) {
      flush();
      context(std::string());
      return;
    }
    // Kept back because its partner on the right, if there is one, comes later in the text.
    if (l.front() == '-') {
      removed_.emplace_back(l.substr(1));
      return;
    }
    if (l.front() == '+') {
      added_.emplace_back(l.substr(1));
      return;
    }
    // The flush must come before context(), as both advance the counters. After "@@ -10,3 +10,3
    // @@", a context line is 10/10, the waiting "-a" and "+b" become 11 and 11, and the next
    // context line is 12/12.
    flush();
    // A line that has no known marker is kept whole, so none of its text is lost.
    context(std::string(l.front() == ' ' ? l.substr(1) : l));
  }

  // The text may end in the middle of a run, so the waiting lines are flushed here. The cut is
  // needed because a hunk or context row is added without asking full(): with a limit of 3 and one
  // row made, two waiting lines fill it and the context line after them makes a fourth. The
  // builder is used up afterwards.
  std::vector<DiffRow> finish() {
    flush();
    if (rows_.size() > limit_) rows_.resize(limit_);
    return std::move(rows_);
  }

 private:
  // Reads the first two words after the "@@" as the old and the new start. "@@ -10,3 +12,4 @@ f()"
  // sets old_ to 9 and new_ to 11, one below the start, because each line raises its counter
  // before taking the number.
  void hunk(std::string_view l) {
    std::string_view rest = l.substr(2);
    std::vector<uint32_t> numbers;
    size_t words = 0, pos = 0;
    while (words < 2) {
      while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
      if (pos >= rest.size()) break;
      size_t end = pos;
      while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
      ++words;
      if (auto n = hunk_start(rest.substr(pos, end - pos))) numbers.push_back(*n);
      pos = end;
    }
    // A start of 0, as in "@@ -0,0 +1,5 @@" for a new file, stays 0; subtracting from it would
    // wrap the unsigned number around.
    old_ = numbers.size() >= 1 && numbers[0] > 0 ? numbers[0] - 1 : 0;
    new_ = numbers.size() >= 2 && numbers[1] > 0 ? numbers[1] - 1 : 0;
    rows_.push_back(DiffRow{DiffRow::Hunk{std::string(l)}});
  }

  // A context line stands in both files, so both counters move, and the two sides can carry
  // different numbers once earlier lines were added or removed.
  void context(std::string t) {
    ++old_;
    ++new_;
    rows_.push_back(DiffRow{DiffRow::Line{DiffSide{t, old_, true}, DiffSide{t, new_, true}}});
  }

  // Pairs the first removed line with the first added one, and so on. Three removed and one added
  // line give one row with both sides and two rows with only a left side. A counter moves only for
  // a side that exists. Lines beyond the limit are thrown away with the clear.
  void flush() {
    const size_t n = std::max(removed_.size(), added_.size());
    for (size_t i = 0; i < n && !full(); ++i) {
      DiffRow::Line row;
      if (i < removed_.size()) row.left = DiffSide{std::move(removed_[i]), ++old_, false};
      if (i < added_.size()) row.right = DiffSide{std::move(added_[i]), ++new_, false};
      rows_.push_back(DiffRow{std::move(row)});
    }
    removed_.clear();
    added_.clear();
  }

  size_t limit_;
  std::vector<DiffRow> rows_;
  // The current run of changed lines, without their markers; both are empty after each flush.
  std::vector<std::string> removed_, added_;
  // The number last given out on each side; the next line there gets one more.
  uint32_t old_ = 0, new_ = 0;
  // True from a "diff " line to the next "@@".
  bool in_header_ = false;
  // Never goes back to false: later files are told apart by in_header_ alone.
  bool seen_hunk_ = false;
};

// A row holds either a hunk header or a line, so once the first test fails the std::get below
// cannot throw.
Element render_row(const DiffRow& row) {
  if (const auto* h = std::get_if<DiffRow::Hunk>(&row.row)) {
    return div()
        .py(2)
        .px(14)
        .mt(6)
        .text_color(0x9db8ff)
        .bg(vn_ui::Rgba(color::kAccent).with_alpha(0.08f))
        .whitespace_nowrap()
        .overflow_hidden()
        .child(text(h->text));
  }
  const auto& line = std::get<DiffRow::Line>(row.row);
  auto cell = [](const std::optional<DiffSide>& side, CellKind kind) {
    return side ? render_diff_cell(true, side->line, side->text, kind) : render_diff_cell(false, 0, {}, kind);
  };
  // The left look is taken from the right side's mark, which is enough because context() sets both
  // sides and flush() neither. A left side without a right one is a removed line.
  const CellKind left = !line.left                              ? CellKind::Empty
                        : (line.right && line.right->unchanged) ? CellKind::Plain
                                                                : CellKind::Removed;
  const CellKind right = !line.right             ? CellKind::Empty
                         : line.right->unchanged ? CellKind::Plain
                                                 : CellKind::Added;
  return div()
      .flex_row()
      .child(cell(line.left, left))
      .child(div().flex_none().w(1).bg(color::kSeparator))
      .child(cell(line.right, right));
}

void on_review_back_click(view::AppView& v, vn_ui::Context& cx) {
  v.core.page = view::page::Workspace{};
  cx.notify();
}

// Goes through open_review instead of only setting the path, so that a click also refreshes the
// changes, forgets an old failure and withdraws a waiting pick of the first file.
void on_review_file_click(view::AppView& v, int64_t session, std::string path, vn_ui::Context& cx) {
  open_review(v, session, std::move(path), cx);
}

// Starts reading the diff in the background unless it is cached, being read, or just failed.
void request_diff(view::AppView& v, const vn_core::store::Session& session, const std::string& path,
                  vn_ui::Context& cx) {
  // Called each time the page is drawn, so these checks are what keeps one read per key. Without
  // them every redraw during a read would start another one.
  const std::string key = diff_key(session.id, path);
  if (v.panels.diff_cache.contains(key) || v.panels.diff_loading.contains(key)) return;
  // The end of a read asks for a redraw, so retrying a failed diff here would go round without
  // end. open_review clears the failure, which lets the next draw try again.
  if (v.panels.diff_error && v.panels.diff_error->first == key) return;
  v.panels.diff_loading.insert(key);
  // The background part gets copies of the worktree, base and path and touches no view state; the
  // result is stored by the second function, on the main thread.
  cx.spawn_background(
      [worktree = session.worktree, base = session.base, path] { return vn_git::diff(worktree, base, path); },
      cx.on_main(&v, [key](view::AppView& self, vn::Result<std::string> diff, vn_ui::Context& dcx) {
        // Taken out on success and on failure alike; a key left behind would block this diff from
        // being read again.
        self.panels.diff_loading.erase(key);
        if (diff) {
          self.panels.diff_cache[key] = std::move(*diff);
          // Another file's failure is left alone.
          if (self.panels.diff_error && self.panels.diff_error->first == key) self.panels.diff_error.reset();
        } else {
          // One failure is kept at a time, and a new one replaces it, whichever file it belongs
          // to.
          self.panels.diff_error.emplace(key, diff.error().message());
        }
        dcx.notify();
      }));
}

// The split diff of the cached text, made again only when the text changed.
const SplitDiffView& review_diff(code::gitpanel::GitPanelState& st, const std::string& key,
                                 const std::string& text) {
  // Making the view again also makes a new list state, so doing it on every draw would lose the
  // scroll position. The text is compared as well as the key because the same file can be read
  // again with other content. The missing rows cover the first use.
  if (st.review_key != key || st.review_text != text || !st.review_diff.rows) {
    st.review_key = key;
    st.review_text = text;
    st.review_diff = make_split_diff(text);
  }
  return st.review_diff;
}

}  // namespace

// A newline at the very end adds no row: for "a\nb\n" the start reaches the size after "b" and the
// loop stops. full() does not see lines still waiting in the builder, so a long run of changes is
// read to its end and cut in flush().
std::vector<DiffRow> split_diff_rows(std::string_view text, size_t limit) {
  RowBuilder b(limit);
  size_t start = 0;
  while (start < text.size() && !b.full()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    // Files with CRLF line ends leave a '\r' on each line, which is not part of the text to show.
    if (l.ends_with('\r')) l.remove_suffix(1);
    b.line(l);
    start = end + 1;
  }
  return b.finish();
}

// The list state is made with the number of rows, and its indexes go straight into the vector, so
// the two must always be replaced together.
SplitDiffView make_split_diff(std::string_view text) {
  auto rows = std::make_shared<const std::vector<DiffRow>>(split_diff_rows(text));
  SplitDiffView view{rows, vn_ui::ListState(rows->size())};
  return view;
}

Element render_split_diff(const SplitDiffView& diff) {
  // The list's function holds its own share of the rows, so they live on even if the panel's view
  // is replaced while the element exists. A view without rows draws from an empty vector.
  auto rows = diff.rows ? diff.rows : std::make_shared<const std::vector<DiffRow>>();
  return vn_ui::list(diff.list, [rows](size_t i, vn_ui::Context&) { return render_row((*rows)[i]); })
      .id("split-diff")
      .flex_1()
      .min_h(0)
      .pt(8)
      .pb(8)
      .font_mono()
      .text_size(12);
}

Element render_diff_cell(bool present, uint32_t line, std::string_view body, CellKind kind) {
  uint32_t fg = color::kLabel;
  // Stays unset for a plain cell, which then gets no background at all.
  std::optional<vn_ui::Rgba> bg;
  switch (kind) {
    case CellKind::Plain:
      break;
    case CellKind::Removed:
      bg = vn_ui::Rgba(color::kError).with_alpha(0.1f);
      fg = 0xf2a3a4;
      break;
    case CellKind::Added:
      bg = vn_ui::Rgba(color::kGreen).with_alpha(0.1f);
      fg = 0x8fe3b4;
      break;
    case CellKind::Empty:
      bg = vn_ui::Rgba(color::kDim).with_alpha(0.04f);
      fg = color::kDim;
      break;
  }
  std::string shown = body.empty() ? std::string(1, ' ') : std::string(body);
  // Each tab becomes four spaces wherever it stands, not a step to the next tab stop. The search
  // goes on behind the inserted spaces, as "a\tb" is by then "a    b".
  for (size_t tab = shown.find('\t'); tab != std::string::npos; tab = shown.find('\t', tab + 4)) {
    shown.replace(tab, 1, 4, ' ');
  }
  return div()
      .flex_row()
      .flex_1()
      .min_w(0)
      .when(bg.has_value(), [&](vn_ui::Style& s) { s.bg(*bg); })
      .child(text(present ? std::to_string(line) : std::string())
                 .flex_none()
                 .w(44)
                 .pr(8)
                 .text_right()
                 .text_color(color::kDim))
      .child(text(std::move(shown)).flex_1().min_w(0).whitespace_nowrap().overflow_hidden().text_color(fg));
}

void open_review(view::AppView& v, int64_t session, std::optional<std::string> path, vn_ui::Context& cx) {
  auto& st = code::gitpanel::panel_state(v);
  // Withdraws a pick still waiting from an earlier call, so that its late answer cannot replace
  // the file asked for now.
  st.review_pick_first.reset();
  if (path) {
    view::refresh_session_changes(v, session, cx);
  } else {
    // The first changed file is taken from the list this reads, not from one read before: that may
    // name a file gone since (an editor's temporary file, renamed over the real one as it saved).
    st.review_pick_first = session;
    view::refresh_session_changes(v, session, cx, [session](view::AppView& view, vn_ui::Context& rcx) {
      auto& pst = code::gitpanel::panel_state(view);
      // The answer may come after another open_review: one with a path has cleared the mark, and
      // one for another session has changed it.
      if (pst.review_pick_first != session) return;
      pst.review_pick_first.reset();
      // The parameter `view` does not hide the namespace here, as a name before "::" is looked up
      // among namespaces and types only.
      auto* page = std::get_if<view::page::Review>(&view.core.page);
      // The user may have left the page, gone to another session or chosen a file by now; the path
      // is filled in only where it is still empty.
      if (!page || page->session != session || !page->path.empty()) return;
      auto found = view.panels.session_changes.find(session);
      if (found != view.panels.session_changes.end() && !found->second.empty()) {
        page->path = found->second.front().path.bytes();
        rcx.notify();
      }
    });
  }
  // A click reads the diff again, also after a failure.
  v.panels.diff_error.reset();
  // Without a path the page starts with an empty one, which is the state the function above looks
  // for.
  v.core.page = view::page::Review{session, path.value_or(std::string())};
  cx.notify();
}

// Draws from what the panels hold and starts the selected file's diff read itself if it is needed.
// If the session cannot be read from the store, the files are still listed but no diff is asked
// for.
Element render_review_page(view::AppView& v, const view::page::Review& p, vn_ui::Context& cx) {
  auto& st = code::gitpanel::panel_state(v);
  const std::string& selected = p.path;
  auto session = v.core.store.session(p.session);
  // A lasting empty list for `files` to refer to. `found` is still asked further down, since "not
  // read yet" and "read, no changes" must look different.
  static const std::vector<vn_git::Change> kNone;
  auto found = v.panels.session_changes.find(p.session);
  const auto& files = found == v.panels.session_changes.end() ? kNone : found->second;

  auto list = div()
                  .id("review-files")
                  .flex_col()
                  .flex_none()
                  .w(280)
                  .min_h(0)
                  .gap(2)
                  .p(12)
                  .overflow_y_scroll()
                  .border_r()
                  .border_color(color::kSeparator);
  for (const auto& f : files) {
    const bool current = f.path == selected;
    // The id and the click carry the path's bytes and the label is only drawn, so two names that
    // look alike stay two rows.
    list.child(div()
                   .id(fmt::format("review-{}", f.path.bytes()))
                   .flex_row()
                   .flex_none()
                   .items_center()
                   .gap(8)
                   .px(8)
                   .py(6)
                   .rounded(6)
                   .font_mono()
                   .text_size(view::kSmallTextPx)
                   .whitespace_nowrap()
                   .cursor_pointer()
                   .when(current, [](vn_ui::Style& s) { s.bg(0x17191e); })
                   .hover([](vn_ui::Style& s) { s.bg(color::kHoverToggle); })
                   .on_click(cx.handler(&v, &on_review_file_click, p.session, f.path.bytes()))
                   .child(text(f.status).flex_none().text_color(view::status_code_color(f.status)))
                   .child(text(f.path.label()).flex_1().min_w(0).truncate()));
  }

  Element diff_area = div().id("review-diff").flex_col().flex_1().min_w(0).min_h(0);
  // Tested first, as a diff read needs the worktree. When files exist but none is selected yet, no
  // branch applies and the area stays blank.
  if (session && view::worktree_missing(*session)) {
    diff_area.child(view::missing_worktree_line(*session));
  } else if (found != v.panels.session_changes.end() && files.empty() && selected.empty()) {
    // The changes were read and there are none: the page says so instead of two empty panes.
    diff_area.child(text("No changes.").id("review-empty").p(16).text_color(color::kDim));
  } else if (session && !selected.empty()) {
    const std::string key = diff_key(p.session, selected);
    request_diff(v, *session, selected, cx);
    // A cached diff wins over a failure, and the loading line is what remains when there is
    // neither.
    if (auto hit = v.panels.diff_cache.find(key); hit != v.panels.diff_cache.end()) {
      diff_area.child(render_split_diff(review_diff(st, key, hit->second)));
    } else if (v.panels.diff_error && v.panels.diff_error->first == key) {
      diff_area.child(text(v.panels.diff_error->second).id("review-error").p(14).text_color(color::kError));
    } else {
      diff_area.child(text("Loading the diff…").id("review-loading").p(14).text_color(color::kDim));
    }
  }

  return div()
      .id("review-page")
      .flex_col()
      .flex_1()
      .min_h(0)
      .child(
          div()
              .flex_row()
              .flex_none()
              .items_center()
              .gap(12)
              .py(14)
              .px(20)
              .border_b()
              .border_color(color::kSeparator)
              .child(div()
                         .id("review-back")
                         .flex()
                         .flex_none()
                         .items_center()
                         .justify_center()
                         .w(32)
                         .h(28)
                         .rounded(8)
                         .border_1()
                         .border_color(color::kButtonBorder)
                         .bg(color::kButton)
                         .text_color(color::kLabel)
                         .cursor_pointer()
                         .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                         .on_click(cx.handler(&v, &on_review_back_click))
                         .child(text("‹")))
              .child(text("Review changes").font_semibold().whitespace_nowrap())
              .child(text(session ? fmt::format("{} vs {}", session->branch, session->base) : std::string())
                         .id("review-branches")
                         .min_w(0)
                         .truncate()
                         .font_mono()
                         .text_size(view::kSmallTextPx)
                         .text_color(color::kDim)))
      .child(div().flex_row().flex_1().min_h(0).child(std::move(list)).child(std::move(diff_area)));
}

// The session number has no colon, so the first one always ends it ("12:src/a.cpp"), and two
// different pairs cannot share a key.
std::string diff_key(int64_t session, std::string_view path) {
  return fmt::format("{}:{}", session, path);
}

}  // namespace vendrel::code::changes
