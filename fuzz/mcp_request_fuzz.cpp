// fuzz-libs: vn_core
// What one connection to the MCP endpoint may send: the head is read in two pieces as they could
// arrive, then the bytes after it are answered as the body of an authorised POST. Reading never
// crashes, a head never passes its limit, and a whole head reads the same however it arrived.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_core/mcp.hpp"

namespace {

class Tools : public vn_core::mcp::ToolHandler {
 public:
  vn::Json tools(std::string_view) override {
    return vn::Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}});
  }
  vn::Result<vn::Json> call(std::string_view, std::string_view name, vn::Json arguments) override {
    if (name == "fail") return vn::fail("tool failed");
    return arguments;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says where the first piece ends.
  const size_t split = data[0] % size;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  vn_core::mcp::HeadScan scan;
  auto first = vn_core::mcp::head_size(bytes.substr(0, split), false, scan);
  if (!first) return 0;
  vn::Result<std::optional<size_t>> end = *first;
  if (!*first) end = vn_core::mcp::head_size(bytes, true, scan);

  vn_core::mcp::HeadScan whole;
  auto at_once = vn_core::mcp::head_size(bytes, true, whole);
  if (!end) {
    if (at_once) __builtin_trap();
    return 0;
  }
  if (!at_once || *at_once != *end || !*end) __builtin_trap();
  const size_t head = **end;
  if (head > vn_core::mcp::kMaxHead || head > bytes.size()) __builtin_trap();

  auto req = vn_core::mcp::parse_head(bytes.substr(0, head));
  if (req.too_large != (req.content_length > vn_core::mcp::kMaxBody)) __builtin_trap();
  Tools tools;
  auto answer = vn_core::mcp::answer_body(tools, "fuzz", bytes.substr(head));
  if (answer.body.size() > vn_core::mcp::kMaxBatchAnswer + 65536) __builtin_trap();
  return 0;
}
