// A fresh in-memory database with an engine over it, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "brisel/engine.h"
#include "store/db.h"

namespace ardun::brisel {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto e = Engine::New(db_.get(), clock_);
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
  }

  void Ingest(std::string_view prompt, std::string_view response) {
    auto s = engine_->Ingest(ctx_, prompt, response, "chat", ReplyKind::kModel);
    ASSERT_TRUE(s) << s.error().message();
  }

  int64_t Count(const std::string& sql) {
    auto r = db_->QueryRow(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Int(0) : -1;
  }

  brisel::Stats GetStats() {
    brisel::Stats st;
    auto s = engine_->Stats(ctx_, &st);
    EXPECT_TRUE(s) << s.error().message();
    return st;
  }

  ConsolidateResult Pass(int batch = 0) {
    ConsolidateResult r;
    auto s = engine_->Consolidate(ctx_, batch, &r);
    EXPECT_TRUE(s) << s.error().message();
    return r;
  }

  Context ctx_ = Context::Background();
  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Engine> engine_;
};

// Built at run time so no literal key sits in the source.
inline std::string PlantedKey() { return "sk-proj-" + std::string(40, 'Q') + "7x"; }

}  // namespace ardun::brisel
