// Markdown to elements: the text is parsed (CommonMark with tables and strikethrough) into a flat
// list of blocks with their inline spans and links, and each block becomes one element.
//
// Parsing is the costly half; callers that draw the same text again keep the blocks
// (`parse_blocks`, or `LiveBlocks` for a text that grows) and build elements from them
// (`render_blocks`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vn_term/links.hpp"
#include "vn_ui/element.hpp"

namespace vendrel::view::markdown {

enum class SpanKind : uint8_t { Strong, Emphasis, Code, Link };

namespace block {
struct Paragraph {
  bool operator==(const Paragraph&) const = default;
};
struct Heading {
  uint8_t level = 1;
  bool operator==(const Heading&) const = default;
};
struct ListItem {
  std::string marker;  // "•" or "3."
  size_t depth = 0;
  bool operator==(const ListItem&) const = default;
};
struct Quote {
  bool operator==(const Quote&) const = default;
};
struct CodeBlock {
  bool operator==(const CodeBlock&) const = default;
};
struct Rule {
  bool operator==(const Rule&) const = default;
};
struct TableCell {
  uint64_t table = 0;
  uint64_t row = 0;
  uint64_t column = 0;
  bool operator==(const TableCell&) const = default;
};
}  // namespace block

using BlockKind = std::variant<block::Paragraph, block::Heading, block::ListItem, block::Quote, block::CodeBlock,
                               block::Rule, block::TableCell>;

struct Span {
  size_t start = 0, end = 0;  // byte offsets into the block's text, end exclusive
  SpanKind kind = SpanKind::Strong;
  bool operator==(const Span&) const = default;
};

struct LinkRange {
  size_t start = 0, end = 0;
  vn_term::links::Link target;
  bool operator==(const LinkRange&) const = default;
};

struct Block {
  std::string text;
  std::vector<Span> spans;
  std::vector<LinkRange> links;
  BlockKind kind;
  bool operator==(const Block&) const = default;
};

using Blocks = std::vector<Block>;

// Called with a clicked link; all blocks of one rendering share it. Empty: links do nothing.
using LinkHandler = std::function<void(const vn_term::links::Link&, vn_ui::Context&)>;

// Closes the pending block: trailing white space goes, spans and links are cut to the text, and
// the block joins `blocks` unless it is an empty paragraph, heading, item, quote or code block.
void finish_block(std::optional<Block>& pending, Blocks& blocks);

Blocks parse_blocks(std::string_view text);

// A column (gap 8) with one element per block; every id starts with `id_prefix`.
vn_ui::Element render_blocks(const Blocks& blocks, std::string_view id_prefix, const LinkHandler& on_link = {});

// parse_blocks and render_blocks in one: for texts drawn once.
vn_ui::Element render_markdown(std::string_view text, std::string_view id_prefix,
                               const LinkHandler& on_link = {});

// The styled text of one block: strong, emphasis, code and link ranges; with a handler and links,
// the link ranges are clickable.
vn_ui::Element styled_runs(const Block& block, std::string_view id, const LinkHandler& on_link = {});

// The blocks of a text that grows at its end, such as a reply while it streams: each update
// parses again only from the start of the text's last open top-level block, and keeps the blocks
// before it. The blocks always equal parse_blocks of the text followed by the cursor.
class LiveBlocks {
 public:
  // `text` is the whole text so far: when it continues the previous one, only its open end is
  // parsed again; otherwise it is parsed whole. `cursor` is drawn after the text (it is parsed
  // with the open end but never counts as part of the text).
  void update(std::string_view text, std::string_view cursor = {});
  const Blocks& blocks() const { return blocks_; }
  const std::string& text() const { return text_; }
  // Where the next update starts parsing: the byte offset of the open end in the text.
  size_t open_from() const { return open_at_; }

 private:
  void advance();
  void settle(size_t open_at, size_t final_blocks, uint64_t final_tables);

  std::string text_;
  std::string cursor_;
  bool parsed_ = false;
  // The text may hold a link reference definition: parsed whole on every update.
  bool references_ = false;
  size_t open_at_ = 0;
  // blocks_[0, final_blocks_) are those of text_[0, open_at_), which held final_tables_ tables.
  size_t final_blocks_ = 0;
  uint64_t final_tables_ = 0;
  Blocks blocks_;
};

// The highlights of a block's styled text: strong, emphasis, code and link ranges.
std::vector<vn_ui::TextHighlight> span_highlights(const Block& block);

// A "Copy" button's click: puts `text` on the clipboard as plain text.
std::function<void(const vn_ui::ClickEvent&, vn_ui::Context&)> copy_text_listener(std::string text);

}  // namespace vendrel::view::markdown
