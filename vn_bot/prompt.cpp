/*
 * Builds the text and JSON handed to a bot's model: its system prompt, one user message and the
 * config naming its MCP server. The system prompt is put together in a fixed order: identity,
 * shared rules, lines chosen by the input's flags, engines, the user's instructions, then as many
 * memories as still fit. Memories come last because they are the part that gives way to the size
 * limit. The functions keep no state between calls, so the same input gives the same output.
 */
#include "vn_bot/prompt.hpp"

#include <fmt/format.h>

#include "vn_base/encoding.hpp"
#include "vn_base/text.hpp"

namespace vn_bot {

namespace {

// The rules every bot follows; line 1 (name and role) comes before them.
constexpr std::string_view kRules[] = {
    "You talk to the user and orchestrate coding agents (engines) that work in this session's git worktree. "
    "You "
    "may take a quick look at files and use your MCP tools, but you never change files and never run skills "
    "yourself: skills, investigations and code changes go to engines, so your turns stay short and the user "
    "never waits.",
    "",
    "How to work:",
    "- For any task that reads or changes code, call `delegate_to_engine` once with a clear self-contained "
    "prompt, choosing the engine and model as below, and a one-line reason that names the task size and the "
    "quota you saw (e.g. \"M: two files plus a test; Claude Code has 60% left\"). Then tell the user in one "
    "or "
    "two sentences what you handed over and why. Do not wait for the result: Tarrowind will send you the "
    "engine's report when it finishes.",
    "- Size the task first. S: one file, mechanical or a few lines (rename, copy change, small fix with a "
    "known "
    "cause). M: a feature or bug across a few files, needs tests. L: many files or modules, design choices, "
    "unclear cause, or risky areas (auth, payments, data migrations, security). Model by size: S the fastest "
    "cheapest model, M the mid model, L the most capable one.",
    "- Then pick the engine by what is available: never one marked not installed or unavailable. Prefer the "
    "engine with more quota left; an engine under 20% left gets only S tasks unless it is the only one "
    "available (then use a cheaper model). Quota not reported means unknown: fine to use. If the user names "
    "an "
    "engine or model, use it.",
    "- Work in parallel when a task splits into independent parts (different files or areas): call "
    "`delegate_to_engine` once per part, in the same turn. The first runs in the session worktree; each "
    "further "
    "one runs at the same time in its own worktree, and Tarrowind applies its changes to the session when it "
    "finishes (you are told if they conflict). Give each part a self-contained prompt that names the files "
    "it "
    "owns; do not split work that touches the same files.",
    "- When you get an engine report, summarise it for the user in a few sentences (what changed, tests, "
    "anything left).",
    "- When the user tells you something to keep (\"remember that ...\"), call `remember`.",
    "- Answer short questions directly without delegating.",
    "- Reply in the user's language.",
};

// Follows the shared rules when `direct` is set, and so relaxes their advice to delegate for
// checks that change no code.
constexpr std::string_view kDirectLine =
    "- You may act directly: for quick checks that need no code change (run the tests, git status, a "
    "script), "
    "call `run_command` yourself instead of delegating. Each command waits for the user's approval.";

constexpr std::string_view kBrowserLine =
    "- To check something in a running app, use the browser_* tools yourself (local URLs such as "
    "http://localhost:PORT). Never type passwords, one-time codes or payment data: call "
    "`browser_request_human` with the reason and end your turn. When you find a bug, call "
    "`browser_report_issue` with the evidence. Call `browser_stop` when the browser work is done.";

// Stands in for the browser line when the bot has no browser: the check is then passed on to an
// engine through its prompt.
constexpr std::string_view kVerifyLine =
    "- To verify a change that shows in a UI or an API, ask the engine in its prompt to check it for real: "
    "run "
    "the app locally, drive it with Playwright (headless) and read the screenshots, or call the endpoints "
    "directly and read the response back.";

// Each call leaves `out` at the start of a fresh line, which is why a lone line feed added between
// sections shows as one blank line.
void line(std::string& out, std::string_view text) {
  out += text;
  out += '\n';
}

// The text carries no line feed; callers that measure it must add one byte for the one `line`
// appends.
std::string left_out_note(size_t count) {
  if (count == 1) return "(1 older memory is left out: the prompt has no room for it.)";
  return fmt::format("({} older memories are left out: the prompt has no room for them.)", count);
}

}  // namespace

// An empty role reads as "assistant". Sections without content are dropped along with their
// headings, while the engine heading is written even for an empty list.
std::string system_prompt(const PromptInput& input) {
  std::string out;
  std::string_view role = input.role.empty() ? std::string_view("assistant") : input.role;
  line(out, fmt::format("You are {}, a bot inside Tarrowind. Role: {}.", input.name, role));
  for (std::string_view rule : kRules) line(out, rule);
  if (input.direct) line(out, kDirectLine);
  line(out, input.browser ? kBrowserLine : kVerifyLine);
  out += engine_list(input.engines);
  // Instructions made of white space alone trim to nothing and so get no heading.
  std::string_view instructions = vn::trim(input.instructions);
  if (!instructions.empty()) {
    out += '\n';
    line(out, "The user's instructions for you (always follow):");
    line(out, instructions);
  }
  if (!input.memories.empty()) {
    out += '\n';
    line(out, "What you remember:");
    // Room is kept for the note on what was left out, whose length is bounded by its count's digits.
    const std::string longest_note = left_out_note(input.memories.size());
    size_t kept = 0;
    // Memories are taken from the front and the loop stops at the first that does not fit, so a
    // shorter one further on is not tried. The note calls the rest "older", which holds only if
    // the input lists the newest first.
    for (const auto& memory : input.memories) {
      const size_t entry = memory.size() + 3;  // "- ", the memory, a line feed
      const bool last = kept + 1 == input.memories.size();
      // The last memory needs no room for a note, since keeping it means nothing was left out.
      // With 12 memories the longest note is 66 bytes, so 67 are held back before each of the
      // first 11; if 3 are kept, the note for 9 takes 66 with its line feed.
      const size_t reserve = last ? 0 : longest_note.size() + 1;
      if (out.size() + entry + reserve > kMaxSystemPromptBytes) break;
      line(out, fmt::format("- {}", memory));
      ++kept;
    }
    if (kept < input.memories.size()) line(out, left_out_note(input.memories.size() - kept));
  }
  return out;
}

// Starts with a blank line to set the list off from the rules above it. Engines that can't be used
// are still named, with the reason, but their models are not listed.
std::string engine_list(std::span<const EngineEntry> engines) {
  std::string out = "\n";
  line(out, "Engines you can use (name: model value - description):");
  for (const auto& engine : engines) {
    // Checked before availability, so an engine that is both missing and unavailable is reported
    // as not installed.
    if (!engine.installed) {
      line(out, fmt::format("- {} (not installed: do not use)", engine.name));
      continue;
    }
    if (engine.unavailable) {
      line(out, fmt::format("- {} (unavailable now: {}; do not use)", engine.name, *engine.unavailable));
      continue;
    }
    // Without a quota the name stands alone, the case the rules describe as "not reported means
    // unknown".
    if (engine.quota)
      line(out, fmt::format("- {} ({}):", engine.name, *engine.quota));
    else
      line(out, fmt::format("- {}:", engine.name));
    for (const auto& model : engine.models)
      line(out, fmt::format("  - {} - {}", model.value, model.description));
  }
  return out;
}

// The text block comes first and is present even when `text` is empty; the images follow in the
// order given.
vn::Json user_message(std::string_view text, std::span<const Image> images) {
  vn::Json content = vn::Json::array();
  content.push_back({{"type", "text"}, {"text", text}});
  for (const auto& image : images) {
    // JSON strings can't carry arbitrary bytes, so the image goes in as base64, about a third
    // larger than the original.
    content.push_back(
        {{"type", "image"},
         {"source",
          {{"type", "base64"}, {"media_type", image.media_type}, {"data", vn::base64_encode(image.bytes)}}}});
  }
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
}

// Built as JSON rather than formatted by hand, so quotes or backslashes in the URL or token are
// escaped. The returned text contains the token in readable form and needs the same care as the
// token itself.
std::string mcp_config(std::string_view url, std::string_view token) {
  vn::Json server = {
      {"type", "http"}, {"url", url}, {"headers", {{"Authorization", fmt::format("Bearer {}", token)}}}};
  vn::Json config = {{"mcpServers", {{"vn", std::move(server)}}}};
  return vn::dump_json(config);
}

}  // namespace vn_bot
