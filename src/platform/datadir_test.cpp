/*
 * Runs the path and autostart functions under controlled environment variables and looks at the
 * files they leave. Each test sets its variables first, because the functions read the environment
 * on every call. The autostart test follows one entry through off, on, on again and off, so its
 * steps depend on their order.
 */
#include "platform/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/test_util.h"

namespace ardun::platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(DataDir, FollowsTheEnvironment) {
  const std::string app(AppName());
  // The cases cover precedence: ARDUN_DATA_DIR wins unchanged even when relative, an empty one is
  // passed over, and a relative XDG_CONFIG_HOME gives way to HOME/.config.
  struct Case {
    std::optional<std::string> data_dir, config_home, home;
    std::string want;
  } cases[] = {
      {"relative/dir", "/x", "/h", "relative/dir"},
      {"/does/not/exist", std::nullopt, "/h", "/does/not/exist"},
      {"", "/cfg", "/h", "/cfg/" + app},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/" + app},
      {std::nullopt, "not-absolute", "/home/u", "/home/u/.config/" + app},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case sets all three variables for itself.
    ScopedEnv a("ARDUN_DATA_DIR", c.data_dir), b("XDG_CONFIG_HOME", c.config_home),
        h("HOME", c.home);
    auto dir = DataDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.want);
  }
}

TEST(DataDir, CreateDataDirIsOwnerOnly) {
  TempDir tmp;
  // The configuration folder itself does not exist yet, so two levels have to be created: cfg and
  // the program's folder in it.
  ScopedEnv a("ARDUN_DATA_DIR", std::nullopt), b("XDG_CONFIG_HOME", tmp.path() + "/cfg");
  auto dir = CreateDataDir();
  ASSERT_TRUE(dir) << dir.error().message();
  struct stat st;
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0700 has no group or other bits, so a common umask such as 022 leaves it as it is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AutoStart, ExecQuotesPerDesktopEntryRules) {
  // The expected values are raw strings and show the bytes as they stand in the file: a quote, $
  // or backquote gains two backslashes, a single backslash becomes four, and % is doubled.
  struct Case {
    std::string exe, want;
  } cases[] = {
      {"/opt/ardun/ardunai", R"("/opt/ardun/ardunai" --autostart)"},
      {"/a b/x", R"("/a b/x" --autostart)"},
      {"/a\"$`\\/x", R"("/a\\"\\$\\`\\\\/x" --autostart)"},
      {"/100%/x", R"("/100%%/x" --autostart)"},
  };
  for (const auto& c : cases) {
    auto got = AutoStartExec(c.exe);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.exe;
  }
  // A newline would end the Exec line early and start a new one in the entry, so it is refused.
  EXPECT_FALSE(AutoStartExec("/a\nb"));
}

TEST(AutoStart, OnTwiceWritesOnceAndOffRemoves) {
  TempDir tmp;
  ScopedEnv cfg("XDG_CONFIG_HOME", tmp.path());
  auto path = AutoStartPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp.path() + "/autostart/" + std::string(AppName()) + ".desktop");

  EXPECT_FALSE(AutoStartEnabled());
  EXPECT_TRUE(SetAutoStart(false));  // nothing to remove is fine

  ASSERT_TRUE(SetAutoStart(true));
  EXPECT_TRUE(AutoStartEnabled());
  std::ostringstream content;
  content << std::ifstream(*path).rdbuf();
  // The newline before Exec and the one after --autostart pin the value to a line of its own.
  EXPECT_NE(content.str().find("\nExec=\""), std::string::npos);
  EXPECT_NE(content.str().find("\" --autostart\n"), std::string::npos);
  struct stat first, second;
  ASSERT_EQ(stat(path->c_str(), &first), 0);

  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_EQ(stat(path->c_str(), &second), 0);
  // With equal bytes the second call returns before writing, so the inode must be the same.
  EXPECT_EQ(first.st_ino, second.st_ino);  // not rewritten

  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(AutoStartEnabled());
  EXPECT_TRUE(SetAutoStart(false));
}

}  // namespace
}  // namespace ardun::platform
