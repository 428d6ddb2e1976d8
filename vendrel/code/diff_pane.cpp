/*
 * Fills the editor pane with a git diff or an image. A diff request goes through `close_editor`
 * first; its continuation puts an `OpenDiff` in the view's dialogs, has git read on a background
 * task and takes the result back on the main thread. That shared record joins the steps: the
 * callback fills it and `render_diff_kind` draws whatever state it has reached. Both render
 * functions hand a header and a body to the frame parts shared with the terminal editor.
 */
#include "vendrel/code/diff_pane.hpp"

#include <fmt/format.h>

#include <system_error>

#include "vendrel/view/view.hpp"
#include "vendrel/view/widgets.hpp"
#include "vendrel/code/editor.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/context.hpp"

namespace vendrel::code::editor {

namespace fs = std::filesystem;

namespace {

using view::AppView;
using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

constexpr std::string_view kImageIcon = "\uf1c5";

// Where each line of `text` starts and ends (its line feed left out).
// A diff as read off the main thread: its text and its side-by-side rows.
struct ReadDiff {
  std::string text;
  // Null when nothing could be read; the receiver then counts zero rows.
  std::shared_ptr<const std::vector<code::changes::DiffRow>> rows;
};

Element header_link(std::string_view id, std::string label) {
  return div()
      .id(id)
      .flex_none()
      .text_xs()
      .text_color(view::color::kDim)
      .cursor_pointer()
      .hover([](vn_ui::Style& s) { s.text_color(view::color::kText); })
      .child(text(std::move(label)));
}

}  // namespace

std::string source_label(const vn_git::DiffSource& source) {
  struct Visit {
    std::string operator()(const vn_git::DiffSource::Staged&) const { return "staged"; }
    std::string operator()(const vn_git::DiffSource::Worktree&) const { return "not staged"; }
    std::string operator()(const vn_git::DiffSource::Commit& c) const {
      // Made valid UTF-8 before the cut, so that the cut counts characters that can be shown:
      // "4f2a91c07d" gives "in 4f2a91c".
      std::string rev = vn::lossy_utf8(c.revision);
      return fmt::format("in {}", vn::take_chars(rev, 7));
    }
  };
  return std::visit(Visit{}, source.source);
}

vn_git::DiffSource parse_diff_source(std::string_view word) {
  if (word == "work") return vn_git::DiffSource::Worktree{};
  if (word == "staged") return vn_git::DiffSource::Staged{};
  // The word is not checked here: a misspelt "stage" becomes a commit named "stage".
  return vn_git::DiffSource::Commit{std::string(word)};
}

void open_file_diff(AppView& v, int64_t session_id, const vn_git::GitPath& path, vn_git::DiffSource source,
                    vn_ui::Context& cx) {
  // The continuation may run much later, after an editor has quit, or not at all, so it holds its
  // own copies and uses the view and context it is given then.
  close_editor(v, cx, [session_id, path, source = std::move(source)](AppView& self, vn_ui::Context& ccx) {
    auto diff = std::make_shared<OpenDiff>(OpenDiff{path, source, session_id, {}, true, std::nullopt});
    self.dialogs.open_diff = diff;
    ccx.notify();
    auto session = self.core.store.session(session_id);
    if (!session) {
      // No task is started on this path, so nothing else would end the loading state.
      diff->loading = false;
      return;
    }
    // The task works on copies and returns its result; the view and the shared record are touched
    // on the main thread only.
    ccx.spawn_background(
        [worktree = session->worktree, path, source]() -> ReadDiff {
          // An empty or vanished worktree would make git read whatever folder it runs in.
          std::error_code ec;
          if (worktree.empty() || !fs::is_directory(worktree, ec)) return {};
          auto text = vn_git::file_diff(worktree, path, source);
          if (!text) return {};
          // Split here to keep that work off the main thread, and before `text` is moved from in
          // the return.
          auto rows = std::make_shared<const std::vector<code::changes::DiffRow>>(
              code::changes::split_diff_rows(*text));
          return {std::move(*text), std::move(rows)};
        },
        ccx.on_main(&self, [diff](AppView& v2, ReadDiff read, vn_ui::Context& mcx) {
          // Counted before `read.rows` is moved from in the next statement.
          const size_t count = read.rows ? read.rows->size() : 0;
          diff->split = code::changes::SplitDiffView{std::move(read.rows), vn_ui::ListState(count)};
          diff->text = std::move(read.text);
          diff->loading = false;
          // Compares the record, not the path: opening the same file twice makes two records, and
          // a late answer for the first fills only that one, without a redraw.
          if (v2.dialogs.open_diff == diff) mcx.notify();
        }));
  });
}

std::vector<std::string> open_command(std::string_view path) {
  std::string arg(path);
  // "-notes.txt" becomes "./-notes.txt"; an absolute path starts with "/" and needs no prefix.
  if (!arg.starts_with('/')) arg = "./" + arg;
  return {"xdg-open", std::move(arg)};
}

void open_externally(const fs::path& path) {
  vn::process::Command open(open_command(path.native()));
  open.out = vn::process::Stdio::Null;
  open.err = vn::process::Stdio::Null;
  open.new_group = true;
  if (auto child = vn::process::Child::spawn(open)) child->detach_reaped();
}

Element render_diff_kind(AppView& v, const std::shared_ptr<OpenDiff>& diff, vn_ui::Context& cx) {
  const int64_t session = diff->session;
  // The path's raw bytes, not its label, because `open_in_editor` joins them to the worktree to
  // find the file.
  const std::string rel = diff->path.bytes();
  auto header =
      pane_header()
          .child(pane_title(diff->path.label()))
          .child(text(source_label(diff->source)).id("diff-source").flex_none().text_xs().text_color(view::color::kDim))
          .child(header_link("diff-edit", "✎ edit").on_click(cx.handler(&v, &open_in_editor, session, rel)))
          .child(close_button(v, cx));
  auto body = div().id("diff-pane").flex_col().flex_1().min_h(0);
  // Loading is tested first: the text is still empty then and would read as "No changes.".
  if (diff->loading) {
    body.child(text("Loading…").id("diff-loading").p(16).text_color(view::color::kDim));
  } else if (vn::trim(diff->text).empty()) {
    body.child(text("No changes.").id("diff-empty").p(16).text_color(view::color::kDim));
  } else if (diff->split) {
    // The list state lives in the record, so it lasts from one drawing to the next.
    body.child(code::changes::render_split_diff(*diff->split));
  }
  return pane_frame(std::move(header), std::move(body));
}

Element render_image_kind(AppView& v, int64_t session_id, const fs::path& image, vn_ui::Context& cx) {
  auto header = pane_header()
                    .child(text(std::string(kImageIcon)).flex_none().font_mono().text_color(view::color::kDim))
                    .child(pane_title(title_for(v, session_id, image)))
                    .child(header_link("image-open", "open ↗")
                               .on_click([image](const vn_ui::ClickEvent&, vn_ui::Context&) {
                                 // The handler outlives this call and `image` refers to the view's
                                 // own slot, so it captures a copy of the path.
                                 open_externally(image);
                               }))
                    .child(close_button(v, cx));
  // The image is limited to the body's inner size and keeps its proportions: 2000 by 1000 in a
  // space of 500 by 500 is drawn 500 by 250.
  auto body = div()
                  .id("image-body")
                  .flex_row()
                  .flex_1()
                  .min_h(0)
                  .p(16)
                  .items_center()
                  .justify_center()
                  .child(vn_ui::img(vn_ui::ImageSource::file(image))
                             .id("image-preview")
                             .max_w(vn_ui::frac(1))
                             .max_h(vn_ui::frac(1))
                             .object_fit(vn_ui::ObjectFit::Contain));
  return pane_frame(std::move(header), std::move(body));
}

}  // namespace vendrel::code::editor
