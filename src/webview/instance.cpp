/*
 * Keeps one running instance per user and identifier, and passes later launches to it. The process
 * that gets the file lock listens on a Unix socket beside it; a process that finds the lock taken
 * connects, sends its arguments and working folder as JSON, and waits for "ok". The lock alone
 * decides who is the holder, and the socket only carries messages. A server thread receives the
 * launches until the destructor wakes it through a pipe.
 */
#include "webview/instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/json.h"
#include "security/safe_json.h"
#include "webview/webview.h"

namespace ardun::webview {
namespace {

// The holder drops a launch message larger than this (1 MiB) without an answer.
constexpr size_t kMaxMessage = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr int kIOTimeoutMs = 5000;

// The identifier becomes a file name, so slashes are out, and refusing a leading dot rules out "."
// and ".." as well as hidden files.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return id.front() != '.';
}

std::string ErrnoText() { return std::strerror(errno); }

// The folder of the lock and the socket: the per-user runtime folder when it
// exists, else a folder of the user's own under the cache folder, made
// owner-only and checked to be the user's. Never a shared folder such as
// /tmp, where another user could take the names first.
Result<std::string> InstanceDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (run && *run == '/' && ::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
    return std::string(run);
  std::string cache;
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') {
    cache = c;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    cache = std::string(home) + "/.cache";
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    cache = std::string(pw->pw_dir) + "/.cache";
  } else {
    return Error("single instance: no runtime or home folder to keep the lock in");
  }
  std::error_code ec;
  // An error is not checked here, since the mkdir below fails and reports it if the folder is
  // missing.
  std::filesystem::create_directories(cache, ec);
  const std::string dir = cache + "/single-instance";
  // An existing folder is the normal case from the second start on; the checks below decide
  // whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error("single instance: cannot make " + dir + ": " + ErrnoText());
  // lstat does not follow a symbolic link, so a link in the folder's place is refused even if it
  // leads to a folder of the user's.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return Error("single instance: " + dir + " belongs to someone else");
  // Any group or other permission, as in 0755, is taken away.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return Error("single instance: cannot make " + dir + " private: " + ErrnoText());
  return dir;
}

// Limits each single send or receive, not the exchange as a whole. A peer that goes quiet makes
// the call fail, which ReadAll and WriteAll report as false.
void SetTimeouts(int fd) {
  timeval tv{kIOTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer shuts down its side, at most `limit` bytes.
bool ReadAll(int fd, std::string& out, size_t limit) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > limit) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, because the terminating NUL needs a byte.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Hands the launch to the holder; retries while the holder is still setting
// up its socket (it takes the lock first).
Status HandOver(const std::string& sock_path, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!FillAddress(sock_path, addr)) return Error("single instance: socket path too long");
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  Json msg = {{"args", args}, {"cwd", cwd}};
  std::string text = json::Dump(msg);

  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("single instance: socket: " + ErrnoText());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SetTimeouts(fd);
      // Shutting down the sending side marks the end of the message. The holder reads until that
      // point, so without it both sides would wait until their timeouts.
      bool sent = WriteAll(fd, text) && ::shutdown(fd, SHUT_WR) == 0;
      std::string ack;
      bool acked = sent && ReadAll(fd, ack, 16) && ack == "ok";
      ::close(fd);
      if (acked) return Ok();
      return Error("single instance: the running instance did not take the launch");
    }
    int err = errno;
    ::close(fd);
    // No socket file yet, or one nobody listens on, can mean the holder is still between taking
    // the lock and listening, so these two are retried every 50 ms until the deadline. Other
    // errors fail at once.
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline)
      return Error(std::string("single instance: the running instance does not answer: ") +
                   std::strerror(err));
    ::usleep(50 * 1000);
  }
}

}  // namespace

// Gives a lock object to the first instance, a null pointer when the launch was handed to a
// running one, and an error otherwise. Callers must tell the null success apart, as it means this
// process has nothing left to run.
Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(std::string_view id,
                                                            const std::vector<std::string>& args,
                                                            Handler on_launch) {
  if (!ValidID(id)) return Error("single instance: invalid identifier");
  const std::string base = TRY(InstanceDir()) + "/" + std::string(id);
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  lock->lock_path_ = base + ".lock";
  lock->sock_path_ = base + ".sock";
  lock->on_launch_ = std::move(on_launch);

  // O_NOFOLLOW and the owner check keep a planted file from standing in for
  // ours.
  int fd = ::open(lock->lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("single instance: cannot open " + lock->lock_path_ + ": " + ErrnoText());
  // Stored at once so that the destructor closes it on each early return below.
  lock->lock_fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
    return Error("single instance: " + lock->lock_path_ + " belongs to someone else");
  ::fchmod(fd, 0600);

  // The kernel drops a flock when its last descriptor closes, also after a crash, so a leftover
  // lock file does not block the next start.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error("single instance: flock: " + ErrnoText());
    TRY(HandOver(lock->sock_path_, args));
    return std::unique_ptr<InstanceLock>();
  }

  sockaddr_un addr;
  if (!FillAddress(lock->sock_path_, addr)) return Error("single instance: socket path too long");
  ::unlink(lock->sock_path_.c_str());  // left by a holder that crashed; we hold the lock now
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) return Error("single instance: socket: " + ErrnoText());
  lock->listen_fd_ = ls;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Error("single instance: cannot listen on " + lock->sock_path_ + ": " + ErrnoText());
  ::chmod(lock->sock_path_.c_str(), 0600);
  if (::listen(ls, 8) != 0) return Error("single instance: listen: " + ErrnoText());
  if (::pipe2(lock->wake_, O_CLOEXEC) != 0) return Error("single instance: pipe: " + ErrnoText());
  // Started last, when the descriptors and the handler that Serve reads are set. The raw pointer
  // stays valid because moving the unique_ptr does not move the object, and the destructor joins
  // the thread.
  lock->server_ = std::thread([l = lock.get()] { l->Serve(); });
  return lock;
}

// Handles one connection at a time on the server thread, so a slow peer delays the next launch.
void InstanceLock::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Anything on the pipe means shutdown and is looked at before new connections.
    if (n < 0 || fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SetTimeouts(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string text;
    // The kernel supplies the peer's user id, so the sender cannot state it itself. Another user's
    // connection is closed without an answer.
    bool same_user =
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (same_user && ReadAll(fd, text, kMaxMessage)) {
      auto parsed = security::SafeJSONParseWhole(text);
      if (parsed && parsed->is_object()) {
        SecondLaunch launch;
        if (auto it = parsed->find("args"); it != parsed->end() && it->is_array())
          for (const auto& a : *it)
            if (a.is_string()) launch.args.push_back(a.get<std::string>());
        if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string())
          launch.cwd = it->get<std::string>();
        // Answered before the handler runs, so the launching process need not wait for it. A
        // message that does not parse to an object gets no "ok", and the sender reports failure.
        WriteAll(fd, "ok");
        // Runs on the server thread, not the caller's of Acquire; until it returns, no further
        // launch is taken and the destructor's join waits.
        if (on_launch_) on_launch_(std::move(launch));
      }
    }
    ::close(fd);
  }
}

InstanceLock::~InstanceLock() {
  // The thread must have ended before the descriptors it polls are closed. It is not joinable when
  // Acquire failed before starting it.
  if (server_.joinable()) {
    char c = 'x';
    (void)!::write(wake_[1], &c, 1);
    server_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  // listen_fd_ is set only after the lock was won, so a process that handed its launch over leaves
  // the holder's socket file in place.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(sock_path_.c_str());
  }
  // Released last: if the lock went first, a new holder could bind its socket and have the file
  // removed by the unlink above.
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
}

}  // namespace ardun::webview
