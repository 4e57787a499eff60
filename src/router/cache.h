// The response cache: recent model replies keyed by a digest of the request,
// so that asking the same model the same thing again within the time-to-live
// costs no provider call. Least recently used entries leave first once the
// cache is full; an expired entry leaves when it is next looked up.
//
// Safe to use from any thread: every operation takes the one lock and releases
// it before returning. Nothing is stored on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "providers/provider.h"

namespace ardun::router {

// The cache key of asking provider `provider_id` for `model` with `req`: 64
// lower-case hex digits of a SHA-256 over the provider, the model (not the
// request's own Model field), the system text, temperature, token limit and
// every message's role, content and images (each image by its own digest).
std::string Key(std::string_view provider_id, std::string_view model,
                const providers::ChatRequest& req);

class Cache {
 public:
  // Keeps at most `max_entries` replies, each for `ttl` after its last Put.
  // REQUIRES: `clock` outlives the cache.
  Cache(int max_entries, std::chrono::nanoseconds ttl, const Clock& clock = RealClock());
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // On a hit (present and not expired) a copy of the reply with Cached set,
  // and the entry becomes the most recently used. An expired entry is removed.
  // Every call counts as a hit or a miss.
  bool Get(std::string_view key, providers::ChatResult* out);
  // Stores or replaces the reply (kept as given) with a fresh expiry, as the
  // most recently used entry; evicts the least recently used beyond the limit.
  void Put(std::string_view key, providers::ChatResult result);
  // Drops every entry; the hit and miss counters keep their values.
  void Clear();
  int64_t Len() const;
  // Hits, then misses, since the cache was made.
  std::pair<int64_t, int64_t> Stats() const;

 private:
  struct Entry {
    std::string key;
    providers::ChatResult result;
    Clock::TimePoint expires;
  };
  using List = std::list<Entry>;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const int max_;
  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;

  mutable std::mutex mu_;  // guards everything below
  List recency_;           // most recently used first
  std::unordered_map<std::string, List::iterator, Hash, std::equal_to<>> index_;
  int64_t hits_ = 0;
  int64_t misses_ = 0;
};

}  // namespace ardun::router
