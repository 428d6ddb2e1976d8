// The engine catalogue: the engines the workbench can run, and whether each can start here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_engine/client.hpp"

namespace vendrel::agents {

struct KnownEngine {
  vn_engine::EngineSpec spec;
  // Whether its command (and for the built-ins, their tools) was found when the list was built.
  bool installed = false;
  // When not installed: the program that was not found (`claude` for Claude Code without it,
  // `npx` without Node.js, else the engine's command).
  std::string missing;
  bool operator==(const KnownEngine&) const = default;
};

struct KnownEngines {
  // Claude Code, Codex, the configuration file's engines, then the installed registry agents;
  // names are unique (byte for byte): the first of equal names wins.
  std::vector<KnownEngine> engines;
  // What the configuration file's loader reported, when anything.
  std::optional<std::string> config_problem;
};

// Builds the catalogue from the built-ins, the configuration file and the data folder's
// installed agents. Reads files and PATH; never fails (an unreadable source adds nothing).
KnownEngines known_engines();

// Whether `command` can be started as it is: a text with a '/' must name an executable regular
// file (links followed); any other is looked up on PATH.
bool command_available(std::string_view command);

}  // namespace vendrel::agents
