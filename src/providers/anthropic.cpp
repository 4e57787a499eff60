/*
 * Talks to the Anthropic messages service: streamed chat and a model list, with embeddings
 * reported as unsupported. Chat turns the request into the service's message format, posts it and
 * reads the reply as server-sent events, filling the caller's result and passing each piece of
 * text to the callback as it arrives. A chat succeeds only once the closing event has been seen.
 */
#include "providers/anthropic.h"

#include "base/json.h"
#include "base/text.h"
#include "providers/http.h"
#include "providers/json_fields.h"

namespace ardun::providers {

namespace {

constexpr int64_t kDefaultMaxTokens = 4096;

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

Headers AnthropicHeaders(const Config& cfg) {
  return {{"anthropic-version", "2023-06-01"}, {"x-api-key", cfg.APIKey}};
}

// The "messages" array and the collected system text. The service wants
// alternating turns that begin with the user: consecutive user messages are
// merged and a conversation that does not begin with one gets "(start)".
std::pair<Json, std::string> BuildMessages(const ChatRequest& req) {
  std::string system = req.System;
  Json msgs = Json::array();
  for (const auto& m : req.Messages) {
    if (m.Role == "system") {
      // System messages, wherever they stand in the conversation, join the request's system text,
      // each on a new line.
      system += "\n" + m.Content;
      continue;
    }
    if (m.Role == "assistant") {
      // Dropping a blank assistant turn can leave two user messages next to each other; the merge
      // below then joins them.
      if (Blank(m.Content)) continue;
      msgs.push_back({{"role", "assistant"},
                      {"content", Json::array({{{"type", "text"}, {"text", m.Content}}})}});
      continue;
    }
    // Roles other than system and assistant are treated as user.
    Json blocks = Json::array();
    for (const auto& img : m.Images) {
      DataURL d = SplitDataURL(img);
      if (!d.ok) continue;
      blocks.push_back(
          {{"type", "image"},
           {"source", {{"type", "base64"}, {"media_type", d.MediaType}, {"data", d.Data}}}});
    }
    // An image without text gets no blank text block, but a message with no usable image still
    // gets a text block, so the content array is never empty.
    if (!Blank(m.Content) || blocks.empty())
      blocks.push_back({{"type", "text"}, {"text", m.Content}});
    // For example, user "a", a blank assistant turn and user "b" become one user message with two
    // text blocks.
    if (!msgs.empty() && msgs.back()["role"] == "user") {
      for (auto& b : blocks) msgs.back()["content"].push_back(std::move(b));
    } else {
      msgs.push_back({{"role", "user"}, {"content", std::move(blocks)}});
    }
  }
  // Also covers a request holding nothing but system messages, which would otherwise send an empty
  // array.
  if (msgs.empty() || msgs.front()["role"] != "user") {
    msgs.insert(msgs.begin(),
                Json{{"role", "user"},
                     {"content", Json::array({{{"type", "text"}, {"text", "(start)"}}})}});
  }
  return {std::move(msgs), std::move(system)};
}

}  // namespace

bool Anthropic::Configured() const { return cfg_.Enabled && !cfg_.APIKey.empty(); }

// The result is reset first and filled while streaming, so after a failure it may hold part of the
// text.
Status Anthropic::Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
                       ChatResult* result) const {
  *result = ChatResult{};
  if (!Configured()) return ErrNotConfigured();
  const std::string model = req.Model.empty() ? cfg_.DefaultModel : req.Model;
  auto [msgs, system] = BuildMessages(req);
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = req.MaxTokens < 1 ? kDefaultMaxTokens : req.MaxTokens;
  body["messages"] = std::move(msgs);
  body["stream"] = true;
  if (!Blank(system)) body["system"] = system;
  if (req.Temperature) body["temperature"] = *req.Temperature;

  auto resp = Do(ctx, "POST", TrimSlash(cfg_.BaseURL) + "/messages", AnthropicHeaders(cfg_),
                 RequestBody::JSON(body));
  if (!resp) return resp.error();
  result->Provider = cfg_.ID;
  // The requested name stands until message_start reports the model that actually answers.
  result->Model = model;

  Response& body_reader = **resp;
  bool complete = false;
  Status st = ReadSSE(body_reader, [&](std::string_view event, std::string_view data) -> Status {
    auto ev = ParseJSON(data);
    // Data that isn't JSON is skipped unless the event is named an error.
    if (!ev) {
      if (event == "error") return HTTPError(500, std::string(data));
      return Ok();
    }
    const std::string_view type = field::StrView(*ev, "type");
    if (type == "error" || event == "error") {
      // The failure as the refused request would have reported it (an
      // "overloaded_error" as 529, an "invalid_request_error" as 400, ...).
      if (auto err = InStreamError(*ev, data)) return *err;
      return HTTPError(500, std::string(data));
    }
    if (type == "message_stop") {
      // ErrStop ends the reading early; it is filtered out after the loop and doesn't count as a
      // failure.
      complete = true;
      return ErrStop();
    }
    if (type == "message_start") {
      const Json& msg = field::Get(*ev, "message");
      if (std::string_view m = field::StrView(msg, "model"); !m.empty()) result->Model.assign(m);
      // Token counts come in two parts: the prompt's at the start, the completion's with
      // message_delta.
      result->PromptTokens = field::Int(field::Get(msg, "usage"), "input_tokens");
    } else if (type == "message_delta") {
      result->FinishReason.assign(field::StrView(field::Get(*ev, "delta"), "stop_reason"));
      result->CompletionTokens = field::Int(field::Get(*ev, "usage"), "output_tokens");
    } else if (type == "content_block_delta") {
      std::string_view piece = field::StrView(field::Get(*ev, "delta"), "text");
      // Deltas without a "text" field give an empty piece and reach neither the result nor the
      // callback.
      if (!piece.empty()) {
        result->Text.append(piece);
        if (on_delta) on_delta(piece);
      }
    }
    return body_reader.CtxErr();
  });
  if (!st && !IsStop(st.error())) return st.error();
  // The stream ended without an error but before message_stop, so the text may be cut off and must
  // not pass for a full reply.
  if (!complete) return Error("unexpected EOF");
  return Ok();
}

Result<Vectors> Anthropic::Embed(const Context&, const std::vector<std::string>&) const {
  return ErrNotSupported();
}

Result<std::vector<std::string>> Anthropic::ListModels(const Context& ctx) const {
  // Needs just the key, not Enabled, so models can be listed while the provider is switched off.
  if (cfg_.APIKey.empty()) return ErrNotConfigured();
  Json reply;
  TRY(DoJSON(ctx, "GET", TrimSlash(cfg_.BaseURL) + "/models?limit=100", AnthropicHeaders(cfg_),
             RequestBody(), &reply));
  std::vector<std::string> ids;
  for (const auto& item : field::Arr(reply, "data")) ids.push_back(field::Str(item, "id"));
  return SortedUnique(std::move(ids));
}

}  // namespace ardun::providers
