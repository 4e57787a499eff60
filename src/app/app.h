// The application core: one `App` per main process, built by `New` from one
// data folder. It owns the database, the vault, the settings, the model
// providers with the router, the tools with notes and reminders, the long-term
// memory, the Brisel engine and the brain, wires them together through their
// hooks, starts and stops them (`Startup`, `Shutdown`), sends events to the
// pages through the one sink the shell installs, keeps the app lock, brokers
// tool approvals and brings the running services in line with every settings
// change. The bound facade holds nothing but the `App`.
//
// Threads: every public method may be called from any thread. `mu_` guards the
// sink, the start state, the lock state and the approvals; it is never held
// while a service, a hook or the sink is called. Provider application runs one
// at a time (`apply_mu_`). `Shutdown` stops every loop and joins every thread
// the core started before the database closes; the destructor runs it when
// nobody did.
//
// In a release build (ARDUN_DEVELOPER off) the Brisel engine still exists (its
// tables, statistics and stop), but the brain gets no engine, no provider
// "brisel" is registered, the router has no offline route and the learning
// loop never starts.
//
// Layout of the package. This folder is the core: the container (app.h,
// app.cpp), the lock (lock.cpp), approvals (approvals.cpp), events
// (events.cpp), the settings reactions (reactions.cpp), the seams of the
// services (services.h), the provider repair (providers_fix.h), the core's own
// tools (app_tools.h), and the facade (api.h) with the methods over the core's
// own services (api.cpp, api_chat.cpp, api_memory.cpp, api_tools.cpp,
// api_settings_pages.cpp, api_system.cpp). Each service the core builds meets
// it in one folder, services/<name>/, which holds the service's side of its
// seam and its bound methods (api_<area>.cpp) with their tests: account,
// automation, background, backup, care, connectors, creations, dedupe, hub,
// library, remote, screen, update, voice, widget. A new service gets a folder
// of its own there and its seam in services.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/providers_fix.h"
#include "app/services.h"
#include "app/services/creations/creations.h"
#include "app/services/widget/widget_status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/loop.h"
#include "bees/hive.h"
#include "brain/brain.h"
#include "brisel/engine.h"
#include "embed/embed.h"
#include "features/features.h"
#include "library/library.h"
#include "memory/manager.h"
#include "memory/store.h"
#include "platform/capture.h"
#include "platform/cursor.h"
#include "platform/status.h"
#include "proactive/responder.h"
#include "providers/provider.h"
#include "router/balancer.h"
#include "router/cache.h"
#include "router/router.h"
#include "secrets/key_protector.h"
#include "secrets/vault.h"
#include "security/rate_limiter.h"
#include "settings/manager.h"
#include "store/db.h"
#include "studio/generate.h"
#include "tools/approval.h"
#include "tools/builtins.h"
#include "tools/notes.h"
#include "tools/registry.h"
#include "tools/reminders.h"

namespace ardun::voice {
struct Event;
}
namespace ardun::hub {
struct Contact;
}
namespace ardun::tts {
class Eleven;
class OpenAI;
}

namespace ardun::app {

class AccountLink;
class RemoteAccess;
struct RemoteDesktop;

// The program version written to the start and stop audit rows.
inline constexpr std::string_view kVersion = "1.2.2";

// The one refusal of the app lock: "Ardun is locked: enter your PIN".
const Error& ErrLocked();

// The answer of the core's Brisel operations in a release build.
inline constexpr std::string_view kBriselDeveloperOnly =
    "Brisel is only available in the Developer edition";

// The settings as the pages may see them while the app is locked: the record's
// JSON with every member zero or empty except assistantName, theme,
// autoEmotions, expressiveness, the widget and character fields, sounds,
// volume, mode and style.
Json ReducedSettings(const Json& settings);
Json ReducedSettings(const settings::Settings& s);

// The page event sink: event name and JSON payload (null for none).
using EmitFunc = std::function<void(std::string_view name, const Json& payload)>;

// What `New` takes beyond the data folder. The defaults are the production
// ones; tests replace the clock, the key store and everything that reaches the
// desktop.
struct Options {
  const Clock* clock = nullptr;  // null: the real clock; must outlive the App
  // Makes the vault's key store; empty: the session's Secret Service. A factory
  // returning null means no key store (the key file is protected by its rights).
  std::function<std::unique_ptr<secrets::KeyProtector>()> key_protector;
  // Opens links and files for the tools; empty: the system's default handler.
  std::function<Status(const std::string& target)> open_url;
  // The per-user autostart entry; empty: the platform's.
  std::function<bool()> autostart_enabled;
  std::function<Status(bool on)> set_autostart;
  // How long an approval waits for the user.
  std::chrono::milliseconds approval_timeout = std::chrono::minutes(10);
  // scrypt cost of the PIN hash; lower only in tests.
  uint64_t pin_cost = 32768;
  // Home folder for the default allowed folders; empty: the user's home.
  std::string home;
  // Where the web search tools send their queries.
  tools::SearchEndpoints search_endpoints;
  // Speech services: API roots of ElevenLabs and OpenAI speech ("" for the
  // public ones) and of the two transcription services.
  struct SpeechEndpoints {
    std::string eleven;
    std::string openai;
    std::string openai_stt = "https://api.openai.com/v1";
    std::string groq_stt = "https://api.groq.com/openai/v1";
  } speech;
  // Where the recogniser and speech helper programs live; empty: beside the
  // running program.
  std::string helper_dir;
  // Base addresses of the Telegram Bot API and the Graph API ("" for the
  // public ones).
  struct MessagingEndpoints {
    std::string telegram;
    std::string graph;
  } messaging;
  // Ardun Guard's antivirus questions; empty: ClamAV's clamscan from PATH.
  std::function<std::unique_ptr<platform::SystemQueries>(class App&)> antivirus;
  // The desktop setting that selects the cursor theme (`CursorSystem`); null:
  // the GNOME-style gsettings key.
  std::shared_ptr<platform::CursorDesktop> cursor_desktop;
  // Picture and video generation: the Gemini root used when the "google"
  // provider has no base URL, and the pause between video polls (empty: a
  // real wait that the request's context cuts short).
  struct MediaOptions {
    std::string gemini = std::string(studio::kGeminiBase);
    std::function<bool(const Context& ctx, std::chrono::seconds d)> wait;
  } media;
  // How remote commands and sessions reach the desktop; null: the platform's.
  std::shared_ptr<RemoteDesktop> remote_desktop;
  // The screen tools' screenshot (empty: the platform's) and the pause before
  // the screenshot that follows an action.
  std::function<Result<platform::Shot>(int max_width)> capture_screen;
  std::chrono::milliseconds screen_settle = std::chrono::milliseconds(700);
};

// The main window's file dialogs, installed by the shell once the window
// exists. A cancelled dialog answers an empty path and no error.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // `pattern`: wildcards separated by ";" ("*.jsonl", "*.txt;*.md"); empty: no filter.
  virtual Result<std::string> ChooseFile(std::string_view title, std::string_view pattern) = 0;
  virtual Result<std::string> ChooseFolder(std::string_view title) = 0;
  virtual Result<std::string> SaveFile(std::string_view title, std::string_view suggested_name) = 0;
};

// A component the self-healer watches: a check that fails when something is
// wrong and an optional heal.
struct HealthComponent {
  std::string name;
  std::function<Status(const Context&)> check;
  std::function<Status(const Context&)> heal;  // empty: no heal
};

class guardRun;
class ShotTable;

class App final : public tools::Approver {
 public:
  // At most this many approvals wait at once.
  static constexpr size_t kMaxPendingApprovals = 50;

  // Builds every service from the data folder `dir` (empty: the default data
  // folder, created owner-only). A restore staged during the last run is
  // swapped in first. Errors name the failing step: "data folder
  // %s: %w", "applying restored backup: %w", "database: %w", the vault's own "vault: ...", "tools: %w",
  // "memory: %w", "brisel: %w", "brain: %w". Starts nothing.
  static Result<std::unique_ptr<App>> New(std::string_view dir, Options opts = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Start-up and shutdown.

  // Starts every loop and background task once (reminders, the Brisel loop in
  // developer builds, the model refresh, the idle-lock watcher, ...) and
  // writes the start audit row. Later calls do nothing.
  void Startup(const Context& ctx);
  // Interrupts running requests, stops every service, joins every thread the
  // core started, answers every waiting approval "deny", writes the stop audit
  // row and closes the database. Also runs without a prior Startup; later
  // calls do nothing.
  void Shutdown();
  // The context given to Startup, or none before it.
  std::optional<Context> AppContext() const;

  // ---- Events to the pages.

  // Installs the page sink, replacing any earlier one.
  void SetEmitter(EmitFunc fn);
  // Installs the window's file dialogs (null: none). REQUIRES: `d` outlives
  // every call that may use it (the shell keeps it until after Shutdown).
  void SetDialogs(Dialogs* d);
  // The installed dialogs, or null before the shell installed them.
  Dialogs* GetDialogs() const;
  // Sends one event through the sink; dropped before SetEmitter. While the app
  // is locked only "locked", "widget:state" and "settings" (in the reduced
  // form) pass. Never blocks on the pages beyond the sink's own call.
  void Emit(std::string_view name, const Json& payload = nullptr);
  // Emits "notify" {title, body}; then, when notifications are on and the
  // focus timer does not mute them, shows the desktop notification when one
  // is installed (`showNotify`).
  void notify(const std::string& title, const std::string& body);

  // Stores the hotkeys the shell failed to register and emits "hotkeys".
  void SetHotkeyFailures(std::map<std::string, std::string> failed);
  // The stored map; none before the shell first reported.
  std::optional<std::map<std::string, std::string>> HotkeyFailures() const;

  // ---- App lock.

  // ErrLocked while locked; otherwise records user activity.
  Status guard();
  bool isLocked() const;
  // Locks when a PIN is saved (or its record cannot be read): stops the
  // wake-word listener and emits "locked" true. False when no PIN is saved.
  bool Lock();
  // Verifies the PIN (the settings' lockout applies) and unlocks: audits the
  // attempt, restarts the wake-word listener when it is on, emits "locked"
  // false. The verification's refusal is returned unchanged.
  Status Unlock(std::string_view pin);
  // One tick of the idle-lock watcher (every 30 s after Startup): locks when
  // the lock is on with a PIN, lockAfterMinutes is above 0 and no user
  // activity happened for longer than that.
  void CheckIdleLock();

  // ---- Approvals (the tool registry's Approver).

  // Shows the request to the pages and waits for the user's answer, the end
  // of `ctx` or the time-out. Errors mean "deny": "too many pending
  // approvals", "approval timed out", the context's error, or "the app is
  // shutting down" once Shutdown ran.
  Result<tools::ApprovalDecision> RequestApproval(const Context& ctx,
                                                  const tools::ApprovalRequest& req) override;
  // The pages' answer: after guard, "once", "always" or "deny" for a waiting
  // id ("decision must be once, always or deny", "that approval is no longer
  // pending"). A second answer changes nothing but is audited too.
  Status ResolveApproval(std::string_view id, std::string_view decision);
  // The requests still waiting, in no particular order.
  std::vector<tools::ApprovalRequest> PendingApprovals() const;

  // ---- Settings reactions.

  // The settings subscriber: re-applies the providers, brings the services in
  // line and emits "settings".
  void onSettings(const settings::Settings& s);
  // Registers every catalogue provider whose configuration, built from the
  // current settings and the vault, changed since it was last registered, and
  // empties the response cache when any did. Runs one call at a time and
  // reads the settings inside, so the newest record always wins.
  void applyProviders();
  // True, and records `c`, when `c` differs from the configuration last
  // applied for its id.
  bool providerChanged(const providers::Config& c);
  // The brain's per-request settings from the current settings record.
  brain::Settings brainSettings() const;
  // Publishes the tool names and provider labels as dynamic features.
  void refreshFeatures();
  // Writes or removes the autostart entry to match `startWithOS`; a failure
  // is audited ("system", "autostart", "error", the text).
  void syncAutoStart(const settings::Settings& s);

  // ---- Floating widget (filled in by the desktop shell; see services/widget/widget.h).

  // Stores the status and emits "widget:state" with it when it differs from
  // the stored one in any member.
  void SetWidgetStatus(const WidgetStatus& st);
  // The stored status (everything false before the first one).
  WidgetStatus GetWidgetStatus() const;
  // Installs the shell's widget actions ("restart", "show-main"); empty: none.
  void SetWidgetControl(std::function<Status(std::string_view action)> fn);
  // Runs one widget action, or answers "the floating widget is only
  // available in the desktop app" when the shell installed none.
  Status WidgetControl(std::string_view action);
  // False until the shell has started its loopback server.
  std::atomic<bool> WidgetAvailable{false};

  // The components the self-healer watches, in registration order.
  const std::vector<HealthComponent>& Health() const { return health_; }

  // ---- Background helpers and proactive rules (services/background/background.cpp).

  // The hive's runner: the bee's task as one ephemeral "bee" request; the
  // reply text or the error of Think.
  Result<std::string> runBee(const Context& ctx, const bees::Bee& bee);
  // The tick function of the proactive rule "daily-briefing".
  std::optional<proactive::Suggestion> briefingAt(const Context& ctx, Clock::TimePoint t);
  // Hands a chat message to the proactive responder without waiting for it.
  void offerMessage(std::string text);
  // The hub's automatic reply to a contact (services/hub/hub.cpp): the text as one
  // ephemeral "messaging" request from an outside sender in mode "safe"; the
  // reply text or the error of Think.
  Result<std::string> replyToContact(const Context& ctx, const hub::Contact& c,
                                     const std::string& text);

  // ---- Services (fields, in construction order; owned for the App's life).

  const std::string DataDir;
  std::unique_ptr<store::DB> DB;
  std::unique_ptr<secrets::KeyProtector> Protector;  // may be null
  std::unique_ptr<secrets::Vault> Vault;
  std::unique_ptr<settings::Manager> Settings;
  std::shared_ptr<providers::Registry> Reg;
  router::Router Router;
  std::unique_ptr<tools::Registry> Tools;
  std::shared_ptr<tools::Notes> Notes;
  std::shared_ptr<tools::Reminders> Rem;
  std::unique_ptr<memory::SQLiteStore> MemoryStore;
  embed::Hasher Embedder;
  std::unique_ptr<memory::Manager> Memory;
  std::unique_ptr<brisel::Engine> Brisel;  // present in every build
  std::unique_ptr<brain::Brain> Brain;
  std::unique_ptr<ProviderRepair> Repair;
  features::Catalogue Features;
  // The document library over the database, with the assistant's library tools.
  std::unique_ptr<library::Library> Lib;

  // Services that come later; null means absent (see services.h).
  std::unique_ptr<AutomationEngine> Auto;
  std::unique_ptr<WebhookServer> Hooks;
  std::unique_ptr<app::Hive> Hive;
  std::unique_ptr<app::Connectors> Conn;
  std::unique_ptr<app::Messaging> Hub;
  std::unique_ptr<app::Account> Cloud;
  // The online account's services (services/account/cloud.h); `Cloud` runs its loop.
  std::unique_ptr<AccountLink> Link;
  // Remote commands and remote-desktop sessions (services/remote/remote.h), over `Link`.
  std::unique_ptr<RemoteAccess> Remote;
  std::unique_ptr<app::Updater> Update;
  std::unique_ptr<VoiceListener> Voice;
  std::unique_ptr<LocalSpeech> LocalTTS;
  std::unique_ptr<Backups> Backup;
  // True when this start swapped in a restore staged during the last run.
  bool Restored = false;
  std::unique_ptr<PeriodicService> Healer;
  std::unique_ptr<PeriodicService> Pro;
  std::unique_ptr<FocusTimer> Focus;
  // Ardun Guard: the antivirus questions and the record of the scan this core
  // started (services/care/antivirus.h). Shutdown ends a running scan before the database closes.
  std::unique_ptr<platform::SystemQueries> AV;
  std::unique_ptr<guardRun> ScanRun;
  // The desktop notification; empty: none is shown.
  std::function<void(const std::string& title, const std::string& body)> showNotify;

  // The voice reaction: the listener's events, and typed or transcribed
  // commands from the facade (see services/voice/voice.cpp).
  void onVoice(const voice::Event& e);
  // How many threads of Spawn are not yet joined (for tests).
  size_t spawnedThreads();
  // The conversation of spoken requests ("voice.conv"); "" when none could
  // be made.
  std::string voiceConv();
  // The cloud speech clients, built with the App.
  std::shared_ptr<tts::Eleven> ElevenTTS;
  std::shared_ptr<tts::OpenAI> OpenAITTS;
  const Options& options() const { return opts_; }

  // ---- Creation studio (services/creations/create.cpp; the folder's rules
  // in services/creations/creations.h).

  // The data folder's "creations".
  std::string creationsDir() const;
  // The index as stored; empty on any failure.
  std::vector<Creation> loadCreations() const;
  Status saveCreations(const std::vector<Creation>& list) const;
  // Keeps a new creation (storeCreation) and emits "create:done" with it.
  Result<Creation> store(std::string_view kind, std::string_view title, std::string_view prompt,
                         std::string_view mime, std::string_view ext, std::string_view model,
                         CreationContent content);
  // A creation's file path and record; "not found".
  Result<std::pair<std::string, Creation>> creationPath(std::string_view id) const;
  // Removes a creation's record and file; "not found".
  Status removeCreation(std::string_view id);
  // The generation clients' view of the provider registry: a provider is
  // usable when registered, configured, enabled and holding a key.
  studio::Keys mediaKeys();
  // Make and keep one picture, video or document. No lock is held while the
  // outside services work.
  Result<Creation> makeImage(const Context& ctx, std::string_view provider, std::string_view prompt,
                             std::string_view size);
  Result<Creation> makeVideo(const Context& ctx, std::string_view prompt, std::string_view aspect);
  Result<Creation> makeDocument(const Context& ctx, std::string_view prompt,
                                std::string_view format, std::string_view title);
  // Registers "create.image", "create.video" and "create.document".
  void registerCreateTools();

  // ---- The assistant's own tools (app_tools.cpp, services/screen/screen_tools.cpp).

  // Registers "memory.remember", "memory.recall", "bees.create" and
  // "automation.trigger" (the library tools and "messaging.send" come with
  // their services).
  void registerAppTools();
  // Registers "screen.look" and the four "computer.*" tools.
  void registerScreenTools();
  // One screenshot of the whole desktop as a JPEG data URL, with its geometry
  // (the picture itself is not kept). A full success becomes the calling
  // request's last screenshot.
  Result<std::pair<std::string, platform::Shot>> capture();
  // Forgets the calling thread's last screenshot: when its request ends, and
  // after a capture that belongs to no request.
  void forgetShot();
  // Screenshot pixels (`x`, `y` of `args`) to screen pixels, through the last
  // screenshot the calling request took.
  Result<std::pair<int, int>> mapPoint(const tools::Args& args);
  // The result of an action: after the settling pause, `message` with a fresh
  // screenshot, or with a note why there is none.
  tools::Result afterAction(const Context& ctx, const std::string& message);

  // The three limiters of the facade.
  security::RateLimiter sendRL;  // "send", "tool", "create", ...: 40/min, burst 10
  security::RateLimiter keyRL;   // "key", "test", ...: 20/min, burst 5
  security::RateLimiter ttsRL;   // "tts": 4/s, burst 30

 private:
  // One waiting approval's answer: room for exactly one decision.
  struct DecisionSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> decision;  // guarded by mu
    // Stores `d` unless a decision is there already; never blocks for long.
    void Offer(std::string d);
  };
  struct Waiting {
    tools::ApprovalRequest req;
    std::shared_ptr<DecisionSlot> slot;
  };

  App(std::string dir, Options opts);
  // Steps of New after the App exists.
  Status Build();
  // Runs `fn` on a thread of its own. Threads that have ended are joined at
  // the next Spawn, the rest by Shutdown.
  void Spawn(std::function<void()> fn);
  void registerHealth();
  // Makes the automation engine and the webhook server (services/automation/automation.cpp).
  void buildAutomation();
  // Builds the hive, the self-healer, the proactive responder and the focus
  // timer ("zizo-riri: %w"); registers the proactive rules.
  Status buildBackground();
  void registerProactive();
  // Builds the voice listener, the speech clients and the notifier.
  void buildVoice();

  const Clock& clock_;
  Options opts_;

  mutable std::mutex mu_;  // guards everything down to pending_
  EmitFunc emitFn_;
  Dialogs* dialogs_ = nullptr;
  std::optional<Context> ctx_;  // set by Startup
  bool started_ = false;
  bool shut_ = false;
  bool locked_ = false;
  Clock::TimePoint lastAct_;
  std::optional<std::map<std::string, std::string>> hotkeyFailed_;
  std::map<std::string, std::shared_ptr<DecisionSlot>, std::less<>> approvals_;
  std::map<std::string, Waiting, std::less<>> pending_;

  std::mutex apply_mu_;  // serialises applyProviders
  std::mutex provMu_;    // guards applied_
  std::map<std::string, providers::Config, std::less<>> applied_;

  // Ended by Shutdown: the background tasks' context and their threads.
  std::optional<Context> run_;  // guarded by mu_
  struct Spawned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex threads_mu_;  // guards threads_
  std::vector<Spawned> threads_;
  Loop lockWatcher_;

  std::vector<HealthComponent> health_;

  // The screenshots of the requests that took one (services/screen/screen_tools.cpp).
  std::shared_ptr<ShotTable> shots_;

  mutable std::mutex wmu_;  // guards wst_ and wcontrol_
  WidgetStatus wst_;
  std::function<Status(std::string_view)> wcontrol_;
};

}  // namespace ardun::app
