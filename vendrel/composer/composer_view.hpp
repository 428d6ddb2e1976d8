// The composer: the bottom block of a session's conversation page. The slash list while the text
// is a bare "/" command, the input box (draft chips, then the prompt glyph, the `chat.input` field,
// attach and send), and the status area (the permission-mode line with the MCP link and a running
// count, then a live line for each thing working right now). The whole composer takes dropped
// files. It keeps no state: every render reads the root view and the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vn_core/store.hpp"
#include "vn_ui/element.hpp"

namespace vn_ui {
class Context;
}
namespace vendrel::view {
class AppView;
}
namespace vendrel::view::input {
class TextField;
struct FieldHandlers;
}  // namespace vendrel::view::input

namespace vendrel::composer {

// One line of the status area.
struct LiveStatusLine {
  std::string name;
  std::string label;
  uint32_t colour = 0;
  std::string elapsed;
  bool operator==(const LiveStatusLine&) const = default;
};

// The bot's line (while its turn runs), then each running engine run of `messages` with its busy
// sub-agents. `unix_ms` is the clock of the render: it picks the spinner frame and the elapsed
// times.
std::vector<LiveStatusLine> live_status_lines(const view::AppView& view, int64_t session,
                                              const std::vector<vn_core::store::Message>& messages,
                                              int64_t unix_ms);

// The text of a chip's badge for a file that is not an image: its extension upper-cased, or
// "FILE" when the name has none.
std::string chip_badge(std::string_view path);

// Seconds as "{}s", "{}m {:02}s" or "{}h {:02}m".
std::string elapsed_label(int64_t seconds);

// How the composer shows the session's permission mode: label and colour.
struct ModeLook {
  std::string_view label;
  uint32_t colour = 0;
};
ModeLook mode_look(uint8_t mode);

// Sends the composer's text (taken out of the field) like Enter does; nothing without a field.
void on_send_click(view::AppView& view, vn_ui::Context& cx);

// The field `chat.input` of a session's composer, made when missing. The one field serves every
// session: when it last held another session's text, that text is kept as the other session's
// draft and this session's draft is put in.
std::shared_ptr<view::input::TextField> ensure_chat_field(view::AppView& view, int64_t session,
                                                          vn_ui::Context& cx);

// What the composer's field does: Enter sends, a change keeps the draft and the slash list up to
// date, Tab completes a slash command, Shift-Tab steps the selected session's permission mode,
// and a pasted image is attached to the selected session.
view::input::FieldHandlers chat_field_handlers();

// The store key of a session's unsent composer text.
std::string chat_draft_key(int64_t session);

// Keeps the composer's text as its session's draft in the store after it changed: at once, or,
// for a text over `kDraftWriteNow` bytes, at most once per `kDraftWriteEvery`.
void keep_chat_draft(view::AppView& view, vn_ui::Context& cx);
inline constexpr size_t kDraftWriteNow = 64 * 1024;
inline constexpr std::chrono::milliseconds kDraftWriteEvery{500};

// The composer element of the session, with `field` as its text field; `running` are the
// session's engine runs still working (messages of kind "delegated"), shown under the box.
vn_ui::Element render_composer(view::AppView& view, int64_t session,
                               const std::shared_ptr<view::input::TextField>& field,
                               const std::vector<vn_core::store::Message>& running, vn_ui::Context& cx);

}  // namespace vendrel::composer
