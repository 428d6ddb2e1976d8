#include "vn_engine/requests.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vn_base/fd.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"

namespace vn_engine {

namespace fs = std::filesystem;

namespace {

// The most symbolic links followed by hand at the end of a path, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// `p` with every symbolic link resolved, the last component's too, even when it points at
// something that does not exist yet (a write would create the link's target, not the link).
fs::path resolve_links(fs::path p) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) resolved = p.lexically_normal();
    auto st = fs::symlink_status(resolved, ec);
    if (ec || !fs::is_symlink(st)) return resolved;
    fs::path target = fs::read_symlink(resolved, ec);
    if (ec) return resolved;
    p = target.is_absolute() ? target : resolved.parent_path() / target;
  }
  return p.lexically_normal();
}

// Whether `path` lies in `folder`, comparing whole components (/work/ab is not in /work/a).
bool within(const fs::path& path, const fs::path& folder) {
  auto it = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// A non-negative integer written without fraction or exponent.
std::optional<uint64_t> count_param(const vn::Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::string text_param(const vn::Json& params, std::string_view key) {
  return params.is_object() ? vn::json_string(params, key) : std::string();
}

// A file over this many bytes is not read: a sparse file or a stray build artefact would
// otherwise take as much memory again, several times over once it becomes a JSON reply.
constexpr size_t kMaxReadBytes = kMaxTextFileBytes;

std::string too_large_text(uint64_t size) {
  return fmt::format("the file is {} bytes; at most {} bytes are read", size, kMaxReadBytes);
}

// The workspace as its links resolve, else as given.
fs::path workspace_of(const fs::path& root) {
  std::error_code ec;
  fs::path workspace = fs::canonical(root, ec);
  return ec ? root : workspace;
}

// Opens a path resolve_workspace_path gave: the check resolved its links, so none is left on the
// way, and the open follows none and stays beneath the workspace. A folder swapped for a link
// since the check is refused, not followed out of the workspace.
vn::Result<vn::Fd> open_resolved(const fs::path& root, const fs::path& resolved, int flags, mode_t mode = 0) {
  const fs::path workspace = workspace_of(root);
  vn::Fd dir(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return vn::fail(vn::last_os_error());
  return vn::open_beneath(dir.get(), resolved.lexically_relative(workspace), flags, mode);
}

vn::Result<std::string> read_text(const fs::path& root, const fs::path& path) {
  // Non-blocking open, so a named pipe in the workspace cannot hang the request.
  vn::Fd fd = VN_TRY(open_resolved(root, path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return vn::fail(vn::last_os_error());
  if (S_ISDIR(st.st_mode)) return vn::fail(vn::errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return vn::fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes)
    return vn::fail("{}", too_large_text(static_cast<uint64_t>(st.st_size)));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // The file may grow after the size was taken: one byte past the limit is the most ever read.
  std::string text;
  text.resize(kMaxReadBytes + 1);
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vn::fail(vn::last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxReadBytes) return vn::fail("{}", too_large_text(got));
  text.resize(got);
  if (!vn::is_valid_utf8(text)) return vn::fail("not valid UTF-8 text");
  return text;
}

// Lines from `line` (1-based; 0 means 1) on, at most `limit` of them, joined with "\n".
std::string slice_lines(std::string_view text, std::optional<uint64_t> line, std::optional<uint64_t> limit) {
  uint64_t skip = line && *line > 1 ? *line - 1 : 0;
  std::string out;
  uint64_t taken = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (limit && taken >= *limit) break;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view l = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (skip > 0) {
      --skip;
    } else {
      if (taken > 0) out += '\n';
      out += l;
      ++taken;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

vn::Result<vn::Json> read_text_file(const vn::Json& params, const Host& host) {
  fs::path path = VN_TRY(resolve_workspace_path(host.root, text_param(params, "path")));
  auto text = VN_TRY_CTX(read_text(host.root, path), "read {}", path.string());
  auto line = count_param(params, "line");
  auto limit = count_param(params, "limit");
  vn::Json result = vn::Json::object();
  result["content"] = !line && !limit ? std::move(text) : slice_lines(text, line, limit);
  return result;
}

vn::Status write_text(const fs::path& root, const fs::path& path, std::string_view content) {
  // The open does not block (a named pipe without a reader fails at once) and truncates nothing:
  // only once the file is known to be a regular one is it emptied.
  auto opened = open_resolved(root, path, O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!opened) {
    if (opened.error().cause() == vn::errno_text(ENXIO)) return vn::fail("not a regular file");
    return std::unexpected(std::move(opened.error()));
  }
  vn::Fd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return vn::fail(vn::last_os_error());
  if (!S_ISREG(st.st_mode)) return vn::fail("not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return vn::fail(vn::last_os_error());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return vn::write_all(fd.get(), content);
}

vn::Result<vn::Json> write_text_file(const vn::Json& params, const Host& host) {
  std::string content = text_param(params, "content");
  fs::path path = VN_TRY(resolve_workspace_path(host.root, text_param(params, "path")));
  VN_TRY_CTX(write_text(host.root, path, content), "write {}", path.string());
  return vn::Json();
}

// The paths a tool call names: each location's "path", then the input's path fields.
std::vector<std::string> paths_of(const vn::Json& tool_call) {
  std::vector<std::string> paths;
  if (const vn::Json* locations = vn::json_at(tool_call, "/locations"); locations && locations->is_array()) {
    for (const auto& location : *locations) {
      if (auto path = location.is_object() ? vn::json_opt_string(location, "path") : std::nullopt)
        paths.push_back(std::move(*path));
    }
  }
  for (const char* key : {"/rawInput/file_path", "/rawInput/path", "/rawInput/notebook_path"}) {
    const vn::Json* path = vn::json_at(tool_call, key);
    if (path && path->is_string()) paths.push_back(path->get<std::string>());
  }
  return paths;
}

std::optional<std::string> string_at(const vn::Json& doc, std::string_view pointer) {
  const vn::Json* v = vn::json_at(doc, pointer);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

vn::Result<vn::Json> request_permission(const vn::Json& params, const Host& host) {
  vn::Json tool_call;
  vn::Json options = vn::Json::array();
  if (params.is_object()) {
    if (auto it = params.find("toolCall"); it != params.end()) tool_call = *it;
    if (auto it = params.find("options"); it != params.end() && it->is_array()) options = *it;
  }
  PermissionRequest request = permission_request_of(tool_call);
  Decision decision = host.approver ? host.approver->decide(request) : Decision::Reject;
  vn::Json result = vn::Json::object();
  result["outcome"] = permission_outcome(decision, options);
  return result;
}

}  // namespace

vn::Result<fs::path> resolve_workspace_path(const fs::path& root, std::string_view path) {
  fs::path candidate = path.starts_with('/') ? fs::path(path) : root / fs::path(path);
  const fs::path workspace = workspace_of(root);
  fs::path resolved = resolve_links(candidate);
  if (!within(resolved, workspace)) {
    return vn::fail("{} is outside the workspace {}", resolved.string(), workspace.string());
  }
  return resolved;
}

PermissionRequest permission_request_of(const vn::Json& tool_call) {
  PermissionRequest request;
  if (tool_call.is_object()) {
    request.tool_call_id = vn::json_string(tool_call, "toolCallId");
    request.title = vn::json_string(tool_call, "title", "agent action");
    request.kind = vn::json_string(tool_call, "kind", "other");
  } else {
    request.title = "agent action";
    request.kind = "other";
  }
  request.diffs = diffs_of(tool_call);
  request.command = command_of(tool_call);
  if (tool_call.is_object()) {
    request.paths = paths_of(tool_call);
    request.url = string_at(tool_call, "/rawInput/url");
    request.tool = string_at(tool_call, "/name");
    if (!request.tool) request.tool = string_at(tool_call, "/_meta/claudeCode/toolName");
    request.skill = string_at(tool_call, "/rawInput/skill");
  }
  return request;
}

vn::Json permission_outcome(Decision decision, const vn::Json& options) {
  // The kind the decision asks for, then the one accepted in its place. A one-time approval
  // never picks a standing one while a one-time option is offered.
  std::string_view wanted, fallback;
  switch (decision) {
    case Decision::AllowOnce:
      wanted = "allow_once", fallback = "allow_always";
      break;
    case Decision::AllowAlways:
      wanted = "allow_always", fallback = "allow_once";
      break;
    case Decision::Reject:
      wanted = "reject_once", fallback = "reject_always";
      break;
  }
  auto first_of = [&](std::string_view kind) -> const vn::Json* {
    if (!options.is_array()) return nullptr;
    for (const auto& option : options) {
      if (option.is_object() && vn::json_opt_string(option, "kind") == kind) return &option;
    }
    return nullptr;
  };
  const vn::Json* chosen = first_of(wanted);
  if (!chosen) chosen = first_of(fallback);
  vn::Json outcome = vn::Json::object();
  auto id = chosen ? vn::json_opt_string(*chosen, "optionId") : std::nullopt;
  if (id) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = *id;
  } else {
    outcome["outcome"] = "cancelled";
  }
  return outcome;
}

vn::Result<vn::Json> answer_engine_request(std::string_view method, const vn::Json& params,
                                           const Host& host) {
  if (method == "fs/read_text_file") return read_text_file(params, host);
  if (method == "fs/write_text_file") return write_text_file(params, host);
  if (method == "session/request_permission") return request_permission(params, host);
  return vn::fail("method not supported: {}", method);
}

void serve_engine_request(const std::string& method, const vn::Json& id, const vn::Json& params,
                          const std::shared_ptr<Host>& host) {
  auto answer = answer_engine_request(method, params, *host);
  vn::Json reply = vn::Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  if (answer) {
    reply["result"] = std::move(*answer);
  } else {
    vn::Json error = vn::Json::object();
    error["code"] = -32603;
    error["message"] = fmt::format("{:#}", answer.error());
    reply["error"] = std::move(error);
  }
  host->handlers.fetch_sub(1);
  // An engine that has gone cannot take the reply; nothing is left to tell.
  (void)write_message(*host->input, reply);
}

}  // namespace vn_engine
