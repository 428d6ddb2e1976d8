// Window key bindings: shortcuts checked before the focused element sees a key.
//
// Elements name the key contexts they open with `.key_context("Terminal")`. When a key is pressed,
// the contexts of the element holding the focus and of its ancestors are collected, and the
// window's bindings are tried (newest first): the first whose keystroke is the key pressed and
// whose predicate holds for those contexts runs, and the key goes no further (not to the focused
// element, not to the input method). Without a matching binding the key goes to the focused
// element and bubbles up as before.
//
//   window.bind_key("ctrl-b", "!Terminal", cx.handler(this, &AppView::toggle_sidebar));
//   window.bind_key("ctrl-shift-b", "Terminal", cx.handler(this, &AppView::toggle_sidebar));
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/error.hpp"
#include "vn_ui/events.hpp"

namespace vn_ui {

class Context;

// A condition on key contexts: a context name holds when some element on the focus path opened
// it. Names combine with `!` (not), `&&` (and, binds tighter) and `||` (or):
//   ""                       always
//   "Terminal"               the focus is in a terminal pane
//   "!Terminal"              it is not
//   "Editor && !Terminal"    in an editor, not in a terminal inside it
// Names are letters, digits, `_` and `-`.
class KeyContextPredicate {
 public:
  // Always holds.
  KeyContextPredicate() = default;
  static vn::Result<KeyContextPredicate> parse(std::string_view text);

  bool matches(std::span<const std::string> contexts) const;
  const std::string& text() const { return text_; }

 private:
  // Postfix program: a name pushes whether it is present; Not, And, Or combine the stack.
  struct Op {
    enum class Kind { Name, Not, And, Or } kind;
    std::string name;
  };
  std::string text_;
  std::vector<Op> program_;
};

using KeyBindingAction = std::function<void(const KeyDownEvent&, Context&)>;

struct KeyBinding {
  // The chord: key name and modifiers (what the key types is not compared). Ctrl and the
  // platform modifier are one key here.
  Keystroke keystroke;
  KeyContextPredicate when;
  KeyBindingAction action;
};

// Whether a pressed key is the chord of `binding`.
bool chord_matches(const Keystroke& binding, const Keystroke& pressed);

// The bindings of one window, newest last. Shared with the subscriptions that remove them.
class Keymap {
 public:
  uint64_t add(KeyBinding binding);
  void remove(uint64_t id);
  // The newest binding for `pressed` under `contexts`.
  const KeyBinding* match(const Keystroke& pressed, std::span<const std::string> contexts) const;
  // Whether some binding has the chord of `pressed`, whatever its contexts.
  bool binds(const Keystroke& pressed) const;
  size_t size() const { return bindings_.size(); }

 private:
  std::vector<std::pair<uint64_t, KeyBinding>> bindings_;
  uint64_t next_id_ = 1;
};

}  // namespace vn_ui
