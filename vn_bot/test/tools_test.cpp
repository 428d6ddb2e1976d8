/*
 * Pins down the tool list the bot offers: which tools each pair of switches yields, in which
 * order, and the JSON schema of their arguments. Many checks compare key order or the exact dumped
 * text, so they rely on vn::Json keeping keys in insertion order, and a moved or added key fails
 * them even where the meaning stays the same. The schema tests build a list once and pick single
 * tools out of it by name.
 */
#include "vn_bot/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> names(const vn::Json& tools) {
  std::vector<std::string> out;
  // A tool without a name adds an empty string, so it keeps its place in the list and shows up in
  // the comparison.
  for (const auto& t : tools) out.push_back(t.value("name", ""));
  return out;
}

std::vector<std::string> keys(const vn::Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// The result refers into `tools`, so the list must outlive it; callers keep it in a variable for
// that reason. For an unknown name the test is marked as failed and a shared null value is
// returned, since a reference needs something to refer to.
const vn::Json& find(const vn::Json& tools, std::string_view name) {
  for (const auto& t : tools) {
    if (t["name"] == name) return t;
  }
  static const vn::Json none;
  ADD_FAILURE() << "no tool " << name;
  return none;
}

const std::vector<std::string> kCore = {"delegate_to_engine", "get_session", "remember", "ask_user"};
const std::vector<std::string> kBrowserTools = {"browser_navigate",     "browser_click", "browser_type",
                                           "browser_read_page",    "browser_check", "browser_request_human",
                                           "browser_report_issue", "browser_stop"};

TEST(BotTools, SwitchesChooseWhichToolsAndWhere) {
  // Takes the first list by value, so kCore itself stays unchanged.
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    bool browser, direct;
    std::vector<std::string> names;
  };
  // The order counts too: with both switches on, run_command stands between the core and the
  // browser tools, 4 + 1 + 8 = 13 names.
  std::vector<Case> cases = {
      {false, false, kCore},
      {false, true, join(kCore, {"run_command"})},
      {true, false, join(kCore, kBrowserTools)},
      {true, true, join(join(kCore, {"run_command"}), kBrowserTools)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(vn_bot::tools(c.browser, c.direct)), c.names)
        << "browser " << c.browser << ", direct " << c.direct;
  }
  EXPECT_EQ(names(vn::Json(vn_bot::browser_tools())), kBrowserTools);
}

TEST(BotTools, EveryToolHasNameDescriptionAndSchemaInThatOrder) {
  // Both switches are on because that list holds every tool the other combinations give.
  for (const auto& tool : vn_bot::tools(true, true)) {
    SCOPED_TRACE(tool.value("name", ""));
    EXPECT_EQ(keys(tool), (std::vector<std::string>{"name", "description", "inputSchema"}));
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    // A tool may leave out "required", as get_session does; the empty array used in its place
    // makes the loop below run zero times.
    const auto& schema = tool["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_TRUE(schema["properties"].is_object());
    // Every required name is a property of the tool.
    for (const auto& r : schema.value("required", vn::Json::array()))
      EXPECT_TRUE(schema["properties"].contains(r));
    for (const auto& [arg, spec] : schema["properties"].items()) {
      std::vector<std::string> k = keys(spec);
      EXPECT_EQ(k.front(), "type") << arg;
    }
  }
}

// In JSON Schema a missing "required" and an empty one both mean that no argument is needed, so
// the whole text is compared to keep the two forms apart.
TEST(BotTools, SchemasWithoutArgumentsDifferInTheirRequiredKey) {
  vn::Json all = vn_bot::tools(true, false);
  EXPECT_EQ(vn::dump_json(find(all, "get_session")["inputSchema"]), R"({"type":"object","properties":{}})");
  for (const char* name : {"browser_read_page", "browser_check", "browser_stop"}) {
    EXPECT_EQ(vn::dump_json(find(all, name)["inputSchema"]),
              R"({"type":"object","properties":{},"required":[]})")
        << name;
  }
}

TEST(BotTools, DelegateToEngineSchema) {
  vn::Json all = vn_bot::tools(false, false);
  const vn::Json& schema = find(all, "delegate_to_engine")["inputSchema"];
  EXPECT_EQ(keys(schema), (std::vector<std::string>{"type", "properties", "required"}));
  EXPECT_EQ(keys(schema["properties"]),
            (std::vector<std::string>{"engine", "model", "prompt", "reason", "autopilot", "worktree"}));
  // Four of the six properties are required; a call may leave out autopilot and worktree.
  EXPECT_EQ(schema["required"], vn::Json({"engine", "model", "prompt", "reason"}));
  EXPECT_EQ(
      vn::dump_json(schema["properties"]["engine"]),
      R"({"type":"string","description":"Engine name from your list, e.g. \"Claude Code\" or \"Codex\""})");
  EXPECT_EQ(schema["properties"]["autopilot"]["type"], "boolean");
  const vn::Json& worktree = schema["properties"]["worktree"];
  EXPECT_EQ(keys(worktree), (std::vector<std::string>{"type", "enum", "description"}));
  EXPECT_EQ(worktree["enum"], vn::Json({"auto", "shared", "own"}));
  EXPECT_FALSE(worktree.contains("default"));
}

TEST(BotTools, ArgumentsWithoutDescriptionCarryOnlyTheirType) {
  struct Case {
    const char* tool;
    std::string properties;
    std::string required;
  };
  // The whole "properties" text is compared, so a description added to any of these arguments
  // fails its case. The `reason` of run_command is the one argument here that has one.
  std::vector<Case> cases = {
      {"remember", R"({"text":{"type":"string"}})", R"(["text"])"},
      {"ask_user", R"({"question":{"type":"string"}})", R"(["question"])"},
      {"run_command",
       R"({"command":{"type":"string"},"reason":{"type":"string","description":"One line: why"}})",
       R"(["command","reason"])"},
      {"browser_navigate", R"({"url":{"type":"string"}})", R"(["url"])"},
      {"browser_type", R"({"field":{"type":"string"},"text":{"type":"string"}})", R"(["field","text"])"},
      {"browser_report_issue", R"({"summary":{"type":"string"},"evidence":{"type":"string"}})",
       R"(["summary","evidence"])"},
  };
  vn::Json all = vn_bot::tools(true, true);
  for (const auto& c : cases) {
    const vn::Json& schema = find(all, c.tool)["inputSchema"];
    EXPECT_EQ(vn::dump_json(schema["properties"]), c.properties) << c.tool;
    EXPECT_EQ(vn::dump_json(schema["required"]), c.required) << c.tool;
  }
}

TEST(BotObjectSchema, KeepsPropertiesAndRequiredAsGiven) {
  // "z" goes in before "a", so an object that sorted its keys would fail the check. "a" is left
  // out of the required list to show that being a property does not make an argument required.
  vn::Json props = vn::Json::object();
  props["z"] = {{"type", "string"}};
  props["a"] = {{"type", "boolean"}};
  EXPECT_EQ(
      vn::dump_json(vn_bot::object_schema(props, {"z"})),
      R"({"type":"object","properties":{"z":{"type":"string"},"a":{"type":"boolean"}},"required":["z"]})");
}

}  // namespace
