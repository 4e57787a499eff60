// The Telegram channel: Bot API calls, the long-polling task and sending.
#include <exception>

#include "base/text.h"
#include "hub/hub.h"
#include "providers/http.h"

namespace ardun::hub {

namespace {

constexpr std::string_view kNoToken = "Telegram is not configured: add your bot token";

// An update without text is still kept, because its id has to move the poll offset forward. An
// empty text only means that there is nothing to hand to the hub.
struct Update {
  int64_t id = 0;
  std::string chat, name, text;
};

// The updates of a getUpdates result; throws nlohmann's errors on a bad shape.
std::vector<Update> DecodeUpdates(const Json& result) {
  std::vector<Update> out;
  for (const Json& u : result) {
    Update up;
    // A missing or mistyped id throws and fails the whole batch, so no update of it is delivered
    // and the offset stays where it was.
    up.id = u.at("update_id").get<int64_t>();
    auto m = u.find("message");
    if (m != u.end() && m->is_object()) {
      json::GetTo(*m, "text", up.text);
      if (auto chat = m->find("chat"); chat != m->end() && chat->is_object()) {
        int64_t id = 0;
        json::GetTo(*chat, "id", id);
        // The chat id becomes a decimal string, the form in which the hub keeps addresses. Group
        // ids may be negative: -100555 gives "-100555".
        up.chat = std::to_string(id);
        json::GetTo(*chat, "first_name", up.name);
        if (up.name.empty()) json::GetTo(*chat, "username", up.name);
      }
    }
    out.push_back(std::move(up));
  }
  return out;
}

}  // namespace

ardun::Status Hub::tgCall(const Context& ctx, std::string_view method, const Json* body,
                          Json* out) {
  // Read on each call, so a newly saved token is used from the next request on.
  const std::string token = vault_.Get("telegram.token");
  if (token.empty()) return Error(std::string(kNoToken));
  // The token is part of the address: no error text may carry it.
  auto masked = [&token](const Error& e) {
    return Error(text::ReplaceAll(e.message(), token, "«token»"));
  };
  const std::string url = opts_.telegram_api + "/bot" + token + "/" + std::string(method);
  Json env;
  auto st = providers::DoJSON(ctx, "POST", url, {},
                              body ? providers::RequestBody::JSON(*body) : providers::RequestBody(),
                              &env);
  if (!st) return masked(st.error());
  try {
    // A body that is not an object makes value() throw, and the catch below turns that into a
    // decode error instead of letting it reach the caller.
    if (env.value("ok", false)) {
      if (out) *out = env.contains("result") ? env["result"] : Json();
      return Ok();
    }
    return masked(Error("Telegram: " + env.value("description", std::string())));
  } catch (const std::exception& e) {
    return masked(Error(std::string("decode response: ") + e.what()));
  }
}

ardun::Status Hub::tgSend(const Context& ctx, std::string_view chat, std::string_view text) {
  const Json body = {{"chat_id", std::string(chat)}, {"text", std::string(text)}};
  return tgCall(ctx, "sendMessage", &body, nullptr);
}

void Hub::StartTelegram() {
  Context stop = Context::Background();
  uint64_t id = 0;
  {
    // The test and the setting of stop_ share one lock, so two calls at the same time cannot both
    // start a poller.
    std::lock_guard lock(mu_);
    if (stop_ || !vault_.Has("telegram.token")) return;
    stop = life_.WithCancel();
    stop_ = stop;
    id = ++pollID_;
  }
  if (!spawn([this, stop, id] { poll(stop, id); })) {
    // Undoes the start when no task could be spawned. The id is compared again because the lock
    // was free in between and stop_ may belong to a later start by now.
    std::lock_guard lock(mu_);
    if (pollID_ == id) stop_.reset();
  }
}

void Hub::StopTelegram() {
  // This cancels without waiting for the task. Polling() turns false at once, while poll() may
  // still be finishing its last round.
  std::lock_guard lock(mu_);
  if (!stop_) return;
  stop_->Cancel();
  stop_.reset();
}

bool Hub::Polling() {
  std::lock_guard lock(mu_);
  return stop_.has_value();
}

void Hub::poll(Context stop, uint64_t id) {
  try {
    Json me;
    // A failed getMe does not stop the poller; the bot's user name is just left as it was.
    if (tgCall(stop, "getMe", nullptr, &me) && me.is_object()) {
      std::string user;
      try {
        json::GetTo(me, "username", user);
        std::lock_guard lock(mu_);
        tgUser_ = user;
      } catch (const std::exception&) {
      }
    }
    (void)PairCode();

    auto backoff = std::chrono::milliseconds(1000);
    while (!stop.Done()) {
      int64_t offset = 0;
      uint64_t bot = 0;
      {
        // Offset and bot are copied together, so that after the request the loop can tell whether
        // they still belong to the same bot.
        std::lock_guard lock(mu_);
        offset = offset_;
        bot = tgBot_;
      }
      // Telegram holds the request open for up to 25 seconds when there is nothing new. The
      // 40-second limit on the call must stay above that, or quiet polls would count as failures.
      const Json body = {{"offset", offset}, {"timeout", 25}, {"allowed_updates", {"message"}}};
      Json result;
      ardun::Status st =
          tgCall(stop.WithTimeout(std::chrono::seconds(40)), "getUpdates", &body, &result);
      std::vector<Update> updates;
      if (st) {
        try {
          updates = DecodeUpdates(result);
        } catch (const std::exception& e) {
          st = Error(std::string("decode response: ") + e.what());
        }
      }
      if (stop.Done() && !st) break;  // cancelled by StopTelegram, not a failure
      {
        std::lock_guard lock(mu_);
        pollErr_ = st ? "" : st.error().message();
      }
      if (!st) {
        const auto wait =
            opts_.wait ? opts_.wait
                       : [](const Context& c, std::chrono::milliseconds d) { return c.WaitFor(d); };
        if (!wait(stop, backoff) || stop.Done()) break;
        // The pause doubles from 1 second up to 64: 32 is below 60 and still doubles, 64 is not
        // and stays. A good poll sets it back to 1.
        if (backoff < std::chrono::seconds(60)) backoff *= 2;
        continue;
      }
      for (const Update& u : updates) {
        {
          // The offset moves before the text is handed over, so an update is not asked for again
          // even if handling it fails. Updates without text move it too.
          std::lock_guard lock(mu_);
          // A poll under way when the token changed must not set the new bot's place.
          if (bot == tgBot_ && u.id >= offset_) offset_ = u.id + 1;
        }
        if (!u.text.empty()) incoming("telegram", u.chat, u.name, u.text);
      }
      backoff = std::chrono::milliseconds(1000);
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mu_);
    pollErr_ = std::string("telegram poller crashed: ") + e.what();
  }
  std::lock_guard lock(mu_);
  // Clears stop_ only if it is still this poller's. After a stop and a new start, pollID_ differs
  // and the newer poller must stay marked as running.
  if (stop_ && pollID_ == id) stop_.reset();
}

}  // namespace ardun::hub
