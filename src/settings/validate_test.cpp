/*
 * Runs Validate over tables of small changes to a valid record and compares either the exact
 * refusal or the normalised result. Each table row starts from a fresh Base record, so rows do not
 * affect one another and anything a row leaves alone is known to be valid. Folder checks need real
 * directories and links, so they run in a fixture that builds a temporary home and points HOME at
 * it. A few direct calls cover the URL and drive-root helpers.
 */
#include "settings/validate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "security/errors.h"

namespace ardun::settings {
namespace {

namespace fs = std::filesystem;

// With a home that does not exist, no allowed folders are found, so the record is the same on any
// machine.
Settings Base() { return Defaults("/nonexistent-home"); }

// One row of a table. The error pointer also selects the path in RunCases: a text means the record
// must be refused with exactly that message, nullptr means it must pass.
struct Case {
  const char* what;
  // std::function and not a plain function pointer, because some rows capture a helper or their
  // arguments.
  std::function<void(Settings&)> change;
  const char* error;                                     // nullptr: accepted
  std::function<void(const Settings&)> check = nullptr;  // on the normalised record
};

// Applies the change, validates, then compares. The ASSERTs return from this function, so after an
// unexpected outcome the remaining rows of the table are not run.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the row's description to a failure message, which otherwise would point to the same
    // lines here for all rows.
    SCOPED_TRACE(c.what);
    Settings s = Base();
    c.change(s);
    Status st = Validate(s);
    if (c.error != nullptr) {
      // Guards the next line, which may read the error only when there is one.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // A refused record may be half normalised, so its contents are not looked at.
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // Rows without a check leave the function empty, and calling an empty std::function throws.
    if (c.check) c.check(s);
  }
}

// The defaults must pass unchanged. A default outside its own range would be altered here, and
// fields that fall back to it would not settle.
TEST(ValidateTest, DefaultsPass) {
  Settings s = Base();
  ASSERT_TRUE(Validate(s));
  EXPECT_EQ(s, Base());
}

TEST(ValidateTest, NamesAndTexts) {
  RunCases({
      {"Trobin in any case becomes the default",
       [](Settings& s) { s.assistant_name = "  TROBIN "; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.assistant_name, "Ardun"); }},
      {"empty assistant name", [](Settings& s) { s.assistant_name = " "; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.assistant_name, "Ardun"); }},
      {"user name trimmed", [](Settings& s) { s.user_name = "  Sam \n"; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.user_name, "Sam"); }},
      {"60 multi-byte characters",
       [](Settings& s) {
         // "é" takes two bytes in UTF-8, so this is 120 bytes but 60 characters. It passes, which
         // shows that the limit counts characters.
         s.user_name.clear();
         for (int i = 0; i < 60; ++i) s.user_name += "é";
       },
       nullptr},
      {"61 characters", [](Settings& s) { s.user_name = std::string(61, 'a'); },
       "security: invalid_userName: userName must be at most 60 characters"},
      {"41-character assistant name", [](Settings& s) { s.assistant_name = std::string(41, 'a'); },
       "security: invalid_assistantName: assistantName must be at most 40 characters"},
      {"markup in a name", [](Settings& s) { s.user_name = "<b>"; },
       "names may not contain <, >, ` or newlines"},
      {"back quote in assistant name", [](Settings& s) { s.assistant_name = "a`b"; },
       "names may not contain <, >, ` or newlines"},
      {"bad language", [](Settings& s) { s.language = "EN-us"; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.language, "en"); }},
      {"regional language", [](Settings& s) { s.language = "pt-BR"; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.language, "pt-BR"); }},
      {"unknown theme quoted", [](Settings& s) { s.theme = "pla\"id"; },
       "unknown theme \"pla\\\"id\""},
      {"long voice", [](Settings& s) { s.voice = std::string(201, 'v'); }, "voice name too long"},
      {"voice style cut to 500 characters",
       [](Settings& s) {
         // One character too many: the cut leaves 500, and at two bytes apiece the expected size
         // is 1000.
         s.openai_voice_style.clear();
         for (int i = 0; i < 501; ++i) s.openai_voice_style += "ü";
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.openai_voice_style.size(), 1000u); }},
      {"bad ElevenLabs voice", [](Settings& s) { s.eleven_voice = "a b"; },
       "invalid ElevenLabs voice id"},
      {"wake aliases with a semicolon", [](Settings& s) { s.wake_aliases = "hey; rm"; },
       "wake aliases: letters, spaces and commas only (max 200)"},
      {"wake aliases trimmed", [](Settings& s) { s.wake_aliases = " hey, yo "; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.wake_aliases, "hey, yo"); }},
      {"device name with a quote", [](Settings& s) { s.device_name = "my \"pc\""; },
       "device name: max 60 characters, no < > ` \""},
      {"TURN servers with their credentials",
       [](Settings& s) {
         // Covers stun with a port, turn with an "@" in the password written as %40, and turns
         // without a port but with a transport.
         s.remote_ice_servers = {"stun:a.example:3478", "turn:user:pw%40x@relay.example:3478",
                                 "turns:u:p@relay.example?transport=tcp"};
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.remote_ice_servers.size(), 3u); }},
      {"TURN server without credentials",
       [](Settings& s) { s.remote_ice_servers = {"turn:relay.example:3478"}; },
       "ICE servers must be stun:host:port or turn:user:credential@host:port addresses"},
      {"TURN credential that changes the address",
       [](Settings& s) { s.remote_ice_servers = {"turn:user:p@w/x@relay.example:3478"}; },
       "ICE servers must be stun:host:port or turn:user:credential@host:port addresses"},
      {"ICE server with a blank",
       [](Settings& s) {
         // The first address is fine; the blank in the second is enough to refuse the record.
         s.remote_ice_servers = {"stun:a.example:3478", "stun:b c"};
       },
       "ICE servers must be stun:host:port or turn:user:credential@host:port addresses"},
      {"ICE servers own or none",
       [](Settings& s) { s.remote_ice_servers = {"stun:127.0.0.1:3478"}; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.remote_ice_servers.size(), 1u); }},
      {"google client id with a blank", [](Settings& s) { s.google_client_id = "a b"; },
       "invalid Google client ID"},
      {"skip version too long", [](Settings& s) { s.skip_version = std::string(21, '1'); }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.skip_version, ""); }},
  });
  // The escaped quote counts as one character, so the message really ends in a bare quote and has
  // no backslash.
  EXPECT_EQ(std::string("device name: max 60 characters, no < > ` \"").size(), 42u);
}

// Shows the three treatments side by side: clamping to the nearest limit, falling back to a
// default, and refusing.
TEST(ValidateTest, NumbersAndChoices) {
  RunCases({
      {"openaiSpeed resets, ttsRate clamps",
       [](Settings& s) {
         // The same value takes two routes: openai_speed resets to its default 1, tts_rate is
         // clamped to its limit 2.
         s.openai_speed = 3;
         s.tts_rate = 3;
       },
       nullptr,
       [](const Settings& s) {
         EXPECT_EQ(s.openai_speed, 1);
         EXPECT_EQ(s.tts_rate, 2);
       }},
      {"rate 5 with burst 0",
       [](Settings& s) {
         // The default burst of 10 is above the rate, so the smaller of the two, 5, is taken.
         s.rate_per_min = 5;
         s.rate_burst = 0;
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.rate_burst, 5); }},
      {"rate 700", [](Settings& s) { s.rate_per_min = 700; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.rate_per_min, 40); }},
      {"burst above rate",
       [](Settings& s) {
         // One above the rate is out of range. The default of 10 fits under 100, so it is used
         // unreduced.
         s.rate_per_min = 100;
         s.rate_burst = 101;
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.rate_burst, 10); }},
      {"widget at the edge kept",
       [](Settings& s) {
         // The limits themselves are still valid, on both axes and in both directions.
         s.widget_x = -20000;
         s.widget_y = 20000;
         s.widget_placed = true;
       },
       nullptr, [](const Settings& s) { EXPECT_TRUE(s.widget_placed); }},
      {"widget past the edge reset",
       [](Settings& s) {
         // Only x is outside, by one, yet y and the placed flag are reset with it.
         s.widget_x = -20001;
         s.widget_y = 5;
         s.widget_placed = true;
       },
       nullptr,
       [](const Settings& s) {
         EXPECT_EQ(s.widget_x, 0);
         EXPECT_EQ(s.widget_y, 0);
         EXPECT_FALSE(s.widget_placed);
       }},
      {"ranges that fall back",
       [](Settings& s) {
         // Most of these lie one step outside their range: 31 over 30, 99 under 100, 9 under 10,
         // 1441 over 1440, 0 under 1. They reset and are not clamped, so 31 gives 8 and not 30.
         s.follow_up_seconds = 31;
         s.memory_budget = 99;
         s.brisel_every_s = 9;
         s.lock_after_min = 1441;
         s.backup_keep = 0;
         s.webhook_port = 80;
       },
       nullptr,
       [](const Settings& s) {
         EXPECT_EQ(s.follow_up_seconds, 8);
         EXPECT_EQ(s.memory_budget, 900);
         EXPECT_EQ(s.brisel_every_s, 60);
         EXPECT_EQ(s.lock_after_min, 0);
         EXPECT_EQ(s.backup_keep, 7);
         EXPECT_EQ(s.webhook_port, 47621);
       }},
      {"unknown choices fall back",
       [](Settings& s) {
         // "x" is in none of the lists. These fields repair themselves, in contrast to shape,
         // outfit, mode and style further down, which refuse the record.
         s.tts_engine = "x";
         s.openai_voice = "x";
         s.tone_mode = "x";
         s.eleven_model = "x";
         s.barge_in = "x";
         s.theme_fill = "x";
         s.update_channel = "x";
         s.widget_show = "x";
         s.search_engine = "x";
         s.cursor = "x";
       },
       nullptr,
       [](const Settings& s) {
         EXPECT_EQ(s.tts_engine, "system");
         EXPECT_EQ(s.openai_voice, "nova");
         EXPECT_EQ(s.tone_mode, "auto");
         EXPECT_EQ(s.eleven_model, "eleven_flash_v2_5");
         EXPECT_EQ(s.barge_in, "smart");
         EXPECT_EQ(s.theme_fill, "gradient");
         EXPECT_EQ(s.update_channel, "stable");
         EXPECT_EQ(s.widget_show, "minimized");
         EXPECT_EQ(s.search_engine, "auto");
         EXPECT_EQ(s.cursor, "default");
       }},
      {"colours", [](Settings& s) { s.theme_bg2 = "#12345"; }, "theme colours must be #RRGGBB"},
      {"character colour", [](Settings& s) { s.character_color = ""; },
       "character colour must be #RRGGBB"},
      {"shape", [](Settings& s) { s.character_shape = "cube"; }, "unknown character shape"},
      {"outfit", [](Settings& s) { s.character_outfit = "cape"; }, "unknown outfit"},
      {"location", [](Settings& s) { s.character_location = "moon"; },
       "unknown character location"},
      {"mode", [](Settings& s) { s.mode = "ACT"; }, "unknown mode"},
      {"style", [](Settings& s) { s.style = "Normal"; }, "unknown talk style"},
      {"strategy", [](Settings& s) { s.router.strategy = "cheap"; }, "unknown router strategy"},
      {"router model", [](Settings& s) { s.router.model = std::string(201, 'm'); },
       "router override too long"},
      {"JPEG cursor emptied",
       [](Settings& s) {
         // Two steps in a row: the JPEG prefix is not accepted, so the image is emptied, and the
         // custom cursor without an image then becomes the default one.
         s.cursor = "custom";
         s.cursor_custom = "data:image/jpeg;base64,AAAA";
       },
       nullptr,
       [](const Settings& s) {
         EXPECT_EQ(s.cursor_custom, "");
         EXPECT_EQ(s.cursor, "default");
       }},
      {"PNG cursor kept",
       [](Settings& s) {
         // Only the prefix is examined; the data after it is not decoded, so a dummy payload is
         // enough.
         s.cursor = "custom";
         s.cursor_custom = "data:image/png;base64,AAAA";
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.cursor, "custom"); }},
      {"cursor too large",
       [](Settings& s) { s.cursor_custom = "data:image/png;base64," + std::string(65536, 'A'); },
       "custom cursor image is too large (max 64 KB)"},
      {"backup location cleaned", [](Settings& s) { s.backup_location = "/a//b/./c/../d/"; },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.backup_location, "/a/b/d"); }},
      {"relative backup location", [](Settings& s) { s.backup_location = "backups"; },
       "backup location must be an absolute folder"},
  });
}

TEST(ValidateTest, Hotkeys) {
  RunCases({
      {"valid accelerators",
       [](Settings& s) {
         // Tries the highest function key, a keypad key and a repeated modifier. The two empty
         // shortcuts do not clash. Actions missing from a map that is not empty are not filled in,
         // so the size stays 5.
         s.hotkeys = {{"toggle", "Ctrl+Alt+F24"},
                      {"talk", "Win+Num7"},
                      {"look", "Shift+Shift+Shift+A"},
                      {"stop", ""},
                      {"mute", ""}};
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.hotkeys.size(), 5u); }},
      {"lower case", [](Settings& s) { s.hotkeys["toggle"] = "ctrl+alt+v"; },
       "shortcut for toggle is not valid (use e.g. Ctrl+Alt+V)"},
      {"four modifiers", [](Settings& s) { s.hotkeys["look"] = "Ctrl+Alt+Shift+Win+V"; },
       "shortcut for look is not valid (use e.g. Ctrl+Alt+V)"},
      {"F25", [](Settings& s) { s.hotkeys["mute"] = "Ctrl+F25"; },
       "shortcut for mute is not valid (use e.g. Ctrl+Alt+V)"},
      {"used twice", [](Settings& s) { s.hotkeys["talk"] = "Ctrl+Alt+V"; },
       "Ctrl+Alt+V is used for both talk and toggle"},
      {"unknown action dropped", [](Settings& s) { s.hotkeys["dance"] = "Ctrl+Alt+D"; }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.hotkeys, DefaultHotkeys()); }},
      {"absent map restored", [](Settings& s) { s.hotkeys.clear(); }, nullptr,
       [](const Settings& s) { EXPECT_EQ(s.hotkeys, DefaultHotkeys()); }},
  });
}

TEST(ValidateTest, StudioVoices) {
  // Makes a voice with a padded name and every number but one kind outside its range: in order
  // pitch, rate, warmth, brightness, breathiness, room and timbre.
  auto voice = [](std::string id) {
    return StudioVoice{std::move(id), " Warm ", "", "", 3, 0, -2, 2, 2, -1, 0};
  };
  // The rows capture voice by reference, which holds because RunCases finishes before voice goes
  // out of scope.
  RunCases({
      {"clamped and trimmed", [&](Settings& s) { s.studio_voices = {voice("v1")}; }, nullptr,
       [](const Settings& s) {
         const StudioVoice& v = s.studio_voices[0];
         EXPECT_EQ(v.name, "Warm");
         // 3 comes down to the upper limit, and the rate of 0 below goes up to its lower limit.
         EXPECT_EQ(v.pitch, 2);
         EXPECT_EQ(v.rate, 0.5);
         EXPECT_EQ(v.warmth, -1);
         EXPECT_EQ(v.brightness, 1);
         EXPECT_EQ(v.breathiness, 1);
         EXPECT_EQ(v.room, 0);
         // 0 becomes 1 by its own rule; a plain clamp would have given 0.8.
         EXPECT_EQ(v.timbre, 1);
       }},
      {"duplicate id",
       [&](Settings& s) {
         s.studio_voices = {voice("v1"), voice("v1")};
       },
       "invalid studio voice id"},
      {"bad id", [&](Settings& s) { s.studio_voices = {voice("v 1")}; }, "invalid studio voice id"},
      {"empty name",
       [&](Settings& s) {
         // Not empty as typed. It is refused because trimming comes before the test.
         s.studio_voices = {voice("v1")};
         s.studio_voices[0].name = "  ";
       },
       "invalid studio voice name or description"},
      {"too many",
       [&](Settings& s) {
         // The ids differ and are valid, so the count of 51 is the only reason for refusal.
         for (int i = 0; i < 51; ++i) s.studio_voices.push_back(voice("v" + std::to_string(i)));
       },
       "too many studio voices (max 50)"},
      {"chosen voice removed",
       [&](Settings& s) {
         // "v2" is not in the list, as after a deletion; the choice is emptied and the record
         // still passes.
         s.studio_voices = {voice("v1")};
         s.studio_voice = "v2";
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.studio_voice, ""); }},
      {"chosen voice kept",
       [&](Settings& s) {
         s.studio_voices = {voice("v1")};
         s.studio_voice = "v1";
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.studio_voice, "v1"); }},
      {"built-in preset kept",
       [&](Settings& s) {
         // The preset is absent from the list of voices and is kept all the same, because its id
         // is among the built-in ones.
         s.studio_voices = {voice("v1")};
         s.studio_voice = "preset-velvet";
       },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.studio_voice, "preset-velvet"); }},
      {"unknown preset-like id cleared", [&](Settings& s) { s.studio_voice = "preset-nope"; },
       nullptr, [](const Settings& s) { EXPECT_EQ(s.studio_voice, ""); }},
  });
}

TEST(ValidateTest, Providers) {
  // Captures both arguments by copy, since the returned function runs after this call has ended.
  auto with = [](std::string id, ProviderSettings p) {
    return [id, p](Settings& s) { s.providers[id] = p; };
  };
  RunCases({
      {"loopback http", with("ollama", {true, "http://127.0.0.2:11434/v1", "", "", "", ""}),
       nullptr},
      {"ipv6 loopback", with("lmstudio", {true, "http://[::1]:1234", "", "", "", ""}), nullptr},
      {"localhost any case", with("x", {true, "HTTP://LocalHost:8080", "", "", "", ""}), nullptr},
      {"https anywhere", with("x", {true, "https://api.example.com/v1", "", "", "", ""}), nullptr},
      {"LAN over http", with("x", {true, "http://192.168.1.5:8080", "", "", "", ""}),
       "x base URL: plain http is only allowed for localhost; use https"},
      {"loopback name as user info",
       with("x", {true, "http://127.0.0.1@evil.example", "", "", "", ""}),
       "x base URL: plain http is only allowed for localhost; use https"},
      {"ftp", with("x", {true, "ftp://files.example.com", "", "", "", ""}),
       "x base URL: security: invalid_url: only http(s) links are allowed"},
      {"bad id", with("a b", {}), "bad provider id \"a b\""},
      {"long model", with("x", {true, "", std::string(201, 'm'), "", "", ""}),
       "model name too long"},
      {"relative model path", with("gguf", {true, "", "", "", "models/a.gguf", ""}),
       "model/server paths must be absolute"},
  });
  // The path after the bracket does not disturb the host. ::2 is no loopback address, and a port
  // must consist of digits.
  EXPECT_TRUE(validateBaseURL("http://[::1]/"));
  EXPECT_FALSE(validateBaseURL("http://[::2]/"));
  EXPECT_FALSE(validateBaseURL("http://127.0.0.1:port/"));
}

TEST(ValidateTest, DriveRoots) {
  // "/.." counts because the parent of the root is the root itself.
  for (const char* p : {"/", "//", "/.", "/..", "C:", "C:\\"}) EXPECT_TRUE(isDriveRoot(p)) << p;
  // The empty path is cleaned to ".", which is no drive.
  for (const char* p : {"/home", "C:\\x", ""}) EXPECT_FALSE(isDriveRoot(p)) << p;
}

// Gives each test a temporary home with a real folder, a link to it and a protected folder. HOME
// belongs to the whole process, so tests of this fixture must not run at the same time in several
// threads.
class AllowedRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ardun-roots-XXXXXX").string();
    // mkdtemp fills in the X's of the buffer and returns a pointer to it; the assignment copies
    // the name before the buffer goes away.
    home_ = ::mkdtemp(tmpl.data());
    fs::create_directory(home_ + "/Documents");
    fs::create_directory_symlink(home_ + "/Documents", home_ + "/Docs");
    fs::create_directory(home_ + "/.ssh");
    const char* old = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may become invalid when setenv changes the
    // variable.
    old_home_ = old ? old : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    // remove_all deletes the link Docs itself and does not follow it.
    fs::remove_all(home_);
  }
  std::string home_;
  std::string old_home_;
};

TEST_F(AllowedRootsTest, ResolvedExpandedAndCleaned) {
  Settings s = Base();
  // Five entries give four results: the padded one is trimmed and expanded, the link is resolved,
  // and the empty one disappears.
  s.allowed_roots = {" ~/Documents ", home_ + "/Docs", "", "~/Docs/Later", "~/Documents"};
  ASSERT_TRUE(Validate(s));
  // The temporary directory may itself lie behind a link, so the expected path is made canonical
  // before comparing.
  std::string docs = fs::canonical(home_ + "/Documents").string();
  // The link resolves to its target, duplicates stay, and a folder that does
  // not exist yet stays, resolved as far as it exists.
  EXPECT_EQ(s.allowed_roots, (std::vector<std::string>{docs, docs, docs + "/Later", docs}));
}

TEST_F(AllowedRootsTest, AFolderOnAnUnmountedDiskStaysUntilItIsBack) {
  const std::string disk = home_ + "/media/usb";  // the mount point is there, the disk is not
  fs::create_directories(disk);
  // Only the existing part can be made canonical; the missing folder name is appended as text.
  const std::string root = fs::canonical(disk).string() + "/Photos";
  Settings s = Base();
  s.allowed_roots = {disk + "/Photos"};
  ASSERT_TRUE(Validate(s));
  EXPECT_EQ(s.allowed_roots, std::vector<std::string>{root});
  // A name that would lose its blank at the next validation cannot be kept.
  s.allowed_roots = {disk + "/Photos ///", disk + "/Photos"};
  // Cleaning "Photos ///" leaves a name that ends in a blank, so that entry is dropped without an
  // error and the second one remains.
  ASSERT_TRUE(Validate(s));
  EXPECT_EQ(s.allowed_roots, std::vector<std::string>{root});
  // Validating again (every later save does) keeps it; so does its coming back.
  ASSERT_TRUE(Validate(s));
  // Now the folder exists and resolves in full, which must give the same text as when it was
  // missing.
  fs::create_directory(root);
  ASSERT_TRUE(Validate(s));
  EXPECT_EQ(s.allowed_roots, std::vector<std::string>{root});
  // Missing or not, a protected place is still refused.
  s.allowed_roots = {"~/.ssh/not-there"};
  // The path does not exist, but its error is not the one that drops entries quietly, so the whole
  // record is refused.
  auto refused = Validate(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "folder not allowed: security: path_sensitive: this location is protected");
}

TEST_F(AllowedRootsTest, Refusals) {
  // A relative folder is not completed from the working directory. The 33 identical entries are
  // refused by count alone, before any of them is resolved, and duplicates count towards the limit
  // of 32.
  RunCases({
      {"whole drive", [](Settings& s) { s.allowed_roots = {"/"}; },
       "a whole drive cannot be an allowed folder: /"},
      {"relative", [](Settings& s) { s.allowed_roots = {"Documents"}; },
       "allowed folder must be absolute: Documents"},
      {"protected location", [](Settings& s) { s.allowed_roots = {"~/.ssh"}; },
       "folder not allowed: security: path_sensitive: this location is protected"},
      {"too many", [](Settings& s) { s.allowed_roots.assign(33, "/tmp"); },
       "too many allowed folders"},
  });
}

}  // namespace
}  // namespace ardun::settings
