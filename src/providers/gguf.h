// Two providers that are not plain network adapters.
//
// `GGUF` runs a GGUF model on this computer: the first chat starts the user's
// llama.cpp `llama-server` on 127.0.0.1, waits until it reports itself healthy
// and then chats with it through an inner OpenAI-compatible client. The server
// is a child in its own process group that dies with the program; it is stopped
// when the provider is replaced in the registry and at shutdown. Thread-safe:
// the process state has its own lock, never held during a network call or a
// wait.
//
// `FuncProvider` turns plain functions into a provider (the offline engine).
#pragma once

#include <functional>
#include <memory>

#include "providers/openai.h"
#include "providers/provider.h"

namespace ardun::providers {

class GGUF final : public Provider, public LocalServer {
 public:
  // Starts nothing. The server listens on Extra "port", else 8089.
  explicit GGUF(providers::Config cfg);
  ~GGUF() override;

  // Starts the server when needed, then chats with it. Fails with "local GGUF:
  // choose llama-server and a .gguf model in Settings" when not configured.
  Status Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
              ChatResult* result) const override;
  providers::Config Config() const override { return cfg_; }
  // Enabled, with both "modelPath" and "serverPath".
  bool Configured() const override;
  // Always ErrNotSupported.
  Result<Vectors> Embed(const Context& ctx, const std::vector<std::string>& texts) const override;
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  // The model file's name, or nothing without a model path.
  Result<std::vector<std::string>> ListModels(const Context& ctx) const override;

  // A server process is recorded and has not exited.
  bool Running() const;
  // Makes sure the server runs and answers its health check. When another call
  // is already starting it, waits for that start. When `ctx` ends first, returns
  // its error and the server goes on starting.
  Status Start(const Context& ctx) const;
  // Kills the server's process group, if any. Idempotent.
  void Stop() override;

  struct State;

 private:
  const providers::Config cfg_;
  const std::string port_;
  const std::shared_ptr<OpenAICompat> compat_;
  const std::shared_ptr<State> state_;  // shared with the watcher and health threads
};

std::shared_ptr<GGUF> NewGGUF(Config cfg);

class FuncProvider final : public Provider {
 public:
  using ChatFunc =
      std::function<Status(const Context&, const ChatRequest&, const DeltaFunc&, ChatResult*)>;
  using EmbedFunc = std::function<Result<Vectors>(const Context&, const std::vector<std::string>&)>;
  using ModelsFunc = std::function<Result<std::vector<std::string>>(const Context&)>;

  // Any function may be empty.
  FuncProvider(providers::Config cfg, ChatFunc chat, EmbedFunc embed = {}, ModelsFunc models = {})
      : cfg_(std::move(cfg)),
        chat_(std::move(chat)),
        embed_(std::move(embed)),
        models_(std::move(models)) {}

  // The chat function's result unchanged; ErrNotConfigured without one.
  Status Chat(const Context& ctx, const ChatRequest& req, const DeltaFunc& on_delta,
              ChatResult* result) const override;
  providers::Config Config() const override { return cfg_; }
  // Enabled with a chat function.
  bool Configured() const override { return cfg_.Enabled && static_cast<bool>(chat_); }
  // The embed function, else ErrNotSupported.
  Result<Vectors> Embed(const Context& ctx, const std::vector<std::string>& texts) const override;
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  // The models function, else exactly DefaultModel.
  Result<std::vector<std::string>> ListModels(const Context& ctx) const override;

 private:
  const providers::Config cfg_;
  const ChatFunc chat_;
  const EmbedFunc embed_;
  const ModelsFunc models_;
};

}  // namespace ardun::providers
