// The browser panel beside the conversation: state and address, the controls, the viewport
// switch, the last screenshot, and the captured requests and console lines in a virtual list.
#include <fmt/format.h>

#include <ctime>

#include "vendrel/browser/browser.hpp"
#include "vendrel/view/widgets.hpp"
#include "vn_ui/context.hpp"
#include "vn_ui/image.hpp"

namespace vendrel::browser {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

// Lettering and dot colour of the Headless state.
constexpr uint32_t kStateBlue = 0x9cb8ff;
// Fill behind whatever is selected: the lit step's circle and the active viewport or devtools
// button.
constexpr uint32_t kActiveFill = 0x2a3140;
// The address box takes what the tool bar leaves, but never less than this on its line.
constexpr float kAddressMinWidth = 160;

// Acts on the state the button was drawn with, so a click does what its label said even if the
// state has changed since. A late click is harmless on the live-view paths: `open_live_view`
// changes nothing once the view is Live, and `close_live_view` returns unless it still is.
void on_primary_button(view::AppView& v, int64_t session, BrowserState drawn, vn_ui::Context& cx) {
  switch (drawn) {
    // The state stays Headless while the live view is opening, so a second click lands here too;
    // `open_live_view` sees `live_opening` and starts no second job. Its returned failure text is
    // dropped.
    case BrowserState::Headless:
      (void)open_live_view(v, session, cx);
      break;
    // `true` marks the hand-back as made by the user: pending cards become "done" rather than
    // "timeout", and a waiting bot is told to continue.
    case BrowserState::Live:
      close_live_view(v, session, true, cx);
      break;
    case BrowserState::Stopped:
      start_browser(v, session, cx);
      break;
    // No button is drawn while Starting, because `look_of` gives no label for it; the case keeps
    // the switch complete.
    case BrowserState::Starting:
      break;
  }
}
void on_stop_button(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  stop_browser(v, session, "stopped by you", cx);
}
void on_desktop_viewport(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  set_browser_mobile(v, session, false, cx);
}
void on_mobile_viewport(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  set_browser_mobile(v, session, true, cx);
}
// The chosen tab is kept in the session's browser record, so it outlives a redraw and each session
// has its own. 0 is Network; the renderer takes every other value as Console.
void on_devtools_tab(view::AppView& v, int64_t session, uint8_t tab, vn_ui::Context& cx) {
  session_browser(v, session).devtools_tab = tab;
  cx.notify();
}
void on_network_tab(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  on_devtools_tab(v, session, 0, cx);
}
void on_console_tab(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  on_devtools_tab(v, session, 1, cx);
}

// What the panel shows for one state. `primary` is the label of the main button, and null means no
// such button. `stop` says whether the stop button is drawn. `step` is the number, 1 to 3, of the
// step to light.
struct StateLook {
  const char* text;
  uint32_t colour;
  const char* primary;  // none in Starting
  bool stop;
  int step;
};

// The switch has no default, so a compiler that checks enum switches can point out a state added
// later. Stopped leaves the switch for the last return, and so would a state without a case: it
// would be drawn as Stopped.
StateLook look_of(BrowserState state) {
  switch (state) {
    case BrowserState::Starting:
      // Starting offers neither a main button nor a stop button, and already lights step 1, the
      // same as Headless.
      return {"Starting\u2026", color::kLabel, nullptr, false, 1};
    case BrowserState::Headless:
      return {"Headless \u00b7 bot driving", kStateBlue, "Open live view", true, 1};
    case BrowserState::Live:
      return {"Live \u00b7 you are driving", color::kGreen, "Done \u2014 back to headless", true, 2};
    case BrowserState::Stopped:
      break;
  }
  return {"Stopped", color::kLabel, "Start headless", false, 3};
}

// Gives the time in the machine's own time zone on a 24-hour clock, padded to two digits: five
// past nine in the morning is "09:05". `localtime_r` fills the caller's `tm` instead of a shared
// one; if it cannot convert the value, the result is empty.
std::string hour_minute(uint64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return {};
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

// Levels left out of the number on the Console tab. The match is exact, so an unknown or empty
// level counts as loud.
bool quiet_level(std::string_view level) {
  return level == "debug" || level == "info" || level == "log";
}

// One numbered circle with its label. The caller passes `lit` by comparing the number with
// `StateLook::step`, so one step is lit at a time.
Element step_item(const char* number, const char* label, bool lit) {
  const uint32_t colour = lit ? color::kText : color::kDim;
  return div()
      .flex_row()
      .flex_none()
      .items_center()
      .gap(6)
      .child(div()
                 .w(18)
                 .h(18)
                 .rounded_full()
                 .border_1()
                 .border_color(lit ? color::kAccent : color::kCardBorder)
                 .bg(lit ? kActiveFill : color::kWindow)
                 .flex_row()
                 .items_center()
                 .justify_center()
                 .child(text(number).text_xs().text_color(colour)))
      .child(text(label).text_sm().whitespace_nowrap().text_color(colour));
}

// One captured request: method, path, status, duration. A request without a status shows an
// ellipsis, and one without a duration leaves that column blank but keeps its width, so the
// columns stay aligned. The height of 20 matches `console_row`, as both feed a uniform list.
Element network_row(const vn_browser::Request& r) {
  // The optional is tested before it is read, so a request with no status is not marked bad. 399
  // stays green, 400 and above turn to the error colour.
  const bool bad = r.status && *r.status >= 400;
  return div()
      .flex_row()
      .gap(8)
      .h(20)
      .items_center()
      .child(text(r.method).w(48).flex_none().text_color(color::kLabel).truncate())
      .child(text(request_path(r.url)).flex_1().min_w(0).text_color(color::kSecondary).truncate())
      .child(text(r.status ? fmt::format("{}", *r.status) : std::string("\u2026"))
                 .w(40)
                 .flex_none()
                 .text_color(bad ? color::kError : color::kGreen))
      .child(text(r.ms ? fmt::format("{} ms", *r.ms) : std::string()).w(56).flex_none().text_color(color::kDim));
}

// Levels other than warnings and errors keep the plain label colour. Both spellings, "warn" and
// "warning", are accepted.
Element console_row(const vn_browser::ConsoleLine& line) {
  uint32_t colour = color::kLabel;
  if (line.level == "warn" || line.level == "warning") colour = color::kAmber;
  if (line.level == "error") colour = color::kError;
  return div().flex_row().h(20).items_center().child(
      text(fmt::format("[{}] {}", line.level, line.text)).flex_1().min_w(0).truncate().text_color(colour));
}

}  // namespace

std::string request_path(std::string_view url) {
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    at = url.find('/', at);
    if (at == std::string_view::npos) return std::string(url);
    // Steps past the slash just found; otherwise the next search would find the same one again.
    ++at;
  }
  return fmt::format("/{}", url.substr(at));
}

// Changes its look with `active` but has no click handler: the caller adds `on_click`. The same
// holds for `devtools_tab_button`, which is a little taller.
Element segment_button(std::string id, std::string label, bool active) {
  auto e = div().id(id).h(24).px(10).rounded(5).flex_row().items_center().cursor_pointer().child(
      text(std::move(label)).text_sm().text_color(active ? color::kText : color::kLabel));
  // The builder call changes `e` in place, so its result can be dropped.
  if (active) e.bg(kActiveFill);
  return e;
}

Element devtools_tab_button(std::string id, std::string label, bool active) {
  auto e = div().id(id).h(28).px(10).rounded(6).flex_row().items_center().cursor_pointer().child(
      text(std::move(label)).text_sm().text_color(active ? color::kText : color::kLabel));
  if (active) e.bg(kActiveFill);
  return e;
}

// Draws the panel from the session's record as it stands now, and copes with there being none.
// Handlers are bound to the session id rather than to `record`, so no pointer into the record is
// kept after this call.
Element render_browser_panel(view::AppView& v, int64_t session, vn_ui::Context& cx) {
  const SessionBrowser* record = find_browser(v, session);
  // A session without a browser record is drawn like a stopped browser, with a blank address and
  // the desktop viewport.
  const BrowserState state = record ? record->state : BrowserState::Stopped;
  const StateLook look = look_of(state);
  const std::string address = record && !record->url.empty() ? record->url : std::string("about:blank");
  const bool mobile = record && record->mobile;

  // 1. The tool bar. In a narrow panel the controls wrap onto a second line rather than squeeze
  // the address to a few letters or run out of the panel.
  auto address_box = div()
                         .id("browser-address")
                         .flex_row()
                         .items_center()
                         .gap(6)
                         .flex_grow()
                         .flex_basis(kAddressMinWidth)
                         .min_w(0)
                         .h(28)
                         .px(10)
                         .rounded(6)
                         .border_1()
                         .border_color(color::kFieldBorder);
  if (vn_browser::is_local(address)) {
    address_box.child(div()
                          .id("browser-local")
                          .px(5)
                          .rounded(4)
                          .bg(0x17301f)
                          .child(text("LOCAL").text_xs().font_semibold().text_color(color::kGreen)));
  }
  // `min_w(0)` lets the text shrink below its natural width, which a flex item otherwise refuses;
  // without it a long address would push out of the box instead of being truncated.
  address_box.child(text(address).id("browser-url").font_mono().text_sm().truncate().flex_1().min_w(0).text_color(
      color::kSecondary));

  // The viewport switch does not depend on the state, so it is there even when the browser is
  // stopped. The dot and the state text share one colour from `look_of`.
  auto toolbar =
      div()
          .id("browser-toolbar")
          .flex_row()
          .flex_wrap()
          .items_center()
          .gap(8)
          .child(std::move(address_box))
          .child(div()
                     .flex_row()
                     .flex_none()
                     .gap(2)
                     .p(2)
                     .rounded(8)
                     .border_1()
                     .border_color(color::kSeparator)
                     .child(segment_button("vp-desktop", "Desktop", !mobile)
                                .on_click(cx.handler(&v, &on_desktop_viewport, session)))
                     .child(segment_button("vp-mobile", "Mobile", mobile)
                                .on_click(cx.handler(&v, &on_mobile_viewport, session))))
          .child(div()
                     .id("browser-state")
                     .flex_row()
                     .flex_none()
                     .whitespace_nowrap()
                     .items_center()
                     .gap(6)
                     .h(28)
                     .px(10)
                     .rounded_full()
                     .border_1()
                     .border_color(color::kSeparator)
                     .child(div().w(8).h(8).rounded_full().bg(look.colour))
                     .child(text(look.text).id("browser-state-text").text_sm().text_color(look.colour)));
  // `state` is bound into the handler here and arrives in `on_primary_button` as `drawn`.
  if (look.primary) {
    toolbar.child(div()
                      .id("browser-primary")
                      .flex_none()
                      .whitespace_nowrap()
                      .h(28)
                      .px(12)
                      .rounded(6)
                      .flex_row()
                      .items_center()
                      .cursor_pointer()
                      .bg(state == BrowserState::Live ? 0x17301f : color::kButton)
                      .border_1()
                      .border_color(state == BrowserState::Live ? color::kGreen : color::kButtonBorder)
                      .on_click(cx.handler(&v, &on_primary_button, session, state))
                      .child(text(look.primary).text_sm().text_color(color::kText)));
  }
  if (look.stop) {
    toolbar.child(div()
                      .id("browser-stop")
                      .flex_none()
                      .h(28)
                      .w(28)
                      .rounded(6)
                      .flex_row()
                      .items_center()
                      .justify_center()
                      .cursor_pointer()
                      .border_1()
                      .border_color(color::kButtonBorder)
                      .on_click(cx.handler(&v, &on_stop_button, session))
                      .child(text("\u25a0").text_sm().text_color(color::kError)));
  }

  // 2. The steps.
  const uint64_t idle = idle_limit_secs();
  // Whole minutes are shown as minutes, the rest as seconds: 600 gives "10 min", 90 gives "90 s".
  // The `>= 60` test matters for 0, which divides evenly by 60 and would otherwise read "0 min"
  // instead of "0 s".
  const std::string idle_words = idle >= 60 && idle % 60 == 0 ? fmt::format("{} min", idle / 60) : fmt::format("{} s", idle);
  auto steps = div()
                   .id("browser-steps")
                   .flex_row()
                   .flex_wrap()
                   .items_center()
                   .gap_x(14)
                   .gap_y(6)
                   .child(step_item("1", "Headless", look.step == 1))
                   .child(step_item("2", "Live view (noVNC)", look.step == 2))
                   .child(step_item("3", "Stopped", look.step == 3))
                   .child(text(fmt::format("Auto-stop: task done or {} idle", idle_words))
                              .id("browser-auto-stop")
                              .flex_none()
                              .whitespace_nowrap()
                              .text_xs()
                              .text_color(color::kDim));

  // 3. The viewport.
  auto viewport = div()
                      .id("browser-viewport")
                      .flex_col()
                      .items_center()
                      .justify_center()
                      .gap(8)
                      .p(8)
                      .rounded(8)
                      .border(state == BrowserState::Live ? 2 : 1)
                      .border_color(state == BrowserState::Live ? color::kGreen : color::kCardBorder)
                      .bg(color::kInset);
  // The mobile viewport has a fixed width and is centred in the panel; the desktop one fills it.
  if (mobile) {
    viewport.w(390).self_center();
  } else {
    viewport.w_full();
  }
  // Stopped is tested before the screenshot, so a last shot still held in the record is not shown
  // for a stopped browser. Testing `record` here also lets the branches below read it without a
  // check.
  if (!record || state == BrowserState::Stopped) {
    viewport.min_h(160)
        .child(text("Browser stopped").id("browser-title").font_semibold().text_color(color::kText))
        .child(text("Nothing is running. Screenshots and logs stay in this session's history.")
                   .id("browser-line")
                   .text_sm()
                   .text_color(color::kLabel));
  } else if (!record->last_shot) {
    viewport.min_h(160).child(text("Waiting for the first page\u2026").id("browser-title").text_color(color::kLabel));
  } else {
    // While Live the picture is still the last stored screenshot, since the page itself is in the
    // noVNC window; the caption says so and drops the time. A fresh shot is taken at hand-back.
    // `Contain` fits the whole picture in without distorting it.
    viewport.child(vn_ui::img(vn_ui::ImageSource::file(*record->last_shot))
                       .id("browser-shot")
                       .h(mobile ? 700 : 520)
                       .w_full()
                       .object_fit(vn_ui::ObjectFit::Contain))
        .child(text(state == BrowserState::Live
                        ? std::string("noVNC \u00b7 live \u00b7 in its own window: your mouse and keyboard go to the page")
                        : fmt::format("Snapshot {} \u00b7 headless \u00b7 not interactive",
                                      hour_minute(record->last_shot_at)))
                   .id("browser-caption")
                   .font_mono()
                   .text_xs()
                   .text_color(color::kDim));
  }

  // `min_h(0)` with the vertical scroll lets the body shrink to the room it is given and scroll,
  // rather than grow to the height of its content.
  auto panel = div()
                   .id("browser-body")
                   .flex_col()
                   .gap(12)
                   .p(14)
                   .flex_1()
                   .min_h(0)
                   .overflow_y_scroll()
                   .child(std::move(toolbar))
                   .child(std::move(steps))
                   .child(std::move(viewport));

  // 4. What was captured, while a browser is there.
  if (record && record->browser) {
    // Each render fills new vectors, so trimming below leaves the browser's own capture alone.
    // They are shared because the row callbacks go out with the returned element and need the data
    // after this function ends.
    auto requests = std::make_shared<std::vector<vn_browser::Request>>(record->browser->requests());
    auto console = std::make_shared<std::vector<vn_browser::ConsoleLine>>(record->browser->console());
    // The Console tab counts the loud lines, while its list shows all of them: three "log" lines
    // and one "error" read "Console 1" above four rows.
    size_t loud = 0;
    for (const auto& line : *console) loud += quiet_level(line.level) ? 0 : 1;
    const bool network = record->devtools_tab == 0;
    // Built before the request list is trimmed, so the Network tab shows the full count: with 57
    // captured it says 57 although the list holds 40.
    auto tabs = div()
                    .flex_row()
                    .items_center()
                    .gap(4)
                    .child(devtools_tab_button("dt-network", fmt::format("Network {}", requests->size()), network)
                               .on_click(cx.handler(&v, &on_network_tab, session)))
                    .child(devtools_tab_button("dt-console", fmt::format("Console {}", loud), !network)
                               .on_click(cx.handler(&v, &on_console_tab, session)))
                    .child(vn_ui::spacer())
                    .child(text("Captured over CDP, headless or live").text_xs().text_color(color::kDim));
    Element rows = [&] {
      // The size test must come before `end() - 40`, which would point before the start of a
      // shorter vector. With 57 requests the first 17 are erased; with 40 or fewer nothing is.
      if (network) {
        // The last 40 in capture order, newest at the bottom.
        if (requests->size() > 40) requests->erase(requests->begin(), requests->end() - 40);
        return vn_ui::uniform_list("dt-rows", requests->size(),
                                   [requests](size_t first, size_t end, vn_ui::Context&) {
                                     std::vector<Element> out;
                                     // The range asked for is also held to the vector's size, so
                                     // an `end` past the last row reads nothing out of bounds.
                                     for (size_t i = first; i < end && i < requests->size(); ++i)
                                       out.push_back(network_row((*requests)[i]));
                                     return out;
                                   });
      }
      // Console lines are not trimmed; rows are built just for the range the list asks for. The
      // callback holds its own share of the vector. Both lists use the id "dt-rows", but one
      // render creates just one of them.
      return vn_ui::uniform_list("dt-rows", console->size(), [console](size_t first, size_t end, vn_ui::Context&) {
        std::vector<Element> out;
        for (size_t i = first; i < end && i < console->size(); ++i) out.push_back(console_row((*console)[i]));
        return out;
      });
    }();
    // The list has a fixed height of 190, room for nine and a half rows of 20, so a long capture
    // does not stretch the panel.
    panel.child(div()
                    .id("browser-devtools")
                    .flex_col()
                    .gap(6)
                    .child(std::move(tabs))
                    .child(std::move(rows).h(190).font_mono().text_xs().px(8).rounded(6).bg(color::kInset)));
  }
  return panel;
}

}  // namespace vendrel::browser
