// Provider calls with recovery: every model call of the brain goes through
// chatWithRecovery, which tries the route's provider and then its fallbacks.
#include "brain/brain.h"
#include "brain/filter.h"
#include "providers/model_choice.h"
#include "router/balancer.h"
#include "router/cache.h"

namespace ardun::brain {
ardun::Result<ModelReply> Brain::chatWithRecovery(const Context& ctx,
                                                  const providers::DeltaFunc& on_delta,
                                                  const router::Route& route,
                                                  providers::ChatRequest given, bool outside,
                                                  std::string_view message_id) {
  std::vector<std::string> candidates{route.Provider};
  candidates.insert(candidates.end(), route.Fallbacks.begin(), route.Fallbacks.end());
  const WaitFunc wait =
      opts_.wait ? opts_.wait : WaitFunc([](const Context& c, auto d) { return c.WaitFor(d); });

  std::optional<Error> last;  // the friendly text of the last candidate's failure
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& pid = candidates[i];
    if (outside && pid == router::kOfflineID) continue;
    std::shared_ptr<providers::Provider> p = reg_->Get(pid);
    if (!p || (!p->Configured() && pid != router::kOfflineID)) continue;

    router::Route r = route;
    r.Provider = pid;
    if (i > 0) {
      r.Model = p->Config().DefaultModel;
      r.Reason = "recovered via fallback after: " + errString(last);
      emit("brain:route", r);
    }
    providers::ChatRequest req = given;
    req.Model = r.Model;
    // The offline learner answers from what it knows now; its answers age.
    bool no_cache = pid == router::kOfflineID;
    if (carriesImages(req)) {
      VisionPlan plan = prepareVision(ctx, *p, std::move(r), std::move(req));
      r = std::move(plan.Route);
      req = std::move(plan.Request);
      no_cache = no_cache || plan.Dropped;
    }

    if (!no_cache && router_.Cache) {
      providers::ChatResult hit;
      if (router_.Cache->Get(router::Key(pid, req.Model, req), &hit)) {
        if (on_delta) on_delta(hit.Text);
        return ModelReply{std::move(r), std::move(hit), false, {}};
      }
    }

    router::Balancer::Done done =
        router_.LB ? router_.LB->Begin(pid) : router::Balancer::Done([](bool) {});
    providers::ChatResult res;
    Status st;
    auto call = [&] {
      res = providers::ChatResult{};
      st = p->Chat(ctx, req, on_delta, &res);
    };
    call();

    // The registered offline provider is the Brisel engine's own answer
    // function; nothing of it can be repaired.
    const bool repairs = !(pid == router::kOfflineID && brisel_ != nullptr);
    auto repairable = [&] { return repairs && !st && res.Text.empty() && !ctx.Done(); };
    if (repairable() && carriesImages(req) && providers::IsVisionError(st.error())) {
      dropImages(req, visionNote(*p, req.Model));
      no_cache = true;
      call();
    }
    if (repairable() && providers::IsModelError(st.error()) && FixModel) {
      std::optional<std::string> fixed = FixModel(ctx, pid);
      if (fixed && *fixed != req.Model) {
        req.Model = r.Model = *fixed;
        r.Reason = "switched to " + *fixed + " (previous model unavailable)";
        emit("brain:route", r);
        call();
      }
    }
    if (repairable() && providers::IsParamError(st.error()) &&
        (req.Temperature.has_value() || req.MaxTokens > 0)) {
      req.Temperature.reset();
      req.MaxTokens = 0;
      call();
    }
    for (int retry = 0; retry < 2 && repairable() && providers::IsTransient(st.error()); ++retry) {
      emit("brain:mood", "thinking");
      if (!wait(ctx, opts_.retry_waits[retry])) break;
      call();
    }

    if (!st) {
      if (ctx.Done()) {
        // The user stopped the request: that says nothing about the provider.
        done(true);
        return ctx.Err().error();
      }
      done(false);
      // A failure after part of the reply streamed came inside an answered
      // stream (or as a dropped connection): its own words say more than the
      // status its class stands for.
      const bool cut = !res.Text.empty();
      std::string friendly = cut ? providers::CutOffReason(p->Label(), st.error())
                                 : providers::Friendly(p->Label(), st.error());
      last = Error(friendly);
      Json notice{{"kind", "provider-error"}, {"provider", pid}, {"text", friendly}};
      if (!message_id.empty()) notice["messageId"] = message_id;
      emit("brain:notice", notice);
      if (!cut) continue;
      // Part of the reply reached the user already: keep it, marked, rather
      // than start again elsewhere.
      return ModelReply{std::move(r), std::move(res), true, std::move(friendly)};
    }

    done(true);
    // A reply that asks for a tool must be run again, never answered from the cache.
    if (!no_cache && router_.Cache && !res.Text.empty() && !HasToolBlock(res.Text)) {
      router_.Cache->Put(router::Key(pid, r.Model, req), res);
    }
    return ModelReply{std::move(r), std::move(res), false, {}};
  }
  if (last) return *last;
  return Error("no provider available");
}

}  // namespace ardun::brain
