/*
 * Chat builds one JSON request and then reads the reply in one of two ways, chosen by its content
 * type: as a whole document or as an event stream. Both fill the caller's ChatResult as they go,
 * so text received before a failure stays there. Embed and ListModels are single JSON exchanges
 * that share the same base URL and headers. Each method checks the configuration before it sends
 * anything, though ListModels asks for less than the others.
 */
#include "providers/openai.h"

#include <array>

#include "base/json.h"
#include "base/text.h"
#include "providers/json_fields.h"

namespace ardun::providers {

namespace {
// 32 << 20 is 33,554,432 bytes, or 32 MiB. It bounds only replies read as one document, not
// streams.
constexpr size_t kReplyLimit = 32u << 20;

// Decides by provider ID who is asked for token counts in the stream. For other IDs the counts
// stay as reset unless the service sends them unasked.
bool AsksUsage(std::string_view id) {
  return id == "openai" || id == "groq" || id == "deepseek" || id == "openrouter";
}
}  // namespace

std::shared_ptr<OpenAICompat> NewOpenAICompat(Config cfg) {
  return std::make_shared<OpenAICompat>(std::move(cfg));
}

bool OpenAICompat::Configured() const {
  return cfg_.Enabled && !cfg_.BaseURL.empty() && (!cfg_.NeedsKey || !cfg_.APIKey.empty());
}

std::string OpenAICompat::base() const { return TrimSlash(cfg_.BaseURL); }

Headers OpenAICompat::headers() const {
  Headers h;
  if (!cfg_.APIKey.empty()) h["Authorization"] = "Bearer " + cfg_.APIKey;
  // Applied after the key, so a configured header with the same name replaces the one set above.
  for (const auto& [k, v] : cfg_.Headers) h[k] = v;
  return h;
}

Json OpenAICompat::BuildMessages(const ChatRequest& req) const {
  Json out = Json::array();
  if (!req.System.empty()) out.push_back({{"role", "system"}, {"content", req.System}});
  for (const auto& m : req.Messages) {
    // Any role other than "assistant" or "system" is sent as "user", so a "tool" message goes out
    // as user text.
    std::string role = (m.Role == "assistant" || m.Role == "system") ? m.Role : "user";
    // Only user messages carry images; those attached to other roles are left out of the request.
    if (role == "user" && !m.Images.empty()) {
      Json parts = Json::array();
      // The text part comes first and is sent even when it is empty.
      parts.push_back({{"type", "text"}, {"text", m.Content}});
      for (const auto& img : m.Images) {
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", img}}}});
      }
      out.push_back({{"role", role}, {"content", std::move(parts)}});
    } else {
      out.push_back({{"role", role}, {"content", m.Content}});
    }
  }
  return out;
}

Status OpenAICompat::Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
                          ChatResult* result) const {
  *result = ChatResult{};
  // Comes after the reset, so a refused call leaves an empty result and not the previous chat's.
  if (!Configured()) return ErrNotConfigured();
  const std::string model = req.Model.empty() ? cfg_.DefaultModel : req.Model;

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = BuildMessages(req);
  body["stream"] = true;
  if (AsksUsage(cfg_.ID)) body["stream_options"] = {{"include_usage", true}};
  if (req.Temperature) body["temperature"] = *req.Temperature;
  // Zero and negative values mean no limit, and neither key is sent.
  if (req.MaxTokens > 0)
    body[cfg_.ID == "openai" ? "max_completion_tokens" : "max_tokens"] = req.MaxTokens;

  auto resp = Do(ctx, "POST", base() + "/chat/completions", headers(), RequestBody::JSON(body));
  if (!resp) return resp.error();
  // Filled only once a response has arrived. The model is the one requested, until a stream chunk
  // names another.
  result->Provider = cfg_.ID;
  result->Model = model;

  // The header alone decides. A JSON document sent under another type is read as an event stream
  // and ends in "unexpected EOF".
  if ((*resp)->Header("Content-Type").find("application/json") != std::string::npos) {
    auto bytes = (*resp)->ReadAll(kReplyLimit);
    if (!bytes) return bytes.error();
    auto doc = ParseJSON(*bytes);
    if (!doc) return doc.error();
    // A failure answered with 200 is no empty reply.
    if (auto err = InStreamError(*doc, *bytes)) return *err;
    const Json& choices = field::Arr(*doc, "choices");
    if (!choices.empty()) {
      result->Text = field::Str(field::Get(choices[0], "message"), "content");
      result->FinishReason = field::Str(choices[0], "finish_reason");
      if (on_delta) on_delta(result->Text);
    }
    const Json& usage = field::Get(*doc, "usage");
    result->PromptTokens = field::Int(usage, "prompt_tokens");
    result->CompletionTokens = field::Int(usage, "completion_tokens");
    return Ok();
  }

  Response& body_reader = **resp;
  // Set by "[DONE]" or by a finish reason. Without it, a stream that simply stops would look like
  // a full answer.
  bool complete = false;
  auto on_event = [&](std::string_view event, std::string_view data) -> Status {
    if (data == "[DONE]") {
      complete = true;
      // Ends the reading early; the check after ReadSSE turns this one error back into success.
      return ErrStop();
    }
    // (A chunk begins with "{": the white-space test is only for the rest.)
    if (data.empty() || (data.front() != '{' && text::TrimSpace(data).empty())) return Ok();
    auto chunk = ParseJSON(data);
    if (!chunk) {
      // A failure the server names as such but does not write as JSON.
      if (event == "error") return HTTPError(500, std::string(data));
      return chunk.error().Wrap("stream chunk: %w");
    }
    static constexpr std::array<std::string_view, 4> kChunkKeys = {"error", "model", "choices",
                                                                   "usage"};
    std::array<const Json*, 4> m;
    // One lookup fetches all four members. The pointers are used below without a null check, so
    // every slot must be filled even for a missing key.
    field::Members(*chunk, kChunkKeys, m);
    // Ordinary chunks skip the error check; only a non-null "error" or an array at the top level
    // leads to it.
    if (!m[0]->is_null() || chunk->is_array()) {
      if (auto err = InStreamError(*chunk, data)) return *err;
    }
    if (std::string_view model = field::StrView(*m[1]); !model.empty() && model != result->Model) {
      result->Model.assign(model);
    }
    if (m[2]->is_array()) {
      static constexpr std::array<std::string_view, 2> kChoiceKeys = {"delta", "finish_reason"};
      std::array<const Json*, 2> c;
      for (const auto& choice : *m[2]) {
        field::Members(choice, kChoiceKeys, c);
        std::string_view piece = field::StrView(*c[0], "content");
        if (!piece.empty()) {
          result->Text.append(piece);
          if (on_delta) on_delta(piece);
        }
        if (std::string_view f = field::StrView(*c[1]); !f.empty()) {
          result->FinishReason.assign(f);
          // Reading goes on after a finish reason, because a later chunk may still bring the usage
          // counts.
          complete = true;
        }
      }
    }
    if (const Json& usage = *m[3]; usage.is_object()) {
      result->PromptTokens = field::Int(usage, "prompt_tokens");
      result->CompletionTokens = field::Int(usage, "completion_tokens");
    }
    // Checked after each chunk, so when `on_delta` cancels the context no further piece is
    // delivered.
    return body_reader.CtxErr();
  };
  // Servers that fail after the headers went out may write their error object
  // bare, outside the event syntax (Ollama does); other bare lines mean nothing.
  auto on_json_line = [](std::string_view line) -> Status {
    auto obj = ParseJSON(line);
    // Unlike a broken event, a bare line that does not parse is ignored.
    if (!obj) return Ok();
    if (auto err = InStreamError(*obj, line)) return *err;
    return Ok();
  };
  Status st = ReadSSE(body_reader, on_event, on_json_line);
  if (!st && !IsStop(st.error())) return st.error();
  if (!complete) return Error("unexpected EOF");
  return Ok();
}

Result<Vectors> OpenAICompat::Embed(const Context& ctx,
                                    const std::vector<std::string>& texts) const {
  if (!Configured()) return ErrNotConfigured();
  if (cfg_.EmbedModel.empty()) return ErrNotSupported();
  Json body = {{"model", cfg_.EmbedModel}, {"input", texts}};
  Json reply;
  TRY(DoJSON(ctx, "POST", base() + "/embeddings", headers(), RequestBody::JSON(body), &reply));
  // One slot per input text, filled by the "index" of each item, so the reply may come in any
  // order. Items without an integer index or outside the range are skipped, a text with no item
  // keeps an empty vector, and for a repeated index the last item wins.
  Vectors out(texts.size());
  for (const auto& item : field::Arr(reply, "data")) {
    const Json& idx = field::Get(item, "index");
    if (!idx.is_number_integer()) continue;
    int64_t i = idx.get<int64_t>();
    if (i < 0 || i >= static_cast<int64_t>(texts.size())) continue;
    out[static_cast<size_t>(i)] = field::Floats(field::Get(item, "embedding"));
  }
  return out;
}

Result<std::vector<std::string>> OpenAICompat::ListModels(const Context& ctx) const {
  // Looks only at the key, so a disabled provider can still list its models.
  if (cfg_.NeedsKey && cfg_.APIKey.empty()) return ErrNotConfigured();
  Json reply;
  TRY(DoJSON(ctx, "GET", base() + "/models", headers(), RequestBody(), &reply));
  std::vector<std::string> ids;
  for (const auto& item : field::Arr(reply, "data")) ids.push_back(field::Str(item, "id"));
  return SortedUnique(std::move(ids));
}

}  // namespace ardun::providers
