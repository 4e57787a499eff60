// ardun-speaker: the offline speech child, on espeak-ng. It reads one JSON
// request per line on standard input and answers each with one JSON line:
//   {"id":N,"op":"voices","rate":0}              -> {"id":N,"voices":[...]}
//   {"id":N,"op":"speak","text":B64,"voice":V,"rate":R}
//                                                -> {"id":N,"wav":B64 of a RIFF WAV}
//   anything else or a failure                   -> {"id":N,"error":TEXT}
// A voice that cannot be selected is ignored: the voice selected before stays.
// The rate is -10..10 on the scale where each 10 steps triple the speed, so
// the ends are one third and three times the normal speed.
// It ends at the end of its input.
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <sonic.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "voice/wav.h"

namespace {

using ardun::Json;

std::vector<int16_t>* g_samples = nullptr;

int OnSynth(short* wav, int n, espeak_EVENT*) {
  if (wav != nullptr && n > 0 && g_samples != nullptr)
    g_samples->insert(g_samples->end(), wav, wav + n);
  return 0;
}

void Reply(const Json& j) {
  std::string s = ardun::json::Dump(j) + "\n";
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

constexpr double kNormalWPM = 175;  // espeak-ng's own default
constexpr int kMinWPM = 80;         // espeak-ng speaks no slower than this
constexpr int kMaxWPM = 450;        // beyond this espeak-ng changes speed itself

// The speed factor of a rate: each 10 steps triple the speed.
double SpeedFactor(int rate) { return std::pow(3.0, std::clamp(rate, -10, 10) / 10.0); }

// Speaks the text at `wpm` words a minute; false when synthesis failed.
bool Synth(const std::string& body, int wpm, std::vector<int16_t>* out) {
  espeak_SetParameter(espeakRATE, wpm, 0);
  out->clear();
  g_samples = out;
  espeak_ERROR err = espeak_Synth(body.c_str(), body.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, nullptr);
  espeak_Synchronize();
  g_samples = nullptr;
  return err == EE_OK;
}

// Changes the tempo of speech by `speed` (2 = twice as fast) without
// changing its pitch. Trailing silence pushes the last samples through the
// stream (its own flush miscounts), and the result is cut to length.
std::vector<int16_t> Tempo(std::vector<int16_t> in, double speed, int sample_rate) {
  sonicStream st = sonicCreateStream(sample_rate, 1);
  if (st == nullptr) return in;
  sonicSetSpeed(st, static_cast<float>(speed));
  const size_t want = static_cast<size_t>(static_cast<double>(in.size()) / speed + 0.5);
  in.resize(in.size() + static_cast<size_t>(sample_rate) / 2, 0);
  std::vector<int16_t> out;
  std::vector<short> buf(4096);
  for (size_t i = 0; i < in.size() && out.size() < want; i += buf.size()) {
    int n = static_cast<int>(std::min(buf.size(), in.size() - i));
    sonicWriteShortToStream(st, in.data() + i, n);
    while ((n = sonicReadShortFromStream(st, buf.data(), static_cast<int>(buf.size()))) > 0) {
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
  }
  sonicDestroyStream(st);
  out.resize(want, 0);
  return out;
}

// Speaks the text at the speed factor of `rate`. espeak-ng's own rate covers
// the middle of the range; past its limits the speech made at the nearest
// limit has its tempo changed until it lasts exactly as long as the normal
// speech divided by the factor.
bool SpeakAt(const std::string& body, int rate, int sample_rate, std::vector<int16_t>* out) {
  double factor = SpeedFactor(rate);
  double wpm = kNormalWPM * factor;
  if (wpm >= kMinWPM && wpm <= kMaxWPM) return Synth(body, static_cast<int>(wpm + 0.5), out);
  std::vector<int16_t> normal;
  if (!Synth(body, static_cast<int>(kNormalWPM), &normal)) return false;
  int limit = wpm < kMinWPM ? kMinWPM : kMaxWPM;
  if (!Synth(body, limit, out)) return false;
  if (out->empty() || normal.empty()) return true;
  double want = static_cast<double>(normal.size()) / factor;
  double speed = static_cast<double>(out->size()) / want;
  *out = Tempo(std::move(*out), speed, sample_rate);
  return true;
}

Json Handle(const std::string& line, int sample_rate) {
  Json req = Json::parse(line);  // a parse failure is caught by the caller
  long long id = req.value("id", 0LL);
  std::string op = req.value("op", "");
  if (op == "voices") {
    Json names = Json::array();
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v) {
      if ((*v)->name != nullptr) names.push_back((*v)->name);
    }
    return {{"id", id}, {"voices", names}};
  }
  if (op != "speak") return {{"id", id}, {"error", "unknown op"}};
  auto text = ardun::encoding::Base64Decode(req.value("text", ""));
  if (!text) return {{"id", id}, {"error", "bad text: " + text.error().message()}};
  std::string voice = req.value("voice", "");
  if (!voice.empty()) (void)espeak_SetVoiceByName(voice.c_str());
  std::vector<int16_t> samples;
  if (!SpeakAt(*text, req.value("rate", 0), sample_rate, &samples)) {
    return {{"id", id}, {"error", "speech synthesis failed"}};
  }
  ardun::voice::PCM pcm{sample_rate, std::move(samples)};
  return {{"id", id}, {"wav", ardun::encoding::Base64Encode(ardun::voice::EncodeWAV(pcm))}};
}

}  // namespace

int main() {
  espeak_ng_InitializePath(nullptr);
  if (espeak_ng_Initialize(nullptr) != ENS_OK ||
      espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK) {
    Reply({{"id", 0}, {"error", "espeak-ng is not available"}});
    return 2;
  }
  espeak_SetSynthCallback(OnSynth);
  int rate = espeak_ng_GetSampleRate();
  std::string line;
  while (std::getline(std::cin, line)) {
    long long id = 0;
    try {
      if (auto j = Json::parse(line, nullptr, false); j.is_object()) id = j.value("id", 0LL);
      Reply(Handle(line, rate));
    } catch (const std::exception& e) {
      Reply({{"id", id}, {"error", e.what()}});
    }
  }
  return 0;
}
