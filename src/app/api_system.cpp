// The facade's view of the program as a whole and of the user's desktop: the
// self-healer's health rows, the security report, the capability catalogue,
// the dashboard's counts, the system cursor, outside links and the data folder.
#include <chrono>
#include <string>

#include "app/api.h"
#include "app/services/background/background.h"
#include "automation/engine.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/cursor.h"
#include "security/redact.h"
#include "selfheal/selfheal.h"
#include "store/files.h"
#include "verifier/verifier.h"

namespace ardun::app {
namespace {

// The program's start, taken once when the package is loaded.
const auto kStarted = std::chrono::steady_clock::now();

}  // namespace

// Without a healer the reply is an empty array, so the page can always loop over it.
Json API::Health() {
  selfheal::SelfHealer* h = HealerOf(app_);
  return h != nullptr ? Json(h->Statuses()) : Json::array();
}

Json API::HealAll() {
  selfheal::SelfHealer* h = HealerOf(app_);
  if (h == nullptr) return Json::array();
  // One 60-second limit covers the whole run, not each repair.
  return Json(h->HealAll(ctx().WithTimeout(std::chrono::seconds(60))));
}

Json API::SecurityReport() {
  // One copy of the settings feeds the fields below, so they describe the same moment.
  const settings::Settings s = app_.Settings->Get();
  verifier::SecurityPosture p;
  p.mode = s.mode;
  p.allowed_roots = s.allowed_roots;
  p.vault_encrypted = true;
  p.key_protected = app_.Vault->Protection() == "os";
  p.notice = app_.Vault->Notice();
  // The switch alone is not enough: with app_lock on but no PIN stored, the lock is reported as
  // off.
  p.app_lock_on = s.app_lock && app_.Settings->HasPIN();
  p.shell_enabled = true;
  p.webhook_exposed = false;
  // Both kinds of sharing must be off; crash sharing alone makes this false.
  p.telemetry_off = !s.share_usage && !s.share_crash;
  Json report = verifier::VerifySecurity(p);
  // The page names the protection in use rather than assuming the keyring.
  report["keyProtection"] = app_.Vault->Protection();
  return report;
}

Json API::Features() {
  Json out = Json::array();
  for (const auto& f : app_.Features.List()) {
#if !ARDUN_DEVELOPER
    // The category must match exactly, while the name is lowercased first, so a feature called
    // "Brisel search" is left out of these builds too.
    if (f.category == "brisel" || text::AsciiLower(f.name).find("brisel") != std::string::npos) {
      continue;
    }
#endif
    out.push_back(f);
  }
  return out;
}

bool API::HasFeature(const std::string& name) { return app_.Features.HasFeature(name); }

// Apart from guard, a part that is absent or fails does not fail the whole reply: memory stays an
// empty object when its statistics fail, and a missing hive, rule engine or library counts as 0.
Result<Json> API::Dashboard() {
  TRY(app_.guard());
  Json mem = Json::object();
  if (auto st = app_.MemoryStore->Stats(ctx())) mem = *st;
  brisel::Stats bs{};
#if ARDUN_DEVELOPER
  (void)app_.Brisel->Stats(ctx(), &bs);
#endif
  int64_t bees = 0, running = 0, rules = 0;
  if (bees::Hive* h = HiveOf(app_)) {
    for (const bees::Bee& b : h->List()) {
      ++bees;
      if (b.status == "running") ++running;
    }
  }
  if (automation::Engine* e = app_.Auto ? app_.Auto->Rules() : nullptr)
    rules = static_cast<int64_t>(e->List().size());
  // The steady clock ignores changes to the system time. The cast cuts to whole seconds, so 59.9
  // becomes 59.
  auto up =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStarted);
  return Json{{"memory", mem},
              {"brisel", bs},
              {"bees", bees},
              {"beesRunning", running},
              {"docs", app_.Lib ? app_.Lib->Count(ctx()) : 0},
              {"rules", rules},
              {"tools", static_cast<int64_t>(app_.Tools->List().size())},
              {"uptime", static_cast<int64_t>(up.count())},
              {"usage", nullptr},
              {"creations", static_cast<int64_t>(app_.loadCreations().size())}};
}

Status API::CursorSystem(bool apply) {
  TRY(app_.guard());
  platform::GSettingsCursorDesktop gsettings;
  // A desktop given in the options takes the place of the GSettings one. The reference may point
  // at the local above, so it must not outlive this call.
  platform::CursorDesktop& desktop =
      app_.options().cursor_desktop ? *app_.options().cursor_desktop : gsettings;
  // Resetting comes before the image checks, so it works whatever cursor the settings hold.
  if (!apply) return platform::ResetSystemCursor(desktop);
  constexpr std::string_view kPNG = "data:image/png;base64,";
  settings::Settings s = app_.Settings->Get();
  if (s.cursor != "custom" || !s.cursor_custom.starts_with(kPNG))
    return Error("pick a PNG cursor image first — the built-in schemes apply inside Ardun only");
  // The prefix was confirmed above, so skipping its 22 characters leaves just the Base64 part.
  auto png = encoding::Base64Decode(std::string_view(s.cursor_custom).substr(kPNG.size()));
  if (!png || png->empty()) return Error("the custom cursor image could not be decoded");
  std::string cur = TRY(platform::PNGToCUR(std::span(
      reinterpret_cast<const unsigned char*>(png->data()), png->size())));
  const std::string dir = app_.DataDir + "/cursors";
  TRY(store::MakeDirs(dir, 0700));
  const std::string path = dir + "/ardun.cur";
  // The file must be complete on disk before ApplySystemCursor is given its path.
  TRY(store::atomicWrite(path, cur));
  return platform::ApplySystemCursor(path, desktop);
}

Status API::OpenExternal(const std::string& link) {
  TRY(app_.guard());
  std::string lower = text::AsciiLower(link.substr(0, 8));
  size_t n = utf8::RuneCount(link);
  if (n < 8 || n > 4096 || !(lower.starts_with("https://") || lower.starts_with("http://"))) {
    return Error::Security("invalid_url", "only http(s) links are allowed");
  }
  TRY(security::ValidateURL(link, false));
  return app_.options().open_url(link);
}

Status API::OpenDataFolder() {
  TRY(app_.guard());
  return app_.options().open_url(app_.DataDir);
}

// Health, HealAll, SecurityReport, Features and HasFeature make no guard call themselves, so the
// kRefusedLocked given here matters most for them. The other methods call guard as well.
void RegisterSystemAPI(rpc::Methods<API>& t) {
  t.Add("Health", &API::Health, kRefusedLocked)
      .Add("HealAll", &API::HealAll, kRefusedLocked)
      .Add("SecurityReport", &API::SecurityReport, kRefusedLocked)
      .Add("Features", &API::Features, kRefusedLocked)
      .Add("HasFeature", &API::HasFeature, kRefusedLocked)
      .Add("Dashboard", &API::Dashboard, kRefusedLocked)
      .Add("CursorSystem", &API::CursorSystem, kRefusedLocked)
      .Add("OpenExternal", &API::OpenExternal, kRefusedLocked)
      .Add("OpenDataFolder", &API::OpenDataFolder, kRefusedLocked);
}

}  // namespace ardun::app
