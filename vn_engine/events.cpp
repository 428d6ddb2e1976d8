/*
 * Turns the JSON of an engine's session/update notification into a typed AcpEvent and reads the
 * tool-call details that permission requests also need. event_of_update checks that the update is
 * an object with a text "sessionUpdate", then picks the event by that kind and fills it through
 * the small readers above it. diffs_of, command_of and subagent_of take the tool call itself, so a
 * permission request yields the same details as an event. No state is kept between calls, and
 * absent or wrongly typed members become empty values or none rather than errors.
 */
#include "vn_engine/events.hpp"

#include "vn_base/shell.hpp"

namespace vn_engine {

namespace {

std::optional<std::string> text_at(const vn::Json& doc, std::string_view pointer) {
  const vn::Json* v = vn::json_at(doc, pointer);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The "text" of a chunk's "content" object; empty for images and anything else.
std::string chunk_text(const vn::Json& update) {
  auto it = update.find("content");
  if (it == update.end() || !it->is_object()) return {};
  return vn::json_string(*it, "text");
}

std::vector<std::string> plan_entries(const vn::Json& update) {
  std::vector<std::string> entries;
  auto it = update.find("entries");
  if (it == update.end() || !it->is_array()) return entries;
  for (const auto& e : *it) {
    if (auto content = vn::json_opt_string(e, "content")) entries.push_back(std::move(*content));
  }
  return entries;
}

// The non-empty texts of a tool-call update's "content" items, one per line.
std::optional<std::string> joined_texts(const vn::Json& update) {
  auto it = update.find("content");
  if (it == update.end() || !it->is_array()) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& item : *it) {
    // Diff items are passed over here because diffs_of collects them from the same array.
    if (!item.is_object() || vn::json_string(item, "type") != "content") continue;
    auto inner = item.find("content");
    if (inner == item.end() || !inner->is_object()) continue;
    auto text = vn::json_opt_string(*inner, "text");
    if (!text || text->empty()) continue;
    // The separator goes only between kept texts: "a", "", "b" give "a\nb". With no text kept the
    // result stays none, not an empty string.
    if (out) {
      *out += '\n';
      *out += *text;
    } else {
      out = std::move(*text);
    }
  }
  return out;
}

}  // namespace

// These snake_case keys differ from the engine's "oldText" and "newText", which diffs_of reads, so
// the two forms are not interchangeable.
void to_json(vn::Json& j, const FileDiff& d) {
  j = vn::Json::object();
  j["path"] = d.path;
  j["old_text"] = d.old_text;
  j["new_text"] = d.new_text;
}

void from_json(const vn::Json& j, FileDiff& d) {
  d.path = vn::json_string(j, "path");
  d.old_text = vn::json_string(j, "old_text");
  d.new_text = vn::json_string(j, "new_text");
}

std::vector<FileDiff> diffs_of(const vn::Json& tool_call) {
  std::vector<FileDiff> diffs;
  if (!tool_call.is_object()) return diffs;
  auto it = tool_call.find("content");
  if (it == tool_call.end() || !it->is_array()) return diffs;
  for (const auto& item : *it) {
    if (!item.is_object() || vn::json_string(item, "type") != "diff") continue;
    // A missing "oldText" becomes empty, so a diff without an old text looks the same as one whose
    // old text is empty.
    diffs.push_back(FileDiff{
        .path = vn::json_string(item, "path"),
        .old_text = vn::json_string(item, "oldText"),
        .new_text = vn::json_string(item, "newText"),
    });
  }
  return diffs;
}

std::optional<std::string> command_of(const vn::Json& tool_call) {
  const vn::Json* cmd = vn::json_at(tool_call, "/rawInput/command");
  if (!cmd) return std::nullopt;
  if (cmd->is_string()) return cmd->get<std::string>();
  if (!cmd->is_array()) return std::nullopt;
  // An argument list: each argument quoted, so that the text reads back as these arguments.
  std::vector<std::string> args;
  // Parts that are not text are dropped, so ["ls", 5, "my dir"] is joined from "ls" and "my dir"
  // alone.
  for (const auto& part : *cmd) {
    if (part.is_string()) args.push_back(part.get<std::string>());
  }
  return vn::shell::join(args);
}

std::optional<std::string> subagent_of(const vn::Json& tool_call) {
  std::string label;
  // A text "subagent_type" is enough, whatever the tool is called; the tool's name is looked at
  // only without one.
  if (auto type = text_at(tool_call, "/rawInput/subagent_type")) {
    label = std::move(*type);
  } else {
    auto tool = text_at(tool_call, "/_meta/claudeCode/toolName");
    if (!tool || (*tool != "Agent" && *tool != "Task")) return std::nullopt;
    label = "subagent";
  }
  auto description = text_at(tool_call, "/rawInput/description");
  // The title stands in only when the description is absent or not text. An empty description is
  // kept and leaves the bare label; type "explorer" with description "find tests" gives "explorer:
  // find tests".
  if (!description) description = vn::json_opt_string(tool_call, "title");
  if (description && !description->empty()) return fmt::format("{}: {}", label, *description);
  return label;
}

std::optional<AcpEvent> event_of_update(const vn::Json& update) {
  if (!update.is_object()) return std::nullopt;
  auto kind = vn::json_opt_string(update, "sessionUpdate");
  if (!kind) return std::nullopt;

  if (*kind == "agent_message_chunk") return AcpEvent::MessageChunk{chunk_text(update)};
  if (*kind == "agent_thought_chunk") return AcpEvent::ThoughtChunk{chunk_text(update)};
  if (*kind == "plan") return AcpEvent::Plan{plan_entries(update)};
  if (*kind == "tool_call") {
    return AcpEvent::ToolCall{
        .id = vn::json_string(update, "toolCallId"),
        .title = vn::json_string(update, "title"),
        .kind = vn::json_string(update, "kind", "other"),
        .status = vn::json_string(update, "status", "pending"),
        .diffs = diffs_of(update),
        .command = command_of(update),
        .subagent = subagent_of(update),
    };
  }
  if (*kind == "tool_call_update") {
    const vn::Json* background = vn::json_at(update, "/rawInput/run_in_background");
    // Status and title stay optional, without the defaults a new tool call gets, so a reader can
    // tell "not sent" from a value.
    return AcpEvent::ToolCallUpdate{
        .id = vn::json_string(update, "toolCallId"),
        .status = vn::json_opt_string(update, "status"),
        .title = vn::json_opt_string(update, "title"),
        .diffs = diffs_of(update),
        .text = joined_texts(update),
        .subagent = subagent_of(update),
        .run_in_background = background && background->is_boolean() && background->get<bool>(),
    };
  }
  if (*kind == "usage_update") {
    AcpEvent::Usage usage;
    // In a JSON pointer "~1" stands for "/", so the member's name is "_claude/rateLimit". Its
    // value is copied whole, with no check of its type.
    if (const vn::Json* limit = vn::json_at(update, "/_meta/_claude~1rateLimit")) usage.rate_limit = *limit;
    usage.origin = text_at(update, "/_meta/_claude~1origin/kind");
    return usage;
  }
  return std::nullopt;
}

}  // namespace vn_engine
