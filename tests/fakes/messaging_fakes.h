// Loopback stand-ins for the two messaging services: the Telegram Bot API
// ("/bot<token>/<method>", the {ok, description, result} envelope, long
// polling with getUpdates) and the WhatsApp Cloud API of the Graph API
// ("/<version>/<phone id>/messages" with a bearer token). Both bind 127.0.0.1
// only and record what they receive. Safe to use from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_server.h"

namespace ardun::fakes {

class FakeTelegram {
 public:
  // A bot whose token is `token` and whose user name is `username`.
  explicit FakeTelegram(std::string token, std::string username = "ardun_test_bot");
  // Accepts `token` as well from now on, as a second bot on the same service.
  void AcceptToken(std::string token);
  ~FakeTelegram();
  bool Start();
  void Stop();
  // The API's base address (the client appends "/bot<token>/<method>").
  std::string URL() const { return server_.URL(); }

  // The next getUpdates answers, in order: a list of updates, or a refusal
  // with `status` and a description. With none queued a poll is held for up
  // to `hold_ms` (as a long poll is) and then answers an empty list.
  void PushUpdates(nlohmann::ordered_json updates);
  void PushFailure(int status, std::string description);
  // A text message update from a private chat.
  static nlohmann::ordered_json TextUpdate(int64_t update_id, int64_t chat_id,
                                           std::string first_name, std::string text,
                                           std::string username = "");
  int hold_ms = 2000;

  // The offset of every getUpdates received, in order.
  std::vector<int64_t> Offsets() const;
  // Every sendMessage body received, in order.
  std::vector<nlohmann::ordered_json> Sent() const;
  // Waits up to 30 s until `n` sendMessage calls arrived.
  bool WaitSent(size_t n) const;
  // Refuse sendMessage with this status and description (0: accept).
  void FailSends(int status, std::string description);

  FakeServer& server() { return server_; }

 private:
  struct Scripted {
    int status = 200;
    std::string description;
    nlohmann::ordered_json updates;
  };
  Reply handle(const Request& req);

  const std::string username_;
  mutable std::mutex mu_;  // guards the fields below
  std::vector<std::string> tokens_;
  mutable std::condition_variable cv_;
  std::deque<Scripted> queue_;
  std::vector<int64_t> offsets_;
  std::vector<nlohmann::ordered_json> sent_;
  int sendStatus_ = 0;
  std::string sendDescription_;
  bool stopping_ = false;
  FakeServer server_;
};

class FakeGraph {
 public:
  // Accepts the access token `token`; other tokens get Graph's OAuth error,
  // which quotes the token it was given.
  explicit FakeGraph(std::string token);
  bool Start();
  void Stop();
  std::string URL() const { return server_.URL(); }

  struct Sent {
    std::string path;
    nlohmann::ordered_json body;
  };
  std::vector<Sent> Messages() const;
  bool WaitMessages(size_t n) const;

  FakeServer& server() { return server_; }

 private:
  const std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Sent> sent_;
  FakeServer server_;
};

}  // namespace ardun::fakes
