// ardun-recognizer: the speech recogniser child of the voice listener, on
// pocketsphinx. It reads 16 kHz mono audio from the default input (PulseAudio,
// through sphinxad) or, with "--file PATH", from a WAV file, cuts it into
// utterances with the decoder's voice activity detection and writes one JSON
// object per line: "ready", "result" (grammar "wake", "wakecmd", "stop" or
// "dictation", with alternates), "level" (0..100, one per 180 ms of audio) and
// "error". Wake phrases come from ARDUN_WAKE, stop phrases from ARDUN_STOP.
//
// Exit codes: 0 at the end of a file, 2 when the arguments are wrong, 3 when
// there is no recogniser model or no input device.
#include <pocketsphinx.h>
#include <sphinxbase/ad.h>
#include <sphinxbase/err.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "voice/wake.h"
#include "voice/wav.h"

namespace {

using ardun::Json;
namespace text = ardun::text;

constexpr int kRate = 16000;
constexpr size_t kLevelWindow = 2880;  // 180 ms at 16 kHz
constexpr size_t kMaxUtterance = kRate * 30;
constexpr const char* kModelDir = "/usr/share/pocketsphinx/model/en-us";

void Line(const Json& j) {
  std::string s = ardun::json::Dump(j) + "\n";
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

void ErrorLine(const std::string& msg) { Line({{"type", "error"}, {"text", msg}}); }

bool ValidStop(std::string_view s) {
  if (s.size() < 2 || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '\'';
  });
}

// Words the dictionary lacks (pronunciations in its own phone set).
struct Extra {
  const char* word;
  const char* phones;
} constexpr kExtraWords[] = {{"ardun", "AA R D AH N"}};

class Recognizer {
 public:
  ~Recognizer() {
    if (ps_ != nullptr) ps_free(ps_);
    if (config_ != nullptr) cmd_ln_free_r(config_);
  }

  bool Init(std::string* err) {
    std::string hmm = std::string(kModelDir) + "/en-us";
    std::string lm = std::string(kModelDir) + "/en-us.lm.bin";
    std::string dict = std::string(kModelDir) + "/cmudict-en-us.dict";
    if (access(hmm.c_str(), R_OK) != 0 || access(lm.c_str(), R_OK) != 0) {
      *err = "No speech recognizer is installed. Install the pocketsphinx-en-us package.";
      return false;
    }
    err_set_logfp(nullptr);
    config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                          dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (config_ == nullptr || (ps_ = ps_init(config_)) == nullptr) {
      *err = "No microphone or speech recognizer: the recogniser model did not load";
      return false;
    }
    dictation_ = ps_get_search(ps_);
    for (const auto& e : kExtraWords) {
      if (!Known(e.word)) ps_add_word(ps_, e.word, e.phones, TRUE);
    }
    return true;
  }

  // Loads the wake keyphrases and the stop grammar; phrases with words the
  // dictionary lacks are left out.
  void SetPhrases(const std::vector<std::string>& wake, const std::vector<std::string>& stop) {
    for (const auto& w : wake) {
      if (!ardun::voice::ValidName(w)) continue;
      std::string p = text::AsciiLower(text::TrimSpace(w));
      auto words = text::Split(p, " ");
      words.erase(std::remove(words.begin(), words.end(), ""), words.end());
      // A lone name is too short to spot safely ("garden", "harder" fire
      // "ardun"); the listener finds it in the dictation instead.
      if (words.size() < 2 || !AllKnown(words)) continue;
      wake_.push_back(text::Join(words, " "));
    }
    for (const auto& s : stop) {
      if (!ValidStop(s)) continue;
      std::string p = text::AsciiLower(text::TrimSpace(s));
      auto words = text::Split(p, " ");
      words.erase(std::remove(words.begin(), words.end(), ""), words.end());
      if (words.empty() || !AllKnown(words)) continue;
      stop_.push_back(text::Join(words, " "));
    }
    if (!wake_.empty()) {
      char path[] = "/tmp/ardun-kws-XXXXXX";
      int fd = mkstemp(path);
      if (fd >= 0) {
        std::string body;
        for (const auto& w : wake_) body += w + " /1e-25/\n";
        bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        close(fd);
        has_wake_ = ok && ps_set_kws(ps_, "wake", path) == 0;
        unlink(path);
      }
    }
    if (!stop_.empty()) {
      std::string g = "#JSGF V1.0;\ngrammar stop;\npublic <stop> = ";
      for (size_t i = 0; i < stop_.size(); ++i) g += (i ? " | " : "") + stop_[i];
      g += ";\n";
      has_stop_ = ps_set_jsgf_string(ps_, "stop", g.c_str()) == 0;
    }
    ps_set_search(ps_, dictation_.c_str());
  }

  // Feeds audio; writes level and result lines as utterances end.
  void Feed(const int16_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      double v = data[i];
      level_sum_ += v * v;
      if (++level_n_ == kLevelWindow) {
        double rms = std::sqrt(level_sum_ / kLevelWindow) / 32768.0;
        double db = rms > 0 ? 20 * std::log10(rms) : -96;
        int level = static_cast<int>(std::clamp((db + 60) * 100 / 60, 0.0, 100.0) + 0.5);
        Line({{"type", "level"}, {"conf", level}});
        level_sum_ = 0;
        level_n_ = 0;
      }
    }
    if (!started_) {
      ps_start_utt(ps_);
      started_ = true;
    }
    ps_process_raw(ps_, data, n, FALSE, FALSE);
    if (utt_.size() < kMaxUtterance) utt_.insert(utt_.end(), data, data + n);
    bool speech = ps_get_in_speech(ps_) != 0;
    if (speech && !in_speech_) in_speech_ = true;
    if (!speech && !in_speech_ && utt_.size() > kRate) {
      // Keep a short lead-in before speech starts, not all the silence.
      utt_.erase(utt_.begin(), utt_.end() - kRate / 2);
    }
    if (!speech && in_speech_) Finish();
  }

  // Ends the current utterance (at the end of a file, or when speech stops).
  void Finish() {
    if (!started_) return;
    ps_end_utt(ps_);
    started_ = false;
    bool had_speech = in_speech_;
    in_speech_ = false;
    if (had_speech) Decide();
    utt_.clear();
  }

 private:
  bool Known(const char* w) {
    char* p = ps_lookup_word(ps_, w);
    bool ok = p != nullptr;
    ckd_free(p);
    return ok;
  }
  bool AllKnown(const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(), [&](const auto& w) { return Known(w.c_str()); });
  }

  static std::string Clean(const char* hyp) {
    // The n-best list marks alternative pronunciations as "word(2)".
    std::vector<std::string> out;
    for (auto& w : text::Split(hyp ? hyp : "", " ")) {
      if (w.empty() || w == "<s>" || w == "</s>" || w == "<sil>" || w[0] == '[' || w[0] == '+') {
        continue;
      }
      if (auto p = w.find('('); p != std::string::npos) w.erase(p);
      out.push_back(w);
    }
    return text::Join(out, " ");
  }

  std::string Decode(const std::string& search) {
    ps_set_search(ps_, search.c_str());
    ps_start_utt(ps_);
    ps_process_raw(ps_, utt_.data(), utt_.size(), FALSE, TRUE);
    ps_end_utt(ps_);
    int32 score = 0;
    std::string hyp = Clean(ps_get_hyp(ps_, &score));
    ps_set_search(ps_, dictation_.c_str());
    return hyp;
  }

  // Word agreement of the n-best list with the best hypothesis: the share of
  // the best words that each alternative keeps, averaged. pocketsphinx gives
  // no calibrated confidence, and this tracks how sure the search was.
  static double Agreement(const std::vector<std::string>& nbest) {
    if (nbest.empty()) return 0;
    auto best = ardun::voice::Tokens(nbest[0]);
    if (best.empty()) return 0;
    double sum = 0;
    for (const auto& h : nbest) {
      auto w = ardun::voice::Tokens(h);
      size_t same = 0;
      for (size_t i = 0; i < std::min(w.size(), best.size()); ++i) same += w[i] == best[i];
      sum += static_cast<double>(same) / static_cast<double>(std::max(w.size(), best.size()));
    }
    return std::clamp(0.3 + 0.7 * sum / static_cast<double>(nbest.size()), 0.0, 1.0);
  }

  void Decide() {
    int32 score = 0;
    std::string dict = Clean(ps_get_hyp(ps_, &score));
    std::vector<std::string> nbest;
    int taken = 0;
    for (ps_nbest_t* nb = ps_nbest(ps_); nb && taken < 20; nb = ps_nbest_next(nb), ++taken) {
      int32 s = 0;
      std::string h = Clean(ps_nbest_hyp(nb, &s));
      if (!h.empty() && std::find(nbest.begin(), nbest.end(), h) == nbest.end()) {
        nbest.push_back(h);
      }
      if (nbest.size() >= 6) {
        ps_nbest_free(nb);
        break;
      }
    }
    if (!dict.empty()) {
      nbest.erase(std::remove(nbest.begin(), nbest.end(), dict), nbest.end());
      nbest.insert(nbest.begin(), dict);
    }
    std::string wake = has_wake_ && !utt_.empty() ? Decode("wake") : "";
    std::string stop = has_stop_ && !utt_.empty() ? Decode("stop") : "";
    // A grammar never rejects: a stop phrase counts only when one of the
    // dictation hypotheses heard about as many words and shares one of them.
    bool stop_ok = false;
    if (!stop.empty()) {
      size_t sw = ardun::voice::Tokens(stop).size();
      for (const auto& h : nbest) {
        size_t hw = ardun::voice::Tokens(h).size();
        if (hw > 0 && hw <= sw + 1 && ardun::voice::EchoOverlap(stop, h) > 0) stop_ok = true;
      }
    }
    double dconf = Agreement(nbest);
    Json alts = Json::array();
    auto alt = [&](const std::string& g, const std::string& t, double c) {
      if (alts.size() < 5 && !t.empty()) alts.push_back({{"text", t}, {"conf", c}, {"grammar", g}});
    };
    Json line = {{"type", "result"}};
    if (!wake.empty()) {
      // Keyphrase hits repeat within one utterance; the first is the phrase.
      size_t nw = 0;
      for (const auto& w : wake_) {
        if (wake.starts_with(w)) nw = std::max(nw, text::Split(w, " ").size());
      }
      std::string phrase = wake;
      for (const auto& w : wake_) {
        if (wake.starts_with(w) && text::Split(w, " ").size() == nw) phrase = w;
      }
      auto dw = text::Split(dict, " ");
      std::string rest;
      if (dw.size() > nw)
        rest = text::Join(std::vector<std::string>(dw.begin() + nw, dw.end()), " ");
      if (rest.empty()) {
        line.update({{"grammar", "wake"}, {"text", phrase}, {"conf", 0.9}});
      } else {
        line.update({{"grammar", "wakecmd"}, {"text", phrase + " " + rest}, {"conf", 0.85}});
      }
      alt("dictation", dict, dconf);
    } else if (stop_ok) {
      line.update({{"grammar", "stop"}, {"text", stop}, {"conf", 0.8}});
      alt("dictation", dict, dconf);
    } else if (!dict.empty()) {
      line.update({{"grammar", "dictation"}, {"text", dict}, {"conf", dconf}});
      if (!stop.empty()) alt("stop", stop, 0.3);
    } else {
      return;
    }
    for (size_t i = 1; i < nbest.size(); ++i) alt("dictation", nbest[i], dconf * 0.8);
    line["alts"] = alts;
    Line(line);
  }

  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* ps_ = nullptr;
  std::string dictation_;
  std::vector<std::string> wake_, stop_;
  bool has_wake_ = false, has_stop_ = false;
  bool started_ = false, in_speech_ = false;
  std::vector<int16_t> utt_;
  double level_sum_ = 0;
  size_t level_n_ = 0;
};

std::vector<std::string> EnvList(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr) return {};
  return text::Split(v, ",");
}

int RunFile(Recognizer& rec, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto pcm = ardun::voice::DecodeWAV(ss.str());
  if (!in || !pcm) {
    ErrorLine("cannot read " + path + ": " + (pcm ? "read failed" : pcm.error().message()));
    return 3;
  }
  auto audio = ardun::voice::Resample(*pcm, kRate);
  Line({{"type", "ready"}, {"text", "en-US"}});
  constexpr size_t kChunk = 1024;
  for (size_t i = 0; i < audio.samples.size(); i += kChunk) {
    rec.Feed(audio.samples.data() + i, std::min(kChunk, audio.samples.size() - i));
  }
  rec.Finish();
  return 0;
}

int RunMicrophone(Recognizer& rec) {
  ad_rec_t* ad = ad_open_dev(nullptr, kRate);
  if (ad == nullptr || ad_start_rec(ad) < 0) {
    ErrorLine("No microphone or speech recognizer: the default audio input cannot be opened");
    if (ad) ad_close(ad);
    return 3;
  }
  Line({{"type", "ready"}, {"text", "en-US"}});
  std::vector<int16_t> buf(2048);
  for (;;) {
    int32 n = ad_read(ad, buf.data(), static_cast<int32>(buf.size()));
    if (n < 0) {
      // The input went away: report it, then try the default input again.
      ErrorLine("audio input failed; retrying");
      rec.Finish();
      ad_close(ad);
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ad = ad_open_dev(nullptr, kRate);
      } while (ad == nullptr || ad_start_rec(ad) < 0);
      continue;
    }
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    rec.Feed(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

// sphinxbase keeps a few small allocations past ps_free (a global of its own);
// the leak checker of sanitizer builds is told so. Unused in normal builds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsphinxbase.so\n"; }
// Standard error is the listener's stop detail: keep the checker's report off it.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char** argv) {
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else {
      ErrorLine("usage: ardun-recognizer [--file WAV]");
      return 2;
    }
  }
  Recognizer rec;
  std::string err;
  if (!rec.Init(&err)) {
    ErrorLine(err);
    return 3;
  }
  rec.SetPhrases(EnvList("ARDUN_WAKE"), EnvList("ARDUN_STOP"));
  return file.empty() ? RunMicrophone(rec) : RunFile(rec, file);
}
