// What the bot's context control and the conversation read about a session's bot conversation:
// the brief a restarted conversation begins with, and the context size kept in settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_core/store.hpp"

namespace vendrel::agents::context {

// The brief of a session for a bot conversation that starts over: a heading, the task's first
// line, the branch (or the plain folder) and the latest engine run. Never fails: what cannot be
// read is left out.
std::string session_brief(const vn_core::store::Store& store, int64_t session,
                          const std::vector<vn_core::store::Message>& messages);

// A setting read as a plain unsigned decimal (an optional leading "+", digits only, fitting 64
// bits); nothing when missing, unreadable or malformed.
std::optional<uint64_t> kv_u64(const vn_core::store::Store& store, std::string_view key);

// The bot's context size of a session: "ctx:{session}".
std::optional<uint64_t> context_tokens(const vn_core::store::Store& store, int64_t session);

// "999", then thousands rounded half up: "1k" for 1499, "2k" for 1500.
std::string token_label(uint64_t tokens);

}  // namespace vendrel::agents::context
