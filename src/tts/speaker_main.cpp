// ardun-speaker: the offline speech child, on espeak-ng. It reads one JSON
// request per line on standard input and answers each with one JSON line:
//   {"id":N,"op":"voices","rate":0}              -> {"id":N,"voices":[...]}
//   {"id":N,"op":"speak","text":B64,"voice":V,"rate":R}
//                                                -> {"id":N,"wav":B64 of a RIFF WAV}
//   anything else or a failure                   -> {"id":N,"error":TEXT}
// A voice that cannot be selected is ignored: the voice selected before stays.
// The rate is -10..10 on the scale where each 10 steps triple the speed.
// It ends at the end of its input.
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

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

// espeak-ng speaks 175 words a minute by default; a rate step of 10 triples it.
int WordsPerMinute(int rate) {
  double wpm = 175.0 * std::pow(3.0, std::clamp(rate, -10, 10) / 10.0);
  return static_cast<int>(std::clamp(wpm, 80.0, 450.0));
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
  espeak_SetParameter(espeakRATE, WordsPerMinute(req.value("rate", 0)), 0);
  std::vector<int16_t> samples;
  g_samples = &samples;
  std::string body = *text;
  espeak_ERROR err = espeak_Synth(body.c_str(), body.size() + 1, 0, POS_CHARACTER, 0,
                                  espeakCHARS_UTF8, nullptr, nullptr);
  espeak_Synchronize();
  g_samples = nullptr;
  if (err != EE_OK) return {{"id", id}, {"error", "speech synthesis failed"}};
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
