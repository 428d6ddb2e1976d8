// fuzz-libs: vn_term vn_term_reference
// Program output through the terminal model and the reference model side by side, in the same
// chunks and with the same resizes. The input as for term_model: columns, rows and chunk size,
// then the stream; FF FF c r resizes to 1 + c % 160 columns by 1 + r % 64 rows. Wherever the two
// show something different, the difference is printed and the run stops. The comparison ends where
// the output so far (the stream's own bytes, without the header and the resize markers) becomes
// output on which the reference falls short, or where the two part by design (Twin::parted()); the
// output up to the piece on which it falls short is still compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "vn_term/test/reference/twin.hpp"

namespace {

// Inputs of this process whose comparison ran at least once (the replay test asks for some).
size_t compared_inputs = 0;

// Comparing whole screens and scrollbacks is most of the time a run takes: grids stay small.
uint16_t cols_of(uint8_t c) {
  return static_cast<uint16_t>(1 + c % 160);
}

void same_or_stop(vn_term::reference::Twin& twin) {
  const std::string d = twin.first_difference();
  if (d.empty()) return;
  std::fprintf(stderr, "the model parts from the reference: %s\n", d.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" size_t vn_fuzz_compared_inputs() {
  return compared_inputs;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  vn_term::reference::Twin twin(cols_of(data[0]), static_cast<uint16_t>(1 + data[1] % 64));
  const size_t chunk = 1 + data[2];
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  std::string fed;
  bool compared = false;
  // Compares unless the output so far is where the reference falls short.
  auto compare = [&] {
    if (vn_term::reference::reference_falls_short(fed) || twin.parted()) return false;
    same_or_stop(twin);
    if (twin.parted()) return false;
    compared = true;
    return true;
  };
  // The longest start of `bytes` (as far as a binary search finds it) that, after the output fed
  // so far, is not output on which the reference falls short.
  auto sound_start = [&](std::string_view bytes) {
    size_t good = 0, bad = bytes.size();
    while (bad - good > 1) {
      const size_t mid = good + (bad - good) / 2;
      (vn_term::reference::reference_falls_short(fed + std::string(bytes.substr(0, mid))) ? bad : good) = mid;
    }
    return bytes.substr(0, good);
  };
  while (!rest.empty()) {
    size_t op = rest.find("\xff\xff");
    std::string_view bytes = rest.substr(0, op);
    const bool short_here = vn_term::reference::reference_falls_short(fed + std::string(bytes));
    if (short_here) bytes = sound_start(bytes);
    fed += bytes;
    for (size_t k = 0; k < bytes.size(); k += chunk) twin.process(bytes.substr(k, chunk));
    if (!compare() || short_here) break;
    if (op == std::string_view::npos || op + 4 > rest.size()) break;
    if (vn_term::reference::ends_inside_dcs(fed)) break;
    // A cursor saved before the resize and restored after it: see restores_cursor().
    if (vn_term::reference::saves_cursor(fed) && vn_term::reference::restores_cursor(rest.substr(op + 4))) break;
    twin.resize(cols_of(static_cast<uint8_t>(rest[op + 2])),
                static_cast<uint16_t>(1 + static_cast<uint8_t>(rest[op + 3]) % 64));
    if (!compare()) break;
    rest.remove_prefix(op + 4);
  }
  compared_inputs += compared;
  return 0;
}
