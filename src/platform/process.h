// Child processes: started from an argument vector (never a shell string), with
// an explicit environment and pipes. Every child leads a process group of its
// own, so `KillTree` ends it together with everything it started.
//
// A `Child` is owned by one caller at a time; the free functions are safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardun::platform {

// A prepared, not yet started, command.
struct Command {
  // argv[0] is the program: a path, or a name looked up on PATH (the PATH of
  // `env` when given). Must not be empty.
  std::vector<std::string> argv;
  // NAME=VALUE entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty keeps the current one.
  std::string dir;
  // Servers the program starts die with it (SIGKILL when the program ends).
  bool die_with_parent = false;
  // Set by HideWindow. Linux children have no console window to hide, so this
  // changes nothing; it is kept so callers read the same on every platform.
  bool hidden = false;
};

// Marks `cmd` as a background child without a window of its own (a no-op here).
void HideWindow(Command& cmd);

// A hidden command that runs `script` with "/bin/sh -c".
Command ShellCommand(std::string_view script);

// Which standard streams get a pipe; the others read from / write to /dev/null.
struct Stdio {
  bool in = false;
  bool out = false;
  bool err = false;
};

// A started child process. Move-only. Destroying a child that was neither
// waited for nor detached kills its process group and reaps it, so no child
// outlives its owner by accident.
class Child {
 public:
  // Starts `cmd`. Fails with "start NAME: REASON" when the program cannot be
  // found or run.
  static Result<Child> Start(const Command& cmd, Stdio stdio = {});

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id (also the id of its process group); 0 when not started.
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Pipe ends owned by the child object; -1 when not piped or closed.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void CloseStdin();

  // Waits for the process to end. Returns its exit code, or 128 + the signal
  // number when a signal ended it. A second call returns the same answer.
  Result<int> Wait();
  // The exit code when the process has ended, nullopt while it runs.
  std::optional<int> TryWait();

  // Gives up ownership: the process keeps running and is reaped in the
  // background when it ends.
  void Detach();

 private:
  friend void KillTree(Child& child);
  void CloseFds();
  pid_t pid_ = 0;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1, out_ = -1, err_ = -1;
};

// Ends the child's process group (the child and everything it started) with
// SIGKILL; falls back to the child alone. Never reports; does not reap (call Wait).
void KillTree(Child& child);

// What `RunCommand` collected.
struct RunResult {
  int exit_code = 0;       // as Child::Wait
  bool timed_out = false;  // killed at the time limit
  std::string out;
  std::string err;
};

// Starts `cmd`, writes `input` to its standard input, collects standard output
// and error (each cut at `max_output` bytes; the rest is read and dropped) and
// waits for it. At the time limit, or when `ctx` ends, the process tree is
// killed: a timeout comes back as a result with `timed_out`, a cancellation as
// the context's error. A program that cannot start is an error.
Result<RunResult> RunCommand(const Context& ctx, const Command& cmd,
                             std::chrono::milliseconds timeout, std::string_view input = {},
                             size_t max_output = 4 << 20);

// write(2) to a pipe whose reader may be gone, without raising SIGPIPE in this
// process: the signal is blocked for the calling thread and a pending one
// consumed. Returns what write returned (errno EPIPE when the reader is gone).
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n);

// Full path of the program `name` on PATH (`path` is the PATH text to search;
// nullopt uses this process's PATH), or "NAME: executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name,
                             std::optional<std::string_view> path = std::nullopt);

}  // namespace ardun::platform
