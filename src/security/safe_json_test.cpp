/*
 * Tests the JSON parser's limits at their edges, and the decoding built on it. Small helpers build
 * bracket nests of an exact depth and reduce a result to its refusal code. The earlier tests parse
 * into a tree and look at values or errors. The last one passes a destination, which sends the
 * text through the whole-text parse first and only then through decoding.
 */
#include "security/safe_json.h"

#include <gtest/gtest.h>

#include <map>

namespace ardun::security {
namespace {

std::string Nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Success gives an empty string, so a comparison with a refusal code also fails when the text was
// accepted.
std::string CodeOf(const Result<Json>& r) { return r ? "" : r.error().code(); }

TEST(SafeJSONParseTest, ParsesOrdinaryDocuments) {
  auto r = SafeJSONParse(
      R"({"b": [1, -2, 3.5, true, null], "a": {"s": "x\u00e9"}, "big": 18446744073709551615})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["b"][1], -2);
  EXPECT_EQ((*r)["b"][2], 3.5);
  EXPECT_EQ((*r)["a"]["s"], "x\xc3\xa9");
  // This is 2^64 - 1, which a double cannot hold exactly, so the number must have stayed an
  // unsigned integer.
  EXPECT_EQ((*r)["big"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(r->begin().key(), "b");  // keeps the order of the text
  for (const char* scalar : {"1", "\"s\"", "null", "[]", "{}"}) {
    EXPECT_TRUE(SafeJSONParse(scalar).has_value()) << scalar;
  }
}

TEST(SafeJSONParseTest, DepthLimitCountsEveryValue) {
  // With the outermost array at level 0, 65 brackets put the innermost at level 64, the last one
  // allowed; a 66th would be level 65.
  EXPECT_TRUE(SafeJSONParse(Nested(65)).has_value());
  EXPECT_EQ(CodeOf(SafeJSONParse(Nested(66))), "json_deep");
  EXPECT_EQ(CodeOf(SafeJSONParse(Nested(65, "1"))), "json_deep");  // the number is level 65
  EXPECT_TRUE(SafeJSONParse(Nested(64, "1")).has_value());
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += R"({"a":)";
  objects += "1";
  objects += std::string(65, '}');
  auto r = SafeJSONParse(objects);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "security: json_deep: JSON nesting too deep");
}

TEST(SafeJSONParseTest, HugeNestingIsRefusedWithoutRecursion) {
  // Exactly the size limit: passes the size test and stops at level 65.
  const std::string brackets(8 * 1024 * 1024, '[');
  // No bracket is ever closed, so json_deep instead of json_invalid shows that parsing stops at
  // the limit and does not reach the end of the text.
  EXPECT_EQ(CodeOf(SafeJSONParse(brackets)), "json_deep");
  EXPECT_EQ(CodeOf(SafeJSONParse(std::string(8 * 1024 * 1024 + 1, ' '))), "json_large");
}

TEST(SafeJSONParseTest, PrototypeKeysAreRefusedAtAnyDepth) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {R"({"__proto__": {}})", "__proto__"},
      {R"({"a": [{"b": {"constructor": 1}}]})", "constructor"},
      {R"([1, {"prototype": null}])", "prototype"},
  };
  for (const Case& c : cases) {
    auto r = SafeJSONParse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), "json_pollution");
    EXPECT_EQ(r.error().reason(), std::string("forbidden key ") + c.key);
  }
  // Exact comparison only: other spellings and values are fine.
  EXPECT_TRUE(SafeJSONParse(R"({"Prototype": 1, "x": "__proto__", "__proto": 2})").has_value());
}

TEST(SafeJSONParseTest, SyntaxErrorsAreInvalid) {
  // The sixth text is a quoted string holding the byte 0xff, which is never valid in UTF-8.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "\"\xff\"", "-"}) {
    auto r = SafeJSONParse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), "json_invalid") << bad;
    EXPECT_FALSE(r.error().reason().empty());
    EXPECT_EQ(r.error().reason().find("[json.exception"), std::string::npos);
  }
}

TEST(SafeJSONParseTest, OnlyTheFirstValueIsReadWithoutDestination) {
  // The rest would fail both as syntax and for its forbidden key, so success proves it was not
  // read.
  auto r = SafeJSONParse(R"({"a":1} trailing {"__proto__":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["a"], 1);
}

struct Record {
  std::string name = "keep";
  int count = 7;
};
// The JSON library finds this by argument-dependent lookup when it decodes a Record, so it must
// stay in the same namespace as Record.
void from_json(const Json& j, Record& r) {
  json::GetTo(j, "name", r.name);
  json::GetTo(j, "count", r.count);
}

TEST(SafeJSONParseTest, DecodesIntoDestination) {
  Record rec;
  ASSERT_TRUE(SafeJSONParse(R"({"count": 3})", rec).has_value());
  EXPECT_EQ(rec.count, 3);
  EXPECT_EQ(rec.name, "keep");  // absent keys keep their values

  std::map<std::string, int> m;
  ASSERT_TRUE(SafeJSONParse(R"({"x": 1})", m).has_value());
  EXPECT_EQ(m["x"], 1);

  Json tree;
  ASSERT_TRUE(SafeJSONParse(R"([1, 2])", tree).has_value());
  EXPECT_EQ(tree.size(), 2u);

  // The text is valid JSON; the refusal comes from the exception that decoding a string into an
  // int throws.
  Status s = SafeJSONParse(R"({"count": "three"})", rec);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "json_invalid");
  s = SafeJSONParse(R"({"count": 1} extra)", rec);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "json_invalid");
  s = SafeJSONParse(R"({"__proto__": {"count": 1}})", rec);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "json_pollution");
}

}  // namespace
}  // namespace ardun::security
