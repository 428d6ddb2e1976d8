// Long texts: a pasted file, a line of megabytes in a text field.
//
// Such a text is not shaped as one Pango layout: shaping and wrapping one paragraph costs Pango
// time that grows with the square of its length, and a layout holds about a hundred bytes a
// character. It is cut into blocks instead, each laid out on its own and shaped only while it
// shows; the height of a block not yet shaped is estimated from the font's average character
// width, and replaced by the measured one once it has been shaped. A block is a run of whole
// lines, or a piece of one line longer than a block, cut after a space near its end (or, in a
// long unbroken word, between two characters): such a cut starts a new visual line, as a line
// break would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vn_ui/text.hpp"

namespace vn_ui {

struct TextBlock {
  size_t start = 0;  // byte range of the text
  size_t end = 0;
  size_t shaped_end = 0;  // end of what is shaped: `end` less a line feed that ends the block
  uint64_t hash = 0;      // of the shaped bytes
  size_t chars = 0;       // characters shaped
  size_t paragraphs = 1;  // lines it has at any width (line feeds inside, plus one)
  // After this block: characters of the paragraph that runs on into the next block, and the
  // longest paragraph that ended so far (what splitting on from here starts with).
  size_t carry = 0;
  size_t longest = 0;
};

struct TextBlocks {
  std::vector<TextBlock> blocks;
  size_t longest_paragraph = 0;  // characters
};

// A block shaped for painting, and its top relative to the text's top.
struct PlacedLayout {
  ShapedText layout;
  float top = 0;
};

// The heights of the blocks shaped so far, by block, style and width; one per window.
class LongTexts {
 public:
  static constexpr size_t kLongText = size_t{16} << 10;
  static constexpr size_t kBlockBytes = size_t{2} << 10;

  // Whether `text` is laid out in blocks: a wrapping text without highlights, over kLongText.
  static bool is_long(std::string_view text, const TextStyle& style,
                      std::span<const TextHighlight> highlights) {
    return style.wrap && highlights.empty() && text.size() > kLongText;
  }
  // The blocks of `text`, in order, covering it.
  static TextBlocks split(std::string_view text);
  // The same for the text element `key` (its identity across frames), split again only from the
  // first block that the change since its last text can reach: an edit at the end of a text of
  // megabytes splits its last blocks, not the whole text. The texts of the last few elements are
  // kept to compare with.
  std::shared_ptr<const TextBlocks> split_kept(uint64_t key, std::string_view text);

  // The height of a long text wrapped at `width`: shaped blocks as measured, the others estimated.
  float height(TextSystem& ts, const TextBlocks& blocks, const TextStyle& style, float width) const;
  // Its width with one line per paragraph (estimated), and the narrowest it can take: a long text
  // breaks between any two characters where it must.
  static float natural_width(TextSystem& ts, const TextBlocks& blocks, const TextStyle& style);
  static float min_width(TextSystem& ts, const TextStyle& style);
  // Shapes the blocks that meet the band [top, bottom) (relative to the text's top) at `width`,
  // with their tops. `learned` becomes true when a block shaped for the first time turned out
  // taller or shorter than its estimate (the text's height changed).
  std::vector<PlacedLayout> layouts(TextSystem& ts, std::string_view text, const TextBlocks& blocks,
                                    const TextStyle& style, float width, float top, float bottom,
                                    bool* learned = nullptr);
  size_t remembered() const { return heights_.size(); }

 private:
  // Splits `text` on from the end of the last block of `out` (from its start when it has none).
  static void split_on(std::string_view text, TextBlocks& out);

  std::unordered_map<uint64_t, float> heights_;
  struct KeptSplit {
    std::string text;
    std::shared_ptr<const TextBlocks> blocks;
    uint64_t used = 0;
  };
  static constexpr size_t kKeptSplits = 4;
  std::unordered_map<uint64_t, KeptSplit> splits_;
  uint64_t use_ = 0;
};

}  // namespace vn_ui
