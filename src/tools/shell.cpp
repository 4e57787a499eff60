#include "tools/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "platform/process.h"
#include "security/command.h"
#include "security/paths.h"

extern char** environ;

namespace ardun::tools {
namespace {

using std::chrono::steady_clock;

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Reads what `fd` holds now into `buf`; false at end of file.
bool ReadAvailable(int fd, LimitedBuffer& buf) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.Write(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file, or a pipe that can no longer be read
  }
}

}  // namespace

size_t LimitedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (buf_.size() < max_) buf_.append(bytes.substr(0, max_ - buf_.size()));
  return bytes.size();
}

std::string LimitedBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

ardun::Result<ShellOutcome> RunShell(const Context& ctx, std::string_view command,
                                     const std::vector<std::string>& values,
                                     std::string_view folder, std::chrono::milliseconds deadline) {
  Context run = ctx.WithTimeout(deadline);
  // The outer shell points its standard error at the one output pipe and then
  // becomes the user's shell, so both streams share a pipe and interleave in
  // exactly the order they were written, and the process keeps its pid (the
  // process group that the deadline kills).
  // The values follow as the user's shell's own positional parameters.
  platform::Command cmd =
      platform::ShellCommand("c=$1; shift; exec /bin/sh -c \"$c\" sh \"$@\" 2>&1");
  cmd.argv.push_back("sh");
  cmd.argv.emplace_back(command);
  cmd.argv.insert(cmd.argv.end(), values.begin(), values.end());
  cmd.env = security::ScrubEnv(ProcessEnv());
  cmd.dir = std::string(folder);
  platform::Child child = TRY(platform::Child::Start(cmd, platform::Stdio{.out = true}));
  const pid_t group = child.pid();
  const int fd = child.stdout_fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  LimitedBuffer buf(kShellOutputLimit);
  std::optional<int> code;
  std::optional<steady_clock::time_point> exited_at;
  bool eof = false;
  for (;;) {
    if (run.Done()) {
      // Kill the whole group; once the shell itself was reaped the child
      // object no longer knows it, so signal the group directly.
      if (code)
        ::kill(-group, SIGKILL);
      else
        platform::KillTree(child);
      (void)child.Wait();
      if (!eof) ReadAvailable(fd, buf);
      ShellOutcome out;
      out.run.output = buf.String() + "\n(timed out)";
      out.run.exit_code = -1;
      out.error = run.Err().error();
      return out;
    }
    if (!code && (code = child.TryWait())) exited_at = steady_clock::now();
    // A background child may keep the pipe open after the shell has exited:
    // read on for a short grace only. The exit code stays the shell's own.
    if (code && (eof || steady_clock::now() - *exited_at >= kShellPipeGrace)) break;
    if (eof) {
      run.WaitFor(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready > 0) eof = !ReadAvailable(fd, buf);
  }
  ShellOutcome out;
  out.run.output = buf.String();
  out.run.exit_code = *code;
  return out;
}

std::vector<std::string> ShellValues(const Args& a) {
  std::vector<std::string> out;
  auto it = a.values().find("values");
  if (it == a.values().end() || !it->is_array()) return out;
  for (const Json& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

Tool ShellTool(const Env& env, std::chrono::milliseconds deadline) {
  Tool t;
  t.name = "shell.exec";
  t.category = "system";
  t.risk = "high";
  t.description =
      "Run a shell command (PowerShell on Windows, sh on macOS/Linux). Always asks first.";
  t.params = {{"command", "command line"},
              {"cwd", "working folder (optional)"},
              {"values", "texts passed as $1, $2, … (optional)"}};
  t.handler = [roots = env.roots, deadline](const Context& ctx, const Args& a) -> Outcome {
    std::string command(text::TrimSpace(a.Str("command")));
    if (command.empty()) return Error("empty command");
    TRY(security::CheckCommand(command));
    std::string folder;
    if (std::string cwd = a.Str("cwd"); !cwd.empty())
      folder = TRY(security::SafePath(cwd, roots ? roots() : std::vector<std::string>{}));
    ShellOutcome ran = TRY(RunShell(ctx, command, ShellValues(a), folder, deadline));
    Result r;
    r.ok = ran.run.exit_code == 0;
    r.output = "exit " + std::to_string(ran.run.exit_code) + "\n" + ran.run.output;
    r.data = Json{{"exitCode", ran.run.exit_code}};
    return r;
  };
  // The card shows the script and, each on a line of its own, the values it
  // will get, so what runs is what the user approves (and a grant for good
  // covers only these values).
  t.describe = [](const Args& a) {
    std::string target = a.Str("command");
    const std::vector<std::string> values = ShellValues(a);
    for (size_t i = 0; i < values.size(); ++i) {
      target += "\n$" + std::to_string(i + 1) + " = " +
                Json(values[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return Description{"Run command", target};
  };
  return t;
}

}  // namespace ardun::tools
