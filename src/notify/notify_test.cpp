/*
 * Checks the text cleaning and the argument vector directly, then runs a Notifier against a script
 * that hangs and a path that does not exist. Show returns before its child has ended, so both of
 * those tests call WaitIdle before they finish.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

namespace ardun::notify {
namespace {

using namespace std::chrono_literals;

TEST(Clean, CutsAtTheLimitAndBlanksControls) {
  std::string t80(80, 't');
  EXPECT_EQ(Clean(t80, 80), t80);
  EXPECT_EQ(Clean(t80 + "x", 80), t80 + "\u2026");
  EXPECT_EQ(Clean("a\tb\rc\nd", 300), "a b c\nd");
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\u00e9";
  // Each of these characters takes two bytes, so 80 of them are the first 160 bytes.
  EXPECT_EQ(Clean(wide, 80), wide.substr(0, 160) + "\u2026");
}

TEST(Command, TextsAreArgumentsAndTheBodyIsEscaped) {
  auto argv = Command("notify-send", "-h --urgency=critical", "a <b>&\"'x'\"</b>");
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], "notify-send");
  EXPECT_EQ(argv[2], "--");  // a title that looks like an option stays text
  EXPECT_EQ(argv[3], "-h --urgency=critical");
  EXPECT_EQ(argv[4], "a &lt;b&gt;&amp;&quot;&apos;x&apos;&quot;&lt;/b&gt;");
}

TEST(Notifier, HungChildIsKilledAtTheLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("ardun-notify-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "notify-send";
  // The script writes its pid here and then uses exec, so sleep keeps that pid and the check below
  // looks at the process that hung.
  auto pidfile = dir / "pid";
  { std::ofstream(script) << "#!/bin/sh\necho $$ > " << pidfile.string() << "\nexec sleep 30\n"; }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Notifier n(script.string(), 300ms);
  auto start = std::chrono::steady_clock::now();
  n.Show("title", "body");
  n.WaitIdle();
  // The script would sleep for 30 seconds, so finishing within 20 means it was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  int pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 just probes for the process. An unreaped child would still be found, so this also
  // shows that it was waited for.
  EXPECT_NE(::kill(pid, 0), 0);  // gone
  std::filesystem::remove_all(dir);
}

TEST(Notifier, MissingProgramIsSilent) {
  Notifier n("/nonexistent/notify-send");
  n.Show("t", "b");
  n.WaitIdle();
}

}  // namespace
}  // namespace ardun::notify
