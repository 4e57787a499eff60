/*
 * Runs real programs such as sh, printf and sleep through `RunCommand`, `Child` and `LookPath`,
 * and checks what reaches them, what comes back and what is left running afterwards. The Desktop
 * cases do the same for `OpenWithSystem` and `ErrorBox`, with a fake xdg-open placed on PATH. Long
 * sleeps stand for programs that would not end in time by themselves, so a quick finish shows that
 * a kill or cancel worked.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/desktop.h"
#include "platform/test_util.h"

namespace ardun::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

Command Sh(std::string script) { return ShellCommand(script); }

TEST(Process, RunCollectsOutputErrorAndExitCode) {
  // cat stops only at end of input, so this also needs standard input to be closed after "hello"
  // is written.
  auto r = RunCommand(Context::Background(), Sh("cat; echo oops >&2; exit 3"), 10s, "hello");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, RunPassesArgumentsVerbatimWithoutAShell) {
  Command cmd;
  // printf repeats its format for each argument, so splitting or expansion would show between the
  // bars.
  cmd.argv = {"printf", "%s|", "a b", "$HOME", "; rm -rf /", "'\""};
  auto r = RunCommand(Context::Background(), cmd, 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "a b|$HOME|; rm -rf /|'\"|");
}

TEST(Process, ExplicitEnvironmentReplacesOurs) {
  ScopedEnv leak("ARDUN_TEST_SECRET", "s3cret");
  Command cmd = Sh("echo \"[$ARDUN_TEST_SECRET][$ONLY]\"");
  cmd.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  auto r = RunCommand(Context::Background(), cmd, 10s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "[][this]\n");
}

TEST(Process, ChildGetsNoInheritedDescriptors) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 exist in the child anyway, so only a number from 3 up can reveal a leak.
  ASSERT_GE(fd, 3);
  auto r = RunCommand(
      Context::Background(),
      Sh("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo clean"), 10s);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "clean\n");
}

TEST(Process, TimeoutKillsTheWholeTree) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; only killing the group ends it.
  auto r = RunCommand(Context::Background(), Sh("sleep 30 & sleep 30"), 300ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, 128 + SIGKILL);
  // Well below the 30 s sleeps, so passing means they were killed rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Process, CancelledContextEndsTheRunWithItsError) {
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // Both the sleep and the limit lie far beyond the cancel at 100 ms. A timeout would come back as
  // a result, not as an error.
  auto r = RunCommand(ctx, Sh("sleep 30"), 60s);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCanceled(r.error()));
}

TEST(Process, MissingProgramIsAStartError) {
  Command cmd;
  cmd.argv = {"ardun-no-such-program-xyz"};
  auto c = Child::Start(cmd);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("executable file not found"), std::string::npos);

  // A name with a slash skips the PATH search and is checked directly, so this covers the other
  // failure branch.
  cmd.argv = {"/nonexistent/prog"};
  EXPECT_FALSE(Child::Start(cmd));
}

TEST(Process, KillTreeLeavesNoGrandchild) {
  // Orphans are re-parented to this process, so their end can be awaited here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The shell prints the pid of its background sleep, then stays alive in `wait` until it is
  // killed.
  auto child = Child::Start(Sh("sleep 60 & echo $!; wait"), Stdio{.out = true});
  ASSERT_TRUE(child) << child.error().message();
  std::string line;
  char c;
  while (read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  // Signal 0 sends nothing and only tests whether the pid exists.
  ASSERT_EQ(kill(grandchild, 0), 0);

  KillTree(*child);
  auto code = child->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + SIGKILL);
  int status = 0;
  // Succeeds only because the subreaper setting makes the orphan a child of this process. Until it
  // is reaped, a zombie would still answer signal 0 below.
  ASSERT_EQ(waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(kill(grandchild, 0), -1);
}

TEST(Process, ServerOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the forking thread; a server started from
  // a short-lived task must still live as long as the program.
  Command cmd = Sh("sleep 60");
  cmd.die_with_parent = true;
  std::optional<Child> server;
  std::thread([&] {
    auto c = Child::Start(cmd);
    ASSERT_TRUE(c) << c.error().message();
    server = std::move(*c);
  }).join();
  ASSERT_TRUE(server);
  // Leaves time for a signal triggered by the end of the starting thread to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(server->TryWait().has_value());
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    // Nothing waits for this child; leaving the scope runs the destructor under test.
    auto child = Child::Start(Sh("sleep 60"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);  // gone, not a zombie
}

TEST(Process, LookPathSkipsRelativeEntries) {
  TempDir dir;
  std::string prog = dir.path() + "/ardun-tool";
  std::ofstream(prog) << "#!/bin/sh\n";
  chmod(prog.c_str(), 0755);
  auto found = LookPath("ardun-tool", "relative:" + dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, prog);
  // This PATH holds only an empty and a relative entry, so no folder is left to search.
  EXPECT_FALSE(LookPath("ardun-tool", ":relative"));
}

TEST(Desktop, OpenWithSystemPassesTheTargetAsOneArgument) {
  TempDir dir;
  std::string log = dir.path() + "/args";
  std::string fake = dir.path() + "/xdg-open";
  // The script writes to a temporary name and renames it, so the loop below never reads a
  // half-written log. It records the argument count and the first argument.
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << log << ".tmp'\nmv '"
                      << log << ".tmp' '" << log << "'\n";
  chmod(fake.c_str(), 0755);
  ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");

  const std::string target = "https://example.com/a b?x=$(id)&y=`id`;echo hi";
  ASSERT_TRUE(OpenWithSystem(target));
  std::string got;
  // Polls for at most 500 * 20 ms = 10 s, as the opener runs separately from this test.
  for (int i = 0; i < 500 && got.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(log);
    // With NUL as the delimiter, getline takes the whole file, newlines included.
    std::getline(in, got, '\0');
  }
  EXPECT_EQ(got, "1\n" + target + "\n");
}

TEST(Desktop, ErrorBoxWithoutADisplayPrintsToStandardError) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ::testing::internal::CaptureStderr();
  ErrorBox("Ardun AI could not start", "the data folder is not writable");
  // The explicit length keeps the NUL inside the title; such a title is expected to print as
  // empty, leaving ": text".
  ErrorBox(std::string_view("t\0x", 3), "text");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Ardun AI could not start: the data folder is not writable\n: text\n");
}

TEST(Desktop, OpenWithSystemRefusesEmptyOrNul) {
  EXPECT_FALSE(OpenWithSystem(""));
  EXPECT_FALSE(OpenWithSystem(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace ardun::platform
