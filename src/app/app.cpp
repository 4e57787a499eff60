// Construction, start-up and shutdown of the application core.
#include "app/app.h"

#include <utility>

#include "app/services/account/cloud.h"
#include "app/services/backup/backup.h"
#include "app/services/care/antivirus.h"
#include "app/services/connectors/connectors.h"
#include "app/services/hub/hub.h"
#include "app/services/library/library_tools.h"
#include "app/services/remote/remote.h"
#include "app/services/update/update.h"
#include "backup/manager.h"
#include "integrations/manager.h"
#include "platform/datadir.h"
#include "platform/desktop.h"
#include "store/files.h"

namespace ardun::app {

namespace {

// Builds the application core in dependency order, runs its loops and takes it down again with the
// database closing last. New prepares the data folder and calls Build, which opens the database,
// then the vault and settings over it, then the services that borrow pointers to these. Startup
// starts the loops and background threads once, under a cancellable context kept in run_. Shutdown
// sets shut_, which also bars a later Startup, then stops the services, cancels that context and
// joins the threads. Both flags are read and set under mu_, which is released before a service is
// called.
tools::SearchKeys searchKeysFor(std::string_view engine, const secrets::Vault& vault) {
  tools::SearchKeys keys;
  if (engine == "duckduckgo") return keys;
  // Two negative tests pick the keys: "brave" loads only the Brave key, "tavily" only the Tavily
  // key, and another value such as "auto" loads both.
  if (engine != "tavily") keys.brave = vault.Get("search.brave");
  if (engine != "brave") keys.tavily = vault.Get("search.tavily");
  return keys;
}

}  // namespace

// Members initialise in declaration order, and the limiters are declared before clock_ and opts_.
// They therefore read the clock from the parameter, and opts may be moved only in the last
// initialiser.
App::App(std::string dir, Options opts)
    : DataDir(std::move(dir)),
      sendRL(40, 10, opts.clock ? *opts.clock : RealClock()),
      keyRL(20, 5, opts.clock ? *opts.clock : RealClock()),
      ttsRL(240, 30, opts.clock ? *opts.clock : RealClock()),
      clock_(opts.clock ? *opts.clock : RealClock()),
      opts_(std::move(opts)) {
  lastAct_ = clock_.Now();
  // Empty hooks get their platform defaults here, because later code calls them without a test and
  // an empty std::function would throw.
  if (!opts_.key_protector) {
    opts_.key_protector = [] { return secrets::NewSecretServiceProtector(); };
  }
  if (!opts_.open_url) {
    opts_.open_url = [](const std::string& target) { return platform::OpenWithSystem(target); };
  }
  if (!opts_.autostart_enabled)
    opts_.autostart_enabled = [] { return platform::AutoStartEnabled(); };
  if (!opts_.set_autostart)
    opts_.set_autostart = [](bool on) { return platform::SetAutoStart(on); };
}

Result<std::unique_ptr<App>> App::New(std::string_view dir, Options opts) {
  std::string folder(dir);
  if (folder.empty()) {
    auto def = platform::DataDir();
    if (!def) return def.error().Wrap("data folder: %w");
    folder = *def;
  }
  if (auto s = store::MakeDirs(folder, 0700); !s) {
    return s.error().Wrap("data folder " + folder + ": %w");
  }
  // The constructor is private, so make_unique cannot reach it. If Build fails, the unique_ptr
  // destroys the half-built App, and its destructor runs Shutdown with some services still null.
  std::unique_ptr<App> a(new App(folder, std::move(opts)));
  TRY(a->Build());
  return a;
}

Status App::Build() {
  const std::string db_path = DataDir + "/ardun.db";
  // A restore staged during the last run replaces the database before it opens.
  auto applied = backup::ApplyPending(DataDir, db_path);
  if (!applied) return applied.error().Wrap("applying restored backup: %w");
  Restored = *applied;
  auto db = store::DB::Open(db_path, clock_);
  if (!db) return db.error().Wrap("database: %w");
  DB = std::move(*db);

  // The vault receives a raw pointer, so Protector must outlive it; being declared before Vault,
  // it is destroyed after it. A factory may return null, which means no key store.
  Protector = opts_.key_protector();
  auto vault = secrets::Vault::Open(*DB, DataDir, Protector.get());
  if (!vault) return vault.error();
  Vault = std::move(*vault);

  settings::ManagerOptions mo;
  mo.clock = &clock_;
  mo.pin_cost = opts_.pin_cost;
  mo.home = opts_.home;
  Settings = std::make_unique<settings::Manager>(*DB, mo);
  const settings::Settings s0 = Settings->Get();
  Backup = NewBackups(*DB, DataDir, s0.backup_location, clock_);
  // A settings record that exists but cannot be read must not switch the lock
  // off: the defaults the manager falls back to have appLock off.
  Json stored;
  auto read = DB->GetJSON("settings.v1", stored);
  // A missing record is the normal state of a new data folder and does not count as unreadable;
  // any other read error does.
  const bool unreadable = !read && !IsNotFound(read.error());
  // A saved PIN is required in both cases: an unreadable record with a PIN starts locked, while
  // the same record without one starts unlocked, as there would be no PIN to enter.
  locked_ = (s0.app_lock || unreadable) && Settings->HasPIN();

  Reg = providers::NewRegistry();
  Router.Reg = Reg;
  Router.Cache = std::make_shared<router::Cache>(256, std::chrono::minutes(15), clock_);
  Router.LB = std::make_shared<router::Balancer>(clock_);
#if ARDUN_DEVELOPER
  Router.Offline = std::string(router::kOfflineID);
#endif
  Router.LB->SetEnabled(s0.load_balance);
  // Replaces the 40 per minute and burst of 10 set by the constructor with the user's values;
  // keyRL and ttsRL keep theirs here.
  sendRL.SetLimits(s0.rate_per_min, s0.rate_burst);

  Tools = std::make_unique<tools::Registry>(DB.get(), clock_);
  tools::Env env;
  env.db = DB.get();
  // Passed as a function, not a value, so each call reads the current settings and a changed
  // folder list applies without registering the tools again. The search keys below work the same
  // way.
  env.roots = [this] { return Settings->Get().allowed_roots; };
  env.trash_dir = DataDir + "/Trash";
  env.notify = [this](const std::string& title, const std::string& body) { notify(title, body); };
  env.open_url = opts_.open_url;
  env.search_keys = [this] { return searchKeysFor(Settings->Get().search_engine, *Vault); };
  env.search_endpoints = opts_.search_endpoints;
  env.clock = &clock_;
  auto stores = tools::RegisterBuiltins(*Tools, env);
  if (!stores) return stores.error().Wrap("tools: %w");
  // These are the stores the built-in tools were registered with, so the facade's notes and
  // reminders methods and the assistant's tools share the same data.
  Notes = stores->notes;
  Rem = stores->reminders;

  auto mem = memory::NewSQLiteStore(*DB, clock_);
  if (!mem) return mem.error().Wrap("memory: %w");
  MemoryStore = std::move(*mem);
  Memory = std::make_unique<memory::Manager>(*MemoryStore, Embedder, clock_);

  auto engine = brisel::Engine::New(DB.get(), clock_);
  if (!engine) return engine.error().Wrap("brisel: %w");
  Brisel = std::move(*engine);
#if ARDUN_DEVELOPER
  brisel::Engine* brain_engine = Brisel.get();
#else
  brisel::Engine* brain_engine = nullptr;
#endif

  brain::Options bo;
  bo.clock = &clock_;
  auto b = brain::Brain::New(DB.get(), Reg, Router, Tools.get(), Memory.get(), brain_engine, bo);
  if (!b) return b.error().Wrap("brain: %w");
  Brain = std::move(*b);

  auto lib = library::Library::New(*DB, clock_);
  if (!lib) return lib.error().Wrap("library: %w");
  Lib = std::move(*lib);
  RegisterLibraryTools(*Tools, *Lib);

  // The online account: hosted account, Google sign-in and Drive, the cloud loop.
  Link = std::make_unique<AccountLink>(*this, opts_.open_url, clock_);
  Cloud = LoopOf(*Link);
  // Saved program versions and signed updates.
  Update = NewUpdater(*this);
  Remote = std::make_unique<RemoteAccess>(
      *this, *Link, opts_.remote_desktop ? *opts_.remote_desktop : PlatformDesktop());
  // Remote is built from Link, so Link's calls back into Remote can only be attached once both
  // exist.
  Link->PollRemote = [this](const Context& c) { Remote->pollRemote(c); };
  Link->StopRemote = [this] { (void)Remote->stopRemote(); };

  Repair = std::make_unique<ProviderRepair>(
      Reg, *Settings, *Vault, [this](std::string_view name, const Json& p) { Emit(name, p); });
  Brain->Approver = this;
  Brain->FixModel = [this](const Context& ctx, std::string_view id) {
    return Repair->fixModel(ctx, id);
  };
  Brain->VisionModel = [this](const Context& ctx, std::string_view id, std::string_view cur) {
    return Repair->visionModel(ctx, id, cur);
  };
  Brain->Emit = [this](std::string_view name, const Json& p) { Emit(name, p); };
  Brain->Settings = [this] { return brainSettings(); };

  // Registers the providers once for this start; after that, onSettings applies them again when
  // the settings change.
  applyProviders();
  Settings->OnChange([this](const settings::Settings& s) { onSettings(s); });

  Hub = TRY(NewMessaging(*this));
  buildAutomation();
  Rem->SetOnFire([this](const tools::Reminder& r) {
    Emit("reminder", r);
    // Pages receive the whole reminder, automation only its text. Auto is tested when the reminder
    // fires, since the engine may be absent.
    if (Auto) Auto->Fire("reminder", Json{{"text", r.text}});
  });
  Brisel->SetOnLearn([this](const brisel::Stats& st) { Emit("brisel", st); });

  AV =
      opts_.antivirus ? opts_.antivirus(*this) : std::make_unique<ClamAV>(*this, ClamAV::Options{});
  ScanRun = std::make_unique<guardRun>();

  Conn = NewConnectors(*this);

  buildVoice();
  registerCreateTools();
  registerScreenTools();
  TRY(buildBackground());
  registerAppTools();
  registerHealth();
  registerProactive();
  // Runs after the registrations above because it publishes the tool names; a tool registered
  // later would be missing until the next refresh.
  refreshFeatures();
  return Ok();
}

App::~App() { Shutdown(); }

std::optional<Context> App::AppContext() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

// Starts fn on its own thread and first collects the threads whose flag says they have ended. With
// three entries of which two have ended, both are taken out and the new one added, leaving two in
// threads_.
void App::Spawn(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(threads_mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended->load()) {
        ended.push_back(std::move(it->thread));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    // The flag is shared by the thread and its entry, so it stays valid whichever goes first. It
    // is set as the thread's last step, which keeps the later join short.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Spawned{std::thread([fn = std::move(fn), done] {
                                 fn();
                                 done->store(true);
                               }),
                               done});
  }
  // Their work is over; what is left of them ends at once.
  for (auto& t : ended) t.join();
}

size_t App::spawnedThreads() {
  std::lock_guard lock(threads_mu_);
  return threads_.size();
}

void App::Startup(const Context& ctx) {
  // A child context lets Shutdown end the background tasks without cancelling the caller's
  // context, which AppContext hands out.
  Context run = ctx.WithCancel();
  {
    std::lock_guard lock(mu_);
    if (started_ || shut_) return;
    started_ = true;
    ctx_ = ctx;
    run_ = run;
  }
  settings::Settings s = Settings->Get();

  Rem->Start();
#if ARDUN_DEVELOPER
  Brisel->Start(std::chrono::seconds(s.brisel_every_s));
#endif
  if (Auto) Auto->Start();

  Spawn([this, run] { Repair->refreshModels(run); });
  if (Update) Spawn([this, run] { Update->UpdateLoop(run); });
  if (Cloud) Spawn([this, run] { Cloud->CloudLoop(run); });

  // If the configured port cannot be used, a second attempt passes port 0, which in socket terms
  // leaves the choice to the system. A failure there is ignored, so start-up continues without the
  // webhook server.
  if (Hooks && !Hooks->Start(static_cast<int>(s.webhook_port))) (void)Hooks->Start(0);
  if (Hive) Hive->Resume();
  if (Conn) Conn->ActivateAll(run);
  if (Hub) Hub->StartTelegram();
  // While the app is locked the listener stays off; Unlock starts it when the wake word is
  // enabled.
  if (Voice && s.voice_enabled && s.wake_word && !isLocked()) {
    (void)Voice->Start(s.assistant_name);
  }
  if (Healer) Healer->Start(std::chrono::seconds(45));

  // First run: adopt an autostart entry left by an earlier installation.
  if (!s.setup_done && !s.start_with_os && opts_.autostart_enabled()) {
    settings::Settings on = s;
    on.start_with_os = true;
    auto saved = Settings->Set(on);
    if (saved) {
      s = *saved;
    } else {
      // Without this, syncAutoStart below would see the flag off and remove the very entry being
      // adopted.
      s.start_with_os = true;  // keep the entry for this run
    }
  }
  syncAutoStart(s);
  if (Pro && s.proactive) Pro->Start(std::chrono::seconds(60));

  lockWatcher_.Start(std::chrono::seconds(30), [this](const Context&) { CheckIdleLock(); });
  if (Focus) Spawn([this, run] { Focus->Loop(run); });

  DB->Audit("app", "start", kVersion, "ok");
}

void App::Shutdown() {
  std::optional<Context> run;
  {
    std::lock_guard lock(mu_);
    // Makes an explicit Shutdown followed by the destructor harmless: the second call returns at
    // once, without waiting for a first that is still running.
    if (shut_) return;
    shut_ = true;
    run = run_;
  }
  // Each service is tested for null because this also runs after a Build that stopped midway.
  if (Cloud) Cloud->CloudShutdown();
  if (Brain) (void)Brain->Interrupt();
  if (Voice) Voice->Stop();
  if (LocalTTS) LocalTTS->Close();
  if (Healer) Healer->Stop();
  if (Pro) Pro->Stop();
  if (Hive) Hive->Shutdown();
  if (Auto) Auto->Stop();
  if (Hooks) Hooks->Stop();
  if (Hub) Hub->StopTelegram();
  if (Hub) Hub->Close();
  if (Conn) Conn->Shutdown();
  if (Brisel) Brisel->Stop();
  if (Rem) Rem->Stop();
  if (Reg) Reg->StopAll();

  // The background tasks write to the database (model refresh, cloud and
  // focus loops) and the idle-lock watcher reads it: all end before it closes.
  if (run) run->Cancel();
  if (Remote) Remote->Shutdown();
  lockWatcher_.Stop();
  std::vector<Spawned> threads;
  {
    std::lock_guard lock(threads_mu_);
    // The list is moved out under the lock and joined outside it; a task that calls Spawn while
    // ending would otherwise block on threads_mu_ and never finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();

  {
    std::lock_guard lock(mu_);
    // A slot keeps its first decision, so "deny" reaches only requests still unanswered. This
    // comes before Drain, which could otherwise wait for a request that is itself waiting for
    // approval.
    for (auto& [id, slot] : approvals_) slot->Offer("deny");
    approvals_.clear();
  }
  // An interrupted request still stores its messages; wait for that before the
  // database closes.
  if (Brain) Brain->Drain();
  // A factory from the options may supply another type, and AV may be null; in both cases the cast
  // gives null and Close is skipped.
  if (auto* clam = dynamic_cast<ClamAV*>(AV.get())) clam->Close();
  if (DB) {
    DB->Audit("app", "stop", kVersion, "ok");
    DB->Close();
  }
}

void App::SetHotkeyFailures(std::map<std::string, std::string> failed) {
  // The payload is copied before the map is moved into the member, and Emit runs after the lock is
  // released because it needs mu_ for the sink.
  Json payload = failed;
  {
    std::lock_guard lock(mu_);
    hotkeyFailed_ = std::move(failed);
  }
  Emit("hotkeys", payload);
}

// An empty map means the shell reported no failures, while no value means it has not reported yet.
std::optional<std::map<std::string, std::string>> App::HotkeyFailures() const {
  std::lock_guard lock(mu_);
  return hotkeyFailed_;
}

}  // namespace ardun::app
