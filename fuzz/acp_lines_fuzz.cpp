// fuzz-libs: vn_engine
// Lines an engine may print on its standard output, as the engine host reads them: parsed within
// the nesting limit, dispatched as replies and notifications, and permission requests answered.
// Requests that touch files are left out: they act on the disk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vn_engine/client.hpp"
#include "vn_engine/requests.hpp"

namespace {

class Rejecter : public vn_engine::Approver {
 public:
  vn_engine::Decision decide(const vn_engine::PermissionRequest&) override {
    return vn_engine::Decision::Reject;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = vn::parse_json(line);
  if (!message) return 0;

  auto [events, received] = vn::channel<vn_engine::AcpEvent>();
  auto host = std::make_shared<vn_engine::Host>();
  host->root = "/nonexistent-fuzz-root";
  host->events = std::move(events);
  host->input = std::make_shared<vn_engine::EngineInput>();
  host->approver = std::make_shared<Rejecter>();
  vn_engine::PendingRequests pending;

  const bool request = message->is_object() && message->contains("id") && message->contains("method");
  if (!request) {
    vn_engine::handle_message(*message, host, pending);
  } else if ((*message)["method"] == "session/request_permission") {
    auto params = message->find("params");
    (void)vn_engine::answer_engine_request("session/request_permission",
                                           params == message->end() ? vn::Json() : *params, *host);
  }
  if (message->is_object()) {
    if (auto update = vn::json_at(*message, "/params/update")) (void)vn_engine::event_of_update(*update);
    (void)vn_engine::diffs_of(*message);
  }
  while (received.try_recv()) {
  }
  return 0;
}
