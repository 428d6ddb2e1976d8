#include "vn_bot/quota.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

namespace vn_bot {

vn::Result<vn::Json> probe_quota(std::string_view claude, std::span<const EnvPair> env,
                                 std::chrono::seconds limit) {
  vn::process::Command cmd({std::string(claude), "-p", "Reply with: ok", "--model", "haiku",
                            "--output-format", "stream-json", "--verbose", "--tools", "",
                            "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
                            "--setting-sources", "", "--system-prompt", "Reply with: ok"});
  for (const auto& [name, value] : env) cmd.set_env(name, value);
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  cmd.dir(ec ? std::filesystem::path("/tmp") : tmp);
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;

  auto output = vn::process::run(std::move(cmd), {.timeout = limit});
  if (!output) return vn::fail("start {}: {}", claude, output.error().cause());

  std::optional<std::string> pending;
  std::string text = vn::lossy_utf8(output->out);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (auto& event : parse_line(line)) {
      if (auto* reading = event.get<BotEvent::RateLimit>()) return reading->info;
      if (auto* done = event.get<BotEvent::Done>(); done && done->is_error) pending = done->text;
    }
  }
  if (pending) return vn::fail("{}", *pending);
  std::string err(vn::trim(vn::lossy_utf8(output->err)));
  if (!err.empty()) return vn::fail("{}", err);
  if (output->timed_out)
    return vn::fail("no quota reported (claude did not finish within {} s)", limit.count());
  return vn::fail("no quota reported ({})", output->status.describe());
}

}  // namespace vn_bot
