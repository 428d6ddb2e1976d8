/*
 * Checks how an engine's JSON session updates and tool calls become typed values. The table tests
 * run JSON literals through one pure-looking step, `event_of_update`, `command_of` or
 * `subagent_of`, and compare the result with an expected value or with none. No engine or host
 * takes part and the rows share no state, so a row can be added or moved freely. Well-formed input
 * is mixed with missing members and wrong types, which must lead to a default or to no value. The
 * last test covers the stored JSON form of a `FileDiff`.
 */
#include "vn_engine/events.hpp"

#include <gtest/gtest.h>

namespace vn_engine {
namespace {

// A literal that does not parse fails the test but lets it go on with a default value. An ASSERT
// could not stand here, because it returns without a value and this function must return one.
vn::Json event_json(std::string_view text) {
  auto parsed = vn::parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : vn::Json();
}

// One row of the table; an empty `event` means that the update must yield no event at all.
struct UpdateCase {
  const char* name;
  const char* update;
  std::optional<AcpEvent> event;
};

TEST(EngineEvents, SessionUpdatesBecomeEvents) {
  using E = AcpEvent;
  // Expected events name only the fields that matter, and the rest keep their defaults. For "t2"
  // the number 3 is dropped from the command, the text block adds no diff, and a diff without
  // `oldText` gets an empty old side. In the joined texts the empty one adds no blank line, and
  // when the only text is empty, `text` stays at its default. A null rate limit is kept as a JSON
  // null, which differs from having none.
  const UpdateCase cases[] = {
      {"message chunk", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})",
       E::MessageChunk{"Hel"}},
      {"image chunk has empty text",
       R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}})",
       E::MessageChunk{""}},
      {"chunk without content", R"({"sessionUpdate":"agent_message_chunk"})", E::MessageChunk{""}},
      {"thought chunk", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})",
       E::ThoughtChunk{"hmm"}},
      {"plan keeps text entries in order",
       R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high"},{"content":""},{"status":"x"},7,{"content":"b"}]})",
       E::Plan{{"a", "", "b"}}},
      {"plan without entries", R"({"sessionUpdate":"plan"})", E::Plan{}},
      {"tool call defaults", R"({"sessionUpdate":"tool_call","toolCallId":"t1"})",
       E::ToolCall{.id = "t1", .kind = "other", .status = "pending"}},
      {"tool call with everything",
       R"({"sessionUpdate":"tool_call","toolCallId":"t2","title":"Edit a.txt","kind":"edit","status":"in_progress",
           "content":[{"type":"diff","path":"/w/a.txt","oldText":"x","newText":"y"},{"type":"content","content":{"type":"text","text":"no"}},
                      {"type":"diff","path":"/w/new.txt","newText":"fresh"}],
           "rawInput":{"command":["git","status",3],"subagent_type":"Explore","description":"find the parser"}})",
       E::ToolCall{.id = "t2",
                   .title = "Edit a.txt",
                   .kind = "edit",
                   .status = "in_progress",
                   .diffs = {{"/w/a.txt", "x", "y"}, {"/w/new.txt", "", "fresh"}},
                   .command = "git status",
                   .subagent = "Explore: find the parser"}},
      {"tool call with a wrongly typed kind falls back",
       R"({"sessionUpdate":"tool_call","toolCallId":"t3","kind":5,"status":null,"title":["x"]})",
       E::ToolCall{.id = "t3", .kind = "other", .status = "pending"}},
      {"tool call update with joined texts",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed",
           "content":[{"type":"content","content":{"type":"text","text":"line one"}},
                      {"type":"content","content":{"type":"text","text":""}},
                      {"type":"diff","path":"p","oldText":"o","newText":"n"},
                      {"type":"content","content":{"type":"text","text":"line two"}}],
           "rawInput":{"run_in_background":true}})",
       E::ToolCallUpdate{.id = "t1",
                         .status = "completed",
                         .diffs = {{"p", "o", "n"}},
                         .text = "line one\nline two",
                         .run_in_background = true}},
      {"tool call update without texts or flags",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","title":"Run","content":[{"type":"content","content":{"type":"text","text":""}}],
           "rawInput":{"run_in_background":"yes"}})",
       E::ToolCallUpdate{.id = "t1", .title = "Run"}},
      {"usage with rate limit and origin",
       R"({"sessionUpdate":"usage_update","used":5,"size":10,
           "_meta":{"_claude/rateLimit":{"status":"allowed","resetsAt":17},"_claude/origin":{"kind":"task-notification"}}})",
       E::Usage{event_json(R"({"status":"allowed","resetsAt":17})"), "task-notification"}},
      {"usage without meta", R"({"sessionUpdate":"usage_update","used":5,"size":10})", E::Usage{}},
      {"usage with a null rate limit keeps it",
       R"({"sessionUpdate":"usage_update","_meta":{"_claude/rateLimit":null}})",
       E::Usage{vn::Json(nullptr), std::nullopt}},
      {"unknown update", R"({"sessionUpdate":"available_commands_update","availableCommands":[]})",
       std::nullopt},
      {"update kind not a string", R"({"sessionUpdate":3})", std::nullopt},
      {"update not an object", R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a row expecting no event fails if an event comes back, even one
    // with empty fields.
    EXPECT_EQ(event_of_update(event_json(c.update)), c.event);
  }
}

TEST(EngineEvents, CommandOfToolCall) {
  // An array's strings are joined into one shell line, each quoted only where needed: "it's; done"
  // closes its quote, adds an escaped one and opens again. An array without strings is still a
  // command, an empty one, while an object, a bare string as input or no input gives none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"rawInput":{"command":"ls -la"}})", "ls -la"},
      {R"({"rawInput":{"command":["git","status",3]}})", "git status"},
      {R"({"rawInput":{"command":["bash","-lc","npm test"]}})", "bash -lc 'npm test'"},
      {R"({"rawInput":{"command":["git","commit","-m","it's; done"]}})", "git commit -m 'it'\\''s; done'"},
      {R"({"rawInput":{"command":[1,null]}})", ""},
      {R"({"rawInput":{"command":{"x":1}}})", std::nullopt},
      {R"({"rawInput":"ls"})", std::nullopt},
      {R"({"title":"no input"})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& [tool_call, want] : cases) {
    SCOPED_TRACE(tool_call);
    EXPECT_EQ(command_of(event_json(tool_call)), want);
  }
}

TEST(EngineEvents, SubagentOfToolCall) {
  // The name comes from a text `subagent_type`, or is "subagent" when the tool is Task or Agent.
  // The description follows it, and the title stands in only when the description is absent: an
  // empty description still hides the title, so "ignored" never shows.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"rawInput":{"subagent_type":"Explore","description":"find the parser"}})",
       "Explore: find the parser"},
      {R"({"rawInput":{"subagent_type":"Explore"},"title":"Look around"})", "Explore: Look around"},
      {R"({"rawInput":{"subagent_type":"Explore","description":""},"title":"ignored"})", "Explore"},
      {R"({"_meta":{"claudeCode":{"toolName":"Task"}},"rawInput":{"description":""}})", "subagent"},
      {R"({"_meta":{"claudeCode":{"toolName":"Agent"}},"title":"Review"})", "subagent: Review"},
      {R"({"_meta":{"claudeCode":{"toolName":"Bash"}},"title":"Run"})", std::nullopt},
      {R"({"rawInput":{"subagent_type":7},"_meta":{"claudeCode":{"toolName":"Task"}}})", "subagent"},
      {R"({"title":"plain"})", std::nullopt},
  };
  for (const auto& [tool_call, want] : cases) {
    SCOPED_TRACE(tool_call);
    EXPECT_EQ(subagent_of(event_json(tool_call)), want);
  }
}

TEST(EngineEvents, FileDiffJsonRoundTripAndLenientRead) {
  FileDiff d{"/w/a.txt", "old", "new"};
  vn::Json j = d;
  // Comparing the dumped text also pins the key order, which is that of insertion and not
  // alphabetical.
  EXPECT_EQ(vn::dump_json(j), R"({"path":"/w/a.txt","old_text":"old","new_text":"new"})");
  EXPECT_EQ(j.get<FileDiff>(), d);
  // A number for `old_text` and a missing `new_text` both read as empty strings instead of
  // throwing.
  EXPECT_EQ(event_json(R"({"path":"p","old_text":3})").get<FileDiff>(), (FileDiff{"p", "", ""}));
}

}  // namespace
}  // namespace vn_engine
