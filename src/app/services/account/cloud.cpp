/*
 * Keeps this PC's row in the hosted account up to date and ties the account clients to the vault
 * and the settings. CloudLoop syncs once after start-up and then alternates between remote polls
 * and syncs, while SyncSoon runs an extra sync on a thread of its own. Both go through syncDevice,
 * which builds the row from the current settings, sends it and stores the outcome in the record
 * that runtime() copies out. The mutex covers that record, the cached country and the thread list.
 * CloudShutdown must run while the vault is still open, because the sync threads it joins read
 * from it.
 */
#include "app/services/account/cloud.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "platform/status.h"
#include "providers/http.h"
#include "security/redact.h"

namespace ardun::app {

namespace {

constexpr auto kFirstSync = std::chrono::seconds(5);
constexpr auto kSyncEvery = std::chrono::seconds(60);
constexpr auto kPollEvery = std::chrono::seconds(3);
constexpr auto kCountryTTL = std::chrono::hours(6);

// One byte less than the buffer is offered, and the buffer starts zeroed, so a name that was cut
// short still ends in a NUL.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Maps the kernel's names for the two common machines to "amd64" and "arm64"; others pass through
// unchanged, and a failed uname gives "".
std::string Arch() {
  struct utsname u;
  if (uname(&u) != 0) return "";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

// Lets an owner hold a unique_ptr to the account loop without owning the link: destroying this
// object leaves the link alive.
class Forward final : public Account {
 public:
  explicit Forward(AccountLink& l) : l_(l) {}
  void CloudLoop(const Context& ctx) override { l_.CloudLoop(ctx); }
  void CloudShutdown() override { l_.CloudShutdown(); }

 private:
  AccountLink& l_;
};

}  // namespace

std::unique_ptr<Account> LoopOf(AccountLink& link) { return std::make_unique<Forward>(link); }

// 16 random bytes become 32 hex digits. Byte 6 gets the version in its high half (0xff becomes
// 0x4f) and byte 8 the variant in its top two bits (0xff becomes 0xbf), so the third group starts
// with 4 and the fourth with 8, 9, a or b.
std::string NewUUID() {
  std::string b = crypto::RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = encoding::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// The app's vault and settings must already exist, and `clock` must outlive the link because only
// a reference is kept. The callbacks read the settings when called, so a changed address or client
// id is picked up without rebuilding the clients.
AccountLink::AccountLink(App& app, auth::OpenFunc open, const Clock& clock)
    : vault(*app.Vault),
      Client(
          vault, open,
          [&app] {
            settings::Settings s = app.Settings->Get();
            return cloud::Endpoints{s.cloud_url, s.cloud_key, s.site_url};
          },
          clock),
      Google(vault, open, clock),
      Drive(Google),
      Open(open),
      app_(app),
      clock_(clock) {
  Client.KeyFn = [this] { return vault.Get("cloud.anon_key"); };
  Google.EndpointsFn = [&app] {
    settings::Settings s = app.Settings->Get();
    return auth::GoogleEndpoints{s.google_auth_url, s.google_token_url, s.google_userinfo_url,
                                 s.google_api_url};
  };
  Google.DefaultClientFn = [&app] { return app.Settings->Get().google_client_id; };
  Wait = [](const Context& ctx, Clock::TimePoint::duration d) { return ctx.WaitFor(d); };
}

// Setting closed_ and taking the list under one lock means that no thread can be added after the
// swap. The joins happen outside the lock, because a running syncDevice needs mu_ to finish. After
// CloudShutdown the list is already empty.
AccountLink::~AccountLink() {
  std::vector<std::thread> ts;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

AccountLink::Runtime AccountLink::runtime() const {
  std::lock_guard l(mu_);
  return rt_;
}

void AccountLink::setRemote(bool active, std::string by, bool view) {
  std::lock_guard l(mu_);
  rt_.remoteActive = active;
  rt_.by = std::move(by);
  rt_.view = view;
}

std::string AccountLink::deviceID() {
  std::string id = vault.Get("cloud.device_id");
  // 36 is the length of a UUID with its hyphens (32 + 4). A missing value or one of another length
  // is replaced by a new id.
  if (id.size() == 36) return id;
  id = NewUUID();
  (void)vault.Set("cloud.device_id", id);
  return id;
}

std::string AccountLink::deviceName() {
  std::string name(text::TrimSpace(app_.Settings->Get().device_name));
  if (name.empty()) name = HostName();
  if (name.empty()) name = "My PC";
  return name;
}

// The lock is taken for the cache check and again for the store, but not during the request. Only
// a found country is cached, so after a failure the next call asks again.
std::string AccountLink::approxCountry(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (!country_.empty() && clock_.Now() - countryAt_ < kCountryTTL) return country_;
  }
  std::string url = providers::TrimSlash(app_.Settings->Get().trace_url) + "/cdn-cgi/trace";
  Context c = ctx.WithTimeout(std::chrono::seconds(8));
  auto resp = providers::Do(c, "GET", url, {}, {});
  std::string body;
  if (resp) {
    body = (*resp)->ReadAll(64 << 10).value_or("");
  } else if (resp.error().Is(ErrorKind::kHTTP)) {
    // An HTTP error still carries a body, and that is searched for the country line too.
    body = resp.error().body();  // the status is not examined
  }
  // Walks the body line by line; a last line without a newline is handled by the npos case.
  // "loc=DE" has 6 characters and yields "DE". The "\r" must go first, or the same line would
  // count 7 and be missed.
  for (std::string_view rest = body; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("loc=") && line.size() == 6) {
      std::string cc(line.substr(4));
      std::lock_guard l(mu_);
      country_ = cc;
      countryAt_ = clock_.Now();
      return cc;
    }
  }
  return "";
}

// The basic fields are sent for every signed-in device; details and location are added only when
// their own privacy setting is on. The row always says online, and SetOffline is what takes that
// back.
cloud::Device AccountLink::deviceRow(const Context& ctx) {
  settings::Settings s = app_.Settings->Get();
  cloud::Device d;
  d.id = deviceID();
  // Names are the user's own text; a pasted key must not leave the machine.
  d.name = security::RedactSecrets(deviceName());
  d.platform = "linux";
  d.app_version = std::string(kVersion);
  d.online = true;
  d.remote_enabled = s.remote_enabled;
  d.view_only = s.remote_view_only;
  d.unattended = s.remote_unattended;
  // The privacy choice "Device details" tells the user it covers which
  // permissions the program has, so they travel only with the other details.
  if (s.share_device_info) {
    d.permissions = platform::Permissions(app_.DataDir);
    d.info = Json{{"os", "linux"},
                  {"arch", Arch()},
                  {"cpus", std::max(1u, std::thread::hardware_concurrency())},
                  {"hostname", security::RedactSecrets(HostName())},
                  {"voice", s.voice_enabled},
                  {"widget", s.widget_enabled}};
  }
  if (s.share_location) {
    if (std::string cc = approxCountry(ctx); !cc.empty()) {
      d.location = Json{{"country", cc}, {"source", "network (approximate)"}};
    }
  }
  return d;
}

// Without a user or a key it returns early and leaves the record as it was. Otherwise lastSync is
// the time of the attempt, even a failed one, and a success clears lastErr.
void AccountLink::syncDevice(const Context& ctx) {
  if (!Client.CurrentUser() || !Client.Configured()) return;
  Context c = ctx.WithTimeout(std::chrono::seconds(20));
  // The row is built with the same 20-second context, so a slow country lookup takes time away
  // from the upload.
  auto st = Client.UpsertDevice(c, deviceRow(c));
  std::lock_guard l(mu_);
  rt_.lastSync = clock_.Now();
  rt_.lastErr = st ? "" : st.error().message();
}

void AccountLink::SyncSoon(const Context& ctx) {
  std::lock_guard l(mu_);
  if (closed_) return;
  // The context is captured by value because the caller's reference may be gone before the thread
  // runs.
  threads_.emplace_back([this, ctx] { syncDevice(ctx); });
}

// Runs until the context ends. The settings are read again on each poll tick, so switching remote
// access on or off takes effect at the next tick without a restart.
void AccountLink::CloudLoop(const Context& ctx) {
  if (!Wait(ctx, kFirstSync)) return;
  syncDevice(ctx);
  if (Client.CurrentUser() && app_.Settings->Get().share_usage) {
    (void)Client.Track(ctx.WithTimeout(std::chrono::seconds(30)), deviceID(), "app_start", kVersion,
                       Json{{"os", "linux"}});
  }
  // Two periodic ticks on one task. A tick that falls due while the other
  // work runs is kept once, not queued: the next due time skips what passed.
  Clock::TimePoint next_sync = clock_.Now() + kSyncEvery;
  Clock::TimePoint next_poll = clock_.Now() + kPollEvery;
  for (;;) {
    Clock::TimePoint now = clock_.Now();
    Clock::TimePoint due = std::min(next_sync, next_poll);
    if (due > now && !Wait(ctx, due - now)) return;
    now = clock_.Now();
    // If a sync keeps the loop busy until 10.5 s and a poll was due at 3 s, the due time steps
    // through 6 and 9 to 12, and one poll runs instead of three.
    if (now >= next_poll) {
      while (next_poll <= now) next_poll += kPollEvery;
      settings::Settings s = app_.Settings->Get();
      if (s.remote_enabled && Client.CurrentUser() && Client.Configured() && PollRemote) {
        PollRemote(ctx);
      }
    }
    if (now >= next_sync) {
      while (next_sync <= now) next_sync += kSyncEvery;
      syncDevice(ctx);
    }
    // When work always overruns the next due time, the Wait above is skipped, so this is the check
    // that ends the loop.
    if (ctx.Done()) return;
  }
}

// The remote session stops first, then the device is marked offline, then the sync threads are
// joined. closed_ stays set, so a later SyncSoon does nothing.
void AccountLink::CloudShutdown() {
  if (StopRemote) StopRemote();
  if (Client.CurrentUser() && Client.Configured()) {
    // The application's context is ending; the offline mark gets its own.
    (void)Client.SetOffline(Context::Background().WithTimeout(std::chrono::seconds(3)), deviceID());
  }
  // Syncs started after a sign-in use the vault, which closes with the database.
  std::vector<std::thread> ts;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

}  // namespace ardun::app
