#include "vn_term/osc133.hpp"

#include <algorithm>
#include <cstring>

#include "vn_base/text.hpp"

namespace vn_term::osc133 {

namespace {

constexpr std::string_view kMark = "\x1b]133;";
constexpr std::string_view kCwd = "\x1b]7;";
constexpr std::string_view kAsk = "\x1b]1337;VnAsk=";

enum Kind { kKindMark, kKindCwd, kKindAsk };

struct Prefix {
  std::string_view text;
  Kind kind;
};
constexpr Prefix kPrefixes[] = {{kMark, kKindMark}, {kCwd, kKindCwd}, {kAsk, kKindAsk}};
static_assert(std::ranges::all_of(kPrefixes, [](const Prefix& p) { return p.text.starts_with("\x1b]"); }));

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<int32_t> parse_status(std::string_view s) {
  // One optional sign, then digits only.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return vn::lossy_utf8(bytes);
}

std::optional<Segment> Scanner::decode(int kind, std::string_view raw) const {
  std::string payload = vn::lossy_utf8(raw);
  std::string_view p = payload;
  switch (kind) {
    case kKindAsk: {
      size_t sep = p.find(';');
      if (ask_nonce_.empty() || sep == std::string_view::npos || p.substr(0, sep) != ask_nonce_)
        return std::nullopt;
      return segment::Ask{percent_decode(p.substr(sep + 1))};
    }
    case kKindCwd: {
      if (!p.starts_with("file://")) return std::nullopt;
      p.remove_prefix(7);
      size_t slash = p.find('/');
      if (slash == std::string_view::npos) return std::nullopt;
      return segment::Cwd{percent_decode(p.substr(slash))};
    }
    default: {
      size_t semi = p.find(';');
      std::string_view head = p.substr(0, semi);
      std::string_view params = semi == std::string_view::npos ? std::string_view() : p.substr(semi + 1);
      if (head.size() != 1) return std::nullopt;
      auto each_param = [&](auto&& fn) {
        if (semi == std::string_view::npos) return;
        std::string_view rest = params;
        for (;;) {
          size_t next = rest.find(';');
          if (fn(rest.substr(0, next))) return;
          if (next == std::string_view::npos) return;
          rest.remove_prefix(next + 1);
        }
      };
      switch (head[0]) {
        case 'A':
          return segment::PromptStart{};
        case 'B':
          return segment::InputStart{};
        case 'C': {
          segment::CommandStart start;
          each_param([&](std::string_view param) {
            if (!param.starts_with("cmdline_url=")) return false;
            start.command = percent_decode(param.substr(12));
            return true;
          });
          return start;
        }
        case 'D': {
          segment::CommandDone done;
          each_param([&](std::string_view param) {
            done.exit = parse_status(param);
            return true;
          });
          return done;
        }
        default:
          return std::nullopt;
      }
    }
  }
}

std::vector<Segment> Scanner::push(std::string_view chunk) {
  std::vector<Segment> out;
  std::string owned;
  std::string_view b;
  if (carry_.empty()) {
    b = chunk;
  } else {
    owned = std::move(carry_);
    carry_.clear();
    owned.append(chunk);
    b = owned;
  }
  const char* data = b.data();
  const size_t n = b.size();
  size_t run = 0;   // start of the output run not yet emitted
  size_t scan = 0;  // where to look for the next ESC
  auto emit_output = [&](size_t end) {
    if (end > run) out.emplace_back(segment::Output{std::string(b.substr(run, end - run))});
  };
  auto hold_from = [&](size_t j) {
    emit_output(j);
    carry_.assign(b.substr(j));
  };

  while (scan < n) {
    const void* hit = std::memchr(data + scan, 0x1b, n - scan);
    if (!hit) break;
    size_t j = static_cast<const char*>(hit) - data;
    // Every sequence looked for starts with ESC "]": other escapes (colours, cursor moves) are
    // passed over without comparing.
    if (j + 1 < n && data[j + 1] != ']') {
      scan = j + 1;
      continue;
    }
    std::string_view rest = b.substr(j);
    const Prefix* prefix = nullptr;
    for (const auto& p : kPrefixes) {
      if (rest.starts_with(p.text)) {
        prefix = &p;
        break;
      }
    }
    if (!prefix) {
      bool partial = false;
      for (const auto& p : kPrefixes) {
        if (rest.size() < p.text.size() && p.text.starts_with(rest)) partial = true;
      }
      if (partial) {
        hold_from(j);
        return out;
      }
      scan = j + 1;
      continue;
    }
    size_t payload = j + prefix->text.size();
    if (payload == n) {
      hold_from(j);
      return out;
    }
    // The terminator: BEL, or ESC "\".
    size_t term = std::string_view::npos, term_len = 0;
    for (size_t k = payload; k < n; ++k) {
      char c = data[k];
      if (c == '\a') {
        term = k;
        term_len = 1;
        break;
      }
      if (c == '\x1b' && k + 1 < n && data[k + 1] == '\\') {
        term = k;
        term_len = 2;
        break;
      }
    }
    if (term == std::string_view::npos) {
      if (n - payload <= kMaxPayload) {
        hold_from(j);
        return out;
      }
      scan = j + 1;
      continue;
    }
    emit_output(j);
    if (auto seg = decode(prefix->kind, b.substr(payload, term - payload))) out.push_back(std::move(*seg));
    run = scan = term + term_len;
  }
  emit_output(n);
  return out;
}

}  // namespace vn_term::osc133
