/*
 * Turns Markdown text into a flat list of blocks, and those blocks into UI elements. parse_blocks
 * has cmark build a tree and walks it, passing enter and exit events to Parser, which gathers text
 * in one pending block and hands it to finish_block when that block ends or another begins. Spans
 * and links are byte ranges into their block's text, so once a range is recorded the text may only
 * grow or be cut at its end. render_blocks turns the list into a column, gathering neighbouring
 * cells into tables, while styled_runs turns the ranges into highlights and click targets.
 */
#include "vendrel/conversation/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "vn_base/text.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::markdown {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;

// cmark allocates its objects itself, so each must go back through its own free function; these
// deleters let unique_ptr do that on every return path.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The document of `text` with tables and strikethrough; the other extensions stay off.
std::unique_ptr<cmark_node, NodeDeleter> parse_document(std::string_view text) {
  static std::once_flag registered;
  // Registration is process-wide and must come before the lookup by name below; call_once keeps it
  // to one run even when several threads parse at once.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  // The finished tree belongs to the caller and outlives the parser, which is freed on return.
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  // Adjacent text nodes (split at unmatched delimiters) become one, so a bare address holding
  // "_" or "*" is found whole.
  if (doc) cmark_consolidate_text_nodes(doc.get());
  return doc;
}

// The view points into the node and is valid only while the document lives, so callers copy it
// into a block. A node without literal text gives an empty view.
std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

// Folds the nested tree into flat blocks. At most one block is open at a time; nesting survives
// only as the quote depth, the stack of lists and the stack of open inline styles.
struct Parser {
  std::optional<Block> pending;
  Blocks blocks;
  struct Style {
    SpanKind kind;
    size_t start;
  };
  // Inline styles entered but not yet left, innermost last, each with the byte offset where its
  // text began. Destinations holds one entry for each Link among them.
  std::vector<Style> styles;
  std::vector<std::string> destinations;
  std::vector<std::optional<int64_t>> lists;  // next number, or none for a bullet list
  size_t quote_depth = 0;
  // Position of the current cell. The table number goes up on entering a table, so two tables in a
  // row stay apart although their cells are adjacent blocks.
  uint64_t table = 0, row = 0, column = 0;

  size_t length() const { return pending ? pending->text.size() : 0; }
  void flush() { finish_block(pending, blocks); }
  // Replaces whatever is pending, so callers flush first or check that nothing is open.
  void open(BlockKind kind) { pending = Block{{}, {}, {}, std::move(kind)}; }
  void ensure_paragraph() {
    if (!pending) open(block::Paragraph{});
  }
  bool link_open() const {
    return std::any_of(styles.begin(), styles.end(), [](const Style& s) { return s.kind == SpanKind::Link; });
  }

  // Links the plain web addresses in `t`, which has just been appended at offset `base` of the
  // pending text. Words are split at white space, and their offsets in `t` are shifted by `base`
  // to become offsets in the block.
  void bare_addresses(size_t base, std::string_view t) {
    size_t pos = 0;
    while (pos < t.size()) {
      size_t at = pos;
      if (vn::is_white_space(vn::next_char(t, pos))) continue;
      size_t start = at, end = pos;
      while (pos < t.size()) {
        at = pos;
        if (vn::is_white_space(vn::next_char(t, pos))) {
          // Steps back to the white space so that the outer loop consumes it; `end` already stands
          // after the word's last character.
          pos = at;
          break;
        }
        end = pos;
      }
      std::string_view word = t.substr(start, end - start);
      // Punctuation at the end belongs to the sentence, not the address: a word ending in ")."
      // loses both characters, one per turn.
      while (!word.empty() && std::string_view("!),.;?").find(word.back()) != std::string_view::npos) {
        word.remove_suffix(1);
      }
      if (word.starts_with("http://") || word.starts_with("https://")) {
        const size_t s = base + start, e = base + start + word.size();
        pending->spans.push_back({s, e, SpanKind::Link});
        pending->links.push_back({s, e, vn_term::links::Url{std::string(word)}});
      }
    }
  }

  void text_event(std::string_view t) {
    ensure_paragraph();
    // Taken before the append: with 10 bytes already pending, a word at offset 4 of `t` starts at
    // 14 in the block.
    const size_t base = pending->text.size();
    pending->text += t;
    // Text inside an explicit link already gets that link's target, so it is not searched for a
    // second one.
    if (!link_open() && !std::holds_alternative<block::CodeBlock>(pending->kind)) bare_addresses(base, t);
  }

  // Ends the innermost style and records its range. For "a **b** c" the style opens at length 2
  // and closes at 3, giving the span [2, 3).
  void close_style(bool is_link) {
    if (styles.empty()) return;
    Style s = styles.back();
    styles.pop_back();
    std::string destination;
    if (is_link && !destinations.empty()) {
      destination = std::move(destinations.back());
      destinations.pop_back();
    }
    // The stacks are popped before this check, so they stay in step with the tree even when there
    // is no block to receive the span.
    if (!pending) return;
    const size_t end = pending->text.size();
    pending->spans.push_back({s.start, end, s.kind});
    if (s.kind == SpanKind::Link) {
      vn_term::links::Link target = vn_term::links::Url{destination};
      // The plain URL is the fallback; a destination that classify recognises takes the more
      // specific target.
      if (auto c = vn_term::links::classify(destination)) target = std::move(*c);
      pending->links.push_back({s.start, end, std::move(target)});
    }
  }

  void enter(cmark_node* n) {
    const std::string_view ext = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        // An item's paragraph is written into the item's own block, so the text stands beside its
        // marker; a second paragraph of the item follows after a newline.
        if (pending && std::holds_alternative<block::ListItem>(pending->kind)) {
          if (!pending->text.empty()) pending->text += '\n';
        } else {
          flush();
          if (quote_depth > 0) {
            open(block::Quote{});
          } else {
            open(block::Paragraph{});
          }
        }
        return;
      case CMARK_NODE_HEADING:
        flush();
        open(block::Heading{static_cast<uint8_t>(std::clamp(cmark_node_get_heading_level(n), 1, 6))});
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        flush();
        ++quote_depth;
        return;
      case CMARK_NODE_CODE_BLOCK:
        // A leaf: its whole text comes with it.
        flush();
        open(block::CodeBlock{});
        pending->text += literal(n);
        // Leaf nodes get no exit event, so the block has to be closed here. finish_block also
        // trims the newline that ends the code.
        flush();
        return;
      case CMARK_NODE_LIST:
        // Closes the text of an enclosing item before its nested list starts, so parent and child
        // items become separate blocks in reading order.
        flush();
        if (cmark_node_get_list_type(n) == CMARK_ORDERED_LIST) {
          lists.emplace_back(cmark_node_get_list_start(n));
        } else {
          lists.emplace_back(std::nullopt);
        }
        return;
      case CMARK_NODE_ITEM: {
        flush();
        std::string marker = "\u2022";
        // The counter lives in the innermost list and advances with each item: a list starting at
        // 3 yields "3.", then "4.". A nested list has its own counter, so the outer numbering
        // resumes correctly afterwards.
        if (!lists.empty() && lists.back()) marker = fmt::format("{}.", (*lists.back())++);
        // Depth counts the enclosing lists, so an item of an outermost list has depth 0 and one in
        // a list inside it has depth 1.
        open(block::ListItem{std::move(marker), lists.empty() ? 0 : lists.size() - 1});
        return;
      }
      case CMARK_NODE_EMPH:
        styles.push_back({SpanKind::Emphasis, length()});
        return;
      case CMARK_NODE_STRONG:
        styles.push_back({SpanKind::Strong, length()});
        return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(n);
        destinations.emplace_back(url ? url : "");
        styles.push_back({SpanKind::Link, length()});
        return;
      }
      case CMARK_NODE_TEXT:
        text_event(literal(n));
        return;
      case CMARK_NODE_CODE: {
        ensure_paragraph();
        const size_t start = pending->text.size();
        const std::string_view code = literal(n);
        pending->text += code;
        const size_t end = pending->text.size();
        pending->spans.push_back({start, end, SpanKind::Code});
        // Inline code that classify recognises becomes clickable too, but gets no Link span and so
        // keeps the look of code.
        if (auto c = vn_term::links::classify(code)) pending->links.push_back({start, end, std::move(*c)});
        return;
      }
      case CMARK_NODE_SOFTBREAK:
        // A line wrapped in the source reads on as one line; only a hard break puts a newline in
        // the text.
        if (pending) pending->text += ' ';
        return;
      case CMARK_NODE_LINEBREAK:
        if (pending) pending->text += '\n';
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        flush();
        blocks.push_back(Block{{}, {}, {}, block::Rule{}});
        return;
      default:
        break;
    }
    if (ext == "table") {
      flush();
      ++table;
      // Only the table resets the row. The header is thus row 0 and the body rows continue from 1,
      // while the column restarts with each row.
      row = 0;
    } else if (ext == "table_row" || ext == "table_header") {
      column = 0;
    } else if (ext == "table_cell") {
      flush();
      open(block::TableCell{table, row, column});
    }
    // Images (their alt text arrives as text), strikethrough, HTML and the rest: nothing.
  }

  void exit(cmark_node* n) {
    const std::string_view ext = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        // The item stays open so that a further paragraph can join it; leaving the item, or
        // entering another block, flushes it.
        if (pending && std::holds_alternative<block::ListItem>(pending->kind)) return;
        flush();
        return;
      case CMARK_NODE_HEADING:
      case CMARK_NODE_ITEM:
        flush();
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        flush();
        if (quote_depth > 0) --quote_depth;
        return;
      case CMARK_NODE_LIST:
        flush();
        if (!lists.empty()) lists.pop_back();
        return;
      case CMARK_NODE_EMPH:
      case CMARK_NODE_STRONG:
        close_style(false);
        return;
      case CMARK_NODE_LINK:
        close_style(true);
        return;
      default:
        break;
    }
    if (ext == "table_row" || ext == "table_header") {
      ++row;
    } else if (ext == "table_cell") {
      flush();
      ++column;
    }
  }
};

// True where a UTF-8 character starts, or at either end of the text: bytes of the form 10xxxxxx
// continue a character and must not be split off.
bool on_boundary(std::string_view s, size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// One table: the cells of table `number` starting at blocks[first]; returns the element and the
// index of the first block after the table.
std::pair<Element, size_t> render_table(const Blocks& blocks, size_t first, std::string_view prefix,
                                        const LinkHandler& on_link) {
  // blocks[first] must be a table cell, since std::get throws otherwise. That cell always matches
  // its own number, so the returned index is past `first` and the caller's loop advances.
  const uint64_t number = std::get<block::TableCell>(blocks[first].kind).table;
  size_t end = first;
  uint64_t columns = 0, rows = 0;
  while (end < blocks.size()) {
    const auto* cell = std::get_if<block::TableCell>(&blocks[end].kind);
    if (!cell || cell->table != number) break;
    // The size comes from the highest positions seen: a last cell at row 1, column 2 makes 2 rows
    // of 3 columns.
    columns = std::max(columns, cell->column + 1);
    rows = std::max(rows, cell->row + 1);
    ++end;
  }
  auto table = div().flex_col().rounded(8).border_1().border_color(0x1c1f24).overflow_hidden();
  for (uint64_t r = 0; r < rows; ++r) {
    auto row = div().flex_row().w_full();
    if (r == 0) {
      row.bg(vn_ui::rgba(0xffffff, 0.04f)).font_semibold();
    } else {
      row.border_t().border_color(0x1c1f24);
    }
    for (uint64_t c = 0; c < columns; ++c) {
      // From three columns on, the first starts narrower. With three, the bases are 0.2, 0.33 and
      // 0.33 of the width, and the equal grow factors share out the remainder.
      const float share = (c == 0 && columns >= 3) ? 0.6f : 1.0f;
      auto box = div()
                     .flex_grow(1)
                     .min_w(0)
                     .flex_basis(vn_ui::frac(share / static_cast<float>(columns)))
                     .py(6)
                     .px(10)
                     .line_height(20);
      if (c > 0) box.border_l().border_color(0x1c1f24);
      // Looks the cell up by position; where none matches, the box is still added empty, so the
      // columns stay aligned.
      for (size_t i = first; i < end; ++i) {
        const auto& cell = std::get<block::TableCell>(blocks[i].kind);
        if (cell.row == r && cell.column == c) {
          box.child(styled_runs(blocks[i], fmt::format("{}-t{}-{}-{}", prefix, number, r, c), on_link));
          break;
        }
      }
      row.child(std::move(box));
    }
    table.child(std::move(row));
  }
  return {std::move(table), end};
}

}  // namespace

// Moves the pending block into `blocks` and leaves `pending` empty; with nothing pending it does
// nothing, so it may be called freely.
void finish_block(std::optional<Block>& pending, Blocks& blocks) {
  if (!pending) return;
  Block b = std::move(*pending);
  pending.reset();
  // Only the end is trimmed, because removing leading text would shift every recorded offset.
  b.text.resize(vn::trim_end(b.text).size());
  const size_t n = b.text.size();
  // Spans are cut to the trimmed text, while links reaching past it are dropped. With "ab" and two
  // trailing spaces, a span [0, 4) becomes [0, 2); ranges left empty go away.
  for (auto& s : b.spans) s.end = std::min(s.end, n);
  std::erase_if(b.spans, [](const Span& s) { return s.start >= s.end; });
  std::erase_if(b.links, [n](const LinkRange& l) { return l.end > n || l.start >= l.end; });
  // A rule has no text by nature, and an empty cell still holds its place in the table; other
  // empty blocks are dropped.
  const bool keep_empty =
      std::holds_alternative<block::Rule>(b.kind) || std::holds_alternative<block::TableCell>(b.kind);
  if (b.text.empty() && !keep_empty) return;
  blocks.push_back(std::move(b));
}

Blocks parse_blocks(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return {};
  Parser p;
  // Declared after the document, so the iterator is freed before the tree it walks.
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(doc.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it.get());
    if (ev == CMARK_EVENT_ENTER) {
      p.enter(n);
    } else if (ev == CMARK_EVENT_EXIT) {
      p.exit(n);
    }
  }
  p.flush();
  return std::move(p.blocks);
}

// Spans may nest, so the text is cut at every span edge and each piece gets the combined style of
// the spans covering it. In "bold it x", strong over [0, 9) and emphasis over [5, 7) give cuts 0,
// 5, 7, 9: bold, bold italic, bold.
Element styled_runs(const Block& block, std::string_view id, const LinkHandler& on_link) {
  const std::string& t = block.text;
  auto valid = [&](const Span& s) {
    return s.start < s.end && s.end <= t.size() && on_boundary(t, s.start) && on_boundary(t, s.end);
  };
  std::vector<size_t> cuts;
  for (const auto& s : block.spans) {
    if (!valid(s)) continue;
    cuts.push_back(s.start);
    cuts.push_back(s.end);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<vn_ui::TextHighlight> highlights;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const size_t a = cuts[i], b = cuts[i + 1];
    vn_ui::HighlightStyle style;
    bool any = false;
    for (const auto& s : block.spans) {
      // The cuts include both edges of each valid span, so a span covers a piece wholly or not at
      // all.
      if (!valid(s) || s.start > a || s.end < b) continue;
      any = true;
      switch (s.kind) {
        case SpanKind::Strong:
          style.weight = 600;
          break;
        case SpanKind::Emphasis:
          style.italic = true;
          break;
        case SpanKind::Code:
          style.color = vn_ui::Rgba(0xc3ccda);
          style.background = vn_ui::rgba(0xffffff, 0.07f);
          break;
        case SpanKind::Link:
          // Later spans override earlier ones. A link around inline code is recorded after the
          // code, so the link's colour wins and the code's background remains.
          style.color = vn_ui::Rgba(0x9db8ff);
          break;
      }
    }
    if (any) highlights.push_back({a, b, style});
  }
  auto el = text(t).highlights(std::move(highlights));
  // Without a handler, or without links, the element gets no id and no click ranges; link spans
  // keep their colour.
  if (on_link && !block.links.empty()) {
    std::vector<std::pair<size_t, size_t>> ranges;
    // Targets are pushed in the same order as the ranges, so the clicked range's index finds its
    // target. The callback shares ownership of both targets and handler, as it can run after
    // `block` is gone.
    auto targets = std::make_shared<std::vector<vn_term::links::Link>>();
    for (const auto& l : block.links) {
      ranges.emplace_back(l.start, l.end);
      targets->push_back(l.target);
    }
    auto handler = std::make_shared<LinkHandler>(on_link);
    el.id(id).on_range_click(std::move(ranges),
                             [targets, handler](size_t range, const vn_ui::ClickEvent&, vn_ui::Context& cx) {
                               if (range < targets->size()) (*handler)((*targets)[range], cx);
                             });
  }
  return el;
}

Element render_blocks(const Blocks& blocks, std::string_view prefix, const LinkHandler& on_link) {
  auto column = div().flex_col().gap(8).min_w(0);
  size_t i = 0;
  while (i < blocks.size()) {
    const Block& b = blocks[i];
    // Built from the block's position, so ids are distinct under one prefix; callers showing
    // several texts need a different prefix for each.
    const std::string id = fmt::format("{}-{}", prefix, i);
    if (std::holds_alternative<block::TableCell>(b.kind)) {
      auto [table, next] = render_table(blocks, i, prefix, on_link);
      column.child(std::move(table));
      // render_table has consumed all the table's cells, so `i` jumps past them and the increment
      // at the loop's end is skipped.
      i = next;
      continue;
    }
    if (std::holds_alternative<block::Paragraph>(b.kind)) {
      column.child(div().line_height(22).child(styled_runs(b, id, on_link)));
    } else if (const auto* h = std::get_if<block::Heading>(&b.kind)) {
      const float size = h->level == 1 ? 17.f : h->level == 2 ? 15.f : 14.f;
      column.child(div().pt(4).font_semibold().text_size(size).child(styled_runs(b, id, on_link)));
    } else if (const auto* item = std::get_if<block::ListItem>(&b.kind)) {
      // Each level indents by 18 on top of 4, so depth 2 starts at 40. The marker has its own
      // column, which keeps wrapped lines aligned under the text.
      column.child(div()
                       .flex_row()
                       .gap(8)
                       .pl(4 + 18 * static_cast<float>(item->depth))
                       .line_height(22)
                       .child(text(item->marker).flex_none().min_w(14).text_color(0xa9aeb7))
                       .child(div().flex_1().min_w(0).child(styled_runs(b, id, on_link))));
    } else if (std::holds_alternative<block::Quote>(b.kind)) {
      column.child(
          div().pl(12).border_l(2).border_color(0x262a31).text_color(0xa9aeb7).child(styled_runs(b, id, on_link)));
    } else if (std::holds_alternative<block::CodeBlock>(b.kind)) {
      column.child(div()
                       .relative()
                       .child(div()
                                  .py(10)
                                  .px(12)
                                  .rounded(8)
                                  .border_1()
                                  .border_color(0x1c1f24)
                                  .bg(0x0b0c0e)
                                  .font_mono()
                                  .text_size(12)
                                  .text_color(0xc9cdd3)
                                  .child(text(b.text)))
                       .child(div()
                                  .id(fmt::format("{}-copy", id))
                                  .absolute()
                                  .top(6)
                                  .right(6)
                                  .py(2)
                                  .px(8)
                                  .rounded(5)
                                  .bg(0x1a1d22)
                                  .text_xs()
                                  .text_color(0xa9aeb7)
                                  .cursor_pointer()
                                  .hover([](vn_ui::Style& s) { s.text_color(0xe6e8eb); })
                                  .on_click(copy_text_listener(b.text))
                                  .child(text("Copy"))));
    } else if (std::holds_alternative<block::Rule>(b.kind)) {
      column.child(div().h(1).bg(0x1c1f24));
    }
    ++i;
  }
  return column;
}

Element render_markdown(std::string_view text, std::string_view id_prefix, const LinkHandler& on_link) {
  return render_blocks(parse_blocks(text), id_prefix, on_link);
}

// The listener owns its text, so it stays valid after the blocks are gone and can serve repeated
// clicks.
std::function<void(const vn_ui::ClickEvent&, vn_ui::Context&)> copy_text_listener(std::string text) {
  return [text = std::move(text)](const vn_ui::ClickEvent&, vn_ui::Context& cx) {
    cx.clipboard().write_text(text);
  };
}

}  // namespace vendrel::markdown
