#include "vendrel/agents/engines.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "vn_core/acp_registry.hpp"
#include "vn_core/config.hpp"
#include "vn_core/paths.hpp"
#include "vn_base/process_path.hpp"

namespace vendrel::agents {
namespace {

bool has_name(const std::vector<KnownEngine>& engines, const std::string& name) {
  return std::ranges::any_of(engines, [&](const KnownEngine& e) { return e.spec.name == name; });
}

// A built-in engine runs its adapter package through npx; `tool` is a program the adapter itself
// starts (Claude Code's adapter drives `claude`), none when the package brings all it needs (the
// Codex adapter carries its own agent: no `codex` program is involved).
KnownEngine built_in(vn_engine::EngineSpec spec, std::optional<std::string_view> tool) {
  // npx is asked about only once the engine's own tool is found.
  if (tool && !command_available(*tool)) return {std::move(spec), false, std::string(*tool)};
  if (!command_available("npx")) return {std::move(spec), false, "npx"};
  return {std::move(spec), true, {}};
}

KnownEngine from_command(vn_engine::EngineSpec spec) {
  const bool installed = command_available(spec.command);
  std::string missing = installed ? std::string() : spec.command;
  return {std::move(spec), installed, std::move(missing)};
}

}  // namespace

bool command_available(std::string_view command) {
  if (command.find('/') != std::string_view::npos) {
    struct stat st {};
    std::string path(command);
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  }
  return vn::process::which(command).has_value();
}

KnownEngines known_engines() {
  KnownEngines out;
  out.engines.push_back(built_in(vn_engine::EngineSpec::claude_code(), "claude"));
  out.engines.push_back(built_in(vn_engine::EngineSpec::codex(), std::nullopt));

  auto config = vn_core::config::Config::load();
  out.config_problem = std::move(config.problem);
  for (auto& entry : config.engines) {
    if (has_name(out.engines, entry.name)) continue;
    out.engines.push_back(from_command(vn_engine::EngineSpec{.name = std::move(entry.name),
                                                             .command = std::move(entry.command),
                                                             .args = std::move(entry.args),
                                                             .models = std::move(entry.models)}));
  }

  for (auto& agent : vn_core::acp_registry::load_installed_in(vn_core::paths::engines_dir())) {
    if (has_name(out.engines, agent.name)) continue;
    out.engines.push_back(from_command(vn_engine::EngineSpec{.name = std::move(agent.name),
                                                             .command = std::move(agent.command),
                                                             .args = std::move(agent.args),
                                                             .env = std::move(agent.env)}));
  }
  return out;
}

}  // namespace vendrel::agents
