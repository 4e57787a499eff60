// The Google Gemini protocol (the generateContent family): streamed chat, batch
// embeddings and the model list. Holds no mutable state; calls run concurrently.
#pragma once

#include <memory>

#include "providers/provider.h"

namespace ardun::providers {

class Google final : public Provider {
 public:
  explicit Google(providers::Config cfg) : cfg_(std::move(cfg)) {}

  // Streams the reply through ":streamGenerateContent?alt=sse". Parts marked as
  // thoughts are skipped. A stream that ends before any candidate reported a
  // finish reason fails with "unexpected EOF" and keeps the text received; an
  // error object inside the stream fails with the HTTPError of its "code".
  Status Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
              ChatResult* result) const override;
  providers::Config Config() const override { return cfg_; }
  // Enabled and a key.
  bool Configured() const override;
  Result<Vectors> Embed(const Context& ctx, const std::vector<std::string>& texts) const override;
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  // The first page (200) of models that can generate content, without "models/".
  Result<std::vector<std::string>> ListModels(const Context& ctx) const override;

  // "models/<name>" with the name escaped as one path segment; a name that
  // already begins with "models/" is kept.
  static std::string ModelPath(std::string_view model);

 private:
  const providers::Config cfg_;
};

}  // namespace ardun::providers
