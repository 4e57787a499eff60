/*
 * Converts the settings record to and from JSON, builds a fresh default record and serves the
 * fixed word lists. Loading starts from a record that already holds values, usually the result of
 * Defaults, and DecodeSettings lays the JSON over it through one Decoder, whose Get overloads are
 * picked by the type of the target field. Nested objects get a Decoder of their own, and its first
 * error is handed up to the outer one. The to_json functions are the way back and must use the
 * same key names as the decoding side. Decoding checks types only, so ranges and allowed words are
 * left to a separate validation step.
 */
#include "settings/settings.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace ardun::settings {
namespace {

// The count is part of each array's type and has to follow the list: a count too small does not
// compile, while one too large compiles and adds blank entries at the end, which the spans below
// would hand out as accepted words. Several defaults in the Settings struct are words from these
// lists, such as "light" here, "squircle" for the shape and "nova" for the voice, so renaming a
// word means changing its default too.
constexpr std::array<std::string_view, 11> kThemes = {"light",  "dark",   "ocean",    "sunset",
                                                      "forest", "neon",   "midnight", "lavender",
                                                      "rose",   "brisel", "graphite"};
constexpr std::array<std::string_view, 5> kShapes = {"squircle", "circle", "blob", "star", "heart"};
constexpr std::array<std::string_view, 7> kOutfits = {"none",       "bow",   "hat",  "glasses",
                                                      "headphones", "crown", "scarf"};
constexpr std::array<std::string_view, 4> kLocations = {"chat", "corner", "floating", "hidden"};
constexpr std::array<std::string_view, 4> kElevenModels = {"eleven_flash_v2_5", "eleven_turbo_v2_5",
                                                           "eleven_multilingual_v2", "eleven_v3"};
constexpr std::array<std::string_view, 11> kOpenAIVoices = {
    "alloy", "ash", "ballad", "coral", "echo", "fable", "nova", "onyx", "sage", "shimmer", "verse"};
constexpr std::array<std::string_view, 3> kOpenAITTSModels = {"gpt-4o-mini-tts", "tts-1-hd",
                                                              "tts-1"};
constexpr std::array<std::string_view, 5> kToneModes = {"auto", "calm", "warm", "playful",
                                                        "professional"};
// The same seven names are the keys of DefaultHotkeys; a new action needs an entry in both places,
// or it has no default accelerator.
constexpr std::array<std::string_view, 7> kHotkeyActions = {"toggle", "talk", "look", "quick",
                                                            "widget", "stop", "mute"};

// Reads JSON members strictly by type, the way the stored record was written:
// an integer field takes only integral numbers, a text field only strings.
// The first mismatch is remembered; decoding goes on with the other fields.
class Decoder {
 public:
  explicit Decoder(const Json& j) : j_(j) {}

  // Only true and false count; 0, 1 or "true" are recorded as a mismatch and leave `out` as it
  // was.
  void Get(const char* key, bool& out) {
    if (const Json* v = Find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Fail(key, "a truth value");
    }
  }
  void Get(const char* key, std::string& out) {
    if (const Json* v = Find(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        Fail(key, "a string");
    }
  }
  // Whole numbers are accepted as well, so a volume written as 1 decodes the same as 1.0.
  void Get(const char* key, double& out) {
    if (const Json* v = Find(key)) {
      if (v->is_number())
        out = v->get<double>();
      else
        Fail(key, "a number");
    }
  }
  void Get(const char* key, int64_t& out) {
    if (const Json* v = Find(key)) {
      // A whole value written as 5.0 is a floating-point number to the JSON library and is
      // refused. Unsigned values need the extra bound: 9223372036854775808 counts as an integer,
      // but would turn into a negative number when read as int64_t. The unsigned test has to come
      // first, because -1 read as uint64_t is 18446744073709551615 and would be refused as too
      // large.
      if (v->is_number_integer() &&
          !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = v->get<int64_t>();
      } else {
        Fail(key, "an integer");
      }
    }
  }
  void Get(const char* key, std::vector<std::string>& out) {
    const Json* v = FindOrClear(key, out);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(key, "a list");
    // The new list is collected apart and moved into `out` only once each element has passed, so
    // ["a", 5] leaves the old list whole instead of half replaced. A null element is a mismatch
    // here, unlike in the list of voices.
    std::vector<std::string> list;
    for (const Json& e : *v) {
      if (!e.is_string()) return Fail(key, "a list of strings");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  void Get(const char* key, std::vector<StudioVoice>& out) {
    const Json* v = FindOrClear(key, out);
    if (v == nullptr) return;
    if (!v->is_array()) return Fail(key, "a list");
    std::vector<StudioVoice> list;
    for (const Json& e : *v) {
      // Starts from the struct's defaults, not from an older voice with the same id, so members
      // left out of an entry end up empty or 0. A null entry skips decoding and is added as such a
      // default voice.
      StudioVoice sv;
      if (!e.is_null() && !Object(key, e, sv)) return;
      list.push_back(std::move(sv));
    }
    out = std::move(list);
  }
  // Merges by name: names the JSON does not mention keep their values. A null value is skipped and
  // does not remove its entry; an empty string is stored as a value.
  void Get(const char* key, std::map<std::string, std::string>& out) {
    const Json* v = FindOrClear(key, out);
    if (v == nullptr) return;
    if (!v->is_object()) return Fail(key, "an object");
    for (const auto& [name, value] : v->items()) {
      if (value.is_null()) continue;
      if (!value.is_string()) return Fail(key, "an object of strings");
      out[name] = value.get<std::string>();
    }
  }
  // Providers not named in the JSON stay as they are. A named one loses what the JSON leaves out:
  // {"enabled": true} alone also resets its base_url and model names to empty. A null value stores
  // an all-default entry, where the string map above would skip it.
  void Get(const char* key, std::map<std::string, ProviderSettings>& out) {
    const Json* v = FindOrClear(key, out);
    if (v == nullptr) return;
    if (!v->is_object()) return Fail(key, "an object");
    for (const auto& [name, value] : v->items()) {
      ProviderSettings p;  // a named entry is replaced whole
      if (!value.is_null() && !Object(key, value, p)) return;
      out[name] = std::move(p);
    }
  }
  // Unlike a provider entry, this object is decoded straight into the existing value, so {"model":
  // "x"} changes the model and keeps strategy, provider and allow_cloud. Null leaves the whole
  // object unchanged. The four keys must be the ones that the JSON conversion of
  // router::Preferences writes, or the choice is lost on reload.
  void Get(const char* key, router::Preferences& out) {
    const Json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Fail(key, "an object");
    Decoder d(*v);
    d.Get("strategy", out.strategy);
    d.Get("provider", out.provider);
    d.Get("model", out.model);
    d.Get("allowCloud", out.allow_cloud);
    Merge(key, d);
  }

  const std::string& error() const { return error_; }

 private:
  // The member, or nullptr when it is absent or null.
  const Json* Find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // As Find, but a null member clears `out`.
  template <class C>
  const Json* FindOrClear(const char* key, C& out) const {
    // Returns nullptr in both the absent and the null case, so callers simply stop; the clearing
    // has been done by then and is not an error.
    auto it = j_.find(key);
    if (it == j_.end()) return nullptr;
    if (it->is_null()) {
      out.clear();
      return nullptr;
    }
    return &*it;
  }
  // Returns false if anything in the entry mismatches, and the caller then drops the entire new
  // list. `key` is the name of the outer list and serves only for the error text.
  bool Object(const char* key, const Json& e, StudioVoice& sv) {
    if (!e.is_object()) {
      Fail(key, "a list of objects");
      return false;
    }
    // A separate Decoder looks up keys in the entry rather than in the outer object, and keeps its
    // own error until Merge.
    Decoder d(e);
    d.Get("id", sv.id);
    d.Get("name", sv.name);
    d.Get("description", sv.description);
    d.Get("base", sv.base);
    d.Get("pitch", sv.pitch);
    d.Get("rate", sv.rate);
    d.Get("warmth", sv.warmth);
    d.Get("brightness", sv.brightness);
    d.Get("breathiness", sv.breathiness);
    d.Get("room", sv.room);
    d.Get("timbre", sv.timbre);
    return Merge(key, d);
  }
  // Same contract as the voice overload; on false the caller does not store this entry.
  bool Object(const char* key, const Json& e, ProviderSettings& p) {
    if (!e.is_object()) {
      Fail(key, "an object of objects");
      return false;
    }
    Decoder d(e);
    d.Get("enabled", p.enabled);
    d.Get("baseUrl", p.base_url);
    d.Get("defaultModel", p.default_model);
    d.Get("embedModel", p.embed_model);
    d.Get("modelPath", p.model_path);
    d.Get("serverPath", p.server_path);
    return Merge(key, d);
  }
  // Prefixes the inner error with the outer key, giving for example "providers.enabled must be a
  // truth value"; the provider's own name does not appear. The result reflects the inner decoder
  // alone, so a bad entry is still rejected when an earlier error is already held and its own text
  // is dropped.
  bool Merge(const char* key, const Decoder& inner) {
    if (inner.error_.empty()) return true;
    if (error_.empty()) error_ = std::string(key) + "." + inner.error_;
    return false;
  }
  void Fail(const char* key, const char* want) {
    // Keeps the first error, so the reported field depends on the order of the Get calls and not
    // on the order of keys in the JSON.
    if (!error_.empty()) return;
    error_ = std::string(key) + " must be " + want;
  }

  // Held by reference: the JSON value has to outlive the Decoder.
  const Json& j_;
  std::string error_;  // the first mismatch ("widgetX must be an integer"), or ""
};

// Tells whether the path is a directory this process can read at the moment of the call. stat
// follows symbolic links, so a link to a directory counts.
bool ListableDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // stat succeeds even on a directory without read permission; opening it is what proves it can be
  // listed.
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

// HOME wins over the user database, and a HOME that is set but empty counts as unset. The result
// is empty when neither source has an answer.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // getpwuid returns a pointer into storage that later calls may overwrite, so the path is copied
  // into the returned string right away.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

}  // namespace

// These spans view constants that live as long as the program, so callers may keep them without
// copying.
std::span<const std::string_view> Themes() { return kThemes; }
std::span<const std::string_view> Shapes() { return kShapes; }
std::span<const std::string_view> Outfits() { return kOutfits; }
std::span<const std::string_view> Locations() { return kLocations; }
std::span<const std::string_view> ElevenModels() { return kElevenModels; }
std::span<const std::string_view> OpenAIVoices() { return kOpenAIVoices; }
std::span<const std::string_view> OpenAITTSModels() { return kOpenAITTSModels; }
std::span<const std::string_view> ToneModes() { return kToneModes; }
std::span<const std::string_view> HotkeyActions() { return kHotkeyActions; }

const std::map<std::string, std::string>& DefaultHotkeys() {
  // Built on the first call and shared from then on, so the returned reference stays valid.
  static const std::map<std::string, std::string> kDefault = {
      {"toggle", "Ctrl+Alt+V"}, {"talk", "Ctrl+Alt+Space"}, {"look", "Ctrl+Alt+L"},
      {"quick", "Ctrl+Alt+Q"},  {"widget", "Ctrl+Alt+W"},   {"stop", "Ctrl+Alt+S"},
      {"mute", "Ctrl+Alt+M"},
  };
  return kDefault;
}

// Looks up the home folder and the disk on each call, so two default records can differ if folders
// appear or vanish in between.
Settings Defaults() { return Defaults(HomeDir()); }

Settings Defaults(std::string_view home) {
  Settings s;
  // The struct's own initializer leaves the map empty; a plain Settings{} has no hotkeys, which is
  // why new records should come from here.
  s.hotkeys = DefaultHotkeys();
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    std::string path = std::string(home) + "/" + name;
    // Missing folders are skipped silently: a home with just Documents and Downloads yields two
    // roots, in that order. A home that does not exist yields none, which keeps the fuzz test
    // independent of the machine it runs on.
    if (ListableDir(path)) s.allowed_roots.push_back(path);
  }
  return s;
}

// Found by the JSON library through the argument's namespace, so the providers map in Settings
// converts without an explicit loop; the voices list works the same way.
void to_json(Json& j, const ProviderSettings& p) {
  j = Json::object();
  j["enabled"] = p.enabled;
  j["baseUrl"] = p.base_url;
  j["defaultModel"] = p.default_model;
  j["embedModel"] = p.embed_model;
  j["modelPath"] = p.model_path;
  j["serverPath"] = p.server_path;
}

void to_json(Json& j, const StudioVoice& v) {
  j = Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["description"] = v.description;
  j["base"] = v.base;
  j["pitch"] = v.pitch;
  j["rate"] = v.rate;
  j["warmth"] = v.warmth;
  j["brightness"] = v.brightness;
  j["breathiness"] = v.breathiness;
  j["room"] = v.room;
  j["timbre"] = v.timbre;
}

// Whatever `j` held before is discarded. A key is the stored name of its field: after renaming
// one, old records still load, but the value under the old key is ignored and the default stays. A
// new field needs a line here and one in DecodeSettings. If it is missing here, a changed value
// vanishes on the round trip, which the fuzz test can notice; if it is missing there, the stored
// value is never read, which that test does not see.
void to_json(Json& j, const Settings& s) {
  j = Json::object();
  j["setupDone"] = s.setup_done;
  j["userName"] = s.user_name;
  j["assistantName"] = s.assistant_name;
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["voiceEnabled"] = s.voice_enabled;
  j["wakeWord"] = s.wake_word;
  j["voice"] = s.voice;
  j["ttsPitch"] = s.tts_pitch;
  j["ttsRate"] = s.tts_rate;
  j["speakReplies"] = s.speak_replies;
  j["ttsEngine"] = s.tts_engine;
  j["elevenVoice"] = s.eleven_voice;
  j["elevenModel"] = s.eleven_model;
  j["elevenStability"] = s.eleven_stability;
  j["elevenSimilarity"] = s.eleven_similarity;
  j["elevenStyle"] = s.eleven_style;
  j["elevenSpeed"] = s.eleven_speed;
  j["openaiVoice"] = s.openai_voice;
  j["openaiTtsModel"] = s.openai_tts_model;
  j["openaiVoiceStyle"] = s.openai_voice_style;
  j["openaiSpeed"] = s.openai_speed;
  j["toneMode"] = s.tone_mode;
  j["studioVoice"] = s.studio_voice;
  j["studioVoices"] = s.studio_voices;
  j["listenSensitivity"] = s.listen_sensitivity;
  j["followUpSeconds"] = s.follow_up_seconds;
  j["bargeIn"] = s.barge_in;
  j["interruptAck"] = s.interrupt_ack;
  j["wakeAliases"] = s.wake_aliases;
  j["fingerDrag"] = s.finger_drag;
  j["voiceIsolation"] = s.voice_isolation;
  j["themeAccent"] = s.theme_accent;
  j["themeAccent2"] = s.theme_accent2;
  j["themeFill"] = s.theme_fill;
  j["themeBg"] = s.theme_bg;
  j["themeBg2"] = s.theme_bg2;
  j["consentAsked"] = s.consent_asked;
  j["cursor"] = s.cursor;
  j["cursorCustom"] = s.cursor_custom;
  j["versionBackups"] = s.version_backups;
  j["versionCloud"] = s.version_cloud;
  j["hotkeysOn"] = s.hotkeys_on;
  j["hotkeys"] = s.hotkeys;
  j["autoUpdate"] = s.auto_update;
  j["updateChannel"] = s.update_channel;
  j["skipVersion"] = s.skip_version;
  j["remoteEnabled"] = s.remote_enabled;
  j["remoteUnattended"] = s.remote_unattended;
  j["remoteViewOnly"] = s.remote_view_only;
  j["deviceName"] = s.device_name;
  j["shareDeviceInfo"] = s.share_device_info;
  j["shareLocation"] = s.share_location;
  j["shareUsage"] = s.share_usage;
  j["shareCrash"] = s.share_crash;
  j["autoEmotions"] = s.auto_emotions;
  j["expressiveness"] = s.expressiveness;
  j["widgetEnabled"] = s.widget_enabled;
  j["widgetShow"] = s.widget_show;
  j["widgetSize"] = s.widget_size;
  j["widgetOpacity"] = s.widget_opacity;
  j["widgetBubbles"] = s.widget_bubbles;
  j["widgetX"] = s.widget_x;
  j["widgetY"] = s.widget_y;
  j["widgetPlaced"] = s.widget_placed;
  j["characterColor"] = s.character_color;
  j["characterShape"] = s.character_shape;
  j["characterSize"] = s.character_size;
  j["characterLocation"] = s.character_location;
  j["characterOutfit"] = s.character_outfit;
  j["characterEnergy"] = s.character_energy;
  j["sounds"] = s.sounds;
  j["bgm"] = s.bgm;
  j["volume"] = s.volume;
  j["notifications"] = s.notifications;
  j["startWithOS"] = s.start_with_os;
  j["mode"] = s.mode;
  j["style"] = s.style;
  j["router"] = s.router;
  j["loadBalance"] = s.load_balance;
  // Some keys are not the plain camelCase form of the field name, as with this one,
  // briselEverySeconds and lockAfterMinutes, so take the spelling from here and not from the
  // field.
  j["rateLimitPerMin"] = s.rate_per_min;
  j["rateLimitBurst"] = s.rate_burst;
  j["memoryBudget"] = s.memory_budget;
  j["briselUseLLM"] = s.brisel_use_llm;
  j["briselEverySeconds"] = s.brisel_every_s;
  j["proactive"] = s.proactive;
  j["dailyBriefing"] = s.daily_briefing;
  j["searchEngine"] = s.search_engine;
  j["providers"] = s.providers;
  j["allowedRoots"] = s.allowed_roots;
  j["appLock"] = s.app_lock;
  j["lockAfterMinutes"] = s.lock_after_min;
  j["avRealTime"] = s.av_real_time;
  j["backupLocation"] = s.backup_location;
  j["autoBackup"] = s.auto_backup;
  j["backupKeep"] = s.backup_keep;
  j["lastBackup"] = s.last_backup;
  j["webhookPort"] = s.webhook_port;
  j["googleClientId"] = s.google_client_id;
  j["cloudUrl"] = s.cloud_url;
  j["cloudKey"] = s.cloud_key;
  j["siteUrl"] = s.site_url;
  j["traceUrl"] = s.trace_url;
  j["googleAuthUrl"] = s.google_auth_url;
  j["googleTokenUrl"] = s.google_token_url;
  j["googleUserinfoUrl"] = s.google_userinfo_url;
  j["googleApiUrl"] = s.google_api_url;
  j["remoteIceServers"] = s.remote_ice_servers;
}

// Works both for loading, with `s` holding defaults, and for a partial change, with `s` holding
// the current record. It is not all or nothing: when it returns an error, well-typed fields have
// already been written, so a caller that wants to refuse the change must decode into a copy. For
// example {"widgetX": 1.5, "theme": 5, "volume": 0.3} sets the volume, leaves the other two alone
// and returns "json: theme must be a string", because theme is read before widgetX.
Status DecodeSettings(const Json& j, Settings& s) {
  // A null document means no changes and succeeds.
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Error("json: settings must be an object");
  Decoder d(j);
  d.Get("setupDone", s.setup_done);
  d.Get("userName", s.user_name);
  d.Get("assistantName", s.assistant_name);
  d.Get("language", s.language);
  // Any string is taken here, even one outside Themes(); refusing it is the job of validation.
  d.Get("theme", s.theme);
  d.Get("voiceEnabled", s.voice_enabled);
  d.Get("wakeWord", s.wake_word);
  d.Get("voice", s.voice);
  d.Get("ttsPitch", s.tts_pitch);
  d.Get("ttsRate", s.tts_rate);
  d.Get("speakReplies", s.speak_replies);
  d.Get("ttsEngine", s.tts_engine);
  d.Get("elevenVoice", s.eleven_voice);
  d.Get("elevenModel", s.eleven_model);
  d.Get("elevenStability", s.eleven_stability);
  d.Get("elevenSimilarity", s.eleven_similarity);
  d.Get("elevenStyle", s.eleven_style);
  d.Get("elevenSpeed", s.eleven_speed);
  d.Get("openaiVoice", s.openai_voice);
  d.Get("openaiTtsModel", s.openai_tts_model);
  d.Get("openaiVoiceStyle", s.openai_voice_style);
  d.Get("openaiSpeed", s.openai_speed);
  d.Get("toneMode", s.tone_mode);
  d.Get("studioVoice", s.studio_voice);
  d.Get("studioVoices", s.studio_voices);
  d.Get("listenSensitivity", s.listen_sensitivity);
  d.Get("followUpSeconds", s.follow_up_seconds);
  d.Get("bargeIn", s.barge_in);
  d.Get("interruptAck", s.interrupt_ack);
  d.Get("wakeAliases", s.wake_aliases);
  d.Get("fingerDrag", s.finger_drag);
  d.Get("voiceIsolation", s.voice_isolation);
  d.Get("themeAccent", s.theme_accent);
  d.Get("themeAccent2", s.theme_accent2);
  d.Get("themeFill", s.theme_fill);
  d.Get("themeBg", s.theme_bg);
  d.Get("themeBg2", s.theme_bg2);
  d.Get("consentAsked", s.consent_asked);
  d.Get("cursor", s.cursor);
  d.Get("cursorCustom", s.cursor_custom);
  d.Get("versionBackups", s.version_backups);
  d.Get("versionCloud", s.version_cloud);
  d.Get("hotkeysOn", s.hotkeys_on);
  // {"mute": ""} takes the accelerator off one action and keeps the others, while a null in place
  // of the whole object empties the map and does not bring back the defaults.
  d.Get("hotkeys", s.hotkeys);
  d.Get("autoUpdate", s.auto_update);
  d.Get("updateChannel", s.update_channel);
  d.Get("skipVersion", s.skip_version);
  d.Get("remoteEnabled", s.remote_enabled);
  d.Get("remoteUnattended", s.remote_unattended);
  d.Get("remoteViewOnly", s.remote_view_only);
  d.Get("deviceName", s.device_name);
  d.Get("shareDeviceInfo", s.share_device_info);
  d.Get("shareLocation", s.share_location);
  d.Get("shareUsage", s.share_usage);
  d.Get("shareCrash", s.share_crash);
  d.Get("autoEmotions", s.auto_emotions);
  d.Get("expressiveness", s.expressiveness);
  d.Get("widgetEnabled", s.widget_enabled);
  d.Get("widgetShow", s.widget_show);
  d.Get("widgetSize", s.widget_size);
  d.Get("widgetOpacity", s.widget_opacity);
  d.Get("widgetBubbles", s.widget_bubbles);
  d.Get("widgetX", s.widget_x);
  d.Get("widgetY", s.widget_y);
  d.Get("widgetPlaced", s.widget_placed);
  d.Get("characterColor", s.character_color);
  d.Get("characterShape", s.character_shape);
  d.Get("characterSize", s.character_size);
  d.Get("characterLocation", s.character_location);
  d.Get("characterOutfit", s.character_outfit);
  d.Get("characterEnergy", s.character_energy);
  d.Get("sounds", s.sounds);
  d.Get("bgm", s.bgm);
  d.Get("volume", s.volume);
  d.Get("notifications", s.notifications);
  d.Get("startWithOS", s.start_with_os);
  d.Get("mode", s.mode);
  d.Get("style", s.style);
  d.Get("router", s.router);
  d.Get("loadBalance", s.load_balance);
  d.Get("rateLimitPerMin", s.rate_per_min);
  d.Get("rateLimitBurst", s.rate_burst);
  d.Get("memoryBudget", s.memory_budget);
  d.Get("briselUseLLM", s.brisel_use_llm);
  d.Get("briselEverySeconds", s.brisel_every_s);
  d.Get("proactive", s.proactive);
  d.Get("dailyBriefing", s.daily_briefing);
  d.Get("searchEngine", s.search_engine);
  d.Get("providers", s.providers);
  // Replaced as a whole, so adding one folder means sending the full list; [] or null leaves no
  // roots at all, including those found by Defaults.
  d.Get("allowedRoots", s.allowed_roots);
  d.Get("appLock", s.app_lock);
  d.Get("lockAfterMinutes", s.lock_after_min);
  d.Get("avRealTime", s.av_real_time);
  d.Get("backupLocation", s.backup_location);
  d.Get("autoBackup", s.auto_backup);
  d.Get("backupKeep", s.backup_keep);
  d.Get("lastBackup", s.last_backup);
  d.Get("webhookPort", s.webhook_port);
  d.Get("googleClientId", s.google_client_id);
  d.Get("cloudUrl", s.cloud_url);
  d.Get("cloudKey", s.cloud_key);
  d.Get("siteUrl", s.site_url);
  d.Get("traceUrl", s.trace_url);
  d.Get("googleAuthUrl", s.google_auth_url);
  d.Get("googleTokenUrl", s.google_token_url);
  d.Get("googleUserinfoUrl", s.google_userinfo_url);
  d.Get("googleApiUrl", s.google_api_url);
  // An empty list replaces the two default servers with an empty list in the record; leaving the
  // key out keeps them.
  d.Get("remoteIceServers", s.remote_ice_servers);
  // Checked once after the last field, so one bad value does not stop the rest from being read.
  if (!d.error().empty()) return Error("json: " + d.error());
  return Ok();
}

}  // namespace ardun::settings
