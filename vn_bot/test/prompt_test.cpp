/*
 * Pins the exact text that vn_bot builds for claude: the system prompt with its engine list, the
 * JSON of a user message, and the MCP configuration. The prompt is laid out as header,
 * switch-dependent lines, engine list, user instructions and memories, and several tests use that
 * order by building a shorter prompt and checking only what follows it. Expected wording is
 * written out here and not taken from the code under test, so a change of wording has to be made
 * in both places. The memory test also ties the prompt's length to kMaxSystemPromptBytes.
 */
#include "vn_bot/prompt.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vn_bot::EngineEntry;
using vn_bot::PromptInput;

// Splits text at line feeds and keeps empty lines: "a\n\nb\n" gives "a", "" and "b". A final line
// feed adds no empty entry, and empty text gives an empty vector, so callers must check before
// they index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // nl gets its value in the condition before anything reads it, and start = nl + 1 steps over the
  // line feed just found.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  // Keeps a last line that has no line feed, such as "b" in "a\nb".
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Holds the name Ada and the role reviewer as fixed text, so a test that compares against it must
// pass exactly these two. The pieces are joined by the compiler without any separator: each space
// or line feed between them has to stand inside the quotes.
const char* const kHeader =
    "You are Ada, a bot inside Tarrowind. Role: reviewer.\n"
    "You talk to the user and orchestrate coding agents (engines) that work in this session's git worktree. "
    "You "
    "may take a quick look at files and use your MCP tools, but you never change files and never run skills "
    "yourself: skills, investigations and code changes go to engines, so your turns stay short and the user "
    "never "
    "waits.\n"
    "\n"
    "How to work:\n"
    "- For any task that reads or changes code, call `delegate_to_engine` once with a clear self-contained "
    "prompt, choosing the engine and model as below, and a one-line reason that names the task size and the "
    "quota "
    "you saw (e.g. \"M: two files plus a test; Claude Code has 60% left\"). Then tell the user in one or two "
    "sentences what you handed over and why. Do not wait for the result: Tarrowind will send you the "
    "engine's "
    "report when it finishes.\n"
    "- Size the task first. S: one file, mechanical or a few lines (rename, copy change, small fix with a "
    "known "
    "cause). M: a feature or bug across a few files, needs tests. L: many files or modules, design choices, "
    "unclear cause, or risky areas (auth, payments, data migrations, security). Model by size: S the fastest "
    "cheapest model, M the mid model, L the most capable one.\n"
    "- Then pick the engine by what is available: never one marked not installed or unavailable. Prefer the "
    "engine with more quota left; an engine under 20% left gets only S tasks unless it is the only one "
    "available "
    "(then use a cheaper model). Quota not reported means unknown: fine to use. If the user names an engine "
    "or "
    "model, use it.\n"
    "- Work in parallel when a task splits into independent parts (different files or areas): call "
    "`delegate_to_engine` once per part, in the same turn. The first runs in the session worktree; each "
    "further "
    "one runs at the same time in its own worktree, and Tarrowind applies its changes to the session when it "
    "finishes (you are told if they conflict). Give each part a self-contained prompt that names the files "
    "it "
    "owns; do not split work that touches the same files.\n"
    "- When you get an engine report, summarise it for the user in a few sentences (what changed, tests, "
    "anything "
    "left).\n"
    "- When the user tells you something to keep (\"remember that ...\"), call `remember`.\n"
    "- Answer short questions directly without delegating.\n"
    "- Reply in the user's language.\n";

// Expected only when `direct` is on, right after the header and before the browser or verify
// lines.
const char* const kDirect =
    "- You may act directly: for quick checks that need no code change (run the tests, git status, a "
    "script), "
    "call `run_command` yourself instead of delegating. Each command waits for the user's approval.\n";
// Expected when `browser` is on, in place of kVerify: the bot then checks a running app itself and
// does not ask an engine to do it.
const char* const kBrowser =
    "- To check something in a running app, use the browser_* tools yourself (local URLs such as "
    "http://localhost:PORT). Never type passwords, one-time codes or payment data: call "
    "`browser_request_human` "
    "with the reason and end your turn. When you find a bug, call `browser_report_issue` with the evidence. "
    "Call "
    "`browser_stop` when the browser work is done.\n";
// Expected when `browser` is off, whatever `direct` says.
const char* const kVerify =
    "- To verify a change that shows in a UI or an API, ask the engine in its prompt to check it for real: "
    "run "
    "the app locally, drive it with Playwright (headless) and read the screenshots, or call the endpoints "
    "directly "
    "and read the response back.\n";

// All sections are filled here, so this is the one test that sees their full order. Codex has no
// quota and its line must lose the whole bracket, not show an empty one.
TEST(BotSystemPrompt, LaysOutEverySectionInOrderWithTheExactWording) {
  std::vector<EngineEntry> engines = {
      {.name = "Claude Code",
       .models = {{"sonnet", "balanced"}, {"opus", "most capable"}},
       .quota = "60% left"},
      {.name = "Codex", .models = {{"gpt-5", "fast"}}},
  };
  std::vector<std::string> memories = {"The user likes short answers.", "Tests run with `make check`."};
  // The instructions carry two leading spaces and two trailing line feeds. The expected text has
  // neither: both ends are trimmed and one line feed is put back, while the line break in the
  // middle stays.
  PromptInput input{.name = "Ada",
                    .role = "reviewer",
                    .instructions = "  Always answer in English.\nNever push.\n\n",
                    .memories = memories,
                    .engines = engines,
                    .direct = true,
                    .browser = true};
  // The first piece must be made a std::string, since two C string pointers cannot be added. With
  // both switches on, kDirect and kBrowser appear and kVerify does not.
  std::string expected = std::string(kHeader) + kDirect + kBrowser +
                         "\n"
                         "Engines you can use (name: model value - description):\n"
                         "- Claude Code (60% left):\n"
                         "  - sonnet - balanced\n"
                         "  - opus - most capable\n"
                         "- Codex:\n"
                         "  - gpt-5 - fast\n"
                         "\n"
                         "The user's instructions for you (always follow):\n"
                         "Always answer in English.\nNever push.\n"
                         "\n"
                         "What you remember:\n"
                         "- The user likes short answers.\n"
                         "- Tests run with `make check`.\n";
  EXPECT_EQ(vn_bot::system_prompt(input), expected);
}

TEST(BotSystemPrompt, SwitchesChooseTheLinesBetweenHeaderAndEngines) {
  struct Case {
    bool direct, browser;
    std::string between;
  };
  // The two switches work independently: `direct` adds kDirect or nothing, and `browser` picks one
  // of kBrowser and kVerify, so there is always a line on how to check a change.
  std::vector<Case> cases = {
      {false, false, kVerify},
      {true, false, std::string(kDirect) + kVerify},
      {false, true, kBrowser},
      {true, true, std::string(kDirect) + kBrowser},
  };
  for (const auto& c : cases) {
    PromptInput input{.name = "Ada", .role = "reviewer", .direct = c.direct, .browser = c.browser};
    std::string prompt = vn_bot::system_prompt(input);
    // Without engines, instructions or memories the prompt ends with the bare engine heading, so
    // comparing the whole string also proves that the empty sections leave no headings behind.
    EXPECT_EQ(prompt, std::string(kHeader) + c.between + vn_bot::engine_list({}))
        << "direct " << c.direct << ", browser " << c.browser;
  }
}

// Only a truly empty role is replaced. Two spaces are kept as they are, which gives three spaces
// in a row before the full stop. The name "Bo {x}" shows that braces in user text come through
// literally and are not taken for format placeholders.
TEST(BotSystemPrompt, EmptyRoleReadsAsAssistantButSpacesAreKept) {
  struct Case {
    std::string role, first_line;
  };
  std::vector<Case> cases = {
      {"", "You are Bo {x}, a bot inside Tarrowind. Role: assistant."},
      {"  ", "You are Bo {x}, a bot inside Tarrowind. Role:   ."},
      {"planner", "You are Bo {x}, a bot inside Tarrowind. Role: planner."},
  };
  for (const auto& c : cases) {
    auto lines = lines_of(vn_bot::system_prompt({.name = "Bo {x}", .role = c.role}));
    // lines[0] on an empty vector would be undefined behaviour, so an empty prompt must stop the
    // test here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line);
  }
}

TEST(BotSystemPrompt, InstructionsSectionOnlyForTextThatIsNotBlank) {
  struct Case {
    std::string instructions;
    std::string tail;  // what follows the engine list
  };
  // Blank text must leave out the heading as well, hence the empty tails. In the last row the
  // indent of the second line survives, because trimming touches just the two ends of the text and
  // not each line.
  std::vector<Case> cases = {
      {"", ""},
      {" \n\t\n  ", ""},
      {"\u3000", ""},  // ideographic space is white space too
      {"   keep it short\n", "\nThe user's instructions for you (always follow):\nkeep it short\n"},
      {"line one\n  line two", "\nThe user's instructions for you (always follow):\nline one\n  line two\n"},
  };
  for (const auto& c : cases) {
    // Without instructions or memories the prompt ends at the engine list, so whatever the second
    // prompt has beyond this length is the instructions section.
    std::string base = vn_bot::system_prompt({.name = "Ada"});
    std::string prompt = vn_bot::system_prompt({.name = "Ada", .instructions = c.instructions});
    // A fatal check, because substr throws when the prompt is shorter than base.
    ASSERT_TRUE(prompt.starts_with(base)) << c.instructions;
    EXPECT_EQ(prompt.substr(base.size()), c.tail) << "instructions \"" << c.instructions << "\"";
  }
}

// Memories are not trimmed, unlike instructions: "- " followed by "  spaced  " gives three spaces
// after the dash and keeps the two at the end.
TEST(BotSystemPrompt, MemoriesAreListedAsGivenAfterTheInstructions) {
  std::vector<std::string> memories = {"  spaced  ", "{braces} stay"};
  std::string prompt =
      vn_bot::system_prompt({.name = "Ada", .instructions = "be brief", .memories = memories});
  EXPECT_TRUE(
      prompt.ends_with("\nThe user's instructions for you (always follow):\nbe brief\n"
                       "\nWhat you remember:\n-   spaced  \n- {braces} stay\n"))
      << prompt;
  // Without memories the prompt ends with the engine list.
  EXPECT_TRUE(vn_bot::system_prompt({.name = "Ada"}).ends_with(vn_bot::engine_list({})));
}

// Memories come newest first and each may be up to the store's cap: past a few dozen of them the
// prompt would outgrow what claude can be started with, and every later turn would fail.
TEST(BotSystemPrompt, TheOldestMemoriesAreLeftOutWithANoteWhenThePromptWouldPassTheLimit) {
  struct Case {
    const char* what;
    size_t count;
    size_t size;
    size_t kept;  // how many of the newest are listed
  };
  const std::string base = vn_bot::system_prompt({.name = "Ada", .instructions = "be brief"});
  // Bytes that remain for the memory lines once the prompt without memories and the section
  // heading are paid for. The subtraction is unsigned, so base and heading together must stay
  // below the limit.
  const size_t room = vn_bot::kMaxSystemPromptBytes - base.size() - std::string("\nWhat you remember:\n").size();
  // Each memory costs its size plus 3 bytes, for "- " and the line feed. At room / 4 - 3 bytes a
  // line takes room / 4, so four fit with at most 3 bytes to spare; one byte more per memory needs
  // 4 extra bytes in all and pushes out the last one. A single memory of room - 2 bytes makes a
  // line of room + 1, one too many.
  const Case cases[] = {
      {"all fit", 10, 1000, 10},
      {"exactly fill the room", 4, room / 4 - 3, 4},
      {"one byte too many for the last", 4, room / 4 - 3 + 1, 3},
      {"many long ones", 300, 2000, 0},  // counted below
      {"a single one too long for the room", 1, room - 2, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> memories;
    for (size_t i = 0; i < c.count; ++i) {
      // The number makes each memory unique, so that finding its line in the prompt proves that
      // this very memory is listed.
      std::string m = "memory " + std::to_string(i) + " ";
      // Pads with x to the exact byte size that the sums in the table rely on.
      m.resize(c.size, 'x');
      memories.push_back(std::move(m));
    }
    const std::string prompt =
        vn_bot::system_prompt({.name = "Ada", .instructions = "be brief", .memories = memories});
    EXPECT_LE(prompt.size(), vn_bot::kMaxSystemPromptBytes) << c.what;
    // The heading is expected even when no memory fits, since the note about those left out still
    // needs it.
    ASSERT_TRUE(prompt.starts_with(base + "\nWhat you remember:\n")) << c.what;
    // Counts from the newest on and stops at the first memory whose full line is not in the
    // prompt.
    size_t listed = 0;
    while (listed < memories.size() && prompt.find("- " + memories[listed] + "\n") != std::string::npos) ++listed;
    // Listed ones are a prefix of the list (the newest), never a gap.
    for (size_t i = listed; i < memories.size(); ++i)
      EXPECT_EQ(prompt.find("- " + memories[i] + "\n"), std::string::npos) << c.what << " memory " << i;
    // How many of these fit depends on kMaxSystemPromptBytes, so the row's `kept` is not read and
    // bounds are checked instead. The last of them allows less than one memory line plus 80 bytes
    // to go unused: 2000 + 3 + 80 = 2083 bytes.
    if (std::string_view(c.what) == "many long ones") {
      EXPECT_GT(listed, 30u) << c.what;
      EXPECT_LT(listed, 300u) << c.what;
      // The room is used: one more memory would not have fitted.
      EXPECT_GT(prompt.size() + memories[listed].size() + 3, vn_bot::kMaxSystemPromptBytes - 80) << c.what;
    } else {
      EXPECT_EQ(listed, c.kept) << c.what;
    }
    const size_t left = memories.size() - listed;
    if (left == 0) {
      // With nothing left out there must be no note, so the last memory's line ends the prompt.
      EXPECT_TRUE(prompt.ends_with("- " + memories.back() + "\n")) << c.what;
    } else {
      // The note has a singular form: four memories of which three are kept give "1 older memory
      // is", and larger numbers take the plural. It must be the very end of the prompt and is
      // itself counted in the size limit checked above.
      const std::string note = left == 1 ? "(1 older memory is left out: the prompt has no room for it.)\n"
                                         : "(" + std::to_string(left) +
                                               " older memories are left out: the prompt has no room for them.)\n";
      EXPECT_TRUE(prompt.ends_with(note)) << c.what << ": " << prompt.substr(prompt.size() - 100);
    }
  }
}

// The rules are tried in the order not installed, unavailable, usable. The first two end the entry
// on one line and hide its models, so the bot is not offered a model that it cannot use.
TEST(BotEngineList, FirstFittingRuleDecidesEachEngine) {
  struct Case {
    const char* what;
    EngineEntry engine;
    std::string lines;
  };
  // The first row sets every field at once and only "not installed" may show; the second drops
  // that flag, and the reason then wins over "0% left". Rows that do not set `installed` are
  // listed as usable, so it has to default to true.
  std::vector<Case> cases = {
      {"not installed wins over reason and quota",
       {.name = "Codex",
        .models = {{"m", "d"}},
        .unavailable = "out of quota",
        .quota = "0% left",
        .installed = false},
       "- Codex (not installed: do not use)\n"},
      {"unavailable wins over quota, models hidden",
       {.name = "Codex", .models = {{"m", "d"}}, .unavailable = "out of quota", .quota = "0% left"},
       "- Codex (unavailable now: out of quota; do not use)\n"},
      {"available without models", {.name = "Gemini"}, "- Gemini:\n"},
      {"available with quota, no models", {.name = "Gemini", .quota = "12% left"}, "- Gemini (12% left):\n"},
      {"models in order",
       {.name = "Claude Code", .models = {{"haiku", "fastest"}, {"opus", "most capable"}}},
       "- Claude Code:\n  - haiku - fastest\n  - opus - most capable\n"},
  };
  // Starts with a line feed, which makes the blank line between the engine section and the text
  // before it.
  const std::string head = "\nEngines you can use (name: model value - description):\n";
  for (const auto& c : cases) {
    std::vector<EngineEntry> one = {c.engine};
    EXPECT_EQ(vn_bot::engine_list(one), head + c.lines) << c.what;
  }
  // An empty list still gives the heading, and the prompt tests above count on that.
  EXPECT_EQ(vn_bot::engine_list({}), head);
}

TEST(BotUserMessage, TextBlockFirstThenOneBase64BlockPerImage) {
  struct Case {
    std::string text;
    std::vector<vn_bot::Image> images;
    std::string json;
  };
  // The text block is there even for empty text. The zero byte is built with std::string(1, '\0')
  // because a plain "\0" literal would convert to an empty string. One byte encodes to two
  // characters plus two padding signs, while three bytes fill a group of four with no padding.
  std::vector<Case> cases = {
      {"", {}, R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]}})"},
      {"look \"here\"",
       {{"image/png", std::string(1, '\0')}, {"image/jpeg", "\xff\xd8\xff"}},
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"look \"here\""},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}}]}})"},
  };
  // Comparing the dumped text and not the parsed values also pins the order of keys and the
  // compact form.
  for (const auto& c : cases) EXPECT_EQ(vn::dump_json(vn_bot::user_message(c.text, c.images)), c.json);
}

// The server key "vn" matters beyond this string: claude builds tool names from it, as in
// mcp__vn__remember, so another key would rename every tool.
TEST(BotMcpConfig, PointsAtTheEndpointWithTheBearerToken) {
  EXPECT_EQ(vn_bot::mcp_config("http://127.0.0.1:4100/mcp/bot-7", "tok123"),
            R"({"mcpServers":{"vn":{"type":"http","url":"http://127.0.0.1:4100/mcp/bot-7",)"
            R"("headers":{"Authorization":"Bearer tok123"}}}})");
}

// Quotes, a backslash and a line feed would break the JSON if they were pasted in unescaped.
// Parsing the text back and comparing the values proves that they are escaped and arrive
// unchanged.
TEST(BotMcpConfig, EscapesWhatTheUrlAndTokenHold) {
  std::string text = vn_bot::mcp_config("http://h/\"x\"\\", "a\"b\nc");
  auto parsed = vn::parse_json_strict(text);
  ASSERT_TRUE(parsed) << text;
  // The line feed of the token must appear as an escape sequence, which keeps the configuration on
  // one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ((*parsed)["mcpServers"]["vn"]["url"], "http://h/\"x\"\\");
  EXPECT_EQ((*parsed)["mcpServers"]["vn"]["headers"]["Authorization"], "Bearer a\"b\nc");
}

}  // namespace
