#include "vn_base/json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Json, KeyOrderIsKept) {
  auto j = vn::parse_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(vn::dump_json(*j), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(Json, StrictRejectsDuplicateKeysAtAnyDepth) {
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
  EXPECT_EQ(vn::json_at(j, "/a/5/b"), nullptr);
  EXPECT_EQ(vn::json_at(j, "/a/x"), nullptr);
  EXPECT_EQ(vn::json_at(j, "no-slash"), nullptr);
  EXPECT_EQ(vn::json_at(j, "/a/0/b/c"), nullptr);
}

TEST(Json, DumpReplacesInvalidUtf8) {
  vn::Json j = {{"t", std::string("ok\xff")}};
  EXPECT_EQ(vn::dump_json(j), "{\"t\":\"ok\xEF\xBF\xBD\"}");
}

TEST(Json, FieldReaders) {
  auto j = vn::parse_json(R"({"s":"x","i":3,"f":2.0,"g":2.5,"b":true,"n":null})").value();
  EXPECT_EQ(vn::json_string(j, "s"), "x");
  EXPECT_EQ(vn::json_string(j, "i", "fb"), "fb");
  EXPECT_EQ(vn::json_opt_int(j, "i"), 3);
  EXPECT_EQ(vn::json_opt_int(j, "f"), 2);
  EXPECT_EQ(vn::json_opt_int(j, "g"), std::nullopt);
  EXPECT_EQ(vn::json_opt_bool(j, "b"), true);
  EXPECT_EQ(vn::json_opt_string(j, "n"), std::nullopt);
  EXPECT_EQ(vn::json_opt_string(vn::Json::array(), "s"), std::nullopt);
}

}  // namespace
