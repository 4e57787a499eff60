// The services of the application core that later parts of the program bring:
// automation and its webhook server, the background hive, connectors and the
// messaging hub, the online account and the updater, the voice listener and
// speech, backups, the self-healer, the proactive responder and the focus
// timer. The `App` holds each behind the small interface below; a field left
// null means the service is not part of this program yet, and every step of
// start-up, shutdown and the settings reactions that needs it is skipped.
//
// Implementations must be safe to call from any thread; the core calls them
// without holding any lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::integrations {
class Manager;
}
namespace ardun::automation {
class Engine;
}
namespace ardun::backup {
class Manager;
}

namespace ardun::app {

// Rules that run tools on triggers.
class AutomationEngine {
 public:
  virtual ~AutomationEngine() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Fires the named event ("reminder", ...) for the rules that wait on it;
  // the number of rules fired.
  virtual int Fire(std::string_view event, const Json& data) = 0;
  // Whether the scheduler loop runs.
  virtual bool Alive() const = 0;
  // Fires the rules whose phrase the spoken command holds; the number fired.
  virtual int OnVoice(std::string_view text) = 0;
  // The rule store and runs behind the bound rule methods; null when absent.
  virtual automation::Engine* Rules() = 0;
};

// The loopback server that receives webhooks for the automation rules.
class WebhookServer {
 public:
  virtual ~WebhookServer() = default;
  // Listens on `port` (0: any free port).
  virtual Status Start(int port) = 0;
  virtual void Stop() = 0;
  // The bound port, 0 while stopped.
  virtual int Port() const = 0;
  // The address at which a webhook rule is called.
  virtual std::string URLFor(std::string_view rule_id) const = 0;
};

// The background helpers that run on their own loops.
class Hive {
 public:
  virtual ~Hive() = default;
  // Restarts the helpers that were running when the program last closed.
  virtual void Resume() = 0;
  virtual void Shutdown() = 0;
};

// Connectors (tool servers and skills).
class Connectors {
 public:
  virtual ~Connectors() = default;
  virtual void ActivateAll(const Context& ctx) = 0;
  virtual void Shutdown() = 0;
  // The instructions of the enabled skill connectors, "" for none.
  virtual std::string SkillsPrompt() = 0;
  // The connector records behind the bound connector methods and the
  // "connectors" health check; null when there are none to manage.
  virtual integrations::Manager* Records() { return nullptr; }
};

// The messaging hub (Telegram and WhatsApp).
class Messaging {
 public:
  virtual ~Messaging() = default;
  virtual void StartTelegram() = 0;
  virtual void StopTelegram() = 0;
  // Ends the hub's background work (polling, automatic replies) and waits for
  // it; called once while shutting down, before the database closes.
  virtual void Close() {}
};

// The online account's background work.
class Account {
 public:
  virtual ~Account() = default;
  // Runs until `ctx` ends.
  virtual void CloudLoop(const Context& ctx) = 0;
  // Ends a remote session and marks this device offline.
  virtual void CloudShutdown() = 0;
};

// The update checker.
class Updater {
 public:
  virtual ~Updater() = default;
  // Runs until `ctx` ends.
  virtual void UpdateLoop(const Context& ctx) = 0;
  // The shell's orderly quit of the whole program, called after an installer
  // or a roll-back has started; empty: the program keeps running.
  virtual void SetQuitHook(std::function<void()> hook) { (void)hook; }
};

// The wake-word listener.
class VoiceListener {
 public:
  virtual ~VoiceListener() = default;
  // Starts listening for the wake words made from `assistant_name`.
  virtual Status Start(std::string_view assistant_name) = 0;
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
  // Takes up the current voice settings (sensitivity, follow-up, barge-in,
  // language, aliases), restarting the recogniser when it must.
  virtual void Reconfigure() {}
  // The page reports the start, growth (on) and end (off) of its own speech.
  virtual void SetSpeaking(bool /*on*/, std::string_view /*text*/, bool /*follow_up*/) {}
  // Ignores plain utterances for `d`; 0 releases the hold.
  virtual void Hold(std::chrono::milliseconds /*d*/) {}
  // The room's noise level (0..100).
  virtual double Ambient() const { return 0; }
  // The next accepted utterance.
  virtual Result<std::string> ListenOnce(const Context& /*ctx*/) {
    return Error("voice listener unavailable");
  }
};

// The offline speech engine.
class LocalSpeech {
 public:
  virtual ~LocalSpeech() = default;
  virtual void Close() = 0;
  // The installed voice names.
  virtual Result<std::vector<std::string>> Voices(const Context& /*ctx*/) {
    return Error("offline voice unavailable");
  }
  // One complete WAV file of `text`; `speed` 1 is normal.
  virtual Result<std::string> Speak(const Context& /*ctx*/, std::string_view /*text*/,
                                    std::string_view /*voice*/, double /*speed*/) {
    return Error("offline voice unavailable");
  }
};

// Where backups are written.
class Backups {
 public:
  virtual ~Backups() = default;
  virtual std::string Location() const = 0;
  virtual Status SetLocation(std::string_view folder) = 0;
  // Writes a backup without password with `note` into the location, keeping
  // the newest `keep` files (0: all); "choose a backup location first"
  // without a location.
  virtual Status CreateBackup(std::string_view note, int64_t keep) {
    (void)note;
    (void)keep;
    return Error("backups unavailable");
  }
  // The backup manager behind the bound backup and Drive backup methods;
  // null when there is none.
  virtual backup::Manager* Files() { return nullptr; }
};

// A service that runs checks or suggestions on a period (the self-healer, the
// proactive responder).
class PeriodicService {
 public:
  virtual ~PeriodicService() = default;
  // No-op while running.
  virtual void Start(std::chrono::milliseconds period) = 0;
  virtual void Stop() = 0;
};

// The focus timer.
class FocusTimer {
 public:
  virtual ~FocusTimer() = default;
  // Runs until `ctx` ends.
  virtual void Loop(const Context& ctx) = 0;
  // Whether a focus session currently mutes notifications.
  virtual bool Muted() const = 0;
};

}  // namespace ardun::app
