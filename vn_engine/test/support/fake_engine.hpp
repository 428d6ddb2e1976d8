// An engine played by the test itself over a pair of pipes: it reads what the client writes and
// writes lines back, so tests see the exact bytes on both sides.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vn_base/channel.hpp"
#include "vn_base/fd.hpp"
#include "vn_base/json.hpp"
#include "vn_engine/client.hpp"

namespace vn_engine::testing {

using namespace std::chrono_literals;

// Records every permission request and answers with a fixed decision.
class RecordingApprover : public Approver {
 public:
  explicit RecordingApprover(Decision decision = Decision::AllowOnce) : decision_(decision) {}
  Decision decide(const PermissionRequest& request) override;
  std::vector<PermissionRequest> seen() const;

 private:
  Decision decision_;
  mutable std::mutex mu_;
  std::vector<PermissionRequest> seen_;
};

class FakeEngine {
 public:
  // Starts a client connected to this engine; events arrive on `events()`.
  FakeEngine(std::filesystem::path root = "/", std::shared_ptr<Approver> approver = nullptr);

  std::shared_ptr<AcpClient>& client() { return client_; }
  vn::Receiver<AcpEvent>& events() { return events_; }

  // The next line the client wrote, as written (without its "\n"); none when nothing came
  // within `timeout` or the client's side closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // The next line parsed; fails the test when it is missing or not JSON.
  vn::Json read_message(std::chrono::milliseconds timeout = 10s);
  // Writes raw bytes to the client, as the engine's output.
  void write_raw(std::string_view bytes);
  void send(const vn::Json& message);
  // Ends the engine's output, as an engine that exits.
  void close_output();
  // Closes the engine's input, as an engine that stopped reading.
  void close_input();
  // The next event, failing the test when none comes in time.
  AcpEvent next_event(std::chrono::milliseconds timeout = 10s);

 private:
  vn::Fd from_client_;  // what the client writes (the engine's stdin)
  vn::Fd to_client_;    // the engine's stdout
  std::string buffer_;
  std::shared_ptr<AcpClient> client_;
  vn::Receiver<AcpEvent> events_;
};

}  // namespace vn_engine::testing
