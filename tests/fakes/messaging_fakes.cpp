/*
 * Plays two messaging services for tests by checking the token, recording what arrives and
 * answering in the service's format. For Telegram, a test queues answers and each getUpdates poll
 * takes one, waiting on the condition variable while the queue is empty. Accepted sends are
 * appended under the mutex and then signalled, which is what the WaitSent and WaitMessages calls
 * sleep on. Stopping the Telegram fake must first wake held polls and only then stop the server.
 */
#include "messaging_fakes.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ardun::fakes {

using nlohmann::ordered_json;

namespace {

// The same number goes out as the HTTP status and as error_code in the body.
Reply TelegramError(int status, const std::string& description) {
  return Reply::JSON(
      ordered_json{{"ok", false}, {"error_code", status}, {"description", description}}.dump(),
      status);
}

}  // namespace

FakeTelegram::FakeTelegram(std::string token, std::string username)
    : username_(std::move(username)), tokens_{std::move(token)} {
  server_.Handle("POST", "/bot*", [this](const Request& r) { return handle(r); });
}

void FakeTelegram::AcceptToken(std::string token) {
  std::lock_guard lock(mu_);
  tokens_.push_back(std::move(token));
}

FakeTelegram::~FakeTelegram() { Stop(); }

bool FakeTelegram::Start() { return server_.Start(); }

void FakeTelegram::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a poll cannot miss it between testing its condition and going to
    // sleep. Without this a held poll would keep its handler busy for the rest of hold_ms. Nothing
    // clears the flag, so later polls do not wait.
    stopping_ = true;
  }
  cv_.notify_all();
  server_.Stop();
}

void FakeTelegram::PushUpdates(ordered_json updates) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({200, "", std::move(updates)});
  }
  cv_.notify_all();
}

void FakeTelegram::PushFailure(int status, std::string description) {
  {
    std::lock_guard lock(mu_);
    // The status must not be 200, because handle takes a 200 entry as a list of updates and would
    // send this null as the result.
    queue_.push_back({status, std::move(description), nullptr});
  }
  cv_.notify_all();
}

ordered_json FakeTelegram::TextUpdate(int64_t update_id, int64_t chat_id, std::string first_name,
                                      std::string text, std::string username) {
  // A negative chat id marks a group, so -5 gives "group" and 5 gives "private". Empty names are
  // left out of the chat instead of being sent as empty strings.
  ordered_json chat = {{"id", chat_id}, {"type", chat_id < 0 ? "group" : "private"}};
  if (!first_name.empty()) chat["first_name"] = first_name;
  if (!username.empty()) chat["username"] = username;
  return {{"update_id", update_id},
          {"message", {{"message_id", update_id * 10}, {"chat", chat}, {"text", text}}}};
}

std::vector<int64_t> FakeTelegram::Offsets() const {
  std::lock_guard lock(mu_);
  return offsets_;
}

std::vector<ordered_json> FakeTelegram::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool FakeTelegram::WaitSent(size_t n) const {
  std::unique_lock lock(mu_);
  // The count covers all accepted sends since construction, so it returns at once when enough have
  // already arrived. False means the time ran out.
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_.size() >= n; });
}

void FakeTelegram::FailSends(int status, std::string description) {
  std::lock_guard lock(mu_);
  sendStatus_ = status;
  sendDescription_ = std::move(description);
}

Reply FakeTelegram::handle(const Request& req) {
  // "/bot<token>/<method>"
  const std::string rest = req.path.substr(4);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return TelegramError(401, "Unauthorized");
  {
    // This lock ends with its block, since the branches below lock the same mutex again.
    std::lock_guard lock(mu_);
    if (std::find(tokens_.begin(), tokens_.end(), rest.substr(0, slash)) == tokens_.end()) {
      return TelegramError(401, "Unauthorized");
    }
  }
  const std::string method = rest.substr(slash + 1);
  ordered_json body = ordered_json::object();
  if (!req.body.empty()) body = ordered_json::parse(req.body, nullptr, false);

  if (method == "getMe") {
    return Reply::JSON(ordered_json{
        {"ok", true}, {"result", {{"id", 4242}, {"is_bot", true}, {"username", username_}}}}
                           .dump());
  }
  if (method == "sendMessage") {
    std::lock_guard lock(mu_);
    // A refused send returns before it is recorded, so Sent and WaitSent do not count it.
    if (sendStatus_) return TelegramError(sendStatus_, sendDescription_);
    sent_.push_back(body);
    cv_.notify_all();
    return Reply::JSON(ordered_json{{"ok", true}, {"result", {{"message_id", 1}}}}.dump());
  }
  if (method == "getUpdates") {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so a test can see the offset of a poll that is still held. A
    // missing offset or a body that is no object counts as 0.
    offsets_.push_back(body.is_object() ? body.value("offset", int64_t{0}) : 0);
    // Waiting releases the mutex, which lets other threads push updates meanwhile.
    cv_.wait_for(lock, std::chrono::milliseconds(hold_ms),
                 [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      return Reply::JSON(ordered_json{{"ok", true}, {"result", ordered_json::array()}}.dump());
    }
    // One entry answers one poll. The lock is held again here, so two polls cannot take the same
    // entry.
    Scripted s = std::move(queue_.front());
    queue_.pop_front();
    if (s.status != 200) return TelegramError(s.status, s.description);
    return Reply::JSON(ordered_json{{"ok", true}, {"result", s.updates}}.dump());
  }
  return TelegramError(404, "Not Found: method not found");
}

FakeGraph::FakeGraph(std::string token) : token_(std::move(token)) {
  server_.Handle("POST", "/*", [this](const Request& req) {
    const std::string auth = req.Header("Authorization");
    if (auth != "Bearer " + token_) {
      // "Bearer " is 7 characters long, so "Bearer abc" is quoted back as "abc"; a header without
      // that prefix is quoted whole.
      const std::string given = auth.starts_with("Bearer ") ? auth.substr(7) : auth;
      return Reply::JSON(
          ordered_json{
              {"error",
               {{"message", "Invalid OAuth access token - Cannot parse access token " + given},
                {"type", "OAuthException"},
                {"code", 190}}}}
              .dump(),
          401);
    }
    if (!req.path.ends_with("/messages")) return Reply::JSON(R"({"error":{"message":"no"}})", 404);
    ordered_json body = ordered_json::parse(req.body, nullptr, false);
    std::string to = body.is_object() ? body.value("to", std::string()) : "";
    {
      std::lock_guard lock(mu_);
      // Stored before the reply is returned, so a client that has its answer will find its message
      // in Messages. Requests with a wrong token or another path have returned earlier and are not
      // recorded.
      sent_.push_back({req.path, body});
    }
    cv_.notify_all();
    return Reply::JSON(ordered_json{{"messaging_product", "whatsapp"},
                                    {"contacts", {{{"input", to}, {"wa_id", to}}}},
                                    {"messages", {{{"id", "wamid.fake"}}}}}
                           .dump());
  });
}

bool FakeGraph::Start() { return server_.Start(); }
void FakeGraph::Stop() { server_.Stop(); }

std::vector<FakeGraph::Sent> FakeGraph::Messages() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool FakeGraph::WaitMessages(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_.size() >= n; });
}

}  // namespace ardun::fakes
