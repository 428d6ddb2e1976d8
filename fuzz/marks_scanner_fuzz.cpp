// fuzz-libs: vn_term
// The shell-mark scanner over any output, pushed whole and cut in two at a place the first byte
// chooses: both give the same segments, and no more output comes out than went in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vn_term/osc133.hpp"

namespace {

namespace sg = vn_term::osc133::segment;
using vn_term::osc133::Segment;

// Neighbouring output segments joined, so that streams cut at different places compare equal.
std::vector<Segment> normalised(const std::vector<Segment>& in) {
  std::vector<Segment> out;
  for (const auto& s : in) {
    if (const auto* o = std::get_if<sg::Output>(&s); o && !out.empty()) {
      if (auto* prev = std::get_if<sg::Output>(&out.back())) {
        prev->bytes += o->bytes;
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = stream.empty() ? 0 : data[0] % (stream.size() + 1);

  vn_term::osc133::Scanner whole("n0nce");
  auto a = whole.push(stream);
  vn_term::osc133::Scanner split("n0nce");
  auto b = split.push(stream.substr(0, cut));
  auto rest = split.push(stream.substr(cut));
  b.insert(b.end(), rest.begin(), rest.end());
  if (normalised(a) != normalised(b) || whole.carried() != split.carried()) __builtin_trap();

  size_t out = whole.carried();
  for (const auto& s : a) {
    if (const auto* o = std::get_if<sg::Output>(&s)) out += o->bytes.size();
  }
  if (out > stream.size()) __builtin_trap();
  return 0;
}
