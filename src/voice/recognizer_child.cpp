// The real recogniser child: our helper program with the wake and stop phrases
// and the language in its environment.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"
#include "platform/process.h"
#include "voice/listener.h"

// Runs a helper program and hands its standard output to the caller one line at a time, keeping
// its standard error as the explanation of why it ended. The starter from ChildRecognizer builds
// the environment, launches the child and wraps it in a ChildProcess. The caller reads until
// ReadLine gives nullopt, then calls Wait for the reason.
extern char** environ;

namespace ardun::voice {

using text::AsciiLower;
using text::Join;
using text::Split;
using text::TrimSpace;
namespace {

constexpr size_t kMaxLine = 1 << 20;
// Past this size standard error is still read but dropped, so a chatty child does not block on a
// full pipe.
constexpr size_t kMaxStderr = 64 << 10;

class ChildProcess final : public RecognizerProcess {
 public:
  // child_ is declared before pid_, so pid_ is taken from the member, not from the moved-out
  // parameter.
  explicit ChildProcess(platform::Child child) : child_(std::move(child)), pid_(child_.pid()) {}
  ~ChildProcess() override {
    Kill();
    (void)child_.Wait();
  }

  // Lines already buffered are returned before the end is reported; a last piece without a newline
  // is dropped.
  std::optional<std::string> ReadLine() override {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > kMaxLine || out_done_) return std::nullopt;
      // poll skips a negative descriptor; without this, a closed standard error would wake it at
      // once on every turn.
      pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0},
                       {err_done_ ? -1 : child_.stderr_fd(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      char chunk[4096];
      if (fds[1].revents != 0) {
        ssize_t n = ::read(fds[1].fd, chunk, sizeof chunk);
        if (n <= 0) {
          err_done_ = true;
        } else if (err_.size() < kMaxStderr) {
          err_.append(chunk, static_cast<size_t>(n));
        }
      }
      // Any event leads to a read, not just POLLIN: a hangup may come alone, and the read's 0 then
      // marks the end.
      if (fds[0].revents != 0) {
        ssize_t n = ::read(fds[0].fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          out_done_ = true;
        } else {
          buf_.append(chunk, static_cast<size_t>(n));
        }
      }
    }
  }

  std::string Wait() override {
    Kill();  // the output ended: make sure the process goes too
    // Standard error may still hold the last words of a dying child.
    while (!err_done_) {
      char chunk[4096];
      ssize_t n = ::read(child_.stderr_fd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (err_.size() < kMaxStderr) err_.append(chunk, static_cast<size_t>(n));
    }
    auto code = child_.Wait();
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
    }
    std::string err(TrimSpace(err_));
    if (!err.empty()) return err;
    if (!code) return code.error().message();
    // For example, 137 gives "signal: 9".
    if (*code > 128) return "signal: " + std::to_string(*code - 128);
    return "exit status " + std::to_string(*code);
  }

  void Kill() override {
    std::lock_guard lock(mu_);
    // A negative pid signals the whole process group; with pid_ 0 the call would hit our own
    // group.
    if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
  }

 private:
  platform::Child child_;
  pid_t pid_;
  std::mutex mu_;  // guards reaped_, so Kill never signals a reused pid
  bool reaped_ = false;
  std::string buf_, err_;
  bool out_done_ = false, err_done_ = false;
};

}  // namespace

RecognizerStarter ChildRecognizer(std::vector<std::string> argv) {
  return [argv = std::move(argv)](
             const RecognizerSetup& setup) -> Result<std::unique_ptr<RecognizerProcess>> {
    platform::Command cmd;
    cmd.argv = argv;
    std::vector<std::string> env;
    // Inherited values are left out, so the child sees just one entry per name.
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("ARDUN_WAKE=") || kv.starts_with("ARDUN_STOP=") ||
          kv.starts_with("ARDUN_LANG=")) {
        continue;
      }
      env.emplace_back(kv);
    }
    // The child splits at commas, so a phrase must not contain one.
    env.push_back("ARDUN_WAKE=" + Join(setup.wake, ","));
    env.push_back("ARDUN_STOP=" + Join(setup.stop, ","));
    env.push_back("ARDUN_LANG=" + setup.lang);
    cmd.env = std::move(env);
    cmd.die_with_parent = true;
    platform::HideWindow(cmd);
    auto child = TRY(platform::Child::Start(cmd, {.in = false, .out = true, .err = true}));
    return std::unique_ptr<RecognizerProcess>(new ChildProcess(std::move(child)));
  };
}

}  // namespace ardun::voice
