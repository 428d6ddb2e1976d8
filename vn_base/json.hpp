// JSON with ordered keys (the order is part of stored formats).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vn_base/error.hpp"

namespace vn {

using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the parsers accept by default. Copying, comparing and
// writing a value recurse once per level, so a value from a child process or a peer that nests
// without bound would overflow the stack long after it was parsed; parsing refuses it instead.
inline constexpr size_t kJsonMaxDepth = 128;

// Parses JSON; the parser's message becomes the error text. A value nested deeper than
// `max_depth` fails with "JSON nested deeper than {max_depth} levels" as soon as the parser
// reaches the level past it.
Result<Json> parse_json(std::string_view text, size_t max_depth = kJsonMaxDepth);
// As parse_json, but an object with a repeated key is an error ("duplicate key \"k\"").
Result<Json> parse_json_strict(std::string_view text, size_t max_depth = kJsonMaxDepth);
// As parse_json, calling `on_event` for every parser event first (nlohmann's callback events and
// depths; every value is kept). What `on_event` throws reaches the caller.
using JsonEvent = std::function<void(int depth, Json::parse_event_t event, const Json& parsed)>;
Result<Json> parse_json_events(std::string_view text, const JsonEvent& on_event,
                               size_t max_depth = kJsonMaxDepth);
// The value at a JSON pointer ("/a/0/b"), or null when it is missing or the pointer is bad.
const Json* json_at(const Json& doc, std::string_view pointer);
// Serialises compactly (indent < 0) or pretty; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string dump_json(const Json& value, int indent = -1);

// Field readers that never throw: the value when present and of the right type.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = {});
std::optional<std::string> json_opt_string(const Json& obj, std::string_view key);
std::optional<int64_t> json_opt_int(const Json& obj, std::string_view key);
std::optional<double> json_opt_number(const Json& obj, std::string_view key);
std::optional<bool> json_opt_bool(const Json& obj, std::string_view key);

}  // namespace vn
