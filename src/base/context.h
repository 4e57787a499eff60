// Cancellation and deadline tokens for long operations.
//
// A `Context` is a cheap, copyable handle to shared state. Cancelling a context
// cancels every child made from it; a child's deadline is never later than its
// parent's. HTTP transfers, child processes, SQL statements and tool runs poll
// `Done()` or wait with `WaitFor`/`WaitUntil`, which wake at once on
// cancellation. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ardun {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that the returned context's Cancel() (or the parent's) ends.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or the parent's, if earlier).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;

  // Ends this context and its children with "context canceled". Idempotent.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // Canceled() or DeadlineExceeded() once Done(), else a success.
  Status Err() const;
  // The effective deadline, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns false early (with Err() set) when the context ends.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Registers `fn` to run once when this context is cancelled (not when its
  // deadline merely passes; pollers see that through Done()). Runs at once when
  // already cancelled. The returned id unregisters it with RemoveOnCancel.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // Links `child` under this context so that cancelling this one cancels it.
  std::shared_ptr<State> Attach(std::shared_ptr<State> child) const;
  std::shared_ptr<State> state_;
};

}  // namespace ardun
