#include "vn_term/parser.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vn_term::parser {

namespace {

// Where the run of printable bytes starting at `p` ends: the first byte below 0x20 or DEL.
// Eight bytes at a time while eight remain.
const char* printable_end(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    // A byte below 0x20 has 0x20 - 1 borrow; DEL (0x7f) becomes 0 after an xor with 0x7f. Bytes
    // 0x80 and up are excluded from both tests, so UTF-8 stays in the run. A borrow may mark
    // bytes after the first one that stops the run, never one before it: the lowest mark (the
    // first byte, little-endian) is the end.
    uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;
    uint64_t x = w ^ (kOnes * 0x7f);
    uint64_t del = (x - kOnes) & ~x & kHigh;
    if (const uint64_t stop = low | del) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(stop) / 8;
      break;
    }
    p += 8;
  }
  while (p < end) {
    auto c = static_cast<uint8_t>(*p);
    if (c < 0x20 || c == 0x7f) break;
    ++p;
  }
  return p;
}

// The value of the decimal digits that start `w` (eight bytes as read from memory), `len` of them
// (1 to 7), without a branch per digit: the digits are moved to the top of the word behind
// leading zeros, then pairs, quads and the two halves are combined.
inline uint32_t digits_value(uint64_t w, int len) {
  if (len <= 4) {  // the same in half the width, one step fewer
    uint32_t x = (static_cast<uint32_t>(w) << (32 - 8 * len)) & 0x0F0F0F0FU;
    x = (x * (10 * 256 + 1)) >> 8;
    return ((x & 0x00FF00FFU) * (100 * 65536 + 1)) >> 16;
  }
  uint64_t x = (w << (64 - 8 * len)) & 0x0F0F0F0F0F0F0F0FULL;
  x = (x * (10 * 256 + 1)) >> 8;
  x = ((x & 0x00FF00FF00FF00FFULL) * (100 * 65536 + 1)) >> 16;
  x = ((x & 0x0000FFFF0000FFFFULL) * (10000 * (1ULL << 32) + 1)) >> 32;
  return static_cast<uint32_t>(x);
}

// How many decimal digits start `w` (eight bytes as read from memory; 8 when all are digits).
int leading_digits(uint64_t w) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kThrees = 0x3030303030303030ULL;
  // A digit's high nibble is 3, and stays 3 when 6 is added. The sum may carry into later bytes,
  // but only out of a byte that is no digit: the first non-digit is still found right.
  const uint64_t other = ((w & kHigh) ^ kThrees) | (((w + 0x0606060606060606ULL) & kHigh) ^ kThrees);
  return other ? std::countr_zero(other) / 8 : 8;
}

}  // namespace

void Parser::reset() {
  state_ = State::Ground;
  in_esc_ = false;
  intermediates_.clear();
  leader_.clear();
  argi_ = 0;
  string_.clear();
  string_overflow_ = false;
}

void Parser::leave_args(std::span<const long> args) {
  if (state_ != State::Ground || in_esc_) return;
  for (size_t k = 0; k < args.size() && k < kMaxArgs; ++k) args_[k] = args[k];
}

void Parser::enter_csi() {
  leader_.clear();
  intermediates_.clear();
  argi_ = 0;
  args_[0] = kArgMissing;
  args_full_ = false;
  param_bytes_ = 0;
  state_ = State::CsiLeader;
}

void Parser::add_digit(uint8_t c) {
  if (args_full_) return;
  long& a = args_[argi_];
  if (a == kArgMissing) {
    a = c - '0';
    return;
  }
  const long v = a & kArgMask;
  // Values are kept below kArgMissing so that they never read as missing.
  if (v < (kArgMissing - 10) / 10) a = (a & kArgMore) | (v * 10 + (c - '0'));
}

// Past the last argument kept, parameter bytes are dropped up to the end of the sequence.
void Parser::next_arg() {
  if (args_full_) return;
  if (argi_ == kMaxArgs - 1) {
    args_full_ = true;
    return;
  }
  ++argi_;
  args_[argi_] = kArgMissing;
}

void Parser::dispatch_csi(char final) {
  Csi seq;
  seq.leader = leader_;
  seq.args = std::span<const long>(args_, argi_);
  seq.intermediates = intermediates_;
  seq.final = final;
  seq.param_bytes = param_bytes_;
  seq.arg_array = args_;
  seq.args_dropped = args_full_;
  h_.csi(seq);
}

// A control sequence of plain arguments (digits, ';' and ':', each number under eight digits, at
// most kMaxArgs of them) that lies whole in the input, read straight from it and dispatched: nearly
// all colour changes and cursor moves. `p` is at its ESC. Anything else (a leader, intermediates,
// a control, a longer number, the end of the input or fewer than eight bytes after the start of a
// number) returns null having dispatched nothing, and the sequence is read byte by byte from its
// start, which writes the same values to the same places of the argument array on its way.
const char* Parser::whole_csi(const char* p, const char* end) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  if (end - p < 3 || p[1] != '[') return nullptr;
  const char* const params = p + 2;
  const char* q = nullptr;  // the final byte, once found
  size_t n = 0;
#if defined(__SSE2__)
  // The first 32 bytes are sorted at once: where the arguments end and where each one does. The
  // numbers are then found from the masks rather than one after the other from the bytes, so that
  // reading one need not wait for the one before it.
  if (end - params >= 40) {
    const auto in_range = [params](char lo, char hi) {
      // Signed compares: the bounds are ASCII and bytes 0x80 and up read as negative.
      const __m128i below = _mm_set1_epi8(static_cast<char>(lo - 1)),
                    above = _mm_set1_epi8(static_cast<char>(hi + 1));
      uint32_t mask = 0;
      for (int half = 0; half < 2; ++half) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(params + 16 * half));
        const __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
        mask |= static_cast<uint32_t>(_mm_movemask_epi8(in)) << (16 * half);
      }
      return mask;
    };
    const uint32_t plain = in_range('0', ';');  // digits, ':' and ';'
    if (plain != 0xffffffffU) {
      const int final_at = std::countr_zero(~plain);
      uint32_t separators = plain & ~in_range('0', '9') & ((1U << final_at) - 1);
      int from = 0;
      for (;;) {
        const int to = separators ? std::countr_zero(separators) : final_at;
        const int len = to - from;
        if (len >= 8) return nullptr;
        long v = kArgMissing;
        if (len) {
          uint64_t w;
          std::memcpy(&w, params + from, 8);
          v = digits_value(w, len);
        }
        if (!separators) {
          args_[n++] = v;
          break;
        }
        if (n == kMaxArgs - 1) return nullptr;
        if (params[to] == ':') v |= kArgMore;
        args_[n++] = v;
        from = to + 1;
        separators &= separators - 1;
      }
      q = params + final_at;
    }
  }
#endif
  if (!q) {
    q = params;
    for (;;) {
      if (end - q < 8) return nullptr;
      uint64_t w;
      std::memcpy(&w, q, 8);
      const int len = leading_digits(w);
      if (len == 8) return nullptr;
      long v = len ? static_cast<long>(digits_value(w, len)) : kArgMissing;
      q += len;
      const auto c = static_cast<uint8_t>(*q);
      if (c != ';' && c != ':') {
        args_[n++] = v;
        break;
      }
      if (n == kMaxArgs - 1) return nullptr;
      if (c == ':') v |= kArgMore;
      args_[n++] = v;
      ++q;
    }
  }
  const auto c = static_cast<uint8_t>(*q);
  if (c < 0x40 || c > 0x7e) return nullptr;
  Csi seq;
  seq.args = std::span<const long>(args_, n);
  seq.final = static_cast<char>(c);
  seq.param_bytes = static_cast<uint16_t>(q - params);
  seq.arg_array = args_;
  h_.csi(seq);
  return q + 1;
}

void Parser::end_string() {
  if (state_ == State::Osc) {
    if (!(string_overflow_ && opt_.drop_long_osc)) h_.osc(string_);
  } else {
    h_.dcs(string_);
  }
  string_.clear();
  if (string_.capacity() > kMaxString) string_.shrink_to_fit();  // a large string's memory goes
  string_overflow_ = false;
  state_ = State::Ground;
}

void Parser::string_bytes(std::string_view bytes) {
  const size_t max = state_ == State::Osc ? opt_.max_osc : kMaxString;
  if (string_overflow_ && state_ == State::Osc && opt_.drop_long_osc) return;
  if (bytes.size() > max - string_.size()) {
    string_overflow_ = true;
    if (state_ == State::Osc && opt_.drop_long_osc) {
      string_.clear();
      string_.shrink_to_fit();
      return;
    }
  }
  string_.append(bytes.substr(0, max - string_.size()));
}

void Parser::start_string(State s) {
  string_.clear();
  string_overflow_ = false;
  state_ = s;
}

void Parser::c1(uint8_t c) {
  switch (c) {
    case 0x90:
      start_string(State::Dcs);
      break;
    case 0x9b:
      enter_csi();
      break;
    case 0x9d:
      start_string(State::Osc);
      break;
    default:
      h_.control(c);
      break;
  }
}

void Parser::feed(std::string_view bytes) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  const char* p = begin;
  while (p < end) {
    // The common case first: printable text in the ground state, taken as one run.
    if (state_ == State::Ground && !in_esc_) {
      const char* run_end = printable_end(p, end);
      if (run_end != p) {
        h_.text(std::string_view(p, static_cast<size_t>(run_end - p)));
        p = run_end;
        if (p == end) break;
      }
      if (*p == 0x1b) {
        if (const char* next = whole_csi(p, end)) {
          p = next;
          continue;
        }
      }
    } else if (in_string() && !in_esc_) {
      const char* run_end = p;
      if (state_ == State::Osc && opt_.osc_keeps_controls) {
        while (run_end < end) {
          auto b = static_cast<uint8_t>(*run_end);
          if (b == 0x07 || b == 0x18 || b == 0x1a || b == 0x1b) break;
          ++run_end;
        }
      } else {
        while (run_end < end) {
          auto b = static_cast<uint8_t>(*run_end);
          if (b < 0x20 || b == 0x7f) break;
          ++run_end;
        }
      }
      if (run_end != p) {
        string_bytes(std::string_view(p, static_cast<size_t>(run_end - p)));
        p = run_end;
        continue;
      }
    } else if ((state_ == State::CsiArgs || state_ == State::CsiLeader) && !in_esc_) {
      // Digits and separators of a control sequence's arguments, the bulk of colour output, and
      // the final byte after them.
      // The argument under way is kept in a register: add_digit and next_arg, inlined.
      const char* q = p;
      long a = args_[argi_];
      bool full = args_full_;
      while (q < end) {
        const auto d = static_cast<uint8_t>(*q);
        if (d >= '0' && d <= '9') {
          if (!full) {
            if (a == kArgMissing) {
              a = d - '0';
            } else if ((a & kArgMask) < (kArgMissing - 10) / 10) {
              a = (a & kArgMore) | ((a & kArgMask) * 10 + (d - '0'));
            }
          }
        } else if (d == ';') {
          if (!full) {
            args_[argi_] = a;
            if (argi_ == kMaxArgs - 1) {
              full = true;
            } else {
              ++argi_;
              a = kArgMissing;
            }
          }
        } else {
          break;
        }
        ++q;
      }
      if (!full) args_[argi_] = a;
      args_full_ = full;
      if (q != p) {
        state_ = State::CsiArgs;
        count_params(static_cast<size_t>(q - p));
        p = q;
        if (p < end && static_cast<uint8_t>(*p) >= 0x40 && static_cast<uint8_t>(*p) <= 0x7e) {
          ++argi_;
          intermediates_.clear();
          dispatch_csi(*p++);
          state_ = State::Ground;
        }
        continue;
      }
    }
    auto c = static_cast<uint8_t>(*p++);
    if (c == 0x00 || c == 0x7f) continue;
    if (c == 0x18 || c == 0x1a) {  // CAN, SUB: whatever was under way is dropped
      in_esc_ = false;
      string_.clear();
      state_ = State::Ground;
      continue;
    }
    if (c == 0x1b) {
      // ESC [ outside a string, the way nearly every control sequence starts: straight into it.
      if (!in_string() && p < end && *p == '[') {
        ++p;
        in_esc_ = false;
        enter_csi();
        continue;
      }
      intermediates_.clear();
      if (in_string() && in_esc_) string_.clear();  // ESC ESC abandons a string
      if (!in_string() || in_esc_) state_ = State::Ground;
      in_esc_ = true;
      continue;
    }
    if (c == 0x07 && state_ == State::Osc && !in_esc_) {
      end_string();
      continue;
    }
    if (c < 0x20) {
      // A DCS string runs no controls and is ended by ESC \ alone: they are dropped (after an
      // ESC inside one they run, as after an ESC anywhere).
      if (state_ != State::Dcs || in_esc_) h_.control(c);
      continue;
    }
    if (in_esc_) {
      if (in_string()) {
        if (c == 0x5c) {  // ESC \ ends the string
          in_esc_ = false;
          end_string();
          continue;
        }
        // Any other escape abandons the string and is taken as it would be outside one.
        string_.clear();
        state_ = State::Ground;
      }
      // ESC and a byte 0x40-0x5f is that byte's C1 control; the introducers of a control
      // sequence or a string start one even after intermediates, which are then dropped.
      if ((intermediates_.empty() && c >= 0x40 && c < 0x60) || c == 'P' || c == '[' || c == ']') {
        in_esc_ = false;
        c1(static_cast<uint8_t>(c + 0x40));
        continue;
      }
      if (c >= 0x20 && c <= 0x2f) {
        if (intermediates_.size() < kMaxIntermediates) intermediates_ += static_cast<char>(c);
      } else if (c >= 0x30 && c < 0x7f) {
        intermediates_ += static_cast<char>(c);
        h_.escape(intermediates_);
        intermediates_.clear();
        in_esc_ = false;
      }
      continue;
    }
    if (c >= 0x20 && c <= 0x3f) count_params(1);
    switch (state_) {
      case State::CsiLeader:
        if (c >= 0x3c && c <= 0x3f) {
          if (leader_.size() < kMaxLeader) leader_ += static_cast<char>(c);
          break;
        }
        state_ = State::CsiArgs;
        [[fallthrough]];
      case State::CsiArgs:
        if (c >= '0' && c <= '9') {
          add_digit(c);
          break;
        }
        if (c == ':' || c == ';') {
          if (c == ':') args_[argi_] |= kArgMore;
          next_arg();
          break;
        }
        ++argi_;
        intermediates_.clear();
        state_ = State::CsiIntermediate;
        [[fallthrough]];
      case State::CsiIntermediate:
        if (c >= 0x20 && c <= 0x2f) {
          if (intermediates_.size() < kMaxIntermediates) intermediates_ += static_cast<char>(c);
          break;
        }
        if (c >= 0x40 && c <= 0x7e) dispatch_csi(static_cast<char>(c));
        state_ = State::Ground;  // a malformed sequence ends at the byte that broke it
        break;
      case State::Ground:
      case State::Osc:
      case State::Dcs:
        break;
    }
  }
}

// ---- UTF-8

void Utf8Decoder::flush(std::u32string& out) {
  if (need_) out += U'\uFFFD';
  need_ = 0;
}

void Utf8Decoder::decode(std::string_view bytes, std::u32string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  if (need_ && p < end && *p < 0x80) need_ = 0;
  while (p < end) {
    if (!need_) {
      // ASCII in bulk.
      const auto* q = p;
      while (q < end && *q < 0x80) ++q;
      if (q != p) {
        out.append(p, q);
        p = q;
        continue;
      }
    }
    uint8_t b = *p++;
    if (b >= 0x80 && b < 0xc0) {
      if (!need_) {
        out += U'\uFFFD';
        continue;
      }
      cp_ = (cp_ << 6) | (b & 0x3f);
      if (--need_ == 0) {
        bool bad = cp_ < min_ || cp_ > 0x10ffff || (cp_ >= 0xd800 && cp_ <= 0xdfff);
        out += bad ? U'\uFFFD' : cp_;
      }
      continue;
    }
    if (b >= 0xfe) {  // never in UTF-8; as libvterm, it leaves a sequence under way alone
      out += U'\uFFFD';
      continue;
    }
    if (need_) {  // the sequence under way was cut short by this byte
      out += U'\uFFFD';
      need_ = 0;
    }
    if (b < 0x80) {
      out += static_cast<char32_t>(b);
    } else if (b < 0xe0) {
      cp_ = b & 0x1f, need_ = 1, min_ = 0x80;
    } else if (b < 0xf0) {
      cp_ = b & 0x0f, need_ = 2, min_ = 0x800;
    } else if (b < 0xf8) {
      cp_ = b & 0x07, need_ = 3, min_ = 0x10000;
    } else if (b < 0xfc) {  // the old five- and six-byte forms: read whole, then refused
      cp_ = b & 0x03, need_ = 4, min_ = 0x200000;
    } else if (b < 0xfe) {
      cp_ = b & 0x01, need_ = 5, min_ = 0x4000000;
    } else {
      out += U'\uFFFD';
    }
  }
}

}  // namespace vn_term::parser
