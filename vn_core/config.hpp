// The user's configuration file: extra engines in `[[engines]]` tables of a TOML file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn_core::config {

struct EngineConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> models;

  bool operator==(const EngineConfig&) const = default;
};

struct Config {
  // The engines that passed validation, in file order.
  std::vector<EngineConfig> engines;
  // What was wrong with the file, for the user; absent when nothing was (or the file is missing).
  std::optional<std::string> problem;

  // VN_CONFIG exactly as set, else .config/vendrel/config.toml in the home folder (HOME, else the
  // password database's).
  static std::filesystem::path path();
  // Reads the file at path(); a missing or unreadable file gives no engines and no problem; one at
  // the default place whose folder is not the user's own or can be written by another user gives
  // no engines and a problem "config.toml ignored: ..." that says why; any other is parse()d.
  // Never fails.
  static Config load();
  // Reads the text of a configuration file. A text that is not UTF-8, not TOML or not of the
  // expected form gives no engines and a problem "config.toml ignored: ..." that names the line
  // and column where it went wrong; an engine with a blank name or command is dropped with a
  // problem message of its own.
  static Config parse(std::string_view text);
};

// What a Codex configuration file (`.codex/config.toml`) holds, one line each.
struct CodexConfig {
  // What it would run: every table holding a "command" or a "url" as "dotted.path: command and
  // arguments" (MCP servers, hooks), and "notify: ..." for the command Codex runs after each turn.
  std::vector<std::string> commands;
  // Every other setting as "dotted.path = value" (the value as TOML writes it): approval and
  // sandbox, model providers and their addresses and keys, the shell environment, profiles, the
  // environment and options of MCP servers, and whatever else the file sets.
  std::vector<std::string> settings;
};
// Fails with the parse error (line and column) when the text is not TOML.
std::expected<CodexConfig, std::string> read_codex_config(std::string_view text);

}  // namespace vn_core::config
