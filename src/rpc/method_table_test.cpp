#include "rpc/method_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ardun::rpc {
namespace {

struct Rec {
  std::string Name;
  int64_t Count = 0;
};
void to_json(Json& j, const Rec& r) { j = Json{{"name", r.Name}, {"count", r.Count}}; }
void from_json(const Json& j, Rec& r) {
  json::GetTo(j, "name", r.Name);
  json::GetTo(j, "count", r.Count);
}

// A stand-in for the application's facade: methods of every signature shape
// the real one uses.
class FakeAPI {
 public:
  int64_t Int64(int64_t v) const { return v; }
  int Int(int v) { return v; }
  double Double(double v) { return v; }
  bool Bool(bool v) { return v; }
  std::string Str(const std::string& v) { return v; }
  std::vector<std::string> List(std::vector<std::string> v) { return v; }
  Rec Record(const Rec& r) { return r; }
  std::string Opt(std::optional<int64_t> v) { return v ? std::to_string(*v) : "none"; }
  std::string Two(int64_t a, const std::string& b) { return b + std::to_string(a); }
  Json Raw(const Json& j) { return j; }
  std::map<std::string, int64_t> Counts(std::map<std::string, int64_t> m) { return m; }

  Status Check(bool fail) { return fail ? Status(Error("check failed")) : Ok(); }
  Result<std::vector<std::string>> Names(bool fail) {
    if (fail) return Error("no names");
    return std::vector<std::string>{"a"};
  }
  WithError<Rec> Locked(bool locked) {
    if (locked) return {Rec{}, Error("Ardun is locked: enter your PIN")};
    return {Rec{"x", 1}, std::nullopt};
  }
  int Boom() { throw std::runtime_error("kaput"); }
  void Touch() { ++touched; }
  std::string Bytes() {
    return std::string(
        "a\xff"
        "b");
  }

  int touched = 0;
};

class MethodTableTest : public ::testing::Test {
 protected:
  MethodTableTest() : table(&api) {
    table.Add("Int64", &FakeAPI::Int64)
        .Add("Int", &FakeAPI::Int)
        .Add("Double", &FakeAPI::Double)
        .Add("Bool", &FakeAPI::Bool)
        .Add("Str", &FakeAPI::Str)
        .Add("List", &FakeAPI::List)
        .Add("Record", &FakeAPI::Record)
        .Add("Opt", &FakeAPI::Opt)
        .Add("Two", &FakeAPI::Two)
        .Add("Raw", &FakeAPI::Raw)
        .Add("Counts", &FakeAPI::Counts)
        .Add("Check", &FakeAPI::Check)
        .Add("Names", &FakeAPI::Names)
        .Add("Locked", &FakeAPI::Locked)
        .Add("Boom", &FakeAPI::Boom)
        .Add("Touch", &FakeAPI::Touch)
        .Add("Bytes", &FakeAPI::Bytes)
        .Add("Lambda", [this](int64_t n) { return api.touched + n; });
  }

  FakeAPI api;
  Methods<FakeAPI> table;
};

struct DecodeCase {
  const char* method;
  std::string args;
  std::string result;  // expected result JSON, or "" when `refusal` is set
  const char* refusal = nullptr;
};

TEST_F(MethodTableTest, DecodesArgumentsStrictly) {
  const char* invalid0 = "arg 0: invalid";
  const DecodeCase cases[] = {
      {"Int64", "[42]", "42"},
      {"Int64", "[-9223372036854775808]", "-9223372036854775808"},
      {"Int64", "[9223372036854775807]", "9223372036854775807"},
      {"Int64", "[9223372036854775808]", "", invalid0},
      {"Int64", "[1.5]", "", invalid0},
      {"Int64", "[1.0]", "", invalid0},
      {"Int64", "[1e2]", "", invalid0},
      {"Int64", "[\"1\"]", "", invalid0},
      {"Int64", "[true]", "", invalid0},
      {"Int64", "[null]", "0"},
      {"Int64", "[]", "0"},
      {"Int64", "", "0"},
      {"Int64", " [ 7 ] ", "7"},
      {"Int", "[2147483647]", "2147483647"},
      {"Int", "[2147483648]", "", invalid0},
      {"Int", "[-2147483649]", "", invalid0},
      {"Double", "[1]", "1.0"},
      {"Double", "[-2.5]", "-2.5"},
      {"Double", "[\"1\"]", "", invalid0},
      {"Bool", "[true]", "true"},
      {"Bool", "[\"true\"]", "", invalid0},
      {"Bool", "[1]", "", invalid0},
      {"Bool", "[null]", "false"},
      {"Str", "[\"a\"]", "\"a\""},
      {"Str", "[1]", "", invalid0},
      {"Str", "[null]", "\"\""},
      {"Str", "[\"\\ud83d\\ude00\"]", "\"\xF0\x9F\x98\x80\""},
      // A lone surrogate half and a raw invalid byte become U+FFFD.
      {"Str", "[\"x\\ud83dy\"]", "\"x\xEF\xBF\xBDy\""},
      {"Str", "[\"a\xff\"]", "\"a\xEF\xBF\xBD\""},
      {"List", "[[\"a\",null,\"b\"]]", "[\"a\",\"\",\"b\"]"},
      {"List", "[null]", "[]"},
      {"List", "[\"a\"]", "", invalid0},
      {"List", "[[1]]", "", invalid0},
      {"Record", "[{\"name\":\"n\",\"count\":3}]", "{\"name\":\"n\",\"count\":3}"},
      {"Record", "[{}]", "{\"name\":\"\",\"count\":0}"},
      {"Record", "[{\"count\":\"3\"}]", "", invalid0},
      {"Record", "[[1]]", "", invalid0},
      {"Record", "[\"n\"]", "", invalid0},
      {"Opt", "[null]", "\"none\""},
      {"Opt", "[]", "\"none\""},
      {"Opt", "[5]", "\"5\""},
      {"Opt", "[\"5\"]", "", invalid0},
      {"Counts", "[{\"a\":1}]", "{\"a\":1}"},
      {"Counts", "[{\"a\":\"1\"}]", "", invalid0},
      {"Raw", "[{\"k\":[1,\"x\"]}]", "{\"k\":[1,\"x\"]}"},
      {"Two", "[3,\"b\"]", "\"b3\""},
      {"Two", "[3]", "\"3\""},
      {"Two", "[3,4]", "", "arg 1: invalid"},
      {"Two", "[\"x\",4]", "", invalid0},
      {"Two", "[1,\"b\",3]", "", "too many args"},
      {"Two", "[1,\"b\",null]", "", "too many args"},
      {"Int64", "{}", "", "args must be a JSON array"},
      {"Int64", "42", "", "args must be a JSON array"},
      {"Int64", "[1", "", "args must be a JSON array"},
      {"Int64", "[1] [2]", "", "args must be a JSON array"},
      {"Int64", "null", "", "args must be a JSON array"},
      {"Touch", "[1]", "", "too many args"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto r = table.Call(c.method, c.args);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.refusal);
      EXPECT_FALSE(IsNotFound(r.error()));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->result, c.result);
    EXPECT_EQ(r->error, "");
  }
}

TEST_F(MethodTableTest, RefusesArgumentsNestedTooDeeply) {
  auto nested = [](int levels) {
    return "[" + std::string(levels, '[') + std::string(levels, ']') + "]";
  };
  auto ok = table.Call("Raw", nested(kMaxArgsDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  auto deep = table.Call("Raw", nested(kMaxArgsDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "args must be a JSON array");
  // Brackets inside strings are text, not nesting.
  auto text = table.Call("Str", "[\"" + std::string(500, '[') + "\"]");
  ASSERT_TRUE(text.has_value()) << text.error().message();
}

TEST_F(MethodTableTest, UnknownNameIsNotFoundAndLetterCaseMatters) {
  for (const char* name : {"Nope", "int64", "", "INT64"}) {
    auto r = table.Call(name, "[]");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(IsNotFound(r.error()));
    EXPECT_EQ(r.error().message(), "no such method");
    EXPECT_FALSE(table.Has(name));
  }
  EXPECT_TRUE(table.Has("Int64"));
}

TEST_F(MethodTableTest, ResultShapes) {
  struct Case {
    const char* method;
    const char* args;
    const char* result;
    const char* error;
  };
  const Case cases[] = {
      {"Check", "[false]", "null", ""},
      {"Check", "[true]", "null", "check failed"},
      {"Names", "[false]", "[\"a\"]", ""},
      // The zero value travels beside an error that came without a value.
      {"Names", "[true]", "[]", "no names"},
      {"Locked", "[false]", "{\"name\":\"x\",\"count\":1}", ""},
      {"Locked", "[true]", "{\"name\":\"\",\"count\":0}", "Ardun is locked: enter your PIN"},
      {"Touch", "", "null", ""},
      {"Boom", "[]", "null", "internal error in Boom"},
      {"Bytes", "[]",
       "\"a\xEF\xBF\xBD"
       "b\"",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    auto r = table.Call(c.method, c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->result, c.result);
    EXPECT_EQ(r->error, c.error);
  }
  EXPECT_EQ(api.touched, 1);
}

TEST_F(MethodTableTest, LambdasAndMembersShareTheObject) {
  ASSERT_TRUE(table.Call("Touch", "").has_value());
  auto r = table.Call("Lambda", "[10]");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result, "11");
}

TEST_F(MethodTableTest, NamesKeepRegistrationOrderAndRenderAsModule) {
  const auto& names = table.Names();
  ASSERT_EQ(names.size(), 18u);
  EXPECT_EQ(names.front(), "Int64");
  EXPECT_EQ(names.back(), "Lambda");
  // Registering a name again replaces the method but keeps one entry.
  table.Add("Int64", [](int64_t v) { return v * 2; });
  EXPECT_EQ(table.Names().size(), 18u);
  EXPECT_EQ(table.Call("Int64", "[4]")->result, "8");

  Methods<FakeAPI> names_only(nullptr);
  names_only.Add("Init", &FakeAPI::Touch).Add("Send\"x", &FakeAPI::Touch);
  EXPECT_EQ(RenderMethodsJS(names_only.Names()),
            "// Generated from the back end's method table; do not edit.\n"
            "export const METHODS = [\"Init\",\"Send\\\"x\"];\n");
}

}  // namespace
}  // namespace ardun::rpc
