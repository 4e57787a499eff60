/*
 * Starts child processes and runs them to completion. `Child::Start` checks the command, resolves
 * the program and gathers strings and pointer arrays in a `Prepared`, which `ForkExec` turns into
 * a process, either on the calling thread or, for children that must die with the program, on the
 * `Spawner` thread. The resulting `Child` owns the pid and the parent's pipe ends until it is
 * waited for, detached or destroyed; `reaped_` keeps a pid from being waited for or signalled once
 * the kernel may reuse it. `RunCommand` sits on top and serves all three pipes from one poll loop
 * under a deadline.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace ardun::platform {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first matching entry wins. The character after the name must be '=', so "PATH" does not
// match "PATHX=1"; "PATH=" yields an empty string, not nullopt.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Everything the forked child touches is prepared before fork: after fork only
// async-signal-safe calls may run in a multi-threaded program.
struct Prepared {
  std::string path;
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  // `argv` and `envp` point into the strings of the two stores, so the stores must not change once
  // the pointers are taken. A copied `Prepared` would still point into the original.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;
  bool die_with_parent = false;
};

struct Spawned {
  pid_t pid = 0;
  int in = -1, out = -1, err = -1;
};

// Runs only in the child. The raw errno goes through the report pipe, where the parent picks it
// up; `_exit` skips exit handlers and buffer flushes that belong to the parent.
[[noreturn]] void ChildFail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Learns whether execve worked through the close-on-exec report pipe: success closes it without
// data, failure leaves an errno in it. The caller therefore gets a start error directly instead of
// a child that exits with 127.
Result<Spawned> ForkExec(const Prepared& p, Stdio stdio) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  // An end set to -1 is already closed or handed over, which lets this run at different stages
  // without closing a descriptor twice.
  auto close_all = [&] {
    for (int* pr : {in, out, err, report})
      for (int i = 0; i < 2; ++i)
        if (pr[i] >= 0) ::close(pr[i]);
  };
  if ((stdio.in && ::pipe2(in, O_CLOEXEC) != 0) || (stdio.out && ::pipe2(out, O_CLOEXEC) != 0) ||
      (stdio.err && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Error("start " + p.argv_store[0] + ": " + ErrnoText(e));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return Error("start " + p.argv_store[0] + ": " + ErrnoText(e));
  }
  if (pid == 0) {
    // Child: default signal handling, a session of its own, stdio wired up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Makes the child leader of a new session and process group, which `KillTree` relies on when
    // it signals the negative pid.
    if (::setsid() < 0) ChildFail(report[1], errno);
    if (p.die_with_parent) {
      // The signal is armed only from this call on. A parent that ended between fork and here
      // would go unnoticed without the getppid comparison below.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report[1], errno);
      if (::getppid() != parent) ::_exit(127);  // the parent already ended
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) ChildFail(report[1], errno);
    int src[3] = {stdio.in ? in[0] : devnull, stdio.out ? out[1] : devnull,
                  stdio.err ? err[1] : devnull};
    // The copies made by dup2 do not carry close-on-exec, so they stay open across execve while
    // the descriptors they came from close.
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(src[fd], fd) < 0) ChildFail(report[1], errno);
    // Descriptors the program opened without close-on-exec (database files,
    // sockets) must not leak into the child.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (!p.dir.empty() && ::chdir(p.dir.c_str()) != 0) ChildFail(report[1], errno);
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    ChildFail(report[1], errno);
  }
  ::close(report[1]);
  report[1] = -1;
  int child_errno = 0;
  ssize_t n;
  // Blocks until the child has either run the program (end of file, n is 0) or failed (a whole int
  // arrives). End of file can only come because the parent closed its own write end first.
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // No `Child` exists for a failed start, so the process must be reaped here or it would stay a
    // zombie.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return Error("start " + p.argv_store[0] + ": " + ErrnoText(child_errno));
  }
  Spawned s;
  s.pid = pid;
  // The parent keeps the opposite end of each pipe. The child's end has to be closed here,
  // otherwise the parent would itself hold a pipe open and never read end of file from it.
  if (stdio.in) {
    ::close(in[0]);
    s.in = in[1];
    in[0] = in[1] = -1;
  }
  if (stdio.out) {
    ::close(out[1]);
    s.out = out[0];
    out[0] = out[1] = -1;
  }
  if (stdio.err) {
    ::close(err[1]);
    s.err = err[0];
    err[0] = err[1] = -1;
  }
  close_all();
  return s;
}

// The kernel sends the parent-death signal when the *thread* that forked ends,
// not the process. Children that must die with the program are therefore
// forked from one thread that lives as long as the program.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs until exit
    return *s;
  }
  Result<Spawned> Run(const Prepared& p, Stdio stdio) {
    // The task holds `p` and `stdio` by reference; `fut.get()` below keeps this frame alive until
    // the task has run.
    std::packaged_task<Result<Spawned>()> task([&] { return ForkExec(p, stdio); });
    auto fut = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<Result<Spawned>()> task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        // Runs outside the lock so that callers can queue more work meanwhile; the starts
        // themselves still happen one after another.
        task();
      }
    }).detach();
  }
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<Spawned>()>> queue_;
};

}  // namespace

// A SIGPIPE caused by write goes to the writing thread, so while blocked it stays pending there.
// The zero-timeout sigtimedwait removes it before the old mask returns, and errno is put back
// because these calls may overwrite it.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && errno == EPIPE) {
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

namespace {

// Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137, as shells report it. A
// program that itself exits with 137 looks the same.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

void HideWindow(Command& cmd) { cmd.hidden = true; }

Command ShellCommand(std::string_view script) {
  Command cmd;
  cmd.argv = {"/bin/sh", "-c", std::string(script)};
  HideWindow(cmd);
  return cmd;
}

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path) {
  std::string n(name);
  if (n.empty()) return Error("executable file name is empty");
  // A name with a slash is taken as a path and skips the search. Otherwise a given `path` is used
  // even when empty, which then finds nothing.
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Error(n + ": no such executable file");
  }
  std::string search;
  if (path) {
    search = std::string(*path);
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  } else {
    search = "/usr/local/bin:/usr/bin:/bin";
  }
  for (const auto& dir : text::Split(search, ":")) {
    // An empty PATH entry means the current folder, which a program started
    // from an untrusted folder must not pick programs from.
    if (dir.empty() || dir[0] != '/') continue;
    std::string full = dir + "/" + n;
    if (IsExecutableFile(full)) return full;
  }
  return Error(n + ": executable file not found in $PATH");
}

Result<Child> Child::Start(const Command& cmd, Stdio stdio) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Error("start: empty command");
  // execve reads each argument up to its first NUL, so the rest would be lost silently.
  for (const auto& a : cmd.argv)
    if (a.find('\0') != std::string::npos)
      return Error("start " + cmd.argv[0] + ": argument holds NUL");
  Prepared p;
  p.argv_store = cmd.argv;
  p.env_store = cmd.env ? *cmd.env : std::vector<std::string>{};
  if (!cmd.env)
    for (char** e = environ; e && *e; ++e) p.env_store.emplace_back(*e);
  std::optional<std::string> path_var;
  // The lookup follows the environment the child will get: its own PATH, or a fixed list when
  // `env` has none. `path_var` must outlive the call because `LookPath` receives a view of it.
  if (cmd.env) path_var = EnvValue(*cmd.env, "PATH");
  auto path =
      cmd.env ? LookPath(cmd.argv[0],
                         path_var ? std::optional<std::string_view>(*path_var)
                                  : std::optional<std::string_view>("/usr/local/bin:/usr/bin:/bin"))
              : LookPath(cmd.argv[0]);
  if (!path) return path.error().Wrap("start %w");
  p.path = *path;
  // Pointers are taken only after both stores are complete, since growing a vector can move its
  // strings. execve needs a null pointer at the end of each array.
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.dir = cmd.dir;
  p.die_with_parent = cmd.die_with_parent;
  auto spawned = cmd.die_with_parent ? Spawner::Get().Run(p, stdio) : ForkExec(p, stdio);
  if (!spawned) return spawned.error();
  Child c;
  c.pid_ = spawned->pid;
  c.in_ = spawned->in;
  c.out_ = spawned->out;
  c.err_ = spawned->err;
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), status_(o.status_), in_(o.in_), out_(o.out_), err_(o.err_) {
  // Leaves the source with nothing to kill or close, so its destructor does nothing.
  o.pid_ = 0;
  o.in_ = o.out_ = o.err_ = -1;
}

// Destroying the old value first kills and reaps a process still held here. The self check keeps
// an object from killing its own child.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  // The kill must come before the wait, which would otherwise last until the program ended by
  // itself.
  if (pid_ > 0 && !reaped_) {
    KillTree(*this);
    (void)Wait();
  }
  CloseFds();
}

void Child::CloseFds() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Child::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

Result<int> Child::Wait() {
  if (pid_ <= 0) return Error("wait: process not started");
  if (reaped_) return DecodeStatus(status_);
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error("wait: " + ErrnoText(errno));
  // Once reaped, the pid may be given to an unrelated process, so later calls answer from the
  // stored status.
  reaped_ = true;
  status_ = status;
  return DecodeStatus(status);
}

std::optional<int> Child::TryWait() {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return DecodeStatus(status_);
  int status;
  // WNOHANG makes waitpid return 0 while the process runs, which differs from `pid_`.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return std::nullopt;
  reaped_ = true;
  status_ = status;
  return DecodeStatus(status);
}

void Child::Detach() {
  CloseFds();
  if (pid_ > 0 && !reaped_) {
    // The thread gets a copy of the pid because this object may be gone before the process ends.
    // Setting `pid_` to 0 afterwards stops the destructor from killing it.
    pid_t pid = pid_;
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  pid_ = 0;
}

void KillTree(Child& child) {
  if (child.pid_ <= 0 || child.reaped_) return;
  // The child called setsid, so its process group id is its pid.
  if (::kill(-child.pid_, SIGKILL) != 0) ::kill(child.pid_, SIGKILL);
}

Result<RunResult> RunCommand(const Context& ctx, const Command& cmd,
                             std::chrono::milliseconds timeout, std::string_view input,
                             size_t max_output) {
  TRY(ctx.Err());
  auto started = Child::Start(cmd, Stdio{.in = true, .out = true, .err = true});
  if (!started) return started.error();
  Child child = std::move(*started);
  RunResult res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The earlier of the time limit and the context's deadline counts.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  size_t written = 0;
  if (input.empty()) child.CloseStdin();
  // poll promises room for some bytes, not for all the remaining input. A blocking write could
  // hang while the child in turn waits for its full output pipe to be read.
  for (int fd : {child.stdin_fd(), child.stdout_fd(), child.stderr_fd()})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int in = child.stdin_fd(), out = child.stdout_fd(), err = child.stderr_fd();
  bool killed = false;
  char buf[16384];
  // Unwritten input does not keep the loop going, so a program that ignores its input can still
  // finish.
  while (out >= 0 || err >= 0) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      KillTree(child);
      killed = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    // Short slices so a cancelled context is noticed promptly.
    int r = ::poll(fds, n, 50);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n && r > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in) {
        ssize_t w = WriteNoSigpipe(in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, such as to a program that stopped reading, counts as finished input; the
        // run goes on and still collects output.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) {
          child.CloseStdin();
          in = -1;
        }
        continue;
      }
      std::string& sink = fds[i].fd == out ? res.out : res.err;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // With `max_output` 10 and 8 bytes held, a read of 5 appends 2 and drops 3. Reading
        // continues past the limit so the child does not block on a full pipe.
        size_t room = max_output > sink.size() ? max_output - sink.size() : 0;
        sink.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        (fds[i].fd == out ? out : err) = -1;
      }
    }
  }
  // The pipes are closed; the process may still run (it closed them itself or
  // handed them to a child of its own), so its end is awaited under the same limit.
  std::optional<int> code;
  while (!killed && !(code = child.TryWait())) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
      KillTree(child);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // `code` is empty only after a kill, so this wait is for a process already sent SIGKILL.
  if (!code) {
    auto waited = child.Wait();
    if (!waited) return waited.error();
    code = *waited;
  }
  if (killed && ctx.Done()) return ctx.Err().error();
  res.exit_code = *code;
  res.timed_out = killed;
  return res;
}

}  // namespace ardun::platform
