/*
 * Takes a settings record through a fixed sequence of checks that rewrite it in place and stop at
 * the first refusal. A bad value is either repaired (clamped, reset or cleared) or refused with a
 * message, and which of the two applies is decided field by field. Some steps build on earlier
 * ones: texts are trimmed before they are measured, the burst limit is compared with the already
 * repaired rate, and the cursor choice is settled after its image. Voices, hotkeys, providers and
 * folders have helpers of their own, and provider and account addresses share one URL rule. Apart
 * from constant tables and patterns built on first use, nothing is kept between calls.
 */
#include "settings/validate.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/modes.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/errors.h"
#include "security/paths.h"
#include "security/redact.h"

namespace ardun::settings {
namespace {

// One to three modifiers, then exactly one key. Matching is case-sensitive, so "ctrl+alt+v" fails,
// and a modifier may repeat: "Shift+Shift+Shift+A" passes. The F alternatives cover 1-9, 10-19 and
// 20-24, so F24 is the last one accepted. The static is compiled on the first call, and C++
// guarantees that this happens once even when threads race for it.
const RE2& ShortcutPattern() {
  static const RE2 re(
      "^((Ctrl|Alt|Shift|Win)\\+){1,3}([A-Z0-9]|F([1-9]|1[0-9]|2[0-4])|Space|Enter|Tab|Up|Down|"
      "Left|Right|Home|End|PageUp|PageDown|Insert|Delete|Comma|Period|Slash|Semicolon|Quote|"
      "Minus|Equals|Backquote|Num[0-9]|NumAdd|NumSubtract|NumMultiply|NumDivide|NumDecimal)$");
  return re;
}
// Exactly six hex digits after the "#"; short forms such as "#FFF" do not match, and neither does
// an empty text, so callers that allow "no colour" test for that first.
const RE2& ColourPattern() {
  static const RE2 re("^#[0-9A-Fa-f]{6}$");
  return re;
}
// "en" and "pt-BR" match, "EN-us" does not.
const RE2& LanguagePattern() {
  static const RE2 re("^[a-z]{2}(-[A-Z]{2})?$");
  return re;
}
// Used for studio voice ids and for the ElevenLabs voice id. An empty id does not match.
const RE2& IDPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return re;
}

// FullMatch needs the whole text to fit, so a valid value followed by a newline or anything else
// is rejected.
bool Matches(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

// Exact, case-sensitive comparison. This overload serves the shared vocabularies; the one below
// takes choices written in braces at the call.
bool OneOf(std::string_view v, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
bool OneOf(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// chars is a set of single characters, not a substring to look for.
bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Both limits are allowed values; lo must not exceed hi. Clamp(3, 0.5, 2) gives 2.
double Clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Returns a new string, so a field can be assigned its own trimmed text without reading from
// memory it is overwriting.
std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

using text::Quote;

// Expects the host as ParseURL leaves it: lower case and without brackets. No name is looked up,
// so a name other than "localhost" is not loopback even if it would resolve to this machine.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Comparing parsed bytes also accepts longer spellings of the same address, such as
    // 0:0:0:0:0:0:0:1, which the text comparison at the top misses.
    if (std::memcmp(v6.s6_addr, kLoop, 16) == 0) return true;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

// Holds just what the loopback decision needs; the port is checked while parsing and then dropped.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
};

// A small URL reader: scheme "://" [userinfo "@"] host [":" port] [path...].
Result<ParsedURL> ParseURL(std::string_view url) {
  const Error invalid("invalid URL");
  size_t sep = url.find("://");
  // A URL that starts with "://" has no scheme and is refused like one without a separator.
  if (sep == std::string_view::npos || sep == 0) return invalid;
  ParsedURL out{text::AsciiLower(url.substr(0, sep)), ""};
  for (char c : url) {
    // Rejects blanks and control characters anywhere in the URL. Without the cast, bytes of
    // multi-byte characters would be negative where char is signed and would be caught here too.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return invalid;
  }
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first "/", "?" or "#". If there is none, npos makes substr take all
  // the rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // The colons inside brackets belong to the address. "[::1]:1234" has its bracket at index 4,
  // which gives host "::1" and port "1234".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // Nothing but a port may follow the closing bracket.
      if (after[0] != ':') return invalid;
      port = after.substr(1);
    }
  } else {
    // Without a colon, npos makes the next line take the whole authority as the host.
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // A colon left in the host means an IPv6 address without brackets, where the start of the port
    // cannot be told.
    if (out.host.find(':') != std::string::npos) return invalid;
  }
  // A missing port passes, because all_of is true for an empty range.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid;
  }
  // Host names ignore case, while IsLoopbackHost compares with a lower-case "localhost".
  out.host = text::AsciiLower(out.host);
  return out;
}

// Checks and clamps the voices in list order, then makes sure the chosen voice still exists. A
// refusal halfway leaves the earlier voices already changed.
Status ValidateStudioVoices(Settings& s) {
  if (s.studio_voices.size() > 50) return Error("too many studio voices (max 50)");
  std::vector<std::string> seen;
  for (StudioVoice& v : s.studio_voices) {
    v.name = Trim(v.name);
    // The id is compared as it stands, not trimmed, since studio_voice refers to it by exact text.
    // A malformed id and a repeated one give the same message.
    if (!Matches(v.id, IDPattern()) || std::find(seen.begin(), seen.end(), v.id) != seen.end()) {
      return Error("invalid studio voice id");
    }
    seen.push_back(v.id);
    // These limits count bytes, not characters. The name was trimmed above, so one made of blanks
    // is empty here.
    if (v.name.empty() || v.name.size() > 60 || v.description.size() > 600 || v.base.size() > 200 ||
        ContainsAny(v.name, "<>`\n\r")) {
      return Error("invalid studio voice name or description");
    }
    v.pitch = Clamp(v.pitch, 0.5, 2);
    v.rate = Clamp(v.rate, 0.5, 2);
    v.warmth = Clamp(v.warmth, -1, 1);
    v.brightness = Clamp(v.brightness, -1, 1);
    v.breathiness = Clamp(v.breathiness, 0, 1);
    v.room = Clamp(v.room, 0, 1);
    // Must come before the clamp, which would turn 0 into 0.8 instead of 1.
    if (v.timbre == 0) v.timbre = 1;
    v.timbre = Clamp(v.timbre, 0.8, 1.25);
  }
  // The page offers built-in presets beside the user's own voices; their ids are fixed in the
  // page and never stored in the list, so they are kept as they are.
  static constexpr std::array<std::string_view, 6> kPresets = {"preset-ardun",    "preset-velvet",
                                                               "preset-spark",    "preset-whisper",
                                                               "preset-narrator", "preset-deep"};
  const bool preset = std::find(kPresets.begin(), kPresets.end(), s.studio_voice) != kPresets.end();
  // A choice that points to no listed voice is cleared and not refused, so a record stays valid
  // after its chosen voice is deleted: with only "v1" in the list, "v2" becomes empty.
  if (!s.studio_voice.empty() && !preset &&
      std::none_of(s.studio_voices.begin(), s.studio_voices.end(),
                   [&](const StudioVoice& v) { return v.id == s.studio_voice; })) {
    s.studio_voice.clear();
  }
  return Ok();
}

Status ValidateHotkeys(Settings& s) {
  // An absent (or emptied) map means the defaults; switching one hotkey off is
  // an empty accelerator, not a missing entry.
  if (s.hotkeys.empty()) s.hotkeys = DefaultHotkeys();
  // Unknown actions go before the duplicate check, so a leftover entry cannot clash with the
  // shortcut of a real action.
  std::erase_if(s.hotkeys, [](const auto& kv) { return !OneOf(kv.first, HotkeyActions()); });
  std::map<std::string, std::string> owner;  // accelerator → action
  for (const auto& [action, accel] : s.hotkeys) {
    // Switched-off hotkeys share the empty text and must not be taken for duplicates of each
    // other.
    if (accel.empty()) continue;
    if (!Matches(accel, ShortcutPattern())) {
      return Error("shortcut for " + action + " is not valid (use e.g. Ctrl+Alt+V)");
    }
    // emplace does not overwrite, so on a clash the iterator still points to the action that took
    // the shortcut first, and the message can name both.
    auto [it, fresh] = owner.emplace(accel, action);
    if (!fresh) return Error(accel + " is used for both " + it->second + " and " + action);
  }
  return Ok();
}

// Checks only; the providers are not changed. An empty base URL or path means none is set and
// passes.
Status ValidateProviders(const Settings& s) {
  for (const auto& [id, p] : s.providers) {
    if (!security::ValidateID(id)) return Error("bad provider id " + Quote(id));
    if (!p.base_url.empty()) {
      if (Status u = validateBaseURL(p.base_url); !u) {
        // The provider id goes in front of the URL's own message, as in "x base URL: plain http is
        // only allowed for localhost; use https".
        return u.error().Wrap(id + " base URL: %w");
      }
    }
    if (p.default_model.size() > 200 || p.embed_model.size() > 200) {
      return Error("model name too long");
    }
    for (const std::string& path : {p.model_path, p.server_path}) {
      // "~" is not expanded here, so "~/model" is refused as relative. A NUL byte would end the
      // path early in calls that take C strings.
      if (!path.empty() && (!path.starts_with('/') || path.find('\0') != std::string::npos)) {
        return Error("model/server paths must be absolute");
      }
    }
  }
  return Ok();
}

// Builds the new list aside and stores it at the end, so a refusal leaves allowed_roots as it was.
// Order and duplicates are kept.
Status ValidateAllowedRoots(Settings& s) {
  if (s.allowed_roots.size() > 32) return Error("too many allowed folders");
  std::vector<std::string> roots;
  for (const std::string& entry : s.allowed_roots) {
    // Expansion comes before the absolute test, otherwise "~/Documents" would be refused as
    // relative.
    std::string path = security::ExpandHome(text::TrimSpace(entry));
    if (path.empty()) continue;
    if (!path.starts_with('/')) return Error("allowed folder must be absolute: " + path);
    // A folder that does not exist at the moment (a disk not mounted) stays,
    // resolved as far as it exists: the file tools simply cannot reach it
    // until it appears. Only a path that cannot be resolved at all goes.
    auto resolved = security::SafePath(path, {path});
    if (!resolved) {
      // This one code drops the entry quietly; any other, such as a protected location, refuses
      // the whole record.
      if (resolved.error().code() == "path_invalid") continue;
      return resolved.error().Wrap("folder not allowed: %w");
    }
    // Tests the resolved path and not the typed text, so a link that leads to "/" is treated as
    // "/".
    if (isDriveRoot(*resolved)) {
      return Error("a whole drive cannot be an allowed folder: " + *resolved);
    }
    // Entries are trimmed, so a folder whose name ends in a blank ("/a /.")
    // would become another folder at the next validation; it cannot be kept.
    if (text::TrimSpace(*resolved) != *resolved) continue;
    roots.push_back(std::move(*resolved));
  }
  s.allowed_roots = std::move(roots);
  return Ok();
}

}  // namespace

// Works on the text alone, without following links. "/a//b/./c/../d/" normalises to "/a/b/d/", and
// the loop then removes the last slash; its size test is what keeps "/" from becoming empty.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean.empty() ? "." : clean;
}

// Cleaning first turns "//", "/." and "/.." into "/".
bool isDriveRoot(std::string_view path) {
  std::string clean = CleanPath(path);
  if (clean == "/") return true;
  // The length test comes first so that index 1 exists. A path under the drive, such as "C:\x", is
  // longer and does not count.
  return (clean.size() == 2 || clean.size() == 3) && clean[1] == ':';
}

Status validateBaseURL(std::string_view url) {
  TRY(security::ValidateURL(url, /*https_only=*/false));
  ParsedURL parsed = TRY(ParseURL(text::TrimSpace(url)));
  if (parsed.scheme != "http") return Ok();
  if (!IsLoopbackHost(parsed.host)) {
    return Error("plain http is only allowed for localhost; use https");
  }
  return Ok();
}

// Later lines rely on values repaired by earlier ones, so keep the order when adding a field.
Status Validate(Settings& s) {
  const Settings defaults;  // the constant template; no folder probing needed here

  s.user_name = Trim(s.user_name);
  s.assistant_name = Trim(s.assistant_name);
  // Runs after trimming, so "  TROBIN " is also replaced by the default name.
  if (text::EqualFold(s.assistant_name, "Trobin")) s.assistant_name = defaults.assistant_name;
  // This limit counts characters: 60 times "é" passes although it takes 120 bytes. The plain
  // size() limits below count bytes.
  TRY(security::ValidateLength("userName", s.user_name, 0, 60));
  // Fills in the default first, so the minimum length of 1 cannot refuse an empty name.
  if (s.assistant_name.empty()) s.assistant_name = defaults.assistant_name;
  TRY(security::ValidateLength("assistantName", s.assistant_name, 1, 40));
  if (ContainsAny(s.user_name, "<>\n\r`") || ContainsAny(s.assistant_name, "<>\n\r`")) {
    return Error("names may not contain <, >, ` or newlines");
  }
  // An unusable language falls back silently, whereas an unknown theme on the next line refuses
  // the record.
  if (!Matches(s.language, LanguagePattern())) s.language = "en";
  if (!OneOf(s.theme, Themes())) return Error("unknown theme " + Quote(s.theme));
  if (s.voice.size() > 200) return Error("voice name too long");
  s.tts_pitch = Clamp(s.tts_pitch, 0.5, 2);
  s.tts_rate = Clamp(s.tts_rate, 0.5, 2);
  if (!OneOf(s.tts_engine, {"system", "studio", "elevenlabs", "openai"})) s.tts_engine = "system";
  if (!OneOf(s.openai_voice, OpenAIVoices())) s.openai_voice = defaults.openai_voice;
  if (!OneOf(s.openai_tts_model, OpenAITTSModels())) {
    s.openai_tts_model = defaults.openai_tts_model;
  }
  // Cuts by character, so a multi-byte character is not split: 501 times "ü" becomes 500 of them,
  // 1000 bytes.
  s.openai_voice_style = std::string(utf8::CutRunes(s.openai_voice_style, 500));
  // Out of range means back to the default here, not to the nearest limit: 3 becomes 1, while a
  // tts_rate of 3 becomes 2.
  if (s.openai_speed < 0.5 || s.openai_speed > 2) s.openai_speed = defaults.openai_speed;
  if (!OneOf(s.tone_mode, ToneModes())) s.tone_mode = defaults.tone_mode;
  if (!s.eleven_voice.empty() && !Matches(s.eleven_voice, IDPattern())) {
    return Error("invalid ElevenLabs voice id");
  }
  if (!OneOf(s.eleven_model, ElevenModels())) s.eleven_model = defaults.eleven_model;
  s.eleven_stability = Clamp(s.eleven_stability, 0, 1);
  s.eleven_similarity = Clamp(s.eleven_similarity, 0, 1);
  s.eleven_style = Clamp(s.eleven_style, 0, 1);
  s.eleven_speed = Clamp(s.eleven_speed, 0.7, 1.2);
  TRY(ValidateStudioVoices(s));
  s.listen_sensitivity = Clamp(s.listen_sensitivity, 0, 1);
  // 0 and 30 are valid; 31 falls back to the default.
  if (s.follow_up_seconds < 0 || s.follow_up_seconds > 30) {
    s.follow_up_seconds = defaults.follow_up_seconds;
  }
  if (!OneOf(s.barge_in, {"off", "smart", "any"})) s.barge_in = defaults.barge_in;
  s.wake_aliases = Trim(s.wake_aliases);
  if (s.wake_aliases.size() > 200 || ContainsAny(s.wake_aliases, "<>`\"'\n\r;|&$")) {
    return Error("wake aliases: letters, spaces and commas only (max 200)");
  }
  // Pointers let one loop check four fields without copying them. An empty colour means none is
  // set.
  for (const std::string* c : {&s.theme_accent, &s.theme_accent2, &s.theme_bg, &s.theme_bg2}) {
    if (!c->empty() && !Matches(*c, ColourPattern())) {
      return Error("theme colours must be #RRGGBB");
    }
  }
  if (!OneOf(s.theme_fill, {"gradient", "solid"})) s.theme_fill = "gradient";
  if (!OneOf(s.cursor, {"default", "soft", "neon", "retro", "paw", "custom"})) {
    s.cursor = "default";
  }
  // The limit covers the whole data URL, prefix included. Too large is refused, while an
  // unsupported kind is merely cleared below.
  if (s.cursor_custom.size() > 65536) {
    return Error("custom cursor image is too large (max 64 KB)");
  }
  if (!s.cursor_custom.starts_with("data:image/png;base64,") &&
      !s.cursor_custom.starts_with("data:image/svg+xml,")) {
    s.cursor_custom.clear();
  }
  // Has to follow the clearing above: a JPEG image is emptied there, and "custom" would then point
  // to nothing.
  if (s.cursor == "custom" && s.cursor_custom.empty()) s.cursor = "default";
  TRY(ValidateHotkeys(s));
  if (!OneOf(s.update_channel, {"stable", "beta"})) s.update_channel = "stable";
  if (s.skip_version.size() > 20) s.skip_version.clear();
  // An ICE server address goes to the WebRTC stack as it stands: a plain
  // "stun:" URL of a host name or address and an optional port, or a TURN
  // server with its user name and credential (percent-encoded, so that no
  // character of theirs can change what the address means).
  if (s.remote_ice_servers.size() > 8) return Error("at most 8 ICE servers");
  // An empty list is valid. One bad address refuses the record.
  for (const auto& url : s.remote_ice_servers) {
    static const RE2 stun("^stun:[A-Za-z0-9.-]{1,200}(:[0-9]{1,5})?$");
    // The classes for user and credential contain neither "@", ":" nor "/", so the first "@" can
    // only be the one before the host. A password with "@" has to be written with %40.
    static const RE2 turn(
        "^turns?:[A-Za-z0-9._~!$&'()*+,;=%-]{1,128}:[A-Za-z0-9._~!$&'()*+,;=%-]{1,256}@"
        "[A-Za-z0-9.-]{1,200}(:[0-9]{1,5})?(\\?transport=(udp|tcp))?$");
    if (!RE2::FullMatch(url, stun) && !RE2::FullMatch(url, turn)) {
      return Error(
          "ICE servers must be stun:host:port or turn:user:credential@host:port addresses");
    }
  }
  s.device_name = Trim(s.device_name);
  if (s.device_name.size() > 60 || ContainsAny(s.device_name, "<>`\"\n\r")) {
    return Error("device name: max 60 characters, no < > ` \"");
  }
  s.expressiveness = Clamp(s.expressiveness, 0, 1);
  if (!OneOf(s.widget_show, {"minimized", "always", "never"})) {
    s.widget_show = defaults.widget_show;
  }
  s.widget_size = Clamp(s.widget_size, 0.7, 1.5);
  s.widget_opacity = Clamp(s.widget_opacity, 0.4, 1);
  auto outside = [](int64_t v) { return v < -20000 || v > 20000; };
  // One bad coordinate resets the position as a whole: (-20001, 5) becomes (0, 0) and not placed,
  // instead of mixing an old value with a new one.
  if (outside(s.widget_x) || outside(s.widget_y)) {
    s.widget_x = 0;
    s.widget_y = 0;
    s.widget_placed = false;
  }
  // Unlike the theme colours, this one may not be empty.
  if (!Matches(s.character_color, ColourPattern())) {
    return Error("character colour must be #RRGGBB");
  }
  if (!OneOf(s.character_shape, Shapes())) return Error("unknown character shape");
  if (!OneOf(s.character_outfit, Outfits())) return Error("unknown outfit");
  if (!OneOf(s.character_location, Locations())) return Error("unknown character location");
  s.character_size = Clamp(s.character_size, 0.5, 1.6);
  s.character_energy = Clamp(s.character_energy, 0, 1);
  s.volume = Clamp(s.volume, 0, 1);
  if (!agent::ValidMode(s.mode)) return Error("unknown mode");
  // An unknown style shows in the lookup returning a different id from the one asked for.
  if (agent::StyleByID(s.style).id != s.style) return Error("unknown talk style");
  if (!OneOf(s.router.strategy, {"hybrid", "fixed", "local-first", "quality"})) {
    return Error("unknown router strategy");
  }
  if (s.router.provider.size() > 40 || s.router.model.size() > 200) {
    return Error("router override too long");
  }
  if (s.rate_per_min < 1 || s.rate_per_min > 600) s.rate_per_min = defaults.rate_per_min;
  // Uses the rate repaired on the line above. With rate 5 and burst 0 the default burst of 10
  // would exceed the rate, so min gives 5.
  if (s.rate_burst < 1 || s.rate_burst > s.rate_per_min) {
    s.rate_burst = std::min(defaults.rate_burst, s.rate_per_min);
  }
  if (s.memory_budget < 100 || s.memory_budget > 8000) s.memory_budget = defaults.memory_budget;
  if (s.brisel_every_s < 10 || s.brisel_every_s > 86400) {
    s.brisel_every_s = defaults.brisel_every_s;
  }
  if (!OneOf(s.search_engine, {"auto", "brave", "tavily", "duckduckgo"})) {
    s.search_engine = "auto";
  }
  TRY(ValidateProviders(s));
  TRY(ValidateAllowedRoots(s));
  if (s.lock_after_min < 0 || s.lock_after_min > 1440) s.lock_after_min = 0;
  if (!s.backup_location.empty()) {
    if (!s.backup_location.starts_with('/') || s.backup_location.find('\0') != std::string::npos) {
      return Error("backup location must be an absolute folder");
    }
    // Cleaned after the absolute test, since cleaning turns texts into canonical form but does not
    // make a relative path absolute.
    s.backup_location = CleanPath(s.backup_location);
  }
  if (s.backup_keep < 1 || s.backup_keep > 365) s.backup_keep = 7;
  // Ports below 1024 are privileged on Unix-like systems, so 80 falls back to the default port.
  if (s.webhook_port < 1024 || s.webhook_port > 65535) s.webhook_port = defaults.webhook_port;
  if (s.google_client_id.size() > 300 || ContainsAny(s.google_client_id, " <>\"'")) {
    return Error("invalid Google client ID");
  }
  // The account's addresses carry tokens: https, or plain http on loopback only.
  for (const std::string* url : {&s.cloud_url, &s.site_url, &s.trace_url, &s.google_auth_url,
                                 &s.google_token_url, &s.google_userinfo_url, &s.google_api_url}) {
    // The inner reason is replaced by a message that shows the address. Empty is not skipped as it
    // is for providers; an empty address has no scheme and is refused.
    if (Status u = validateBaseURL(*url); !u) {
      return Error("invalid account address: " + *url);
    }
  }
  if (s.cloud_key.size() > 600 || ContainsAny(s.cloud_key, " \t\n\"'")) {
    return Error("invalid account key");
  }
  return Ok();
}

}  // namespace ardun::settings
