/*
 * Runs the shell tool's handler against real child processes and checks the text, exit code and
 * error that come back. Each test gets its own temporary folder, which is also the one root the
 * tool accepts as a working folder. Most tests go through the handler, which folds a timeout into
 * an ordinary result; the cancellation test calls RunShell itself to see the error kept beside the
 * output. Side effects such as marker and pid files show what did or did not run.
 */
#include "tools/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace ardun::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ardun-shell-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolves symbolic links, as /tmp is one on macOS; otherwise the path printed by pwd could
    // differ from root_.
    root_ = fs::canonical(tmpl);
    env_.roots = [root = root_.string()] { return std::vector<std::string>{root}; };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Calls the handler directly, without the describe step. The default context is a temporary that
  // lives until the call has returned, which is enough because the run is synchronous.
  Outcome Run(Json args, std::chrono::milliseconds deadline = kShellDeadline,
              const Context& ctx = Context::Background()) {
    return ShellTool(env_, deadline).handler(ctx, Args(std::move(args)));
  }

  fs::path root_;
  Env env_;
};

// True once `pid` no longer runs (gone, or a zombie awaiting its reaper).
bool Ended(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled; a killed process
  // still passes this test until it is reaped.
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The process name stands in parentheses and may itself contain one, so the last is searched
  // for. In "42 (sleep) Z" it is at index 9 and the state letter at 11. Without /proc the line is
  // empty and the answer is false.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(ShellTest, ReportsExitCodesAndOutput) {
  struct Case {
    std::string command;
    int code;
    // Empty means that only the exit line is compared, since the wording of a syntax error differs
    // between shells.
    std::string output;
  } cases[] = {
      {"echo hello", 0, "exit 0\nhello\n"},
      {"echo hi; exit 3", 3, "exit 3\nhi\n"},
      {"echo out1; echo err1 >&2; echo out2; echo err2 >&2", 0, "exit 0\nout1\nerr1\nout2\nerr2\n"},
      {"kill -TERM $$", 128 + SIGTERM, "exit 143\n"},
      {"if then", 2, ""},  // a syntax error is the shell's own failure, with its message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome o = Run({{"command", c.command}});
    ASSERT_FALSE(o.failed()) << o.error->message();
    EXPECT_EQ(o.result.ok, c.code == 0);
    EXPECT_EQ(o.result.data, (Json{{"exitCode", c.code}}));
    if (!c.output.empty()) {
      EXPECT_EQ(o.result.output, c.output);
    } else {
      EXPECT_THAT(o.result.output, ::testing::StartsWith("exit 2\n"));
    }
  }
}

// Values stand beside the script as its positional parameters, and the
// approval card shows each of them under the command.
TEST_F(ShellTest, ValuesArePositionalParametersShownOnTheCard) {
  const Json args = {{"command", "printf '[%s]' \"$1\" \"$2\" \"$#\""},
                     {"values", Json::array({"$(touch X); a b", "line\nEOF"})}};
  Outcome o = Run(args, kShellDeadline);
  ASSERT_FALSE(o.failed()) << o.error->message();
  // printf repeats its format for each argument, giving three brackets, the last holding the
  // parameter count. The command substitution stays plain text because the shell does not expand
  // the contents of a parameter again.
  EXPECT_EQ(o.result.output, "exit 0\n[$(touch X); a b][line\nEOF][2]");
  EXPECT_FALSE(fs::exists("X"));
  Description d = ShellTool(env_).describe(Args(args));
  // JSON quoting turns the line break inside the second value into a backslash and n, so each
  // value keeps to one line of the card.
  EXPECT_EQ(d.target,
            "printf '[%s]' \"$1\" \"$2\" \"$#\"\n$1 = \"$(touch X); a b\"\n$2 = \"line\\nEOF\"");
  EXPECT_EQ(ShellTool(env_).describe(Args(Json{{"command", "ls"}})).target, "ls");
}

TEST_F(ShellTest, CapsOutputWithoutBlockingTheCommand) {
  // The 100000 letters overrun the cap of 65536, so the rest and the later "done" are dropped.
  // Exit code 0 shows that the pipe was still drained to the end.
  Outcome o = Run({{"command", "head -c 100000 /dev/zero | tr '\\0' a; echo done >&2"}});
  ASSERT_FALSE(o.failed());
  EXPECT_TRUE(o.result.ok);
  EXPECT_EQ(o.result.output, "exit 0\n" + std::string(kShellOutputLimit, 'a'));

  LimitedBuffer buf(4);
  // With room for 4 bytes, "abc" leaves one free, "def" adds only its d and "ghi" adds nothing,
  // yet each call reports 3.
  EXPECT_EQ(buf.Write("abc"), 3u);
  EXPECT_EQ(buf.Write("def"), 3u);
  EXPECT_EQ(buf.Write("ghi"), 3u);
  EXPECT_EQ(buf.String(), "abcd");
}

TEST_F(ShellTest, DeadlineKillsTheWholeProcessGroup) {
  const std::string pidfile = (root_ / "grandchild.pid").string();
  // The final wait keeps the shell alive until the deadline, so both it and the background sleep
  // are in the group when the kill comes.
  Outcome o =
      Run({{"command", "sleep 60 & echo $! > " + pidfile + "; echo started; wait"}}, 1500ms);
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_FALSE(o.result.ok);
  // The blank line comes from joining the newline of echo with the one that begins the timeout
  // note.
  EXPECT_EQ(o.result.output, "exit -1\nstarted\n\n(timed out)");
  EXPECT_EQ(o.result.data, (Json{{"exitCode", -1}}));

  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Death and reaping follow the signal with some delay, so this polls for up to 500 × 20 ms,
  // about 10 seconds.
  for (int i = 0; i < 500 && !Ended(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Ended(grandchild));
}

TEST_F(ShellTest, CancellationEndsTheRun) {
  Context ctx = Context::Background().WithCancel();
  // Captures a copy of the context that shares its cancel state, so cancelling here ends the run
  // on the main thread; the thread is joined when the test leaves scope.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(1500ms);
    ctx.Cancel();
  });
  auto run = RunShell(ctx, "echo before; sleep 60", {}, "", kShellDeadline);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->run.exit_code, -1);
  // A cancelled run carries the same note as one past its deadline; only the error tells them
  // apart.
  EXPECT_EQ(run->run.output, "before\n\n(timed out)");
  ASSERT_TRUE(run->error);
  EXPECT_TRUE(IsCanceled(*run->error));
}

TEST_F(ShellTest, BackgroundChildHoldingThePipeDoesNotHoldTheAnswer) {
  // The shell exits at once with 4 while its background child keeps the
  // output open; the answer comes after the short grace with the real code.
  auto started = std::chrono::steady_clock::now();
  // The sleep inherits the output pipe, so end of file cannot arrive while it lives; RunShell
  // leaves its loop by the grace period instead.
  Outcome o = Run({{"command", "sleep 8 & echo done; exit 4"}});
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(o.failed());
  EXPECT_EQ(o.result.output, "exit 4\ndone\n");
  EXPECT_LT(took, 15s);
}

TEST_F(ShellTest, RefusesBeforeStartingAnything) {
  fs::create_directories(root_ / "work");
  const std::string marker = (root_ / "marker").string();
  struct Case {
    Json args;
    std::string code;     // security code, or "" for a plain error
    std::string message;  // the plain error
  } cases[] = {
      {{{"command", "   \t"}}, "", "empty command"},
      {{{"command", "rm -rf / ; touch " + marker}}, "shell_blocked", ""},
      {{{"command", "touch " + marker}, {"cwd", "/etc"}}, "path_outside", ""},
      {{{"command", "touch " + marker}, {"cwd", (root_ / ".." / "x").string()}},
       "path_traversal",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.failed());
    if (c.code.empty()) {
      EXPECT_EQ(o.error->message(), c.message);
    } else {
      EXPECT_EQ(o.error->code(), c.code) << o.error->message();
    }
  }
  // Three of the commands would create this file, so its absence shows that the refusals came
  // before any child started.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ShellTest, RunsInTheAllowedFolderWithAScrubbedEnvironment) {
  fs::create_directories(root_ / "work");
  // The child's environment is built from this process's own at each run, so both variables must
  // be set before the call.
  setenv("ARDUN_TEST_API_KEY", "sk-should-not-leak", 1);
  setenv("ARDUN_TEST_PLAIN", "visible", 1);
  Outcome o = Run({{"command", "pwd; echo \"[$ARDUN_TEST_API_KEY][$ARDUN_TEST_PLAIN]\""},
                   {"cwd", (root_ / "work").string()}});
  // Cleared before the assertion, which would return early on failure and leave them set for later
  // tests.
  unsetenv("ARDUN_TEST_API_KEY");
  unsetenv("ARDUN_TEST_PLAIN");
  ASSERT_FALSE(o.failed()) << o.error->message();
  EXPECT_EQ(o.result.output, "exit 0\n" + (root_ / "work").string() + "\n[][visible]\n");
}

}  // namespace
}  // namespace ardun::tools
