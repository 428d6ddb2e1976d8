// fuzz-libs: vn_term
// Program output through the terminal model, fed in chunks of any size, with resizes between
// them. The input: columns, rows and chunk size, then the stream; FF FF c r in the stream resizes
// to 1 + c columns (c = FF: far past the largest grid) by 1 + r rows. Nothing may crash or hang,
// and the model stays inside its grid.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_term/terminal.hpp"

namespace {

using vn_term::terminal::Model;

uint16_t cols_of(uint8_t c) {
  return c == 0xff ? 60000 : static_cast<uint16_t>(1 + c);
}

void check(const Model& m) {
  auto cur = m.cursor();
  if (cur.line < 0 || cur.line >= m.screen_lines() || cur.col >= m.cols()) __builtin_trap();
  for (int64_t l = -static_cast<int64_t>(m.history_size()); l < m.screen_lines(); ++l) {
    if (m.line(l).size() > m.cols()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Model m(cols_of(data[0]), static_cast<uint16_t>(1 + data[1] % 64));
  const size_t chunk = 1 + data[2];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  while (!rest.empty()) {
    size_t op = rest.find("\xff\xff");
    std::string_view bytes = rest.substr(0, op);
    for (size_t k = 0; k < bytes.size(); k += chunk) m.process(bytes.substr(k, chunk));
    check(m);
    if (op == std::string_view::npos || op + 4 > rest.size()) break;
    m.resize(cols_of(static_cast<uint8_t>(rest[op + 2])),
             static_cast<uint16_t>(1 + static_cast<uint8_t>(rest[op + 3])));
    check(m);
    rest.remove_prefix(op + 4);
  }
  (void)m.take_replies();
  // Reading the model back: text and a selection from a little above the screen to its end.
  const auto top = -std::min<int64_t>(static_cast<int64_t>(m.history_size()), 100);
  const auto last = static_cast<uint16_t>(m.cols() - 1);
  (void)m.text_between({top, 0}, {m.screen_lines() - 1, last});
  m.start_selection(vn_term::terminal::SelectionKind::Semantic, {top, 0}, vn_term::terminal::Side::Left);
  m.update_selection({m.screen_lines() - 1, last}, vn_term::terminal::Side::Right);
  (void)m.selection_text();
  return 0;
}
