/*
 * Tests the message classes and the routes `Pick` builds from them. Stub providers supply only
 * configuration, so no model is asked; the fixture registers them in a chosen order, which decides
 * ties between equal ranks. The balancer is left without records or switched off where tier order
 * is tested, and is driven by reported failures and a fake clock where load is.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ardun::router {
namespace {

using providers::ChatRequest;
using providers::ChatResult;

// A provider that only has a configuration.
class StubProvider final : public providers::Provider {
 public:
  StubProvider(std::string id, std::string tier, bool configured = true, bool local = false,
               std::string model = "")
      : configured_(configured) {
    // `cfg_.ID` is set first because the label and the default model are derived from it; "A"
    // without a model gets "A-model".
    cfg_.ID = std::move(id);
    cfg_.Label = cfg_.ID;
    cfg_.Tier = std::move(tier);
    cfg_.Local = local;
    cfg_.DefaultModel = model.empty() ? cfg_.ID + "-model" : std::move(model);
  }
  Status Chat(const Context&, const ChatRequest&, const providers::DeltaFunc&,
              ChatResult*) const override {
    // Picking a route reads configuration only, so a chat call is never expected.
    return Error("not used");
  }
  providers::Config Config() const override { return cfg_; }
  bool Configured() const override { return configured_; }
  Result<providers::Vectors> Embed(const Context&, const std::vector<std::string>&) const override {
    return providers::ErrNotSupported();
  }
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  Result<std::vector<std::string>> ListModels(const Context&) const override {
    return std::vector<std::string>{};
  }

 private:
  providers::Config cfg_;
  bool configured_;
};

using Ids = std::vector<std::string>;

// One text per class: nothing demanding, two question marks, and "SQL", which matches without
// regard to case.
const std::string kSimple = "hello";
const std::string kMedium = "why? how?";
const std::string kComplex = "Write a SQL query";

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Classify, Table) {
  // The pairs 280/281 and 1200/1201 sit on either side of the limits, which compare with `>`.
  // "planet" and "debugger" contain listed words but not as whole words, and one question mark is
  // not enough for medium.
  struct Case {
    std::string text;
    bool context;
    Complexity want;
  } cases[] = {
      {"hello", false, Complexity::kSimple},
      {"hello", true, Complexity::kMedium},
      {std::string(280, 'a'), false, Complexity::kSimple},
      {std::string(281, 'a'), false, Complexity::kMedium},
      {std::string(1200, 'a'), false, Complexity::kMedium},
      {std::string(1201, 'a'), false, Complexity::kComplex},
      {"why? how?", false, Complexity::kMedium},
      {"why?", false, Complexity::kSimple},
      {"Explain why the sky is blue", false, Complexity::kComplex},
      {"Write a SQL query", false, Complexity::kComplex},
      {"I like this planet", false, Complexity::kSimple},
      {"let's PLAN the trip", false, Complexity::kComplex},
      {"step by step please", false, Complexity::kComplex},
      {"the debugger", false, Complexity::kSimple},
      // Lengths count bytes: 141 two-byte letters are 282 bytes.
      {Repeat("é", 141), false, Complexity::kMedium},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.text, c.context), c.want) << c.text.substr(0, 40) << " ctx=" << c.context;
  }
}

class PickTest : public ::testing::Test {
 protected:
  // The order of these calls decides between equally ranked providers.
  void Add(std::string id, std::string tier, bool configured = true, bool local = false) {
    reg_->Register(
        std::make_shared<StubProvider>(std::move(id), std::move(tier), configured, local));
  }
  // Passes no context, so the class comes from the text alone.
  Route Pick(const std::string& text, Preferences prefs = {}) const {
    return router_.Pick(text, false, prefs);
  }
  static Preferences Strategy(std::string s) {
    Preferences p;
    p.strategy = std::move(s);
    return p;
  }
  // Members are built in this order: the balancer needs the clock, and the router needs all three.
  std::shared_ptr<providers::Registry> reg_ = providers::NewRegistry();
  FakeClock clock_;
  std::shared_ptr<Balancer> lb_ = std::make_shared<Balancer>(clock_);
  Router router_{reg_, std::make_shared<Cache>(256, std::chrono::minutes(15), clock_), lb_, ""};
};

TEST_F(PickTest, StrategyAndClassOrderTheCandidates) {
  Add("A", "fast");
  Add("B", "strong");
  Add("C", "local", true, true);
  Add("D", "fast", /*configured=*/false);
  Add("brisel", "local", true, true);  // never an ordinary candidate
  // With balancing off, rank and registration order alone decide.
  lb_->SetEnabled(false);
  struct Case {
    const char* strategy;
    std::string text;
    std::string provider;
    Ids fallbacks;
    std::string reason;
  } cases[] = {
      {"hybrid", kComplex, "B", {"A", "C"}, "complex task → strong tier"},
      {"hybrid", kMedium, "A", {"B", "C"}, "medium task → fast tier"},
      {"hybrid", kSimple, "A", {"C", "B"}, "simple task → fast tier"},
      {"local-first", kComplex, "C", {"A", "B"}, "complex task → local tier"},
      {"quality", kSimple, "B", {"A", "C"}, "simple task → strong tier"},
      {"nonsense", kComplex, "B", {"A", "C"}, "complex task → strong tier"},
      // "fixed" without a provider orders like "hybrid".
      {"fixed", kMedium, "A", {"B", "C"}, "medium task → fast tier"},
  };
  // For a simple text under "hybrid", fast ranks 0, local 1 and strong 2, hence A, then C, then B.
  for (const auto& c : cases) {
    Route r = Pick(c.text, Strategy(c.strategy));
    SCOPED_TRACE(std::string(c.strategy) + " / " + c.text);
    EXPECT_EQ(r.Provider, c.provider);
    EXPECT_EQ(r.Model, c.provider + "-model");
    EXPECT_EQ(r.Fallbacks, c.fallbacks);
    EXPECT_EQ(r.Reason, c.reason);
    EXPECT_EQ(r.Complexity, Classify(c.text, false));
  }
}

TEST_F(PickTest, TierNamesAreExactAndEmptyTierReads) {
  // Neither "" nor "Fast" equals a known tier, so both rank 2 and X wins by being registered
  // first.
  Add("X", "");
  Add("Y", "Fast");
  Route r = Pick(kSimple);
  EXPECT_EQ(r.Provider, "X");
  // The empty tier name leaves two spaces in a row.
  EXPECT_EQ(r.Reason, "simple task →  tier");
  EXPECT_EQ(r.Fallbacks, Ids{"Y"});
}

TEST_F(PickTest, NoCandidatesAndOffline) {
  Add("cloud", "strong");
  Preferences local_only;
  local_only.allow_cloud = false;

  // "cloud" is configured but not local, so the filter leaves no candidate.
  Route r = Pick(kSimple, local_only);
  EXPECT_EQ(r.Provider, "");
  EXPECT_EQ(r.Model, "");
  EXPECT_EQ(r.Reason, "no AI model connected");
  EXPECT_TRUE(r.Fallbacks.empty());
  Json j = r;
  EXPECT_TRUE(j["fallbacks"].is_null());
  EXPECT_EQ(j["complexity"], "simple");

  router_.Offline = "brisel";
  r = Pick(kSimple, local_only);
  EXPECT_EQ(r.Provider, "brisel");
  EXPECT_EQ(r.Model, "brisel-v1");
  EXPECT_EQ(r.Reason, "no model configured — Brisel answers from what it has learned");
  EXPECT_TRUE(r.Fallbacks.empty());

  // Every ordered route ends with the offline provider.
  r = Pick(kSimple);
  EXPECT_EQ(r.Provider, "cloud");
  EXPECT_EQ(r.Fallbacks, Ids{"brisel"});
  EXPECT_EQ(Json(r)["fallbacks"], Json::parse(R"(["brisel"])"));
}

TEST_F(PickTest, FixedProvider) {
  Add("A", "fast");
  Add("B", "strong");
  Add("C", "local", true, true);
  Add("N", "strong", /*configured=*/false);
  // Not configured, yet it can be fixed below because `Offline` names it.
  Add("brisel", "local", false, true);
  router_.Offline = "brisel";

  Preferences p = Strategy("fixed");
  p.provider = "C";
  p.model = "override";
  Route r = Pick(kComplex, p);
  EXPECT_EQ(r.Provider, "C");
  EXPECT_EQ(r.Model, "override");
  EXPECT_EQ(r.Reason, "fixed provider");
  EXPECT_EQ(r.Fallbacks, (Ids{"A", "B", "brisel"}));  // registration order, not tier

  p.model = "";
  EXPECT_EQ(Pick(kComplex, p).Model, "C-model");

  // Not configured, or cloud while only local is allowed: ordinary ordering.
  p.provider = "N";
  // N fails the usable test, so the complex class picks the strong tier: B.
  r = Pick(kComplex, p);
  EXPECT_EQ(r.Provider, "B");
  EXPECT_EQ(r.Reason, "complex task → strong tier");
  p.provider = "B";
  p.allow_cloud = false;
  // Only C is local, so A and B are gone from the fallbacks too.
  r = Pick(kComplex, p);
  EXPECT_EQ(r.Provider, "C");
  EXPECT_EQ(r.Fallbacks, Ids{"brisel"});

  // The offline learner may be fixed when this build has it; never repeated.
  p.provider = "brisel";
  r = Pick(kComplex, p);
  EXPECT_EQ(r.Provider, "brisel");
  EXPECT_EQ(r.Reason, "fixed provider");
  EXPECT_EQ(r.Fallbacks, Ids{"C"});
  router_.Offline = "";
  // With `Offline` empty the unconfigured learner is no longer usable, and `allow_cloud` is still
  // false, so C is left.
  r = Pick(kComplex, p);
  EXPECT_EQ(r.Provider, "C");
}

TEST_F(PickTest, BalancerSwapsOnlyWithinTheLeadingRun) {
  Add("S1", "strong");
  Add("S2", "strong");
  Add("F", "fast");
  // S1 fails three times in a row: cooling down. F has no record (score 0).
  for (int i = 0; i < 3; ++i) lb_->Begin("S1")(false);
  // S2 trades places with S1, which therefore stays ahead of F. F is never scored, because its
  // tier ranks 1 and the leaders rank 0.
  Route r = Pick(kComplex);
  EXPECT_EQ(r.Provider, "S2");
  EXPECT_EQ(r.Fallbacks, (Ids{"S1", "F"}));

  // Equal scores keep registration order.
  clock_.Advance(std::chrono::seconds(30));
  // Once the 30 seconds are over S1 no longer scores worse than S2, so it stays in front.
  EXPECT_EQ(Pick(kComplex).Provider, "S1");

  // A busier leader yields to a strictly less loaded one.
  auto done = lb_->Begin("S1");
  // `done` is still uncalled, so S1 has one request in progress and S2 none.
  EXPECT_EQ(Pick(kComplex).Provider, "S2");
  done(true);
  EXPECT_EQ(Pick(kComplex).Provider, "S1");

  // Switched off: no reordering.
  for (int i = 0; i < 3; ++i) lb_->Begin("S1")(false);
  lb_->SetEnabled(false);
  // Three failures put S2 first earlier; now the scores are not consulted.
  EXPECT_EQ(Pick(kComplex).Provider, "S1");

  // A single candidate is never balanced; its fallbacks are only the offline id.
  auto reg = providers::NewRegistry();
  reg->Register(std::make_shared<StubProvider>("solo", "fast"));
  // `Pick` accepts a null balancer and a null cache: it tests the first before use and never reads
  // the second.
  Router solo{reg, nullptr, nullptr, "brisel"};
  // `has_context` is true, which lifts "hello" from simple to medium.
  r = solo.Pick(kSimple, true, {});
  EXPECT_EQ(r.Provider, "solo");
  EXPECT_EQ(r.Complexity, Complexity::kMedium);
  EXPECT_EQ(r.Fallbacks, Ids{"brisel"});
}

}  // namespace
}  // namespace ardun::router
