/*
 * Runs an engine's session through JSON requests: the handshake, opening a session, choosing its
 * mode and model, sending prompts and cancelling them. The AcpClient methods that expect an answer
 * build a params object, hand it to request() with a time limit and read the few members they need
 * from the result. Nothing here keeps the session/new result: the caller gets it from new_session
 * and passes it back to set_mode, set_model and model_options, which search it for what the engine
 * offers. The helpers treat that JSON leniently, so a missing or oddly typed member means "not
 * offered".
 */
#include "vn_engine/session.hpp"

#include <charconv>
#include <cstdlib>

#include "vn_base/text.hpp"
#include "vn_engine/client.hpp"

namespace vn_engine {

namespace {

using namespace std::chrono_literals;

// Bounds session/new alone; mode, model and option changes use the shorter limit below.
constexpr auto kSessionTimeout = 180s;
constexpr auto kSettingTimeout = 30s;
constexpr uint64_t kDefaultPromptTimeout = 43200;

// The first object of `list` whose "id" is exactly `id`.
const vn::Json* find_by_id(const vn::Json* list, std::string_view id) {
  // A null list is accepted so that callers can pass a lookup that found nothing straight in.
  if (!list || !list->is_array()) return nullptr;
  for (const auto& item : *list) {
    // An "id" that is not text gives an empty optional, which equals no string, so {"id":7} is
    // passed over.
    if (item.is_object() && vn::json_opt_string(item, "id") == id) return &item;
  }
  return nullptr;
}

// The "model" configuration option's non-empty "options" array, if the session has one.
const vn::Json* model_config_options(const vn::Json& session) {
  if (!session.is_object()) return nullptr;
  auto config = session.find("configOptions");
  if (config == session.end()) return nullptr;
  // Only the first option with this id counts; a second "model" is not tried even when the first
  // has no options array.
  const vn::Json* model = find_by_id(&*config, "model");
  if (!model) return nullptr;
  auto options = model->find("options");
  if (options == model->end() || !options->is_array()) return nullptr;
  // Points into `session`, so it holds only while that value lives unchanged.
  return &*options;
}

std::string lower_text(const vn::Json& obj, std::string_view key) {
  return vn::to_lower(vn::json_string(obj, key));
}

// The first object of `list` whose `id_key` equals `wanted` ignoring case, else the first whose
// `id_key` or "name" contains it.
const vn::Json* best_match(const vn::Json& list, std::string_view id_key, std::string_view wanted) {
  // Two passes, so that an exact id wins wherever it stands: for "opus" in [opus-fast, opus] the
  // first pass takes the second entry, where a single mixed pass would stop at opus-fast. An empty
  // `wanted` normally falls to the second pass, where it is contained in the first entry.
  std::string want = vn::to_lower(wanted);
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto id = vn::json_opt_string(item, id_key);
    if (id && vn::to_lower(*id) == want) return &item;
  }
  for (const auto& item : list) {
    // The hit may come from "name" alone, so the entry can lack a usable id and callers must check
    // for one.
    if (lower_text(item, id_key).find(want) != std::string::npos ||
        lower_text(item, "name").find(want) != std::string::npos)
      return &item;
  }
  return nullptr;
}

}  // namespace

void to_json(vn::Json& j, const ModelOption& m) {
  j = vn::Json::object();
  j["value"] = m.value;
  j["name"] = m.name;
  j["description"] = m.description;
}

void from_json(const vn::Json& j, ModelOption& m) {
  m.value = vn::json_string(j, "value");
  m.name = vn::json_string(j, "name");
  m.description = vn::json_string(j, "description");
}

std::vector<ModelOption> model_options(const vn::Json& session) {
  std::vector<ModelOption> out;
  if (const vn::Json* options = model_config_options(session); options && !options->empty()) {
    // No entry is filtered out: one that is not an object still yields an option, with all three
    // members empty.
    for (const auto& o : *options) {
      out.push_back(
          {vn::json_string(o, "value"), vn::json_string(o, "name"), vn::json_string(o, "description")});
    }
    return out;
  }
  const vn::Json* models = vn::json_at(session, "/models/availableModels");
  if (models && models->is_array()) {
    for (const auto& m : *models) {
      out.push_back(
          {vn::json_string(m, "modelId"), vn::json_string(m, "name"), vn::json_string(m, "description")});
    }
  }
  return out;
}

std::optional<std::string> pick_model(const vn::Json& session, std::string_view wanted) {
  const vn::Json* models = vn::json_at(session, "/models/availableModels");
  if (!models || !models->is_array()) return std::nullopt;
  const vn::Json* chosen = best_match(*models, "modelId", wanted);
  if (!chosen) return std::nullopt;
  // An entry that matched by name but has no text "modelId" ends the search with nothing; later
  // entries are not tried.
  return vn::json_opt_string(*chosen, "modelId");
}

uint64_t prompt_timeout() {
  const char* raw = std::getenv("VN_PROMPT_TIMEOUT_SECS");
  if (!raw) return kDefaultPromptTimeout;
  std::string_view text(raw);
  if (!vn::is_valid_utf8(text)) return kDefaultPromptTimeout;
  // std::from_chars takes no plus sign, so one is removed here; a second one fails the digit check
  // below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultPromptTimeout;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultPromptTimeout;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow lands here: 18446744073709551615 is accepted, while one more is out of range and
  // gives the default. "0" is a valid limit of no time at all.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultPromptTimeout;
  return value;
}

vn::Result<vn::Json> AcpClient::initialize(std::chrono::seconds limit) {
  vn::Json params = vn::Json::object();
  params["protocolVersion"] = 1;
  // These flags invite the file requests that answer_engine_request serves, so the two must change
  // together.
  vn::Json fs = vn::Json::object();
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  vn::Json caps = vn::Json::object();
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  params["clientCapabilities"] = std::move(caps);
  vn::Json info = vn::Json::object();
  info["name"] = "vendrel";
  info["version"] = "0.2.0";
  params["clientInfo"] = std::move(info);
  auto answer = request("initialize", std::move(params), limit);
  // Only a time-out is reworded, and it keeps its kind for callers that test it; other errors pass
  // through as request() made them.
  if (!answer && answer.error().kind() == vn::ErrorKind::Timeout) {
    return std::unexpected(vn::Error(
        fmt::format("initialize: the engine did not answer within {} s", limit.count()), vn::ErrorKind::Timeout));
  }
  return answer;
}

vn::Result<std::pair<std::string, vn::Json>> AcpClient::new_session(const std::filesystem::path& cwd,
                                                                    const std::vector<vn::Json>& servers,
                                                                    const vn::Json& meta) {
  std::string folder = cwd.string();
  // JSON text is UTF-8, and a folder name with replaced bytes would mean another folder, so it is
  // refused before anything is sent.
  if (!vn::is_valid_utf8(folder)) {
    return vn::fail("the workspace folder {} is not valid UTF-8 text", vn::lossy_utf8(folder));
  }
  vn::Json params = vn::Json::object();
  params["cwd"] = std::move(folder);
  params["mcpServers"] = vn::Json::array();
  for (const auto& s : servers) params["mcpServers"].push_back(s);
  if (meta.is_object()) params["_meta"] = meta;
  vn::Json session = VN_TRY(request("session/new", std::move(params), kSessionTimeout));

  auto id = vn::json_opt_string(session, "sessionId");
  if (!id) return vn::fail("no sessionId");
  if (find_by_id(vn::json_at(session, "/modes/availableModes"), "default")) {
    // The answer is dropped: a refusal or time-out does not fail new_session, though it can delay
    // it by up to 30 s.
    vn::Json mode = vn::Json::object();
    mode["sessionId"] = *id;
    mode["modeId"] = "default";
    (void)request("session/set_mode", std::move(mode), kSettingTimeout);
  }
  return std::pair{std::move(*id), std::move(session)};
}

bool AcpClient::set_mode(std::string_view session_id, const vn::Json& session, std::string_view mode_id) {
  // False here means that nothing was sent; false from the last line means that the engine refused
  // or did not answer. Callers cannot tell the two apart.
  if (!find_by_id(vn::json_at(session, "/modes/availableModes"), mode_id)) return false;
  vn::Json params = vn::Json::object();
  params["sessionId"] = session_id;
  params["modeId"] = mode_id;
  return request("session/set_mode", std::move(params), kSettingTimeout).has_value();
}

vn::Result<std::optional<std::string>> AcpClient::set_model(std::string_view session_id,
                                                            const vn::Json& session,
                                                            std::string_view wanted) {
  // A "model" option whose options array is empty counts as absent; the model list decides.
  if (const vn::Json* options = model_config_options(session)) {
    // When no option fits, control falls through to the model list instead of giving up.
    const vn::Json* chosen = best_match(*options, "value", wanted);
    if (auto value = chosen ? vn::json_opt_string(*chosen, "value") : std::nullopt) {
      vn::Json params = vn::Json::object();
      params["sessionId"] = session_id;
      params["configId"] = "model";
      params["value"] = *value;
      // A failure here is returned at once; session/set_model is not tried as a second way.
      VN_TRY(request("session/set_config_option", std::move(params), kSettingTimeout));
      return value;
    }
  }
  auto model = pick_model(session, wanted);
  // An empty optional is success with nothing sent, unlike the error of a refused change.
  if (!model) return std::optional<std::string>();
  vn::Json params = vn::Json::object();
  params["sessionId"] = session_id;
  params["modelId"] = *model;
  VN_TRY(request("session/set_model", std::move(params), kSettingTimeout));
  return model;
}

vn::Result<std::string> AcpClient::prompt_blocks(std::string_view session_id, std::vector<vn::Json> blocks) {
  vn::Json params = vn::Json::object();
  params["sessionId"] = session_id;
  params["prompt"] = vn::Json::array();
  for (auto& b : blocks) params["prompt"].push_back(std::move(b));
  uint64_t limit = prompt_timeout();
  // Seconds are signed, so a limit above INT64_MAX would turn negative when cast and expire at
  // once; 18446744073709551615 becomes 9223372036854775807.
  auto seconds = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
  vn::Json result = VN_TRY(request("session/prompt", std::move(params), seconds));
  return vn::json_string(result, "stopReason", "end_turn");
}

vn::Status AcpClient::cancel(std::string_view session_id) {
  vn::Json params = vn::Json::object();
  params["sessionId"] = session_id;
  vn::Json message = vn::Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = "session/cancel";
  message["params"] = std::move(params);
  // The message has no "id", so no reply is due and request() is bypassed. The status tells only
  // whether the line was written, not whether the prompt stopped.
  return write_message(*input_, message);
}

}  // namespace vn_engine
