#include "vn_ui/long_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "vn_base/hash.hpp"

namespace vn_ui {

namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !continuation(c);
  return n;
}

// The end of the block that starts at `pos`: after the last line feed within `limit` bytes,
// else after the last space in the block's last quarter, else at the character boundary before
// the limit.
size_t block_end(std::string_view text, size_t pos, size_t limit) {
  if (text.size() - pos <= limit) return text.size();
  const size_t end = pos + limit;
  if (const size_t nl = text.substr(pos, limit).rfind('\n'); nl != std::string_view::npos)
    return pos + nl + 1;
  const size_t tail = end - limit / 4;
  if (const size_t space = text.substr(tail, limit / 4).rfind(' '); space != std::string_view::npos) {
    return tail + space + 1;
  }
  size_t cut = end;
  while (cut > pos + 1 && continuation(text[cut])) --cut;
  return cut;
}

// What decides a block's height besides its text.
uint64_t shape_key(const TextStyle& s, float width) {
  uint64_t h = vn::hash_mix(s.family.id(), vn::float_bits(s.size));
  h = vn::hash_mix(h, vn::float_bits(s.line_height));
  h = vn::hash_mix(h, (uint64_t{s.weight} << 8) | (s.italic << 1) | s.underline);
  return vn::hash_mix(h, vn::float_bits(std::floor(width * 64) / 64));
}

uint64_t block_key(uint64_t shape, const TextBlock& b) {
  return vn::hash_mix(vn::hash_mix(shape, b.hash), b.shaped_end - b.start);
}

struct Metrics {
  float char_width;
  float line_height;
};

// Average character advance and line height of a style, from a sample line (cached by the text
// system like any other).
Metrics metrics(TextSystem& ts, const TextStyle& style) {
  static constexpr std::string_view kSample = "The quick brown fox jumps over the lazy dog, 0123456789.";
  ShapedText sample = ts.layout(kSample, style);
  return {std::max(1.f, sample->size().width / static_cast<float>(kSample.size())),
          std::max(1.f, sample->size().height)};
}

float estimate(const TextBlock& b, const Metrics& m, float width) {
  // Each paragraph takes a line, and the characters fill lines of `width`.
  const float wrapped =
      std::floor(static_cast<float>(b.chars) * m.char_width / std::max(width, m.char_width));
  return (static_cast<float>(b.paragraphs) + wrapped) * m.line_height;
}

}  // namespace

TextBlocks LongTexts::split(std::string_view text) {
  TextBlocks out;
  split_on(text, out);
  return out;
}

void LongTexts::split_on(std::string_view text, TextBlocks& out) {
  // Characters of the paragraph that runs on into the next block, and the longest that ended.
  size_t paragraph = out.blocks.empty() ? 0 : out.blocks.back().carry;
  size_t longest = out.blocks.empty() ? 0 : out.blocks.back().longest;
  for (size_t pos = out.blocks.empty() ? 0 : out.blocks.back().end; pos < text.size();) {
    TextBlock b;
    b.start = pos;
    b.end = block_end(text, pos, kBlockBytes);
    // A line feed that ends a block (but not the text) is the cut itself: shaped, it would add
    // an empty line.
    b.shaped_end = b.end < text.size() && text[b.end - 1] == '\n' ? b.end - 1 : b.end;
    const std::string_view shaped = text.substr(b.start, b.shaped_end - b.start);
    b.hash = std::hash<std::string_view>{}(shaped);
    b.chars = count_chars(shaped);
    b.paragraphs = 1 + static_cast<size_t>(std::count(shaped.begin(), shaped.end(), '\n'));
    // The paragraphs this block ends, holds and starts.
    for (size_t from = 0;;) {
      const size_t nl = shaped.find('\n', from);
      const size_t n = count_chars(shaped.substr(from, nl == std::string_view::npos ? nl : nl - from));
      if (nl == std::string_view::npos) {
        paragraph += n;
        break;
      }
      longest = std::max(longest, paragraph + n);
      paragraph = 0;
      from = nl + 1;
    }
    if (b.shaped_end != b.end) {
      longest = std::max(longest, paragraph);
      paragraph = 0;
    }
    b.carry = paragraph;
    b.longest = longest;
    out.blocks.push_back(b);
    pos = b.end;
  }
  out.longest_paragraph = std::max(longest, paragraph);
}

std::shared_ptr<const TextBlocks> LongTexts::split_kept(uint64_t key, std::string_view text) {
  ++use_;
  auto it = splits_.find(key);
  if (it == splits_.end()) {
    if (splits_.size() >= kKeptSplits) {
      splits_.erase(std::min_element(splits_.begin(), splits_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      }));
    }
    it = splits_.emplace(key, KeptSplit{}).first;
  }
  KeptSplit& kept = it->second;
  kept.used = use_;
  const std::string_view before = kept.text;

  // Where the texts first differ.
  const size_t common = std::min(before.size(), text.size());
  size_t same = 0;
  static constexpr size_t kStep = 4096;
  while (same < common) {
    const size_t n = std::min(kStep, common - same);
    if (std::memcmp(before.data() + same, text.data() + same, n) != 0) {
      while (before[same] == text[same]) ++same;
      break;
    }
    same += n;
  }
  if (kept.blocks && same == before.size() && same == text.size()) return kept.blocks;
  // A block is cut where it was while the bytes its cut looks at (its start to one past its
  // longest reach) are the same and it is not the text's last in either text; so is every block
  // before it.
  auto out = std::make_shared<TextBlocks>();
  if (kept.blocks) {
    for (const TextBlock& b : kept.blocks->blocks) {
      const size_t reach = b.start + kBlockBytes;
      if (reach + 1 > same || reach >= before.size() || reach >= text.size()) break;
      out->blocks.push_back(b);
    }
  }
  split_on(text, *out);
  kept.text.assign(text);
  kept.blocks = std::move(out);
  return kept.blocks;
}

float LongTexts::height(TextSystem& ts, const TextBlocks& blocks, const TextStyle& style, float width) const {
  const uint64_t shape = shape_key(style, width);
  const Metrics m = metrics(ts, style);
  float h = 0;
  for (const TextBlock& b : blocks.blocks) {
    auto it = heights_.find(block_key(shape, b));
    h += it != heights_.end() ? it->second : estimate(b, m, width);
  }
  return h;
}

float LongTexts::natural_width(TextSystem& ts, const TextBlocks& blocks, const TextStyle& style) {
  return static_cast<float>(blocks.longest_paragraph) * metrics(ts, style).char_width;
}

float LongTexts::min_width(TextSystem& ts, const TextStyle& style) {
  return metrics(ts, style).char_width;
}

std::vector<PlacedLayout> LongTexts::layouts(TextSystem& ts, std::string_view text, const TextBlocks& blocks,
                                             const TextStyle& style, float width, float top, float bottom,
                                             bool* learned) {
  std::vector<PlacedLayout> out;
  const uint64_t shape = shape_key(style, width);
  const Metrics m = metrics(ts, style);
  // Bounds the memory of remembered heights: past the bound they are all forgotten, and blocks
  // shaped again are measured again.
  if (heights_.size() > (size_t{1} << 18)) heights_.clear();
  float y = 0;
  for (const TextBlock& b : blocks.blocks) {
    if (y >= bottom) break;
    const uint64_t key = block_key(shape, b);
    auto it = heights_.find(key);
    float h = it != heights_.end() ? it->second : estimate(b, m, width);
    if (y + h > top) {
      ShapedText shaped = ts.layout(text.substr(b.start, b.shaped_end - b.start), style, {}, width);
      const float real = shaped->size().height;
      if (it == heights_.end()) {
        heights_.emplace(key, real);
        if (learned && std::abs(real - h) > 0.5f) *learned = true;
      }
      h = real;
      if (y + h > top) out.push_back({std::move(shaped), y});
    }
    y += h;
  }
  return out;
}

}  // namespace vn_ui
