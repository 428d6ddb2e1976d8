// Requests that the engine sends to the workbench: reading and writing files of its workspace,
// and asking permission before a tool call.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_engine/approver.hpp"
#include "vn_engine/client.hpp"

namespace vn_engine {

// The path a file request may use: `path` (relative to `root` unless absolute) with every
// symbolic link resolved, the last component's too, or "{} is outside the workspace {}".
vn::Result<std::filesystem::path> resolve_workspace_path(const std::filesystem::path& root,
                                                         std::string_view path);

// What the approver is shown for a permission request's "toolCall".
PermissionRequest permission_request_of(const vn::Json& tool_call);

// The outcome for the engine's options under a decision: {"outcome": "selected", "optionId"}
// or {"outcome": "cancelled"}. A one-time decision prefers the one-time option of its kind.
vn::Json permission_outcome(Decision decision, const vn::Json& options);

// The largest file fs/read_text_file reads; a larger one is answered with an error naming both
// sizes.
inline constexpr size_t kMaxTextFileBytes = 8 * 1024 * 1024;

// The result of one request of the engine (fs/read_text_file, fs/write_text_file,
// session/request_permission), or the error its reply carries. A write goes to regular files
// only: a named pipe, a device or a folder at the path is refused without waiting on it.
vn::Result<vn::Json> answer_engine_request(std::string_view method, const vn::Json& params, const Host& host);

// Answers one request of the engine and writes the reply; runs on the request's own thread,
// which it counts out of the host's handlers before the reply goes, so that the engine's next
// request finds the place free.
void serve_engine_request(const std::string& method, const vn::Json& id, const vn::Json& params,
                          const std::shared_ptr<Host>& host);

}  // namespace vn_engine
