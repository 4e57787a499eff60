// Chooses, for every request to a language model, the provider that answers
// it, the model to ask, and the providers that stand behind it as fallbacks.
// A request is first sorted into a class of difficulty (`Classify`); the usable
// providers are then ordered by tier according to the user's strategy and the
// class, and the load balancer may swap the least loaded of the equally placed
// leaders to the front.
//
// `Router` holds no lock of its own: `Pick` reads the registry and the
// balancer through their locks and may run on any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "providers/provider.h"
#include "router/balancer.h"
#include "router/cache.h"
#include "router/preferences.h"

namespace ardun::router {

enum class Complexity { kSimple, kMedium, kComplex };

// "simple", "medium" or "complex".
std::string_view ComplexityName(Complexity c);

// The class of a message: "complex" when it names a demanding task (code,
// analysis, planning, writing, ...) or is longer than 1200 bytes; else
// "medium" when it has context, is longer than 280 bytes or asks more than one
// question; else "simple". Stateless; safe on any thread.
Complexity Classify(std::string_view text, bool has_context);

// The outcome of one choice.
struct Route {
  std::string Provider;  // chosen provider id; empty when nothing can answer
  std::string Model;     // model to request; empty: the provider's default applies
  router::Complexity Complexity = Complexity::kSimple;
  std::string Reason;                  // one line explaining the choice
  std::vector<std::string> Fallbacks;  // provider ids to try next, in order

  bool operator==(const Route&) const = default;
};

// Keys "provider", "model", "complexity", "reason", "fallbacks" (null when
// there are none), always all five.
void to_json(Json& j, const Route& r);

// The id of the offline learner, which is never an ordinary candidate.
inline constexpr std::string_view kOfflineID = "brisel";

struct Router {
  std::shared_ptr<providers::Registry> Reg;  // where candidates come from
  std::shared_ptr<router::Cache> Cache;      // carried for the brain; Pick does not use it
  std::shared_ptr<Balancer> LB;              // may be null: no balancing
  // The offline provider used when nothing else is configured ("brisel" in
  // developer builds, empty in release builds).
  std::string Offline;

  // The route for a message. `has_context` says that it continues a
  // conversation or carries other context. Never fails: when nothing can
  // answer, the route has an empty provider and says why.
  // REQUIRES: Reg != nullptr.
  Route Pick(std::string_view text, bool has_context, const Preferences& prefs) const;
};

}  // namespace ardun::router
