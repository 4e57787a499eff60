/*
 * Contexts form a tree in which cancellation travels downward through callbacks registered on the
 * parent. A child owns its parent, while the parent's callback holds the child weakly. Deadlines
 * are not propagated: each child copies the earlier one at creation, and it is then read without
 * the lock. Waiters sleep on the state's condition variable, which Cancel() signals.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace ardun {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // guarded by mu
  std::optional<Clock::time_point> deadline;  // fixed at creation
  uint64_t next_id = 1;                                   // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;    // guarded by mu
  std::shared_ptr<State> parent;
  uint64_t parent_callback = 0;

  // Unregisters from the parent so its callback map does not keep entries for dead children. A
  // child attached to an already cancelled parent has id 0, which matches nothing because ids
  // begin at 1.
  ~State() {
    if (parent) {
      std::lock_guard<std::mutex> l(parent->mu);
      parent->callbacks.erase(parent_callback);
    }
  }

  void Cancel() {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> l(mu);
      if (cancelled) return;
      cancelled = true;
      // Callbacks are taken out under the lock but run after it is released. One may drop the last
      // reference to a child, whose destructor locks this same mutex.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = deadline;
  if (state_->deadline && *state_->deadline < deadline) child->deadline = state_->deadline;
  return Context(Attach(child));
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  return Context(Attach(child));
}

std::shared_ptr<Context::State> Context::Attach(std::shared_ptr<State> child) const {
  child->parent = state_;
  std::weak_ptr<State> weak = child;
  std::unique_lock<std::mutex> l(state_->mu);
  // Checked under the same lock that covers the registration below, so a concurrent Cancel()
  // either is seen here or finds the callback.
  if (state_->cancelled) {
    child->cancelled = true;
    return child;
  }
  child->parent_callback = state_->next_id++;
  // A strong capture would form a cycle, parent to callback to child to parent, and neither would
  // be freed.
  state_->callbacks.emplace(child->parent_callback, [weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const { state_->Cancel(); }

bool Context::Done() const {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->cancelled) return true;
  }
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Status Context::Err() const {
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->cancelled) return Error::Canceled();
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::DeadlineExceeded();
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto now = Clock::now();
  // Saturates instead of overflowing, so a huge duration becomes time_point::max(), which
  // WaitUntil treats as no time limit.
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  return WaitUntil(until);
}

bool Context::WaitUntil(Clock::time_point t) const {
  auto until = t;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock<std::mutex> l(state_->mu);
  if (until == Clock::time_point::max()) {
    state_->cv.wait(l, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait_until(l, until, [&] { return state_->cancelled; });
  }
  if (state_->cancelled) return false;
  l.unlock();
  // Reaching t counts as success only if the deadline has not passed: with a deadline in 1 s and t
  // in 5 s, the wait ends after 1 s and returns false.
  return !(state_->deadline && Clock::now() >= *state_->deadline);
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock<std::mutex> l(state_->mu);
  if (state_->cancelled) {
    l.unlock();
    fn();
    return 0;
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

// Does not wait: a callback that Cancel() has already taken from the map may still run after this
// returns.
void Context::RemoveOnCancel(uint64_t id) const {
  std::lock_guard<std::mutex> l(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace ardun
