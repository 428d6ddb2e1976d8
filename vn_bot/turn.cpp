#include "vn_bot/turn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

namespace vn_bot {

namespace {

// How much of claude's standard error is kept for the error text: its last lines, up to this.
constexpr size_t kStderrTail = 16 * 1024;

uint64_t count(const vn::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A whole number member of `obj`.
std::optional<int64_t> whole(const vn::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return it->get<int64_t>();
}

std::optional<uint64_t> context_window(const vn::Json& line) {
  auto it = line.find("modelUsage");
  if (it == line.end() || !it->is_object()) return std::nullopt;
  std::optional<uint64_t> window;
  for (const auto& [model, usage] : it->items()) {
    if (!usage.is_object() || !usage.contains("contextWindow")) continue;
    const vn::Json& w = usage["contextWindow"];
    if (!(w.is_number_unsigned() || (w.is_number_integer() && w.get<int64_t>() >= 0))) continue;
    window = std::max(window.value_or(0), count(usage, "contextWindow"));
  }
  return window;
}

void content_block(const vn::Json& block, std::vector<BotEvent>& out) {
  if (!block.is_object()) return;
  auto type = vn::json_opt_string(block, "type");
  if (!type) return;
  if (*type == "text") {
    auto text = vn::json_opt_string(block, "text");
    if (!text) return;
    std::string_view trimmed = vn::trim(*text);
    if (!trimmed.empty()) out.emplace_back(BotEvent::Text{std::string(trimmed)});
  } else if (*type == "tool_use") {
    auto input = block.find("input");
    out.emplace_back(
        BotEvent::ToolUse{vn::json_string(block, "name"), input == block.end() ? vn::Json() : *input});
  }
}

// The raw output lines of every turn, appended to the file VN_BOT_TRACE names.
class Trace {
 public:
  Trace() {
    auto path = vn::env_var("VN_BOT_TRACE");
    if (path) fd_.reset(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  }
  void line(std::string_view line) {
    if (!fd_) return;
    // One write per line, so that turns sharing the file never interleave inside a line.
    std::string record;
    record.reserve(line.size() + 1);
    record.append(line);
    record.push_back('\n');
    (void)vn::write_all(fd_.get(), record);
  }

 private:
  vn::Fd fd_;
};

// The last bytes of a stream, cut at a line start when older text had to go.
class Tail {
 public:
  void append(std::string_view bytes) {
    buf_.append(bytes);
    if (buf_.size() > 2 * kStderrTail) {
      buf_.erase(0, buf_.size() - kStderrTail);
      cut_ = true;
    }
  }
  std::string text() const {
    std::string_view view = buf_;
    if (view.size() > kStderrTail) {
      view.remove_prefix(view.size() - kStderrTail);
      cut_ = true;
    }
    if (cut_) {
      auto nl = view.find('\n');
      if (nl != std::string_view::npos) view.remove_prefix(nl + 1);
    }
    return std::string(vn::trim(vn::lossy_utf8(view)));
  }

 private:
  std::string buf_;
  mutable bool cut_ = false;
};

// Splits claude's standard output into lines and turns each into events on the channel.
class OutputLines {
 public:
  OutputLines(const vn::Sender<BotEvent>& events, Trace& trace) : events_(events), trace_(trace) {}

  // Feeds bytes; false once a line that is not UTF-8, or longer than vn::kMaxLineBytes, has
  // stopped the reading.
  bool feed(std::string_view bytes) {
    if (stopped_) return false;
    buf_.append(bytes);
    // Only the new bytes are searched: scan_ is where the search of the pending line stopped.
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', scan_)) != std::string::npos;) {
      if (!take(std::string_view(buf_).substr(start, nl - start))) return false;
      start = scan_ = nl + 1;
    }
    buf_.erase(0, start);
    scan_ = buf_.size();
    // The pending line may still end in a "\r" that is not part of it.
    if (buf_.size() > vn::kMaxLineBytes + 1) return stop(true);
    return true;
  }
  // End of output: a last line without a line feed still counts.
  void finish() {
    if (!stopped_ && !buf_.empty()) take(buf_);
    buf_.clear();
  }
  // Whether a line over vn::kMaxLineBytes stopped the reading.
  bool too_long() const { return too_long_; }
  // Whether a result line reported the turn failed.
  bool failed_result() const { return failed_result_; }

 private:
  bool stop(bool too_long) {
    stopped_ = true;
    too_long_ = too_long;
    buf_ = std::string();
    return false;
  }

  bool take(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > vn::kMaxLineBytes) return stop(true);
    if (!vn::is_valid_utf8(line)) return stop(false);
    trace_.line(line);
    for (auto& event : parse_line(line)) {
      if (event.get<BotEvent::SessionId>()) {
        if (session_sent_) continue;
        session_sent_ = true;
      }
      if (auto* done = event.get<BotEvent::Done>(); done && done->is_error) failed_result_ = true;
      // A receiver that is gone drops the event; the output is still read to its end.
      (void)events_.send(std::move(event));
    }
    return true;
  }

  const vn::Sender<BotEvent>& events_;
  Trace& trace_;
  std::string buf_;
  size_t scan_ = 0;
  bool session_sent_ = false;
  bool stopped_ = false;
  bool too_long_ = false;
  bool failed_result_ = false;
};

// `prompt_file` holds the system prompt addition: the bot's instructions and memories stay off
// the command line, which every local user can read in /proc.
std::vector<std::string> arguments(const TurnRequest& request, const std::filesystem::path& prompt_file) {
  std::vector<std::string> argv = {
      std::string(request.claude),
      "-p",
      "--output-format",
      "stream-json",
      "--verbose",
      "--include-partial-messages",
      "--model",
      std::string(request.model),
      "--tools",
      "Read,Glob,Grep,WebFetch,WebSearch,TodoWrite",
      "--mcp-config",
      std::string(request.mcp_config),
      "--strict-mcp-config",
      "--allowedTools",
      "mcp__vn,Read,Glob,Grep",
      // The user's own settings only: hooks and rules of the repository it works in never run.
      "--setting-sources",
      "user",
      "--append-system-prompt-file",
      prompt_file.string(),
  };
  if (request.resume) {
    argv.emplace_back("--resume");
    argv.emplace_back(*request.resume);
  }
  // The message itself goes on standard input: as text, or as one stream-JSON message when
  // images come with it.
  if (!request.images.empty()) {
    argv.emplace_back("--input-format");
    argv.emplace_back("stream-json");
  }
  return argv;
}

// Linux refuses to start a program with an argument over 128 KiB; say which one grew too long.
vn::Status check_sizes(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].size() <= kMaxArgBytes) continue;
    return vn::fail("the value of {} is too long to start claude ({} bytes, at most {})", argv[i - 1],
                    argv[i].size(), kMaxArgBytes);
  }
  return {};
}

std::string silence_text(std::chrono::milliseconds limit) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
  if (minutes > 0) return fmt::format("claude printed nothing for {} minutes and was stopped", minutes);
  return fmt::format("claude printed nothing for {} ms and was stopped", limit.count());
}

}  // namespace

std::optional<uint64_t> context_tokens(const vn::Json& usage) {
  if (!usage.is_object()) return std::nullopt;
  uint64_t sum = 0;
  for (std::string_view key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
    sum = saturating_add(sum, count(usage, key));
  if (sum == 0) return std::nullopt;
  return sum;
}

std::string retry_text(const BotEvent::Retry& retry) {
  const std::string what = retry.status ? fmt::format("API error {}", *retry.status) : "API connection error";
  if (retry.max_retries > 0)
    return fmt::format("{}, retrying ({} of {})", what, retry.attempt, retry.max_retries);
  return fmt::format("{}, retrying", what);
}

std::vector<BotEvent> parse_line(std::string_view line) {
  std::vector<BotEvent> out;
  auto parsed = vn::parse_json(line);
  if (!parsed || !parsed->is_object()) return out;
  const vn::Json& v = *parsed;
  auto type = vn::json_opt_string(v, "type");
  if (!type) return out;

  if (*type == "system") {
    if (auto id = vn::json_opt_string(v, "session_id")) out.emplace_back(BotEvent::SessionId{std::move(*id)});
    if (vn::json_opt_string(v, "subtype") == "api_retry") {
      BotEvent::Retry retry{.attempt = whole(v, "attempt").value_or(0),
                            .max_retries = whole(v, "max_retries").value_or(0),
                            .status = whole(v, "error_status")};
      out.emplace_back(retry);
    }
  } else if (*type == "assistant") {
    if (vn::json_opt_bool(v, "is_api_error_message").value_or(false)) return out;
    const vn::Json* content = vn::json_at(v, "/message/content");
    if (!content || !content->is_array()) return out;
    for (const auto& block : *content) content_block(block, out);
    if (const vn::Json* usage = vn::json_at(v, "/message/usage")) {
      if (auto tokens = context_tokens(*usage)) out.emplace_back(BotEvent::ContextTokens{*tokens});
    }
  } else if (*type == "stream_event") {
    const vn::Json* delta = vn::json_at(v, "/event/delta");
    if (!delta || !delta->is_object() || vn::json_opt_string(*delta, "type") != "text_delta") return out;
    auto text = vn::json_opt_string(*delta, "text");
    if (text && !text->empty()) out.emplace_back(BotEvent::Delta{std::move(*text)});
  } else if (*type == "result") {
    if (auto window = context_window(v)) out.emplace_back(BotEvent::ContextWindow{*window});
    out.emplace_back(
        BotEvent::Done{vn::json_string(v, "result"), vn::json_opt_bool(v, "is_error").value_or(false)});
  } else if (*type == "rate_limit_event") {
    auto it = v.find("rate_limit_info");
    if (it != v.end()) out.emplace_back(BotEvent::RateLimit{*it});
  }
  return out;
}

std::string claude_not_found_text(std::string_view claude) {
  return fmt::format("Claude Code ({}) was not found: install it from Settings -> Setup, then restart Tarrowind",
                     claude);
}

vn::Status run_turn(const TurnRequest& request, const vn::Sender<BotEvent>& events) {
  std::error_code ec;
  if (request.cwd.empty() || !std::filesystem::is_directory(std::filesystem::path(request.cwd), ec)) {
    return vn::fail("this session's folder is gone ({}): start a new session for this project", request.cwd);
  }

  // The system prompt goes to claude in a file of a private folder (0700, the file 0600), removed
  // when the turn is over.
  auto private_dir = VN_TRY_CTX(vn::TempDir::create("vendrel-bot"), "prepare the bot's system prompt");
  const std::filesystem::path prompt_file = private_dir.path() / "system-prompt.md";
  VN_TRY_CTX(vn::write_file_atomic(prompt_file, request.append_system_prompt, 0600),
             "prepare the bot's system prompt");

  vn::process::Command cmd(arguments(request, prompt_file));
  VN_TRY(check_sizes(cmd.argv));
  cmd.dir(std::filesystem::path(request.cwd));
  for (const auto& [name, value] : request.env) cmd.set_env(name, value);
  cmd.in = vn::process::Stdio::Pipe;
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Pipe;
  // claude starts MCP servers of its own; should the turn be abandoned, its whole group goes.
  cmd.new_group = true;
  cmd.stop_if_orphaned = true;

  auto spawned = vn::process::Child::spawn(cmd);
  if (!spawned) {
    if (spawned.error().is_not_found()) {
      return vn::fail(vn::Error(claude_not_found_text(request.claude)));
    }
    return vn::fail(std::move(spawned.error()).context(fmt::format("start {}", request.claude)));
  }
  vn::process::Child child = std::move(*spawned);

  Trace trace;
  OutputLines lines(events, trace);
  Tail stderr_tail;
  // Standard output ends at its end of file or at a line that is not UTF-8; only at its end does
  // a last line without a line feed count.
  bool out_stopped = false;
  vn::process::RunOptions io;
  io.input = request.images.empty() ? std::string(request.prompt)
                                    : vn::dump_json(user_message(request.prompt, request.images)) + "\n";
  io.on_stdout = [&](std::string_view bytes) {
    if (lines.feed(bytes)) return true;
    out_stopped = true;
    // A claude that writes a line without end is broken: it is stopped rather than left to
    // write into a closed pipe, or to wait for ever.
    if (lines.too_long()) child.kill(SIGKILL);
    return false;
  };
  io.on_stderr = [&](std::string_view bytes) {
    stderr_tail.append(bytes);
    return true;
  };
  io.silence = request.silence_limit;
  auto ran = vn::process::communicate(child, io);
  if (!ran) return vn::fail(std::move(ran.error()).context("wait for claude's output"));
  if (ran->timed_out) {
    if (!out_stopped) lines.finish();
    (void)events.send(BotEvent::Error{silence_text(request.silence_limit)});
    return {};
  }
  if (!out_stopped) lines.finish();
  const size_t input_size = io.input->size();
  if (lines.too_long()) {
    (void)events.send(BotEvent::Error{
        fmt::format("claude was stopped: a line of its output was over {} bytes", vn::kMaxLineBytes)});
    return {};
  }

  const vn::process::ExitStatus& status = ran->status;
  if (status.success()) {
    // A clean exit that never took the whole message did not answer it.
    if (ran->input_error) return vn::fail(std::move(*ran->input_error).context("send the message to claude"));
    if (ran->input_written < input_size)
      return vn::fail("send the message to claude: claude ended before reading it");
    return {};
  }
  // claude exits with a failure after a failed result: the result has said why, in its words.
  if (lines.failed_result()) return {};
  std::string text = stderr_tail.text();
  if (text.empty()) text = fmt::format("claude exited with {}", status.describe());
  (void)events.send(BotEvent::Error{std::move(text)});
  return {};
}

}  // namespace vn_bot
