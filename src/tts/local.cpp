/*
 * Drives a speech child process over its standard input and output, one JSON line each way. A
 * request takes the mutex and goes through `call`, which starts the child if needed, writes the
 * request and reads until a line with the same id arrives. A child that closes its output or
 * breaks the exchange is killed and replaced once, while a timeout or cancelled context kills it
 * without a retry. The voice list, once fetched, outlives the child it came from.
 */
#include "tts/local.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace ardun::tts {

using encoding::Base64Decode;
using encoding::Base64Encode;
namespace {

constexpr size_t kMaxLine = size_t{64} << 20;
// Counted in characters, not bytes, after trimming.
constexpr size_t kMaxText = 5000;

// Writes to a pipe whose reader may be gone without raising SIGPIPE: the
// signal is blocked for this thread and a pending one consumed.
bool WriteAll(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      // EPIPE leaves the blocked SIGPIPE pending, and restoring the old mask would deliver it, by
      // default ending the process. The zero timeout takes it without waiting.
      if (errno == EPIPE) {
        timespec zero{};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

int SAPIRate(double factor) {
  if (factor <= 0) factor = 1;
  double r = std::round(10 * std::log(factor) / std::log(3.0));  // halves away from zero
  // A factor of 1.5 gives 3.69, rounded to 4; a factor of 9 gives 20 and is cut to 10.
  return static_cast<int>(std::clamp(r, -10.0, 10.0));
}

Local::Local(std::vector<std::string> argv, std::chrono::milliseconds timeout)
    : argv_(std::move(argv)), timeout_(timeout) {}

Local::~Local() { Close(); }

// A later request starts a new child, and a voice list already fetched is still served.
void Local::Close() {
  std::lock_guard lock(mu_);
  kill();
}

// A child that has exited still counts as running here; `call` finds out through a failed write or
// the end of its output.
Status Local::start() {
  if (cmd_) return Ok();
  platform::Command cmd;
  cmd.argv = argv_;
  cmd.die_with_parent = true;
  platform::HideWindow(cmd);
  auto child = TRY(platform::Child::Start(cmd, {.in = true, .out = true, .err = false}));
  cmd_ = std::move(child);
  buf_.clear();
  return Ok();
}

// Waiting after the kill reaps the child. Dropping `buf_` keeps half a line from being joined to
// the next child's output.
void Local::kill() {
  if (!cmd_) return;
  platform::KillTree(*cmd_);
  (void)cmd_->Wait();
  cmd_.reset();
  buf_.clear();
}

Result<Local::Reply> Local::call(const Context& ctx, std::string_view op, std::string_view text,
                                 std::string_view voice, int rate) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    TRY(start());
    // Ids keep rising across attempts and children, so an old reply cannot match a newer request.
    long long id = ++seq_;
    Json req = {{"id", id}, {"op", op}};
    if (!text.empty()) req["text"] = Base64Encode(text);
    if (!voice.empty()) req["voice"] = voice;
    req["rate"] = rate;
    if (!WriteAll(cmd_->stdin_fd(), json::Dump(req) + "\n")) {
      kill();
      continue;
    }
    // Each attempt gets a fresh deadline, so a retried request may wait for nearly two timeouts.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool stopped = false;
    while (!stopped) {
      // Take every whole line already read; skip leftovers of earlier requests.
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = json::Parse(line);
        if (!j || !j->is_object()) continue;
        auto rid = j->find("id");
        if (rid == j->end() || !rid->is_number_integer() || rid->get<long long>() != id) continue;
        Reply r;
        // An error reply ends the request but leaves the child running for the next one.
        if (auto e = j->find("error");
            e != j->end() && e->is_string() && !e->get<std::string>().empty()) {
          r.error = std::string(utf8::CutBytes(e->get<std::string>(), 300));
          return Error(r.error);
        }
        if (auto w = j->find("wav"); w != j->end() && w->is_string()) r.wav = w->get<std::string>();
        if (auto v = j->find("voices"); v != j->end() && v->is_array()) {
          for (const auto& n : *v) {
            if (n.is_string()) r.voices.push_back(n.get<std::string>());
          }
        }
        return r;
      }
      // No newline is left in `buf_` here, so its size is that of one unfinished line.
      if (buf_.size() > kMaxLine) {
        stopped = true;
        break;
      }
      if (ctx.Done()) {
        kill();
        return ctx.Err().error();
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        kill();
        return Error("offline voice timed out");
      }
      // `poll` does not watch the context, so short slices let a cancellation be noticed after
      // about 50 ms.
      auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                 std::chrono::milliseconds(50));
      pollfd pfd{cmd_->stdout_fd(), POLLIN, 0};
      // The cast drops fractions: with 0.4 ms left it gives 0, and the added 1 makes `poll` sleep
      // instead of spinning until the deadline.
      int pr =
          ::poll(&pfd, 1,
                 static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(slice).count() + 1));
      if (pr < 0 && errno != EINTR) {
        stopped = true;
      } else if (pr > 0) {
        char chunk[65536];
        ssize_t n = ::read(cmd_->stdout_fd(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          stopped = true;
        } else {
          buf_.append(chunk, static_cast<size_t>(n));
        }
      }
    }
    // The helper stopped (exit, closed output, an endless line): try a new one.
    kill();
  }
  return Error("offline voice helper failed to start");
}

Result<std::vector<std::string>> Local::Voices(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (voices_) return *voices_;
  auto r = TRY(call(ctx, "voices", "", "", 0));
  std::vector<std::string> names;
  for (auto& n : r.voices) {
    // `Speak` refuses names over 200 bytes, so they are not offered.
    if (!n.empty() && n.size() <= 200) names.push_back(std::move(n));
  }
  voices_ = names;
  return names;
}

Result<std::string> Local::Speak(const Context& ctx, std::string_view text, std::string_view voice,
                                 double speed) {
  std::string_view t = text::TrimSpace(text);
  if (t.empty()) return Error("nothing to say");
  if (utf8::RuneCount(t) > kMaxText) {
    return Error("text too long (max " + std::to_string(kMaxText) + " characters)");
  }
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end at
  // once.
  if (voice.size() > 200 ||
      voice.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Error("invalid voice name");
  }
  // The checks above run without the lock, so bad input is refused even while another request is
  // running.
  std::lock_guard lock(mu_);
  auto r = TRY(call(ctx, "speak", t, voice, SAPIRate(speed)));
  auto wav = Base64Decode(r.wav);
  if (!wav || wav->size() <= 43 || !wav->starts_with("RIFF")) {
    return Error("offline voice returned invalid audio");
  }
  return *wav;
}

}  // namespace ardun::tts
