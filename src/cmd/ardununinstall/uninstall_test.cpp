// The uninstaller's run: argument and status-file parsing, the silent run's
// exit codes against fake core uninstallers, and the whole program run in a
// temporary home.
#include "cmd/ardununinstall/uninstall.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/ardununinstall/core.h"
#include "platform/datadir.h"

namespace ardun::uninstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Missing parent folders are created and an existing file is truncated, so a test can write the
// same path again, even after the uninstaller removed its folder.
void WriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
// A file that is missing gives "", the same as an empty one. The checks below rely on this when
// they compare a log with "" to mean that nothing was logged.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(UninstallArgs, SilentStagedAndKeepData) {
  // Flags match whole and in any position: "-silent" and "/silent" are refused although "--silent"
  // and "/s" count, and {"x", "-S"} is silent through its second argument.
  struct Case {
    std::vector<std::string> args;
    bool silent;
  } cases[] = {{{"-s"}, true},       {{"/S"}, true}, {{"--SILENT"}, true}, {{"-silent"}, false},
               {{"/silent"}, false}, {{}, false},    {{"x", "-S"}, true}};
  for (const auto& c : cases) {
    // back() on an empty vector is undefined, so the case without arguments needs its own label.
    EXPECT_EQ(parseArgs(c.args).silent, c.silent) << (c.args.empty() ? "" : c.args.back());
  }
  EXPECT_TRUE(parseArgs({"--staged"}).staged);
  // The first match wins: "/KeepData=0" followed by "/keepdata=1" gives "0".
  EXPECT_EQ(keepDataFlag({"/KeepData=0", "/keepdata=1"}), std::make_pair(std::string("0"), true));
  // The value is "" here and in the next check; the flag alone tells "given without a value" from
  // "not given".
  EXPECT_EQ(keepDataFlag({"/keepdata="}), std::make_pair(std::string(""), true));
  EXPECT_EQ(keepDataFlag({"-s"}), std::make_pair(std::string(""), false));
}

TEST(UninstallStatus, LastCountingLineWins) {
  // In the second case "forty" is no number, so that line is passed over and the earlier "a|1|x"
  // stands. The first two bars alone split a line, which leaves "a|b" as the text of
  // "done|100|a|b". Blanks around a field are dropped, a sign is allowed, and an empty text still
  // makes three fields, as "error|+5|" shows.
  struct Case {
    std::string bytes;
    std::string stage;
    int percent;
    std::string text;
  } cases[] = {
      {"progress|40|Removing files\r\nbroken line\n", "progress", 40, "Removing files"},
      {"a|1|x\nprogress|forty|y\n", "a", 1, "x"},
      {"done|100|a|b\n", "done", 100, "a|b"},
      {"  error| -3 | boom \n", "error", -3, "boom"},
      {"error|+5|\n", "error", 5, ""},
      {"", "", 0, ""},
      {"only|two\n", "", 0, ""},
  };
  for (const auto& c : cases) {
    StatusLine s = parseStatus(c.bytes);
    EXPECT_EQ(s.stage, c.stage) << c.bytes;
    EXPECT_EQ(s.percent, c.percent) << c.bytes;
    EXPECT_EQ(s.text, c.text) << c.bytes;
  }
}

TEST(UninstallCleanup, OnlyTemporaryCopyFoldersWithPlainPaths) {
  auto cmd = cleanupCommand("/tmp/ardun-uninstall-123");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv.front(), "/bin/sh");
  EXPECT_EQ(cmd->argv.back(), "/tmp/ardun-uninstall-123");
  // The third and fourth paths end in a proper copy folder but hold a quote or a dollar sign
  // further up, so the whole path has to be checked, not just its last element. The last one
  // differs in case alone: the prefix is matched exactly.
  for (std::string_view bad : {"", "/opt/ArdunAI", "/tmp/it's/ardun-uninstall-1",
                               "/tmp/$x/ardun-uninstall-1", "/tmp/Ardun-Uninstall-1"}) {
    EXPECT_FALSE(cleanupCommand(bad)) << bad;
  }
}

// A temporary home with the uninstaller's paths inside it.
class UninstallHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/uninstall_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    tmp_ = root_ + "/tmp";
    fs::create_directories(home_);
    fs::create_directories(tmp_);
    // These paths are put together by hand and must equal what the program works out from
    // HOME=home_ when XDG_DATA_HOME is unset. Otherwise the fake core would write its status where
    // the program does not look.
    p_.local = home_ + "/.local/share";
    p_.scratch = p_.local + "/" + std::string(platform::AppName());
    p_.setup = p_.scratch + "/setup";
    p_.status = p_.setup + "/uninstall-status.txt";
    p_.log = p_.setup + "/uninstall-error.log";
    p_.registry = p_.scratch + "/install-dir";
    p_.programs = p_.local + "/Programs/Ardun AI";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a core uninstaller that records its arguments and runs `body`.
  std::string Core(const std::string& dir, const std::string& body) {
    // The status path is written into the script as text when this is called, so a test that
    // changes p_ must do so before calling Core. The script creates the setup folder first because
    // a shell redirection does not create folders. The echo joins the arguments with blanks and
    // ends them with a newline, so a run without arguments records "\n".
    const std::string core = dir + "/uninst-core";
    WriteFile(core, "#!/bin/sh\necho \"$@\" > \"" + root_ + "/core-args\"\n" + "S=\"" + p_.status +
                        "\"\nmkdir -p \"$(dirname \"$S\")\"\n" + body + "\n");
    // A freshly written file has no execute permission, and the script could not be started
    // without it.
    fs::permissions(core, fs::perms::owner_all);
    return core;
  }

  std::string root_, home_, tmp_;
  Paths p_;
};

TEST_F(UninstallHome, FindCoreFallsBackFromARecordedFolderWithoutCore) {
  EXPECT_EQ(findCore(p_), "");
  WriteFile(p_.registry, root_ + "/empty-install\n");
  // The recorded folder exists but holds no core, so the search has to test for the core file
  // itself, not for the folder.
  fs::create_directories(root_ + "/empty-install");
  const std::string core = Core(p_.programs, "exit 0");
  EXPECT_EQ(findCore(p_), core);
  // Both folders hold a core from here on, and the recorded one must win.
  const std::string recorded = Core(root_ + "/empty-install", "exit 0");
  EXPECT_EQ(findCore(p_), recorded);
}

TEST_F(UninstallHome, SilentRunExitCodes) {
  // Two cases sleep for 30 s, longer than this deadline of 20 s. Their codes 0 and 2 can therefore
  // come from the status line alone: waiting for the core to exit would run into the deadline and
  // give 1.
  const WaitLimits fast{.deadline = 20s, .grace = 100ms, .poll = 20ms};
  struct Case {
    // An "error" stage outranks a clean exit: 'error|50|' with exit 0 gives 2, and its empty text
    // leaves no log line. Without a final stage the core's own exit code counts, so "exit 5" gives
    // 5 and 'progress|10|x' with exit 0 gives 0.
    std::string body;
    int code;
    std::string log;  // expected log tail, "" for none
  } cases[] = {
      {"echo 'progress|40|Removing' > \"$S\"; echo 'done|100|Bye' >> \"$S\"; sleep 30", 0, ""},
      {"echo 'error|50|disk full' > \"$S\"; sleep 30", 2, "uninstall: disk full\n"},
      {"echo 'error|50|' > \"$S\"; exit 0", 2, ""},
      {"exit 5", 5, ""},
      {"echo 'progress|10|x' > \"$S\"; exit 0", 0, ""},
  };
  for (const auto& c : cases) {
    // The log is appended to, so a line left by the case before would spoil the check for an empty
    // log.
    fs::remove(p_.log);
    const std::string core = Core(p_.programs, c.body);
    EXPECT_EQ(runCoreWait(p_, core, {"/S"}, true, fast), c.code) << c.body;
    std::string log = ReadFile(p_.log);
    if (c.log.empty()) {
      EXPECT_EQ(log, "") << c.body;
    } else {
      // Each log line begins with the time, which differs on every run; the blank before the
      // message marks where the fixed part starts.
      EXPECT_TRUE(log.ends_with(" " + c.log)) << log;
    }
  }
  // An old status file saying "done" is deleted before the core starts.
  WriteFile(p_.status, "done|100|old\n");
  // Had the old "done" been read, the result would be 0 instead of the core's 4.
  EXPECT_EQ(runCoreWait(p_, Core(p_.programs, "exit 4"), {}, true, fast), 4);

  // The core sleeps for 3 s, ten times this deadline, and writes no status, so the deadline is
  // what ends the run.
  const WaitLimits tiny{.deadline = 300ms, .grace = 100ms, .poll = 20ms};
  EXPECT_EQ(runCoreWait(p_, Core(p_.programs, "sleep 3"), {}, true, tiny), 1);
  EXPECT_TRUE(ReadFile(p_.log).ends_with(" uninstall: timed out\n"));

  // Without the execute bit the core cannot be started, which must give 1 just as a timeout does.
  fs::permissions(p_.programs + "/uninst-core", fs::perms::owner_read);
  EXPECT_EQ(runCoreWait(p_, p_.programs + "/uninst-core", {}, true, fast), 1);
}

// Runs the real program with `args` in the temporary home; returns its exit code.
int RunProgram(const std::string& root, const std::string& home, const std::string& tmp,
               const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  platform::Command cmd;
  cmd.argv.push_back(UNINSTALL_PROGRAM);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  // No XDG_ variable is listed, so the program derives its folders from HOME and arrives at the
  // paths in p_. A test that wants others passes them in `env`.
  cmd.env = std::vector<std::string>{"HOME=" + home, "TMPDIR=" + tmp,
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  cmd.env->insert(cmd.env->end(), env.begin(), env.end());
  cmd.dir = root;
  auto child = platform::Child::Start(cmd);
  // Both failure values are negative, so a program that could not be started or waited for matches
  // none of the exit codes the tests expect.
  if (!child) return -100;
  auto code = child->Wait();
  return code ? *code : -101;
}

// Polls because the folder is removed by a detached shell, which may still be at work after the
// program has exited. Gives up after 30 s.
bool NoStagedCopyLeft(const std::string& tmp) {
  auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    bool left = false;
    for (const auto& e : fs::directory_iterator(tmp)) {
      left |= e.path().filename().string().starts_with("ardun-uninstall-");
    }
    if (!left) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(UninstallHome, ProgramExitCodesInATemporaryHome) {
  // The user's data lies under ~/.config while the scratch folder lies under ~/.local/share, so
  // one can go without touching the other. The test where both are the same folder comes last.
  const std::string data = home_ + "/.config/" + std::string(platform::AppName());
  fs::create_directories(data);
  WriteFile(data + "/ardun.db", "db");

  // No core: 3, with the log line.
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"-s"}), 3);
  EXPECT_TRUE(ReadFile(p_.log).ends_with(" uninstall: Ardun is not installed\n"));

  // A core that finishes: 0; the scratch folder goes, the data folder stays,
  // and the data is kept unless "/keepdata=0" asks otherwise.
  Core(p_.programs, "echo 'done|100|ok' > \"$S\"");
  // "no" is not "0", so the data is kept: the core is handed /KEEPDATA=1. The value is translated,
  // not passed through.
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"/S", "/keepdata=no"}), 0);
  EXPECT_EQ(ReadFile(root_ + "/core-args"), "/S /KEEPDATA=1 /STATUS\n");
  EXPECT_FALSE(fs::exists(p_.scratch));
  EXPECT_TRUE(fs::exists(data + "/ardun.db"));
  // The fake core does not remove itself, so it can serve this second run. The core receives "/S"
  // whichever spelling of the silent flag was used.
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"--silent", "/KEEPDATA=0"}), 0);
  EXPECT_EQ(ReadFile(root_ + "/core-args"), "/S /KEEPDATA=0 /STATUS\n");

  // A core reporting an error: 2, and the scratch folder (with the log) stays.
  Core(p_.programs, "echo 'error|20|cannot remove files' > \"$S\"");
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"-s"}), 2);
  EXPECT_TRUE(ReadFile(p_.log).ends_with(" uninstall: cannot remove files\n"));

  // Window mode: the first start hands over to its copy and ends with 0 at once.
  Core(p_.programs, "exit 0");
  // The file left by the silent runs would end the wait below before the copy has started its
  // core.
  fs::remove(root_ + "/core-args");
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {}), 0);
  auto until = std::chrono::steady_clock::now() + 30s;
  // The exit code came from the first start, which does not wait for its copy, so the core may run
  // some time later.
  while (!fs::exists(root_ + "/core-args") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ReadFile(root_ + "/core-args"), "\n");  // the classic run takes no arguments

  // Every temporary copy removed itself.
  EXPECT_TRUE(NoStagedCopyLeft(tmp_));
}

TEST_F(UninstallHome, TheBuiltInCoreRemovesOnlyWhatTheInstallationPut) {
  const std::string app(platform::AppName());
  const std::string config = home_ + "/.config";
  auto install = [&] {
    fs::create_directories(p_.programs);
    // The real program under the name "uninst-core" takes the part of the core here, so this test
    // covers the actual removal and not a script's pretence of it.
    fs::copy_file(UNINSTALL_PROGRAM, p_.programs + "/uninst-core",
                  fs::copy_options::overwrite_existing);
    WriteFile(p_.programs + "/ardunai", "program");
    WriteFile(config + "/autostart/" + app + ".desktop", "[Desktop Entry]");
    WriteFile(p_.local + "/applications/" + app + ".desktop", "[Desktop Entry]");
    WriteFile(p_.local + "/icons/hicolor/48x48/apps/" + app + ".png", "png");
    WriteFile(p_.local + "/icons/" + app + "/cursors/left_ptr", "cursor");
    WriteFile(config + "/" + app + "/ardun.db", "db");
  };
  // What other programs keep beside ours.
  WriteFile(config + "/autostart/other.desktop", "x");
  WriteFile(p_.local + "/applications/other.desktop", "x");
  WriteFile(p_.local + "/icons/hicolor/48x48/apps/other.png", "x");
  WriteFile(p_.local + "/Programs/Other/keep", "x");

  install();
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"-s"}), 0);
  // The program folder itself goes, while its parent "Programs" must stay because of "Other/keep".
  EXPECT_FALSE(fs::exists(p_.programs));
  EXPECT_FALSE(fs::exists(config + "/autostart/" + app + ".desktop"));
  EXPECT_FALSE(fs::exists(p_.local + "/applications/" + app + ".desktop"));
  EXPECT_FALSE(fs::exists(p_.local + "/icons/hicolor/48x48/apps/" + app + ".png"));
  EXPECT_FALSE(fs::exists(p_.local + "/icons/" + app));
  EXPECT_FALSE(fs::exists(p_.scratch));
  // No "/keepdata=" was given, and keeping the data is the default.
  EXPECT_EQ(ReadFile(config + "/" + app + "/ardun.db"), "db");
  for (const std::string& f :
       {config + "/autostart/other.desktop", p_.local + "/applications/other.desktop",
        p_.local + "/icons/hicolor/48x48/apps/other.png", p_.local + "/Programs/Other/keep"}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }

  // The first run removed the installation, so it is laid out again before the run that also takes
  // the data.
  install();
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"-s", "/keepdata=0"}), 0);
  EXPECT_FALSE(fs::exists(config + "/" + app));
  EXPECT_TRUE(fs::exists(config + "/autostart/other.desktop"));
  EXPECT_TRUE(NoStagedCopyLeft(tmp_));
}

// A program folder the user chose and shares with files of their own: only
// what the installation put there goes, and a folder Ardun cannot recognise
// is left alone with a log line saying so.
TEST_F(UninstallHome, ARecordedFolderKeepsTheUsersOwnFiles) {
  const std::string bin = home_ + "/bin";
  // With neither a list nor a known program beside the core, the folder is not recognised: code 2,
  // and even the core stays. In the third case the list also holds lines that must not be
  // followed: one climbing out of the folder, an absolute path, and "lib/../my-own-script.sh",
  // which resolves to the user's own script. The folders "lib" and "share" go once their listed
  // files are gone, and so does the list itself.
  struct Case {
    const char* name;
    std::vector<std::string> installed;  // files the installation put there
    const char* manifest;                // install-manifest.txt, nullptr for none
    int code;
    std::vector<std::string> gone, kept;  // relative to the folder
  } cases[] = {
      {"no list and no program beside the core", {}, nullptr, 2, {}, {"uninst-core"}},
      {"the fixed layout of a build",
       {"ardunai", "ardununinstall"},
       nullptr,
       0,
       {"uninst-core", "ardunai", "ardununinstall"},
       {}},
      {"the installation's list",
       {"ardunai", "lib/libardun.so", "share/ardun/page.html"},
       "# installed files\nuninst-core\nardunai\nlib/libardun.so\nshare/ardun/page.html\n"
       "share/ardun/\n../important-notes.txt\n/etc/passwd\nlib/../my-own-script.sh\n",
       0,
       {"uninst-core", "ardunai", "lib", "share", "install-manifest.txt"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared for each case: copy_file below fails when its target exists, and a
    // log from an earlier case would satisfy the search for the message.
    fs::remove_all(bin);
    fs::remove_all(p_.scratch);
    WriteFile(bin + "/my-own-script.sh", "#!/bin/sh\necho mine\n");
    WriteFile(bin + "/important-notes.txt", "notes");
    // "shared" begins like the installation's "share", so matching names by their beginning would
    // take the user's folder too.
    WriteFile(bin + "/shared/notes.txt", "a folder of the user's");
    fs::copy_file(UNINSTALL_PROGRAM, bin + "/uninst-core");
    for (const std::string& f : c.installed) WriteFile(bin + "/" + f, "installed");
    if (c.manifest != nullptr) WriteFile(bin + "/install-manifest.txt", c.manifest);
    // The record lies in the scratch folder, so it has to be written after that folder was
    // cleared.
    WriteFile(p_.registry, bin + "\n");

    EXPECT_EQ(RunProgram(root_, home_, tmp_, {"-s"}), c.code);
    for (const std::string& f : {"my-own-script.sh", "important-notes.txt", "shared/notes.txt"}) {
      EXPECT_TRUE(fs::exists(bin + "/" + f)) << f;
    }
    EXPECT_EQ(ReadFile(bin + "/important-notes.txt"), "notes");
    for (const std::string& f : c.gone) EXPECT_FALSE(fs::exists(bin + "/" + f)) << f;
    for (const std::string& f : c.kept) EXPECT_TRUE(fs::exists(bin + "/" + f)) << f;
    // The message is looked for anywhere in the log, since further text may follow the part quoted
    // here.
    if (c.code == 2) {
      EXPECT_NE(ReadFile(p_.log).find("uninstall: The program folder " + bin +
                                      " was left as it is"),
                std::string::npos)
          << ReadFile(p_.log);
    }
  }
  EXPECT_TRUE(NoStagedCopyLeft(tmp_));
}

// The whole default folder goes once the installation's files are gone.
TEST(UninstallProgramFiles, AnEmptiedFolderGoesAndTheDataFolderInsideItStays) {
  char tmpl[] = "/tmp/uninstall_files.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = std::string(tmpl) + "/Ardun AI";
  WriteFile(dir + "/uninst-core", "core");
  WriteFile(dir + "/ardunai", "program");
  auto out = removeProgramFiles(dir, "");
  ASSERT_TRUE(out) << out.error().message();
  // "ardunai" beside the core is enough to recognise the folder without a list.
  EXPECT_TRUE(out->recognised);
  EXPECT_EQ(out->kept, 0);
  EXPECT_FALSE(fs::exists(dir));

  // A list naming the data folder, or a folder above it, never removes it.
  WriteFile(dir + "/uninst-core", "core");
  WriteFile(dir + "/data/ardun.db", "db");
  // The list names the data folder and the file in it, and both entries must be passed over
  // because the second argument below marks that folder as the user's data.
  WriteFile(dir + "/install-manifest.txt", "uninst-core\ndata\ndata/ardun.db\n");
  out = removeProgramFiles(dir, dir + "/data");
  ASSERT_TRUE(out);
  EXPECT_EQ(ReadFile(dir + "/data/ardun.db"), "db");
  EXPECT_FALSE(fs::exists(dir + "/uninst-core"));
  // The core is gone and "data" remains, which counts as one although the list named two paths in
  // it.
  EXPECT_EQ(out->kept, 1);
  fs::remove_all(tmpl);
}

// "Keep my data" with XDG_CONFIG_HOME equal to XDG_DATA_HOME: the scratch
// folder the uninstaller removes afterwards is then the data folder itself.
TEST_F(UninstallHome, KeepMyDataWhenTheConfigAndDataFoldersAreOne) {
  const std::string xdg = home_ + "/xdg";
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + xdg, "XDG_DATA_HOME=" + xdg};
  const std::string data = xdg + "/" + std::string(platform::AppName());
  // Core writes p_.status into its script, so these must be set before it is called.
  p_.local = xdg;
  p_.scratch = data;
  p_.setup = data + "/setup";
  p_.status = p_.setup + "/uninstall-status.txt";
  p_.programs = xdg + "/Programs/Ardun AI";
  Core(p_.programs, "echo 'done|100|ok' > \"$S\"");
  WriteFile(data + "/ardun.db", "db");
  WriteFile(data + "/memory/notes.md", "remember");

  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"-s"}, env), 0);
  EXPECT_EQ(ReadFile(data + "/ardun.db"), "db");
  EXPECT_EQ(ReadFile(data + "/memory/notes.md"), "remember");
  // The folder survives because it holds the data, so the uninstaller's files have to be removed
  // from it one by one.
  EXPECT_FALSE(fs::exists(p_.setup));  // the uninstaller's own files went

  // Asked to remove the data, the scratch folder goes with it.
  EXPECT_EQ(RunProgram(root_, home_, tmp_, {"-s", "/keepdata=0"}, env), 0);
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(NoStagedCopyLeft(tmp_));
}

}  // namespace
}  // namespace ardun::uninstall
