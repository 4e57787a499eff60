// The offline speech engine: one long-lived `ardun-speaker` child that answers
// JSON requests line by line (voices, speak). `Local` starts it on first use,
// starts a new one after a failure, serialises every request and kills the
// child on `Close`. Safe from any thread; a request holds the lock for its
// whole exchange, so a `Voices` call waits behind a running `Speak`.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace ardun::tts {

class Local {
 public:
  // `argv` starts the speech child (argv[0] is its path). `timeout` bounds one
  // reply (120 s in the program).
  explicit Local(std::vector<std::string> argv,
                 std::chrono::milliseconds timeout = std::chrono::seconds(120));
  ~Local();
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  bool Supported() const { return true; }
  // The installed voice names. The first successful answer is kept for the
  // life of the object.
  Result<std::vector<std::string>> Voices(const Context& ctx);
  // One complete RIFF WAV of `text` (1..5000 characters) in `voice` ("" keeps
  // the child's current voice) at `speed` (1 = normal).
  Result<std::string> Speak(const Context& ctx, std::string_view text, std::string_view voice,
                            double speed);
  // Stops the child; waits for a running request. Safe with no child.
  void Close();

 private:
  struct Reply {
    std::string wav;
    std::vector<std::string> voices;
    std::string error;
  };
  Status start();  // REQUIRES: mu_ held
  void kill();     // REQUIRES: mu_ held
  Result<Reply> call(const Context& ctx, std::string_view op, std::string_view text,
                     std::string_view voice, int rate);  // REQUIRES: mu_ held

  std::vector<std::string> argv_;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;  // held for a whole request; guards every field below
  std::optional<platform::Child> cmd_;
  std::string buf_;  // output read but not yet taken as lines
  long long seq_ = 0;
  std::optional<std::vector<std::string>> voices_;
};

// The synthesiser rate (-10..10) of a speed factor: 10 × ln(factor) / ln(3),
// rounded half away from zero; a factor of zero or below counts as 1.
int SAPIRate(double factor);

}  // namespace ardun::tts
