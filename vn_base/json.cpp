#include "vn_base/json.hpp"

#include <set>
#include <vector>

namespace vn {

namespace {

struct TooDeep {};
struct DuplicateKey {
  std::string key;
};

}  // namespace

Result<Json> parse_json_events(std::string_view text, const JsonEvent& on_event, size_t max_depth) {
  // The callback sees a container's start at the depth of its parent: the top level starts at 0.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<size_t>(depth) >= max_depth)
      throw TooDeep{};
    if (on_event) on_event(depth, event, parsed);
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return fail("JSON nested deeper than {} levels", max_depth);
  } catch (const Json::exception& e) {
    return fail("{}", e.what());
  }
}

Result<Json> parse_json(std::string_view text, size_t max_depth) {
  return parse_json_events(text, nullptr, max_depth);
}

Result<Json> parse_json_strict(std::string_view text, size_t max_depth) {
  std::vector<std::set<std::string>> keys;
  auto on_event = [&](int /*depth*/, Json::parse_event_t event, const Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!keys.empty() && !keys.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
  };
  try {
    return parse_json_events(text, on_event, max_depth);
  } catch (const DuplicateKey& d) {
    return fail("duplicate key \"{}\"", d.key);
  }
}

const Json* json_at(const Json& doc, std::string_view pointer) {
  try {
    Json::json_pointer ptr{std::string(pointer)};
    if (!doc.contains(ptr)) return nullptr;
    return &doc.at(ptr);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::string json_string(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<std::string> json_opt_string(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<int64_t> json_opt_int(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v && v->is_number_integer()) return v->get<int64_t>();
  if (v && v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> json_opt_number(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<bool> json_opt_bool(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

}  // namespace vn
