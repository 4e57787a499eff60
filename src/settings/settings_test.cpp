/*
 * Pins how the settings record travels to and from JSON: the text of the defaults, what a decode
 * does with absent, null, unknown and mistyped keys, and the sizes of the choice lists. The tests
 * build records with Defaults and, apart from the one that probes real folders, pass a home
 * directory that does not exist, so the allowed folders start empty whatever machine runs them.
 * Decoding works on top of a record that is already filled in, which is why the tests prepare the
 * target before they call DecodeSettings.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace ardun::settings {
namespace {

namespace fs = std::filesystem;

// The default record as stored: every key in the record's order.
constexpr const char* kGoldenDefaults = R"(
{
"setupDone":false,"userName":"","assistantName":"Ardun","language":"en","theme":"light",
"voiceEnabled":true,"wakeWord":false,"voice":"","ttsPitch":1.35,"ttsRate":1.05,
"speakReplies":false,"ttsEngine":"system","elevenVoice":"",
"elevenModel":"eleven_flash_v2_5","elevenStability":0.5,"elevenSimilarity":0.75,
"elevenStyle":0.0,"elevenSpeed":1.0,"openaiVoice":"nova",
"openaiTtsModel":"gpt-4o-mini-tts","openaiVoiceStyle":"","openaiSpeed":1.0,
"toneMode":"auto","studioVoice":"","studioVoices":[],"listenSensitivity":0.5,
"followUpSeconds":8,"bargeIn":"smart","interruptAck":true,"wakeAliases":"",
"fingerDrag":false,"voiceIsolation":true,"themeAccent":"","themeAccent2":"",
"themeFill":"gradient","themeBg":"","themeBg2":"","consentAsked":false,"cursor":"default",
"cursorCustom":"","versionBackups":true,"versionCloud":false,"hotkeysOn":true,
"hotkeys":{"look":"Ctrl+Alt+L","mute":"Ctrl+Alt+M","quick":"Ctrl+Alt+Q","stop":"Ctrl+Alt+S","talk":"Ctrl+Alt+Space","toggle":"Ctrl+Alt+V","widget":"Ctrl+Alt+W"},
"autoUpdate":true,"updateChannel":"stable","skipVersion":"","remoteEnabled":false,
"remoteUnattended":false,"remoteViewOnly":false,"deviceName":"","shareDeviceInfo":false,
"shareLocation":false,"shareUsage":false,"shareCrash":false,"autoEmotions":true,
"expressiveness":0.7,"widgetEnabled":true,"widgetShow":"minimized","widgetSize":1.0,
"widgetOpacity":1.0,"widgetBubbles":true,"widgetX":0,"widgetY":0,"widgetPlaced":false,
"characterColor":"#FFB5D3","characterShape":"squircle","characterSize":1.0,
"characterLocation":"chat","characterOutfit":"none","characterEnergy":0.7,"sounds":true,
"bgm":false,"volume":0.6,"notifications":true,"startWithOS":false,"mode":"act",
"style":"normal",
"router":{"strategy":"hybrid","provider":"","model":"","allowCloud":true},
"loadBalance":true,"rateLimitPerMin":40,"rateLimitBurst":10,"memoryBudget":900,
"briselUseLLM":false,"briselEverySeconds":60,"proactive":true,"dailyBriefing":true,
"searchEngine":"auto","providers":{},"allowedRoots":[],"appLock":false,
"lockAfterMinutes":0,"avRealTime":false,"backupLocation":"","autoBackup":false,
"backupKeep":7,"lastBackup":0,"webhookPort":47621,"googleClientId":"",
"cloudUrl":"https://cloud.ardun.example","cloudKey":"","siteUrl":"https://ardun.example",
"traceUrl":"https://ardun.example","googleAuthUrl":"https://accounts.google.com",
"googleTokenUrl":"https://oauth2.googleapis.com",
"googleUserinfoUrl":"https://openidconnect.googleapis.com",
"googleApiUrl":"https://www.googleapis.com",
"remoteIceServers":["stun:stun.l.google.com:19302","stun:stun1.l.google.com:19302"]
})";

// The golden text is wrapped for reading, while the dump is a single line. Only newlines go,
// including the one right after the opening parenthesis, so a stray blank between keys in the
// golden text would make the comparison fail.
std::string OneLine(std::string_view s) {
  std::string out(s);
  std::erase(out, '\n');
  return out;
}

TEST(SettingsTest, DefaultsSerialiseInRecordOrder) {
  // Compares text, not parsed values: the order of the keys and the spelling of numbers (1.0, not
  // 1) count as well.
  EXPECT_EQ(json::Dump(Json(Defaults("/nonexistent-home"))), OneLine(kGoldenDefaults));
}

TEST(SettingsTest, DefaultAllowedFoldersAreThoseThatExist) {
  // mkdtemp writes the final name over the X's in place, so it needs a modifiable buffer and not a
  // literal.
  std::string tmpl = (fs::temp_directory_path() / "ardun-home-XXXXXX").string();
  std::string home = ::mkdtemp(tmpl.data());
  // Created in the opposite order to the expected result, which shows that the list does not
  // follow creation order.
  fs::create_directory(home + "/Downloads");
  fs::create_directory(home + "/Desktop");
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // Defaults looks. It has the name of a default folder but is no directory, and must be left out.
  std::ofstream(home + "/Documents") << "a file, not a folder";
  // EXPECT and not ASSERT, so that a mismatch still reaches the removal of the temporary directory
  // below.
  EXPECT_EQ(Defaults(home).allowed_roots,
            (std::vector<std::string>{home + "/Desktop", home + "/Downloads"}));
  fs::remove_all(home);
}

TEST(SettingsTest, DecodeKeepsAbsentKeysAndRoundTrips) {
  Settings s = Defaults("/nonexistent-home");
  s.user_name = "Sam";
  // After the four texts, the numbers are pitch, rate, warmth, brightness, breathiness, room and
  // timbre.
  s.studio_voices = {{"v1", "Warm", "soft", "nova", 1.1, 1, 0.2, 0, 0, 0.3, 1}};
  s.providers["ollama"] = {true, "http://127.0.0.1:11434", "llama3", "", "", ""};
  s.allowed_roots = {"/a", "/b"};
  // The target starts from plain defaults, so it can equal s only if the changed fields really
  // passed through the JSON.
  Settings back = Defaults("/nonexistent-home");
  ASSERT_TRUE(DecodeSettings(Json(s), back));
  EXPECT_EQ(back, s);

  // One known key and one unknown: theme changes, unknownKey is ignored without an error, and the
  // assistant name keeps the value it had before the decode.
  Settings partial = Defaults("/nonexistent-home");
  ASSERT_TRUE(DecodeSettings(Json::parse(R"({"theme":"dark","unknownKey":5})"), partial));
  EXPECT_EQ(partial.theme, "dark");
  EXPECT_EQ(partial.assistant_name, "Ardun");
}

// Maps merge key by key, lists are replaced as a whole, and null empties a map but leaves a plain
// value alone.
TEST(SettingsTest, DecodeMergesMapsReplacesListsAndClearsOnNull) {
  Settings s = Defaults("/nonexistent-home");
  s.providers["a"] = {true, "https://a.example", "m1", "e1", "", ""};
  s.providers["b"] = {true, "https://b.example", "m2", "", "", ""};
  s.allowed_roots = {"/x", "/y"};
  ASSERT_TRUE(DecodeSettings(Json::parse(R"({
      "hotkeys": {"talk": ""},
      "providers": {"a": {"defaultModel": "m9"}},
      "allowedRoots": ["/z"]})"),
                             s));
  // An empty shortcut is stored as a value of its own; toggle, absent from the JSON, keeps its
  // default.
  EXPECT_EQ(s.hotkeys.at("talk"), "");
  EXPECT_EQ(s.hotkeys.at("toggle"), "Ctrl+Alt+V");
  // The merge stops at the provider's key. Entry "a" is rebuilt from the JSON alone, so its flag,
  // URL and embedding model fall back to false and empty texts instead of keeping the earlier
  // ones.
  EXPECT_EQ(s.providers.at("a"), (ProviderSettings{false, "", "m9", "", "", ""}));  // whole
  EXPECT_EQ(s.providers.at("b").default_model, "m2");
  EXPECT_EQ(s.allowed_roots, std::vector<std::string>{"/z"});

  ASSERT_TRUE(DecodeSettings(
      Json::parse(R"({"hotkeys": null, "providers": null, "theme": null, "router": null})"), s));
  // theme was null too and still reads "light", and the null router did not make the decode fail.
  EXPECT_TRUE(s.hotkeys.empty());
  EXPECT_TRUE(s.providers.empty());
  EXPECT_EQ(s.theme, "light");
}

TEST(SettingsTest, DecodeRejectsMismatchedTypesButKeepsTheRest) {
  // Pairs an input with the full message expected. The integer cases cover a fraction, a truth
  // value and 9223372036854775808, one more than a signed 64-bit integer can hold. Nested errors
  // give a dotted path such as router.allowCloud, a list element is named without its index, and a
  // bad hotkey is reported against the whole map.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"widgetX": 1.5})", "json: widgetX must be an integer"},
      {R"({"widgetX": true})", "json: widgetX must be an integer"},
      {R"({"widgetX": 9223372036854775808})", "json: widgetX must be an integer"},
      {R"({"ttsPitch": "high"})", "json: ttsPitch must be a number"},
      {R"({"setupDone": 1})", "json: setupDone must be a truth value"},
      {R"({"theme": 3})", "json: theme must be a string"},
      {R"({"allowedRoots": "/x"})", "json: allowedRoots must be a list"},
      {R"({"hotkeys": {"talk": 1}})", "json: hotkeys must be an object of strings"},
      {R"({"router": {"allowCloud": "no"}})", "json: router.allowCloud must be a truth value"},
      {R"({"studioVoices": [{"pitch": "x"}]})", "json: studioVoices.pitch must be a number"},
      {R"([1, 2])", "json: settings must be an object"},
  };
  for (const Case& c : cases) {
    Settings s = Defaults("/nonexistent-home");
    Status st = DecodeSettings(Json::parse(c.json), s);
    // Must stop here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message(), c.error) << c.json;
  }
  Settings s = Defaults("/nonexistent-home");
  // A refused decode is not rolled back: userName has been written although the theme beside it
  // was wrong.
  ASSERT_FALSE(DecodeSettings(Json::parse(R"({"theme": 3, "userName": "Sam"})"), s));
  EXPECT_EQ(s.user_name, "Sam");
}

// The counts fail as soon as an entry is added or removed; checking the last theme also catches
// some reorderings.
TEST(SettingsTest, Vocabularies) {
  EXPECT_EQ(Themes().size(), 11u);
  EXPECT_EQ(Themes().back(), "graphite");
  EXPECT_EQ(Shapes().size(), 5u);
  EXPECT_EQ(Outfits().size(), 7u);
  EXPECT_EQ(Locations().size(), 4u);
  EXPECT_EQ(ElevenModels().size(), 4u);
  EXPECT_EQ(OpenAIVoices().size(), 11u);
  EXPECT_EQ(OpenAITTSModels().size(), 3u);
  EXPECT_EQ(ToneModes().size(), 5u);
  ASSERT_EQ(HotkeyActions().size(), 7u);
  // An action without a default shortcut would be lost when validation restores an empty map from
  // DefaultHotkeys.
  for (std::string_view action : HotkeyActions()) {
    EXPECT_TRUE(DefaultHotkeys().contains(std::string(action))) << action;
  }
}

}  // namespace
}  // namespace ardun::settings
