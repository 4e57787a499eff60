/*
 * Imitates the HTTP interfaces of several language model services, with replies driven by one
 * replaceable script. The constructor installs the routes for the chosen protocol, and each
 * handler copies the script before it builds a reply. Streamed replies share one path: the pieces
 * become JSON string literals, SendPieces paces them, and a callback for each protocol puts the
 * literal into its event. After the pieces, the script's end mode decides whether the stream
 * finishes properly, reports an error, is cut, or stops without its end marker. Stream callbacks
 * own copies of what they need, so replacing the script does not change a stream already under
 * way.
 */
#include "model_fakes.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

namespace ardun::fakes {

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 is replaced instead of raising an exception, so a script may contain broken text.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json ParseOr(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  // A body that fails to parse becomes an empty object, so lookups with defaults still work and
  // the handler answers as if no fields had been sent.
  return j.is_discarded() ? Json::object() : j;
}

std::vector<float> FakeVector(const std::string& text, size_t i) {
  // The vector identifies its input: "abc" at index 2 gives {3, 2, 0.5}. A test can therefore tell
  // from the numbers whether vectors were matched to the right texts. The length is in bytes.
  return {static_cast<float>(text.size()), static_cast<float>(i), 0.5f};
}

// Pieces to send before the stream ends, and whether it then finishes properly.
size_t PiecesToSend(const Script& s) {
  // A complete stream ignores end_after. The other modes stop there, limited to the pieces that
  // exist: end_after 5 with 3 pieces sends 3.
  if (s.end == Script::End::kComplete) return s.pieces.size();
  return std::min(s.end_after, s.pieces.size());
}

// A piece's text goes into an event as this placeholder, which Fill replaces
// with the piece's JSON string literal (so the literal can hold escapes no
// UTF-8 string can, such as a lone surrogate).
const char kHole[] = "\x01";
// Must equal what dump writes for kHole, quotes included. If the two differ, Fill finds nothing
// and the placeholder itself is sent.
const std::string_view kHoleDumped = "\"\\u0001\"";

std::string Fill(std::string dumped, const std::string& literal) {
  size_t at = dumped.find(kHoleDumped);
  if (at != std::string::npos) dumped.replace(at, kHoleDumped.size(), literal);
  return dumped;
}

bool IsEscape(std::string_view s, size_t at, char lo, char hi) {
  // Tests for a six-character escape whose first hex digit is d, the range of the surrogates. The
  // next digit tells the halves apart: 8 to b is a high surrogate, c to f a low one. Lower case is
  // enough because dump writes lower-case hex. The length test comes first to keep the indexing in
  // range.
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u' || s[at + 2] != 'd') return false;
  char c = s[at + 3];
  return c >= lo && c <= hi;
}

// The JSON string literals (quotes included) of the pieces.
std::vector<std::string> Literals(const Script& s) {
  std::vector<std::string> out;
  for (const auto& p : s.pieces) {
    out.push_back(Json(p).dump(-1, ' ', s.utf16_cut, Json::error_handler_t::replace));
  }
  // SendPieces takes an index modulo the number of literals, so an endless stream with no pieces
  // still needs one. A stream that is not endless sends nothing in that case, as its piece count
  // is 0.
  if (out.empty()) out.push_back("\"x\"");
  if (!s.utf16_cut) return out;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    std::string& cur = out[i];
    // ...\udXXX\udYYY" with a high then a low surrogate at the end
    if (cur.size() < 14) continue;
    size_t low = cur.size() - 7;
    if (!IsEscape(cur, low, 'c', 'f') || !IsEscape(cur, low - 6, '8', 'b')) continue;
    // Position 1 is just inside the opening quote. The insertion has to come before the erase,
    // which removes the same six characters from this literal.
    out[i + 1].insert(1, cur.substr(low, 6));
    cur.erase(low, 6);
  }
  return out;
}

// Writes pieces through `emit` (given each piece's JSON string literal),
// endlessly when asked; false when the client went away.
bool SendPieces(Writer& w, const Script& s, const std::function<bool(const std::string&)>& emit) {
  const std::vector<std::string> literals = Literals(s);
  size_t n = PiecesToSend(s);
  // An endless stream wraps around the literals, so three of them are sent as 0, 1, 2, 0 and so on
  // until a sleep or write fails. For a limited stream i stays below the number of pieces and the
  // modulo changes nothing.
  for (size_t i = 0; s.endless || i < n; ++i) {
    // The delay comes before each piece, the first included, so it also delays the first text the
    // client sees.
    if (s.piece_delay.count() > 0 && !w.Sleep(s.piece_delay)) return false;
    if (!emit(literals[i % literals.size()])) return false;
  }
  return true;
}

// A JSON "code" member: a number when all digits, else a string, null when empty.
Json CodeValue(const std::string& code) {
  // Must come before the digit test, because all_of is true for an empty string and stoll would
  // then throw. "429" becomes the number 429, and "rate_limit" stays a string. A number has to fit
  // into a long long.
  if (code.empty()) return nullptr;
  if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::stoll(code);
  return code;
}

// The empty line ends the event; without it a client would keep waiting for more fields.
std::string SSE(const Json& j) { return "data: " + Dump(j) + "\n\n"; }

// One piece per word, each but the first with the space before it.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    // The search starts one past the piece's first character, so the space that opens a piece does
    // not end it. "a bc d" gives "a", " bc" and " d", and joining the pieces restores the text
    // exactly. An empty text gives no pieces.
    size_t sp = text.find(' ', start + 1);
    if (sp == std::string::npos) sp = text.size();
    out.push_back(text.substr(start, sp - start));
    start = sp;
  }
  return out;
}

std::string ContentText(const Json& content) {
  // Content may be a plain string or an array of parts. Text parts are joined with a space, so "a"
  // and "b" give "a b"; other parts are skipped, and other kinds of content give an empty text.
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const Json& part : content) {
    if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
        part["text"].is_string()) {
      if (!text.empty()) text += " ";
      text += part["text"].get<std::string>();
    }
  }
  return text;
}

}  // namespace

std::vector<std::string> EchoPieces(const Script::Echo& echo, const std::string& request_body) {
  Json in = ParseOr(request_body);
  std::string last;
  if (in.contains("messages") && in["messages"].is_array()) {
    for (const Json& m : in["messages"]) {
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content")) {
        // Overwritten by each user message, so the last one decides the reply.
        last = ContentText(m["content"]);
      }
    }
  }
  // Tested before the tool prompt, because a tool's output may itself contain the prompt text and
  // would then trigger the tool reply again.
  if (last.starts_with("TOOL RESULT (") || last.starts_with("TOOL ERROR (")) {
    return Words(echo.after_tool);
  }
  // An empty prompt has to be excluded, since searching for an empty string succeeds in any text.
  // The comparison ignores ASCII case.
  if (!echo.tool_prompt.empty() && LowerASCII(last).find(LowerASCII(echo.tool_prompt)) != std::string::npos) {
    // Sent in two pieces, as a model streams a block.
    size_t half = echo.tool_reply.size() / 2;
    // The cut is by bytes, with the extra one in the second half: a reply of 7 bytes is sent as 3
    // and 4. A client must join the pieces before it can recognize the block.
    return {echo.tool_reply.substr(0, half), echo.tool_reply.substr(half)};
  }
  std::vector<std::string> pieces = Words(echo.prefix + last);
  if (LowerASCII(last).find("long story") != std::string::npos) {
    static constexpr const char* kStory[] = {"Once", "upon",   "a",     "time",  "there",
                                             "was",  "a",      "quiet", "shore", "and",
                                             "a",    "steady", "light."};
    for (size_t i = 0; i < echo.story_words; ++i) {
      // The story follows the echoed text after a blank line and cycles through its 13 words: with
      // story_words at 15, the last two pieces are " Once" and " upon".
      pieces.push_back(std::string(i == 0 ? "\n\n" : " ") + kStory[i % std::size(kStory)]);
    }
  }
  return pieces;
}

std::string OpenAIErrorBody(const std::string& message) {
  return Dump(Json{{"error",
                    {{"message", message},
                     {"type", "invalid_request_error"},
                     {"param", nullptr},
                     {"code", nullptr}}}});
}

std::string AnthropicErrorBody(const std::string& message) {
  return Dump(Json{{"type", "error"},
                   {"error", {{"type", "invalid_request_error"}, {"message", message}}}});
}

std::string GeminiErrorBody(int status, const std::string& message) {
  // Unlike the two bodies above, this one repeats the HTTP status inside the error as a number.
  return Dump(
      Json{{"error", {{"code", status}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}});
}

FakeModelServer::FakeModelServer(Protocol protocol, Script script)
    : protocol_(protocol), script_(std::move(script)) {
  switch (protocol_) {
    case Protocol::kOpenAI:
      InstallOpenAI("/v1");
      break;
    case Protocol::kAnthropic:
      InstallAnthropic();
      break;
    case Protocol::kGemini:
      InstallGemini();
      break;
    case Protocol::kOllama:
      // Ollama gets two sets of routes, the OpenAI-compatible ones under /v1 and its own under
      // /api.
      InstallOpenAI("/v1");
      InstallOllama();
      break;
  }
}

bool FakeModelServer::Start(int port) { return server_.Start(port); }
void FakeModelServer::Stop() { server_.Stop(); }

std::string FakeModelServer::BaseURL() const {
  switch (protocol_) {
    case Protocol::kOpenAI:
    case Protocol::kAnthropic:
      return server_.URL() + "/v1";
    case Protocol::kGemini:
      return server_.URL() + "/v1beta";
    case Protocol::kOllama:
      // No version suffix here, because the native routes start at /api directly under the
      // server's root. A client of the compatible routes has to add /v1 itself.
      return server_.URL();
  }
  return server_.URL();
}

void FakeModelServer::SetScript(Script script) {
  std::lock_guard l(mu_);
  script_ = std::move(script);
}

Script FakeModelServer::GetScript() const {
  // The copy lets a handler or a running stream work without the lock, and a later SetScript
  // affects only handlers that have yet to take their copy.
  std::lock_guard l(mu_);
  return script_;
}

// ---- OpenAI-compatible ----

namespace {
// The 401 an OpenAI-compatible service answers to a missing or wrong key.
std::optional<Reply> KeyRefusal(const Script& s, const Request& req) {
  // An empty scripted key turns the check off. Otherwise the header must match exactly, including
  // the "Bearer " prefix.
  if (s.api_key.empty() || req.Header("Authorization") == "Bearer " + s.api_key)
    return std::nullopt;
  return Reply::JSON(OpenAIErrorBody("Incorrect API key provided."), 401);
}
}  // namespace

void FakeModelServer::InstallOpenAI(const std::string& prefix) {
  server_.Handle("POST", prefix + "/chat/completions", [this](const Request& req) {
    Script s = GetScript();
    // The key is checked before the scripted error, so a wrong key gets 401 even when the script
    // asks for another status.
    if (auto refused = KeyRefusal(s, req)) return *refused;
    if (s.error_status) return Reply::JSON(OpenAIErrorBody(s.error_message), s.error_status);
    // Changes this request's copy only, so each request is echoed on its own and the stored script
    // keeps its pieces.
    if (s.echo.on) s.pieces = EchoPieces(s.echo, req.body);
    Json in = ParseOr(req.body);
    std::string model = s.model.empty() ? in.value("model", "") : s.model;
    std::string finish = s.finish_reason.empty() ? "stop" : s.finish_reason;
    Json usage = {{"prompt_tokens", s.prompt_tokens},
                  {"completion_tokens", s.completion_tokens},
                  {"total_tokens", s.prompt_tokens + s.completion_tokens}};
    // A whole reply joins all pieces and returns before the stream is set up, so the end mode and
    // the delays have no effect on it.
    if (s.json_reply) {
      std::string text;
      for (const auto& p : s.pieces) text += p;
      Json out = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion"},
                  {"model", model},
                  {"choices",
                   {{{"index", 0},
                     {"message", {{"role", "assistant"}, {"content", text}}},
                     {"finish_reason", finish}}}},
                  {"usage", usage}};
      Reply r = Reply::JSON(Dump(out));
      // The charset parameter means that a client comparing the whole header with
      // "application/json" will not match it.
      r.content_type = "application/json; charset=utf-8";
      return r;
    }
    // Usage is sent in a stream only when the request asks for it through stream_options.
    bool want_usage =
        in.contains("stream_options") && in["stream_options"].value("include_usage", false);
    Reply r;
    r.content_type = "text/event-stream";
    // Captured by value, because the server runs this callback after the handler has returned and
    // its locals are gone.
    r.stream = [s, model, finish, usage, want_usage](Writer& w) {
      auto chunk = [&](Json delta, Json finish_reason) {
        Json c = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 0}};
        if (!model.empty()) c["model"] = model;
        c["choices"] =
            Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}});
        return SSE(c);
      };
      // A line that starts with a colon is a comment in an event stream, so the client has to skip
      // it before the first real event.
      if (!w.Write(": keep-alive\n\n")) return;
      if (!w.Write(chunk({{"role", "assistant"}, {"content", ""}}, nullptr))) return;
      bool ok = SendPieces(w, s, [&](const std::string& p) {
        // The chunk is dumped with the placeholder and filled afterwards. Passing the literal in
        // as content would escape it a second time.
        return w.Write(Fill(chunk({{"content", kHole}}, nullptr), p));
      });
      if (!ok) return;
      if (s.end == Script::End::kCut) return w.Cut();
      // Here the stream closes normally but without a finish reason, the usage chunk or [DONE].
      if (s.end == Script::End::kNoEndMarker) return;
      if (s.end == Script::End::kError) {
        const auto& e = s.stream_error;
        using Form = Script::StreamError::Form;
        // Errors in a stream come in three shapes: a bare JSON line without the "data: " prefix,
        // an event whose error is a plain string beside the message, and an event with a nested
        // error object. In each the HTTP status has already gone out, so the client must find the
        // error in the body.
        if (e.form == Form::kBare) {
          w.Write(Dump({{"error", e.message}}) + "\n");
        } else if (e.form == Form::kFlat) {
          w.Write(SSE({{"error", e.type}, {"message", e.message}}));
        } else {
          w.Write(SSE({{"error",
                        {{"message", e.message},
                         {"type", e.type},
                         {"param", nullptr},
                         {"code", CodeValue(e.code)}}}}));
        }
        return;
      }
      // The finish reason has its own chunk with an empty delta, so a client must accept a chunk
      // without content.
      if (!w.Write(chunk(Json::object(), finish))) return;
      if (want_usage) {
        // The usage chunk has an empty choices array, so a client that reads the first choice
        // without checking would fail on it.
        Json u = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"model", model},
                  {"choices", Json::array()},
                  {"usage", usage}};
        if (!w.Write(SSE(u))) return;
      }
      if (!w.Write("data: [DONE]\n\n")) return;
      // Holds the connection open after [DONE]. A client that stops at the marker is not slowed,
      // while one that waits for the close is.
      if (s.end_delay.count() > 0) w.Sleep(s.end_delay);
    };
    return r;
  });

  server_.Handle("POST", prefix + "/embeddings", [this](const Request& req) {
    Script s = GetScript();
    if (auto refused = KeyRefusal(s, req)) return *refused;
    if (s.error_status) return Reply::JSON(OpenAIErrorBody(s.error_message), s.error_status);
    Json in = ParseOr(req.body);
    std::vector<std::string> inputs;
    if (in.contains("input") && in["input"].is_array()) {
      // An input that is no string becomes an empty one instead of being skipped, so the indexes
      // still match the request.
      for (const auto& v : in["input"]) inputs.push_back(v.is_string() ? v.get<std::string>() : "");
    }
    Json data = Json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
      data.push_back(
          {{"object", "embedding"}, {"index", i}, {"embedding", FakeVector(inputs[i], i)}});
    }
    // Two inputs come back with indexes 1, 0 and 2. A client has to place vectors by index and
    // ignore the extra one, whose index equals the number of inputs and so lies outside the
    // request.
    if (s.embeddings_shuffled) {
      std::reverse(data.begin(), data.end());
      data.push_back({{"object", "embedding"}, {"index", inputs.size()}, {"embedding", {9.0}}});
    }
    return Reply::JSON(
        Dump({{"object", "list"}, {"data", data}, {"model", in.value("model", "")}}));
  });

  server_.Handle("GET", prefix + "/models", [this](const Request& req) {
    Script s = GetScript();
    if (auto refused = KeyRefusal(s, req)) return *refused;
    if (s.error_status) return Reply::JSON(OpenAIErrorBody(s.error_message), s.error_status);
    Json data = Json::array();
    for (const auto& m : s.models)
      data.push_back({{"id", m}, {"object", "model"}, {"owned_by", "fake"}});
    return Reply::JSON(Dump({{"object", "list"}, {"data", data}}));
  });
}

// ---- Anthropic Messages ----

void FakeModelServer::InstallAnthropic() {
  server_.Handle("POST", "/v1/messages", [this](const Request& req) {
    // These routes do not use the script's key, echo or json_reply settings; a message is streamed
    // from the scripted pieces unless error_status is set.
    Script s = GetScript();
    if (s.error_status) return Reply::JSON(AnthropicErrorBody(s.error_message), s.error_status);
    Json in = ParseOr(req.body);
    std::string model = s.model.empty() ? in.value("model", "") : s.model;
    std::string finish = s.finish_reason.empty() ? "end_turn" : s.finish_reason;
    Reply r;
    r.content_type = "text/event-stream";
    r.stream = [s, model, finish](Writer& w) {
      auto event = [&](const std::string& name, const Json& data) {
        // The event name goes out twice, on the event line and as type in the data, so the two
        // arguments of a call have to agree.
        return w.Write("event: " + name + "\ndata: " + Dump(data) + "\n\n");
      };
      // The prompt's token count is sent only here. The output count of 1 is provisional, and the
      // message_delta near the end carries the final one.
      Json start = {{"type", "message_start"},
                    {"message",
                     {{"id", "msg_fake"},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"content", Json::array()},
                      {"model", model},
                      {"stop_reason", nullptr},
                      {"usage", {{"input_tokens", s.prompt_tokens}, {"output_tokens", 1}}}}}};
      if (!event("message_start", start)) return;
      if (!event("content_block_start", {{"type", "content_block_start"},
                                         {"index", 0},
                                         {"content_block", {{"type", "text"}, {"text", ""}}}})) {
        return;
      }
      if (!event("ping", {{"type", "ping"}})) return;
      bool ok = SendPieces(w, s, [&](const std::string& p) {
        Json delta = {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "text_delta"}, {"text", kHole}}}};
        // Written by hand instead of through event, because Fill works on text that is already
        // dumped.
        return w.Write("event: content_block_delta\ndata: " + Fill(Dump(delta), p) + "\n\n");
      });
      if (!ok) return;
      if (s.end == Script::End::kCut) return w.Cut();
      if (s.end == Script::End::kError) {
        const auto& e = s.stream_error;
        event("error", {{"type", "error"}, {"error", {{"type", e.type}, {"message", e.message}}}});
        return;
      }
      if (!event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}})) return;
      if (!event("message_delta", {{"type", "message_delta"},
                                   {"delta", {{"stop_reason", finish}, {"stop_sequence", nullptr}}},
                                   {"usage", {{"output_tokens", s.completion_tokens}}}})) {
        return;
      }
      // Only message_stop is left out in this mode. The stop reason and usage have already been
      // sent, unlike the OpenAI stream, which ends before its finish chunk.
      if (s.end == Script::End::kNoEndMarker) return;
      if (!event("message_stop", {{"type", "message_stop"}})) return;
      if (s.end_delay.count() > 0) w.Sleep(s.end_delay);
    };
    return r;
  });

  server_.Handle("GET", "/v1/models", [this](const Request&) {
    Script s = GetScript();
    if (s.error_status) return Reply::JSON(AnthropicErrorBody(s.error_message), s.error_status);
    Json data = Json::array();
    for (const auto& m : s.models) {
      data.push_back({{"type", "model"},
                      {"id", m},
                      {"display_name", m},
                      {"created_at", "2026-01-01T00:00:00Z"}});
    }
    // has_more is false, so a client that follows pages stops after this one.
    return Reply::JSON(Dump({{"data", data}, {"has_more", false}}));
  });
}

// ---- Gemini ----

void FakeModelServer::InstallGemini() {
  server_.Handle("POST", "/v1beta/models/*", [this](const Request& req) {
    Script s = GetScript();
    if (s.error_status)
      return Reply::JSON(GeminiErrorBody(s.error_status, s.error_message), s.error_status);
    Json in = ParseOr(req.body);
    // The wildcard route covers all models, and the method is the part of the path after the
    // colon.
    if (req.path.ends_with(":batchEmbedContents")) {
      Json embeddings = Json::array();
      size_t i = 0;
      for (const auto& r : in.value("requests", Json::array())) {
        std::string text;
        // A request without the expected text keeps an empty string and still uses up an index, so
        // the number and order of the vectors match the requests.
        try {
          text = r.at("content").at("parts").at(0).at("text").get<std::string>();
        } catch (const std::exception&) {
        }
        embeddings.push_back({{"values", FakeVector(text, i++)}});
      }
      return Reply::JSON(Dump({{"embeddings", embeddings}}));
    }
    if (!req.path.ends_with(":streamGenerateContent")) {
      return Reply::JSON(GeminiErrorBody(404, "method not found"), 404);
    }
    std::string finish = s.finish_reason.empty() ? "STOP" : s.finish_reason;
    Reply r;
    r.content_type = "text/event-stream";
    r.stream = [s, finish](Writer& w) {
      // Gemini separates its events with CRLF pairs.
      auto chunk = [&](const std::string& literal, const std::string& finish_reason, int64_t out) {
        Json cand = {{"content", {{"parts", {{{"text", kHole}}}}, {"role", "model"}}},
                     {"index", 0}};
        if (!finish_reason.empty()) cand["finishReason"] = finish_reason;
        Json c = {{"candidates", {cand}},
                  {"usageMetadata",
                   {{"promptTokenCount", s.prompt_tokens},
                    {"candidatesTokenCount", out},
                    {"totalTokenCount", s.prompt_tokens + out}}}};
        if (!s.model.empty()) c["modelVersion"] = s.model;
        // The events end with CRLF pairs, so a client that splits only on two line feeds would not
        // find their ends.
        return w.Write("data: " + Fill(Dump(c), literal) + "\r\n\r\n");
      };
      size_t n = PiecesToSend(s);
      size_t sent = 0;
      bool ok = SendPieces(w, s, [&](const std::string& p) {
        ++sent;
        // This protocol has no end event here, so the last piece must carry the finish reason and
        // the final token count. With 3 pieces, the first two report 1 and 2 tokens and the third
        // reports completion_tokens. Endless streams and other end modes have no such piece, so
        // they send no finish reason.
        bool last = !s.endless && sent == n && s.end == Script::End::kComplete;
        return chunk(p, last ? finish : "",
                     last ? s.completion_tokens : static_cast<int64_t>(sent));
      });
      if (!ok) return;
      if (s.end == Script::End::kCut) return w.Cut();
      if (s.end == Script::End::kError) {
        const auto& e = s.stream_error;
        w.Write(
            "data: " +
            Dump({{"error",
                   {{"code", CodeValue(e.code)}, {"message", e.message}, {"status", e.type}}}}) +
            "\r\n\r\n");
        return;
      }
      // Without pieces there is no last chunk to carry the finish reason, so one with an empty
      // text is sent. The argument is a JSON literal, hence the quotes inside it.
      if (n == 0 && s.end == Script::End::kComplete) chunk("\"\"", finish, s.completion_tokens);
    };
    return r;
  });

  server_.Handle("GET", "/v1beta/models", [this](const Request&) {
    Script s = GetScript();
    if (s.error_status)
      return Reply::JSON(GeminiErrorBody(s.error_status, s.error_message), s.error_status);
    Json models = Json::array();
    for (const auto& m : s.models) {
      models.push_back({{"name", "models/" + m},
                        {"supportedGenerationMethods", {"generateContent", "countTokens"}}});
    }
    // Listed whatever the script says. It supports only embedContent, so a client listing chat
    // models has to filter by method.
    models.push_back(
        {{"name", "models/text-embedding-004"}, {"supportedGenerationMethods", {"embedContent"}}});
    return Reply::JSON(Dump({{"models", models}}));
  });
}

// ---- Ollama ----

void FakeModelServer::InstallOllama() {
  // The native API reports an error as a plain string, not an object. The handlers capture this
  // lambda by value because it is local to the function.
  auto error_reply = [](const Script& s) {
    return Reply::JSON(Dump({{"error", s.error_message}}), s.error_status);
  };
  server_.Handle("GET", "/api/tags", [this, error_reply](const Request&) {
    Script s = GetScript();
    if (s.error_status) return error_reply(s);
    Json models = Json::array();
    for (size_t i = 0; i < s.models.size(); ++i) {
      Json m = {{"name", s.models[i]}, {"model", s.models[i]}, {"size", 1000}};
      // Capabilities are matched to models by index. With a shorter list the later models have no
      // such member at all, which differs from an empty list.
      if (i < s.capabilities.size()) m["capabilities"] = s.capabilities[i];
      models.push_back(m);
    }
    return Reply::JSON(Dump({{"models", models}}));
  });

  server_.Handle("POST", "/api/embed", [this, error_reply](const Request& req) {
    Script s = GetScript();
    if (s.error_status) return error_reply(s);
    Json in = ParseOr(req.body);
    Json out = Json::array();
    size_t i = 0;
    // A missing input gives an empty list of embeddings. An element that is no string is embedded
    // as an empty text, so the positions stay aligned.
    for (const auto& v : in.value("input", Json::array())) {
      out.push_back(FakeVector(v.is_string() ? v.get<std::string>() : "", i++));
    }
    return Reply::JSON(Dump({{"model", in.value("model", "")}, {"embeddings", out}}));
  });

  server_.Handle("POST", "/api/pull", [this, error_reply](const Request&) {
    Script s = GetScript();
    if (s.error_status) return error_reply(s);
    Reply r;
    r.content_type = "application/x-ndjson";
    r.stream = [s](Writer& w) {
      if (!w.Write(Dump({{"status", "pulling manifest"}}) + "\n")) return;
      const int64_t total = 1000;
      // Multiplying before dividing keeps the integer result useful: 3 steps report 333, 666 and
      // 1000, and the last step equals the total. With 0 steps the loop is skipped, so nothing is
      // divided by zero.
      for (int i = 1; i <= s.pull_steps; ++i) {
        if (s.piece_delay.count() > 0 && !w.Sleep(s.piece_delay)) return;
        Json p = {{"status", "pulling 0123456789ab"},
                  {"digest", "sha256:0123456789ab"},
                  {"total", total},
                  {"completed", total * i / s.pull_steps}};
        if (!w.Write(Dump(p) + "\n")) return;
      }
      // A scripted pull error comes after all progress lines and takes precedence over the end
      // mode. Of the end modes only kCut matters here; with the others the pull ends in success.
      if (!s.pull_error.empty()) {
        w.Write(Dump({{"error", s.pull_error}}) + "\n");
        return;
      }
      if (s.end == Script::End::kCut) return w.Cut();
      w.Write(Dump({{"status", "success"}}) + "\n");
    };
    return r;
  });

  server_.Handle("POST", "/api/chat", [this, error_reply](const Request& req) {
    Script s = GetScript();
    if (s.error_status) return error_reply(s);
    Json in = ParseOr(req.body);
    std::string model = s.model.empty() ? in.value("model", "") : s.model;
    Reply r;
    r.content_type = "application/x-ndjson";
    r.stream = [s, model](Writer& w) {
      bool ok = SendPieces(w, s, [&](const std::string& p) {
        Json c = {{"model", model},
                  {"created_at", "2026-01-01T00:00:00Z"},
                  {"message", {{"role", "assistant"}, {"content", kHole}}},
                  {"done", false}};
        // One JSON object per line, where the newline ends the record. Newlines inside a piece are
        // escaped in its literal and cannot split the line.
        return w.Write(Fill(Dump(c), p) + "\n");
      });
      if (!ok) return;
      if (s.end == Script::End::kCut) return w.Cut();
      // The stream closes normally without a line that has done set to true, which is how a client
      // can notice that the reply is incomplete.
      if (s.end == Script::End::kNoEndMarker) return;
      if (s.end == Script::End::kError) {
        w.Write(Dump({{"error", s.stream_error.message}}) + "\n");
        return;
      }
      // The closing line has no text, and it alone carries the finish reason and the token counts.
      Json last = {{"model", model},
                   {"created_at", "2026-01-01T00:00:00Z"},
                   {"message", {{"role", "assistant"}, {"content", ""}}},
                   {"done", true},
                   {"done_reason", s.finish_reason.empty() ? "stop" : s.finish_reason},
                   {"prompt_eval_count", s.prompt_tokens},
                   {"eval_count", s.completion_tokens}};
      w.Write(Dump(last) + "\n");
    };
    return r;
  });
}

}  // namespace ardun::fakes
