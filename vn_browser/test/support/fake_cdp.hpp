// A fake CDP peer: a WebSocket server on 127.0.0.1 that records the frames it receives and sends
// what the test tells it to. One connection at a time, served on a thread of its own.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vn_base/json.hpp"

namespace vn_browser::test {

class FakeCdp {
 public:
  // With `auto_reply`, every command is answered at once with {"id":N,"result":{}}; without it
  // the test answers through send().
  explicit FakeCdp(bool auto_reply = true);
  FakeCdp(const FakeCdp&) = delete;
  FakeCdp& operator=(const FakeCdp&) = delete;
  ~FakeCdp();

  uint16_t port() const;
  std::string ws_url() const;

  // Waits (up to 10 s) until `n` command frames have arrived; false on the deadline.
  bool wait_frames(size_t n);
  // The command frames received so far, as text and parsed.
  std::vector<std::string> frames() const;
  std::vector<vn::Json> commands() const;
  // Sends a text message to the client.
  void send(const std::string& text);
  // Drops the TCP connection without a closing handshake.
  void cut();
  // Waits (up to 10 s) for the client's Close frame; true when it came with a clean handshake.
  bool wait_client_close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vn_browser::test
