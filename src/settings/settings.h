// The one record of all user configuration, its defaults and the fixed
// vocabularies validation accepts. Stored as JSON under the key/value key
// "settings.v1" and held in memory by the Manager (manager.h); Validate
// (validate.h) is the gate every record passes before it is kept.
//
// Plain values: a Settings copy is deep and may be changed freely.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "router/preferences.h"

namespace ardun::settings {

// One provider's overrides of the built-in catalogue.
struct ProviderSettings {
  bool enabled = false;       // "enabled"
  std::string base_url;       // "baseUrl": empty = the catalogue's address
  std::string default_model;  // "defaultModel"
  std::string embed_model;    // "embedModel"
  std::string model_path;     // "modelPath": the local GGUF model file
  std::string server_path;    // "serverPath": the local GGUF server program

  bool operator==(const ProviderSettings&) const = default;
};

// One voice the user designed.
struct StudioVoice {
  std::string id;           // "id"
  std::string name;         // "name"
  std::string description;  // "description"
  std::string base;         // "base": the voice it starts from
  double pitch = 0;         // "pitch"
  double rate = 0;          // "rate"
  double warmth = 0;        // "warmth"
  double brightness = 0;    // "brightness"
  double breathiness = 0;   // "breathiness"
  double room = 0;          // "room"
  double timbre = 0;        // "timbre": 0 stands for 1

  bool operator==(const StudioVoice&) const = default;
};

struct Settings {
  bool setup_done = false;               // "setupDone"
  std::string user_name;                 // "userName"
  std::string assistant_name = "Ardun";  // "assistantName"
  std::string language = "en";           // "language"
  std::string theme = "light";           // "theme"
  bool voice_enabled = true;             // "voiceEnabled"
  bool wake_word = false;                // "wakeWord"
  std::string voice;                     // "voice": system voice name ("" = the page's default)
  double tts_pitch = 1.35;               // "ttsPitch"
  double tts_rate = 1.05;                // "ttsRate"
  bool speak_replies = false;            // "speakReplies"
  std::string tts_engine = "system";     // "ttsEngine"
  std::string eleven_voice;              // "elevenVoice"
  std::string eleven_model = "eleven_flash_v2_5";    // "elevenModel"
  double eleven_stability = 0.5;                     // "elevenStability"
  double eleven_similarity = 0.75;                   // "elevenSimilarity"
  double eleven_style = 0;                           // "elevenStyle"
  double eleven_speed = 1;                           // "elevenSpeed"
  std::string openai_voice = "nova";                 // "openaiVoice"
  std::string openai_tts_model = "gpt-4o-mini-tts";  // "openaiTtsModel"
  std::string openai_voice_style;                    // "openaiVoiceStyle"
  double openai_speed = 1;                           // "openaiSpeed"
  std::string tone_mode = "auto";                    // "toneMode"
  std::string studio_voice;                          // "studioVoice"
  std::vector<StudioVoice> studio_voices;            // "studioVoices"
  double listen_sensitivity = 0.5;                   // "listenSensitivity"
  int64_t follow_up_seconds = 8;               // "followUpSeconds": 0 = no follow-up listening
  std::string barge_in = "smart";              // "bargeIn"
  bool interrupt_ack = true;                   // "interruptAck"
  std::string wake_aliases;                    // "wakeAliases"
  bool finger_drag = false;                    // "fingerDrag"
  bool voice_isolation = true;                 // "voiceIsolation"
  std::string theme_accent;                    // "themeAccent"
  std::string theme_accent2;                   // "themeAccent2"
  std::string theme_fill = "gradient";         // "themeFill"
  std::string theme_bg;                        // "themeBg"
  std::string theme_bg2;                       // "themeBg2"
  bool consent_asked = false;                  // "consentAsked"
  std::string cursor = "default";              // "cursor"
  std::string cursor_custom;                   // "cursorCustom"
  bool version_backups = true;                 // "versionBackups"
  bool version_cloud = false;                  // "versionCloud"
  bool hotkeys_on = true;                      // "hotkeysOn"
  std::map<std::string, std::string> hotkeys;  // "hotkeys": action → accelerator ("" = none)
  bool auto_update = true;                     // "autoUpdate"
  std::string update_channel = "stable";       // "updateChannel"
  std::string skip_version;                    // "skipVersion"
  bool remote_enabled = false;                 // "remoteEnabled"
  bool remote_unattended = false;              // "remoteUnattended"
  bool remote_view_only = false;               // "remoteViewOnly"
  std::string device_name;                     // "deviceName"
  bool share_device_info = false;              // "shareDeviceInfo"
  bool share_location = false;                 // "shareLocation"
  bool share_usage = false;                    // "shareUsage"
  bool share_crash = false;                    // "shareCrash"
  bool auto_emotions = true;                   // "autoEmotions"
  double expressiveness = 0.7;                 // "expressiveness"
  bool widget_enabled = true;                  // "widgetEnabled"
  std::string widget_show = "minimized";       // "widgetShow"
  double widget_size = 1;                      // "widgetSize"
  double widget_opacity = 1;                   // "widgetOpacity"
  bool widget_bubbles = true;                  // "widgetBubbles"
  int64_t widget_x = 0;                        // "widgetX": screen pixels
  int64_t widget_y = 0;                        // "widgetY"
  bool widget_placed = false;                  // "widgetPlaced"
  std::string character_color = "#FFB5D3";     // "characterColor"
  std::string character_shape = "squircle";    // "characterShape"
  double character_size = 1;                   // "characterSize"
  std::string character_location = "chat";     // "characterLocation"
  std::string character_outfit = "none";       // "characterOutfit"
  double character_energy = 0.7;               // "characterEnergy"
  bool sounds = true;                          // "sounds"
  bool bgm = false;                            // "bgm"
  double volume = 0.6;                         // "volume"
  bool notifications = true;                   // "notifications"
  bool start_with_os = false;                  // "startWithOS"
  std::string mode = "act";                    // "mode"
  std::string style = "normal";                // "style"
  router::Preferences router;                  // "router"
  bool load_balance = true;                    // "loadBalance"
  int64_t rate_per_min = 40;                   // "rateLimitPerMin": send limiter rate
  int64_t rate_burst = 10;                     // "rateLimitBurst": send limiter burst
  int64_t memory_budget = 900;                 // "memoryBudget": tokens of memory in the prompt
  bool brisel_use_llm = false;                 // "briselUseLLM"
  int64_t brisel_every_s = 60;                 // "briselEverySeconds": learning loop period
  bool proactive = true;                       // "proactive"
  bool daily_briefing = true;                  // "dailyBriefing"
  std::string search_engine = "auto";          // "searchEngine"
  std::map<std::string, ProviderSettings> providers;  // "providers": provider id → overrides
  std::vector<std::string>
      allowed_roots;             // "allowedRoots": folders the file tools may touch (resolved)
  bool app_lock = false;         // "appLock": the PIN lock is on (set by SetPIN)
  int64_t lock_after_min = 0;    // "lockAfterMinutes": idle minutes before locking; 0 = never
  bool av_real_time = false;     // "avRealTime": last seen antivirus state, for display
  std::string backup_location;   // "backupLocation": "" = the data folder's backups
  bool auto_backup = false;      // "autoBackup"
  int64_t backup_keep = 7;       // "backupKeep"
  int64_t last_backup = 0;       // "lastBackup": Unix ms (set by SetLastBackup)
  int64_t webhook_port = 47621;  // "webhookPort"
  std::string google_client_id;  // "googleClientId": "" = the built-in one
  // The online account's addresses: the hosted project (its auth and REST
  // APIs), its publishable key ("" = none built in; the user's own key lives
  // in the vault), the product site, the connection-trace endpoint of the
  // approximate country, and Google's sign-in and Drive endpoints (origins).
  std::string cloud_url = "https://cloud.ardun.example";           // "cloudUrl"
  std::string cloud_key;                                           // "cloudKey"
  std::string site_url = "https://ardun.example";                  // "siteUrl"
  std::string trace_url = "https://ardun.example";                 // "traceUrl": + "/cdn-cgi/trace"
  std::string google_auth_url = "https://accounts.google.com";     // "googleAuthUrl"
  std::string google_token_url = "https://oauth2.googleapis.com";  // "googleTokenUrl"
  std::string google_userinfo_url = "https://openidconnect.googleapis.com";  // "googleUserinfoUrl"
  std::string google_api_url = "https://www.googleapis.com";                 // "googleApiUrl"
  // "remoteIceServers": the ICE servers of remote sessions ("stun:host:port",
  // "turn:user:credential@host:port"); empty: the same two built-in ones.
  std::vector<std::string> remote_ice_servers = {"stun:stun.l.google.com:19302",
                                                 "stun:stun1.l.google.com:19302"};
  bool operator==(const Settings&) const = default;
};

// Keys in the record's order. Lists and maps are always written ([] and {}).
void to_json(Json& j, const ProviderSettings& p);
void to_json(Json& j, const StudioVoice& v);
void to_json(Json& j, const Settings& s);

// Decodes a JSON object over `s`: keys present replace values, absent keys
// keep them, unknown keys are ignored. A map member merges the entries it
// names (a provider entry is replaced whole); a list member replaces the list;
// null clears a list or map and leaves any other field unchanged. A value of
// the wrong type leaves that field unchanged, the others are still decoded, and
// the first such failure is returned ("json: …").
Status DecodeSettings(const Json& j, Settings& s);

// A fresh default record; the allowed folders are those of Desktop, Documents
// and Downloads under the user's home folder that exist and can be listed.
Settings Defaults();
// As Defaults(), with `home` as the home folder.
Settings Defaults(std::string_view home);

// The fixed vocabularies, in their order.
std::span<const std::string_view> Themes();           // 11
std::span<const std::string_view> Shapes();           // 5
std::span<const std::string_view> Outfits();          // 7
std::span<const std::string_view> Locations();        // 4
std::span<const std::string_view> ElevenModels();     // 4
std::span<const std::string_view> OpenAIVoices();     // 11
std::span<const std::string_view> OpenAITTSModels();  // 3
std::span<const std::string_view> ToneModes();        // 5
std::span<const std::string_view> HotkeyActions();    // 7
// The default accelerator of each hotkey action. Callers copy before changing.
const std::map<std::string, std::string>& DefaultHotkeys();

}  // namespace ardun::settings
