// The zsh integration: two start-up files in the cache folder that make an interactive zsh report
// its prompts, commands, exit statuses, working folder and questions for the bot.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vn_base/error.hpp"

namespace vn_term::shell {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The variable through which a shell learns the nonce its command marks and questions must carry.
inline constexpr const char* kAskNonceVar = "VN_ASK_NONCE";

// The folder holding the integration files ("shell/zsh" in the cache folder), created and
// brought up to date (files are written only when their text differs).
vn::Result<std::filesystem::path> zsh_dir();

// The variables that switch the integration on for `program`: ZDOTDIR, VN_SHELL_INTEGRATION and,
// when this process has a ZDOTDIR, VN_USER_ZDOTDIR. Empty (and nothing touched on disk) unless the
// program's file name is exactly "zsh".
vn::Result<EnvPairs> integration_env(std::string_view program);

// The texts of the two files.
std::string_view zshenv_text();
std::string_view script_text();

}  // namespace vn_term::shell
