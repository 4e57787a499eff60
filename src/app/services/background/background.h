// The core's side of the background services: the hive of bees, the
// self-healer, the proactive responder and the focus timer, each behind the
// seam of services.h, and the accessors the facade uses to reach the real
// service behind a seam (null when a test put a fake there, or none is set).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "app/services.h"
#include "app/services/background/focus.h"
#include "bees/hive.h"
#include "proactive/responder.h"
#include "selfheal/selfheal.h"

namespace ardun::app {

class App;

// Go-style duration text with unit letters: "45s", "5m0s", "1h0m0s".
std::string DurationText(std::chrono::seconds d);

// A duration as people write it, for texts the user reads: "45 sec", "9 min",
// "2 min 5 sec", "1 h 4 min"; units that are zero are left out ("0 sec" alone).
std::string SpokenDuration(std::chrono::seconds d);

// The system note of a bee's run.
std::string BeeSystemNote(const bees::Bee& b);

// The `Hive` seam over the real hive.
class HiveService final : public Hive {
 public:
  explicit HiveService(std::unique_ptr<bees::Hive> h) : hive_(std::move(h)) {}
  void Resume() override { hive_->Resume(); }
  void Shutdown() override { hive_->Shutdown(); }
  bees::Hive& hive() { return *hive_; }

 private:
  std::unique_ptr<bees::Hive> hive_;
};

// The self-healer behind the `PeriodicService` seam.
class HealerService final : public PeriodicService {
 public:
  explicit HealerService(const Clock& clock) : healer_(clock) {}
  void Start(std::chrono::milliseconds period) override { healer_.Start(period); }
  void Stop() override { healer_.Stop(); }
  selfheal::SelfHealer& healer() { return healer_; }

 private:
  selfheal::SelfHealer healer_;
};

// The proactive responder behind the `PeriodicService` seam.
class ResponderService final : public PeriodicService {
 public:
  explicit ResponderService(const Clock& clock) : responder_(clock) {}
  void Start(std::chrono::milliseconds period) override { responder_.Start(period); }
  void Stop() override { responder_.Stop(); }
  proactive::Responder& responder() { return responder_; }

 private:
  proactive::Responder responder_;
};

bees::Hive* HiveOf(App& a);
selfheal::SelfHealer* HealerOf(App& a);
proactive::Responder* ResponderOf(App& a);
FocusSession* FocusOf(App& a);

}  // namespace ardun::app
