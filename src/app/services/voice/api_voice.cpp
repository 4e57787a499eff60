// The facade's voice and speech methods.
#include <chrono>
#include <string>
#include <vector>

#include "app/api.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tts/cloud.h"
#include "voice/listener.h"
#include "voice/transcribe.h"
#include "voice/wake.h"

namespace ardun::app {
namespace {

using namespace std::chrono_literals;

// Counted in code points, not bytes. Longer text is cut to this length, not refused.
constexpr size_t kMaxSpeakRunes = 2500;
// 34 MiB of base64 characters. Four characters carry three bytes, so this admits about 25.5 MiB of
// decoded audio.
constexpr size_t kMaxTranscribeB64 = 35651584;

// Starting from Json::array() makes an empty list come out as [] and not null.
Json List(std::span<const std::string_view> v) {
  Json a = Json::array();
  for (auto x : v) a.push_back(x);
  return a;
}

// Shared by TTSElevenVoices and TTSSaveDesigned, so a listed voice and a newly saved one have the
// same shape. A voice without labels gets {} and not null.
Json VoiceJSON(const tts::Voice& v) {
  Json labels = Json::object();
  for (const auto& [k, val] : v.labels) labels[k] = val;
  return {{"id", v.id},
          {"name", v.name},
          {"category", v.category},
          {"description", v.description},
          {"previewUrl", v.preview_url},
          {"labels", labels}};
}

// A speech key the vault may hold: no blanks, quotes or angle brackets.
bool PlausibleKey(std::string_view k) {
  // An empty key passes, and setSpeechKey relies on that to treat it as a request to clear.
  return k.size() <= 256 && k.find_first_of(" \t\r\n\"'<>") == std::string_view::npos;
}

}  // namespace

// Makes no guard() call of its own; the flag given in RegisterVoiceAPI refuses it while locked. An
// engine that is not set up leaves its key flag false.
Json API::TTSInfo() {
  Json j = {{"elevenKey", false},
            {"openaiKey", false},
            {"local", true},
            {"elevenModels", List(tts::ElevenModels())},
            {"openaiVoices", List(tts::OpenAIVoices())},
            {"openaiModels", List(tts::OpenAIModels())}};
  if (app_.ElevenTTS) j["elevenKey"] = app_.ElevenTTS->HasKey();
  if (app_.OpenAITTS) j["openaiKey"] = app_.OpenAITTS->HasKey();
  return j;
}

// Stores, replaces or clears one speech key, then returns the fresh TTSInfo so the caller sees the
// new flags. The limiter runs before the key is examined, so refused keys use up attempts too.
Result<Json> API::setSpeechKey(std::string_view name, std::string_view service,
                               std::string_view audit_action, const std::string& key) {
  TRY(app_.guard());
  TRY(app_.keyRL.Check("tts.key"));
  // Trimming comes first, so " xi-123 " is stored as "xi-123" while "a b", with a blank inside, is
  // refused.
  std::string k(text::TrimSpace(key));
  if (!PlausibleKey(k))
    return Error("that doesn't look like an " + std::string(service) + " API key");
  if (k.empty()) {
    // Clearing a key that was not stored counts as success; other vault errors are returned.
    if (auto st = app_.Vault->Delete(name); !st && !IsNotFound(st.error())) return st.error();
  } else {
    TRY(app_.Vault->Set(name, k));
  }
  // Reached only after the vault accepted the change. The row says "set" or "cleared" and leaves
  // the key itself out.
  app_.DB->Audit("settings", audit_action, k.empty() ? "cleared" : "set", "ok");
  return TTSInfo();
}

Result<Json> API::TTSSetOpenAIKey(const std::string& key) {
  return setSpeechKey("tts.openai", "OpenAI", "openai speech key", key);
}

Result<Json> API::TTSSetElevenKey(const std::string& key) {
  return setSpeechKey("tts.elevenlabs", "ElevenLabs", "elevenlabs key", key);
}

Result<Json> API::TTSElevenVoices() {
  TRY(app_.guard());
  auto voices = TRY(app_.ElevenTTS->Voices(ctx().WithTimeout(20s)));
  Json out = Json::array();
  for (const auto& v : voices) out.push_back(VoiceJSON(v));
  return out;
}

Result<Json> API::TTSUsage() {
  TRY(app_.guard());
  auto u = TRY(app_.ElevenTTS->GetUsage(ctx().WithTimeout(20s)));
  return Json{{"tier", u.tier}, {"used", u.used}, {"limit", u.limit}};
}

Result<std::vector<std::string>> API::TTSLocalVoices() {
  TRY(app_.guard());
  if (!app_.LocalTTS) return Error("offline voice unavailable");
  return app_.LocalTTS->Voices(ctx().WithTimeout(30s));
}

// Returns the clip as a data URL, MP3 for the two cloud engines and WAV for "studio". Engine names
// match exactly, so "Openai" ends in the unknown engine error. The speed argument is read only by
// "studio"; the cloud engines take theirs from the settings.
Result<std::string> API::TTSSpeak(const std::string& engine, const std::string& text,
                                  const std::string& voice, double speed,
                                  const std::string& style) {
  TRY(app_.guard());
  TRY(app_.ttsRL.Check("tts"));
  std::string t(text::TrimSpace(text));
  if (t.empty()) return Error("nothing to say");
  // Cut only after trimming, so surrounding blanks don't use up the allowance.
  t = std::string(utf8::CutRunes(t, kMaxSpeakRunes));
  const settings::Settings s = app_.Settings->Get();
  Context c = ctx().WithTimeout(60s);
  if (engine == "openai") {
    std::string v = voice.empty() ? s.openai_voice : voice;
    std::string st(text::TrimSpace(style));
    // A blank style falls back to the stored one, as an empty voice does above.
    if (st.empty()) st = s.openai_voice_style;
    auto clip = TRY(app_.OpenAITTS->Speak(c, v, s.openai_tts_model, t, st, s.openai_speed));
    return "data:audio/mpeg;base64," + encoding::Base64Encode(clip);
  }
  if (engine == "studio") {
    if (!app_.LocalTTS) return Error("offline voice unavailable");
    // Zero or a negative speed means normal speed: -2 becomes 1, while 1.5 is passed on.
    auto wav = TRY(app_.LocalTTS->Speak(c, t, voice, speed <= 0 ? 1 : speed));
    return "data:audio/wav;base64," + encoding::Base64Encode(wav);
  }
  if (engine == "elevenlabs") {
    std::string v = voice.empty() ? s.eleven_voice : voice;
    tts::VoiceSettings vs{s.eleven_stability, s.eleven_similarity, s.eleven_style, true,
                          s.eleven_speed};
    auto clip = TRY(app_.ElevenTTS->Speak(c, v, s.eleven_model, t, vs));
    return "data:audio/mpeg;base64," + encoding::Base64Encode(clip);
  }
  return Error("unknown voice engine");
}

// Uses the same limiter as key changes and transcription, under its own name, and has the longest
// timeout of the methods here.
Result<Json> API::TTSDesign(const std::string& description, const std::string& sample) {
  TRY(app_.guard());
  TRY(app_.keyRL.Check("tts.design"));
  auto previews = TRY(app_.ElevenTTS->Design(ctx().WithTimeout(120s), description, sample));
  Json out = Json::array();
  for (const auto& p : previews) {
    out.push_back(
        {{"generatedVoiceId", p.generated_voice_id}, {"audio", p.audio}, {"duration", p.duration}});
  }
  return out;
}

// Value and error can both be set: once the voice is saved, a failed settings write still returns
// the voice, so the caller does not lose its id.
rpc::WithError<Json> API::TTSSaveDesigned(const std::string& name, const std::string& description,
                                          const std::string& generated_id) {
  rpc::WithError<Json> out;
  if (auto g = app_.guard(); !g) {
    out.error = g.error();
    return out;
  }
  auto v = app_.ElevenTTS->SaveDesigned(ctx().WithTimeout(60s), name, description, generated_id);
  if (!v) {
    out.error = v.error();
    return out;
  }
  out.value = VoiceJSON(*v);
  // A patch of the two fields, so a concurrent settings write is not undone.
  Json patch = {{"ttsEngine", "elevenlabs"}, {"elevenVoice", v->id}};
  if (auto saved = app_.Settings->Patch(json::Dump(patch)); !saved) out.error = saved.error();
  return out;
}

// Without a listener this does nothing and still succeeds, as does VoiceHold.
Status API::VoiceSpeaking(bool speaking, const std::string& text, bool follow_up) {
  if (app_.Voice) {
    app_.Voice->SetSpeaking(speaking, utf8::CutRunes(text, 4000), follow_up);
  }
  return Ok();
}

Status API::VoiceHold(int64_t ms) {
  // The hold is kept within 0 to 30 seconds: 60000 becomes 30000, and -5 becomes 0 below.
  if (ms > 30000) ms = 30000;
  if (app_.Voice) app_.Voice->Hold(std::chrono::milliseconds(ms > 0 ? ms : 0));
  return Ok();
}

double API::VoiceAmbient() { return app_.Voice ? app_.Voice->Ambient() : 0; }

Status API::VoiceCommand(const std::string& text) {
  TRY(app_.guard());
  std::string t(text::TrimSpace(text));
  // Blank or overlong text is dropped silently, with success. The limit is in bytes, so text with
  // multi-byte characters reaches it sooner.
  if (t.empty() || t.size() > 4000) return Ok();
  app_.onVoice(voice::Event{"command", t, 0, true});
  return Ok();
}

Json API::Voice() {
  const settings::Settings s = app_.Settings->Get();
  // Stays empty when neither key is stored. The order, Groq before OpenAI, must match Transcribe,
  // or the page would name a provider that is not the one used.
  std::string whisper;
  if (!app_.Vault->Get("provider:groq").empty()) {
    whisper = "groq";
  } else if (!app_.Vault->Get("provider:openai").empty()) {
    whisper = "openai";
  }
  return {{"supported", true},
          {"running", app_.Voice != nullptr && app_.Voice->Running()},
          {"wakeWords", voice::WakeWords(s.assistant_name)},
          {"whisper", whisper}};
}

// Turning the wake word on also enables voice; turning it off leaves voiceEnabled as it was. If
// the settings write fails, only the error is returned.
rpc::WithError<Json> API::VoiceSetWake(bool on) {
  rpc::WithError<Json> out;
  if (auto g = app_.guard(); !g) {
    out.error = g.error();
    return out;
  }
  Json patch = {{"wakeWord", on}};
  if (on) patch["voiceEnabled"] = true;
  // Storing notifies the core, which starts or stops the listener.
  if (auto saved = app_.Settings->Patch(json::Dump(patch)); !saved) {
    out.error = saved.error();
    return out;
  }
  // If the listener is still not running after the write, it is started here directly, because
  // this is how the start error reaches the caller. The status is filled in either way.
  if (on && app_.Voice && !app_.Voice->Running()) {
    if (auto st = app_.Voice->Start(app_.Settings->Get().assistant_name); !st)
      out.error = st.error();
  }
  out.value = Voice();
  return out;
}

Result<std::string> API::VoiceListenOnce() {
  TRY(app_.guard());
  if (!app_.Voice) return Error("voice listener unavailable");
  return app_.Voice->ListenOnce(ctx().WithTimeout(25s));
}

Result<std::string> API::Transcribe(const std::string& audio_b64, const std::string& mime) {
  TRY(app_.guard());
  TRY(app_.keyRL.Check("transcribe"));
  // Checked on the encoded text, so an oversized recording is refused before memory is spent on
  // decoding it.
  if (audio_b64.size() > kMaxTranscribeB64) return Error("recording too long");
  auto audio = encoding::Base64Decode(audio_b64);
  if (!audio) return Error("bad audio data");
  const auto& ep = app_.options().speech;
  std::string groq = app_.Vault->Get("provider:groq");
  if (!groq.empty()) {
    return voice::Transcribe(ctx(), ep.groq_stt, groq, "whisper-large-v3-turbo", *audio, mime);
  }
  // The OpenAI key may be empty here; the call then fails with a message asking for a key.
  return voice::Transcribe(ctx(), ep.openai_stt, app_.Vault->Get("provider:openai"), "whisper-1",
                           *audio, mime);
}

std::string API::StripWake(const std::string& text) {
  auto words = voice::WakeWords(app_.Settings->Get().assistant_name);
  return voice::StripWake(text, words).rest;
}

// TTSInfo, VoiceSpeaking, VoiceHold, VoiceAmbient, Voice and StripWake do not call guard()
// themselves, so kRefusedLocked is what refuses them while the app is locked. Keep the flag when
// adding a method of that kind.
void RegisterVoiceAPI(rpc::Methods<API>& t) {
  t.Add("TTSInfo", &API::TTSInfo, kRefusedLocked)
      .Add("TTSSetOpenAIKey", &API::TTSSetOpenAIKey, kRefusedLocked)
      .Add("TTSSetElevenKey", &API::TTSSetElevenKey, kRefusedLocked)
      .Add("TTSElevenVoices", &API::TTSElevenVoices, kRefusedLocked)
      .Add("TTSUsage", &API::TTSUsage, kRefusedLocked)
      .Add("TTSLocalVoices", &API::TTSLocalVoices, kRefusedLocked)
      .Add("TTSSpeak", &API::TTSSpeak, kRefusedLocked)
      .Add("TTSDesign", &API::TTSDesign, kRefusedLocked)
      .Add("TTSSaveDesigned", &API::TTSSaveDesigned, kRefusedLocked)
      .Add("VoiceSpeaking", &API::VoiceSpeaking, kRefusedLocked)
      .Add("VoiceHold", &API::VoiceHold, kRefusedLocked)
      .Add("VoiceAmbient", &API::VoiceAmbient, kRefusedLocked)
      .Add("VoiceCommand", &API::VoiceCommand, kRefusedLocked)
      .Add("Voice", &API::Voice, kRefusedLocked)
      .Add("VoiceSetWake", &API::VoiceSetWake, kRefusedLocked)
      .Add("VoiceListenOnce", &API::VoiceListenOnce, kRefusedLocked)
      .Add("Transcribe", &API::Transcribe, kRefusedLocked)
      .Add("StripWake", &API::StripWake, kRefusedLocked);
}

}  // namespace ardun::app
