// fuzz-libs: vendrel_app
// Commands as an engine may ask to run them, read for the bot's rules, its ask-before list and
// the autopilot's push check. The input is an approved command, optionally followed by a NUL
// and a later command. Checked:
// - the words our reader takes from a command it reads for sure are the words bash passes
//   (bash itself prints them), and quoting them reads them back unchanged;
// - a rule stored for the approved command allows it again, and allows a later command only
//   when the later command's words are exactly the approved ones;
// - the push check gives the same answer for the command as for its words quoted again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vendrel/agents/approvals.hpp"
#include "vendrel/agents/command_checks.hpp"
#include "vn_base/process.hpp"
#include "vn_base/shell.hpp"

namespace {

using vendrel::agents::always_pattern;
using vendrel::agents::rule_allows;

vn_engine::PermissionRequest command_request(std::string_view command) {
  vn_engine::PermissionRequest r;
  r.kind = "execute";
  r.title = std::string(command);
  r.command = std::string(command);
  return r;
}

// The arguments bash passes for `text` standing after a command name, NUL-separated after
// their count; nothing when bash cannot be run.
std::optional<std::string> bash_words(std::string_view text) {
  vn::process::Command cmd({"bash", "--norc", "--noprofile", "-c",
                            "f() { printf '%s\\0' \"$#\" \"$@\"; }; f " + std::string(text)});
  cmd.set_env("LC_ALL", "C");
  vn::process::RunOptions opts;
  opts.timeout = std::chrono::seconds(10);
  auto out = vn::process::run(std::move(cmd), opts);
  if (!out || out->timed_out || !out->status.success()) return std::nullopt;
  return out->out;
}

void compare_with_bash(std::string_view text, const vn::shell::Reading& r) {
  if (text.size() > 4096 || !r.sure() || !r.here_documents.empty()) return;
  for (const auto& t : r.tokens) {
    if (t.is_operator()) return;
  }
  auto got = bash_words(text);
  if (!got) return;
  auto words = r.words();
  std::string expected = std::to_string(words.size());
  expected += '\0';
  for (const auto& w : words) {
    expected += w;
    expected += '\0';
  }
  if (*got != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view approved = input.substr(0, cut);
  std::string_view later = cut == std::string_view::npos ? approved : input.substr(cut + 1);

  vn::shell::Reading r = vn::shell::read(approved);
  (void)vn::shell::simple_commands(r);
  if (r.sure()) {
    vn::shell::Reading again = vn::shell::read(vn::shell::join(r.words()));
    if (!again.sure() || again.words() != r.words()) __builtin_trap();
    bool single = true;
    for (const auto& t : r.tokens) single = single && t.is_word();
    if (single &&
        vendrel::agents::check_push(approved) != vendrel::agents::check_push(vn::shell::join(r.words()))) {
      __builtin_trap();
    }
  }
  compare_with_bash(approved, r);

  (void)vendrel::agents::classify_risky_action({"git push", "deploy", "deleting files", "sending messages"},
                                               "execute", later);
  (void)vendrel::agents::shell_run_text(vendrel::agents::read_shell_commands(later));
  (void)vendrel::agents::check_push(later);

  auto pattern = always_pattern(command_request(approved), "/tmp");
  if (pattern) {
    if (!rule_allows({"execute", *pattern}, command_request(approved), "/tmp")) __builtin_trap();
    if (rule_allows({"execute", *pattern}, command_request(later), "/tmp")) {
      vn::shell::Reading l = vn::shell::read(later);
      if (!l.sure() || l.words() != r.words() || vendrel::agents::why_asked_every_time(later))
        __builtin_trap();
    }
  }
  // Any text may have been stored by hand or by an older version: it never allows a command
  // that a rule could not cover.
  if (rule_allows({"execute", std::string(approved)}, command_request(later), "/tmp") &&
      vendrel::agents::why_asked_every_time(later)) {
    __builtin_trap();
  }
  return 0;
}
