// An App with the bound facade over it and the method table the pages call,
// for tests that drive the facade the way the pages do.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/api.h"
#include "app/app_test_util.h"
#include "rpc/method_table.h"

namespace ardun::app {

// What every refused call answers while the app is locked.
inline const std::string kLocked = "Ardun is locked: enter your PIN";

class APIFixture : public AppTest {
 protected:
  // Builds the App with the test options and the facade over it; a fixture
  // that needs other options builds them itself and calls MakeAPI(o).
  void SetUp() override {
    AppTest::SetUp();
    MakeAPI(TestOptions());
  }
  void TearDown() override {
    table_.reset();
    api_.reset();
    AppTest::TearDown();
  }

  void MakeAPI(Options o) {
    Make(std::move(o));
    api_ = std::make_unique<API>(*app_);
    table_ = std::make_unique<rpc::Methods<API>>(api_.get());
    RegisterAPI(*table_);
  }

  // What one call through the table gave: the result, and the method's error
  // text or the table's refusal when the call never reached the method.
  struct Reply {
    Json result;
    std::string error;
  };
  Reply Call(std::string_view name, const Json& args = Json::array()) {
    auto r = table_->Call(name, json::Dump(args));
    if (!r) return {nullptr, r.error().message()};
    return {json::Parse(r->result).value_or(nullptr), r->error};
  }

  std::unique_ptr<API> api_;
  std::unique_ptr<rpc::Methods<API>> table_;
};

}  // namespace ardun::app
