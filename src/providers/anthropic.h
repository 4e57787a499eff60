// The Anthropic Messages protocol: streamed chat and the model list; no
// embeddings. Holds no mutable state; calls run concurrently.
#pragma once

#include <memory>

#include "providers/provider.h"

namespace ardun::providers {

class Anthropic final : public Provider {
 public:
  explicit Anthropic(providers::Config cfg) : cfg_(std::move(cfg)) {}

  // Streams the reply through "/messages". An "error" event fails with the
  // HTTPError its error type stands for (see InStreamError), keeping the text
  // received; so does a stream that ends before "message_stop", with
  // "unexpected EOF".
  Status Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
              ChatResult* result) const override;
  providers::Config Config() const override { return cfg_; }
  // Enabled and a key.
  bool Configured() const override;
  // Always ErrNotSupported.
  Result<Vectors> Embed(const Context& ctx, const std::vector<std::string>& texts) const override;
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  // One page of at most 100 models.
  Result<std::vector<std::string>> ListModels(const Context& ctx) const override;

 private:
  const providers::Config cfg_;
};

}  // namespace ardun::providers
