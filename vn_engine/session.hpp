// What the workbench reads from an engine's session: its models, and how long a prompt may take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn_base/json.hpp"

namespace vn_engine {

// One model an engine offers for a session; a member the engine did not give is empty.
struct ModelOption {
  std::string value;
  std::string name;
  std::string description;

  bool operator==(const ModelOption&) const = default;
};

// {"value", "name", "description"}; reading is lenient: a missing or non-text member is empty.
void to_json(vn::Json& j, const ModelOption& m);
void from_json(const vn::Json& j, ModelOption& m);

// The models of a session/new result: the "model" configuration option's choices, else
// /models/availableModels, else none.
std::vector<ModelOption> model_options(const vn::Json& session);

// The "modelId" of /models/availableModels that best fits `wanted` (equal ignoring case, else
// containing it in its id or name).
std::optional<std::string> pick_model(const vn::Json& session, std::string_view wanted);

// Seconds a prompt may take: VN_PROMPT_TIMEOUT_SECS when it is a plain decimal number, else
// 43200 (twelve hours).
uint64_t prompt_timeout();

}  // namespace vn_engine
