#include "providers/catalogue.h"

#include "providers/anthropic.h"
#include "providers/gguf.h"
#include "providers/google.h"
#include "providers/ollama.h"
#include "providers/openai.h"

namespace ardun::providers {

namespace {

Config Row(const char* id, const char* label, const char* kind, const char* base, const char* model,
           const char* embed, bool needs_key, bool local, bool enabled, const char* tier) {
  Config c;
  c.ID = id;
  c.Label = label;
  c.Kind = kind;
  c.BaseURL = base;
  c.DefaultModel = model;
  c.EmbedModel = embed;
  c.NeedsKey = needs_key;
  c.Local = local;
  c.Enabled = enabled;
  c.Tier = tier;
  return c;
}

}  // namespace

std::vector<Config> Defaults(std::string_view site_url) {
  constexpr bool kKey = true, kNoKey = false, kLocal = true, kCloud = false, kOn = true,
                 kOff = false;
  std::vector<Config> rows = {
      Row("openai", "OpenAI", "openai", "https://api.openai.com/v1", "gpt-5-mini",
          "text-embedding-3-small", kKey, kCloud, kOff, "strong"),
      Row("anthropic", "Anthropic", "anthropic", "https://api.anthropic.com/v1", "claude-sonnet-5",
          "", kKey, kCloud, kOff, "strong"),
      Row("google", "Google Gemini", "google", "https://generativelanguage.googleapis.com/v1beta",
          "gemini-flash-latest", "gemini-embedding-001", kKey, kCloud, kOff, "strong"),
      Row("deepseek", "DeepSeek", "openai", "https://api.deepseek.com/v1", "deepseek-chat", "",
          kKey, kCloud, kOff, "strong"),
      Row("qwen", "Qwen (DashScope)", "openai",
          "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "qwen-plus",
          "text-embedding-v3", kKey, kCloud, kOff, "fast"),
      Row("moonshot", "Moonshot Kimi", "openai", "https://api.moonshot.ai/v1", "kimi-latest", "",
          kKey, kCloud, kOff, "strong"),
      Row("mistral", "Mistral", "openai", "https://api.mistral.ai/v1", "mistral-small-latest",
          "mistral-embed", kKey, kCloud, kOff, "fast"),
      Row("groq", "Groq", "openai", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", "",
          kKey, kCloud, kOff, "fast"),
      Row("openrouter", "OpenRouter", "openai", "https://openrouter.ai/api/v1", "openrouter/auto",
          "", kKey, kCloud, kOff, "strong"),
      Row("hermes", "Nous Hermes", "openai", "https://inference-api.nousresearch.com/v1",
          "Hermes-4-405B", "", kKey, kCloud, kOff, "strong"),
      Row("xai", "xAI Grok", "openai", "https://api.x.ai/v1", "grok-4", "", kKey, kCloud, kOff,
          "strong"),
      Row("together", "Together AI", "openai", "https://api.together.xyz/v1",
          "meta-llama/Llama-4-Maverick-17B-128E-Instruct-FP8", "", kKey, kCloud, kOff, "fast"),
      Row("fireworks", "Fireworks AI", "openai", "https://api.fireworks.ai/inference/v1",
          "accounts/fireworks/models/llama-v3p3-70b-instruct", "", kKey, kCloud, kOff, "fast"),
      Row("cerebras", "Cerebras", "openai", "https://api.cerebras.ai/v1", "llama-3.3-70b", "", kKey,
          kCloud, kOff, "fast"),
      Row("perplexity", "Perplexity", "openai", "https://api.perplexity.ai", "sonar-pro", "", kKey,
          kCloud, kOff, "fast"),
      Row("zhipu", "Z.ai (GLM)", "openai", "https://api.z.ai/api/paas/v4", "glm-4.6", "", kKey,
          kCloud, kOff, "strong"),
      Row("ollama", "Ollama", "ollama", "http://127.0.0.1:11434", "llama3.2", "nomic-embed-text",
          kNoKey, kLocal, kOff, "local"),
      Row("lmstudio", "LM Studio", "openai", "http://127.0.0.1:1234/v1", "local-model", "", kNoKey,
          kLocal, kOff, "local"),
      Row("gguf", "Local GGUF (llama.cpp)", "gguf", "http://127.0.0.1:8089/v1", "local-gguf", "",
          kNoKey, kLocal, kOff, "local"),
      Row("ardun", "Ardun Cloud (Brisel)", "openai", "https://ardun.example/v1", "brisel-v1", "",
          kNoKey, kCloud, kOff, "strong"),
      Row("brisel", "Brisel V1 (self-learning)", "brisel", "", "brisel-v1", "", kNoKey, kLocal, kOn,
          "local"),
  };
  rows[8].Headers = {{"HTTP-Referer", std::string(site_url)}, {"X-Title", "Ardun AI"}};
  return rows;
}

std::shared_ptr<Provider> New(Config cfg) {
  if (cfg.Kind == "google") return std::make_shared<Google>(std::move(cfg));
  if (cfg.Kind == "ollama") return NewOllama(std::move(cfg));
  if (cfg.Kind == "anthropic") return std::make_shared<Anthropic>(std::move(cfg));
  if (cfg.Kind == "gguf") return NewGGUF(std::move(cfg));
  return NewOpenAICompat(std::move(cfg));
}

}  // namespace ardun::providers
