/*
 * Runs the uninstallation from a temporary copy of the program, so that the installed files can go
 * while it works. Run first starts that copy with "--staged"; the copy then finds the core
 * uninstaller, starts it as a child process and turns the outcome into an exit code. In silent
 * mode the two talk through the status file: the core appends lines and runCoreWait polls them. In
 * window mode runUI takes over, with a plain run of the core as fallback. On its way out a staged
 * copy leaves a detached shell behind that deletes the copy's folder.
 */
#include "cmd/ardununinstall/uninstall.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "cmd/ardununinstall/window.h"
#include "platform/datadir.h"

namespace ardun::uninstall {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// `ok` tells only whether the file could be opened; an empty file gives "" with `ok` true, a
// missing one "" with `ok` false.
std::string readAll(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// stat follows links, so a core that is a link to the uninstaller counts as a file too.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when `outer` is `inner` or a folder above it, compared in canonical
// form; true as well when either cannot be resolved.
bool uninstHolds(const std::string& outer, const std::string& inner) {
  std::error_code ec;
  const fs::path o = fs::weakly_canonical(outer, ec);
  if (ec || o.empty()) return true;
  const fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) return true;
  auto [oi, ii] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
  // Whole path names are compared, not characters: "/a/b" holds "/a/b/c" but not "/a/bc". The
  // second test covers an `outer` ending in a slash, whose last path element is empty.
  return oi == o.end() || (std::next(oi) == o.end() && oi->empty());
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// A relative TMPDIR is ignored, since the result is also used by processes with another working
// directory.
std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] == '/' ? t : "/tmp";
}

// The running program's file.
Result<std::string> selfPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("cannot find this program's file: " + ec.message());
  return p.string();
}

// The folder of the running program, or the temporary folder.
std::string exeDir() {
  auto self = selfPath();
  if (!self || self->empty()) return tempDir();
  return folderOf(*self);
}

Status copyFile(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error("copy " + source + ": " + ec.message());
  // Replaces the copied mode bits, so the copy can be executed by its owner whatever mode the
  // source had.
  fs::permissions(target, fs::perms::owner_all, ec);
  if (ec) return Error("copy " + source + ": " + ec.message());
  return Ok();
}

// Makes and starts the temporary copy with the same arguments and "--staged".
Result<platform::Child> stageSelf(const std::vector<std::string>& args) {
  std::string self = TRY(selfPath());
  std::random_device rd;
  std::string dir;
  for (int attempt = 0;; ++attempt) {
    dir = tempDir() + "/" + std::string(kStagePrefix) + std::to_string(rd() % 1000000000u);
    // mkdir fails on an existing name, so the folder is always a new one of this run. Only a name
    // already taken leads to another try; any other error ends the loop at once.
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 20) {
      return Error("mkdir " + dir + ": " + std::strerror(errno));
    }
  }
  const std::string copy = dir + "/" + std::string(kCopyName);
  if (auto c = copyFile(self, copy); !c) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return c.error();
  }
  platform::Command cmd;
  cmd.argv.push_back(copy);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // Tells the copy not to stage itself again; without it each copy would start another.
  cmd.argv.push_back("--staged");
  cmd.dir = dir;
  auto child = platform::Child::Start(cmd);
  if (!child) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return child.error();
  }
  return std::move(*child);
}

void scheduleCleanup(const std::string& folder) {
  // No command means the folder was refused by cleanupCommand, and it then stays.
  auto cmd = cleanupCommand(folder);
  if (!cmd) return;
  auto child = platform::Child::Start(*cmd);
  if (child) child->Detach();
}

platform::Command coreCommand(const std::string& core, const std::vector<std::string>& args,
                              bool hidden) {
  platform::Command cmd;
  // The full path matters: the started program recognises its role as the core by the file name in
  // argv[0] and takes the program folder from the same path.
  cmd.argv.push_back(core);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = folderOf(core);
  if (hidden) platform::HideWindow(cmd);
  return cmd;
}

}  // namespace

Mode parseArgs(const std::vector<std::string>& args) {
  Mode m;
  for (const std::string& a : args) {
    const std::string low = text::AsciiLower(a);
    if (low == "-s" || low == "/s" || low == "--silent") m.silent = true;
    if (low == "--staged") m.staged = true;
  }
  return m;
}

// The first match wins and its value comes back in lower case: "/KEEPDATA=0" gives {"0", true}.
// The flag tells an empty value from a missing argument.
std::pair<std::string, bool> keepDataFlag(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    const std::string low = text::AsciiLower(a);
    if (low.starts_with("/keepdata=")) return {low.substr(10), true};
  }
  return {"", false};
}

// The last well-formed line wins, and malformed ones are skipped without clearing what an earlier
// line set. For example "progress|30|a|b" gives stage "progress", percent 30 and text "a|b", as
// only the first two bars separate fields.
StatusLine parseStatus(std::string_view bytes) {
  StatusLine out;
  size_t pos = 0;
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = text::TrimSpace(bytes.substr(pos, nl - pos));
    pos = nl + 1;
    size_t a = line.find('|');
    if (a == std::string_view::npos) continue;
    size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view num = text::TrimSpace(line.substr(a + 1, b - a - 1));
    // from_chars does not accept a leading plus sign, so it is dropped first.
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
    if (num.empty() || ec != std::errc() || end != num.data() + num.size()) continue;
    out.stage = std::string(line.substr(0, a));
    out.percent = value;
    out.text = std::string(text::TrimSpace(line.substr(b + 1)));
  }
  return out;
}

// Everything but `programs` lies below `scratch`, so removing that folder takes the status file,
// the log and the recorded install folder with it.
Result<Paths> paths() {
  Paths p;
  p.local = TRY(platform::DataHome());
  p.scratch = p.local + "/" + std::string(platform::AppName());
  p.setup = p.scratch + "/setup";
  p.status = p.setup + "/uninstall-status.txt";
  p.log = p.setup + "/uninstall-error.log";
  p.registry = p.scratch + "/install-dir";
  p.programs = p.local + "/Programs/Ardun AI";
  return p;
}

// The folder recorded on the first line of the registry file is tried before the default one. A
// stale record does no harm, because a folder counts only when the core is really in it. Returns
// "" when neither has it.
std::string findCore(const Paths& p) {
  std::vector<std::string> candidates;
  bool ok = false;
  std::string recorded = readAll(p.registry, &ok);
  recorded = std::string(text::TrimSpace(recorded.substr(0, recorded.find('\n'))));
  if (ok && !recorded.empty()) candidates.push_back(recorded);
  candidates.push_back(p.programs);
  for (const std::string& dir : candidates) {
    const std::string core = dir + "/" + std::string(kCoreName);
    if (isFile(core)) return core;
  }
  return "";
}

void writeLog(const Paths& p, std::string_view message) {
  std::error_code ec;
  fs::create_directories(p.setup, ec);
  int fd = ::open(p.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string stamp = buf;
  // strftime writes the zone as "+0200"; the colon makes it "+02:00".
  if (stamp.size() >= 5) stamp.insert(stamp.size() - 2, ":");
  std::string line = stamp + " " + std::string(message) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void removeScratch(const Paths& p, bool keep_data) {
  if (keep_data) {
    // With XDG_CONFIG_HOME and XDG_DATA_HOME alike the scratch folder is the
    // data folder itself: then only the uninstaller's own files in it go.
    auto data = platform::DataDir();
    // An unknown data folder is treated like a shared one, so nothing is removed wholesale when in
    // doubt.
    if (!data || uninstHolds(p.scratch, *data)) {
      for (const std::string& f : {p.status, p.log, p.registry}) ::unlink(f.c_str());
      ::rmdir(p.setup.c_str());
      return;
    }
  }
  // Tries for about three seconds in all, since a process that is just ending may still write
  // here. A folder that is already gone counts as success.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(p.scratch, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

int runCore(const std::string& core, const std::vector<std::string>& args, bool hidden) {
  auto child = platform::Child::Start(coreCommand(core, args, hidden));
  if (!child) return 1;
  auto code = child->Wait();
  return code ? *code : 1;
}

// Returns 0 on "done", 2 on "error", the core's own exit code when it ended without either, and 1
// when it could not start or the deadline passed. The old status file must go first: the core only
// appends, and a "done" from an earlier run would end the wait at once.
int runCoreWait(const Paths& p, const std::string& core, const std::vector<std::string>& args,
                bool hidden, WaitLimits limits) {
  ::unlink(p.status.c_str());
  auto child = platform::Child::Start(coreCommand(core, args, hidden));
  if (!child) return 1;
  const auto deadline = Steady::now() + limits.deadline;
  std::optional<int> exit_code;
  Steady::time_point exited{};
  while (Steady::now() < deadline) {
    bool ok = false;
    std::string bytes = readAll(p.status, &ok);
    StatusLine st = ok ? parseStatus(bytes) : StatusLine{};
    if (st.stage == "done") return 0;
    if (st.stage == "error") {
      if (!st.text.empty()) writeLog(p, "uninstall: " + st.text);
      return 2;
    }
    // The file is read before this test in each pass, so a final line written just before the exit
    // still decides. Only after `grace` without one does the exit code count.
    if (exit_code && Steady::now() - exited > limits.grace) return *exit_code;
    if (exit_code) {
      std::this_thread::sleep_for(limits.poll);
      continue;
    }
    // Wait up to one poll for the exit, in short steps, and start the next
    // pass at once when it comes.
    const auto until = Steady::now() + limits.poll;
    while (Steady::now() < until) {
      if (auto c = child->TryWait()) {
        exit_code = *c;
        exited = Steady::now();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  writeLog(p, "uninstall: timed out");
  // The core keeps running on its own.
  child->Detach();
  return 1;
}

// Gives a command only for a folder whose last name starts with kStagePrefix, so no other folder
// is handed to "rm -rf". Trailing slashes are ignored: "/x/y//" is judged by "y".
std::optional<platform::Command> cleanupCommand(std::string_view folder) {
  if (folder.empty()) return std::nullopt;
  std::string_view last = folder;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last = last.substr(slash + 1);
  }
  if (!last.starts_with(kStagePrefix)) return std::nullopt;
  if (folder.find_first_of("'\"`$") != std::string_view::npos) return std::nullopt;
  platform::Command cmd;
  // The first sleep gives this process time to end; then up to 20 tries follow, half a second
  // apart. "sh" fills $0, which makes the folder $1 instead of part of the script text.
  cmd.argv = {"/bin/sh", "-c",
              "sleep 2; i=0; while [ $i -lt 20 ]; do rm -rf -- \"$1\"; "
              "[ -e \"$1\" ] || break; sleep 0.5; i=$((i+1)); done",
              "sh", std::string(folder)};
  // Keeps the shell from standing in the very folder it deletes.
  cmd.dir = tempDir();
  platform::HideWindow(cmd);
  return cmd;
}

int Run(const std::vector<std::string>& args) {
  const Mode mode = parseArgs(args);
  auto where = paths();
  if (!where) return 1;
  const Paths& p = *where;
  bool staged_here = mode.staged;

  if (!mode.staged) {
    auto copy = stageSelf(args);
    if (copy) {
      // With a window the caller gets 0 as soon as the copy runs; a silent caller waits, because
      // the exit code is its only answer.
      if (!mode.silent) {
        copy->Detach();
        return 0;
      }
      auto code = copy->Wait();
      return code ? *code : 1;
    }
    // Without a copy the run goes on from the installed file. `staged_here` stays false, so
    // exitStaged schedules no deletion of the program's own folder.
    writeLog(p, "stage: " + copy.error().message());
  }

  const std::string own = exeDir();
  auto exitStaged = [&](int code) {
    if (staged_here) scheduleCleanup(own);
    return code;
  };
  const std::string core = findCore(p);

  if (mode.silent) {
    if (core.empty()) {
      writeLog(p, "uninstall: Ardun is not installed");
      return exitStaged(3);
    }
    auto [value, found] = keepDataFlag(args);
    // Data goes only on an explicit "0"; a missing flag or any other value keeps it.
    const bool remove_data = found && value == "0";
    int code =
        runCoreWait(p, core, {"/S", remove_data ? "/KEEPDATA=0" : "/KEEPDATA=1", "/STATUS"}, true);
    // After a failure the scratch folder stays, and with it the log that tells why.
    if (code == 0) removeScratch(p, !remove_data);
    return exitStaged(code);
  }

  // Window mode: the farewell window, unless the classic interface is asked
  // for; a window that cannot run (no display, no web view) falls back to it.
  const char* force = std::getenv("ARDUN_UNINSTALL_FORCE_CLASSIC");
  if (force == nullptr || std::string_view(force) != "1") {
    UIOptions ui;
    ui.profile_dir = own + "/webview";
    if (const char* site = std::getenv("ARDUN_SITE"); site != nullptr && *site != '\0') {
      ui.site = site;
    }
    Status shown = runUI(p, ui);
    if (shown) return exitStaged(0);
    writeLog(p, "ui: " + shown.error().message());
  }
  if (core.empty()) return exitStaged(3);
  // Started without arguments, the core keeps the data folder and writes no status, so its exit
  // code is the whole result.
  return exitStaged(runCore(core, {}, false));
}

}  // namespace ardun::uninstall
