/*
 * Parses conditions on key contexts and looks up the key binding that a pressed key should run.
 * KeyContextPredicate::parse hands the text to Parser, which appends a postfix program to the
 * predicate, and matches later runs that program on a small stack against the open contexts.
 * Keymap keeps its bindings in the order they were added and searches them from the back. A
 * binding is chosen when chord_matches accepts its keystroke and its predicate holds.
 */
#include "vn_ui/keymap.hpp"

#include <algorithm>
#include <cctype>

namespace vn_ui {

namespace {

// The casts to unsigned char here and in skip are needed because isalnum and isspace are undefined
// for negative values, which a plain char can hold for bytes above 127.
bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Recursive descent over `or := and ('||' and)*`, `and := unary ('&&' unary)*`,
// `unary := '!' unary | name`, emitting postfix.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  template <typename Op>
  vn::Result<void> parse(std::vector<Op>& out) {
    // Blank text succeeds and leaves the program empty, which matches takes as a condition that
    // holds. Text left over after a full expression is an error: "Editor Terminal" stops at
    // "Terminal".
    skip();
    if (pos_ == s_.size()) return {};
    if (auto r = parse_or<Op>(out); !r) return r;
    skip();
    if (pos_ != s_.size()) return fail(fmt::format("unexpected \"{}\"", s_.substr(pos_)));
    return {};
  }

 private:
  template <typename Op>
  vn::Result<void> parse_or(std::vector<Op>& out) {
    if (auto r = parse_and<Op>(out); !r) return r;
    while (eat("||")) {
      if (auto r = parse_and<Op>(out); !r) return r;
      // The operator goes in after both operands, which makes the program postfix and the
      // operators left-associative. "Editor && !Terminal" becomes Name Editor, Name Terminal, Not,
      // And.
      out.push_back({Op::Kind::Or, {}});
    }
    return {};
  }
  template <typename Op>
  vn::Result<void> parse_and(std::vector<Op>& out) {
    if (auto r = parse_unary<Op>(out); !r) return r;
    while (eat("&&")) {
      if (auto r = parse_unary<Op>(out); !r) return r;
      out.push_back({Op::Kind::And, {}});
    }
    return {};
  }
  template <typename Op>
  vn::Result<void> parse_unary(std::vector<Op>& out) {
    if (eat("!")) {
      if (auto r = parse_unary<Op>(out); !r) return r;
      out.push_back({Op::Kind::Not, {}});
      return {};
    }
    skip();
    size_t start = pos_;
    while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    if (pos_ == start) {
      return fail(pos_ == s_.size()
                      ? std::string("a context name is missing at the end")
                      : fmt::format("a context name is missing before \"{}\"", s_.substr(pos_)));
    }
    out.push_back({Op::Kind::Name, std::string(s_.substr(start, pos_ - start))});
    return {};
  }
  bool eat(std::string_view token) {
    skip();
    if (s_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  vn::Result<void> fail(std::string why) const {
    return std::unexpected(vn::Error(fmt::format("bad key context \"{}\": {}", s_, why)));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

vn::Result<KeyContextPredicate> KeyContextPredicate::parse(std::string_view text) {
  KeyContextPredicate p;
  p.text_.assign(text);
  Parser parser(text);
  if (auto r = parser.parse(p.program_); !r) return std::unexpected(r.error());
  return p;
}

// Relies on the order Parser emits: operands come before their operator, so the stack is not empty
// when Not, And or Or reads it, and one value is left at the end.
bool KeyContextPredicate::matches(std::span<const std::string> contexts) const {
  if (program_.empty()) return true;
  std::vector<bool> stack;
  stack.reserve(program_.size());
  for (const Op& op : program_) {
    switch (op.kind) {
      case Op::Kind::Name:
        stack.push_back(std::find(contexts.begin(), contexts.end(), op.name) != contexts.end());
        break;
      case Op::Kind::Not:
        stack.back() = !stack.back();
        break;
      case Op::Kind::And: {
        bool b = stack.back();
        stack.pop_back();
        stack.back() = stack.back() && b;
        break;
      }
      case Op::Kind::Or: {
        bool b = stack.back();
        stack.pop_back();
        stack.back() = stack.back() || b;
        break;
      }
    }
  }
  return stack.back();
}

// Ctrl and the platform modifier are folded together before comparing, while alt and shift must
// agree exactly: a "ctrl-b" binding accepts platform-b but not ctrl-shift-b.
bool chord_matches(const Keystroke& binding, const Keystroke& pressed) {
  const Modifiers& a = binding.modifiers;
  const Modifiers& b = pressed.modifiers;
  return binding.key == pressed.key && (a.control || a.platform) == (b.control || b.platform) &&
         a.alt == b.alt && a.shift == b.shift;
}

uint64_t Keymap::add(KeyBinding binding) {
  uint64_t id = next_id_++;
  bindings_.emplace_back(id, std::move(binding));
  return id;
}

void Keymap::remove(uint64_t id) {
  std::erase_if(bindings_, [id](const auto& b) { return b.first == id; });
}

bool Keymap::binds(const Keystroke& pressed) const {
  return std::ranges::any_of(bindings_,
                             [&](const auto& b) { return chord_matches(b.second.keystroke, pressed); });
}

// The result points into bindings_, so an add or a remove can invalidate it. Copy what is needed
// before running anything that may change the keymap.
const KeyBinding* Keymap::match(const Keystroke& pressed, std::span<const std::string> contexts) const {
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    const KeyBinding& b = it->second;
    if (chord_matches(b.keystroke, pressed) && b.when.matches(contexts)) return &b;
  }
  return nullptr;
}

}  // namespace vn_ui
