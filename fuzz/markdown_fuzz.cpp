// fuzz-libs: vendrel_app
// Markdown from any bytes: parsing twice gives the same blocks; every span, link and highlight
// lies inside its block's text, on character boundaries where the text was valid UTF-8; the text
// fed in pieces (their size from the first byte) gives after every piece the blocks of a whole
// parse, as a reply streamed and then finished does; the elements build.
//
// Input: one byte for the piece size (1 + b % 64), then the Markdown text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vendrel/view/markdown.hpp"
#include "vn_base/text.hpp"

namespace {

namespace md = vendrel::view::markdown;

bool on_boundary(std::string_view s, size_t i) {
  return i == 0 || i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

// With `whole_chars`, spans and links also start and end on character boundaries: when the text
// was valid UTF-8. Pieces of invalid input may join into a character across a span's edge
// ("\xEF\xA0`\x9B`"); the highlights drawn skip such a span, and they are checked always.
void check_bounds(const md::Blocks& blocks, bool whole_chars) {
  for (const auto& b : blocks) {
    const std::string& t = b.text;
    const auto on_char = [&](size_t i) { return !whole_chars || on_boundary(t, i); };
    for (const auto& s : b.spans) {
      if (s.start >= s.end || s.end > t.size() || !on_char(s.start) || !on_char(s.end)) {
        __builtin_trap();
      }
    }
    for (const auto& l : b.links) {
      if (l.start >= l.end || l.end > t.size() || !on_char(l.start) || !on_char(l.end)) {
        __builtin_trap();
      }
    }
    size_t last_end = 0;
    for (const auto& h : md::span_highlights(b)) {
      if (h.start < last_end || h.start >= h.end || h.end > t.size() || !on_boundary(t, h.start) ||
          !on_boundary(t, h.end)) {
        __builtin_trap();
      }
      last_end = h.end;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const md::Blocks blocks = md::parse_blocks(text);
  if (md::parse_blocks(text) != blocks) __builtin_trap();
  check_bounds(blocks, vn::is_valid_utf8(text));
  (void)md::render_blocks(blocks, "f", [](const vn_term::links::Link&, vn_ui::Context&) {});

  md::LiveBlocks live;
  for (size_t at = 0; at < text.size();) {
    at = std::min(text.size(), at + piece);
    const std::string_view now = std::string_view(text).substr(0, at);
    live.update(now, "\u258d");
    if (live.blocks() != md::parse_blocks(std::string(now) + "\u258d")) __builtin_trap();
  }
  live.update(text);
  if (live.blocks() != blocks) __builtin_trap();
  return 0;
}
