/*
 * Turns JSON text into the library's values under a nesting bound, looks parts of them up, and
 * writes them back as text. parse_json builds through DepthBoundBuilder, while parse_json_strict
 * runs on parse_json_events, whose callback reports the keys it has to compare. Both paths stop a
 * bad parse by throwing out of the library's parser, then turn the exception into a failed Result.
 * The lookups report a missing or mistyped value as null, nullopt or the fallback.
 */
#include "vn_base/json.hpp"

#include <set>
#include <vector>

namespace vn {

namespace {

// Not derived from Json::exception, so it passes the library's parser and gets a catch, and a
// message, of its own.
struct TooDeep {};
struct DuplicateKey {
  std::string key;
};

// Builds the value as the library's own parser does, refusing containers deeper than the bound.
// Unlike a parser with a callback, it does not walk a container's earlier values each time one of
// its objects ends, so parsing stays linear in the text (an array of 10,000 objects).
class DepthBoundBuilder {
 public:
  // `true` makes dom_ throw on a syntax error, which carries the position and reason to
  // parse_json's catch. `result` is filled in place and must outlive the builder.
  DepthBoundBuilder(Json& result, size_t max_depth) : dom_(result, true), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    enter();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    return dom_.parse_error(position, last_token, ex);
  }

 private:
  // A container starts at the depth of its parent: the top level starts at 0.
  void enter() {
    // Tested before counting: with max_depth 2, "[[1]]" enters at depths 0 and 1 and passes, while
    // a third "[" finds depth 2 and throws. A bound of 0 still lets a bare number or string
    // through.
    if (depth_ >= max_depth_) throw TooDeep{};
    ++depth_;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t max_depth_;
  size_t depth_ = 0;
};

}  // namespace

Result<Json> parse_json_events(std::string_view text, const JsonEvent& on_event, size_t max_depth) {
  // The callback sees a container's start at the depth of its parent: the top level starts at 0.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<size_t>(depth) >= max_depth)
      throw TooDeep{};
    // Runs after the depth test, so a refused container is never reported.
    if (on_event) on_event(depth, event, parsed);
    // True keeps the value in the result; on_event can watch or throw, but not filter.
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
  try {
    Json result;
    DepthBoundBuilder builder(result, max_depth);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail("JSON could not be parsed");
    return result;
  } catch (const TooDeep&) {
    return fail("JSON nested deeper than {} levels", max_depth);
  } catch (const Json::exception& e) {
    return fail("{}", e.what());
  }
}

Result<Json> parse_json_strict(std::string_view text, size_t max_depth) {
  // One set per open object, innermost last. Arrays add none, so {"a":[{"a":1}]} passes: the inner
  // "a" goes into a second set.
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

// The result points into `doc`, so it is good only while `doc` lives unchanged. A malformed
// pointer makes the library throw, and gives null like a missing value.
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
  // `replace` writes U+FFFD for invalid UTF-8, where the default handler would throw.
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
  // Integers are taken directly, since a detour through double would lose digits above 2^53.
  if (v && v->is_number_integer()) return v->get<int64_t>();
  if (v && v->is_number_float()) {
    double d = v->get<double>();
    // Only a float without a fraction counts: 3.0 gives 3, but 3.5 truncates to 3, compares
    // unequal and gives nullopt.
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> json_opt_number(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  // Integers pass too, converted to double.
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<bool> json_opt_bool(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

}  // namespace vn
