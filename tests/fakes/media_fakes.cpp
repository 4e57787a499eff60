/*
 * Answers picture and video generation requests from a script that a test can swap while the
 * server runs. Each handler takes a copy of the script under the lock, returns the scripted
 * refusal for its route if there is one, and otherwise builds the reply from that copy. The file
 * route also keeps a poll counter, which walks through the scripted states. SetScript replaces the
 * script and resets that counter under one lock, so a new list of states starts at its first
 * entry.
 */
#include "media_fakes.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace ardun::fakes {
namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 in scripted text is replaced, where the default handler would make dump throw
// inside a route handler.
std::string DumpReply(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string B64(const std::string& raw) {
  // Base64 turns each group of up to 3 bytes into 4 characters, and EVP_EncodeBlock also writes a
  // closing NUL. For 5 bytes this reserves 4 * 2 + 1 = 9; the call returns 8, and the resize below
  // drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

MediaFake::MediaFake() {
  server_.Handle("POST", "/images/generations", [this](const Request&) {
    MediaScript s = Script();
    if (s.refuse.contains("openai")) return Refusal("openai");
    Json data = Json::array();
    if (!s.openai_b64.empty()) {
      data.push_back({{"b64_json", B64(s.openai_b64)}});
    } else if (s.openai_url) {
      data.push_back({{"url", URL() + "/picture"}});
    }
    return Reply::JSON(DumpReply({{"created", 1767225600}, {"data", data}}));
  });
  server_.Handle("GET", "/picture", [this](const Request&) {
    MediaScript s = Script();
    if (s.refuse.contains("picture")) return Refusal("picture");
    Reply r;
    r.content_type = s.picture_type;
    r.body = s.picture_size > 0 ? std::string(s.picture_size, 'p') : s.picture;
    return r;
  });
  server_.Handle("POST", "/models/*", [this](const Request&) {
    MediaScript s = Script();
    if (s.refuse.contains("gemini")) return Refusal("gemini");
    Json parts = Json::array();
    for (const auto& p : s.gemini_parts) {
      if (!p.data.empty()) {
        parts.push_back({{"inlineData", {{"mimeType", p.mime}, {"data", B64(p.data)}}}});
      } else {
        parts.push_back({{"text", p.text}});
      }
    }
    Json cand = {{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}};
    return Reply::JSON(DumpReply({{"candidates", Json::array({cand})}}));
  });
  server_.Handle("POST", "/chat/completions", [this](const Request&) {
    MediaScript s = Script();
    if (s.refuse.contains("openrouter")) return Refusal("openrouter");
    Json images = Json::array();
    for (const auto& u : s.openrouter_urls) {
      images.push_back({{"type", "image_url"}, {"image_url", {{"url", u}}}});
    }
    Json msg = {{"role", "assistant"}, {"content", "Here you go."}, {"images", images}};
    return Reply::JSON(
        DumpReply({{"id", "gen-1"}, {"choices", Json::array({{{"index", 0}, {"message", msg}}})}}));
  });
  server_.Handle("POST", "/interactions", [this](const Request&) {
    MediaScript s = Script();
    if (s.refuse.contains("interactions")) return Refusal("interactions");
    Json content = Json::array();
    for (const auto& it : s.video_items) {
      Json item = {{"type", it.type}};
      if (!it.mime_type.empty()) item["mime_type"] = it.mime_type;
      if (!it.data.empty()) item["data"] = B64(it.data);
      if (!it.uri.empty()) item["uri"] = it.uri;
      content.push_back(item);
    }
    Json steps = Json::array({{{"type", s.step_type}, {"content", content}}});
    return Reply::JSON(DumpReply({{"id", "int-1"}, {"status", s.video_status}, {"steps", steps}}));
  });
  server_.Handle("GET", "/files/*", [this](const Request& req) {
    MediaScript s = Script();
    // The wildcard route serves both the download and the state poll, told apart by this suffix. A
    // download or a refused poll does not advance the counter.
    if (req.path.ends_with(":download")) {
      if (s.refuse.contains("download")) return Refusal("download");
      Reply r;
      r.content_type = s.video_type;
      r.body = s.video;
      return r;
    }
    if (s.refuse.contains("files")) return Refusal("files");
    std::string state = "ACTIVE";
    {
      std::lock_guard lock(mu_);
      // The clamp repeats the last state: with two states, polls 0, 1 and 2 read entries 0, 1 and
      // 1. The empty check must come first, because size() - 1 would wrap around. One counter
      // serves all file ids.
      if (!s.states.empty()) state = s.states[std::min(polls_, s.states.size() - 1)];
      ++polls_;
    }
    return Reply::JSON(DumpReply({{"name", req.path.substr(1)}, {"state", state}}));
  });
}

bool MediaFake::Start() { return server_.Start(); }

void MediaFake::SetScript(MediaScript s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
  polls_ = 0;
}

// Returns a copy so that handlers build their replies without holding the lock. The mutex is not
// recursive, so a caller must not hold it already.
MediaScript MediaFake::Script() const {
  std::lock_guard lock(mu_);
  return script_;
}

Reply MediaFake::Refusal(const std::string& route) const {
  // The map's at throws for a route without an entry, so handlers test refuse before they call
  // this.
  auto [status, message] = Script().refuse.at(route);
  if (route == "gemini" || route == "interactions" || route == "files" || route == "download") {
    return Reply::JSON(
        DumpReply({{"error", {{"code", status}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}}),
        status);
  }
  return Reply::JSON(DumpReply({{"error", {{"message", message}, {"type", "invalid_request_error"}}}}),
                     status);
}

}  // namespace ardun::fakes
