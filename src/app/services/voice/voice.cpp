// The voice service of the core: the wake-word listener and the offline
// speech engine behind their seams, the cloud speech clients, the desktop
// notifier, and the voice reaction `onVoice` with its conversation.
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app/services/screen/camera.h"
#include "app/services/screen/hand.h"
#include "base/text.h"
#include "notify/notify.h"
#include "security/redact.h"
#include "tts/cloud.h"
#include "tts/local.h"
#include "voice/listener.h"
#include "voice/wake.h"

namespace ardun::app {
namespace {

// The folder of the running program, where the helper programs are installed.
std::string ProgramDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // With the link unreadable, the helpers are looked for relative to the working directory, as in
  // "./ardun-recognizer".
  if (ec) return ".";
  return exe.parent_path().string();
}

// Start and Reconfigure both build their options here, so a setting added for the listener takes
// effect on either path.
voice::Options OptionsFrom(const settings::Settings& s) {
  voice::Options o;
  o.sensitivity = s.listen_sensitivity;
  o.follow_up = std::chrono::seconds(s.follow_up_seconds);
  o.barge_in = s.barge_in;
  o.lang = voice::VoiceCulture(s.language);
  o.aliases = text::Split(s.wake_aliases, ",");
  return o;
}

class ListenerService final : public VoiceListener {
 public:
  ListenerService(std::string program, settings::Manager& settings, const Clock& clock)
      : settings_(settings), l_(voice::ChildRecognizer({std::move(program)}), clock) {}

  voice::Listener& listener() { return l_; }

  // The options are set again before each start, so settings changed while the listener was
  // stopped still apply.
  Status Start(std::string_view assistant_name) override {
    (void)l_.SetOptions(OptionsFrom(settings_.Get()));
    return l_.Start(voice::WakeWords(assistant_name));
  }
  void Stop() override { l_.Stop(); }
  bool Running() const override { return l_.Running(); }
  void Reconfigure() override {
    // The restart depends on SetOptions answering true; otherwise listening goes on undisturbed.
    if (l_.SetOptions(OptionsFrom(settings_.Get()))) l_.Restart();
  }
  void SetSpeaking(bool on, std::string_view text, bool follow_up) override {
    l_.SetSpeaking(on, text, follow_up);
  }
  void Hold(std::chrono::milliseconds d) override { l_.Hold(d); }
  double Ambient() const override { return l_.Ambient(); }
  Result<std::string> ListenOnce(const Context& ctx) override { return l_.ListenOnce(ctx); }

 private:
  // Read afresh at each Start and Reconfigure, so the manager must outlive this service.
  settings::Manager& settings_;
  voice::Listener l_;
};

class LocalService final : public LocalSpeech {
 public:
  explicit LocalService(std::string program) : local_({std::move(program)}) {}
  void Close() override { local_.Close(); }
  Result<std::vector<std::string>> Voices(const Context& ctx) override {
    return local_.Voices(ctx);
  }
  Result<std::string> Speak(const Context& ctx, std::string_view text, std::string_view voice,
                            double speed) override {
    return local_.Speak(ctx, text, voice, speed);
  }

 private:
  tts::Local local_;
};

}  // namespace

// Settings must exist before this runs, as it is dereferenced here; Vault and Brain are reached
// only from the callbacks.
void App::buildVoice() {
  const std::string dir = opts_.helper_dir.empty() ? ProgramDir() : opts_.helper_dir;
  auto listener = std::make_unique<ListenerService>(dir + "/ardun-recognizer", *Settings, clock_);
  // Set through the concrete type, before the move into Voice leaves only the VoiceListener
  // interface. The move hands over the pointer, so the listener itself stays where it is.
  listener->listener().OnEvent = [this](const voice::Event& e) { onVoice(e); };
  Voice = std::move(listener);
  LocalTTS = std::make_unique<LocalService>(dir + "/ardun-speaker");
  ElevenTTS = std::make_shared<tts::Eleven>([this] { return Vault->Get("tts.elevenlabs"); },
                                            opts_.speech.eleven);
  OpenAITTS = std::make_shared<tts::OpenAI>(
      [this] {
        std::string k = Vault->Get("tts.openai");
        // A key stored for speech wins; with "tts.openai" empty, the key of the chat provider
        // serves.
        return k.empty() ? Vault->Get("provider:openai") : k;
      },
      opts_.speech.openai);
  // A notifier installed earlier is kept.
  if (!showNotify) {
    showNotify = [](const std::string& title, const std::string& body) {
      notify::Show(title, body);
    };
  }
}

void App::onVoice(const voice::Event& e) {
  // Levels go out as a bare number on their own channel and never reach the "voice" event.
  if (e.type == "level") {
    Emit("voice:level", e.confidence);
    return;
  }
  // Sent before any reaction, so the pages also see commands that the guard, a voice rule or
  // shutdown then stops.
  Emit("voice", voice::ToJson(e));
  if (e.type == "wake") {
    if (Brain->Busy()) {
      (void)Brain->Interrupt();
      Emit("brain:interrupted", "voice");
    }
    Emit("brain:mood", "listening");
  } else if (e.type == "cancel") {
    if (Brain->Busy()) {
      (void)Brain->Interrupt();
      Emit("brain:interrupted", "voice");
    }
  } else if (e.type == "interrupt") {
    // Only the mood changes here; a running request is left alone, unlike on "wake" and "cancel".
    Emit("brain:mood", "surprised");
  } else if (e.type == "command") {
    if (!guard()) return;
    {
      // No new request once shutdown began: its thread would never be joined.
      std::lock_guard lock(mu_);
      if (shut_) return;
    }
    // A phrase the user gave to a voice rule belongs to the rule, not the
    // assistant.
    if (Auto && Auto->OnVoice(e.text) > 0) return;
    // Camera and finger-drag commands are the main page's to carry out.
    if (CameraIntent cam = cameraIntent(e.text); !cam.kind.empty()) {
      Emit("camera", Json{{"kind", cam.kind}, {"on", cam.on}, {"text", e.text}});
      return;
    }
    // Tested after the camera, so a phrase that matches both counts as a camera command.
    if (FingerIntent f = fingerIntent(e.text); f.matched) {
      Emit("fingerdrag", Json{{"on", f.on}});
      return;
    }
    if (Brain->Busy()) (void)Brain->Interrupt();
    // The event is only borrowed for this call, so the new thread needs its own copy of the text.
    std::string text = e.text;
    Spawn([this, text] {
      auto ctx = AppContext();
      brain::ThinkRequest req;
      req.Conv = voiceConv();
      req.Text = text;
      req.Source = "voice";
      brain::ThinkResult res;
      auto st = Brain->Think(ctx ? *ctx : Context::Background(), req, &res);
      // Provider failures may quote a key back: redacted as the chat's are.
      if (!st) Emit("brain:error", security::RedactSecrets(st.error().message()));
    });
  }
}

// Continues the stored conversation while its last message is under two hours old, else opens a
// new one and stores its id. After a message at 10:00, a command at 11:59 continues it, while one
// at exactly 12:00 starts afresh because the comparison is strict. A failed read or an empty
// conversation also leads to a new one.
std::string App::voiceConv() {
  Context ctx = AppContext().value_or(Context::Background());
  Json stored;
  std::string id;
  if (DB->GetJSON("voice.conv", stored) && stored.is_string()) id = stored.get<std::string>();
  if (!id.empty()) {
    auto last = Brain->Messages(ctx, id, 1);
    if (last && !last->empty() &&
        clock_.UnixMillis() - last->back().TS <
            std::chrono::milliseconds(std::chrono::hours(2)).count()) {
      return id;
    }
  }
  auto conv = Brain->NewConversation(ctx, "Voice chat");
  // The stored id is left as it was, and onVoice passes the empty id on to Think.
  if (!conv) return "";
  (void)DB->PutJSON("voice.conv", Json(conv->ID));
  // Returned even if storing the id failed; the next command then judges the older stored id
  // again.
  return conv->ID;
}

}  // namespace ardun::app
