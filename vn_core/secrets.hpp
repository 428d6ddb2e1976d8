// Secrets (MCP header and variable values, OAuth states) in the desktop's Secret Service
// (GNOME Keyring, KWallet), under the service "vendrel" and an account name the caller chooses.
// Values never touch a command line or a plain file. Each call looks the service up afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vn_base/error.hpp"

namespace vn_core::secrets {

// The stored value with every trailing line feed removed (possibly the empty text), or nothing
// when there is no entry or no Secret Service answers.
std::optional<std::string> get(std::string_view account);

// Creates or replaces the entry. Failures read "keychain: " and the reason.
vn::Status set(std::string_view account, std::string_view value);

// Deletes the entry; a missing entry or an absent Secret Service is ignored.
void remove(std::string_view account);

}  // namespace vn_core::secrets
