// The shell tool ("shell.exec"): runs one command line with /bin/sh in a
// process group of its own, with an environment stripped of credentials,
// standard output and error captured together up to a cap, and the whole
// group killed at the deadline or when the caller cancels.
//
// Several runs may go on at once; each owns its child, buffer and pipes.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/builtins.h"
#include "tools/tool.h"

namespace ardun::tools {

inline constexpr size_t kShellOutputLimit = 65536;  // bytes of stdout and stderr together
inline constexpr std::chrono::seconds kShellDeadline{90};
// How long the pipes are still read after the shell itself has exited (a
// background child may hold them open).
inline constexpr std::chrono::seconds kShellPipeGrace{2};

// An output sink that keeps at most `max` bytes and silently accepts the rest,
// so a talkative child is never blocked or failed by the cap. Thread-safe.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max) : max_(max) {}
  // Keeps what fits; always reports every byte as written.
  size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
  size_t max_;
};

// What one run gave back.
struct ShellRun {
  std::string output;  // stdout and stderr interleaved in the order written
  int exit_code = -1;  // the shell's own exit code (128 + N after signal N); -1 when killed
};

// Runs `command` with "/bin/sh -c" (its positional parameters $1, $2, … are
// `values`) in `folder` (empty: this process's current
// folder) under `deadline`. At the deadline or when `ctx` ends, the command's
// whole process group is killed and the answer is the output so far followed
// by "\n(timed out)", exit code -1, together with the context's error. A
// command that cannot be started is an error without a run.
struct ShellOutcome {
  ShellRun run;
  std::optional<Error> error;  // set when the run timed out or was cancelled
};
ardun::Result<ShellOutcome> RunShell(const Context& ctx, std::string_view command,
                                     const std::vector<std::string>& values,
                                     std::string_view folder, std::chrono::milliseconds deadline);

// The "values" argument of a "shell.exec" call: a list of texts, or none.
std::vector<std::string> ShellValues(const Args& a);

// The "shell.exec" tool bound to `env` (its roots). `deadline` is the per-run
// limit; only tests pass anything but kShellDeadline.
Tool ShellTool(const Env& env, std::chrono::milliseconds deadline = kShellDeadline);

}  // namespace ardun::tools
