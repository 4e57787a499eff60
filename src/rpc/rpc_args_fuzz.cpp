// Feeds arbitrary bytes to the method table's argument decoder as the body of
// calls to methods of every parameter shape. Any outcome but a crash, a hang
// or a sanitizer report is fine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rpc/method_table.h"

namespace {

struct Rec {
  std::string Name;
  std::vector<int64_t> Values;
  std::optional<bool> Flag;
};
void to_json(ardun::Json& j, const Rec& r) {
  j = ardun::Json{{"name", r.Name}, {"values", r.Values}};
}
void from_json(const ardun::Json& j, Rec& r) {
  ardun::json::GetTo(j, "name", r.Name);
  ardun::json::GetTo(j, "values", r.Values);
  ardun::json::GetTo(j, "flag", r.Flag);
}

ardun::rpc::Table& Methods() {
  static ardun::rpc::Table* t = [] {
    auto* t = new ardun::rpc::Table;
    t->Add("Scalars", [](int64_t a, int b, double c, bool d, const std::string& e, uint32_t f) {
      return std::to_string(a + b + f) + e + (d ? "1" : "0") + std::to_string(c);
    });
    t->Add("Lists", [](std::vector<std::string> a, std::map<std::string, int64_t> b,
                       std::optional<int64_t> c) { return a.size() + b.size() + (c ? 1 : 0); });
    t->Add("Record", [](const Rec& r) { return r; });
    t->Add("Raw", [](const ardun::Json& j) { return j; });
    t->Add("Status", [](const std::string& s) -> ardun::Status {
      if (s.empty()) return ardun::Ok();
      return ardun::Error(s);
    });
    return t;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view args(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"Scalars", "Lists", "Record", "Raw", "Status"}) {
    auto r = Methods().Call(name, args);
    (void)r;
  }
  return 0;
}
