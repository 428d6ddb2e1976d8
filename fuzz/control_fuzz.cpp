// fuzz-libs: vn_core
// Control-socket lines as any local program may send them: parsing never crashes, unescaping never
// makes a text longer, and a parsed command written back as a line (its text escaped again) reads
// as the same command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vn_core/control.hpp"

namespace {

using vn_core::control::ControlCommand;

// The line that sends `cmd`: the inverse of parse for what parse returns.
std::string line_of(const ControlCommand& cmd) {
  if (const auto* send = std::get_if<ControlCommand::Send>(&cmd.command)) {
    std::string line = "send ";
    for (char c : send->text) {
      switch (c) {
        case '\\': line += "\\\\"; break;
        case '\x1b': line += "\\e"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\t': line += "\\t"; break;
        default: line += c; break;
      }
    }
    return line;
  }
  if (std::holds_alternative<ControlCommand::Activate>(cmd.command)) return "activate";
  if (std::holds_alternative<ControlCommand::State>(cmd.command)) return "state";
  return "action " + std::get<ControlCommand::Action>(cmd.command).text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto cmd = vn_core::control::parse(line)) {
    if (vn_core::control::parse(line_of(*cmd)) != cmd) __builtin_trap();
  }
  auto plain = vn_core::control::unescape(line);
  if (plain.size() > line.size()) __builtin_trap();
  return 0;
}
