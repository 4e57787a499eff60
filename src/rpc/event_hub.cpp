/*
 * Encodes each event once and hands the shared text to the subscribers' bounded queues, from which
 * readers take it. `Emit` holds the hub's lock while `Offer` takes each subscription's lock in
 * turn; no method here takes them the other way round, which would risk deadlock. A subscription
 * leaves the hub in its destructor.
 */
#include "rpc/event_hub.h"

#include <exception>

#include "base/json.h"

namespace ardun::rpc {

// `Remove` waits for the hub's lock, so a running `Emit` finishes with this object before its
// members are destroyed.
Subscription::~Subscription() { hub_->Remove(this); }

bool Subscription::Next(std::string& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); })) return false;
  // Closing wins over waiting events: what is still queued is not delivered.
  if (closed_) return false;
  // Copied, because other subscribers may share this string.
  out = *queue_.front();
  queue_.pop_front();
  return true;
}

bool Subscription::TakeAll(std::vector<std::shared_ptr<const std::string>>& out,
                           std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); })) return false;
  if (closed_) return false;
  out.insert(out.end(), std::make_move_iterator(queue_.begin()),
             std::make_move_iterator(queue_.end()));
  queue_.clear();
  return true;
}

void Subscription::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Subscription::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Subscription::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Subscription::Offer(const std::shared_ptr<const std::string>& event) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    // A full queue loses the newest event and keeps the older ones.
    if (queue_.size() >= EventHub::kQueueSize) {
      ++dropped_;
      return;
    }
    was_empty = queue_.empty();
    queue_.push_back(event);
  }
  // The reader only ever waits on an empty queue; waking it for every event
  // would cost the emitter a system call per subscriber.
  if (was_empty) cv_.notify_one();
}

void EventHub::Emit(std::string_view name, const Json& payload) {
  std::shared_ptr<const std::string> event;
  try {
    Json j = Json::object();
    j["name"] = name;
    j["data"] = payload;
    event = std::make_shared<const std::string>(json::Dump(j));
  } catch (const std::exception&) {
    return;  // an event that cannot be encoded is dropped
  }
  std::lock_guard lock(mu_);
  for (Subscription* s : subs_) s->Offer(event);
}

std::unique_ptr<Subscription> EventHub::Subscribe() {
  std::lock_guard lock(mu_);
  if (subs_.size() >= kMaxSubscribers) return nullptr;
  // The constructor is private, so `std::make_unique` could not call it.
  std::unique_ptr<Subscription> s(new Subscription(this));
  subs_.insert(s.get());
  return s;
}

size_t EventHub::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void EventHub::Remove(Subscription* s) {
  std::lock_guard lock(mu_);
  subs_.erase(s);
}

}  // namespace ardun::rpc
