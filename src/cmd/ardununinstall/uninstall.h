// The uninstaller's run: the program `ardununinstall` finds the installation's
// core uninstaller ("uninst-core" in the program folder), starts it, follows
// its progress through "uninstall-status.txt" and reports the result as its
// exit code, silently or through the classic interface. Because the core
// removes the program folder, and with it this program's own file, the first
// start copies itself into a fresh "ardun-uninstall-" folder in the temporary
// folder and lets the copy do the work; the copy has that folder removed by a
// detached /bin/sh as it exits.
//
// Exit codes: 0 success (or the window closed), 1 the core failed to start or
// a silent run passed its deadline, 2 the core reported "error", 3 no core
// found, otherwise the core's own exit code.
//
// Everything here runs on the one main thread of a short-lived process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace ardun::uninstall {

inline constexpr std::string_view kVersion = "1.2.2";
// The core uninstaller's file name inside the program folder.
inline constexpr std::string_view kCoreName = "uninst-core";
// The name the temporary copy runs under.
inline constexpr std::string_view kCopyName = "ardununinstall";
inline constexpr std::string_view kStagePrefix = "ardun-uninstall-";

struct Mode {
  bool silent = false;  // "-s", "/s" or "--silent", any case
  bool staged = false;  // "--staged": this process is the temporary copy
};
Mode parseArgs(const std::vector<std::string>& args);

// The lower-cased value after the first argument beginning "/keepdata=" (any
// case), and whether there was one.
std::pair<std::string, bool> keepDataFlag(const std::vector<std::string>& args);

// One line of the status file: "stage|percent|text".
struct StatusLine {
  std::string stage;  // empty when no line counted
  int percent = 0;
  std::string text;
};
// The last line of `bytes` with three fields and a whole number in the middle.
StatusLine parseStatus(std::string_view bytes);

// The places the run uses, from the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share; the counterpart of the per-user local application data).
struct Paths {
  std::string local;     // the user's data folder
  std::string scratch;   // local/ArdunAI: removed after a successful uninstall
  std::string setup;     // scratch/setup
  std::string status;    // setup/uninstall-status.txt
  std::string log;       // setup/uninstall-error.log
  std::string registry;  // scratch/install-dir: the recorded program folder (first line)
  std::string programs;  // local/Programs/Ardun AI: the default program folder
};
Result<Paths> paths();

// The core in the recorded program folder, else in the default one; "" when
// neither holds one.
std::string findCore(const Paths& p);

// Appends "TIME MESSAGE\n" (RFC 3339 local time) to the log, creating the
// setup folder; failures are dropped.
void writeLog(const Paths& p, std::string_view message);

// Removes the scratch folder, up to 10 attempts 300 ms apart. When the user
// keeps their data and the scratch folder is (or holds) the data folder, only
// the uninstaller's own files in it go: the status file, the log, the
// recorded program folder and the emptied setup folder.
void removeScratch(const Paths& p, bool keep_data);

// Runs the core in its own folder and waits without a limit: 0 for a clean
// exit, its exit code otherwise, 1 when it failed to start.
int runCore(const std::string& core, const std::vector<std::string>& args, bool hidden);

struct WaitLimits {
  std::chrono::milliseconds deadline = std::chrono::seconds(900);
  std::chrono::milliseconds grace = std::chrono::seconds(4);
  std::chrono::milliseconds poll = std::chrono::milliseconds(200);
};
// The silent run: deletes the status file, starts the core and watches the
// status file and the core's exit (see the exit codes above).
int runCoreWait(const Paths& p, const std::string& core, const std::vector<std::string>& args,
                bool hidden, WaitLimits limits = {});

// The detached clean-up of a temporary copy's folder, or nullopt when `folder`
// is not such a folder (empty, another last element, or a path holding ', ",
// ` or $). The folder is passed as an argument, never inside the script.
std::optional<platform::Command> cleanupCommand(std::string_view folder);

// The whole run; returns the process's exit code. `exe` is this program's
// file ("" asks the system).
int Run(const std::vector<std::string>& args);

}  // namespace ardun::uninstall
