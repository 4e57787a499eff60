#include "providers/gguf.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "providers/http.h"

namespace ardun::providers {

namespace {

constexpr auto kHealthDeadline = std::chrono::seconds(60);
constexpr auto kHealthCallLimit = std::chrono::seconds(2);
constexpr auto kHealthRetry = std::chrono::milliseconds(500);
constexpr char kNotSetUp[] = "local GGUF: choose llama-server and a .gguf model in Settings";

// A one-shot signal that any number of threads wait on.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard l(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // Waits until raised (true) or until `ctx` ends (false).
  bool Wait(const Context& ctx) {
    std::unique_lock l(mu_);
    while (!raised_) {
      if (ctx.Done()) return false;
      cv_.wait_for(l, std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The health task's one result, handed over without blocking the task.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> status;  // guarded by mu
};

// ---- starting the server ----

// Children are forked from one thread that lives as long as the process:
// PR_SET_PDEATHSIG fires when the forking *thread* ends, so forking from a
// request thread would kill the server when that thread finishes.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread must outlive every child
    return *s;
  }

  // Forks and execs `argv` in a new session (its own process group) with stdin,
  // stdout and stderr on /dev/null and the program's environment. Returns the
  // child's pid or the system's error.
  Result<pid_t> Spawn(std::vector<std::string> argv) {
    auto job = std::make_shared<std::packaged_task<Result<pid_t>()>>(
        [argv = std::move(argv)] { return ForkExec(argv); });
    auto fut = job->get_future();
    {
      std::lock_guard l(mu_);
      jobs_.push_back(job);
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      while (true) {
        std::shared_ptr<std::packaged_task<Result<pid_t>()>> job;
        {
          std::unique_lock l(mu_);
          cv_.wait(l, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        (*job)();
      }
    }).detach();
  }

  static Result<pid_t> ForkExec(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return Error(std::string("open /dev/null: ") + std::strerror(errno));
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0) {
      close(devnull);
      return Error(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      setsid();
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(argv[0], argv.data(), environ);
      int err = errno;
      (void)!write(errpipe[1], &err, sizeof(err));
      _exit(127);
    }
    close(devnull);
    close(errpipe[1]);
    if (pid < 0) {
      int err = errno;
      close(errpipe[0]);
      return Error(std::string("fork/exec ") + args[0] + ": " + std::strerror(err));
    }
    int child_err = 0;
    ssize_t n;
    do {
      n = read(errpipe[0], &child_err, sizeof(child_err));
    } while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    if (n == sizeof(child_err)) {
      waitpid(pid, nullptr, 0);
      return Error(std::string("fork/exec ") + args[0] + ": " + std::strerror(child_err));
    }
    return pid;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<std::packaged_task<Result<pid_t>()>>> jobs_;
};

// True when nothing listens on 127.0.0.1:port, so whatever answers there after
// the start is not a stale server. Asks by connecting: sockets of a server that
// just died may linger on the port without anyone listening.
bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  bool refused = rc != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// The processes of process group `pgid` (the server and anything it started).
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> out{pgid};
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || p <= 0 || p == pgid) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid) out.push_back(static_cast<pid_t>(p));
  }
  closedir(proc);
  return out;
}

// True when a process of the server's process group holds the socket listening
// on `port`. When the kernel's socket tables cannot be read, the child's being
// alive has to do.
bool OwnsPort(pid_t pid, int port) {
  std::vector<std::string> inodes;
  bool readable = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    if (!in) continue;
    readable = true;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  if (!readable) return true;
  if (inodes.empty()) return false;
  for (pid_t member : GroupMembers(pid)) {
    std::string dir = "/proc/" + std::to_string(member) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* e = readdir(d)) {
      char target[64];
      ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof(target) - 1);
      if (n <= 0) continue;
      std::string_view link(target, static_cast<size_t>(n));
      for (const auto& inode : inodes) {
        if (link == "socket:[" + inode + "]") found = true;
      }
    }
    closedir(d);
    if (found) return true;
  }
  return false;
}

// The last path element ("/" and "\" both separate elements).
std::string_view BaseName(std::string_view path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Config CompatConfig(Config cfg, const std::string& port) {
  cfg.NeedsKey = false;
  cfg.Enabled = true;
  cfg.BaseURL = "http://127.0.0.1:" + port + "/v1";
  return cfg;
}

std::string PortOf(const Config& cfg) {
  auto it = cfg.Extra.find("port");
  return it == cfg.Extra.end() || it->second.empty() ? "8089" : it->second;
}

std::string ExtraOf(const Config& cfg, const char* key) {
  auto it = cfg.Extra.find(key);
  return it == cfg.Extra.end() ? "" : it->second;
}

}  // namespace

struct GGUF::State {
  std::mutex mu;                  // guards pid, alive, ready
  pid_t pid = 0;                  // the recorded server process, 0 when none
  bool alive = false;             // the recorded process has not exited
  std::shared_ptr<Signal> ready;  // present while a start is in progress

  // REQUIRES: mu held.
  void StopLocked() {
    if (pid > 0) {
      kill(-pid, SIGKILL);  // its process group: helpers it started die too
      kill(pid, SIGKILL);
    }
    pid = 0;
    alive = false;
    RaiseReadyLocked();
  }
  // REQUIRES: mu held.
  void RaiseReadyLocked() {
    if (ready) ready->Raise();
    ready.reset();
  }
  bool IsCurrent(pid_t p) {
    std::lock_guard l(mu);
    return pid == p && alive;
  }
};

namespace {

// Polls the server's health endpoint until it answers 2xx from the child we
// started, the child exits or is replaced, or the deadline passes.
Status WaitHealthy(const std::shared_ptr<GGUF::State>& state, pid_t pid, const std::string& port) {
  const auto deadline = std::chrono::steady_clock::now() + kHealthDeadline;
  const std::string url = "http://127.0.0.1:" + port + "/health";
  while (std::chrono::steady_clock::now() < deadline) {
    if (!state->IsCurrent(pid)) {
      std::lock_guard l(state->mu);
      if (state->pid == pid) return Error("llama-server exited before it became ready");
      return Error("llama-server was stopped before it became ready");
    }
    Context call = Context::Background().WithTimeout(kHealthCallLimit);
    if (DoJSON(call, "GET", url, {}, RequestBody(), nullptr) && OwnsPort(pid, std::stoi(port)) &&
        state->IsCurrent(pid)) {
      return Ok();
    }
    std::this_thread::sleep_for(kHealthRetry);
  }
  std::lock_guard l(state->mu);
  if (state->pid == pid) state->StopLocked();
  return Error("llama-server did not become ready in time");
}

}  // namespace

GGUF::GGUF(providers::Config cfg)
    : cfg_(std::move(cfg)),
      port_(PortOf(cfg_)),
      compat_(NewOpenAICompat(CompatConfig(cfg_, port_))),
      state_(std::make_shared<State>()) {}

GGUF::~GGUF() { Stop(); }

std::shared_ptr<GGUF> NewGGUF(Config cfg) { return std::make_shared<GGUF>(std::move(cfg)); }

bool GGUF::Configured() const {
  return cfg_.Enabled && !ExtraOf(cfg_, "modelPath").empty() &&
         !ExtraOf(cfg_, "serverPath").empty();
}

bool GGUF::Running() const {
  std::lock_guard l(state_->mu);
  return state_->pid > 0 && state_->alive;
}

void GGUF::Stop() {
  std::lock_guard l(state_->mu);
  state_->StopLocked();
}

Status GGUF::Start(const Context& ctx) const {
  std::unique_lock l(state_->mu);
  if (state_->pid > 0 && state_->alive) {
    std::shared_ptr<Signal> ready = state_->ready;
    l.unlock();
    if (ready && !ready->Wait(ctx)) return ctx.Err();
    return Ok();
  }
  const std::string model = ExtraOf(cfg_, "modelPath");
  const std::string server = ExtraOf(cfg_, "serverPath");
  std::string_view model_name = BaseName(model);
  size_t dot = model_name.rfind('.');
  if (dot == std::string_view::npos || !text::EqualFold(model_name.substr(dot), ".gguf")) {
    return Error("model must be a .gguf file");
  }
  if (!IsRegularFile(model)) return Error("model file not found");
  std::string server_name = text::AsciiLower(BaseName(server));
  if (!server_name.starts_with("llama-server") && !server_name.starts_with("server")) {
    return Error("server must be llama.cpp's llama-server executable");
  }
  if (!IsRegularFile(server)) return Error("llama-server not found");
  int port_number = 0;
  try {
    port_number = std::stoi(port_);
  } catch (const std::exception&) {
  }
  if (port_number <= 0 || port_number > 65535) return Error("invalid port " + port_);
  if (!PortFree(port_number)) {
    return Error("port " + port_ + " is already in use by another program");
  }

  auto pid = Spawner::Get().Spawn(
      {server, "-m", model, "--host", "127.0.0.1", "--port", port_, "-c", "8192"});
  if (!pid) return pid.error();
  auto ready = std::make_shared<Signal>();
  state_->pid = *pid;
  state_->alive = true;
  state_->ready = ready;
  l.unlock();

  std::thread([state = state_, p = *pid] {
    waitpid(p, nullptr, 0);
    std::lock_guard l(state->mu);
    if (state->pid == p) {
      state->alive = false;
      state->RaiseReadyLocked();
    }
  }).detach();

  auto outcome = std::make_shared<Outcome>();
  std::thread([state = state_, p = *pid, port = port_, ready, outcome] {
    Status st = WaitHealthy(state, p, port);
    if (st) {
      std::lock_guard l(state->mu);
      if (state->ready == ready) state->RaiseReadyLocked();
    }
    {
      std::lock_guard l(outcome->mu);
      outcome->status = std::move(st);
    }
    outcome->cv.notify_all();
  }).detach();

  std::unique_lock ol(outcome->mu);
  while (!outcome->status) {
    if (ctx.Done()) return ctx.Err();
    outcome->cv.wait_for(ol, std::chrono::milliseconds(50));
  }
  return *outcome->status;
}

Status GGUF::Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
                  ChatResult* result) const {
  *result = ChatResult{};
  if (!Configured()) return Error(kNotSetUp);
  TRY(Start(ctx));
  Status st = compat_->Chat(ctx, req, on_delta, result);
  result->Provider = cfg_.ID;
  return st;
}

Result<Vectors> GGUF::Embed(const Context&, const std::vector<std::string>&) const {
  return ErrNotSupported();
}

Result<std::vector<std::string>> GGUF::ListModels(const Context&) const {
  std::string model = ExtraOf(cfg_, "modelPath");
  if (model.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{std::string(BaseName(model))};
}

// ---- FuncProvider ----

Status FuncProvider::Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
                          ChatResult* result) const {
  *result = ChatResult{};
  if (!chat_) return ErrNotConfigured();
  return chat_(ctx, req, on_delta, result);
}

Result<Vectors> FuncProvider::Embed(const Context& ctx,
                                    const std::vector<std::string>& texts) const {
  if (!embed_) return ErrNotSupported();
  return embed_(ctx, texts);
}

Result<std::vector<std::string>> FuncProvider::ListModels(const Context& ctx) const {
  if (!models_) return std::vector<std::string>{cfg_.DefaultModel};
  return models_(ctx);
}

}  // namespace ardun::providers
