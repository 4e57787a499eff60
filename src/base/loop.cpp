/*
 * Runs a callback on its own thread, with the period counted from the end of one pass to the start
 * of the next.
 */
#include "base/loop.h"

namespace ardun {

bool Loop::Start(std::chrono::milliseconds period, Pass pass, bool run_now) {
  std::lock_guard<std::mutex> l(mu_);
  if (thread_.joinable()) return false;
  Context stop = Context::Background().WithCancel();
  stop_ = stop;
  thread_ = std::thread([stop, period, pass = std::move(pass), run_now] {
    if (!run_now && !stop.WaitFor(period)) return;
    while (!stop.Done()) {
      pass(stop);
      if (!stop.WaitFor(period)) return;
    }
  });
  return true;
}

void Loop::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!thread_.joinable()) return;
    stop_->Cancel();
    // Taking the thread out under the lock and joining after releasing it keeps Running from
    // blocking while a long pass finishes.
    t = std::move(thread_);
    stop_.reset();
  }
  t.join();
}

bool Loop::Running() const {
  std::lock_guard<std::mutex> l(mu_);
  return thread_.joinable() && stop_ && !stop_->Done();
}

}  // namespace ardun
