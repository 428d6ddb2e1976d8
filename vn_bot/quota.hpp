// The quota of a Claude Code account, learnt from the smallest request `claude` can make.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "vn_base/error.hpp"
#include "vn_base/json.hpp"
#include "vn_bot/turn.hpp"

namespace vn_bot {

// How long a probe may run before claude is stopped.
inline constexpr std::chrono::seconds kProbeTimeLimit{120};

// Runs claude once with `env` set and returns the first rate-limit reading it reports (a JSON
// value, null included), or an error of one text: the failed result's text, claude's standard
// error, or "no quota reported (...)". Blocks until claude has ended, at most `limit`.
vn::Result<vn::Json> probe_quota(std::string_view claude, std::span<const EnvPair> env,
                                 std::chrono::seconds limit = kProbeTimeLimit);

}  // namespace vn_bot
