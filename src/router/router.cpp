/*
 * Turns a message and the user's preferences into a route. The text is classified first, the
 * registry is filtered down to configured, permitted candidates, and a usable fixed provider then
 * ends the choice early. Otherwise the candidates are ranked by tier and sorted, and the leading
 * group may be reordered by load. The winner becomes the provider and the rest become fallbacks in
 * their final order, with the offline id last when one is set.
 */
#include "router/router.h"

#include <re2/re2.h>

#include <algorithm>

namespace ardun::router {

namespace {

constexpr size_t kComplexBytes = 1200;
constexpr size_t kMediumBytes = 280;

// Compiled on the first call and then shared; C++ makes that initialisation thread-safe. The `\b`
// at both ends demands whole words: "plan" matches, "planet" does not.
const RE2& DemandingWords() {
  static const RE2 re(
      R"((?i)\b(code|function|bug|debug|refactor|architecture|algorithm|prove|analy[sz]e|compare|)"
      R"(research|plan|strategy|essay|report|optimi[sz]e|step by step|explain why|derive|sql|regex|)"
      R"(script|program|implement|design)\b)");
  return re;
}

// One candidate with what ordering needs of its configuration, read once.
struct Candidate {
  std::shared_ptr<providers::Provider> p;
  std::string id;
  std::string tier;
  std::string default_model;
  int priority = 2;
};

// Lower ranks come first: 0 for the preferred tier, 1 for the runner-up, 2 for any other.
// "local-first" is tested before the class, so it puts local ahead even for a complex task, while
// "fixed" and unknown strategies follow the class alone.
int Priority(std::string_view strategy, Complexity cls, std::string_view tier) {
  std::string_view first, second;
  if (strategy == "local-first") {
    first = "local", second = "fast";
  } else if (strategy == "quality" || cls == Complexity::kComplex) {
    first = "strong", second = "fast";
  } else if (cls == Complexity::kMedium) {
    first = "fast", second = "strong";
  } else {
    first = "fast", second = "local";
  }
  if (tier == first) return 0;
  if (tier == second) return 1;
  return 2;
}

}  // namespace

std::string_view ComplexityName(Complexity c) {
  switch (c) {
    case Complexity::kSimple:
      return "simple";
    case Complexity::kMedium:
      return "medium";
    case Complexity::kComplex:
      return "complex";
  }
  return "simple";
}

Complexity Classify(std::string_view text, bool has_context) {
  // The length test comes first, so a text over 1200 bytes skips the regex.
  if (text.size() > kComplexBytes || RE2::PartialMatch(text, DemandingWords())) {
    return Complexity::kComplex;
  }
  if (has_context || text.size() > kMediumBytes || std::count(text.begin(), text.end(), '?') > 1) {
    return Complexity::kMedium;
  }
  return Complexity::kSimple;
}

void to_json(Json& j, const Route& r) {
  j = Json::object();
  j["provider"] = r.Provider;
  j["model"] = r.Model;
  j["complexity"] = ComplexityName(r.Complexity);
  j["reason"] = r.Reason;
  if (r.Fallbacks.empty()) {
    j["fallbacks"] = nullptr;
  } else {
    j["fallbacks"] = r.Fallbacks;
  }
}

Route Router::Pick(std::string_view text, bool has_context, const Preferences& prefs) const {
  Route route;
  route.Complexity = Classify(text, has_context);

  std::vector<Candidate> cands;
  for (auto& p : Reg->List()) {
    std::string id = p->ID();
    if (id == kOfflineID || !p->Configured()) continue;
    providers::Config cfg = p->Config();
    if (!prefs.allow_cloud && !cfg.Local) continue;
    cands.push_back(
        {std::move(p), std::move(id), std::move(cfg.Tier), std::move(cfg.DefaultModel)});
  }

  if (prefs.strategy == "fixed" && !prefs.provider.empty()) {
    if (auto fixed = Reg->Get(prefs.provider)) {
      // The offline provider may be fixed without being configured, but only while `Offline` names
      // it.
      const bool offline = prefs.provider == kOfflineID && Offline == kOfflineID;
      providers::Config cfg = fixed->Config();
      const bool usable = (fixed->Configured() || offline) &&
                          (prefs.allow_cloud || cfg.Local || prefs.provider == kOfflineID);
      if (usable) {
        route.Provider = prefs.provider;
        route.Model = prefs.model.empty() ? cfg.DefaultModel : prefs.model;
        route.Reason = "fixed provider";
        // `cands` is still unsorted here and never holds the offline id, which is therefore added
        // at most once below.
        for (const auto& c : cands) {
          if (c.id != prefs.provider) route.Fallbacks.push_back(c.id);
        }
        if (!Offline.empty() && Offline != prefs.provider) route.Fallbacks.push_back(Offline);
        return route;
      }
    }
  }

  if (cands.empty()) {
    if (!Offline.empty()) {
      route.Provider = std::string(kOfflineID);
      route.Model = "brisel-v1";
      route.Reason = "no model configured — Brisel answers from what it has learned";
    } else {
      route.Reason = "no AI model connected";
    }
    return route;
  }

  for (auto& c : cands) c.priority = Priority(prefs.strategy, route.Complexity, c.tier);
  // Stable: providers of equal priority keep their registration order.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.priority < b.priority; });

  if (LB && cands.size() >= 2 && LB->Enabled()) {
    size_t best = 0;
    double best_score = LB->Score(cands[0].id);
    // Only the run tied with the leader competes; with priorities 0, 0, 1 the third is never
    // scored. The strict `<` keeps the earlier one on equal scores.
    for (size_t i = 1; i < cands.size() && cands[i].priority == cands[0].priority; ++i) {
      double s = LB->Score(cands[i].id);
      if (s < best_score) best = i, best_score = s;
    }
    // A swap, not a rotation: S1, S2, S3 with S3 best becomes S3, S2, S1.
    if (best != 0) std::swap(cands[0], cands[best]);
  }

  const Candidate& first = cands.front();
  route.Provider = first.id;
  route.Model = first.default_model;
  route.Reason = std::string(ComplexityName(route.Complexity)) + " task → " + first.tier + " tier";
  for (size_t i = 1; i < cands.size(); ++i) route.Fallbacks.push_back(cands[i].id);
  if (!Offline.empty()) route.Fallbacks.push_back(Offline);
  return route;
}

}  // namespace ardun::router
