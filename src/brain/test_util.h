// Test helpers of the brain package: a provider that answers from a script and
// a fixture with a brain over an in-memory database that records its events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "brain/brain.h"
#include "providers/provider.h"
#include "router/balancer.h"
#include "router/cache.h"
#include "store/db.h"
#include "tools/registry.h"

namespace ardun::brain::testing {

// One scripted answer: the pieces streamed, then the failure if any.
struct Turn {
  std::vector<std::string> pieces;
  std::optional<Error> error;
};

inline Turn Fail(int status, std::string body) { return Turn{{}, Error::HTTP(status, body, body)}; }
inline Turn Say(std::string text) { return Turn{{std::move(text)}, std::nullopt}; }

// Answers each call with the next queued turn, or "answer from ID" when none
// is left; records every request.
class ScriptedProvider : public providers::Provider {
 public:
  ScriptedProvider(std::string id, std::string default_model, bool configured = true) {
    cfg_.ID = id;
    cfg_.Label = "Label-" + id;
    cfg_.DefaultModel = std::move(default_model);
    cfg_.Enabled = configured;
  }

  void Push(Turn t) {
    std::lock_guard<std::mutex> lock(mu_);
    turns_.push_back(std::move(t));
  }
  std::vector<providers::ChatRequest> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  Status Chat(const Context& ctx, const providers::ChatRequest& req,
              const providers::DeltaFunc& on_delta, providers::ChatResult* result) const override {
    Turn t{{"answer from " + cfg_.ID}, std::nullopt};
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(req);
      if (!turns_.empty()) {
        t = std::move(turns_.front());
        turns_.pop_front();
      }
    }
    result->Provider = cfg_.ID;
    result->Model = req.Model;
    for (const std::string& p : t.pieces) {
      if (on_delta) on_delta(p);
      result->Text += p;
    }
    if (t.error) return *t.error;
    if (ctx.Done()) return ctx.Err();
    result->PromptTokens = 7;
    result->CompletionTokens = 3;
    return Ok();
  }
  providers::Config Config() const override { return cfg_; }
  bool Configured() const override { return cfg_.Enabled; }
  ardun::Result<providers::Vectors> Embed(const Context&,
                                          const std::vector<std::string>&) const override {
    return providers::ErrNotSupported();
  }
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  ardun::Result<std::vector<std::string>> ListModels(const Context&) const override {
    return std::vector<std::string>{cfg_.DefaultModel};
  }

 private:
  providers::Config cfg_;
  mutable std::mutex mu_;  // guards turns_ and calls_
  mutable std::deque<Turn> turns_;
  mutable std::vector<providers::ChatRequest> calls_;
};

// A scripted provider that also lists the models able to see images.
class SeeingProvider : public ScriptedProvider, public providers::VisionChecker {
 public:
  SeeingProvider(std::string id, std::string default_model, std::vector<std::string> vision)
      : ScriptedProvider(std::move(id), std::move(default_model)), vision_(std::move(vision)) {}
  ardun::Result<std::vector<std::string>> VisionModels(const Context&) const override {
    return vision_;
  }

 private:
  std::vector<std::string> vision_;
};

// A brain over an in-memory database, a fake clock, a cache and a balancer;
// its events are recorded and its retry waits recorded instead of slept.
class BrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    tools_ = std::make_unique<tools::Registry>(nullptr, clock_);
    Build(RecordingOptions());
  }

  Options RecordingOptions() {
    Options o;
    o.clock = &clock_;
    o.wait = [this](const Context& ctx, std::chrono::milliseconds d) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d);
      }
      if (on_wait_) on_wait_();
      return !ctx.Done();
    };
    return o;
  }

  void Build(Options o) {
    router::Router r{reg_, cache_, lb_, offline_};
    auto b = Brain::New(db_.get(), reg_, r, tools_.get(), memory_, brisel_, std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    brain_ = std::move(*b);
    brain_->Emit = [this](std::string_view name, const Json& payload) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        events_.emplace_back(std::string(name), payload);
      }
      if (on_event_) on_event_(name, payload);
    };
  }

  std::shared_ptr<ScriptedProvider> Add(std::string id, std::string model = "m",
                                        bool configured = true) {
    auto p = std::make_shared<ScriptedProvider>(std::move(id), std::move(model), configured);
    reg_->Register(p);
    return p;
  }

  // Payloads of the events named `name`, in order.
  std::vector<Json> Events(std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // Every event, in order, as "name" or "name:payload" for a text payload.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [n, p] : events_) {
      out.push_back(p.is_string() ? n + ":" + p.get<std::string>() : n);
    }
    return out;
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

  router::EPStatus Balance(std::string_view id) {
    for (const auto& s : lb_->Snapshot()) {
      if (s.Provider == id) return s;
    }
    return router::EPStatus{};
  }

  static providers::ChatRequest Ask(std::string text, std::vector<std::string> images = {}) {
    providers::ChatRequest req;
    req.Messages.push_back({"user", std::move(text), std::move(images)});
    return req;
  }
  static router::Route RouteTo(std::string provider, std::string model,
                               std::vector<std::string> fallbacks = {}) {
    router::Route r;
    r.Provider = std::move(provider);
    r.Model = std::move(model);
    r.Reason = "picked";
    r.Fallbacks = std::move(fallbacks);
    return r;
  }

  Context ctx_ = Context::Background();
  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  std::shared_ptr<providers::Registry> reg_ = providers::NewRegistry();
  std::shared_ptr<router::Cache> cache_ =
      std::make_shared<router::Cache>(256, std::chrono::minutes(15), clock_);
  std::shared_ptr<router::Balancer> lb_ = std::make_shared<router::Balancer>(clock_);
  std::unique_ptr<tools::Registry> tools_;
  std::unique_ptr<Brain> brain_;
  // What Build hands the brain besides the basics; tests set them first.
  memory::Manager* memory_ = nullptr;
  brisel::Engine* brisel_ = nullptr;
  std::string offline_;  // the router's offline provider id
  std::function<void(std::string_view, const Json&)> on_event_;
  std::function<void()> on_wait_;

 private:
  std::mutex mu_;  // guards events_ and waits_
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace ardun::brain::testing
