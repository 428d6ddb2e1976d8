// A pane writer that keeps what it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vn_term/pane.hpp"

namespace vn_term::test_support {

// Appends each byte string the pane writes to a Sink that the test also holds, so the output stays
// readable after capture_pane has moved the writer into a SharedWriter and that into the PaneCore.
// Writes and take() lock the same mutex.
class CaptureWriter : public pty::ByteWriter {
 public:
  struct Sink {
    std::mutex mu;
    std::string bytes;
    std::string take() {
      std::lock_guard lock(mu);
      // Leaves the sink empty, so a second call returns only what was written in between.
      return std::exchange(bytes, {});
    }
  };
  explicit CaptureWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  vn::Status write(std::string_view b) override {
    std::lock_guard lock(sink_->mu);
    sink_->bytes.append(b);
    return {};
  }
  vn::Status flush() override { return {}; }

 private:
  std::shared_ptr<Sink> sink_;
};

// A pane whose writes land in `sink`.
inline std::unique_ptr<view::PaneCore> capture_pane(std::shared_ptr<CaptureWriter::Sink> sink,
                                                    view::TerminalConfig config = {}) {
  auto writer = std::make_shared<view::SharedWriter>(std::make_unique<CaptureWriter>(std::move(sink)));
  return std::make_unique<view::PaneCore>(std::move(writer), std::move(config));
}

}  // namespace vn_term::test_support
