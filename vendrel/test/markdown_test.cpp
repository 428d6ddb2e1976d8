// Markdown blocks and their styled text: the blocks and highlights of mixed spans and tables as
// they were recorded, highlights against a plain model (every segment against every span), table
// cells grouped by rows whatever their order, and a growing text parsed in pieces giving the
// blocks of a whole parse.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vendrel/view/markdown.hpp"
#include "vn_ui/element_node.hpp"

namespace vendrel::view::markdown {
namespace {

// Newlines and double quotes become two-character escapes, so each block stays on one line of a
// dump and its quoted text has clear ends. A backslash in the text passes through as it is: the
// result is for comparing, not for reading back.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// A level one heading gives "H1", a first-level item marked "1." gives "L1.@0", and the cell in
// row 2, column 0 of table 1 gives "T1.2.0". The recorded strings below depend on these forms.
std::string kind_label(const BlockKind& kind) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        // K is stripped of const and reference so that it can equal a plain block type. A kind
        // added to the variant needs its own branch here, or the lambda ends without a value for
        // it.
        if constexpr (std::is_same_v<K, block::Paragraph>) return "P";
        if constexpr (std::is_same_v<K, block::Heading>) return fmt::format("H{}", k.level);
        if constexpr (std::is_same_v<K, block::ListItem>) return fmt::format("L{}@{}", k.marker, k.depth);
        if constexpr (std::is_same_v<K, block::Quote>) return "Q";
        if constexpr (std::is_same_v<K, block::CodeBlock>) return "C";
        if constexpr (std::is_same_v<K, block::Rule>) return "R";
        if constexpr (std::is_same_v<K, block::TableCell>) return fmt::format("T{}.{}.{}", k.table, k.row, k.column);
      },
      kind);
}

// Only the style fields that are set appear, in this fixed order, so bold and italic over bytes 2
// to 4 read "2-4 w600 i". A background shows merely as present; its colour is compared only where
// tests compare the highlights themselves.
std::string highlight_label(const vn_ui::TextHighlight& h) {
  std::string s = fmt::format("{}-{}", h.start, h.end);
  if (h.style.weight) s += fmt::format(" w{}", *h.style.weight);
  if (h.style.italic) s += " i";
  // The leading c is the label and six hex digits follow, so the code colour c3ccda reads
  // "cc3ccda" in the recorded strings.
  if (h.style.color) s += fmt::format(" c{:06x}", vn_ui::to_rgb_hex(*h.style.color));
  if (h.style.background) s += " bg";
  if (h.style.underline) s += " u";
  return s;
}

// Takes the highlights from the node that styled_runs builds, so the dumps cover what reaches the
// element and not just span_highlights. They are returned by value because the element is a
// temporary that ends with this statement.
std::vector<vn_ui::TextHighlight> highlights_of(const Block& b) {
  return styled_runs(b, "x").node()->highlights;
}

// One line per block: kind, text, spans, links and the highlights of its styled text.
std::string dump(const Blocks& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    out += fmt::format("{} \"{}\"", kind_label(b.kind), escaped(b.text));
    // The span kind is printed as its enum number: in the recorded strings 0 is strong, 1
    // emphasis, 2 code and 3 link. Reordering SpanKind would break them.
    for (const auto& s : b.spans) out += fmt::format(" s{}-{}:{}", s.start, s.end, static_cast<int>(s.kind));
    for (const auto& l : b.links) {
      // A target that is not a Url is read as a Path; std::get throws if it is neither, which
      // fails the test.
      const bool url = std::holds_alternative<vn_term::links::Url>(l.target);
      const std::string& t = url ? std::get<vn_term::links::Url>(l.target).text
                                 : std::get<vn_term::links::Path>(l.target).text;
      out += fmt::format(" l{}-{}:{}{}", l.start, l.end, url ? "U:" : "P:", t);
    }
    for (const auto& h : highlights_of(b)) out += fmt::format(" [{}]", highlight_label(h));
    out += '\n';
  }
  return out;
}

// The element tree as ids and texts, children indented.
void dump_tree(const vn_ui::detail::Node* n, int depth, std::string& out) {
  out += std::string(static_cast<size_t>(depth) * 2, ' ');
  out += n->kind == vn_ui::detail::Kind::Text ? fmt::format("text \"{}\"", escaped(n->text)) : std::string("div");
  // An id is printed only where one is set, so the expected trees also pin which nodes have none.
  if (!n->id.empty()) out += " #" + n->id;
  out += '\n';
  // Children are visited in sibling order, each after its parent's own line, so the order of lines
  // is the order of the tree.
  for (const auto* c = n->first_child; c; c = c->next_sibling) dump_tree(c, depth + 1, out);
}
std::string tree(const vn_ui::Element& e) {
  std::string out;
  dump_tree(e.node(), 0, out);
  return out;
}

TEST(MarkdownRecorded, MixedSpansKeepTheirBlocksAndHighlights) {
  struct Case {
    std::string text, blocks;
  };
  // Offsets count bytes, not characters: "café " takes six, so the bold word after it is 6-11. In
  // the second case the spans 4-5, 2-7 and 0-9 cut the text at 0, 2, 4, 5, 7 and 9, which gives
  // five highlights. The table case drops a cell beyond the header's columns and fills a short row
  // with an empty one.
  const Case cases[] = {
      {"plain **bold** and *em* with `src/f.rs`, [link](https://ex.com/1) and https://a.io/1.\n"
       "more ***both*** and **`code in bold`** and [*em link*](x.md)",
       "P \"plain bold and em with src/f.rs, link and https://a.io/1. more both and code in bold and em link\""
       " s6-10:0 s15-17:1 s23-31:2 s33-37:3 s42-56:3 s63-67:0 s63-67:1 s72-84:2 s72-84:0 s89-96:1 s89-96:3"
       " l23-31:P:src/f.rs l33-37:U:https://ex.com/1 l42-56:U:https://a.io/1 l89-96:P:x.md"
       " [6-10 w600] [15-17 i] [23-31 cc3ccda bg] [33-37 c9db8ff] [42-56 c9db8ff] [63-67 w600 i]"
       " [72-84 w600 cc3ccda bg] [89-96 i c9db8ff]\n"},
      {"**a *b `c` d* e** f\n\n*x **y** z*",
       "P \"a b c d e f\" s4-5:2 s2-7:1 s0-9:0 [0-2 w600] [2-4 w600 i] [4-5 w600 i cc3ccda bg] [5-7 w600 i]"
       " [7-9 w600]\n"
       "P \"x y z\" s2-3:0 s0-5:1 [0-2 i] [2-3 w600 i] [3-5 i]\n"},
      {"caf\u00e9 **\u00e9t\u00e9** `\u65e5\u672c` *\u2603*",
       "P \"caf\u00e9 \u00e9t\u00e9 \u65e5\u672c \u2603\" s6-11:0 s12-18:2 s19-22:1 [6-11 w600]"
       " [12-18 cc3ccda bg] [19-22 i]\n"},
      {"| name | **size** |\n|---|---|\n| `a.rs` | 1 |\n| b | *2* | extra |\n| c |\n\nafter\n\n| x |\n|--|\n| y |",
       "T1.0.0 \"name\"\nT1.0.1 \"size\" s0-4:0 [0-4 w600]\nT1.1.0 \"a.rs\" s0-4:2 l0-4:P:a.rs [0-4 cc3ccda bg]\n"
       "T1.1.1 \"1\"\nT1.2.0 \"b\"\nT1.2.1 \"2\" s0-1:1 [0-1 i]\nT1.3.0 \"c\"\nT1.3.1 \"\"\nP \"after\"\n"
       "T2.0.0 \"x\"\nT2.1.0 \"y\"\n"},
      {"# Title **b**\n\n> quote *q*\n\n1. one `x`\n2. two\n   - nested https://n.io\n\n```\n**not**\n```\n\n---",
       "H1 \"Title b\" s6-7:0 [6-7 w600]\nQ \"quote q\" s6-7:1 [6-7 i]\nL1.@0 \"one x\" s4-5:2 [4-5 cc3ccda bg]\n"
       "L2.@0 \"two\"\nL\u2022@1 \"nested https://n.io\" s7-19:3 l7-19:U:https://n.io [7-19 c9db8ff]\n"
       "C \"**not**\"\nR \"\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse_blocks(c.text)), c.blocks) << c.text;
}

// Here only text with a link carries an id: the prefix with table, row and column for a cell, the
// prefix with the block's index otherwise. The paragraph is "m-9" because the nine cells before
// it, the filled-in empty one included, are blocks 0 to 8.
TEST(MarkdownRecorded, TablesBecomeRowsOfCellsWithTheirIds) {
  const std::string text =
      "| a | `b.rs` | c |\n|---|---|---|\n| 1 | 2 |\n| x | y | https://z.io |\n\ntext `t.rs`\n\n| u |\n|---|\n| `v.md` |";
  const LinkHandler on_link = [](const vn_term::links::Link&, vn_ui::Context&) {};
  EXPECT_EQ(tree(render_blocks(parse_blocks(text), "m", on_link)),
            "div\n"
            "  div\n"
            "    div\n"
            "      div\n        text \"a\"\n"
            "      div\n        text \"b.rs\" #m-t1-0-1\n"
            "      div\n        text \"c\"\n"
            "    div\n"
            "      div\n        text \"1\"\n"
            "      div\n        text \"2\"\n"
            "      div\n        text \"\"\n"
            "    div\n"
            "      div\n        text \"x\"\n"
            "      div\n        text \"y\"\n"
            "      div\n        text \"https://z.io\" #m-t1-2-2\n"
            "  div\n    text \"text t.rs\" #m-9\n"
            "  div\n"
            "    div\n"
            "      div\n        text \"u\"\n"
            "    div\n"
            "      div\n        text \"v.md\" #m-t2-1-0\n");
}

// What the highlights must be, the slow way: every segment between two span ends looks at every
// span that covers it, in list order.
std::vector<vn_ui::TextHighlight> model_highlights(const Block& b) {
  const std::string& t = b.text;
  // A UTF-8 continuation byte has 10 as its top two bits, so any other byte starts a character.
  // The end of the text counts as a boundary, and testing it first keeps t[i] within the text.
  auto boundary = [&](size_t i) { return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80; };
  // Empty, reversed and overlong spans, and those that split a character, are ignored altogether
  // rather than clamped.
  auto valid = [&](const Span& s) { return s.start < s.end && s.end <= t.size() && boundary(s.start) && boundary(s.end); };
  std::vector<size_t> cuts;
  for (const auto& s : b.spans) {
    if (valid(s)) cuts.insert(cuts.end(), {s.start, s.end});
  }
  std::sort(cuts.begin(), cuts.end());
  // Without this, spans that share an end would produce segments of no width.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<vn_ui::TextHighlight> out;
  // Written as i + 1 because cuts may be empty, and size() - 1 would then wrap around to a huge
  // number.
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    vn_ui::HighlightStyle style;
    bool any = false;
    for (const auto& s : b.spans) {
      // Every valid span's ends are cuts, so a span either covers a whole segment or misses it;
      // none covers part of one.
      if (!valid(s) || s.start > cuts[i] || s.end < cuts[i + 1]) continue;
      any = true;
      if (s.kind == SpanKind::Strong) style.weight = 600;
      if (s.kind == SpanKind::Emphasis) style.italic = true;
      if (s.kind == SpanKind::Code) {
        style.color = vn_ui::Rgba(0xc3ccda);
        style.background = vn_ui::rgba(0xffffff, 0.07f);
      }
      // Spans apply in list order, so the later of a code and a link span sets the colour. Code
      // followed by a link on one range gives the link's colour over the code's background.
      if (s.kind == SpanKind::Link) style.color = vn_ui::Rgba(0x9db8ff);
    }
    // A gap between spans gives no highlight. Neighbouring segments of equal style stay separate,
    // and span_highlights must split them the same way to compare equal.
    if (any) out.push_back({cuts[i], cuts[i + 1], style});
  }
  return out;
}

TEST(SpanHighlights, AgreeWithEverySegmentAgainstEverySpan) {
  // Overlaps, nesting, shared ends, both colours on one range, spans off character boundaries
  // ("é" is bytes 1-2) or past the text, and empty spans.
  const std::string text = "a\u00e9 bold code link \u2603 end";
  // In this text "é" is bytes 1-2 and the snowman bytes 19-21, so spans ending at 20 are dropped
  // for splitting a character. The third table cuts at 0, 4, 6, 8, 10 and 14 and gives five
  // highlights; the last one keeps only 0-1.
  const std::vector<std::vector<Span>> tables = {
      {},
      {{0, 3, SpanKind::Strong}},
      {{0, 10, SpanKind::Strong}, {4, 14, SpanKind::Emphasis}, {6, 8, SpanKind::Code}},
      {{4, 14, SpanKind::Code}, {4, 14, SpanKind::Link}, {8, 20, SpanKind::Code}},
      {{8, 20, SpanKind::Link}, {4, 14, SpanKind::Code}, {2, 5, SpanKind::Strong}, {0, 99, SpanKind::Emphasis}},
      {{1, 2, SpanKind::Strong}, {5, 5, SpanKind::Code}, {9, 3, SpanKind::Link}, {0, 1, SpanKind::Link}},
  };
  for (const auto& spans : tables) {
    const Block b{text, spans, {}, block::Paragraph{}};
    EXPECT_EQ(span_highlights(b), model_highlights(b)) << spans.size();
  }
  // And many random span lists over a longer text.
  std::mt19937 rng(44);
  std::string long_text;
  // The three-byte characters make some random ends fall inside a character. The generator's fixed
  // seed gives the same lists on each run, so a failing round can be repeated by its number.
  for (int i = 0; i < 40; ++i) long_text += i % 7 == 0 ? "\u65e5\u672c " : "word ";
  for (int round = 0; round < 300; ++round) {
    Block b{long_text, {}, {}, block::Paragraph{}};
    const size_t n = rng() % 30;
    for (size_t i = 0; i < n; ++i) {
      // The remainder reaches two past the text's length, so ends exactly at the end and beyond it
      // both occur.
      size_t x = rng() % (long_text.size() + 3), y = rng() % (long_text.size() + 3);
      // About three draws in four are put in order; the rest stay as drawn, so reversed spans are
      // tried too.
      if (rng() % 4) std::tie(x, y) = std::pair(std::min(x, y), std::max(x, y));
      b.spans.push_back({x, y, static_cast<SpanKind>(rng() % 4)});
    }
    ASSERT_EQ(span_highlights(b), model_highlights(b)) << "round " << round;
  }
}

TEST(MarkdownTables, CellsFindTheirRowAndColumnInAnyOrder) {
  // Blocks as a caller may build them: cells out of order, a duplicate place (the first counts),
  // a missing cell and an empty row.
  auto cell = [](std::string text, uint64_t row, uint64_t column) {
    // Each cell holds a link so that it gets an id, which shows the row and column it was drawn
    // at.
    return Block{std::move(text), {}, {{0, 1, vn_term::links::Url{"u"}}}, block::TableCell{1, row, column}};
  };
  // The highest row is 3 and the highest column 1, so the grid is four rows of two. Row 2 has no
  // cells and still appears as two empty divs, and the place missing in row 3 has no text node at
  // all.
  const Blocks blocks = {cell("c11", 1, 1), cell("c00", 0, 0), cell("c01", 0, 1), cell("c30", 3, 0),
                         cell("dup", 1, 1), cell("c10", 1, 0)};
  const LinkHandler on_link = [](const vn_term::links::Link&, vn_ui::Context&) {};
  EXPECT_EQ(tree(render_blocks(blocks, "m", on_link)),
            "div\n"
            "  div\n"
            "    div\n"
            "      div\n        text \"c00\" #m-t1-0-0\n"
            "      div\n        text \"c01\" #m-t1-0-1\n"
            "    div\n"
            "      div\n        text \"c10\" #m-t1-1-0\n"
            "      div\n        text \"c11\" #m-t1-1-1\n"
            "    div\n      div\n      div\n"
            "    div\n"
            "      div\n        text \"c30\" #m-t1-3-0\n"
            "      div\n");
}

// Texts a reply may hold, for the pieces-against-whole comparison.
const char* const kGrowing[] = {
    "# Plan\n\nFirst **bold** and *em*.\n\n- one\n- two\n\n  still two\n\n3. three\n4. four\n\nafter the list\n",
    "Intro\n\n```rust\nfn main() {\n\n    x();\n}\n```\n\nOutro with `code` and https://a.io/x.\n",
    "| a | b |\n|---|---|\n| 1 | 2 |\n\ntext\n\n| x |\n|---|\n| y |\n\n| again |\n|---|\n| z |\n",
    "> quoted\n> more\n\nnot quoted\n\n> again\n\n---\n\npara\nlazy\n",
    "para one\n\n    indented code\n\n    more code\nSetext\n===\n\n- a\n\n  b\n- c\n\n\nend",
    "line\r\n\r\n**crlf** para\r\n\r\n- item\r\n\r\nlast\r",
    "a *b\n\nc* d\n\n<div>\nhtml\n</div>\n\n[x](y) [ref] text\n\n\xEF\xBB\xBF" "bom line\n",
    "Uses [name] before.\n\nmore text\n\n[name]: https://def.io\n\nand [name] after\n",
    "para\n\n| h |\n|---|\n\n- x\n\n      deep code\n\n1) one\n2) two\n\n* * *\n",
    // A loose list: each item after a blank line numbers on from the one before.
    "Steps:\n\n1. a\n\n1. b\n\n1. c",
    "7) seven\n\n  12) twelve\n\n- bullet\n\n-\n\n123456789. far\n\n1234567890. not an item\n",
};

TEST(LiveBlocks, APiecewiseTextGivesTheBlocksOfAWholeParse) {
  for (const std::string text : kGrowing) {
    // Steps are in bytes, so a piece may end inside a marker, between \r and \n or within a
    // character. Step 1 tries every prefix.
    for (size_t step : {1, 3, 7, 16}) {
      LiveBlocks live;
      for (size_t at = 0; at < text.size();) {
        at = std::min(text.size(), at + step);
        // Each call passes the whole text so far, not just the new piece. The cursor goes
        // separately, as it is not part of the text that the next call extends, yet the blocks
        // must equal a parse of both joined.
        live.update(std::string_view(text).substr(0, at), "\u258d");
        ASSERT_EQ(dump(live.blocks()), dump(parse_blocks(text.substr(0, at) + "\u258d")))
            << "step " << step << " at " << at << " of:\n" << text;
      }
      // Without a cursor too, and again with the same text (nothing to do).
      live.update(text);
      EXPECT_EQ(dump(live.blocks()), dump(parse_blocks(text)));
      live.update(text);
      EXPECT_EQ(dump(live.blocks()), dump(parse_blocks(text)));
    }
  }
}

TEST(LiveBlocks, OnlyTheOpenEndIsParsedAgainAndAnotherTextStartsOver) {
  LiveBlocks live;
  std::string text = "# Title\n\nFirst paragraph.\n\n- a\n- b\n\n";
  live.update(text);
  // The blank line does not close the list, since another item or an indented continuation may
  // still follow. The title and the first paragraph are settled.
  EXPECT_EQ(live.open_from(), text.find("- a"));
  text += "Last paragraph, still";
  live.update(text);
  // An unindented paragraph ends the list, so the open part moves on to that paragraph.
  EXPECT_EQ(live.open_from(), text.find("Last"));
  text += " open\nover two lines";
  live.update(text);
  // A paragraph can run over several lines, so its start remains the open point while it grows.
  EXPECT_EQ(live.open_from(), text.find("Last"));
  // The title, the first paragraph, two list items and the last paragraph: settled blocks are kept
  // and the open one is replaced, not added again.
  EXPECT_EQ(live.blocks().size(), 5u);

  // The streamed text lost its start (it is kept bounded): parsed whole, from its new start.
  const std::string cut = text.substr(text.find("First"));
  live.update(cut);
  EXPECT_EQ(dump(live.blocks()), dump(parse_blocks(cut)));
  // The offset counts from the start of the shortened text, not of the one before it.
  EXPECT_EQ(live.open_from(), cut.find("Last"));

  // A reference definition may change links before it: such a text is parsed whole.
  live.update(cut + "\n\n[a]: https://x.io\n\nmore");
  // Zero means that nothing is settled, even though paragraphs before the definition have ended.
  EXPECT_EQ(live.open_from(), 0u);
  EXPECT_EQ(dump(live.blocks()), dump(parse_blocks(cut + "\n\n[a]: https://x.io\n\nmore")));
}

}  // namespace
}  // namespace vendrel::view::markdown
