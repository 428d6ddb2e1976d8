// The small drawing helpers shared by the pages, and the dark palette they draw with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vn_core/store.hpp"
#include "vn_ui/element.hpp"
#include "vn_ui/handles.hpp"

namespace vendrel::view {

// One dark palette serves the whole window.
namespace color {
inline constexpr uint32_t kWindow = 0x0b0c0e;
inline constexpr uint32_t kPanel = 0x0e1013;  // header, status bar, right panel
inline constexpr uint32_t kSeparator = 0x1c1f24;
inline constexpr uint32_t kCard = 0x111317;
inline constexpr uint32_t kCardBorder = 0x262a31;
inline constexpr uint32_t kButton = 0x121418;
inline constexpr uint32_t kButtonBorder = 0x23262c;
inline constexpr uint32_t kHoverBorder = 0x8b919c;
inline constexpr uint32_t kSelected = 0x1f2228;
inline constexpr uint32_t kHoverToggle = 0x1a1d22;
inline constexpr uint32_t kRowHighlight = 0x17191e;  // a list row hovered or selected
inline constexpr uint32_t kAccent = 0x7aa2ff;

inline constexpr uint32_t kText = 0xe6e8eb;
inline constexpr uint32_t kSecondary = 0xc9cdd3;
inline constexpr uint32_t kLabel = 0xa9aeb7;
inline constexpr uint32_t kDim = 0x8b919c;
inline constexpr uint32_t kError = 0xf2797b;
inline constexpr uint32_t kAmber = 0xf0b04a;
inline constexpr uint32_t kGreen = 0x5bd08f;
inline constexpr uint32_t kBlue = 0x7aa2ff;
inline constexpr uint32_t kLightBlue = 0x9db8ff;  // links, branch and folder glyphs
inline constexpr uint32_t kPurple = 0xc79bff;     // agents and the advisor
inline constexpr uint32_t kAddedText = 0x8fe3b4;  // added lines of a diff
inline constexpr uint32_t kRemovedText = 0xf2a3a4;
inline constexpr uint32_t kCodeText = 0xc3ccda;     // inline code
inline constexpr uint32_t kFieldBorder = 0x2a2e35;  // fields and secondary buttons
inline constexpr uint32_t kInset = 0x0f1114;        // blocks set into a card
inline constexpr uint32_t kWhite = 0xffffff;        // only as a faint overlay
}  // namespace color

// Interface text is 13 px; "small" text is 12 px.
inline constexpr float kBaseTextPx = 13;
inline constexpr float kSmallTextPx = 12;

// The colour of a bot's badge: one of five, by id; ids below 2 take the first.
uint32_t bot_badge_color(int64_t bot_id);

// A bot's badge: an s by s square with the bot's initials in its colour.
vn_ui::Element bot_badge(const vn_core::store::Bot& bot, float size);

// A section's label: the text upper-cased, small, heavy and dim.
vn_ui::Element section_label(std::string_view text);

// The local time of `time` as "HH:MM"; "DD/MM HH:MM" when it is 20 hours or more before `now`.
// Empty when the local time cannot be computed.
std::string time_label(int64_t time, int64_t now);

// A 32 px square button showing a glyph: filled with the accent when `primary`, else quiet until
// hovered. The caller adds the click.
vn_ui::Element icon_button(std::string_view id, std::string_view glyph, bool primary);

// A 30 px square toggle showing a glyph, lit while `active`. The caller adds the click.
vn_ui::Element toggle_button(std::string_view id, std::string_view glyph, bool active);

// A settings row that switches something on and off: a check box, the label and a line under it.
// The caller adds the click.
vn_ui::Element toggle_row(std::string_view id, bool on, std::string_view label, std::string_view line);

// The frame every settings page sits in: the navigation column `nav` (240 wide), then the page's
// scrolling box `id` holding `content` at most `max_width` wide.
vn_ui::Element settings_frame(vn_ui::Element nav, std::string_view id, vn_ui::Element content,
                              float max_width = 760);

// The smallest the window may be made: every page and dialog works at this size (the header keeps
// all its buttons, the settings pages their content beside the navigation).
inline constexpr float kMinWindowWidth = 1024;
inline constexpr float kMinWindowHeight = 640;

// The columns of the main row: the sidebar and the right panel keep their widths; the
// conversation, the editor pane and the browser panel never get less than theirs.
inline constexpr float kSidebarWidth = 260;
inline constexpr float kRightPanelWidth = 320;
inline constexpr float kConversationMinWidth = 320;
inline constexpr float kEditorPaneMinWidth = 360;
inline constexpr float kBrowserPanelMinWidth = 400;

// A dialog over the window: `dialog_card` is its rounded, bordered column `width` wide on the card
// colour, to which the caller adds its parts; `dialog_backdrop` dims the whole window, centres the
// card on it and keeps input from reaching what lies below, black at `dim` opacity (the MCP
// servers dialog dims at 0.6, the others at 0.55), and calls `close` on Escape. A dialog that
// opens with a field gives that field the focus. A card is at most kDialogMaxWidth of the
// window's width and kDialogMaxHeight of its height: a dialog that can grow gives its body
// `flex_shrink().min_h(0)` and a scroll of its own, so that its header and buttons stay on screen.
inline constexpr float kDialogMaxWidth = 0.92f;
inline constexpr float kDialogMaxHeight = 0.92f;
vn_ui::Element dialog_card(std::string_view id, float width);
vn_ui::Element dialog_backdrop(std::string_view id, vn_ui::Element card, vn_ui::KeyDownHandler close,
                               float dim = 0.55f);
// The keyboard focus of a dialog that opens with a field: `focus_dialog_field` gives `field` the
// focus and returns where it goes back when the dialog closes (where `replaced`, the dialog of the
// same kind this one opens over, would have sent it; else what holds it now);
// `return_dialog_focus` sends it back there. Both do nothing without a window.
vn_ui::FocusHandle focus_dialog_field(const vn_ui::FocusHandle* replaced, const vn_ui::FocusHandle& field,
                                      vn_ui::Context& cx);
void return_dialog_focus(const vn_ui::FocusHandle& back, vn_ui::Context& cx);
// A button of a dialog: filled with the accent when `primary`, else outlined and lit when
// hovered. The caller adds the click.
vn_ui::Element dialog_button(std::string_view id, std::string_view text, bool primary);

// One row of the conversation: a glyph in its colour in a narrow column, the content beside it.
vn_ui::Element card_row(std::string_view glyph, uint32_t glyph_color, vn_ui::Element content);

// A row of chips to choose one of, and one chip in it: the chosen one lit, an unavailable one
// faded. The caller adds the click.
enum class ChipState { Chosen, Available, Unavailable };
vn_ui::Element chip_row();
vn_ui::Element chip(std::string_view id, std::string label, ChipState state);

// An engine and its model as shown and stored: "engine · model", or the engine alone when no
// model is set.
std::string engine_label(std::string_view engine, std::string_view model);

// The colour of a changed file's status code: "?" and "A" green, "D" red, anything else amber.
uint32_t status_code_color(std::string_view code);

// Moves `text` to the end of `list`, where it then occurs once.
void push_dedup(std::vector<std::string>& list, std::string_view text);

// The larger id of the session's newest bot "text" and newest bot "delegated" message; 0 when
// there is neither (a store error counts as none).
int64_t last_bot_message(const vn_core::store::Store& store, int64_t session_id);

// The busy spinner's glyph at a time in milliseconds since the Unix epoch: one of ten, a step
// every 90 ms; the first before the epoch.
std::string_view spinner_frame(int64_t unix_ms);

// What a text cut with "…" keeps of itself in a row that gives way: all of it when it is narrower
// than `most`, else `most` (a few glyphs and the "…"). `family`, `size` and `weight` are the
// text's own font; the width is measured by the window's text system (its layouts are cached).
float least_cut_width(vn_ui::Context& cx, std::string_view text, std::string_view family, float size,
                      uint16_t weight, float most);
// The width such a text keeps in a header: a few glyphs and the "…".
inline constexpr float kCutTextLeastWidth = 48;

// Whether the folder is gone from the disk (nothing there, or not a folder): one stat, so drawing
// may ask. A folder that cannot be looked at for another reason counts as there (what then fails
// says why); an empty path is never missing.
bool folder_missing(const std::filesystem::path& folder);

// Whether the session's folder is gone from the disk (`folder_missing` of its worktree).
bool worktree_missing(const vn_core::store::Session& session);

// Why nothing new can start in a project whose folder is gone from the disk, and what the user
// can do: move it back, or add its new place as a project (and start there).
std::string project_folder_gone(std::string_view name, const std::filesystem::path& folder);
// What a session of such a project can do, as its banner says it: a project added at the new
// place is a project of its own, so the session goes on only where its folder was.
extern const std::string_view kProjectGoneSessionAdvice;
// Why the bot of such a session cannot answer, with the banner's advice.
std::string session_project_gone(std::string_view name, const std::filesystem::path& folder);

// What the Files and Git tabs and the review page show in place of the folder's contents.
vn_ui::Element missing_worktree_line(const vn_core::store::Session& session);

}  // namespace vendrel::view
