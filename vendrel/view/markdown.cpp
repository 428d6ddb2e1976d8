/*
 * Turns Markdown text into a flat list of blocks, and those blocks into UI elements.
 * parse_document builds a cmark tree, and fold walks it, passing enter and exit events to Parser,
 * which gathers text, styles and links in one pending block until finish_block trims it and adds
 * it to the list. render_blocks draws that list: span_highlights cuts overlapping spans into
 * separate runs and styled_runs makes the links clickable. LiveBlocks serves a text that grows
 * between calls: it keeps the blocks that further text can no longer change and parses the open
 * tail again, starting over when the text is not a continuation.
 */
#include "vendrel/view/markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "vendrel/view/widgets.hpp"
#include "vn_base/text.hpp"
#include "vn_ui/vn_ui.hpp"

namespace vendrel::view::markdown {

namespace {

using vn_ui::div;
using vn_ui::Element;
using vn_ui::text;
namespace color = view::color;

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
// Freeing the document node frees the whole tree under it, so a view taken from one of its nodes
// must not outlive the owning pointer.
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterDeleter {
  void operator()(cmark_iter* i) const { cmark_iter_free(i); }
};

// The document of `text` with tables and strikethrough; the other extensions stay off.
std::unique_ptr<cmark_node, NodeDeleter> parse_document(std::string_view text) {
  static std::once_flag registered;
  // The extensions have to be registered before they can be found by name below; once is enough
  // for the whole process, whichever thread parses first.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "strikethrough"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  // The length is passed along, so the view needs no terminating zero.
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  // Adjacent text nodes (split at unmatched delimiters) become one, so a bare address holding
  // "_" or "*" is found whole.
  if (doc) cmark_consolidate_text_nodes(doc.get());
  return doc;
}

// A view into the node's own memory, valid while the document lives; a node without a literal
// gives an empty view. Parser copies what it keeps.
std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? std::string_view(s) : std::string_view();
}

// Folds the parser's events into blocks. Between two top-level blocks of a document it holds
// nothing but the blocks made so far and the number of tables seen, so a document can be folded
// from any top-level block on given that number.
struct Parser {
  explicit Parser(Blocks& out, uint64_t tables_before = 0) : blocks(out), table(tables_before) {}

  // The block being filled, or none between blocks. Span and link offsets are byte positions in
  // its text, so text may only be appended while it is open.
  std::optional<Block> pending;
  Blocks& blocks;
  // An inline style that has been entered but not left. Only its start is known yet; close_style
  // adds the end.
  struct Style {
    SpanKind kind;
    size_t start;
  };
  // Innermost style last. cmark nests its inline nodes properly, so the style being left is the
  // one at the back.
  std::vector<Style> styles;
  size_t links_open = 0;  // Link entries in `styles`
  // Targets of the open links, pushed and popped together with the Link entries in `styles`.
  std::vector<std::string> destinations;
  // One entry per open list, innermost last, so a nested list counts for itself and the outer
  // numbering goes on after it.
  std::vector<std::optional<int64_t>> lists;  // next number, or none for a bullet list
  size_t quote_depth = 0;
  // `table` is the number of the table last entered. It is raised on entry, so with no tables
  // before, the first one is number 1. Rows and columns count from 0.
  uint64_t table = 0, row = 0, column = 0;

  size_t length() const { return pending ? pending->text.size() : 0; }
  // Leaves nothing pending, and does nothing when nothing was, so it can be called before opening
  // any block.
  void flush() { finish_block(pending, blocks); }
  void open(BlockKind kind) { pending = Block{{}, {}, {}, std::move(kind)}; }
  void ensure_paragraph() {
    if (!pending) open(block::Paragraph{});
  }
  bool link_open() const { return links_open > 0; }

  // Marks the web addresses written out in `t`, which has just been appended to the pending text
  // at byte `base`. It goes word by word, a word being a run without white space; `pending` must
  // be present.
  void bare_addresses(size_t base, std::string_view t) {
    size_t pos = 0;
    while (pos < t.size()) {
      size_t at = pos;
      // next_char moves `pos` past the character it reads, so `at` holds where that character
      // began.
      if (vn::is_white_space(vn::next_char(t, pos))) continue;
      size_t start = at, end = pos;
      while (pos < t.size()) {
        at = pos;
        if (vn::is_white_space(vn::next_char(t, pos))) {
          // Steps back onto the white space, which the outer loop then skips.
          pos = at;
          break;
        }
        end = pos;
      }
      std::string_view word = t.substr(start, end - start);
      // Punctuation that ends a sentence or closes a bracket is not part of the address: a word
      // ending in ")." loses both characters. The loop stops at the first character from the end
      // that is not in the set.
      while (!word.empty() && std::string_view("!),.;?").find(word.back()) != std::string_view::npos) {
        word.remove_suffix(1);
      }
      if (word.starts_with("http://") || word.starts_with("https://")) {
        // Offsets in `t` are moved by `base` to become offsets in the block: with base 10, a
        // 12-byte address at byte 4 of `t` covers 14 to 26.
        const size_t s = base + start, e = base + start + word.size();
        pending->spans.push_back({s, e, SpanKind::Link});
        pending->links.push_back({s, e, vn_term::links::Url{std::string(word)}});
      }
    }
  }

  void text_event(std::string_view t) {
    ensure_paragraph();
    const size_t base = pending->text.size();
    pending->text += t;
    // Inside a Markdown link the text already has a target, so an address written there must not
    // get a second one.
    if (!link_open() && !std::holds_alternative<block::CodeBlock>(pending->kind)) bare_addresses(base, t);
  }

  // Ends the innermost open style at the current end of the text. Spans are thus listed in the
  // order they close, an inner one before the one around it, and span_highlights relies on this
  // order when it picks a colour.
  void close_style(bool is_link) {
    if (styles.empty()) return;
    Style s = styles.back();
    styles.pop_back();
    if (s.kind == SpanKind::Link) --links_open;
    std::string destination;
    if (is_link && !destinations.empty()) {
      destination = std::move(destinations.back());
      destinations.pop_back();
    }
    // The stacks are popped before this check, so they stay in step with the tree even when there
    // is no block to hold the span.
    if (!pending) return;
    const size_t end = pending->text.size();
    pending->spans.push_back({s.start, end, s.kind});
    if (s.kind == SpanKind::Link) {
      // The destination is kept as a plain Url unless classify recognises it as some kind of link.
      vn_term::links::Link target = vn_term::links::Url{destination};
      if (auto c = vn_term::links::classify(destination)) target = std::move(*c);
      pending->links.push_back({s.start, end, std::move(target)});
    }
  }

  void enter(cmark_node* n) {
    const std::string_view ext = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        // A list item's paragraphs are written into the item's own block, so its marker and text
        // stay together. A second paragraph starts on a new line: "a" and "b" become "a\nb". Once
        // a nested block has closed the item's block, a later paragraph opens one of its own.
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
        // Clamped so that the level always fits the narrow type and the range 1 to 6.
        open(block::Heading{static_cast<uint8_t>(std::clamp(cmark_node_get_heading_level(n), 1, 6))});
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        flush();
        // No block is opened for the quote itself; the depth makes each paragraph inside it a
        // Quote block. Headings, code and list items in a quote keep their own kind.
        ++quote_depth;
        return;
      case CMARK_NODE_CODE_BLOCK:
        // A leaf: its whole text comes with it.
        flush();
        open(block::CodeBlock{});
        // The literal ends with a line break, which the flush right after trims off; a code block
        // with nothing but white space is dropped there.
        pending->text += literal(n);
        flush();
        return;
      case CMARK_NODE_LIST:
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
        // Uses the list's next number and raises it in place: a list starting at 3 gives "3." and
        // then "4.".
        if (!lists.empty() && lists.back()) marker = fmt::format("{}.", (*lists.back())++);
        // The list being filled is the last entry, so an item of an outermost list has depth 0 and
        // one in a list inside it depth 1.
        open(block::ListItem{std::move(marker), lists.empty() ? 0 : lists.size() - 1});
        return;
      }
      case CMARK_NODE_EMPH:
        // With nothing pending, length() is 0, which is where the text will start in the paragraph
        // that text_event opens.
        styles.push_back({SpanKind::Emphasis, length()});
        return;
      case CMARK_NODE_STRONG:
        styles.push_back({SpanKind::Strong, length()});
        return;
      case CMARK_NODE_LINK: {
        const char* url = cmark_node_get_url(n);
        destinations.emplace_back(url ? url : "");
        styles.push_back({SpanKind::Link, length()});
        ++links_open;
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
        // Inline code that classify recognises becomes clickable as well as styled.
        if (auto c = vn_term::links::classify(code)) pending->links.push_back({start, end, std::move(*c)});
        return;
      }
      case CMARK_NODE_SOFTBREAK:
        // A line wrapped in the source reads on as one line; without the space its last word would
        // run into the next.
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
      // The header is row 0 and the first body row is 1, because the row is raised when a row is
      // left, not when it is entered.
      row = 0;
    } else if (ext == "table_row" || ext == "table_header") {
      column = 0;
    } else if (ext == "table_cell") {
      // Every cell is a block of its own carrying its table, row and column; render_table puts the
      // grid together again from these.
      flush();
      open(block::TableCell{table, row, column});
    }
    // Images (their alt text arrives as text), strikethrough, HTML and the rest: nothing.
  }

  void exit(cmark_node* n) {
    const std::string_view ext = cmark_node_get_type_string(n);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        // The item's block stays open for further paragraphs; leaving the item, or entering a
        // block nested in it, closes it.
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

// A top-level block of a parsed document: its first and last line (from 1), and how many blocks
// and tables came before it.
struct TopLevel {
  int start_line = 0;
  int end_line = 0;
  size_t blocks_before = 0;
  uint64_t tables_before = 0;
  // A list: an item after a blank line still joins it.
  bool list = false;
};

// Appends the blocks of `doc` to `out`, numbering its tables on from `tables_before`; with `tops`,
// notes each top-level block there.
void fold(cmark_node* doc, Blocks& out, uint64_t tables_before, std::vector<TopLevel>* tops) {
  Parser p(out, tables_before);
  std::unique_ptr<cmark_iter, IterDeleter> it(cmark_iter_new(doc));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it.get());
    if (ev == CMARK_EVENT_ENTER) {
      // Noted before enter(), which may raise the table number or add a block at once; the counts
      // must leave out the block itself. Nothing is pending here, so out.size() covers everything
      // before it.
      if (tops && cmark_node_parent(n) == doc) {
        tops->push_back({cmark_node_get_start_line(n), cmark_node_get_end_line(n), out.size(), p.table,
                         cmark_node_get_type(n) == CMARK_NODE_LIST});
      }
      p.enter(n);
    } else if (ev == CMARK_EVENT_EXIT) {
      p.exit(n);
    }
  }
  p.flush();
}

// The byte offsets at which the lines of `s` start, ended by "\n", "\r\n" or "\r" as the parser
// ends them.
std::vector<size_t> line_starts(std::string_view s) {
  // The result has one entry more than there are line breaks: "a\r\nb\n" gives 0, 3 and 5, the
  // last being the empty line at the end of the text. A "\r\n" pair counts as one break.
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    if (s[i] == '\n' || s[i] == '\r') starts.push_back(i + 1);
  }
  return starts;
}

// Tells whether a cut at byte `i` falls between two UTF-8 characters: bytes of the form 10xxxxxx
// continue a character. The start and the end of the text always qualify.
bool on_boundary(std::string_view s, size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// One table: the cells of table `number` starting at blocks[first]; returns the element and the
// index of the first block after the table.
std::pair<Element, size_t> render_table(const Blocks& blocks, size_t first, std::string_view prefix,
                                        const LinkHandler& on_link) {
  const uint64_t number = std::get<block::TableCell>(blocks[first].kind).table;
  size_t end = first;
  // The grid's size comes from the largest row and column found, so a row with fewer cells still
  // gets empty boxes up to the full width.
  uint64_t columns = 0, rows = 0;
  while (end < blocks.size()) {
    const auto* cell = std::get_if<block::TableCell>(&blocks[end].kind);
    // The number separates two tables that follow each other with no other block between them.
    if (!cell || cell->table != number) break;
    columns = std::max(columns, cell->column + 1);
    rows = std::max(rows, cell->row + 1);
    ++end;
  }
  // The cells in (row, column) order; of two cells in one place the first in the list counts.
  auto place = [&](size_t i) {
    const auto& cell = std::get<block::TableCell>(blocks[i].kind);
    return std::pair(cell.row, cell.column);
  };
  std::vector<size_t> cells(end - first);
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = first + i;
  auto before = [&](size_t a, size_t b) { return place(a) < place(b); };
  // The sort is stable so that of two cells in one place the earlier in the list stays first.
  if (!std::is_sorted(cells.begin(), cells.end(), before)) std::stable_sort(cells.begin(), cells.end(), before);
  size_t next = 0;
  auto table = div().flex_col().rounded(8).border_1().border_color(color::kSeparator).overflow_hidden();
  for (uint64_t r = 0; r < rows; ++r) {
    auto row = div().flex_row().w_full();
    if (r == 0) {
      row.bg(vn_ui::rgba(color::kWhite, 0.04f)).font_semibold();
    } else {
      row.border_t().border_color(color::kSeparator);
    }
    for (uint64_t c = 0; c < columns; ++c) {
      // From three columns on, the first starts narrower: with 3 columns its basis is 0.2 of the
      // width and that of the others a third. Growing then shares out the space left over.
      const float share = (c == 0 && columns >= 3) ? 0.6f : 1.0f;
      auto box = div()
                     .flex_grow(1)
                     .min_w(0)
                     .flex_basis(vn_ui::frac(share / static_cast<float>(columns)))
                     .py(6)
                     .px(10)
                     .line_height(20);
      if (c > 0) box.border_l().border_color(color::kSeparator);
      while (next < cells.size() && place(cells[next]) < std::pair(r, c)) ++next;
      // `next` only moves forward through the sorted cells, so the whole table is filled in one
      // pass. It stays on a cell it has drawn; the loop above steps past it, and past any
      // duplicate, at the next place.
      if (next < cells.size() && place(cells[next]) == std::pair(r, c)) {
        box.child(styled_runs(blocks[cells[next]], fmt::format("{}-t{}-{}-{}", prefix, number, r, c), on_link));
      }
      row.child(std::move(box));
    }
    table.child(std::move(row));
  }
  return {std::move(table), end};
}

}  // namespace

// Closes the pending block, if there is one, and appends it to `blocks`. `pending` is emptied even
// when the block is then thrown away.
void finish_block(std::optional<Block>& pending, Blocks& blocks) {
  if (!pending) return;
  Block b = std::move(*pending);
  pending.reset();
  b.text.resize(vn::trim_end(b.text).size());
  const size_t n = b.text.size();
  // Trimming may have cut off text that spans covered. A style is shortened to what is left, while
  // a link reaching past the new end is dropped: for "ab " trimmed to 2 bytes, a Strong span 0 to
  // 3 becomes 0 to 2, and a link 0 to 3 goes.
  for (auto& s : b.spans) s.end = std::min(s.end, n);
  std::erase_if(b.spans, [](const Span& s) { return s.start >= s.end; });
  std::erase_if(b.links, [n](const LinkRange& l) { return l.end > n || l.start >= l.end; });
  const bool keep_empty =
      std::holds_alternative<block::Rule>(b.kind) || std::holds_alternative<block::TableCell>(b.kind);
  // A rule has no text to begin with, and an empty cell still holds its place in the table; other
  // blocks without text are not shown.
  if (b.text.empty() && !keep_empty) return;
  blocks.push_back(std::move(b));
}

Blocks parse_blocks(std::string_view text) {
  Blocks out;
  if (auto doc = parse_document(text)) fold(doc.get(), out, 0, nullptr);
  return out;
}

// Sweeps over the offsets where spans start or end and emits one run between each two neighbours
// that some span covers, so the runs are in order and never overlap. Strong 0 to 4 with Emphasis 2
// to 6 gives bold 0 to 2, bold italic 2 to 4 and italic 4 to 6.
std::vector<vn_ui::TextHighlight> span_highlights(const Block& block) {
  const std::string& t = block.text;
  // The spans' starts and ends in text order; between two neighbouring offsets the open spans
  // decide the style, so each span is looked at twice whatever the number of cuts.
  struct Edge {
    size_t at;
    size_t span;
    bool opens;
  };
  std::vector<Edge> edges;
  edges.reserve(block.spans.size() * 2);
  for (size_t i = 0; i < block.spans.size(); ++i) {
    const Span& s = block.spans[i];
    // Empty spans and spans that pass the end of the text or would cut a character in two are left
    // out.
    if (s.start >= s.end || s.end > t.size() || !on_boundary(t, s.start) || !on_boundary(t, s.end)) continue;
    edges.push_back({s.start, i, true});
    edges.push_back({s.end, i, false});
  }
  // The order of edges at the same offset does not matter, since the loop below applies them all
  // before it emits a run. A span is never empty here, so its start is counted before its end and
  // no counter drops below zero.
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  size_t open = 0, strong = 0, emphasis = 0, code = 0;
  // The open Code and Link spans by their place in the list: the last one gives the colour.
  std::set<size_t> coloured;
  std::vector<vn_ui::TextHighlight> out;
  for (size_t e = 0; e < edges.size();) {
    const size_t at = edges[e].at;
    for (; e < edges.size() && edges[e].at == at; ++e) {
      const Edge& edge = edges[e];
      auto count = [&](size_t& n) { edge.opens ? ++n : --n; };
      count(open);
      switch (block.spans[edge.span].kind) {
        case SpanKind::Strong:
          count(strong);
          break;
        case SpanKind::Emphasis:
          count(emphasis);
          break;
        case SpanKind::Code:
          count(code);
          [[fallthrough]];
        case SpanKind::Link:
          if (edge.opens) {
            coloured.insert(edge.span);
          } else {
            coloured.erase(edge.span);
          }
          break;
      }
    }
    // After the last offset no edge is left to end a run; with no span open the text keeps its
    // plain style and needs no run.
    if (e == edges.size() || open == 0) continue;
    vn_ui::HighlightStyle style;
    if (strong > 0) style.weight = 600;
    if (emphasis > 0) style.italic = true;
    if (code > 0) style.background = vn_ui::rgba(color::kWhite, 0.07f);
    if (!coloured.empty()) {
      // For code inside a link the link closes later and stands later in the list, so the text
      // takes the link colour but keeps the code background.
      style.color = block.spans[*coloured.rbegin()].kind == SpanKind::Code ? vn_ui::Rgba(color::kCodeText)
                                                                            : vn_ui::Rgba(color::kLightBlue);
    }
    out.push_back({at, edges[e].at, style});
  }
  return out;
}

// Without a handler or without links the element gets neither an id nor a click listener.
Element styled_runs(const Block& block, std::string_view id, const LinkHandler& on_link) {
  auto el = text(block.text).highlights(span_highlights(block));
  if (on_link && !block.links.empty()) {
    std::vector<std::pair<size_t, size_t>> ranges;
    // The click reports the index of a range, so targets and ranges must be filled in the same
    // order. The targets are copied into shared storage because the listener may run after `block`
    // is gone.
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

// Ids are made from the prefix and the block's index, so a block keeps its id as long as the
// blocks before it stay the same, as they do when text is appended to a LiveBlocks.
Element render_blocks(const Blocks& blocks, std::string_view prefix, const LinkHandler& on_link) {
  auto column = div().flex_col().gap(8).min_w(0);
  size_t i = 0;
  while (i < blocks.size()) {
    const Block& b = blocks[i];
    const std::string id = fmt::format("{}-{}", prefix, i);
    if (std::holds_alternative<block::TableCell>(b.kind)) {
      auto [table, next] = render_table(blocks, i, prefix, on_link);
      column.child(std::move(table));
      // A table takes up one block per cell; `next` is the first block after them and always lies
      // beyond `i`.
      i = next;
      continue;
    }
    if (std::holds_alternative<block::Paragraph>(b.kind)) {
      column.child(div().line_height(22).child(styled_runs(b, id, on_link)));
    } else if (const auto* h = std::get_if<block::Heading>(&b.kind)) {
      const float size = h->level == 1 ? 17.f : h->level == 2 ? 15.f : 14.f;
      column.child(div().pt(4).font_semibold().text_size(size).child(styled_runs(b, id, on_link)));
    } else if (const auto* item = std::get_if<block::ListItem>(&b.kind)) {
      column.child(div()
                       .flex_row()
                       .gap(8)
                       .pl(4 + 18 * static_cast<float>(item->depth))
                       .line_height(22)
                       .child(text(item->marker).flex_none().min_w(14).text_color(color::kLabel))
                       .child(div().flex_1().min_w(0).child(styled_runs(b, id, on_link))));
    } else if (std::holds_alternative<block::Quote>(b.kind)) {
      column.child(
          div().pl(12).border_l(2).border_color(color::kCardBorder).text_color(color::kLabel).child(styled_runs(b, id, on_link)));
    } else if (std::holds_alternative<block::CodeBlock>(b.kind)) {
      column.child(div()
                       .relative()
                       .child(div()
                                  .py(10)
                                  .px(12)
                                  .rounded(8)
                                  .border_1()
                                  .border_color(color::kSeparator)
                                  .bg(color::kWindow)
                                  .font_mono()
                                  .text_size(12)
                                  .text_color(color::kSecondary)
                                  .child(text(b.text)))
                       .child(div()
                                  .id(fmt::format("{}-copy", id))
                                  .absolute()
                                  .top(6)
                                  .right(6)
                                  .py(2)
                                  .px(8)
                                  .rounded(5)
                                  .bg(color::kHoverToggle)
                                  .text_xs()
                                  .text_color(color::kLabel)
                                  .cursor_pointer()
                                  .hover([](vn_ui::Style& s) { s.text_color(color::kText); })
                                  .on_click(copy_text_listener(b.text))
                                  .child(text("Copy"))));
    } else if (std::holds_alternative<block::Rule>(b.kind)) {
      column.child(div().h(1).bg(color::kSeparator));
    }
    ++i;
  }
  return column;
}

Element render_markdown(std::string_view text, std::string_view id_prefix, const LinkHandler& on_link) {
  return render_blocks(parse_blocks(text), id_prefix, on_link);
}

// Brings the blocks up to date with `text`, shown with `cursor` at its end. The cursor is added
// only to the copy of the open tail that is parsed for display, so it never gets into `text_` or
// into a final block.
void LiveBlocks::update(std::string_view text, std::string_view cursor) {
  const bool continues = text.size() >= text_.size() && text.substr(0, text_.size()) == text_;
  if (continues && text.size() == text_.size() && cursor == cursor_ && parsed_) return;
  // A text that does not begin with the old one shares nothing that can be relied on, so the final
  // blocks are given up too.
  if (!continues) {
    text_.clear();
    references_ = false;
    settle(0, 0, 0);
  }
  const size_t old = text_.size();
  text_.append(text.substr(old));
  cursor_ = cursor;
  parsed_ = true;
  // A link reference definition ("[name]: target") changes links written before it, so a text
  // that may hold one is parsed whole from then on.
  if (!references_) references_ = text_.find("]:", old == 0 ? 0 : old - 1) != std::string::npos;
  if (references_) {
    settle(0, 0, 0);
  } else {
    advance();
  }
  // Blocks past the final ones come from the last parse of the tail and are replaced by the fold
  // below, which numbers its tables on from the final ones.
  blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(final_blocks_), blocks_.end());
  std::string open(std::string_view(text_).substr(open_at_));
  open += cursor_;
  if (auto doc = parse_document(open)) fold(doc.get(), blocks_, final_tables_, nullptr);
}

// Records that the text before `open_at` is done with, as are the first `final_blocks` blocks and
// the `final_tables` tables in them. The minimum keeps later erasures from blocks_ within its
// bounds.
void LiveBlocks::settle(size_t open_at, size_t final_blocks, uint64_t final_tables) {
  open_at_ = open_at;
  final_blocks_ = std::min(final_blocks, blocks_.size());
  final_tables_ = final_tables;
}

void LiveBlocks::advance() {
  const std::string_view open = std::string_view(text_).substr(open_at_);
  auto doc = parse_document(open);
  if (!doc) return;
  Blocks made;
  std::vector<TopLevel> tops;
  // Folded without the cursor and into a separate list, so the block counts in `tops` are relative
  // to this tail, while the table counts already include the final tables.
  fold(doc.get(), made, final_tables_, &tops);
  const std::vector<size_t> lines = line_starts(open);
  // Lines the parser has moved past belong to closed blocks, which nothing later reopens. The
  // text is parsed again from the last top-level block that starts after a blank line that
  // closed the block before it; the blocks before it are final.
  auto restarts_at = [&](size_t k) {
    const int line = tops[k].start_line;
    // The block before must lie wholly on earlier lines. (When a table is split from the end of a
    // paragraph, what is left of the paragraph carries no lines at all.)
    const TopLevel& before_it = tops[k - 1];
    if (line < 2 || static_cast<size_t>(line) > lines.size() || before_it.start_line < 1 ||
        before_it.start_line >= line || before_it.end_line < before_it.start_line || before_it.end_line >= line) {
      return false;
    }
    const size_t at = lines[static_cast<size_t>(line) - 1];
    const size_t before = lines[static_cast<size_t>(line) - 2];
    const std::string_view blank = open.substr(before, at - before);
    if (blank.find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
    // A blank line does not close a list: an unfinished line of digits may still grow into the
    // list's next item ("1" becoming "1. b"), numbered on from the items before it.
    if (before_it.list) {
      const std::string_view first = open.substr(at);
      if (first.find_first_of("\r\n") == std::string_view::npos) {
        const std::string_view marker = first.substr(std::min(first.size(), first.find_first_not_of(" \t")));
        if (marker.size() <= 9 && marker.find_first_not_of("0123456789") == std::string_view::npos) return false;
      }
    }
    // A byte order mark opening a text is dropped by the parser; inside it, it is text. The line
    // may still be growing into one.
    return !open.substr(at).starts_with('\xEF');
  };
  // Goes back from the last top-level block to the latest usable restart. restarts_at looks at the
  // block before `k`, so it is never asked about 0; reaching 0 means nothing new can be settled.
  size_t k = tops.empty() ? 0 : tops.size() - 1;
  while (k > 0 && !restarts_at(k)) --k;
  if (k == 0) return;
  // Clears the tail left from the previous update before the newly final blocks take its place.
  blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(final_blocks_), blocks_.end());
  const size_t now_final = tops[k].blocks_before;
  for (size_t i = 0; i < now_final; ++i) blocks_.push_back(std::move(made[i]));
  // The line's offset is relative to the old tail and is added to its start. This must come after
  // the blocks were appended, because blocks_.size() is the new final count.
  settle(open_at_ + lines[static_cast<size_t>(tops[k].start_line) - 1], blocks_.size(), tops[k].tables_before);
}

// The listener owns its copy of the text, so it works on every click and does not depend on the
// block it was made from.
std::function<void(const vn_ui::ClickEvent&, vn_ui::Context&)> copy_text_listener(std::string text) {
  return [text = std::move(text)](const vn_ui::ClickEvent&, vn_ui::Context& cx) {
    cx.clipboard().write_text(text);
  };
}

}  // namespace vendrel::view::markdown
