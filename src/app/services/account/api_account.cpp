// The bound methods of the online account (status, key, sign-up and the four
// sign-ins, password reset, sign-out, deletion, profile, devices), Google
// sign-in and Drive, and the crash and message reports.
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/api.h"
#include "app/services/account/cloud.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/redact.h"

namespace ardun::app {

namespace {

// One deadline covers everything a method does with the context it makes from this, so
// CloudSignOut's two calls share a single 30 seconds.
constexpr auto kCallLimit = std::chrono::seconds(30);
// The browser sign-ins wait for a person to finish in another window, so they get 6 minutes
// instead of 30 seconds.
constexpr auto kBrowserLimit = std::chrono::seconds(360);

// The text cut to `limit` characters: longer ones keep limit − 1 and "…".
std::string CutChars(std::string_view s, size_t limit) {
  // Length is counted in characters, not bytes, so a multi-byte character is not split. With limit
  // 5, "abcde" stays whole and "abcdefg" becomes "abcd…". The limit must be at least 1, because
  // limit − 1 is unsigned.
  if (utf8::RuneCount(s) <= limit) return std::string(s);
  return std::string(utf8::CutRunes(s, limit - 1)) + "…";
}

// What leaves for the hosted account: secrets redacted first, then cut.
std::string ForUpload(std::string_view s, size_t limit) {
  // Cutting first could slice a secret in two and leave a piece that redaction no longer
  // recognises.
  return CutChars(security::RedactSecrets(s), limit);
}

// Formats the time in this machine's zone with its UTC offset, to whole seconds. localtime_r fills
// a local struct, so concurrent callers do not share a buffer as they would with localtime.
std::string LocalRFC3339(Clock::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  // A zone at offset zero is written as "Z" rather than "+00:00".
  if (off == 0) return out + "Z";
  char z[48];
  // The sign is printed separately, so the hours and minutes come from the absolute offset. An
  // offset of 19800 s gives "+05:30", and −12600 s gives "-03:30".
  std::snprintf(z, sizeof(z), "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                std::labs(off) % 3600 / 60);
  return out + z;
}

}  // namespace

// Common tail of the sign-ins and of a sign-up that yields a user. The device row is written on
// the link's own thread, so the caller gets its answer without waiting for that request, and a
// page reacting to "cloud:changed" may still read the previous lastSync.
void API::afterSignIn(const cloud::User& user) {
  app_.DB->Audit("user", "cloud-sign-in", security::RedactSecrets(user.email), "ok");
  app_.Emit("cloud:changed");
  app_.Link->SyncSoon(ctx());
}

// The runtime record is copied once under the link's lock, so the remote and sync fields below
// belong to the same moment. The user, key and device fields are read separately.
Result<Json> API::CloudStatus() {
  TRY(app_.guard());
  AccountLink& l = *app_.Link;
  auto rt = l.runtime();
  auto u = l.Client.CurrentUser();
  Json out = Json::object();
  out["configured"] = l.Client.Configured();
  out["user"] = u ? Json(*u) : Json(nullptr);
  out["deviceId"] = l.deviceID();
  out["deviceName"] = l.deviceName();
  out["site"] = l.Client.site();
  out["remoteActive"] = rt.remoteActive;
  out["remoteBy"] = rt.by;
  out["remoteViewOnly"] = rt.view;
  // A zero time means that no sync has been tried yet. It is sent as an empty string so that the
  // page does not show a date in 1970.
  out["lastSync"] = rt.lastSync == Clock::TimePoint{} ? "" : LocalRFC3339(rt.lastSync);
  out["error"] = rt.lastErr;
  return out;
}

// An empty or blank key is a valid request that removes the stored one. Other text must pass both
// checks before it replaces what the vault holds, so a refused key leaves the old one in place.
Status API::CloudSetKey(const std::string& key_in) {
  TRY(app_.guard());
  std::string key(text::TrimSpace(key_in));
  // The length is measured in bytes after trimming: 19 is refused, 20 and 600 are accepted, 601 is
  // refused. Quotes and inner whitespace point to a key copied together with its surroundings.
  if (!key.empty() &&
      (key.size() < 20 || key.size() > 600 || key.find_first_of(" \n\t\"'") != std::string::npos)) {
    return Error("that doesn't look like a Supabase publishable/anon key");
  }
  if (key.starts_with("sb_secret_") || key.find("service_role") != std::string::npos) {
    return Error("never paste the secret/service_role key here — use the publishable (anon) key");
  }
  if (key.empty()) return app_.Vault->Delete("cloud.anon_key");
  return app_.Vault->Set("cloud.anon_key", key);
}

// The client answers with an optional user and a flag saying that the address must be confirmed
// first. Without a user nobody is signed in yet, so afterSignIn is skipped and the page receives a
// null user.
Result<Json> API::CloudSignUp(const std::string& email, const std::string& password,
                              const std::string& name) {
  TRY(app_.guard());
  // Sign-up, password sign-in and password reset draw on the same "cloud-auth" allowance, so
  // switching between them does not give a caller more attempts.
  TRY(app_.sendRL.Check("cloud-auth"));
  auto r = TRY(app_.Link->Client.SignUp(ctx().WithTimeout(kCallLimit), email, password, name));
  if (r.first) afterSignIn(*r.first);
  return Json{{"user", r.first ? Json(*r.first) : Json(nullptr)}, {"needsConfirm", r.second}};
}

// The result is examined by hand instead of with TRY because a failed attempt must reach the audit
// log before the error is returned.
Result<cloud::User> API::CloudSignIn(const std::string& email, const std::string& password) {
  TRY(app_.guard());
  TRY(app_.sendRL.Check("cloud-auth"));
  auto u = app_.Link->Client.SignInPassword(ctx().WithTimeout(kCallLimit), email, password);
  if (!u) {
    // The detail is left empty, so the address that was tried is not recorded.
    app_.DB->Audit("user", "cloud-sign-in", "", "failed");
    return u.error();
  }
  afterSignIn(*u);
  return u;
}

// A failure or timeout leaves through TRY, so unlike CloudSignIn this path writes no audit entry
// for it.
Result<cloud::User> API::CloudSignInWith(const std::string& provider) {
  TRY(app_.guard());
  auto u = TRY(app_.Link->Client.SignInOAuth(ctx().WithTimeout(kBrowserLimit), provider));
  afterSignIn(u);
  return u;
}

Result<cloud::User> API::CloudSignInBrowser() {
  TRY(app_.guard());
  auto u = TRY(app_.Link->Client.SignInBrowser(ctx().WithTimeout(kBrowserLimit)));
  afterSignIn(u);
  return u;
}

Status API::CloudResetPassword(const std::string& email) {
  TRY(app_.guard());
  TRY(app_.sendRL.Check("cloud-auth"));
  return app_.Link->Client.ResetPassword(ctx().WithTimeout(kCallLimit), email);
}

// Signing out reports success even when the network calls fail, since both results are dropped.
// Only the guard can make it return an error.
Status API::CloudSignOut() {
  TRY(app_.guard());
  AccountLink& l = *app_.Link;
  if (l.StopRemote) l.StopRemote();
  Context c = ctx().WithTimeout(kCallLimit);
  // The offline mark has to go out while the user is still signed in; after SignOut there is no
  // current user to write the row for.
  if (l.Client.CurrentUser()) (void)l.Client.SetOffline(c, l.deviceID());
  (void)l.Client.SignOut(c);
  app_.Emit("cloud:changed");
  return Ok();
}

// The confirmation is compared exactly, so "delete" or "DELETE " is refused before anything else
// happens.
Status API::CloudDeleteAccount(const std::string& word) {
  if (word != "DELETE") return Error("type DELETE to confirm");
  TRY(app_.guard());
  AccountLink& l = *app_.Link;
  // The remote session ends before the deletion is attempted and is not resumed if the deletion
  // fails. In that case neither the audit entry nor the event below is produced.
  if (l.StopRemote) l.StopRemote();
  TRY(l.Client.DeleteAccount(ctx().WithTimeout(kCallLimit)));
  app_.DB->Audit("user", "cloud-delete-account", "", "ok");
  app_.Emit("cloud:changed");
  return Ok();
}

// Value and error travel together here, so the page can receive a profile and a message at once. A
// refused guard or a failed call fills only the error; otherwise both parts of the client's answer
// are passed on.
rpc::WithError<cloud::Profile> API::CloudProfile() {
  rpc::WithError<cloud::Profile> out;
  if (Status st = app_.guard(); !st) {
    out.error = st.error();
    return out;
  }
  auto p = app_.Link->Client.GetProfile(ctx().WithTimeout(kCallLimit));
  if (!p) {
    out.error = p.error();
    return out;
  }
  out.value = p->first;
  out.error = p->second;
  return out;
}

// The profile is taken by value because its fields are cleaned in place before it is sent.
// Trimming comes before cutting, so outer spaces do not use up the character limits.
Status API::CloudSaveProfile(cloud::Profile p) {
  TRY(app_.guard());
  p.display_name = CutChars(text::TrimSpace(p.display_name), 80);
  p.phone = CutChars(text::TrimSpace(p.phone), 32);
  p.country = CutChars(text::TrimSpace(p.country), 64);
  p.city = CutChars(text::TrimSpace(p.city), 80);
  // An empty phone passes. One of more than 32 characters now ends in "…", which is not in the
  // allowed set, so it is refused here instead of being saved shortened.
  for (char c : p.phone) {
    if (std::string_view("+0123456789 ()-").find(c) == std::string_view::npos) {
      return Error("phone number can only contain digits, spaces, +, ( ) and -");
    }
  }
  settings::Settings s = app_.Settings->Get();
  // The consent is the settings' at this moment, whatever the page sent.
  p.consent = Json{{"deviceInfo", s.share_device_info},
                   {"location", s.share_location},
                   {"usage", s.share_usage},
                   {"crash", s.share_crash},
                   {"remote", s.remote_enabled},
                   {"updated", cloud::RFC3339Seconds(app_.Link->Client.Now())}};
  return app_.Link->Client.SaveProfile(ctx().WithTimeout(kCallLimit), p);
}

Result<std::vector<cloud::Device>> API::CloudDevices() {
  TRY(app_.guard());
  return app_.Link->Client.Devices(ctx().WithTimeout(kCallLimit));
}

Status API::CloudRemoveDevice(const std::string& id) {
  TRY(app_.guard());
  return app_.Link->Client.RemoveDevice(ctx().WithTimeout(kCallLimit), id);
}

// syncDevice returns nothing; its outcome is in the runtime record, so the fresh status carries it
// as "lastSync" and "error".
Result<Json> API::CloudSync() {
  TRY(app_.guard());
  app_.Link->syncDevice(ctx());
  return CloudStatus();
}

// A report that may not be sent is not an error for the caller: without consent, a user or a key,
// or over the allowance, the answer is still Ok. A failed upload is returned.
Status API::ReportError(const std::string& text) {
  TRY(app_.guard());
  AccountLink& l = *app_.Link;
  auto u = l.Client.CurrentUser();
  if (!app_.Settings->Get().share_crash || !u || !l.Client.Configured()) return Ok();
  // The allowance is asked for last, so reports stopped by the conditions above do not use it up.
  if (!app_.sendRL.Allow("crash")) return Ok();
  Json row = {{"user_id", u->id},
              {"device_id", l.deviceID()},
              {"app_version", std::string(kVersion)},
              {"message", ForUpload(text, 3900)}};
  return l.Client.REST(ctx().WithTimeout(kCallLimit), "POST", "crash_reports", &row, nullptr,
                       "return=minimal");
}

// The report is recorded locally first and then uploaded if possible. Validation errors reach the
// caller; a skipped or failed upload does not.
Status API::ReportMessage(const std::string& conv, const std::string& message_id,
                          const std::string& role, const std::string& text,
                          const std::string& reason_in) {
  TRY(app_.guard());
  // Both ids are optional, so they are checked only when given.
  if (!conv.empty()) TRY(security::ValidateID(conv));
  if (!message_id.empty()) TRY(security::ValidateID(message_id));
  if (role != "user" && role != "assistant") return Error("unknown message role");
  // Trimming first makes a reason of spaces alone count as empty, which the minimum length of 1
  // refuses.
  std::string reason(text::TrimSpace(reason_in));
  TRY(security::ValidateLength("reason", reason, 1, 500));
  app_.DB->Audit("user", "chat", "report", security::RedactSecrets(reason));
  AccountLink& l = *app_.Link;
  auto u = l.Client.CurrentUser();
  if (u && l.Client.Configured() && app_.sendRL.Allow("report")) {
    Json row = {{"user_id", u->id},
                {"device_id", l.deviceID()},
                {"app_version", std::string(kVersion)},
                {"conv", conv},
                {"message_id", message_id},
                {"role", role},
                {"content", ForUpload(text::TrimSpace(text), 3900)},
                {"reason", security::RedactSecrets(reason)}};
    (void)l.Client.REST(ctx().WithTimeout(kCallLimit), "POST", "message_reports", &row, nullptr,
                        "return=minimal");
  }
  return Ok();
}

// Leading slashes are dropped because one is added when the address is built: "//docs/a?x=1" opens
// the site followed by "/docs/a?x=1", and an empty path opens the site's root.
Status API::OpenWebsite(const std::string& path_in) {
  TRY(app_.guard());
  std::string_view path = path_in;
  while (path.starts_with('/')) path.remove_prefix(1);
  // Capitals, "%", ":" and spaces are among the characters refused, so a new page address must
  // keep to lower-case letters, digits and the marks listed here.
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("-_./#?=&").find(c) != std::string_view::npos;
    if (!ok) return Error("bad path");
  }
  if (path.find("..") != std::string_view::npos) return Error("bad path");
  return app_.Link->Open(app_.Link->Client.site() + "/" + std::string(path));
}

Status API::GoogleSetClient(const std::string& id, const std::string& secret) {
  TRY(app_.guard());
  return app_.Link->Google.SetClient(id, secret);
}

// No time limit is added here, unlike the hosted account's browser sign-ins; the wait depends on
// the Google service and on ctx().
Result<auth::User> API::GoogleSignIn() {
  TRY(app_.guard());
  auto u = TRY(app_.Link->Google.SignIn(ctx()));
  app_.DB->Audit("user", "google-sign-in", security::RedactSecrets(u.Email), "ok");
  return u;
}

Status API::GoogleSignOut() {
  TRY(app_.guard());
  return app_.Link->Google.SignOut(ctx());
}

Result<std::vector<auth::CloudFile>> API::CloudList() {
  TRY(app_.guard());
  return app_.Link->Drive.List(ctx());
}

Status API::CloudDelete(const std::string& id) {
  TRY(app_.guard());
  return app_.Link->Drive.Delete(ctx(), id);
}

// The strings are the names under which the page calls the methods, so renaming one breaks its
// callers. Each entry is marked as refused while locked, and each method also asks guard() itself,
// which covers direct calls from C++.
void RegisterAccountAPI(rpc::Methods<API>& t) {
  t.Add("CloudStatus", &API::CloudStatus, kRefusedLocked)
      .Add("CloudSetKey", &API::CloudSetKey, kRefusedLocked)
      .Add("CloudSignUp", &API::CloudSignUp, kRefusedLocked)
      .Add("CloudSignIn", &API::CloudSignIn, kRefusedLocked)
      .Add("CloudSignInWith", &API::CloudSignInWith, kRefusedLocked)
      .Add("CloudSignInBrowser", &API::CloudSignInBrowser, kRefusedLocked)
      .Add("CloudResetPassword", &API::CloudResetPassword, kRefusedLocked)
      .Add("CloudSignOut", &API::CloudSignOut, kRefusedLocked)
      .Add("CloudDeleteAccount", &API::CloudDeleteAccount, kRefusedLocked)
      .Add("CloudProfile", &API::CloudProfile, kRefusedLocked)
      .Add("CloudSaveProfile", &API::CloudSaveProfile, kRefusedLocked)
      .Add("CloudDevices", &API::CloudDevices, kRefusedLocked)
      .Add("CloudRemoveDevice", &API::CloudRemoveDevice, kRefusedLocked)
      .Add("CloudSync", &API::CloudSync, kRefusedLocked)
      .Add("ReportError", &API::ReportError, kRefusedLocked)
      .Add("ReportMessage", &API::ReportMessage, kRefusedLocked)
      .Add("OpenWebsite", &API::OpenWebsite, kRefusedLocked)
      .Add("GoogleSetClient", &API::GoogleSetClient, kRefusedLocked)
      .Add("GoogleSignIn", &API::GoogleSignIn, kRefusedLocked)
      .Add("GoogleSignOut", &API::GoogleSignOut, kRefusedLocked)
      .Add("CloudList", &API::CloudList, kRefusedLocked)
      .Add("CloudDelete", &API::CloudDelete, kRefusedLocked);
}

}  // namespace ardun::app
