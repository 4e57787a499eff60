// A vault in memory for the sign-in tests.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "auth/loopback.h"

namespace ardun::auth {

// Keeps secrets in a map behind one mutex, with a switch, FailSet, that makes Set fail before it
// touches the map while Get, Has and Delete go on working.
class MapVault final : public Vault {
 public:
  std::string Get(std::string_view name) override {
    std::lock_guard l(mu_);
    auto it = m_.find(std::string(name));
    return it == m_.end() ? "" : it->second;
  }
  Status Set(std::string_view name, std::string_view value) override {
    std::lock_guard l(mu_);
    if (fail_set_) return Error("vault: unavailable");
    m_[std::string(name)] = std::string(value);
    return Ok();
  }
  Status Delete(std::string_view name) override {
    std::lock_guard l(mu_);
    // Erasing a name that is not there succeeds as well.
    m_.erase(std::string(name));
    return Ok();
  }
  // Tells a stored empty value from a missing name; Get returns "" for both.
  bool Has(const std::string& name) {
    std::lock_guard l(mu_);
    return m_.count(name) > 0;
  }
  void FailSet(bool on) {
    std::lock_guard l(mu_);
    fail_set_ = on;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> m_;
  bool fail_set_ = false;
};

}  // namespace ardun::auth
