// The facade's frame, the start-up record, the provider rows, the lock,
// settings, provider and setup methods, and the registration of every method.
#include "app/api.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent/modes.h"
#include "app/services/account/cloud.h"
#include "app/services/background/background.h"
#include "base/text.h"
#include "base/utf8.h"
#include "providers/ollama.h"
#include "security/redact.h"
#include "settings/validate.h"

namespace ardun::app {
namespace {

// Vault entries for provider keys are named by this prefix and the provider id, for example
// "provider:openai". Writing, deleting and reading all build the name through providerKeyName;
// changing the prefix would leave stored keys under names that are no longer looked up.
constexpr std::string_view kKeyPrefix = "provider:";

std::string providerKeyName(std::string_view id) {
  return std::string(kKeyPrefix) + std::string(id);
}

// "2 min 5 sec": the elapsed time to the nearest second.
std::string durationText(std::chrono::steady_clock::duration d) {
  // Adding half a second before the whole-number division rounds to the nearest second: 2499 ms
  // gives 2 and 2500 ms gives 3.
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return SpokenDuration(std::chrono::seconds((ms + 500) / 1000));
}

}  // namespace

// The first line of an error text for an audit row: trimmed, cut at its first
// newline and to 120 bytes (on a character boundary) followed by "…".
std::string firstLine(std::string_view text) {
  // Trimming comes first, so that a text starting with a newline doesn't give an empty first line.
  std::string_view s = text::TrimSpace(text);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  // The limit applies before the ellipsis, which takes three more bytes in UTF-8, so a cut text
  // can reach 123 bytes.
  if (s.size() <= 120) return std::string(s);
  return std::string(utf8::CutBytes(s, 120)) + "…";
}

void to_json(Json& j, const ProviderInfo& p) {
  j = Json::object();
  j["id"] = p.id;
  j["label"] = p.label;
  j["kind"] = p.kind;
  j["baseUrl"] = p.baseUrl;
  j["defaultModel"] = p.defaultModel;
  j["embedModel"] = p.embedModel;
  j["needsKey"] = p.needsKey;
  j["hasKey"] = p.hasKey;
  j["keyPreview"] = p.keyPreview;
  j["enabled"] = p.enabled;
  j["configured"] = p.configured;
  j["local"] = p.local;
  j["tier"] = p.tier;
  j["status"] = p.status;
  j["statusText"] = p.statusText;
  // Empty lists are left out rather than sent as [], so a reader has to accept that these two
  // fields may be missing.
  if (!p.models.empty()) j["models"] = p.models;
  if (!p.vision.empty()) j["vision"] = p.vision;
}

// Keys of up to 8 bytes show nothing but dots. Longer ones show their first three and last four
// bytes, so "abcdefghijkl" becomes "abc…ijkl"; the length limit also keeps the two pieces from
// overlapping.
std::string KeyPreview(std::string_view key) {
  if (key.empty()) return "";
  if (key.size() <= 8) return "••••";
  return std::string(key.substr(0, 3)) + "…" + std::string(key.substr(key.size() - 4));
}

bool validModelName(std::string_view name) {
  // Single dots and slashes are allowed below, so ".." needs its own test: "llama3.2:3b" passes,
  // "a/../b" doesn't. The length is counted in bytes, which equals characters here because only
  // ASCII gets through.
  if (name.empty() || name.size() > 120 || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- Frame.

Context API::ctx() const {
  // Without an application context the caller still gets a usable one, on which it can set its own
  // timeout.
  if (auto c = app_.AppContext()) return *c;
  return Context::Background();
}

// Checks the lock and nothing else. LoadBalancer and Providers call it themselves, and RegisterAPI
// uses it as the gate for the method table.
Status API::refuseLocked() const {
  if (app_.isLocked()) return ErrLocked();
  return Ok();
}

Result<std::string> API::savePath(std::string_view title, std::string_view suggested) {
  Dialogs* d = app_.GetDialogs();
  // The dialogs can be absent, and that becomes an ordinary error instead of a null dereference.
  // This helper doesn't check the lock; that is left to its caller.
  if (d == nullptr) return Error("dialogs unavailable");
  return d->SaveFile(title, suggested);
}

Result<std::string> API::openPath(std::string_view title, std::string_view pattern) {
  Dialogs* d = app_.GetDialogs();
  if (d == nullptr) return Error("dialogs unavailable");
  return d->ChooseFile(title, pattern);
}

// ---- Start-up record.

Json API::Init() {
  // The lock state is read once, and the choice between the short and the full record below rests
  // on this value.
  const bool locked = app_.isLocked();
  const settings::Settings s = app_.Settings->Get();
  const bool has_pin = app_.Settings->HasPIN();

  // The record is first filled with neutral values, so that the same fields exist whether the app
  // is locked or not. The unlocked part further down overwrites them; a new field that must wait
  // for unlocking needs a neutral value here and its real value there.
  Json st = Json::object();
  st["version"] = kVersion;
  st["platform"] = "linux";
  st["locked"] = locked;
  st["hasPin"] = has_pin;
  st["settings"] = nullptr;
  st["providers"] = nullptr;
  Json modes = Json::array();
  for (const auto& m : agent::Modes()) modes.push_back(m);
  st["modes"] = std::move(modes);
  Json styles = Json::array();
  for (const auto& x : agent::Styles()) styles.push_back(x);
  st["styles"] = std::move(styles);
  // Turns a list of static names into a JSON array of strings, in the order of the list.
  auto list = [](std::span<const std::string_view> v) {
    Json a = Json::array();
    for (auto x : v) a.push_back(x);
    return a;
  };
  st["themes"] = list(settings::Themes());
  st["shapes"] = list(settings::Shapes());
  st["outfits"] = list(settings::Outfits());
  st["locations"] = list(settings::Locations());
  // The wake words come with the voice service; until then there are none.
  st["wakeWords"] = nullptr;
  st["wakeSupported"] = true;
  st["voiceRunning"] = false;
  st["features"] = static_cast<int64_t>(app_.Features.Count());
  st["user"] = nullptr;
  st["googleReady"] = false;
  st["restored"] = app_.Restored;
  st["dataDir"] = "";
  st["approvals"] = nullptr;
  st["searchKeys"] = nullptr;
  // The speech-output capabilities come with the voice service.
  st["tts"] = nullptr;
  st["widget"] = app_.WidgetAvailable.load();
#if ARDUN_DEVELOPER
  // Decided when the program is built; an undefined macro counts as 0 in #if, which gives the
  // other branch.
  st["dev"] = true;
#else
  st["dev"] = false;
#endif
  st["site"] = kSite;

  // A locked app gets its record from here. The settings go through ReducedSettings, tts keeps its
  // shape with false flags and empty lists, and the provider rows, user, data folder and approvals
  // keep the neutral values set above. Anything that must not be sent while locked has to be
  // filled in after this block.
  if (locked) {
    st["tts"] = Json{{"elevenKey", false},
                     {"openaiKey", false},
                     {"local", false},
                     {"elevenModels", Json::array()},
                     {"openaiVoices", Json::array()},
                     {"openaiModels", Json::array()}};
    st["settings"] = ReducedSettings(s);
    return st;
  }
  st["settings"] = s;
  // Providers checks the lock again and can fail if the app was locked in the meantime. A failure
  // or an empty list leaves the field null.
  if (auto rows = Providers(); rows && !rows->empty()) st["providers"] = *rows;
  // app_.Voice is the service and may be null; Voice() on the next line is a method of this class,
  // which supplies the wake words.
  st["voiceRunning"] = app_.Voice != nullptr && app_.Voice->Running();
  st["wakeWords"] = Voice()["wakeWords"];
  st["tts"] = TTSInfo();
  st["googleReady"] = !app_.Vault->Get("google.client_id").empty();
  // Both the link and the signed-in user are optional; if either is absent, "user" stays null.
  if (app_.Link) {
    if (auto u = app_.Link->Google.CurrentUser()) st["user"] = *u;
  }
  st["dataDir"] = app_.DataDir;
  if (auto pending = app_.PendingApprovals(); !pending.empty()) st["approvals"] = pending;
  // Only whether a key exists is reported, not the key. The two voice flags look at the same vault
  // entries as the openai and groq provider rows, so a key set for one of those providers also
  // counts for voice.
  st["searchKeys"] = Json{{"brave", app_.Vault->Has("search.brave")},
                          {"tavily", app_.Vault->Has("search.tavily")},
                          {"openaiVoice", app_.Vault->Has(providerKeyName("openai"))},
                          {"groqVoice", app_.Vault->Has(providerKeyName("groq"))}};
  return st;
}

// ---- Lock and PIN.

Status API::Unlock(const std::string& pin) { return app_.Unlock(pin); }

bool API::Lock() { return app_.Lock(); }

Status API::SetPIN(const std::string& old_pin, const std::string& new_pin) {
  TRY(app_.guard());
  // The old PIN is checked only when one is set, so the first PIN can be chosen with any old_pin.
  // A wrong old PIN returns here, before either of the audit rows below is written.
  if (app_.Settings->HasPIN()) TRY(app_.Settings->VerifyPIN(old_pin));
  if (Status st = app_.Settings->SetPIN(new_pin); !st) {
    // The row is written before returning, so that a refused new PIN leaves a trace too; it
    // carries the reason, shortened to one line.
    app_.DB->Audit("user", "set-pin", "", "rejected: " + firstLine(st.error().message()));
    return st;
  }
  app_.DB->Audit("user", "set-pin", "", "ok");
  return Ok();
}

// ---- Settings.

Result<settings::Settings> API::GetSettings() {
  TRY(app_.guard());
  return app_.Settings->Get();
}

Result<settings::Settings> API::UpdateSettings(Json patch) {
  TRY(app_.guard());
  // The number is the zero-based position of the bad argument. Null is let through and treated as
  // an empty patch by the next line.
  if (!patch.is_null() && !patch.is_object()) return Error(rpc::detail::ArgInvalid(0));
  if (patch.is_null()) patch = Json::object();
  // The app lock changes only through SetPIN, the last-backup time only
  // through backups.
  patch.erase("appLock");
  // Protected fields are dropped without an error, so a page may send back a whole settings record
  // and still have its other changes applied.
  patch.erase("lastBackup");
  settings::Settings s = TRY(app_.Settings->Patch(json::Dump(patch)));
  // The running balancer and send limiter take their values from the merged settings that Patch
  // returned, because the patch itself may not contain them. If Patch fails, TRY has already
  // returned and both keep their old values.
  if (app_.Router.LB) app_.Router.LB->SetEnabled(s.load_balance);
  app_.sendRL.SetLimits(s.rate_per_min, s.rate_burst);
  return s;
}

Result<Json> API::LoadBalancer() {
  TRY(refuseLocked());
  Json out = Json::object();
  out["enabled"] = app_.Router.LB != nullptr && app_.Router.LB->Enabled();
  Json rows = Json::array();
  // Without a balancer the answer keeps its shape: enabled is false and the list is empty.
  if (app_.Router.LB) {
    for (const auto& r : app_.Router.LB->Snapshot()) rows.push_back(r);
  }
  out["providers"] = std::move(rows);
  auto lim = app_.sendRL.Limits();
  out["perMinute"] = lim.per_minute;
  out["burst"] = lim.burst;
  out["activeKeys"] = lim.keys;
  // The zeros stand when there is no cache, so that the three counters are present in either case.
  Json cache = {{"entries", 0}, {"hits", 0}, {"misses", 0}};
  if (app_.Router.Cache) {
    auto [hits, misses] = app_.Router.Cache->Stats();
    cache = {{"entries", app_.Router.Cache->Len()}, {"hits", hits}, {"misses", misses}};
  }
  out["cache"] = std::move(cache);
  return out;
}

// ---- Providers.

Result<std::vector<ProviderInfo>> API::Providers() {
  TRY(refuseLocked());
  std::vector<ProviderInfo> rows;
  for (const auto& p : app_.Reg->List()) {
    const providers::Config c = p->Config();
#if !ARDUN_DEVELOPER
    // Leaves these two out of the list only; they remain in the registry.
    if (c.ID == "ardun" || c.ID == "brisel") continue;
#endif
    ProviderInfo info;
    info.id = c.ID;
    info.label = c.Label;
    info.kind = c.Kind;
    info.baseUrl = c.BaseURL;
    info.defaultModel = c.DefaultModel;
    info.embedModel = c.EmbedModel;
    info.needsKey = c.NeedsKey;
    // The full key is read here to work out hasKey and the preview, and it is not put into the
    // row.
    const std::string key = app_.Vault->Get(providerKeyName(c.ID));
    info.hasKey = !key.empty();
    info.keyPreview = KeyPreview(key);
    info.enabled = c.Enabled;
    info.configured = p->Configured();
    info.local = c.Local;
    info.tier = c.Tier;
    // Status, models and vision come from the repair service. Without it the row keeps its default
    // values, and to_json leaves out the two empty lists.
    if (app_.Repair) {
      provState ps = app_.Repair->provStatus(c.ID);
      info.status = std::move(ps.status);
      info.statusText = std::move(ps.text);
      info.models = std::move(ps.models);
      info.vision = std::move(ps.vision);
    }
    rows.push_back(std::move(info));
  }
  return rows;
}

Result<std::vector<ProviderInfo>> API::SetProviderKey(const std::string& id,
                                                      const std::string& key) {
  TRY(app_.guard());
  TRY(app_.keyRL.Check("key"));
  if (id == "brisel" || app_.Reg->Get(id) == nullptr) return Error("unknown provider");
  // Trimming before the test accepts a key pasted with a newline at its end, while whitespace
  // inside the key is still refused: " abc\n" is stored as "abc", but "a bc" is an error.
  const std::string k(text::TrimSpace(key));
  if (k.size() > 512 || k.find_first_of(" \n\r\t") != std::string::npos) {
    return Error("that doesn't look like an API key");
  }
  // An empty key means deletion. The vault is changed before the settings, so if this step fails,
  // the provider's enabled flag isn't touched.
  if (k.empty()) {
    TRY(app_.Vault->Delete(providerKeyName(id)));
  } else {
    TRY(app_.Vault->Set(providerKeyName(id), k));
  }
  // Only this provider's entry is rewritten, through Patch, so that a change
  // made meanwhile to any other setting is not overwritten by a stale copy.
  settings::ProviderSettings entry;
  const settings::Settings cur = app_.Settings->Get();
  // Starting from the stored entry keeps its other fields, as the patch below carries the entry
  // whole. A provider with no stored entry starts from the defaults.
  if (auto it = cur.providers.find(id); it != cur.providers.end()) entry = it->second;
  // The flag follows the key: storing one turns the provider on, deleting it turns the provider
  // off.
  entry.enabled = !k.empty();
  Json patch = Json::object();
  patch["providers"][id] = entry;
  TRY(app_.Settings->Patch(json::Dump(patch)));
  app_.DB->Audit("user", "provider-key", id, k.empty() ? "deleted" : "set");
  // Deleting the key also clears the remembered status and lists. A new key is tried for up to 20
  // seconds and the returned result is dropped, so a key that fails the trial stays stored and the
  // call still succeeds.
  if (app_.Repair) {
    if (k.empty()) {
      app_.Repair->setProvStatus(id, "", "", {}, {});
    } else {
      (void)app_.Repair->verifyProvider(ctx().WithTimeout(std::chrono::seconds(20)), id);
    }
  }
  return Providers();
}

Result<std::vector<ProviderInfo>> API::ConfigureProvider(const std::string& id, Json provider) {
  TRY(app_.guard());
  if (!provider.is_null() && !provider.is_object()) return Error(rpc::detail::ArgInvalid(1));
  if (id == "brisel" || app_.Reg->Get(id) == nullptr) return Error("unknown provider");
  // The entry is decoded alone first, so that a value of the wrong type is
  // refused instead of half-applied, and then replaces the stored entry whole.
  settings::ProviderSettings entry;
  if (!provider.is_null()) {
    settings::Settings probe;
    // A fresh Settings object may already contain providers. They are cleared so that the entry
    // picked up below can come only from the argument.
    probe.providers.clear();
    Json wrap = Json::object();
    wrap["providers"][id] = provider;
    if (Status st = settings::DecodeSettings(wrap, probe); !st) {
      return st.error().Wrap("invalid settings: %w");
    }
    if (auto it = probe.providers.find(id); it != probe.providers.end()) entry = it->second;
  }
  // A null argument arrives here with a default entry, which resets the provider. Since the entry
  // is replaced as a whole, a caller changing one field has to send the others as well.
  Json patch = Json::object();
  patch["providers"][id] = entry;
  TRY(app_.Settings->Patch(json::Dump(patch)));
  return Providers();
}

Result<std::vector<std::string>> API::TestProvider(const std::string& id) {
  TRY(app_.guard());
  TRY(app_.keyRL.Check("test"));
  if (app_.Reg->Get(id) == nullptr || !app_.Repair) return Error("unknown provider");
  provState ps = app_.Repair->verifyProvider(ctx().WithTimeout(std::chrono::seconds(30)), id);
  // Any status other than "ok" becomes an error carrying the status text; on success the answer is
  // the list of models found.
  if (ps.status != "ok") return Error(ps.text);
  return ps.models;
}

Result<std::string> API::PullModel(const std::string& provider_arg, const std::string& model_arg) {
  TRY(app_.guard());
  const std::string provider(text::TrimSpace(provider_arg));
  const std::string model(text::TrimSpace(model_arg));
  if (provider != "ollama") return Error("only Ollama can install models from here");
  if (!validModelName(model)) return Error("that isn't a valid model name");
  auto p = app_.Reg->Get("ollama");
  // dynamic_cast gives null both for a missing provider and for one of another class, so one test
  // covers both cases.
  auto* ollama = dynamic_cast<providers::Ollama*>(p.get());
  if (ollama == nullptr) return Error("Ollama isn't available");
  // Written before the download starts, so a pull that fails or times out is recorded as well.
  app_.DB->Audit("user", "provider-model", model, "pull");

  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last;
  auto progress = [&](const providers::PullProgress& pr) {
    const auto now = std::chrono::steady_clock::now();
    // Lets the first report through and then at most one per second: of reports at 0, 400 and 1000
    // ms, the first and the last are sent. Skipped reports are not sent later, so the final
    // progress figures may not reach the page.
    if (last && now - *last < std::chrono::seconds(1)) return;
    last = now;
    app_.Emit("model:pull", Json{{"provider", provider},
                                 {"model", model},
                                 {"status", pr.Status},
                                 {"completed", pr.Completed},
                                 {"total", pr.Total}});
  };
  // A failure or the 45-minute timeout returns here without a "done" event; the page learns of it
  // from the result of the call.
  TRY(ollama->PullModel(ctx().WithTimeout(std::chrono::minutes(45)), model, progress));
  // Sent outside the throttle, so the end of a successful pull is reported even right after a
  // progress event.
  app_.Emit("model:pull", Json{{"provider", provider}, {"model", model}, {"status", "done"}});
  // The model is installed by now, so the outcome of this check is ignored and can't turn the call
  // into a failure.
  if (app_.Repair) {
    (void)app_.Repair->verifyProvider(ctx().WithTimeout(std::chrono::seconds(20)), "ollama");
  }
  return "installed " + model + " in " + durationText(std::chrono::steady_clock::now() - start);
}

Status API::SetSearchKey(const std::string& engine, const std::string& key) {
  TRY(app_.guard());
  if (engine != "brave" && engine != "tavily") return Error("engine must be brave or tavily");
  // Tested before trimming, unlike in SetProviderKey, so a space or newline at either end is
  // refused rather than removed.
  if (key.size() > 256 || key.find_first_of(" \n") != std::string::npos) {
    return Error("invalid key");
  }
  const std::string k(text::TrimSpace(key));
  // Gives "search.brave" or "search.tavily", the names that Init looks up for its searchKeys
  // flags.
  const std::string name = "search." + engine;
  // An empty key removes the entry, so that Has no longer finds it.
  if (k.empty()) return app_.Vault->Delete(name);
  return app_.Vault->Set(name, k);
}

Result<std::string> API::ChooseFolder(const std::string& title) {
  TRY(app_.guard());
  Dialogs* d = app_.GetDialogs();
  if (d == nullptr) return Error("dialogs unavailable");
  return d->ChooseFolder(title);
}

Result<std::string> API::ChooseFile(const std::string& title, const std::string& filter) {
  TRY(app_.guard());
  return openPath(title, filter);
}

Result<settings::Settings> API::CompleteSetup(const std::string& user_name,
                                              const std::string& assistant_name,
                                              const std::string& theme,
                                              const std::string& backup_folder, bool wake_word) {
  TRY(app_.guard());
  // setupDone travels in the same patch as the answers, so setup is not marked finished by a
  // separate write.
  Json patch = {{"userName", user_name},
                {"assistantName", assistant_name},
                {"theme", theme},
                {"wakeWord", wake_word},
                {"setupDone", true}};
  if (!backup_folder.empty()) {
    // Choosing a folder also turns automatic backup on; with no folder, both settings keep their
    // current values.
    patch["backupLocation"] = backup_folder;
    patch["autoBackup"] = true;
  }
  // The answers are validated before the backup folder moves, so that a
  // refused answer leaves neither a moved folder nor half a setup behind.
  settings::Settings probe = app_.Settings->Get();
  // The probe starts as a copy of the current settings, so the check sees the complete result of
  // the patch and not the answers alone.
  if (Status st = settings::DecodeSettings(patch, probe); !st) {
    return st.error().Wrap("invalid settings: %w");
  }
  TRY(settings::Validate(probe));
  // The folder moves before the patch is stored, so if the move fails, setupDone isn't set by this
  // call and setup can be run again.
  if (!backup_folder.empty() && app_.Backup) TRY(app_.Backup->SetLocation(backup_folder));
  return app_.Settings->Patch(json::Dump(patch));
}

// ---- Registration.

void RegisterAPI(rpc::Methods<API>& t) {
  // A table can be built without an API object; it then lists the methods but gets no lock gate.
  if (API* api = t.api()) {
    // The gate asks for the lock state when it is called, so later locking and unlocking take
    // effect. A returned text is the refusal and nullopt lets the call go on. The lambda holds a
    // plain pointer, so the API object must outlive the table.
    t.SetLockGate([api]() -> std::optional<std::string> {
      if (Status s = api->refuseLocked(); !s) return s.error().message();
      return std::nullopt;
    });
  }
  // In this chain Init, Unlock, Lock and Stop are open to a locked app: the page needs the
  // start-up record and a way to unlock, and a running request can still be stopped. A new method
  // should be kRefusedLocked unless a locked screen needs it.
  t.Add("Init", &API::Init, kAllowedLocked)
      .Add("Unlock", &API::Unlock, kAllowedLocked)
      .Add("Lock", &API::Lock, kAllowedLocked)
      .Add("SetPIN", &API::SetPIN, kRefusedLocked)
      .Add("GetSettings", &API::GetSettings, kRefusedLocked)
      .Add("UpdateSettings", &API::UpdateSettings, kRefusedLocked)
      .Add("LoadBalancer", &API::LoadBalancer, kRefusedLocked)
      .Add("Providers", &API::Providers, kRefusedLocked)
      .Add("SetProviderKey", &API::SetProviderKey, kRefusedLocked)
      .Add("ConfigureProvider", &API::ConfigureProvider, kRefusedLocked)
      .Add("TestProvider", &API::TestProvider, kRefusedLocked)
      .Add("PullModel", &API::PullModel, kRefusedLocked)
      .Add("SetSearchKey", &API::SetSearchKey, kRefusedLocked)
      .Add("ChooseFolder", &API::ChooseFolder, kRefusedLocked)
      .Add("ChooseFile", &API::ChooseFile, kRefusedLocked)
      .Add("CompleteSetup", &API::CompleteSetup, kRefusedLocked)
      .Add("Send", &API::Send, kRefusedLocked)
      .Add("Stop", &API::Stop, kAllowedLocked)
      .Add("Conversations", &API::Conversations, kRefusedLocked)
      .Add("Messages", &API::Messages, kRefusedLocked)
      .Add("RevertMessage", &API::RevertMessage, kRefusedLocked)
      .Add("NewConversation", &API::NewConversation, kRefusedLocked)
      .Add("RenameConversation", &API::RenameConversation, kRefusedLocked)
      .Add("SearchConversations", &API::SearchConversations, kRefusedLocked)
      .Add("ExportConversation", &API::ExportConversation, kRefusedLocked)
      .Add("DeleteConversation", &API::DeleteConversation, kRefusedLocked)
      .Add("ResolveApproval", &API::ResolveApproval, kRefusedLocked)
      .Add("PendingApprovals", &API::PendingApprovals, kRefusedLocked)
      .Add("AgenticCoding", &API::AgenticCoding, kRefusedLocked)
      .Add("ListFolder", &API::ListFolder, kRefusedLocked)
      .Add("ReadTextFile", &API::ReadTextFile, kRefusedLocked)
      .Add("MemoryList", &API::MemoryList, kRefusedLocked)
      .Add("MemorySearch", &API::MemorySearch, kRefusedLocked)
      .Add("MemoryAdd", &API::MemoryAdd, kRefusedLocked)
      .Add("MemoryUpdate", &API::MemoryUpdate, kRefusedLocked)
      .Add("MemoryDelete", &API::MemoryDelete, kRefusedLocked)
      .Add("MemoryStats", &API::MemoryStats, kRefusedLocked)
      .Add("MemoryConsolidate", &API::MemoryConsolidate, kRefusedLocked)
      .Add("BriselStats", &API::BriselStats, kRefusedLocked)
      .Add("BriselKnowledge", &API::BriselKnowledge, kRefusedLocked)
      .Add("BriselSearch", &API::BriselSearch, kRefusedLocked)
      .Add("BriselGraph", &API::BriselGraph, kRefusedLocked)
      .Add("BriselConsolidate", &API::BriselConsolidate, kRefusedLocked)
      .Add("BriselForget", &API::BriselForget, kRefusedLocked)
      .Add("BriselExport", &API::BriselExport, kRefusedLocked)
      .Add("BriselImport", &API::BriselImport, kRefusedLocked)
      .Add("ToolsList", &API::ToolsList, kRefusedLocked)
      .Add("ToolRun", &API::ToolRun, kRefusedLocked)
      .Add("Grants", &API::Grants, kRefusedLocked)
      .Add("RevokeGrant", &API::RevokeGrant, kRefusedLocked)
      .Add("AuditLog", &API::AuditLog, kRefusedLocked)
      .Add("NotesList", &API::NotesList, kRefusedLocked)
      .Add("NotesAdd", &API::NotesAdd, kRefusedLocked)
      .Add("NotesUpdate", &API::NotesUpdate, kRefusedLocked)
      .Add("NotesDelete", &API::NotesDelete, kRefusedLocked)
      .Add("RemindersList", &API::RemindersList, kRefusedLocked)
      .Add("RemindersAdd", &API::RemindersAdd, kRefusedLocked)
      .Add("RemindersCancel", &API::RemindersCancel, kRefusedLocked)
      .Add("ConnectorsList", &API::ConnectorsList, kRefusedLocked)
      .Add("ConnectorSave", &API::ConnectorSave, kRefusedLocked)
      .Add("ConnectorDelete", &API::ConnectorDelete, kRefusedLocked)
      .Add("ConnectorToggle", &API::ConnectorToggle, kRefusedLocked);
  // These calls add the remaining groups to the same table, so they share the gate set above.
  RegisterSettingsPagesAPI(t);
  RegisterWidgetAPI(t);
  RegisterAutomationAPI(t);
  RegisterBeesAPI(t);
  RegisterVoiceAPI(t);
  RegisterSystemAPI(t);
  RegisterCareAPI(t);
  RegisterAccountAPI(t);
  RegisterDedupeAPI(t);
  RegisterBackupAPI(t);
  RegisterCreateAPI(t);
  RegisterLibraryAPI(t);
  RegisterUpdateAPI(t);
  RegisterHubAPI(t);
  RegisterRemoteAPI(t);
  RegisterScreenAPI(t);
}

}  // namespace ardun::app
