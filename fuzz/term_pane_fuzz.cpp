// fuzz-libs: vn_term
// A pane without its drawing: output with shell marks through the mark scanner, the model and the
// command blocks, in chunks, with resizes between them (FF FF c r as in the model target). The
// input: chunk size, then the stream. Marks carry the nonce "n0nce".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vn_term/pane.hpp"

namespace {

class NullWriter : public vn_term::pty::ByteWriter {
 public:
  vn::Status write(std::string_view) override { return {}; }
  vn::Status flush() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vn_term::view::TerminalConfig config;
  config.cols = 40;
  config.rows = 12;
  config.ask_nonce = "n0nce";
  auto writer = std::make_shared<vn_term::view::SharedWriter>(std::make_unique<NullWriter>());
  vn_term::view::PaneCore pane(writer, config);
  const size_t chunk = 1 + data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    size_t op = rest.find("\xff\xff");
    std::string_view bytes = rest.substr(0, op);
    for (size_t k = 0; k < bytes.size(); k += chunk) (void)pane.ingest(bytes.substr(k, chunk));
    if (op == std::string_view::npos || op + 4 > rest.size()) break;
    const auto c = static_cast<uint8_t>(rest[op + 2]), r = static_cast<uint8_t>(rest[op + 3]);
    pane.model()->lock()->resize(c == 0xff ? 60000 : static_cast<uint16_t>(1 + c),
                                 static_cast<uint16_t>(1 + r));
    rest.remove_prefix(op + 4);
  }
  (void)pane.last_block_context();
  (void)pane.tail_lines(5);
  (void)pane.debug_state();
  return 0;
}
