/*
 * Gives the bot's tests their shared plumbing: readable event printing, paths to the `claude`
 * programs, small file helpers and a scripted model server run under node. FakeModel::start writes
 * the script into a temporary folder, spawns the server and returns once the server has printed
 * its address; the server's log in that same folder is what requests() parses later. claude_env
 * then points a `claude` process at that address. The paths hang off source_dir(), so either
 * VN_SOURCE_DIR or the working directory must be the root of the source tree.
 */
#include "support/bot_support.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "vn_base/fd.hpp"

namespace vn_bot {

void PrintTo(const BotEvent& event, std::ostream* os) {
  // The branches are picked at compile time, so each one touches only members its own type has. An
  // alternative without a branch would still compile and print nothing.
  std::visit(
      [os](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, BotEvent::SessionId>) *os << "SessionId(" << e.id << ")";
        if constexpr (std::is_same_v<T, BotEvent::Text>) *os << "Text(" << e.text << ")";
        if constexpr (std::is_same_v<T, BotEvent::ToolUse>)
          *os << "ToolUse(" << e.name << ", " << vn::dump_json(e.input) << ")";
        if constexpr (std::is_same_v<T, BotEvent::Done>)
          *os << "Done(" << e.text << ", " << e.is_error << ")";
        if constexpr (std::is_same_v<T, BotEvent::Error>) *os << "Error(" << e.text << ")";
        if constexpr (std::is_same_v<T, BotEvent::Delta>) *os << "Delta(" << e.text << ")";
        if constexpr (std::is_same_v<T, BotEvent::RateLimit>)
          *os << "RateLimit(" << vn::dump_json(e.info) << ")";
        if constexpr (std::is_same_v<T, BotEvent::ContextTokens>) *os << "ContextTokens(" << e.tokens << ")";
        if constexpr (std::is_same_v<T, BotEvent::ContextWindow>) *os << "ContextWindow(" << e.tokens << ")";
      },
      event.value);
}

}  // namespace vn_bot

namespace vn_bot_test {

namespace {

}  // namespace

std::filesystem::path source_dir() {
  auto dir = vn::env_var("VN_SOURCE_DIR");
  return dir ? std::filesystem::path(*dir) : std::filesystem::current_path();
}

std::filesystem::path fake_claude() {
  return source_dir() / "vn_bot/test/fake_bin/claude";
}

std::filesystem::path real_claude() {
  return source_dir() / "tests/node/node_modules/.bin/claude";
}

std::vector<vn_bot::BotEvent> drain(vn::Receiver<vn_bot::BotEvent>& rx) {
  std::vector<vn_bot::BotEvent> out;
  while (auto event = rx.try_recv()) out.push_back(std::move(*event));
  return out;
}

// An unreadable file gives an empty string, so a caller that must tell a missing file from an
// empty one has to check for it separately.
std::string read_text(const std::filesystem::path& path) {
  auto text = vn::read_file(path);
  return text ? *text : std::string();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> read_fields(const std::filesystem::path& path) {
  std::vector<std::string> fields;
  std::string text = read_text(path);
  size_t start = 0;
  // A field counts once a NUL closes it: "a\0\0" gives "a" and an empty field, while text after
  // the last NUL is dropped.
  for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
    fields.push_back(text.substr(start, nul - start));
  return fields;
}

vn::Result<std::unique_ptr<FakeModel>> FakeModel::start(const vn::Json& script) {
  // The constructor is private, which std::make_unique cannot get past.
  std::unique_ptr<FakeModel> model(new FakeModel());
  model->dir_ = VN_TRY(vn::TempDir::create("fake-model"));
  auto script_path = model->dir_.path() / "script.json";
  write_text(script_path, vn::dump_json(script));
  vn::process::Command cmd({"node", (source_dir() / "tests/fake_model/fake_model.mjs").string(), "--script",
                            script_path.string(), "--log", (model->dir_.path() / "requests.jsonl").string()});
  cmd.err = vn::process::Stdio::Inherit;
  model->child_ = VN_TRY_CTX(vn::process::Child::spawn(cmd), "start the fake model server");

  // The first line names the address; give node a generous while to print it.
  vn::Fd out = model->child_.take_stdout();
  // A timeout or an unexpected line returns early and destroys the model, so the destructor stops
  // the server that is already running.
  auto line = VN_TRY_CTX(vn::read_line_within(out.get(), std::chrono::seconds(30)),
                         "the fake model server did not say where it listens");
  constexpr std::string_view prefix = "listening ";
  if (!line.starts_with(prefix)) return vn::fail("unexpected first line of the fake model server: {}", line);
  model->url_ = line.substr(prefix.size());
  return model;
}

FakeModel::~FakeModel() {
  // The signal comes first because the wait would otherwise last as long as the server does. Both
  // run before the members are destroyed, so the server has ended by the time dir_ goes.
  child_.kill(SIGTERM);
  (void)child_.wait();
}

std::vector<vn::Json> FakeModel::requests() const {
  std::vector<vn::Json> out;
  std::istringstream lines(read_text(dir_.path() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // A line that does not parse is skipped, such as a last one the server is still writing.
    if (auto v = vn::parse_json(line)) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<vn::Json> FakeModel::message_requests() const {
  std::vector<vn::Json> out;
  // The loop keeps the returned vector alive, and nobody else holds it, so its elements can be
  // moved out.
  for (auto& r : requests()) {
    if (vn::json_string(r, "path") == "/v1/messages") out.push_back(std::move(r));
  }
  return out;
}

std::vector<vn_bot::EnvPair> claude_env(const FakeModel& model, const std::filesystem::path& home) {
  return {
      {"HOME", home.string()},
      {"ANTHROPIC_BASE_URL", model.url()},
      {"ANTHROPIC_API_KEY", "sk-test-offline"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"IS_SANDBOX", "1"},
      // The account's own settings never leak in from the machine running the tests.
      {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
  };
}

}  // namespace vn_bot_test
