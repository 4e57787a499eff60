// Fake model services on 127.0.0.1 that speak the real wire formats:
// OpenAI-compatible chat (SSE chunks, "[DONE]", usage), embeddings and /models;
// Anthropic Messages events; Gemini streamGenerateContent?alt=sse, batch
// embeddings and the model list; Ollama's /api/tags, /api/embed, /api/pull and
// /api/chat NDJSON (its OpenAI-compatible /v1 routes included).
//
// Each fake answers from a `Script` that tests may replace at any time (the
// next request sees the new one): the text pieces, counts, slow tokens, a
// vendor-shaped error, a stream that ends without its end marker, is cut, or
// carries an error after the reply was answered with 200.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"

namespace ardun::fakes {

enum class Protocol { kOpenAI, kAnthropic, kGemini, kOllama };

struct Script {
  std::vector<std::string> pieces = {"Hello", ", ", "world", "!"};
  std::string model = "fake-model";  // the model the stream reports ("" reports none)
  int64_t prompt_tokens = 11;
  int64_t completion_tokens = 4;
  std::string finish_reason;  // "" means the protocol's usual ("stop", "end_turn", "STOP")
  std::chrono::milliseconds piece_delay{0};
  // A pause between the stream's end marker ("[DONE]", "message_stop") and the
  // end of the body, as servers that end the body a moment later make.
  std::chrono::milliseconds end_delay{0};
  // A refused call: the status and the message placed in the vendor's error body.
  int error_status = 0;
  std::string error_message;
  // OpenAI-compatible routes: when set, a request without "Authorization:
  // Bearer <api_key>" is refused with 401 and the vendor's error body.
  std::string api_key;
  // How the stream ends after `pieces`; kError sends `stream_error` instead of
  // the end marker.
  enum class End { kComplete, kNoEndMarker, kCut, kError } end = End::kComplete;
  // With kCut, kNoEndMarker or kError: pieces sent before the end (all when larger).
  size_t end_after = SIZE_MAX;
  // The error a service sends inside an answered (200) stream (End::kError).
  struct StreamError {
    enum class Form {
      // The protocol's own: OpenAI `data: {"error": {"message", "type",
      // "param", "code"}}`; Anthropic `event: error` with `{"type": "error",
      // "error": {"type", "message"}}`; Gemini `data: {"error": {"code",
      // "message", "status"}}`.
      kProtocol,
      // `data: {"error": type, "message": message}` (OpenAI-compatible servers).
      kFlat,
      // `{"error": message}` on a line of its own, outside the event syntax
      // (Ollama, failing after the headers went out).
      kBare,
    } form = Form::kProtocol;
    std::string type;  // OpenAI and Anthropic "type", Gemini "status"
    std::string code;  // "code": a number when all digits, else a string; "" sends none (null)
    std::string message;
  } stream_error;
  // The pieces' text is written with characters outside the Basic Multilingual
  // Plane as UTF-16 surrogate escapes, and a piece that ends with one sends its
  // low surrogate at the start of the next piece, as servers that cut strings
  // by UTF-16 units do: each piece then holds a lone surrogate escape.
  bool utf16_cut = false;
  // Keep sending pieces (with piece_delay) until the client goes away.
  bool endless = false;
  // Answer the chat with one JSON document instead of a stream (OpenAI only).
  bool json_reply = false;
  // Embedding replies list their items in reverse order plus one item whose
  // index is past the input (OpenAI-compatible).
  bool embeddings_shuffled = false;
  // Models listed by /models, /api/tags and the Gemini model list.
  std::vector<std::string> models = {"fake-model", "fake-model-mini"};
  // Ollama /api/tags capabilities per listed model (missing: none).
  std::vector<std::vector<std::string>> capabilities;
  // Ollama /api/pull: progress objects sent, and an "error" object after them.
  int pull_steps = 3;
  std::string pull_error;
  // Echo mode (OpenAI-compatible chat only; replaces `pieces`): each streamed
  // reply is `prefix` plus the text of the request's last user message, one
  // piece per word. A message asking for a "long story" gets `story_words`
  // more words, so that a reply streams long enough to be stopped. When the
  // last user message holds `tool_prompt` the reply is `tool_reply` (a tool
  // block) instead, and when it is the program's tool feedback ("TOOL RESULT
  // (" / "TOOL ERROR (") the reply is `after_tool`.
  struct Echo {
    bool on = false;
    std::string prefix = "You said: ";
    size_t story_words = 80;
    std::string tool_prompt;  // "" calls no tool
    std::string tool_reply;
    std::string after_tool = "Done, the file is written.";
  } echo;
};

// The pieces of the echo reply to a chat request body (OpenAI-compatible
// `messages`, contents as strings or lists of parts).
std::vector<std::string> EchoPieces(const Script::Echo& echo, const std::string& request_body);

class FakeModelServer {
 public:
  explicit FakeModelServer(Protocol protocol, Script script = {});
  // Starts on a free loopback port (or `port`); false when it cannot bind.
  bool Start(int port = 0);
  void Stop();

  // The base URL an adapter of this protocol is configured with:
  // ".../v1" (OpenAI, Anthropic), ".../v1beta" (Gemini), the root (Ollama).
  std::string BaseURL() const;
  void SetScript(Script script);
  Script GetScript() const;
  FakeServer& server() { return server_; }

 private:
  void InstallOpenAI(const std::string& prefix);
  void InstallAnthropic();
  void InstallGemini();
  void InstallOllama();

  Protocol protocol_;
  FakeServer server_;
  mutable std::mutex mu_;  // guards script_
  Script script_;
};

// Vendor-shaped error bodies.
std::string OpenAIErrorBody(const std::string& message);
std::string AnthropicErrorBody(const std::string& message);
std::string GeminiErrorBody(int status, const std::string& message);

}  // namespace ardun::fakes
