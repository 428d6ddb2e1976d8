/*
 * Pins down the behaviour of the JSON helpers: parsing, writing, lookup by pointer and typed field
 * access. Failures are expected as returned errors, null pointers or fallbacks, not as exceptions.
 * The later tests hold the nesting limit to the same result in the loose and strict parsers, and
 * compare parse_json with the event parser on values and error texts alike.
 */
#include "vn_base/json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Json, KeyOrderIsKept) {
  auto j = vn::parse_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(vn::dump_json(*j), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(Json, StrictRejectsDuplicateKeysAtAnyDepth) {
  // The loose parser takes a repeated key; only the strict one refuses it.
  EXPECT_TRUE(vn::parse_json(R"({"a":1,"a":2})"));
  auto top = vn::parse_json_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "duplicate key \"a\"");
  EXPECT_FALSE(vn::parse_json_strict(R"({"x":[{"k":1,"k":1}]})"));
  // The same key in sibling objects is fine.
  EXPECT_TRUE(vn::parse_json_strict(R"({"x":{"k":1},"y":{"k":2},"k":3})"));
  EXPECT_FALSE(vn::parse_json_strict("{"));
}

TEST(Json, PointerNeverThrows) {
  auto j = vn::parse_json(R"({"a":[{"b":"c"}]})").value();
  ASSERT_NE(vn::json_at(j, "/a/0/b"), nullptr);
  EXPECT_EQ(*vn::json_at(j, "/a/0/b"), "c");
  // Each lookup fails in its own way: an index past the one-element array, a name where an index
  // belongs, a pointer without its leading slash, and a step below a string.
  EXPECT_EQ(vn::json_at(j, "/a/5/b"), nullptr);
  EXPECT_EQ(vn::json_at(j, "/a/x"), nullptr);
  EXPECT_EQ(vn::json_at(j, "no-slash"), nullptr);
  EXPECT_EQ(vn::json_at(j, "/a/0/b/c"), nullptr);
}

TEST(Json, DumpReplacesInvalidUtf8) {
  // The byte 0xff cannot occur in UTF-8; the dump writes U+FFFD in its place, which is the three
  // bytes EF BF BD.
  vn::Json j = {{"t", std::string("ok\xff")}};
  EXPECT_EQ(vn::dump_json(j), "{\"t\":\"ok\xEF\xBF\xBD\"}");
}

TEST(Json, FieldReaders) {
  auto j = vn::parse_json(R"({"s":"x","i":3,"f":2.0,"g":2.5,"b":true,"n":null})").value();
  EXPECT_EQ(vn::json_string(j, "s"), "x");
  // A number is not turned into text: the wrong type gives the fallback, as a missing field would.
  EXPECT_EQ(vn::json_string(j, "i", "fb"), "fb");
  EXPECT_EQ(vn::json_opt_int(j, "i"), 3);
  // 2.0 has no fraction and reads as 2, while 2.5 gives nothing rather than being rounded.
  EXPECT_EQ(vn::json_opt_int(j, "f"), 2);
  EXPECT_EQ(vn::json_opt_int(j, "g"), std::nullopt);
  EXPECT_EQ(vn::json_opt_bool(j, "b"), true);
  EXPECT_EQ(vn::json_opt_string(j, "n"), std::nullopt);
  EXPECT_EQ(vn::json_opt_string(vn::Json::array(), "s"), std::nullopt);
}

std::string nested_arrays(size_t levels) {
  // Two levels give "[[]]": the innermost array is empty, so the depth equals the argument.
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(Json, NestingPastTheLimitIsRefusedByEveryParser) {
  // A line of 100,000 nested arrays, as a misbehaving child may print: refused at parse time,
  // since copying or writing the value afterwards would recurse 100,000 deep.
  const std::string deep = nested_arrays(100000);
  std::string objects;
  // One object more than the limit allows, with the number 1 innermost, so objects are shown to
  // count without help from arrays.
  for (size_t i = 0; i < vn::kJsonMaxDepth + 1; ++i) objects += "{\"k\":";
  objects += "1" + std::string(vn::kJsonMaxDepth + 1, '}');
  struct Case {
    std::string text;
    bool ok;
  };
  // The outer array and object of the mixed cases add two levels. With a limit of 128, 127 arrays
  // inside make 129 and are refused, while 126 make exactly 128 and pass.
  const Case cases[] = {
      {nested_arrays(vn::kJsonMaxDepth), true},
      {nested_arrays(vn::kJsonMaxDepth + 1), false},
      {deep, false},
      {objects, false},
      // Mixed containers count alike; brackets inside strings do not count at all.
      {"[{\"a\":" + nested_arrays(vn::kJsonMaxDepth - 1) + "}]", false},
      {"[{\"a\":" + nested_arrays(vn::kJsonMaxDepth - 2) + "}]", true},
      {"[\"" + std::string(1000, '[') + "\"]", true},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, since the deepest case is 200,000 long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto loose = vn::parse_json(c.text);
    auto strict = vn::parse_json_strict(c.text);
    EXPECT_EQ(loose.has_value(), c.ok);
    EXPECT_EQ(strict.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(loose.error().message(), "JSON nested deeper than 128 levels");
      EXPECT_EQ(strict.error().message(), "JSON nested deeper than 128 levels");
    }
  }
}

TEST(Json, DepthLimitCanBeChosenAndEventsStillArrive) {
  // The limit is inclusive: three levels pass a limit of 3 and four do not. A caller may also
  // raise it above the default.
  EXPECT_TRUE(vn::parse_json(nested_arrays(3), 3));
  EXPECT_FALSE(vn::parse_json(nested_arrays(4), 3));
  EXPECT_TRUE(vn::parse_json(nested_arrays(500), 512));

  std::vector<std::string> keys;
  auto doc = vn::parse_json_events(R"({"a":{"b":1},"c":[2]})",
                                   [&](int depth, vn::Json::parse_event_t event, const vn::Json& parsed) {
                                     // Other events are ignored, so the 2 in the array leaves no
                                     // entry. Depth counts the containers open around the key: a
                                     // and c lie in one, b in two.
                                     if (event == vn::Json::parse_event_t::key)
                                       keys.push_back(fmt::format("{}:{}", depth, parsed.get<std::string>()));
                                   });
  ASSERT_TRUE(doc);
  EXPECT_EQ(vn::dump_json(*doc), R"({"a":{"b":1},"c":[2]})");
  EXPECT_EQ(keys, (std::vector<std::string>{"1:a", "2:b", "1:c"}));
}

// parse_json builds values without the callback parser (which is quadratic on arrays of objects):
// its values and its error texts are those of the callback parser.
TEST(Json, ParseGivesWhatTheEventParserGives) {
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) many += fmt::format("{}{{\"id\":{},\"t\":\"x{}\"}}", i ? "," : "", i, i);
  many += "]";
  // The numbers sit at the edges: the largest unsigned and the smallest signed 64-bit integer, and
  // 1e400, beyond the range of a double. No outcome is written down; the two parsers only have to
  // agree.
  const std::string cases[] = {
      R"({"z":1,"a":{"y":[1,2,{"b":null}],"b":true},"m":"\u00e9\ud83d\ude00"})",
      R"({"a":1,"b":2,"a":3})",  // a repeated key keeps its first place and its last value
      R"([18446744073709551615,-9223372036854775808,1.50,1e400,0])",
      R"("text")",
      "",
      "{\"a\":",
      "[1,2]x",
      "{\"a\" 1}",
      "[\"\x01\"]",
      many,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto fast = vn::parse_json(text);
    auto events = vn::parse_json_events(text, nullptr);
    ASSERT_EQ(fast.has_value(), events.has_value());
    if (fast) {
      EXPECT_EQ(vn::dump_json(*fast), vn::dump_json(*events));
    } else {
      EXPECT_EQ(fast.error().message(), events.error().message());
    }
  }
}

}  // namespace
