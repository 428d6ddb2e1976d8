/*
 * Turns a recorded store failure into words, as one line of text for reports and as a page that
 * fills the window. Both take the path and the reason from the same problem record, so they agree.
 * The page is a centred card with these two values, advice and a button whose click ends the
 * application through the quit handler. Nothing is kept between calls: the elements are built anew
 * from the view each time.
 */
#include "vendrel/app/store_problem.hpp"

#include <fmt/format.h>

#include "vendrel/view/widgets.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::app::store_problem {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

// The view is not used; the parameter is there because `cx.handler` binds the function together
// with the view.
void quit(view::AppView&, vn_ui::Context& cx) {
  cx.app().quit();
}

// The id sits on the value, not on the caption, so "store-problem-path" names the path text
// itself.
Element labelled(std::string_view id, std::string_view label, std::string value) {
  return div()
      .flex_col()
      .gap(4)
      .child(view::section_label(label))
      .child(text(std::move(value)).id(id).font_mono().text_size(view::kSmallTextPx).text_color(view::color::kText));
}

}  // namespace

// A path is a run of bytes that need not be UTF-8. It is converted first because this text also
// goes into the JSON state document.
std::string problem_text(const view::StoreProblem& problem) {
  return fmt::format("Tarrowind cannot open its store {}: {}", vn::lossy_utf8(problem.path.native()),
                     problem.reason);
}

Element render_store_problem(view::AppView& v, vn_ui::Context& cx) {
  namespace color = view::color;
  // Call this only while `core.store_problem` is set, as it is dereferenced without a check.
  const view::StoreProblem& problem = *v.core.store_problem;
  auto card =
      div()
          .id("store-problem")
          .flex_col()
          .gap(16)
          .w(640)
          .p(24)
          .rounded(12)
          .border_1()
          .border_color(color::kCardBorder)
          .bg(color::kCard)
          .child(text("Tarrowind cannot open its store").id("store-problem-title").text_size(18).font_semibold())
          .child(labelled("store-problem-path", "Store", vn::lossy_utf8(problem.path.native())))
          .child(labelled("store-problem-reason", "Reason", problem.reason))
          .child(text("Nothing can be kept without it, so no session, worktree or branch is made. A file that "
                      "is there is left exactly as it is. The store's folder must be your own, and no other "
                      "user may write to it. Make the folder writable, free some space or move the file aside, "
                      "then start Tarrowind again.")
                     .id("store-problem-help")
                     .text_color(color::kSecondary))
          .child(div().flex_row().child(vn_ui::spacer()).child(
              div()
                  .id("store-quit")
                  .flex_none()
                  .px(14)
                  .h(30)
                  .items_center()
                  .flex_row()
                  .rounded(8)
                  .border_1()
                  .border_color(color::kButtonBorder)
                  .bg(color::kButton)
                  .cursor_pointer()
                  .hover([](vn_ui::Style& s) { s.border_color(color::kHoverBorder); })
                  .on_click(cx.handler(&v, &quit))
                  .child(text("Quit"))));
  return div()
      .id("root")
      .size_full()
      .flex_col()
      .items_center()
      .justify_center()
      .bg(color::kWindow)
      .text_color(color::kText)
      .font_family(vn_ui::kSystemUiFont)
      .text_size(view::kBaseTextPx)
      .child(std::move(card));
}

}  // namespace vendrel::app::store_problem
