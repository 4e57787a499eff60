/*
 * Runs `MediaKey` against shell scripts in a temporary directory and compares the command lines
 * they log with the expected ones. The fixture swaps PATH for each test and restores it
 * afterwards.
 */
#include "platform/media.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ardun::platform {
namespace {

// Stand-ins for pactl and playerctl on PATH that record their arguments, so
// no sound hardware or player is needed.
class MediaKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/media_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"pactl", "playerctl"}) {
      std::string path = dir_ + "/" + name;
      std::ofstream(path) << "#!/bin/sh\necho \"${0##*/} $*\" >> '" << dir_ << "/log'\n";
      chmod(path.c_str(), 0755);
    }
    const char* p = getenv("PATH");
    // Copied into a string because the later setenv may invalidate the pointer from getenv.
    old_path_ = p ? p : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string Log() {
    std::stringstream ss;
    // With no log file nothing is inserted, and the result is an empty string.
    ss << std::ifstream(dir_ + "/log").rdbuf();
    return ss.str();
  }
  std::string dir_, old_path_;
};

TEST_F(MediaKeyTest, KeysGoToTheSoundServerAndThePlayers) {
  const std::pair<const char*, const char*> cases[] = {
      {"MUTE", "pactl set-sink-mute @DEFAULT_SINK@ toggle\n"},
      {"VOLUMEUP", "pactl set-sink-volume @DEFAULT_SINK@ +5%\n"},
      {"VOLUMEDOWN", "pactl set-sink-volume @DEFAULT_SINK@ -5%\n"},
      {"PLAYPAUSE", "playerctl play-pause\n"},
      {"NEXT", "playerctl next\n"},
      {"PREV", "playerctl previous\n"},
  };
  for (const auto& [key, line] : cases) {
    // The scripts append, so the log is removed to leave only this key's line.
    std::filesystem::remove(dir_ + "/log");
    EXPECT_TRUE(MediaKey(key)) << key;
    EXPECT_EQ(Log(), line) << key;
  }
  // Names must match whole and in case; "MUTE; reboot" is refused, not cut at the semicolon.
  for (const char* bad : {"mute", "STOP", "", "MUTE; reboot"}) {
    auto st = MediaKey(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "unknown media key");
  }
}

TEST_F(MediaKeyTest, AFailingProgramIsAnError) {
  // Rewriting the existing script keeps its execute permission, so no second chmod is needed.
  std::ofstream(dir_ + "/playerctl") << "#!/bin/sh\nexit 1\n";
  auto st = MediaKey("NEXT");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "NEXT: playerctl failed");
}

}  // namespace
}  // namespace ardun::platform
