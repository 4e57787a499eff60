// The app lock: the guard of every bound call, PIN unlock and the idle lock.
#include "app/app.h"

namespace ardun::app {

const Error& ErrLocked() {
  static const Error err("Ardun is locked: enter your PIN");
  return err;
}

Status App::guard() {
  std::lock_guard lock(mu_);
  if (locked_) return ErrLocked();
  lastAct_ = clock_.Now();
  return Ok();
}

bool App::isLocked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

bool App::Lock() {
  // An unreadable PIN record counts as a saved PIN, so a read failure never
  // leaves the app unlockable.
  if (!Settings->HasPIN()) return false;
  {
    std::lock_guard lock(mu_);
    locked_ = true;
  }
  if (Voice) Voice->Stop();
  Emit("locked", true);
  return true;
}

Status App::Unlock(std::string_view pin) {
  if (auto s = Settings->VerifyPIN(pin); !s) {
    DB->Audit("user", "unlock", "", "fail");
    return s;
  }
  {
    std::lock_guard lock(mu_);
    locked_ = false;
    lastAct_ = clock_.Now();
  }
  DB->Audit("user", "unlock", "", "ok");
  const settings::Settings s = Settings->Get();
  if (Voice && s.voice_enabled && s.wake_word) (void)Voice->Start(s.assistant_name);
  Emit("locked", false);
  return Ok();
}

void App::CheckIdleLock() {
  const settings::Settings s = Settings->Get();
  if (!s.app_lock || s.lock_after_min <= 0 || !Settings->HasPIN()) return;
  Clock::TimePoint last;
  bool locked = false;
  {
    std::lock_guard lock(mu_);
    last = lastAct_;
    locked = locked_;
  }
  if (!locked && clock_.Now() - last > std::chrono::minutes(s.lock_after_min)) Lock();
}

}  // namespace ardun::app
