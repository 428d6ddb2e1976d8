// The MCP endpoint on loopback: tools/list throughput from concurrent clients, and what one
// tool call costs over HTTP compared with calling the handler directly.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "vn_base/fd.hpp"
#include "vn_core/mcp.hpp"

namespace {

// The endpoint's tokens, with one for the caller key "bench".
const std::shared_ptr<vn_core::mcp::Tokens> kTokens = std::make_shared<vn_core::mcp::Tokens>();
const std::string kToken = kTokens->issue("bench").value_or("");

class InstantTools : public vn_core::mcp::ToolHandler {
 public:
  vn::Json tools(std::string_view) override {
    return vn::Json::parse(
        R"([{"name":"echo","description":"Answers its arguments","inputSchema":{"type":"object"}}])");
  }
  vn::Result<vn::Json> call(std::string_view, std::string_view, vn::Json arguments) override {
    return arguments;
  }
};

uint16_t server_port() {
  static uint16_t port = [] {
    vn::ignore_sigpipe();
    auto p = vn_core::mcp::serve(0, kTokens, std::make_shared<InstantTools>());
    return p ? *p : uint16_t{0};
  }();
  return port;
}

std::string request(std::string_view body) {
  return fmt::format("POST /mcp/bench HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                     kToken, body.size(), body);
}

// One request on a fresh connection; false when no 200 came back.
bool round_trip(uint16_t port, const std::string& req) {
  vn::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!vn::write_all(fd.get(), req)) return false;
  auto answer = vn::read_to_end(fd.get());
  return answer && answer->starts_with("HTTP/1.1 200 OK\r\n");
}

void BM_ToolsListConcurrentClients(benchmark::State& state) {
  uint16_t port = server_port();
  const std::string req = request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  for (auto _ : state) {
    if (!round_trip(port, req)) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Iterations count the requests of all eight clients together, so items_per_second is the
// endpoint's throughput and the time is wall time per request across the clients.
BENCHMARK(BM_ToolsListConcurrentClients)->Threads(8)->UseRealTime();

const char* kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}})";

void BM_ToolCallOverHttp(benchmark::State& state) {
  uint16_t port = server_port();
  const std::string req = request(kCall);
  for (auto _ : state) {
    if (!round_trip(port, req)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_ToolCallOverHttp)->UseRealTime();

void BM_ToolCallDirect(benchmark::State& state) {
  InstantTools tools;
  const auto message = vn::Json::parse(kCall);
  for (auto _ : state) {
    auto reply = vn_core::mcp::handle(tools, "bench", message);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ToolCallDirect);

}  // namespace
