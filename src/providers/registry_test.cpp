/*
 * Tests the registry, the JSON records, the sentinel errors, the function-backed provider and the
 * catalogue of default providers. Registry tests use real adapters where order and labels matter
 * and a counting stub where stopping a server matters. Catalogue tests compare rows by position,
 * so adding, removing or moving a default row means updating the id list, the index conditions and
 * the spot checks together.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "providers/anthropic.h"
#include "providers/catalogue.h"
#include "providers/gguf.h"
#include "providers/google.h"
#include "providers/ollama.h"
#include "providers/openai.h"
#include "providers/provider.h"

namespace ardun::providers {
namespace {

// Builds a minimal configuration; an empty label falls back to the id, so `Named("b")` is listed
// as "b/b".
Config Named(const std::string& id, const std::string& label = "") {
  Config c;
  c.ID = id;
  c.Label = label.empty() ? id : label;
  return c;
}

// A provider that runs a "server", to watch the registry stop it.
class ServerStub final : public Provider, public LocalServer {
 public:
  // The id is a parameter so that two stubs can share one id and replace each other.
  explicit ServerStub(std::string id) : cfg_(Named(id)) {}
  Status Chat(const Context&, const ChatRequest&, const DeltaFunc&, ChatResult*) const override {
    return Ok();
  }
  providers::Config Config() const override { return cfg_; }
  bool Configured() const override { return true; }
  Result<Vectors> Embed(const Context&, const std::vector<std::string>&) const override {
    return Vectors{};
  }
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  Result<std::vector<std::string>> ListModels(const Context&) const override {
    return std::vector<std::string>{};
  }
  // Counts calls instead of setting a flag, so a second, unwanted stop would show up as 2.
  void Stop() override { ++stops; }
  int stops = 0;

 private:
  providers::Config cfg_;
};

// Joins id and label because a replacement keeps its id: the label shows which object now holds
// the place.
std::vector<std::string> Labels(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& p : r.List()) out.push_back(p->ID() + "/" + p->Label());
  return out;
}

TEST(Registry, ReplacingKeepsThePlaceInTheOrder) {
  auto reg = NewRegistry();
  EXPECT_TRUE(reg->List().empty());
  // With nothing registered this has no work to do and must simply return.
  reg->StopAll();
  EXPECT_EQ(reg->Get("a"), nullptr);
  reg->Register(NewOpenAICompat(Named("a", "first")));
  reg->Register(NewOpenAICompat(Named("b")));
  // Replaces the first entry after "b" was added. Had it been appended as new, the list would read
  // "b/b", "a/second".
  reg->Register(NewOpenAICompat(Named("a", "second")));
  EXPECT_EQ(Labels(*reg), (std::vector<std::string>{"a/second", "b/b"}));
  EXPECT_EQ(reg->Get("a")->Label(), "second");
}

TEST(Registry, StopsAReplacedServerUnlessItIsTheSameObject) {
  Registry reg;
  auto first = std::make_shared<ServerStub>("gguf");
  reg.Register(first);
  // The same pointer again: the registry must see that nothing is replaced and leave the count at
  // 0.
  reg.Register(first);
  EXPECT_EQ(first->stops, 0);
  auto second = std::make_shared<ServerStub>("gguf");
  reg.Register(second);
  EXPECT_EQ(first->stops, 1);
  // The replacement runs no server of its own; what matters is that the old entry does, so
  // `second` is stopped.
  reg.Register(NewOpenAICompat(Named("gguf")));
  EXPECT_EQ(second->stops, 1);

  // A different id, so this adds an entry and stops nothing.
  auto third = std::make_shared<ServerStub>("other");
  reg.Register(third);
  reg.StopAll();
  EXPECT_EQ(third->stops, 1);
  // `first` left the registry when it was replaced, so `StopAll` no longer reaches it and its
  // count stays 1.
  EXPECT_EQ(first->stops, 1);
}

TEST(Records, JSONNeverCarriesSecrets) {
  Config c = Named("openrouter", "OpenRouter");
  c.APIKey = "sk-or-secret";
  c.HasKey = true;
  // Headers are checked like the key, since they can carry credentials too.
  c.Headers = {{"HTTP-Referer", "https://ardun.example"}};
  Json j = c;
  std::string text = j.dump();
  EXPECT_EQ(text.find("sk-or-secret"), std::string::npos);
  EXPECT_EQ(text.find("HTTP-Referer"), std::string::npos);
  EXPECT_FALSE(j.contains("extra"));
  EXPECT_EQ(j["hasKey"], true);
  std::vector<std::string> keys;
  // Collects the keys in iteration order, so the comparison below checks their order as well as
  // their presence.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "label", "kind", "baseUrl", "hasKey", "needsKey",
                                      "defaultModel", "embedModel", "enabled", "local", "tier"}));
  c.Extra = {{"modelPath", "/m.gguf"}};
  EXPECT_EQ(Json(c)["extra"]["modelPath"], "/m.gguf");
  // The round trip keeps `Extra`, but the key was never written, so it comes back empty.
  Config back = Json(c).get<Config>();
  EXPECT_EQ(back.Extra, c.Extra);
  EXPECT_EQ(back.APIKey, "");
}

TEST(Records, ChatRequestLeavesOutUnsetFields) {
  ChatRequest r;
  r.Messages = {{"user", "hi", {}}};
  // Compares the full text: empty model and system are written, while images, temperature and
  // maxTokens are absent when unset.
  EXPECT_EQ(Json(r).dump(),
            R"({"model":"","system":"","messages":[{"role":"user","content":"hi"}]})");
  // Zero is a real temperature, so it must be written and read back, unlike a zero `MaxTokens`.
  r.Temperature = 0.0;
  r.MaxTokens = 10;
  r.Messages[0].Images = {"data:image/png;base64,AA"};
  Json j = r;
  EXPECT_EQ(j["temperature"], 0.0);
  EXPECT_EQ(j["maxTokens"], 10);
  EXPECT_EQ(j["messages"][0]["images"].size(), 1u);
  ChatRequest back = j.get<ChatRequest>();
  // An empty optional does not equal 0.0, so this also proves that the value was present.
  EXPECT_EQ(back.Temperature, 0.0);
  EXPECT_EQ(back.MaxTokens, 10);
}

TEST(Records, SentinelsAreToldApartAlsoWhenWrapped) {
  EXPECT_TRUE(IsNotConfigured(ErrNotConfigured()));
  // The wrapped message is longer than the sentinel's text, which exercises the substring match.
  EXPECT_TRUE(IsNotConfigured(ErrNotConfigured().Wrap("chat: %w")));
  EXPECT_FALSE(IsNotConfigured(ErrNotSupported()));
  EXPECT_TRUE(IsNotSupported(ErrNotSupported().Wrap("embed: %w")));
  EXPECT_TRUE(IsStop(ErrStop()));
  // Contains the sentinel's word but is a different message, so it must not pass as the end of a
  // reply.
  EXPECT_FALSE(IsStop(Error("stop it")));
  EXPECT_EQ(ErrNotConfigured().message(),
            "provider not configured: add an API key in Settings → Providers");
  // The capital V is deliberate: only the exact lower-case name counts, as the added entry then
  // shows.
  ModelInfo m{"x", {"completion", "Vision"}};
  EXPECT_FALSE(m.SeesImages());
  m.Capabilities.push_back("vision");
  EXPECT_TRUE(m.SeesImages());
}

TEST(FuncProvider, FunctionsOrTheirDefaults) {
  Config c = Named("brisel", "Brisel V1 (self-learning)");
  c.Enabled = true;
  c.DefaultModel = "brisel-v1";
  // No chat function is given, so the provider stays unconfigured although `Enabled` is true.
  FuncProvider bare(c, nullptr);
  EXPECT_FALSE(bare.Configured());
  ChatResult r;
  // Passes an empty delta callback; without a chat function the call must report the
  // not-configured sentinel.
  EXPECT_TRUE(IsNotConfigured(bare.Chat(Context::Background(), {}, nullptr, &r).error()));
  EXPECT_TRUE(IsNotSupported(bare.Embed(Context::Background(), {"a"}).error()));
  // With no listing function, the default model is the whole list.
  EXPECT_EQ(*bare.ListModels(Context::Background()), std::vector<std::string>{"brisel-v1"});

  FuncProvider full(
      c,
      [](const Context&, const ChatRequest& req, const DeltaFunc& d, ChatResult* out) -> Status {
        d("echo: ");
        d(req.Messages.at(0).Content);
        out->Text = "echo: " + req.Messages.at(0).Content;
        out->Provider = "brisel";
        // Fails after streaming and filling the result, to check that the error is returned and
        // the partial text is kept.
        return Error("partial");
      },
      [](const Context&, const std::vector<std::string>& t) -> Result<Vectors> {
        // Returns one single-element vector per input text, so the size check below expects 2 for
        // two texts.
        return Vectors(t.size(), {1.0f});
      },
      [](const Context&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"m1", "m2"};
      });
  EXPECT_TRUE(full.Configured());
  ChatRequest req;
  req.Messages = {{"user", "hi", {}}};
  std::string streamed;
  Status st = full.Chat(
      Context::Background(), req, [&](std::string_view s) { streamed += s; }, &r);
  EXPECT_EQ(st.error().message(), "partial");
  EXPECT_EQ(r.Text, "echo: hi");
  EXPECT_EQ(streamed, "echo: hi");
  EXPECT_EQ(full.Embed(Context::Background(), {"a", "b"})->size(), 2u);
  EXPECT_EQ(full.ListModels(Context::Background())->size(), 2u);
  // Now the chat function is present but the provider is disabled: being configured takes both.
  c.Enabled = false;
  EXPECT_FALSE(FuncProvider(c, [](auto&&...) { return Ok(); }).Configured());
}

TEST(Catalogue, RowsAsListed) {
  auto rows = Defaults();
  ASSERT_EQ(rows.size(), 21u);
  // The expected order of the rows; the index conditions in the loop below refer to positions in
  // this array.
  const char* ids[] = {"openai",    "anthropic", "google",     "deepseek", "qwen",   "moonshot",
                       "mistral",   "groq",      "openrouter", "hermes",   "xai",    "together",
                       "fireworks", "cerebras",  "perplexity", "zhipu",    "ollama", "lmstudio",
                       "gguf",      "ardun",     "brisel"};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Config& c = rows[i];
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(c.ID, ids[i]);
    // Rows 0 to 15, "openai" to "zhipu", need a key; the four from "ollama" on do not, nor does
    // "brisel".
    EXPECT_EQ(c.NeedsKey, i < 16);
    // Row 19, "ardun", is the one keyless row that is not local.
    EXPECT_EQ(c.Local, i == 16 || i == 17 || i == 18 || i == 20);
    EXPECT_EQ(c.Enabled, i == 20);
    EXPECT_EQ(c.APIKey, "");
    EXPECT_FALSE(c.HasKey);
    EXPECT_TRUE(c.Extra.empty());
    EXPECT_EQ(c.Headers.empty(), c.ID != "openrouter");
    EXPECT_FALSE(c.Label.empty());
    EXPECT_FALSE(c.DefaultModel.empty());
    // Local rows are exempt because they use plain http on the loopback address or, for "brisel",
    // have no base URL.
    if (!c.Local) {
      EXPECT_TRUE(c.BaseURL.starts_with("https://"));
    }
  }
  // Spot checks of selected rows, each named by its index in the catalogue.
  struct Row {
    size_t i;
    const char *kind, *base, *model, *embed, *tier;
  } spot[] = {
      {0, "openai", "https://api.openai.com/v1", "gpt-5-mini", "text-embedding-3-small", "strong"},
      {1, "anthropic", "https://api.anthropic.com/v1", "claude-sonnet-5", "", "strong"},
      {2, "google", "https://generativelanguage.googleapis.com/v1beta", "gemini-flash-latest",
       "gemini-embedding-001", "strong"},
      {4, "openai", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "qwen-plus",
       "text-embedding-v3", "fast"},
      {6, "openai", "https://api.mistral.ai/v1", "mistral-small-latest", "mistral-embed", "fast"},
      {14, "openai", "https://api.perplexity.ai", "sonar-pro", "", "fast"},
      {16, "ollama", "http://127.0.0.1:11434", "llama3.2", "nomic-embed-text", "local"},
      {17, "openai", "http://127.0.0.1:1234/v1", "local-model", "", "local"},
      {18, "gguf", "http://127.0.0.1:8089/v1", "local-gguf", "", "local"},
      {19, "openai", "https://ardun.example/v1", "brisel-v1", "", "strong"},
      {20, "brisel", "", "brisel-v1", "", "local"},
  };
  for (const auto& s : spot) {
    const Config& c = rows[s.i];
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(c.Kind, s.kind);
    EXPECT_EQ(c.BaseURL, s.base);
    EXPECT_EQ(c.DefaultModel, s.model);
    EXPECT_EQ(c.EmbedModel, s.embed);
    EXPECT_EQ(c.Tier, s.tier);
  }
  EXPECT_EQ(rows[8].Headers,
            (std::map<std::string, std::string>{{"HTTP-Referer", "https://ardun.example"},
                                                {"X-Title", "Ardun AI"}}));
  // The argument replaces the default site address in the referer header of row 8, "openrouter".
  EXPECT_EQ(Defaults("https://site.test")[8].Headers.at("HTTP-Referer"), "https://site.test");
}

// Changes a plain field and a nested map entry in one result, then checks that a fresh call shows
// neither, so callers may edit their copy freely.
TEST(Catalogue, EveryCallIsIndependent) {
  auto a = Defaults();
  a[0].Label = "changed";
  a[8].Headers["X-Title"] = "changed";
  auto b = Defaults();
  EXPECT_EQ(b[0].Label, "OpenAI");
  EXPECT_EQ(b[8].Headers["X-Title"], "Ardun AI");
}

TEST(Catalogue, NewPicksTheAdapterByKind) {
  for (const Config& c : Defaults()) {
    auto p = New(c);
    SCOPED_TRACE(c.ID);
    EXPECT_EQ(p->ID(), c.ID);
    EXPECT_EQ(p->Config().BaseURL, c.BaseURL);
    // Kinds without a branch of their own, such as "openai" and "brisel", are expected to give the
    // OpenAI-compatible adapter.
    bool right = c.Kind == "google"      ? dynamic_cast<Google*>(p.get()) != nullptr
                 : c.Kind == "ollama"    ? dynamic_cast<Ollama*>(p.get()) != nullptr
                 : c.Kind == "anthropic" ? dynamic_cast<Anthropic*>(p.get()) != nullptr
                 : c.Kind == "gguf"      ? dynamic_cast<GGUF*>(p.get()) != nullptr
                                         : dynamic_cast<OpenAICompat*>(p.get()) != nullptr;
    EXPECT_TRUE(right);
    // Of the adapters built here, the Ollama one alone offers the vision interface; the others
    // must fail the cast.
    EXPECT_EQ(dynamic_cast<VisionChecker*>(p.get()) != nullptr, c.Kind == "ollama");
  }
}

}  // namespace
}  // namespace ardun::providers
