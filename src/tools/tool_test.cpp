/*
 * Pins down how Args converts JSON values and how Result is serialised. One table drives all three
 * typed getters over the same parsed object, so each kind of value is checked as text, integer and
 * flag together.
 */
#include "tools/tool.h"

#include <gtest/gtest.h>

namespace ardun::tools {
namespace {

TEST(ArgsTest, StrIntBoolReadEveryKindOfValue) {
  Args a(Json::parse(R"({
    "text": "hello", "int": 42, "neg": -7, "big": 18446744073709551615,
    "million": 1000000.0, "half": 0.5, "tiny": 0.00001, "whole": 42.0, "frac": -3.9,
    "yes": true, "no": false, "list": [1], "obj": {}, "null": null,
    "lead": "  12abc", "signed": "-5 apples", "plus": "+8", "bare": "abc",
    "huge": "99999999999999999999", "t": "true", "one": "1", "Yes": "Yes", "y": "yes",
    "f": 1e300
  })"));
  // `num` is what Int gives with -1 as the default. No argument holds -1 itself, so -1 in the
  // table means that the default came back, as for "big", which exceeds int64_t.
  struct Case {
    const char* name;
    const char* str;
    int64_t num;
    bool flag;
  };
  const Case cases[] = {
      {"text", "hello", -1, false},   {"int", "42", 42, false},
      {"neg", "-7", -7, false},       {"big", "18446744073709551615", -1, false},
      {"million", "1e+06", 1000000, false}, {"half", "0.5", 0, false},
      {"tiny", "1e-05", 0, false},    {"whole", "42", 42, false},
      {"frac", "-3.9", -3, false},    {"yes", "true", -1, true},
      {"no", "false", -1, false},     {"list", "", -1, false},
      {"obj", "", -1, false},         {"null", "", -1, false},
      {"missing", "", -1, false},     {"lead", "  12abc", 12, false},
      {"signed", "-5 apples", -5, false}, {"plus", "+8", 8, false},
      {"bare", "abc", -1, false},     {"huge", "99999999999999999999", -1, false},
      {"t", "true", -1, true},        {"one", "1", 1, true},
      {"Yes", "Yes", -1, false},      {"y", "yes", -1, true},
      {"f", "1e+300", -1, false},
  };
  for (const auto& c : cases) {
    // Names the argument in a failure message, since all rows share the same three expectations.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.Str(c.name), c.str);
    EXPECT_EQ(a.Int(c.name, -1), c.num);
    EXPECT_EQ(a.Bool(c.name), c.flag);
  }
}

TEST(ArgsTest, NonObjectValuesGiveNoArguments) {
  for (Json j : {Json(nullptr), Json::array({1}), Json("x")}) {
    Args a(j);
    EXPECT_TRUE(a.values().is_object());
    EXPECT_EQ(a.Str("x"), "");
  }
}

// Comparing the dumped text also fixes the key order. An empty array is not null, so it must
// appear as "data":[].
TEST(ResultTest, SerialisesWithoutImagesAndWithoutNullData) {
  Result r{true, "hi", nullptr, {"data:image/jpeg;base64,AAAA"}};
  EXPECT_EQ(Json(r).dump(), R"({"ok":true,"output":"hi"})");
  r.data = Json::array();
  EXPECT_EQ(Json(r).dump(), R"({"ok":true,"output":"hi","data":[]})");
}

}  // namespace
}  // namespace ardun::tools
