/*
 * Derives a fixed-length key from a chat request and keeps results under such keys, with a time
 * limit and a size limit. The list recency_ holds the entries, most recently used first, and
 * index_ finds an entry's place in it; both change together under mu_. Get drops an expired entry
 * when it meets one, and Put evicts from the back of the list.
 */
#include "router/cache.h"

#include <charconv>

#include "base/crypto.h"

namespace ardun::router {

namespace {

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 are kept as they
// are: the key never leaves the process, and replacing them would let two
// different requests share a key.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // With a signed char, bytes from 0x80 up would be negative, pass the c < 0x20 test below and
    // be escaped as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <class T>
void AppendNumber(std::string& out, T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the end pointer gives the length. On an error nothing
  // is appended.
  if (ec == std::errc()) out.append(buf, end);
}

}  // namespace

std::string Key(std::string_view provider_id, std::string_view model,
                const providers::ChatRequest& req) {
  std::string buf;
  size_t reserve = provider_id.size() + model.size() + req.System.size() + 64;
  for (const auto& m : req.Messages)
    reserve += m.Role.size() + m.Content.size() + 40 + 32 * m.Images.size();
  buf.reserve(reserve);
  auto sep = [&] { buf.push_back('\0'); };

  AppendString(buf, provider_id);
  sep();
  AppendString(buf, model);
  sep();
  AppendString(buf, req.System);
  sep();
  if (req.Temperature) {
    AppendNumber(buf, *req.Temperature);
  } else {
    // Keeps an unset temperature apart from one set to 0.
    buf += "null";
  }
  sep();
  AppendNumber(buf, req.MaxTokens);
  sep();
  for (const auto& m : req.Messages) {
    AppendString(buf, m.Role);
    sep();
    AppendString(buf, m.Content);
    sep();
    // The digests that follow are raw bytes and may contain the separator. The count fixes their
    // length, 2 images being 64 bytes, so the next message starts at a known place.
    AppendNumber(buf, m.Images.size());
    sep();
    for (const auto& img : m.Images) {
      crypto::Digest d = crypto::SHA256(img);
      buf.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    sep();
  }
  return crypto::SHA256Hex(buf);
}

Cache::Cache(int max_entries, std::chrono::nanoseconds ttl, const Clock& clock)
    : max_(max_entries), ttl_(ttl), clock_(clock) {}

bool Cache::Get(std::string_view key, providers::ChatResult* out) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    if (clock_.Now() < it->second->expires) {
      // splice relinks the node without copying, so the iterator stored in index_ stays valid.
      recency_.splice(recency_.begin(), recency_, it->second);
      ++hits_;
      *out = it->second->result;
      // Marks only the caller's copy; the stored result keeps its own flag.
      out->Cached = true;
      return true;
    }
    // The list node goes first because its iterator is read from the index entry, which the next
    // line destroys.
    recency_.erase(it->second);
    index_.erase(it);
  }
  ++misses_;
  *out = providers::ChatResult{};
  return false;
}

void Cache::Put(std::string_view key, providers::ChatResult result) {
  std::lock_guard lock(mu_);
  const Clock::TimePoint expires =
      clock_.Now() + std::chrono::duration_cast<Clock::TimePoint::duration>(ttl_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->result = std::move(result);
    it->second->expires = expires;
    // Replacing a result counts as a use and restarts its lifetime. The number of entries is
    // unchanged, so nothing needs evicting.
    recency_.splice(recency_.begin(), recency_, it->second);
    return;
  }
  recency_.push_front(Entry{std::string(key), std::move(result), expires});
  index_.emplace(recency_.front().key, recency_.begin());
  while (static_cast<int64_t>(recency_.size()) > max_) {
    // The index entry must go before pop_back, which destroys the key used to find it. With a
    // limit of 0 the entry just added is itself removed here.
    index_.erase(recency_.back().key);
    recency_.pop_back();
  }
}

// The hit and miss counts are kept.
void Cache::Clear() {
  std::lock_guard lock(mu_);
  recency_.clear();
  index_.clear();
}

int64_t Cache::Len() const {
  std::lock_guard lock(mu_);
  // Includes expired entries that no Get has met yet.
  return static_cast<int64_t>(recency_.size());
}

std::pair<int64_t, int64_t> Cache::Stats() const {
  std::lock_guard lock(mu_);
  return {hits_, misses_};
}

}  // namespace ardun::router
