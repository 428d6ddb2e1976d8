#include "vn_bot/turn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <limits>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/process.hpp"
#include "vn_base/text.hpp"

namespace vn_bot {

namespace {

// How much of claude's standard error is kept for the error text: its last lines, up to this.
constexpr size_t kStderrTail = 16 * 1024;
constexpr size_t kReadBuffer = 8192;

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

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void set_nonblocking(const vn::Fd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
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

  // Feeds bytes; false once a line that is not UTF-8 has stopped the reading.
  bool feed(std::string_view bytes) {
    buf_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!take(std::string_view(buf_).substr(start, nl - start))) return false;
    }
    buf_.erase(0, start);
    return true;
  }
  // End of output: a last line without a line feed still counts.
  void finish() {
    if (!stopped_ && !buf_.empty()) take(buf_);
    buf_.clear();
  }

 private:
  bool take(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!vn::is_valid_utf8(line)) {
      stopped_ = true;
      buf_.clear();
      return false;
    }
    trace_.line(line);
    for (auto& event : parse_line(line)) {
      if (event.get<BotEvent::SessionId>()) {
        if (session_sent_) continue;
        session_sent_ = true;
      }
      // A receiver that is gone drops the event; the output is still read to its end.
      (void)events_.send(std::move(event));
    }
    return true;
  }

  const vn::Sender<BotEvent>& events_;
  Trace& trace_;
  std::string buf_;
  bool session_sent_ = false;
  bool stopped_ = false;
};

enum class Drain { Empty, End, Stopped };

// Reads what a non-blocking pipe holds now: Empty when it has nothing more for the moment, End at
// its end of file, Stopped on a read error or when the sink refuses more.
Drain read_available(const vn::Fd& fd, const std::function<bool(std::string_view)>& sink) {
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return Drain::Stopped;
      continue;
    }
    if (n == 0) return Drain::End;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? Drain::Empty : Drain::Stopped;
  }
}

std::vector<std::string> arguments(const TurnRequest& request) {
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
      "--append-system-prompt",
      std::string(request.append_system_prompt),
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
    if (argv[i - 1] == "--append-system-prompt") {
      return vn::fail(
          "the bot's system prompt is too long to start claude ({} bytes, at most {}): remove some of the "
          "bot's "
          "memories or shorten its instructions",
          argv[i].size(), kMaxArgBytes);
    }
    return vn::fail("the value of {} is too long to start claude ({} bytes, at most {})", argv[i - 1],
                    argv[i].size(), kMaxArgBytes);
  }
  return {};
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

std::vector<BotEvent> parse_line(std::string_view line) {
  std::vector<BotEvent> out;
  auto parsed = vn::parse_json(line);
  if (!parsed || !parsed->is_object()) return out;
  const vn::Json& v = *parsed;
  auto type = vn::json_opt_string(v, "type");
  if (!type) return out;

  if (*type == "system") {
    if (auto id = vn::json_opt_string(v, "session_id")) out.emplace_back(BotEvent::SessionId{std::move(*id)});
  } else if (*type == "assistant") {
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

vn::Status run_turn(const TurnRequest& request, const vn::Sender<BotEvent>& events) {
  std::error_code ec;
  if (request.cwd.empty() || !std::filesystem::is_directory(std::filesystem::path(request.cwd), ec)) {
    return vn::fail("this session's folder is gone ({}): start a new session for this project", request.cwd);
  }

  vn::process::Command cmd(arguments(request));
  VN_TRY(check_sizes(cmd.argv));
  cmd.dir(std::filesystem::path(request.cwd));
  for (const auto& [name, value] : request.env) cmd.set_env(name, value);
  cmd.in = vn::process::Stdio::Pipe;
  cmd.out = vn::process::Stdio::Pipe;
  cmd.err = vn::process::Stdio::Pipe;
  // claude starts MCP servers of its own; should the turn be abandoned, its whole group goes.
  cmd.new_group = true;

  auto spawned = vn::process::Child::spawn(cmd);
  if (!spawned) {
    if (spawned.error().is_not_found()) {
      return vn::fail(
          "Claude Code ({}) was not found: install it from Settings -> Setup, then restart Tarrowind",
          request.claude);
    }
    return vn::fail(std::move(spawned.error()).context(fmt::format("start {}", request.claude)));
  }
  vn::process::Child child = std::move(*spawned);
  vn::Fd in = child.take_stdin();
  vn::Fd out = child.take_stdout();
  vn::Fd err = child.take_stderr();
  if (!out) return vn::fail("no stdout");

  std::string input = request.images.empty()
                          ? std::string(request.prompt)
                          : vn::dump_json(user_message(request.prompt, request.images)) + "\n";
  size_t written = 0;
  std::optional<vn::Error> write_error;
  if (input.empty()) in.reset();
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);
  // Tells when claude itself has exited, so that a descendant still holding its pipes open
  // cannot keep the turn waiting.
  vn::Fd exited(pidfd_open(child.pid()));

  Trace trace;
  OutputLines lines(events, trace);
  Tail stderr_tail;
  auto on_out = [&](std::string_view bytes) { return lines.feed(bytes); };
  auto on_err = [&](std::string_view bytes) {
    stderr_tail.append(bytes);
    return true;
  };
  // Standard output ends at its end of file, a read error or a line that is not UTF-8; only at
  // its end does a last line without a line feed count.
  auto close_out = [&](bool at_end) {
    if (at_end) lines.finish();
    out.reset();
  };

  while (out || err) {
    pollfd fds[4];
    nfds_t n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_exit = -1;
    if (in) i_in = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    if (out) i_out = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) i_err = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    if (exited) i_exit = static_cast<int>(n), fds[n++] = {exited.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return vn::fail(vn::last_os_error().context("wait for claude's output"));
    }
    auto ready = [&](int i) { return i >= 0 && fds[i].revents != 0; };

    if (ready(i_in)) {
      ssize_t w = ::write(in.get(), input.data() + written, std::min<size_t>(input.size() - written, 65536));
      if (w >= 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) in.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        write_error = vn::last_os_error();
        in.reset();
      }
    }
    if (ready(i_out)) {
      char buf[kReadBuffer];
      ssize_t r = ::read(out.get(), buf, sizeof buf);
      if (r > 0) {
        if (!lines.feed(std::string_view(buf, static_cast<size_t>(r)))) close_out(false);
      } else if (r == 0) {
        close_out(true);
      } else if (errno != EINTR && errno != EAGAIN) {
        close_out(false);
      }
    }
    if (ready(i_err)) {
      char buf[kReadBuffer];
      ssize_t r = ::read(err.get(), buf, sizeof buf);
      if (r > 0)
        stderr_tail.append(std::string_view(buf, static_cast<size_t>(r)));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        err.reset();
    }
    if (ready(i_exit)) {
      // claude has exited: what it wrote is in the pipes; take that and stop listening.
      exited.reset();
      in.reset();
      if (out) close_out(read_available(out, on_out) != Drain::Stopped);
      if (err) {
        read_available(err, on_err);
        err.reset();
      }
    }
  }
  in.reset();

  auto status = child.wait();
  if (!status) return vn::fail(std::move(status.error()));
  if (status->success()) {
    // A clean exit that never took the whole message did not answer it.
    if (write_error) return vn::fail(std::move(*write_error).context("send the message to claude"));
    if (written < input.size()) return vn::fail("send the message to claude: claude ended before reading it");
    return {};
  }
  std::string text = stderr_tail.text();
  if (text.empty()) text = fmt::format("claude exited with {}", status->describe());
  (void)events.send(BotEvent::Error{std::move(text)});
  return {};
}

}  // namespace vn_bot
