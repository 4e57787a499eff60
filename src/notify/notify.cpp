/*
 * Starts the notification program as a child process and leaves a detached thread to watch it, so
 * the caller is not held up. Show builds the arguments through Command, counts the child in the
 * shared State and hands both to the thread. The thread polls until the child ends or the time
 * limit passes, then lowers the count, which is what WaitIdle waits on.
 */
#include "notify/notify.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "platform/process.h"

namespace ardun::notify {

// Owned jointly by the Notifier and its watcher threads, so a thread that outlives the Notifier
// still has a valid mutex and counter.
struct Notifier::State {
  std::mutex mu;  // guards running
  std::condition_variable cv;
  int running = 0;
};

std::string Clean(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast, bytes from 0x80 up could compare as negative where char is signed, and
    // multi-byte UTF-8 characters would turn into spaces.
    out.push_back(static_cast<unsigned char>(c) < 0x20 && c != '\n' ? ' ' : c);
  }
  if (utf8::RuneCount(out) > limit) out = std::string(utf8::CutRunes(out, limit)) + "\u2026";
  return out;
}

std::vector<std::string> Command(std::string_view program, std::string_view title,
                                 std::string_view body) {
  std::string escaped;
  // Cutting comes before escaping, so the limit counts the characters a reader sees and no escape
  // is split in half.
  for (char c : Clean(body, 300)) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped.push_back(c);
    }
  }
  return {std::string(program), "--app-name=Ardun AI", "--", Clean(title, 80), escaped};
}

Notifier::Notifier(std::string program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit), state_(std::make_shared<State>()) {}

void Notifier::Show(std::string_view title, std::string_view body) {
  platform::Command cmd;
  cmd.argv = Command(program_, title, body);
  platform::HideWindow(cmd);
  auto child = platform::Child::Start(cmd);
  if (!child) return;
  {
    std::lock_guard lock(state_->mu);
    // Counted before the thread exists. Otherwise a WaitIdle right after Show could find 0 and
    // return while the child still runs.
    ++state_->running;
  }
  // Children still running at shutdown are not waited for: the thread is
  // detached and holds only the shared state.
  std::thread([child = std::move(*child), state = state_, limit = limit_]() mutable {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!child.TryWait()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        platform::KillTree(child);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)child.Wait();
    // Taken after the child has been waited for, so a count of 0 means that the counted children
    // have ended.
    std::lock_guard lock(state->mu);
    --state->running;
    state->cv.notify_all();
  }).detach();
}

void Notifier::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

void Show(std::string_view title, std::string_view body) {
  static Notifier* notifier = new Notifier();  // lives for the process
  notifier->Show(title, body);
}

}  // namespace ardun::notify
