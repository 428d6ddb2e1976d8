/*
 * Interns font family names as small ids and layers text styles. Every FontFamily shares one
 * mutex-guarded table, which only grows. TextRefinement::apply merges unresolved settings, while
 * TextStyle::refined resolves them into pixels against an inherited style.
 */
#include "vn_ui/style.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vn_ui {

namespace {

struct FamilyTable {
  std::mutex mu;
  std::deque<std::string> names;  // deque: references stay valid as it grows
  // Keys view the strings held in `names`, so an entry there must never be removed or changed.
  std::unordered_map<std::string_view, uint16_t> ids;
  FamilyTable() {
    // Id 0 must be the default family, since a default-constructed FontFamily holds 0 without
    // touching the table.
    names.emplace_back(kSystemUiFont);
    ids.emplace(names.back(), 0);
  }
};

FamilyTable& family_table() {
  static FamilyTable table;
  return table;
}

}  // namespace

FontFamily::FontFamily(std::string_view name) {
  auto& t = family_table();
  std::lock_guard lock(t.mu);
  if (auto it = t.ids.find(name); it != t.ids.end()) {
    id_ = it->second;
    return;
  }
  // Family names come from code, not from data: the table stays small. Past 65535 names the
  // default family stands in.
  if (t.names.size() >= 0xffff) return;
  t.names.emplace_back(name);
  id_ = static_cast<uint16_t>(t.names.size() - 1);
  // Keyed by the stored copy, not by `name`, whose characters may not outlive the call.
  t.ids.emplace(t.names.back(), id_);
}

std::string_view FontFamily::name() const {
  auto& t = family_table();
  // Another thread may be growing the deque; the returned view stays valid after unlocking.
  std::lock_guard lock(t.mu);
  return t.names[id_];
}

void TextRefinement::apply(const TextRefinement& o) {
  if (o.family) family = o.family;
  if (o.size) size = o.size;
  if (o.weight) weight = o.weight;
  if (o.italic) italic = o.italic;
  if (o.line_height) line_height = o.line_height;
  if (o.color) color = o.color;
  if (o.align) align = o.align;
  if (o.white_space) white_space = o.white_space;
  if (o.ellipsis) ellipsis = o.ellipsis;
  if (o.underline) underline = o.underline;
  if (o.background) background = o.background;
}

TextStyle TextStyle::refined(const TextRefinement& r, float rem) const {
  TextStyle t = *this;
  if (r.family) t.family = *r.family;
  if (r.size) {
    // A fraction sizes relative to the inherited size (like CSS em).
    if (auto px = r.size->resolve(rem, size)) t.size = *px;
  }
  if (r.weight) t.weight = *r.weight;
  if (r.italic) t.italic = *r.italic;
  if (r.line_height) {
    if (r.line_height->unit == Length::Unit::Fraction) {
      t.line_height_factor = r.line_height->value;
    } else {
      // Clears an inherited factor, which would otherwise overwrite this fixed height below; auto
      // gives 0, the font's own height.
      t.line_height_factor = 0;
      t.line_height = r.line_height->resolve(rem, std::nullopt).value_or(0);
    }
  }
  // Runs even when only the size changed: factor 1.5 at 16 px gives 24, and a child at `frac(0.5)`
  // gets 8 px text and height 12.
  if (t.line_height_factor > 0) t.line_height = t.line_height_factor * t.size;
  if (r.color) t.color = *r.color;
  if (r.align) t.align = *r.align;
  if (r.white_space) t.wrap = *r.white_space == WhiteSpace::Normal;
  if (r.ellipsis) t.ellipsis = *r.ellipsis;
  if (r.underline) t.underline = *r.underline;
  if (r.background) t.background = *r.background;
  return t;
}

}  // namespace vn_ui
