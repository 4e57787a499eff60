// A fake of the picture and video generation services on 127.0.0.1, speaking
// their wire formats on one server (their paths do not overlap, so every
// provider's base URL is URL()):
//   - OpenAI images: POST /images/generations -> {"data": [{"b64_json"|"url"}]},
//     the URL pointing at GET /picture on the same server;
//   - Gemini pictures: POST /models/<model>:generateContent -> candidates with
//     text and inlineData parts;
//   - Gemini video: POST /interactions -> {"status", "steps": [{"type":
//     "model_output", "content": [{"type": "video", ...}]}]}, the file store
//     GET /files/<id> -> {"state"} and GET /files/<id>:download?alt=media;
//   - OpenRouter: POST /chat/completions -> choices whose message carries
//     images [{"image_url": {"url"}}].
// Refusals use each vendor's error body. The script may be replaced at any
// time; the next request sees the new one.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.h"

namespace ardun::fakes {

struct MediaScript {
  // Refusals by route name ("openai", "gemini", "openrouter", "interactions",
  // "files", "download", "picture"): status and the vendor's message.
  std::map<std::string, std::pair<int, std::string>> refuse;

  // OpenAI: the first item carries b64_json of `openai_b64` when not empty,
  // else the URL of GET /picture when `openai_url` is set; neither: no items.
  std::string openai_b64;
  bool openai_url = false;
  // GET /picture: its bytes (or `picture_size` filler bytes when set) and type.
  std::string picture;
  size_t picture_size = 0;
  std::string picture_type = "image/webp";

  // Gemini pictures: the parts of one candidate in order (text, or inline
  // data when `data` is set).
  struct Part {
    std::string text;
    std::string data;  // raw bytes, sent as Base64
    std::string mime = "image/png";
  };
  std::vector<Part> gemini_parts;

  // OpenRouter: the image URLs of one choice, as sent.
  std::vector<std::string> openrouter_urls;

  // Interactions: the reply's status, and the content items of its one step
  // (of type `step_type`).
  std::string video_status = "completed";
  std::string step_type = "model_output";
  struct Item {
    std::string type = "video";
    std::string mime_type;
    std::string data;  // raw bytes, sent as Base64
    std::string uri;
  };
  std::vector<Item> video_items;

  // File store: the states answered poll after poll (the last repeats; empty:
  // "ACTIVE"), and the download's bytes and Content-Type.
  std::vector<std::string> states;
  std::string video = "fake mp4 bytes";
  std::string video_type = "video/mp4; codecs=avc1";
};

class MediaFake {
 public:
  MediaFake();
  // Starts on a free loopback port; false when it cannot bind.
  bool Start();
  std::string URL() const { return server_.URL(); }
  void SetScript(MediaScript s);
  FakeServer& server() { return server_; }

 private:
  MediaScript Script() const;
  Reply Refusal(const std::string& route) const;

  FakeServer server_;
  mutable std::mutex mu_;  // guards script_ and polls_
  MediaScript script_;
  size_t polls_ = 0;
};

}  // namespace ardun::fakes
