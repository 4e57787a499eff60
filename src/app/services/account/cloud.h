// The online account inside the application core: the hosted-account client,
// Google sign-in and Drive storage over the vault and the settings, this PC's
// device identity and row, the cloud loop (the device row 5 s after start-up
// and every 60 s, the remote poll every 3 s while remote access is on) and the
// runtime record the account methods report from.
//
// Everything sent to the hosted account passes secret redaction and carries
// only what the privacy settings allow. The platform is reported as "linux".
//
// Thread safety: every method may be called from any thread; `mu_` guards the
// runtime record and is never held across a network call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "auth/drive.h"
#include "auth/google.h"
#include "auth/loopback.h"
#include "base/clock.h"
#include "base/context.h"
#include "cloud/client.h"

namespace ardun::app {

class App;

class AccountLink final : public Account {
 public:
  // `open` opens the browser sign-ins' addresses and the product site.
  // REQUIRES: `app` (its vault and settings) outlives the link.
  AccountLink(App& app, auth::OpenFunc open, const Clock& clock);
  ~AccountLink() override;
  AccountLink(const AccountLink&) = delete;
  AccountLink& operator=(const AccountLink&) = delete;

  auth::SecretsVault vault;
  cloud::Client Client;
  auth::AuthService Google;
  auth::CloudStorage Drive;
  auth::OpenFunc Open;

  // How the loop sleeps: until `d` has passed or `ctx` ends (false then).
  // Tests replace it to move a fake clock instead.
  std::function<bool(const Context& ctx, Clock::TimePoint::duration d)> Wait;
  // The remote poll of each 3-second tick and the end of a remote session;
  // empty until remote access is part of the program.
  std::function<void(const Context&)> PollRemote;
  std::function<void()> StopRemote;

  // ---- Account
  void CloudLoop(const Context& ctx) override;
  void CloudShutdown() override;

  // This PC's device id (a v4 UUID kept in vault "cloud.device_id").
  std::string deviceID();
  // The setting `deviceName`, else the host name, else "My PC".
  std::string deviceName();
  // The two-letter country of the connection, cached for 6 hours; "" when unknown.
  std::string approxCountry(const Context& ctx);
  cloud::Device deviceRow(const Context& ctx);
  // Writes this PC's row when signed in with a key; records the outcome.
  void syncDevice(const Context& ctx);
  // syncDevice on a thread of the link's own (after a sign-in).
  void SyncSoon(const Context& ctx);

  // The runtime record as the status shows it.
  struct Runtime {
    bool remoteActive = false;
    std::string by;
    bool view = false;
    Clock::TimePoint lastSync{};  // zero until the first attempt
    std::string lastErr;
  };
  Runtime runtime() const;
  // The remote session's part of the record (remote.h keeps it current).
  void setRemote(bool active, std::string by, bool view);

 private:
  App& app_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  Runtime rt_;
  std::string country_;
  Clock::TimePoint countryAt_{};
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

// The `Account` seam over `link` (which must outlive it).
std::unique_ptr<Account> LoopOf(AccountLink& link);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string NewUUID();

}  // namespace ardun::app
