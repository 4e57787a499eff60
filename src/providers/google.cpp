/*
 * Speaks the Gemini REST protocol: it turns a ChatRequest into a JSON body, posts it and folds the
 * streamed answer into the ChatResult. Chat, Embed and ListModels share the key header and a base
 * URL whose trailing slashes are cut. Chat hands the response to ReadSSE, whose callback parses
 * one event after another and appends text as it arrives, so after a failure the result still
 * holds what had come in.
 */
#include "providers/google.h"

#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "providers/http.h"
#include "providers/json_fields.h"

namespace ardun::providers {

namespace {

// As a header the key stays out of the URL, which transport errors quote.
Headers GoogleHeaders(const Config& cfg) { return {{"x-goog-api-key", cfg.APIKey}}; }

// Works on bytes, so a non-ASCII UTF-8 character becomes several escapes. '/' is not in the kept
// set: "a/b" gives "a%2Fb" and stays one path segment.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The "contents" array and the collected system text.
std::pair<Json, std::string> BuildContents(const ChatRequest& req) {
  std::string system = req.System;
  Json contents = Json::array();
  for (const auto& m : req.Messages) {
    if (m.Role == "system") {
      system += "\n" + m.Content;
      continue;
    }
    const bool model = m.Role == "assistant";
    Json parts = Json::array();
    if (!model) {
      for (const auto& img : m.Images) {
        DataURL d = SplitDataURL(img);
        // An image given as an ordinary link is no data URL and is left out without an error.
        if (!d.ok) continue;
        parts.push_back({{"inline_data", {{"mime_type", d.MediaType}, {"data", d.Data}}}});
      }
    }
    if (!m.Content.empty()) {
      parts.push_back({{"text", m.Content}});
    } else if (parts.empty()) {
      // A message without parts still gets one empty object, so the turn keeps its place in the
      // conversation.
      parts.push_back(Json::object());
    }
    contents.push_back({{"role", model ? "model" : "user"}, {"parts", std::move(parts)}});
  }
  return {std::move(contents), std::move(system)};
}

}  // namespace

std::string Google::ModelPath(std::string_view model) {
  if (model.starts_with("models/")) return std::string(model);
  return "models/" + PathEscape(model);
}

bool Google::Configured() const { return cfg_.Enabled && !cfg_.APIKey.empty(); }

Status Google::Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
                    ChatResult* result) const {
  *result = ChatResult{};
  if (!Configured()) return ErrNotConfigured();
  const std::string model = req.Model.empty() ? cfg_.DefaultModel : req.Model;
  auto [contents, system] = BuildContents(req);
  Json body = Json::object();
  body["contents"] = std::move(contents);
  if (!text::TrimSpace(system).empty()) {
    body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};
  }
  Json gen = Json::object();
  // Temperature is optional, so a set value of 0 is sent too, whereas a MaxTokens of 0 or less
  // means no limit is sent.
  if (req.Temperature) gen["temperature"] = *req.Temperature;
  if (req.MaxTokens > 0) gen["maxOutputTokens"] = req.MaxTokens;
  if (!gen.empty()) body["generationConfig"] = std::move(gen);

  const std::string url =
      TrimSlash(cfg_.BaseURL) + "/" + ModelPath(model) + ":streamGenerateContent?alt=sse";
  auto resp = Do(ctx, "POST", url, GoogleHeaders(cfg_), RequestBody::JSON(body));
  if (!resp) return resp.error();
  result->Provider = cfg_.ID;
  result->Model = model;

  Response& body_reader = **resp;
  bool complete = false;
  Status st = ReadSSE(body_reader, [&](std::string_view event, std::string_view data) -> Status {
    auto ev = ParseJSON(data);
    // Data that is not JSON is passed over, unless the event is named "error": its raw text then
    // ends the chat as an HTTP 500 error.
    if (!ev) {
      if (event == "error") return HTTPError(500, std::string(data));
      return Ok();
    }
    // {"error": {"code": 503, "message": ..., "status": "UNAVAILABLE"}}
    if (auto err = InStreamError(*ev, data)) return *err;
    for (const auto& cand : field::Arr(*ev, "candidates")) {
      for (const auto& part : field::Arr(field::Get(cand, "content"), "parts")) {
        std::string_view piece = field::StrView(part, "text");
        if (piece.empty() || field::Bool(part, "thought")) continue;
        result->Text.append(piece);
        if (on_delta) on_delta(piece);
      }
      if (std::string_view f = field::StrView(cand, "finishReason"); !f.empty()) {
        result->FinishReason.assign(f);
        // Reading goes on after a finish reason, since later events may still bring the usage
        // counts.
        complete = true;
      }
    }
    const Json& usage = field::Get(*ev, "usageMetadata");
    // The two counts are replaced as a pair, and just when the prompt count is above zero: after 7
    // and 1, an event with 0 and 9 leaves 7 and 1 in place.
    if (int64_t prompt = field::Int(usage, "promptTokenCount"); prompt > 0) {
      result->PromptTokens = prompt;
      result->CompletionTokens = field::Int(usage, "candidatesTokenCount");
    }
    // Ends the reading after the current event once the context is cancelled, even when more
    // events wait in the same received block.
    return body_reader.CtxErr();
  });
  if (!st) return st.error();
  // The body can end in good order and still be incomplete, so success depends on a finish reason
  // having been seen.
  if (!complete) return Error("unexpected EOF");
  return Ok();
}

Result<Vectors> Google::Embed(const Context& ctx, const std::vector<std::string>& texts) const {
  if (!Configured()) return ErrNotConfigured();
  // The same path goes into the URL and into the "model" of the single requests.
  const std::string path = ModelPath(cfg_.EmbedModel);
  Json requests = Json::array();
  for (const auto& t : texts) {
    requests.push_back({{"model", path}, {"content", {{"parts", Json::array({{{"text", t}}})}}}});
  }
  Json reply;
  TRY(DoJSON(ctx, "POST", TrimSlash(cfg_.BaseURL) + "/" + path + ":batchEmbedContents",
             GoogleHeaders(cfg_), RequestBody::JSON(Json{{"requests", std::move(requests)}}),
             &reply));
  Vectors out;
  for (const auto& e : field::Arr(reply, "embeddings"))
    out.push_back(field::Floats(field::Get(e, "values")));
  return out;
}

Result<std::vector<std::string>> Google::ListModels(const Context& ctx) const {
  // Asks for the key but not for Enabled, so a provider that is switched off can still list its
  // models.
  if (cfg_.APIKey.empty()) return ErrNotConfigured();
  Json reply;
  TRY(DoJSON(ctx, "GET", TrimSlash(cfg_.BaseURL) + "/models?pageSize=200", GoogleHeaders(cfg_),
             RequestBody(), &reply));
  std::vector<std::string> names;
  for (const auto& m : field::Arr(reply, "models")) {
    bool generates = false;
    for (const auto& method : field::Arr(m, "supportedGenerationMethods")) {
      if (method.is_string() && method.get<std::string>() == "generateContent") generates = true;
    }
    if (!generates) continue;
    std::string name = field::Str(m, "name");
    if (name.starts_with("models/")) name.erase(0, 7);
    names.push_back(std::move(name));
  }
  return SortedUnique(std::move(names));
}

}  // namespace ardun::providers
