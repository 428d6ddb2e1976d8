/*
 * Splits a byte stream from the shell into plain output and decoded segments, in stream order. The
 * scanner moves from Ground through Prefix and Payload, with PayloadEsc for an ESC inside the
 * payload, and keeps this state between pushes, so a sequence may be cut at any byte. An
 * unfinished sequence waits in held_. One that breaks off becomes output again, while one that
 * ends properly is taken out of the output even if decode finds no meaning in it.
 */
#include "vn_term/osc133.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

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
// The Ground state looks for ESC ] and nothing else, so a prefix that began otherwise would not be
// found.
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
    // Stopping just above INT32_MAX keeps v from overflowing on long input, yet lets 2147483648
    // through for the negative case; the range check below refuses it when positive.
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
    // A "%" without two hex digits after it stays as written: "a%20b" gives "a b", but "%4" and
    // "%zz" are unchanged. UTF-8 is checked after decoding because one character may span several
    // escapes.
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
      // With an empty nonce_, asks and marks are both refused.
      if (nonce_.empty() || sep == std::string_view::npos || p.substr(0, sep) != nonce_) return std::nullopt;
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
      if (head.size() != 1 || nonce_.empty()) return std::nullopt;
      // Hands the fields after the first semicolon to fn one by one until fn returns true.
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
      // The nonce may stand in any field, so it is looked for before the mark's letter is acted
      // on.
      bool signed_by_shell = false;
      each_param([&](std::string_view param) {
        signed_by_shell = param.starts_with("nonce=") && param.substr(6) == nonce_;
        return signed_by_shell;
      });
      if (!signed_by_shell) return std::nullopt;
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
          // Returning true at once means that just the first field is read as the status:
          // "D;0;nonce=x" gives 0, and "D;nonce=x" gives no status.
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
  struct Collect : Sink {
    std::vector<Segment> out;
    // The bytes are copied because the view points into the caller's chunk or into a buffer that
    // is cleared after the call.
    void output(std::string_view bytes) override { out.emplace_back(segment::Output{std::string(bytes)}); }
    void segment(Segment&& s) override { out.push_back(std::move(s)); }
  } collect;
  push(chunk, collect);
  return std::move(collect.out);
}

void Scanner::push(std::string_view chunk, Sink& out) {
  const char* d = chunk.data();
  const size_t n = chunk.size();
  constexpr size_t kEarlier = std::string_view::npos;
  // Where the sequence under way began in this chunk; kEarlier when it began in an earlier push
  // (its bytes are in held_).
  size_t start = kEarlier;
  size_t run = 0;    // start of the output in this chunk not yet emitted
  std::string lead;  // output that comes before chunk[run]: a held sequence that was none
  auto emit_output = [&](size_t end) {
    // Held bytes that proved to be output are joined with the run that follows them, so they reach
    // the sink in one call and in order.
    if (!lead.empty()) {
      lead.append(chunk.substr(run, end - run));
      out.output(lead);
      lead.clear();
    } else if (end > run) {
      out.output(chunk.substr(run, end - run));
    }
    run = end;
  };
  // The bytes of the sequence under way are output after all: they stay in the run.
  auto cancel = [&] {
    // When the sequence began in this chunk, its bytes already lie in the run and need no copying.
    if (start == kEarlier) lead += std::exchange(held_, {});
    state_ = State::Ground;
  };
  auto begin_at = [&](size_t esc) {
    start = esc;
    state_ = State::Prefix;
    // One bit per prefix, all set at first. The ESC is common to them all, so one byte counts as
    // matched.
    alive_ = (1u << std::size(kPrefixes)) - 1;
    matched_ = 1;
  };
  // The sequence ends before `end` with a terminator of `term_len` bytes.
  auto finish = [&](size_t end, size_t term_len) {
    std::string whole;
    std::string_view seq;
    if (start == kEarlier) {
      // With `end` equal to run this sends only what is in lead, so that earlier output comes
      // before the segment.
      emit_output(run);
      whole = std::exchange(held_, {});
      whole.append(chunk.substr(0, end));
      seq = whole;
    } else {
      emit_output(start);
      seq = chunk.substr(start, end - start);
    }
    // matched_ still holds the prefix length here: for a 133 mark ended by BEL, six bytes go from
    // the front and one from the back.
    auto payload = seq.substr(matched_, seq.size() - matched_ - term_len);
    if (auto seg = decode(kind_, payload)) out.segment(std::move(*seg));
    run = end;
    state_ = State::Ground;
  };

  size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::Ground: {
        // Every prefix starts with ESC ]. Coloured output has an ESC every few bytes, each starting
        // a control sequence ("ESC ["), while "]" is rare: the search is for a "]" right after an
        // ESC, and for an ESC that ends the chunk (its "]" may come in the next one).
        for (;;) {
          const void* hit = std::memchr(d + i, ']', n - i);
          if (!hit) {
            if (d[n - 1] == 0x1b && n - 1 >= i) begin_at(n - 1);
            i = n;
            break;
          }
          const size_t bracket = static_cast<size_t>(static_cast<const char*>(hit) - d);
          if (bracket > i && d[bracket - 1] == 0x1b) {
            begin_at(bracket - 1);
            // The "]" is left for the Prefix state, which expects it as the second byte.
            i = bracket;
            break;
          }
          i = bracket + 1;
        }
        break;
      }
      case State::Prefix: {
        const char c = d[i];
        uint8_t still = 0;
        for (size_t p = 0; p < std::size(kPrefixes); ++p) {
          // Each byte thins out the candidates: after "ESC ]133" both the mark and the ask prefix
          // remain, and the next byte, ";" or "7", decides. matched_ stays inside the text, as a
          // complete prefix leaves this state at once.
          if ((alive_ >> p & 1) && kPrefixes[p].text[matched_] == c) still |= static_cast<uint8_t>(1u << p);
        }
        if (!still) {
          cancel();
          // The byte that breaks a prefix may itself be the ESC of the next sequence, as in ESC
          // ESC ].
          if (c == 0x1b) {
            begin_at(i);
          }
          ++i;
          break;
        }
        alive_ = still;
        ++matched_;
        ++i;
        for (size_t p = 0; p < std::size(kPrefixes); ++p) {
          if ((alive_ >> p & 1) && kPrefixes[p].text.size() == matched_) {
            state_ = State::Payload;
            kind_ = kPrefixes[p].kind;
            payload_ = 0;
          }
        }
        break;
      }
      case State::Payload: {
        // Up to the terminator, or to the byte that takes the payload past its bound.
        const size_t limit = std::min(n, i + (kMaxPayload - payload_) + 1);
        size_t k = i;
        while (k < limit && d[k] != '\a' && d[k] != 0x1b) ++k;
        payload_ += k - i;
        i = k;
        // payload_ counts across pushes, so the bound holds for the whole sequence and limits how
        // much held_ can gather.
        if (payload_ > kMaxPayload) {
          cancel();
          break;
        }
        if (k == n) break;
        // Past the two checks above, k stopped at a terminator byte, so what is not BEL is ESC.
        if (d[k] == '\a') {
          finish(k + 1, 1);
        } else {
          state_ = State::PayloadEsc;
        }
        ++i;
        break;
      }
      case State::PayloadEsc: {
        if (d[i] == '\\') {
          finish(i + 1, 2);
          ++i;
          break;
        }
        // The ESC cancels the sequence and may begin the next one.
        if (start == kEarlier && i == 0) {
          // The ESC came as the last byte of the previous push and so ends held_. It is taken off
          // before the rest turns into output, then becomes the start of a new held sequence.
          held_.pop_back();
          cancel();
          held_ = "\x1b";
          start = kEarlier;
          state_ = State::Prefix;
          alive_ = (1u << std::size(kPrefixes)) - 1;
          matched_ = 1;
        } else {
          cancel();
          begin_at(i - 1);
        }
        // i stays put, so the byte after the ESC is matched next as part of a prefix.
        break;
      }
    }
  }
  if (state_ == State::Ground) {
    emit_output(n);
  } else if (start == kEarlier) {
    // Sends lead alone; the whole chunk belongs to the sequence begun earlier and joins held_.
    emit_output(run);
    held_.append(chunk);
  } else {
    emit_output(start);
    held_.assign(chunk.substr(start));
  }
}

}  // namespace vn_term::osc133
