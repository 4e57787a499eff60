// Settings reactions: provider application, the brain's per-request settings,
// the feature lists and the autostart entry.
#include "app/app.h"
#include "providers/catalogue.h"

namespace ardun::app {

namespace {

// A field added to Config must be compared here too, or a change to it alone registers nothing:
// providerChanged relies on this answer.
bool sameConfig(const providers::Config& a, const providers::Config& b) {
  return a.ID == b.ID && a.Label == b.Label && a.Kind == b.Kind && a.BaseURL == b.BaseURL &&
         a.APIKey == b.APIKey && a.HasKey == b.HasKey && a.NeedsKey == b.NeedsKey &&
         a.DefaultModel == b.DefaultModel && a.EmbedModel == b.EmbedModel &&
         a.Enabled == b.Enabled && a.Local == b.Local && a.Tier == b.Tier &&
         a.Headers == b.Headers && a.Extra == b.Extra;
}

}  // namespace

// Emits "settings" last, so a listener that then reads the registry finds the new providers in
// place.
void App::onSettings(const settings::Settings& s) {
  applyProviders();
  if (Voice) {
    Voice->Reconfigure();
    const bool should_run = s.voice_enabled && s.wake_word && !isLocked();
    if (should_run && !Voice->Running()) {
      (void)Voice->Start(s.assistant_name);
    } else if (!should_run && Voice->Running()) {
      Voice->Stop();
    }
  }
  if (Backup && !s.backup_location.empty() && s.backup_location != Backup->Location()) {
    (void)Backup->SetLocation(s.backup_location);
  }
  syncAutoStart(s);
  if (Pro) {
    if (s.proactive) {
      // Start does nothing while the service runs, so repeated saves do not restart the 60-second
      // period.
      Pro->Start(std::chrono::seconds(60));
    } else {
      Pro->Stop();
    }
  }
  Emit("settings", s);
}

void App::applyProviders() {
  // One application at a time, each reading the settings inside: whichever
  // runs last sees the newest record, so racing saves cannot leave an older
  // configuration registered.
  std::lock_guard apply(apply_mu_);
  const settings::Settings s = Settings->Get();
  bool changed = false;
  // Each pass starts from a fresh copy of the defaults, so clearing an override such as the base
  // URL brings the default back.
  for (providers::Config c : providers::Defaults()) {
    const bool offline = c.ID == router::kOfflineID;
#if !ARDUN_DEVELOPER
    if (offline) continue;
#endif
    if (auto it = s.providers.find(c.ID); it != s.providers.end()) {
      const settings::ProviderSettings& p = it->second;
      c.Enabled = p.enabled;
      if (!p.base_url.empty()) c.BaseURL = p.base_url;
      if (!p.default_model.empty()) c.DefaultModel = p.default_model;
      if (!p.embed_model.empty()) c.EmbedModel = p.embed_model;
      if (c.Kind == "gguf") c.Extra = {{"modelPath", p.model_path}, {"serverPath", p.server_path}};
    } else if (c.NeedsKey) {
      // Without a settings entry, a provider that needs a key is enabled exactly when the vault
      // holds one. With an entry, its own `enabled` decides, key or not.
      c.Enabled = Vault->Has("provider:" + c.ID);
    }
    if (offline) {
      c.Enabled = true;
    } else {
      c.APIKey = Vault->Get("provider:" + c.ID);
      c.HasKey = !c.APIKey.empty();
    }
    // Must come before the moves below: the check also records `c` as applied.
    if (!providerChanged(c)) continue;
    if (offline) {
      Reg->Register(brisel::NewProvider(Brisel.get(), std::move(c)));
    } else {
      Reg->Register(providers::New(std::move(c)));
    }
    changed = true;
  }
  // Cached replies may stem from the replaced configuration; an unchanged save keeps them.
  if (changed) Router.Cache->Clear();
}

// Compares and records under one lock. An ID seen for the first time counts as changed, so the
// first application registers each provider it reaches.
bool App::providerChanged(const providers::Config& c) {
  std::lock_guard lock(provMu_);
  auto it = applied_.find(c.ID);
  if (it != applied_.end() && sameConfig(it->second, c)) return false;
  applied_[c.ID] = c;
  return true;
}

brain::Settings App::brainSettings() const {
  const settings::Settings s = Settings->Get();
  brain::Settings out;
  out.HistoryBudget = 3000;
  out.MaxSteps = 8;
  out.Mode = s.mode;
  out.Style = s.style;
  out.Persona = {s.assistant_name, s.user_name, s.language};
  out.Router = s.router;
  out.MemoryBudget = s.memory_budget;
  out.BriselUseLLM = s.brisel_use_llm;
  if (Conn) out.Skills = Conn->SkillsPrompt();
  return out;
}

void App::refreshFeatures() {
  std::vector<std::string> names;
  for (const auto& t : Tools->List()) names.push_back(t.name);
  Features.SetDynamic("tool", names);
  std::vector<std::string> labels;
  for (const auto& p : Reg->List()) labels.push_back(p->Label());
  Features.SetDynamic("provider", labels);
}

void App::syncAutoStart(const settings::Settings& s) {
  // Compares with the system's actual state, not the previous settings. After a failed change the
  // two still differ, so the next save tries again; the failure is audited and does not undo the
  // save.
  if (opts_.autostart_enabled() == s.start_with_os) return;
  if (auto st = opts_.set_autostart(s.start_with_os); !st) {
    DB->Audit("system", "autostart", "error", st.error().message());
  }
}

}  // namespace ardun::app
