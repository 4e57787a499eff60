// The fan-out of the core's events to the event-stream subscribers of the
// loopback RPC server.
//
// `Emit` encodes each event once and offers the same bytes to every
// subscriber's queue without waiting: a subscriber whose queue is full loses
// that event, so a slow or stuck reader costs the emitter nothing. Safe to use
// from any thread; the hub must outlive its subscriptions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ardun::rpc {

class EventHub;

// One subscriber's queue of encoded events, registered with its hub for as
// long as the object lives. One reader at a time.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits up to `wait` for the next event and moves its encoded JSON object
  // ({"name":…,"data":…}) into `out`. False when none came in time or the
  // subscription was closed.
  bool Next(std::string& out, std::chrono::milliseconds wait);

  // Like Next, but moves every queued event into `out` (appended, oldest
  // first), so a reader that fell behind catches up in one go.
  bool TakeAll(std::vector<std::shared_ptr<const std::string>>& out,
               std::chrono::milliseconds wait);

  // Wakes the reader; Next and TakeAll answer false from then on.
  void Close();
  bool closed() const;

  // Events dropped because the queue was full.
  size_t dropped() const;

 private:
  friend class EventHub;
  explicit Subscription(EventHub* hub) : hub_(hub) {}
  // Adds `event` unless the queue is full; never waits for the reader.
  void Offer(const std::shared_ptr<const std::string>& event);

  EventHub* hub_;
  mutable std::mutex mu_;  // guards queue_, closed_, dropped_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
  size_t dropped_ = 0;
};

class EventHub {
 public:
  static constexpr size_t kMaxSubscribers = 8;
  static constexpr size_t kQueueSize = 512;

  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Queues the event {"name": name, "data": payload} to every subscriber.
  // Never blocks; a payload that cannot be encoded drops the event.
  void Emit(std::string_view name, const nlohmann::ordered_json& payload);

  // A new subscriber queue, or null when kMaxSubscribers are registered.
  std::unique_ptr<Subscription> Subscribe();

  size_t subscribers() const;

 private:
  friend class Subscription;
  void Remove(Subscription* s);

  mutable std::mutex mu_;  // guards subs_
  std::unordered_set<Subscription*> subs_;
};

}  // namespace ardun::rpc
