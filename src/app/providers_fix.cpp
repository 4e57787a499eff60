#include "app/providers_fix.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "providers/http.h"
#include "providers/model_choice.h"
#include "secrets/vault.h"
#include "settings/manager.h"

namespace ardun::app {

namespace {

constexpr size_t kMaxStoredModels = 300;
constexpr int64_t kProbeTokens = 16;
constexpr size_t kMaxAlternatives = 3;
constexpr std::string_view kProbeText = "Reply with the single word: ok";
constexpr std::string_view kOfflineID = "brisel";

// Services list at most this many models per page, and our adapters read one
// page; a list this long may be cut short, so a model missing from it may
// still exist.
constexpr size_t kPossiblyTruncated = 100;

struct LocalProbe {
  std::string_view id;
  std::string_view path;
};
constexpr std::array<LocalProbe, 2> kLocalProbes = {
    {{"ollama", "/api/tags"}, {"lmstudio", "/models"}}};

std::string Connected(std::string_view model) { return "Connected · " + std::string(model); }

// The probe of a server on this computer that needs no key, or null.
const LocalProbe* KeylessLocal(std::string_view id) {
  for (const auto& probe : kLocalProbes) {
    if (probe.id == id) return &probe;
  }
  return nullptr;
}

// Whether the local server answers its probe at its configured address.
bool LocalAnswers(const Context& ctx, const providers::Provider& p, const LocalProbe& probe) {
  const std::string url = providers::TrimSlash(p.Config().BaseURL) + std::string(probe.path);
  auto resp = providers::Do(ctx, "GET", url, {}, {});
  return resp && (*resp)->status() == 200;
}

// A failure of a keyless local server in words that fit it: what it lacks is a
// running server at its address, never a key.
std::string FailureText(const providers::Provider& p, const Error& err) {
  if (KeylessLocal(p.ID()) && (providers::IsNotConfigured(err) || providers::IsUnreachable(err))) {
    return providers::NotRunning(p.Label(), providers::TrimSlash(p.Config().BaseURL));
  }
  return providers::Friendly(p.Label(), err);
}

// Whether a refusal names `model` itself, so it is about that model rather
// than the address, the key or a parameter.
bool NamesModel(const Error& err, std::string_view model) {
  model = providers::StripModelsPrefix(model);
  if (model.empty()) return false;
  return err.body().find(model) != std::string::npos ||
         err.message().find(model) != std::string::npos;
}

// The model `name` names: without a leading "models/", and with Ollama's
// implicit tag ":latest" when its last path part carries none, so "llama3.2"
// and a listed "llama3.2:latest" are one model (a colon before the last "/"
// belongs to a registry address, not a tag).
std::string ModelKey(std::string_view name) {
  std::string out(providers::StripModelsPrefix(name));
  if (out.empty()) return out;
  const size_t slash = out.rfind('/');
  const size_t colon = out.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash)) out += ":latest";
  return out;
}

bool SameModel(std::string_view a, std::string_view b) { return ModelKey(a) == ModelKey(b); }

// Whether the listing offers `model`.
bool Offers(const std::vector<std::string>& models, std::string_view model) {
  const std::string key = ModelKey(model);
  return std::any_of(models.begin(), models.end(),
                     [&](const std::string& m) { return ModelKey(m) == key; });
}

}  // namespace

ProviderRepair::ProviderRepair(std::shared_ptr<providers::Registry> reg,
                               settings::Manager& settings, const secrets::Vault& vault, Emit emit,
                               Limits limits)
    : reg_(std::move(reg)),
      settings_(settings),
      vault_(vault),
      emit_(std::move(emit)),
      limits_(limits) {}

provState ProviderRepair::provStatus(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(id);
  return it == states_.end() ? provState{} : it->second;
}

void ProviderRepair::setProvStatus(std::string_view id, std::string status, std::string text,
                                   std::vector<std::string> models,
                                   std::vector<std::string> vision) {
  if (models.size() > kMaxStoredModels) models.resize(kMaxStoredModels);
  {
    std::lock_guard lock(mu_);
    states_.insert_or_assign(std::string(id), provState{std::move(status), std::move(text),
                                                        std::move(models), std::move(vision)});
  }
  if (emit_) emit_("providers", Json());
}

void ProviderRepair::setModel(std::string_view id, std::string_view model) {
  settings::Settings s = settings_.Get();
  auto found = s.providers.find(std::string(id));
  settings::ProviderSettings entry =
      found == s.providers.end() ? settings::ProviderSettings{} : found->second;
  if (entry.default_model == model) return;
  if (auto p = reg_->Get(id)) {
    entry.enabled =
        entry.enabled || p->Config().Enabled || vault_.Has("provider:" + std::string(id));
  }
  entry.default_model = std::string(model);
  s.providers[std::string(id)] = std::move(entry);
  (void)settings_.Set(std::move(s));  // a failed write is retried by the next check
}

bool ProviderRepair::ListShowsGone(const std::vector<std::string>& models, std::string_view model) {
  if (model.empty()) return true;  // nothing chosen: any listed model is an improvement
  return !models.empty() && models.size() < kPossiblyTruncated && !Offers(models, model);
}

Status ProviderRepair::Probe(const Context& ctx, const providers::Provider& p,
                             const std::string& model, int64_t max_tokens) const {
  providers::ChatRequest req;
  req.Model = model;
  req.Messages.push_back({"user", std::string(kProbeText), {}});
  req.MaxTokens = max_tokens;
  providers::ChatResult result;
  return p.Chat(ctx, req, nullptr, &result);
}

provState ProviderRepair::verifyProvider(const Context& ctx, std::string_view id) {
  auto p = reg_->Get(id);
  if (!p) return {"error", "unknown provider", {}, {}};
  const std::string label = p->Label();
  if (!p->Configured()) {
    // A keyless local server that is turned off but answers is turned on, as
    // the start-up detection does: checking it is asking to use it.
    const LocalProbe* local = KeylessLocal(id);
    if (local && LocalAnswers(ctx.WithTimeout(limits_.detect), *p, *local)) {
      settings::Settings s = settings_.Get();
      s.providers[std::string(id)].enabled = true;
      if (settings_.Set(s)) {
        if (auto again = reg_->Get(id)) p = std::move(again);
      }
    }
  }
  if (!p->Configured()) {
    provState rec{"error", FailureText(*p, providers::ErrNotConfigured()), {}, {}};
    setProvStatus(id, rec.status, rec.text, {}, {});
    return rec;
  }

  Result<std::vector<std::string>> listing = p->ListModels(ctx);
  const std::vector<std::string> listed = listing ? *listing : std::vector<std::string>{};
  std::string model = p->Config().DefaultModel;

  if (!listed.empty() && !Offers(listed, model) && ListShowsGone(listed, model)) {
    std::string pick = providers::PickModel(id, listed);
    if (!pick.empty()) {
      setModel(id, pick);
      // The settings change may have rebuilt the provider.
      if (auto again = reg_->Get(id)) p = std::move(again);
      model = std::move(pick);
    }
  }

  Status probe = Probe(ctx, *p, model, kProbeTokens);
  if (!probe && providers::IsParamError(probe.error())) probe = Probe(ctx, *p, model, 0);
  if (!probe && providers::IsModelError(probe.error()) && !listed.empty() &&
      (NamesModel(probe.error(), model) || ListShowsGone(listed, model))) {
    for (const auto& alt : alternatives(id, listed, model)) {
      probe = Probe(ctx, *p, alt, 0);
      if (probe) {
        setModel(id, alt);
        model = alt;
        break;
      }
    }
  }

  std::vector<std::string> vision = visionModels(ctx, *p, listed);
  provState rec;
  if (probe) {
    rec = {"ok", Connected(model), listed, std::move(vision)};
  } else {
    const Error& failure =
        (!listing && !providers::IsModelError(probe.error())) ? listing.error() : probe.error();
    rec = {"error", FailureText(*p, failure), listed, std::move(vision)};
  }
  setProvStatus(id, rec.status, rec.text, rec.models, rec.vision);
  if (rec.models.size() > kMaxStoredModels) rec.models.resize(kMaxStoredModels);
  return rec;
}

std::vector<std::string> ProviderRepair::visionModels(
    const Context& ctx, const providers::Provider& p,
    const std::vector<std::string>& models) const {
  if (const auto* checker = dynamic_cast<const providers::VisionChecker*>(&p)) {
    auto list = checker->VisionModels(ctx);
    return list ? std::move(*list) : std::vector<std::string>{};
  }
  std::vector<std::string> out;
  for (const auto& m : models) {
    if (providers::SeesImages(m)) out.push_back(m);
  }
  return out;
}

std::optional<std::string> ProviderRepair::visionModel(const Context& ctx, std::string_view id,
                                                       std::string_view current) {
  auto p = reg_->Get(id);
  if (!p) return std::nullopt;
  provState stored = provStatus(id);
  std::string pick = providers::PickVisionModel(stored.vision);
  if (!pick.empty() && pick != current) return pick;

  std::vector<std::string> models = stored.models;
  if (models.empty()) {
    auto listed = p->ListModels(ctx.WithTimeout(limits_.vision));
    if (listed) models = std::move(*listed);
  }
  std::vector<std::string> vision = visionModels(ctx.WithTimeout(limits_.vision), *p, models);
  if (!vision.empty() && stored.vision.empty()) {
    setProvStatus(id, stored.status, stored.text, models, vision);
  }
  pick = providers::PickVisionModel(vision);
  if (!pick.empty() && pick != current) return pick;
  return std::nullopt;
}

std::vector<std::string> ProviderRepair::alternatives(std::string_view id,
                                                      const std::vector<std::string>& models,
                                                      std::string_view leave_out) const {
  // Names are compared as PickModel answers them (trimmed, without "models/"),
  // so a prefixed listing can neither offer the left-out model nor the same
  // model twice.
  // Ollama's implicit tag counts too: "llama3.2" leaves out "llama3.2:latest".
  auto same = [](std::string_view listed, std::string_view name) {
    return SameModel(text::TrimSpace(listed), name);
  };
  std::vector<std::string> rest;
  for (const auto& m : models) {
    if (!same(m, leave_out)) rest.push_back(m);
  }
  std::vector<std::string> found;
  while (found.size() < kMaxAlternatives && !rest.empty()) {
    std::string pick = providers::PickModel(id, rest);
    if (pick.empty()) break;
    std::erase_if(rest, [&](const std::string& m) { return same(m, pick); });
    found.push_back(std::move(pick));
  }
  return found;
}

std::optional<std::string> ProviderRepair::fixModel(const Context& ctx, std::string_view id) {
  auto p = reg_->Get(id);
  if (!p) return std::nullopt;
  auto listed = p->ListModels(ctx.WithTimeout(limits_.list));
  if (!listed || listed->empty()) return std::nullopt;
  const std::string current = p->Config().DefaultModel;
  std::string candidate = providers::PickModel(id, *listed);
  if (candidate.empty() || SameModel(candidate, current)) {
    auto alts = alternatives(id, *listed, current);
    if (alts.empty()) return std::nullopt;
    candidate = std::move(alts.front());
  }
  if (ListShowsGone(*listed, current)) setModel(id, candidate);
  return candidate;
}

void ProviderRepair::detectLocal(const Context& ctx) {
  settings::Settings s = settings_.Get();
  for (const auto& probe : kLocalProbes) {
    if (ctx.Done()) return;
    if (s.providers.contains(std::string(probe.id))) continue;
    auto p = reg_->Get(probe.id);
    if (!p) continue;
    const std::string url = providers::TrimSlash(p->Config().BaseURL) + std::string(probe.path);
    auto resp = providers::Do(ctx.WithTimeout(limits_.detect), "GET", url, {}, {});
    if (!resp || (*resp)->status() != 200) continue;
    resp->reset();

    s = settings_.Get();
    s.providers[std::string(probe.id)].enabled = true;
    (void)settings_.Set(s);  // a failed write leaves the server undetected until next start
    verifyProvider(ctx.WithTimeout(limits_.verify), probe.id);
    s = settings_.Get();
  }
}

void ProviderRepair::refreshModels(const Context& ctx) {
  detectLocal(ctx);
  for (const auto& p : reg_->List()) {
    if (ctx.Done()) return;
    const std::string id = p->ID();
    if (id == kOfflineID || !p->Configured()) continue;
    Context limited = ctx.WithTimeout(limits_.list);
    auto listed = p->ListModels(limited);
    if (!listed) {
      if (ctx.Done()) return;  // a shutdown is not the provider's failure
      setProvStatus(id, "error", FailureText(*p, listed.error()), {}, {});
      continue;
    }
    std::vector<std::string> vision = visionModels(limited, *p, *listed);
    std::string model = p->Config().DefaultModel;
    if (!listed->empty() && !Offers(*listed, model) && ListShowsGone(*listed, model)) {
      std::string pick = providers::PickModel(id, *listed);
      if (!pick.empty()) {
        setModel(id, pick);
        model = std::move(pick);
      }
    }
    setProvStatus(id, "ok", Connected(model), std::move(*listed), std::move(vision));
  }
}

}  // namespace ardun::app
