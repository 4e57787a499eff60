// The bound facade through which the pages reach the back end. One `API` is
// bound to the main window and a second one, over the same `App`, serves the
// widget through the loopback RPC server; the facade holds nothing but the
// `App`, so any number of them behave alike.
//
// Every method runs the same frame and stops at the first step that fails:
//   1. the lock check (`App::guard`): while locked, the shared lock error and
//      no other effect; otherwise the call counts as user activity;
//   2. the rate limit (one token of the send or key limiter);
//   3. argument checks with the security guards, whose refusals pass unchanged;
//   4. one service of the `App`, under the App's long-lived context unless a
//      method names a time-out.
// Read-only methods that the lock screen does not need (`Providers`,
// `PendingApprovals`, `ToolsList`, `Grants`, `LoadBalancer`) refuse while
// locked without counting as activity, so a page that polls them cannot keep
// the idle lock away.
//
// Methods are entered from many threads at once (each page call and each RPC
// request has its own); the facade takes no lock, each service guards itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/services/background/background.h"
#include "auth/drive.h"
#include "auth/google.h"
#include "automation/rules.h"
#include "backup/manager.h"
#include "base/error.h"
#include "base/json.h"
#include "brain/brain.h"
#include "brain/conversations.h"
#include "brisel/engine.h"
#include "cloud/client.h"
#include "hub/hub.h"
#include "integrations/connector.h"
#include "memory/manager.h"
#include "memory/store.h"
#include "rpc/method_table.h"
#include "settings/settings.h"
#include "store/db.h"
#include "tools/approval.h"
#include "tools/files.h"
#include "tools/notes.h"
#include "tools/reminders.h"
#include "tools/tool.h"

namespace ardun::app {

// What the creation studio can do now. JSON keys: image (the usable picture
// providers in trying order, never null), video, documents, writer.
struct CreateCaps {
  std::vector<std::string> image;
  bool video = false;
  std::vector<std::string> documents;
  bool writer = false;
};
void to_json(Json& j, const CreateCaps& c);

// The base address of the product site (`site` of the start-up record).
inline constexpr std::string_view kSite = "https://ardun.example";

// The largest attachment `Send` takes, and the largest file `ReadTextFile`
// reads, in bytes.
inline constexpr size_t kMaxAttachment = 400000;
inline constexpr size_t kMaxTextFile = 400000;
// Images `Send` takes with one message: the brain sends at most four, and a
// data URL above this size is refused rather than carried through the
// pipeline.
inline constexpr size_t kMaxImages = 4;
inline constexpr size_t kMaxImageBytes = 10u << 20;

// One model provider as the pages see it. JSON keys: id, label, kind,
// baseUrl, defaultModel, embedModel, needsKey, hasKey, keyPreview, enabled,
// configured, local, tier, status, statusText, then models and vision only
// when not empty.
struct ProviderInfo {
  std::string id, label, kind, baseUrl, defaultModel, embedModel;
  bool needsKey = false;
  bool hasKey = false;
  std::string keyPreview;
  bool enabled = false;
  bool configured = false;
  bool local = false;
  std::string tier;
  std::string status, statusText;
  std::vector<std::string> models, vision;
};
void to_json(Json& j, const ProviderInfo& p);

// The preview of a stored key: "" without one, four bullets for a key of 1 to
// 8 bytes, else its first 3 bytes, "…" and its last 4 bytes.
std::string KeyPreview(std::string_view key);

// Whether `name` is a model name Ollama may be asked to pull: 1 to 120 bytes
// of ASCII letters, digits, ".", "_", ":", "/" and "-", without "..".
bool validModelName(std::string_view name);

// The instruction a coding request carries for the project folder `folder`.
std::string CodingInstruction(std::string_view folder);

// The global shortcuts as the Settings page shows them. JSON keys: actions
// (the seven in their fixed order), defaults (action → combination), failed
// (the combinations the shell could not register), global (the shortcuts
// work outside the window, i.e. the desktop shell runs).
struct HotkeyInfo {
  std::vector<std::string> actions;
  std::map<std::string, std::string> defaults, failed;
  bool global = false;
};
void to_json(Json& j, const HotkeyInfo& h);

// An automation rule as the pages see it: every field of the rule, plus
// webhookUrl (left out when empty) for a webhook rule.
struct RuleView {
  automation::Rule rule;
  std::string webhookUrl;
};
void to_json(Json& j, const RuleView& v);

// The Zizo-Riri page's form for one bee; an empty `id` makes a new one.
struct BeeInput {
  std::string id, name, task;
  int64_t intervalSec = 0;
  std::string mode, color;
  bool start = false;
};
void from_json(const Json& j, BeeInput& in);

// The first line of a text for an audit row: trimmed, cut at its first line
// feed and to 120 bytes (on a character boundary) followed by "…".
std::string firstLine(std::string_view text);

// The lock policies every entry of the method table states. Only the lock
// screen's and the window's own methods and the controls that stop something
// already running (a chat, a drag of the hand, a remote session) answer while
// the app is locked; everything else is refused with the lock error.
inline constexpr rpc::WhileLocked kRefusedLocked = rpc::WhileLocked::kRefused;
inline constexpr rpc::WhileLocked kAllowedLocked = rpc::WhileLocked::kAllowed;

class API {
 public:
  // REQUIRES: `app` outlives the facade.
  explicit API(App& app) : app_(app) {}

  // ---- Start-up, lock, settings, providers and setup.

  // The start-up record; the reduced form while locked. Never fails.
  Json Init();
  Status Unlock(const std::string& pin);
  bool Lock();
  Status SetPIN(const std::string& old_pin, const std::string& new_pin);
  Result<settings::Settings> GetSettings();
  Result<settings::Settings> UpdateSettings(Json patch);
  Result<Json> LoadBalancer();
  Result<std::vector<ProviderInfo>> Providers();
  Result<std::vector<ProviderInfo>> SetProviderKey(const std::string& id, const std::string& key);
  // `provider` is one `ProviderSettings` entry as JSON (enabled, baseUrl,
  // defaultModel, embedModel, modelPath, serverPath); it replaces the entry.
  Result<std::vector<ProviderInfo>> ConfigureProvider(const std::string& id, Json provider);
  Result<std::vector<std::string>> TestProvider(const std::string& id);
  Result<std::string> PullModel(const std::string& provider, const std::string& model);
  Status SetSearchKey(const std::string& engine, const std::string& key);
  Result<std::string> ChooseFolder(const std::string& title);
  Result<std::string> ChooseFile(const std::string& title, const std::string& filter);
  Result<settings::Settings> CompleteSetup(const std::string& user_name,
                                           const std::string& assistant_name,
                                           const std::string& theme,
                                           const std::string& backup_folder, bool wake_word);

  // ---- Chat, conversations, coding and files.

  Result<brain::ThinkResult> Send(brain::ThinkRequest req);
  int64_t Stop();
  Result<std::vector<brain::Conversation>> Conversations();
  Result<std::vector<brain::ChatMessage>> Messages(const std::string& conv);
  Status RevertMessage(const std::string& conv, const std::string& msg);
  Result<brain::Conversation> NewConversation(const std::string& title);
  Status RenameConversation(const std::string& conv, const std::string& title);
  Status DeleteConversation(const std::string& conv);
  // The chat page's message search and the conversation export into the
  // creations folder (returns the written file's path).
  Result<std::vector<brain::SearchHit>> SearchConversations(const std::string& query);
  Result<std::string> ExportConversation(const std::string& conv, const std::string& format);
  Status ResolveApproval(const std::string& id, const std::string& decision);
  Result<std::vector<tools::ApprovalRequest>> PendingApprovals();
  Result<brain::ThinkResult> AgenticCoding(const std::string& folder, const std::string& task,
                                           const std::string& mode);
  Result<std::vector<tools::DirEntry>> ListFolder(const std::string& path, bool recursive);
  Result<std::string> ReadTextFile(const std::string& path);

  // ---- Memory and Brisel.

  Result<std::vector<memory::Entry>> MemoryList(const std::string& kind, int limit, int offset);
  Result<std::vector<memory::Scored>> MemorySearch(const std::string& query,
                                                   const std::vector<std::string>& kinds,
                                                   int limit);
  Result<std::string> MemoryAdd(const std::string& kind, const std::string& content,
                                double importance);
  Status MemoryUpdate(const std::string& id, const std::string& content, double importance);
  Status MemoryDelete(const std::string& id);
  Result<memory::Stats> MemoryStats();
  Result<memory::ConsolidateResult> MemoryConsolidate();
  Result<brisel::Stats> BriselStats();
  Result<std::vector<brisel::Knowledge>> BriselKnowledge(const std::string& kind, int limit,
                                                         int offset);
  Result<std::vector<brisel::Knowledge>> BriselSearch(const std::string& query);
  // {"nodes": [{id, freq}], "edges": [{a, b, w}]}.
  Result<Json> BriselGraph(int limit);
  Result<brisel::ConsolidateResult> BriselConsolidate();
  Status BriselForget(const std::string& id);
  Result<std::string> BriselExport();
  rpc::WithError<std::string> BriselImport();

  // ---- Tools, grants, audit, notes and reminders.

  Result<std::vector<tools::Tool>> ToolsList();
  Result<tools::Result> ToolRun(const std::string& name, Json args);
  Result<std::vector<tools::Grant>> Grants();
  Status RevokeGrant(const std::string& tool, const std::string& scope);
  Result<std::vector<store::AuditEntry>> AuditLog(int limit);
  Result<std::vector<tools::Note>> NotesList(const std::string& query);
  Result<tools::Note> NotesAdd(const std::string& title, const std::string& body);
  Status NotesUpdate(const std::string& id, const std::string& title, const std::string& body);
  Status NotesDelete(const std::string& id);
  Result<std::vector<tools::Reminder>> RemindersList(bool all);
  Result<tools::Reminder> RemindersAdd(const std::string& text, const std::string& when);
  Status RemindersCancel(const std::string& id);

  // ---- Settings page (api_settings_pages.cpp).

  // The shortcut table; answers while locked.
  Result<HotkeyInfo> Hotkeys();

  // ---- Floating widget (see services/widget/widget.h).

  // The stored status with `available` from the core and an empty speaker as
  // "main". No lock check.
  WidgetStatus WidgetState();
  // After the lock check, every key must be one the widget may change ("the
  // widget cannot change KEY", nothing changed); then one settings Patch.
  Result<settings::Settings> WidgetPatch(Json patch);
  // The shell's widget actions; no lock check.
  Status WidgetShowMain();
  Status WidgetRestart();

  // ---- Connectors (services/connectors/api_connectors.cpp).

  Result<std::vector<integrations::Connector>> ConnectorsList();
  // Saves with a context that never ends; audits ("user", "connector-save",
  // "TYPE:NAME") the outcome of the save.
  Result<integrations::Connector> ConnectorSave(integrations::Connector c,
                                                const std::string& secret);
  Status ConnectorDelete(const std::string& id);
  Result<integrations::Connector> ConnectorToggle(const std::string& id, bool enabled);

  // ---- Messaging hub (services/hub/api_hub.cpp). Every method applies the lock first;
  // none audits; "messaging hub unavailable" without a hub.

  Result<std::vector<hub::ChannelStatus>> HubStatus();
  // A fresh pairing code; "" (and no error) while locked.
  Result<std::string> HubPairCode();
  // Stores a channel's credentials; for "whatsapp" a non-empty verify token
  // (at least 16 bytes) too; for "telegram" restarts the polling.
  Status HubConfigure(const std::string& channel, const std::string& token,
                      const std::string& phone_id, const std::string& verify);
  Result<std::vector<hub::Contact>> HubContacts();
  Result<hub::Contact> HubAddContact(const std::string& channel, const std::string& name,
                                     const std::string& address, bool auto_reply);
  Status HubRemoveContact(const std::string& id);
  Status HubSend(const std::string& channel, const std::string& to, const std::string& text);
  // The newest 200 messages first.
  Result<std::vector<hub::HubMessage>> HubHistory();

  // ---- Automation rules and events (services/automation/api_automation.cpp).

  Result<std::vector<RuleView>> RulesList();
  Result<automation::Rule> RuleSave(automation::Rule rule);
  Status RuleDelete(const std::string& id);
  Result<automation::Rule> RuleEnable(const std::string& id, bool enabled);
  // The run's log, and its error beside it.
  rpc::WithError<std::string> RuleRun(const std::string& id);
  // Fires the event rules named `name` (1–80 characters); the number fired.
  Result<int> EmitEvent(const std::string& name, Json payload);

  // ---- Zizo-Riri and the focus timer (services/background/api_bees.cpp).

  Result<std::vector<bees::Bee>> BeesList();
  Result<bees::Bee> BeeSave(BeeInput in);
  // Actions "run" (in the background), "start", "pause", "stop", "remove".
  Result<bees::Bee> BeeAction(const std::string& id, const std::string& action);
  Result<std::vector<bees::Run>> BeeLogs(const std::string& id);
  Result<ardun::app::FocusState> FocusState();
  Result<ardun::app::FocusState> FocusStart(int64_t minutes, const std::string& label);
  Result<ardun::app::FocusState> FocusPause();
  Result<ardun::app::FocusState> FocusResume();
  Result<ardun::app::FocusState> FocusStop();

  // ---- Voice and speech (services/voice/api_voice.cpp). Records travel as
  // JSON: TTSInfo {elevenKey, openaiKey, local, elevenModels, openaiVoices,
  // openaiModels}, HotkeyInfo {actions, defaults, failed, global}, VoiceStatus
  // {supported, running, wakeWords, whisper}.
  Json TTSInfo();
  Result<Json> TTSSetOpenAIKey(const std::string& key);
  Result<Json> TTSSetElevenKey(const std::string& key);
  Result<Json> TTSElevenVoices();
  Result<Json> TTSUsage();
  Result<std::vector<std::string>> TTSLocalVoices();
  // One clip as a data URL; `engine` is "openai", "studio" or "elevenlabs".
  Result<std::string> TTSSpeak(const std::string& engine, const std::string& text,
                               const std::string& voice, double speed, const std::string& style);
  Result<Json> TTSDesign(const std::string& description, const std::string& sample);
  // The saved voice, with a settings failure beside it.
  rpc::WithError<Json> TTSSaveDesigned(const std::string& name, const std::string& description,
                                       const std::string& generated_id);
  Status VoiceSpeaking(bool speaking, const std::string& text, bool follow_up);
  Status VoiceHold(int64_t ms);
  double VoiceAmbient();
  Status VoiceCommand(const std::string& text);
  Json Voice();
  rpc::WithError<Json> VoiceSetWake(bool on);
  Result<std::string> VoiceListenOnce();
  Result<std::string> Transcribe(const std::string& audio_b64, const std::string& mime);
  std::string StripWake(const std::string& text);

  // ---- Health, security report, capabilities, dashboard and desktop
  // (api_system.cpp). The dashboard's Stats travel as JSON {memory, brisel,
  // bees, beesRunning, docs, rules, tools, uptime, usage, creations}.

  // The self-healer's component rows; HealAll checks and heals them all now
  // (60 s at most). No lock check.
  Json Health();
  Json HealAll();
  Json SecurityReport();
  Json Features();
  bool HasFeature(const std::string& name);
  Result<Json> Dashboard();
  // Applies the custom PNG cursor to the whole desktop (true) or gives the
  // desktop its default cursors back (false).
  Status CursorSystem(bool apply);
  Status OpenExternal(const std::string& link);
  Status OpenDataFolder();

  // ---- Ardun Guard and Ardun Tune (services/care/api_care.cpp). The status and scan
  // methods never fail as calls: their maps carry "error" instead.

  Json AVStatus();
  Status AVScan(const std::string& scope, const std::string& path);
  Status AVStop();
  Status AVQuarantine(const std::string& path);
  // [{id, name, original, quarantinedAt, size}], newest first; empty while locked.
  Json AVQuarantineList();
  Status AVRestore(const std::string& id);
  Status AVDeleteQuarantined(const std::string& id);
  Json CleanScan();
  Json CleanApply(const std::vector<std::string>& ids);
  Json RAMStatus();
  Json RAMClean();
  Json DriversReport();

  // ---- Duplicate finder and the Trash (services/dedupe/api_dedupe.cpp). DedupeScan and
  // DedupeRemove never fail as calls: their maps carry "error" instead.

  Json DedupeScan(int64_t min_size);
  Json DedupeRemove(const std::vector<std::string>& paths);
  Status OpenTrash();

  // ---- Online account, Google sign-in and Drive, reports (services/account/api_account.cpp).
  // Each applies the app lock first (CloudDeleteAccount after its word).

  Result<Json> CloudStatus();
  Status CloudSetKey(const std::string& key);
  // {"user": User or null, "needsConfirm": bool}.
  Result<Json> CloudSignUp(const std::string& email, const std::string& password,
                           const std::string& name);
  Result<cloud::User> CloudSignIn(const std::string& email, const std::string& password);
  Result<cloud::User> CloudSignInWith(const std::string& provider);
  Result<cloud::User> CloudSignInBrowser();
  Status CloudResetPassword(const std::string& email);
  Status CloudSignOut();
  Status CloudDeleteAccount(const std::string& word);
  rpc::WithError<cloud::Profile> CloudProfile();
  Status CloudSaveProfile(cloud::Profile profile);
  Result<std::vector<cloud::Device>> CloudDevices();
  Status CloudRemoveDevice(const std::string& id);
  Result<Json> CloudSync();
  Status ReportError(const std::string& text);
  Status ReportMessage(const std::string& conv, const std::string& message_id,
                       const std::string& role, const std::string& text, const std::string& reason);
  Status OpenWebsite(const std::string& path);
  Status GoogleSetClient(const std::string& id, const std::string& secret);
  Result<auth::User> GoogleSignIn();
  Status GoogleSignOut();
  Result<std::vector<auth::CloudFile>> CloudList();
  Status CloudDelete(const std::string& id);

  // ---- Backups and Drive backups (services/backup/api_backup.cpp). Each applies the app lock.

  // {location, files (newest first), auto, last}.
  Result<Json> BackupInfo();
  Result<Json> BackupSetLocation(const std::string& folder);
  Result<backup::Info> BackupCreate(const std::string& password, const std::string& note);
  // An empty path asks with the open dialog; cancelled: an empty manifest.
  Result<backup::Manifest> BackupRestore(const std::string& path, const std::string& password);
  Result<auth::CloudFile> CloudBackup(const std::string& password);
  Result<backup::Manifest> CloudRestore(const std::string& id, const std::string& password);

  // ---- Creation studio (services/creations/api_create.cpp).
  CreateCaps CreateCapabilities();
  Result<Creation> CreateImage(const std::string& prompt, const std::string& provider,
                               const std::string& size);
  Result<Creation> CreateVideo(const std::string& prompt, const std::string& aspect);
  Result<Creation> CreateDocument(const std::string& prompt, const std::string& format,
                                  const std::string& title);
  std::vector<Creation> Creations();
  Result<std::string> CreationPreview(const std::string& id);
  Status OpenCreation(const std::string& id);
  Status OpenCreationsFolder();
  Status DeleteCreation(const std::string& id);

  // ---- Document library (services/library/api_library.cpp). Each applies the app lock first;
  // every change is logged in the library's history with the actor "user".
  Result<std::vector<library::Doc>> LibList(const std::string& tag);
  Result<std::vector<library::Doc>> LibSearch(const std::string& query);
  Result<library::Doc> LibGet(const std::string& id);
  // Updates the document `id`, or adds a "manual" one when `id` is empty. No
  // tag list (null) keeps an existing document's tags.
  Result<library::Doc> LibSave(const std::string& id, const std::string& title,
                               const std::string& content,
                               const std::optional<std::vector<std::string>>& tags);
  Status LibDelete(const std::string& id);
  Result<std::vector<library::Access>> LibHistory(const std::string& id);
  // The file dialog's methods: a cancelled dialog gives an empty record or
  // text and no error.
  Result<library::Doc> LibImportFile();
  rpc::WithError<std::string> LibExport();
  rpc::WithError<std::string> LibImport();

  // ---- Saved program versions and updates (services/update/api_update.cpp). Only the
  // changing version methods and InstallUpdate apply the app lock.

  // [VersionInfo], newest first.
  Json Versions();
  rpc::WithError<Json> VersionSave(bool cloud);
  Status VersionDelete(const std::string& name);
  Status VersionRestore(const std::string& name);
  // UpdateInfo records.
  Json CheckForUpdates();
  Json UpdateStatus();
  Status SkipUpdate(const std::string& version);
  rpc::WithError<Json> InstallUpdate();

  // ---- Remote access (services/remote/api_remote.cpp).

  // The user's answer to "remote:request" `id` (refused while locked);
  // "that request has expired" when nothing waits under that id.
  Status RemoteRespond(const std::string& id, bool allow);
  // Ends the running remote session, also while locked; false when none
  // runs.
  Result<bool> RemoteStop();

  // ---- Screen, camera and hand (services/screen/api_screen.cpp).

  // A screenshot of the whole desktop as a JPEG data URL (after the lock).
  Result<std::string> ScreenCapture();
  // Sends a screenshot with `question` (blank: a default one) to the assistant.
  Result<brain::ThinkResult> LookAtScreen(const std::string& question, const std::string& conv);
  // Sends one webcam frame the page took (a "data:image/" URL of at most
  // 8 MiB, else "invalid camera frame") with `question` to the assistant.
  Result<brain::ThinkResult> CameraLook(const std::string& question, const std::string& conv,
                                        const std::string& frame);
  // One pointer command of finger drag: "up" always releases the left button;
  // "down", "move" (a, b in 0..1), "click" and "scroll" (a notches) need the
  // unlocked app and the setting fingerDrag on.
  Status HandControl(const std::string& action, double a, double b);
  // Releases the left mouse button; never refused.
  void HandRelease();

 private:
  friend void RegisterAPI(rpc::Methods<API>& table);

  // The shared ending of every account sign-in: audit, "cloud:changed" and a
  // device sync in the background.
  void afterSignIn(const cloud::User& user);

  // The App's long-lived context, or a background one before Startup.
  Context ctx() const;
  // The lock error while locked, without stamping activity.
  Status refuseLocked() const;
  // The Brisel engine in a developer build, or the release-build refusal.
  Result<brisel::Engine*> briselEngine();
  // The file dialogs; the shell has installed none yet.
  Result<std::string> savePath(std::string_view title, std::string_view name);
  Result<std::string> openPath(std::string_view title, std::string_view filter);
  // Stores or removes one speech key (`name` in the vault).
  Result<Json> setSpeechKey(std::string_view name, std::string_view service,
                            std::string_view audit_action, const std::string& key);
  // `Think` of the brain, shared by Send and AgenticCoding.
  Result<brain::ThinkResult> think(const brain::ThinkRequest& req);

  App& app_;
};

// Registers every method of `API` into `table` (exact names, as the pages
// call them) and sets the table's lock gate to the App's lock.
void RegisterAPI(rpc::Methods<API>& table);
// The Settings page's methods (called by RegisterAPI).
void RegisterSettingsPagesAPI(rpc::Methods<API>& table);
// The widget's four methods (called by RegisterAPI).
void RegisterWidgetAPI(rpc::Methods<API>& table);
// The automation methods, registered by RegisterAPI.
void RegisterAutomationAPI(rpc::Methods<API>& table);

// The Zizo-Riri and focus methods, part of RegisterAPI.
void RegisterBeesAPI(rpc::Methods<API>& table);

// Registers the voice and speech methods (called by RegisterAPI).
void RegisterVoiceAPI(rpc::Methods<API>& table);
// The health, security report, capability, dashboard and desktop methods
// (api_system.cpp); called by RegisterAPI right after the voice methods.
void RegisterSystemAPI(rpc::Methods<API>& table);

// Registers the Guard and Tune methods (AVStatus ... DriversReport).
void RegisterCareAPI(rpc::Methods<API>& table);

// The account methods (services/account/api_account.cpp); called by RegisterAPI.
void RegisterAccountAPI(rpc::Methods<API>& table);

// RemoteRespond and RemoteStop (services/remote/api_remote.cpp); called by RegisterAPI.
void RegisterRemoteAPI(rpc::Methods<API>& table);

// The backup methods (services/backup/api_backup.cpp); called by RegisterAPI.
void RegisterBackupAPI(rpc::Methods<API>& table);

// The duplicate finder's methods (services/dedupe/api_dedupe.cpp); called by RegisterAPI.
void RegisterDedupeAPI(rpc::Methods<API>& table);

// The document library's methods (services/library/api_library.cpp); called by RegisterAPI.
void RegisterLibraryAPI(rpc::Methods<API>& table);

// The saved-version and update methods (services/update/api_update.cpp); called by RegisterAPI.
void RegisterUpdateAPI(rpc::Methods<API>& table);

// The messaging hub's methods (services/hub/api_hub.cpp); called by RegisterAPI.
void RegisterHubAPI(rpc::Methods<API>& table);

// The creation studio's methods (services/creations/api_create.cpp); called by RegisterAPI.
void RegisterCreateAPI(rpc::Methods<API>& table);

// The screen, camera and hand methods (services/screen/api_screen.cpp); called by RegisterAPI.
void RegisterScreenAPI(rpc::Methods<API>& table);

}  // namespace ardun::app
