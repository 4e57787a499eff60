// ardun-recognizer: the speech recogniser child of the voice listener, on
// pocketsphinx. It reads 16 kHz mono audio from the default input (PulseAudio,
// through sphinxad) or, with "--file PATH", from a WAV file, cuts it into
// utterances with the decoder's voice activity detection and writes one JSON
// object per line: "ready", "result" (grammar "wake", "wakecmd", "stop" or
// "dictation", with alternates), "level" (0..100, one per 180 ms of audio) and
// "error". Wake phrases come from ARDUN_WAKE, stop phrases from ARDUN_STOP.
//
// Confidences come from the decoder's own scores: a wake phrase's from how
// much better the phrase explains its stretch of audio than any sequence of
// speech sounds does (the spotter's likelihood ratio per 10 ms frame), a
// dictation's from the posterior probabilities of its words in the lattice.
// Utterances without voiced sound (noise, clicks) are not decoded at all.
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
#include <functional>
#include <optional>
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

// The spotter's threshold is lenient, so that every plausible hit is scored;
// the confidence below decides. It has two parts, and the lower one counts:
// - the phrase: its likelihood ratio against the phone loop per 10 ms frame
//   (log base 1.0001, shifted, less the spotter's fixed 1500), where -42
//   maps to the listener's threshold at the middle sensitivity: 0.485 for a
//   phrase with a request after it, 0.57 for a phrase alone, so the same
//   sound wakes it either way;
// - the name (the phrase's last word, spotted on its own and ending where the
//   phrase ends): its plain ratio per frame, where -37 maps there too. A
//   greeting said in full ("Excuse me, is this seat taken") lifts the
//   phrase's mean, but not the name's.
// Every 10 units move a part by 0.2. Besides, any spotting (a phrase or its
// name alone, as the dictionary says it or without the r) counts by its ratio
// per frame as the spotter reports it, where -35 maps to the middle
// threshold: a stricter point, which hears the British voices that drop the
// r. On espeak-ng speech these points kept all 320 unrelated sentences and
// commands of the benchmark from waking.
constexpr const char* kSpotThreshold = "/1e-50/";
constexpr double kWakeMid = -42, kNameMid = -37, kAnyMid = -35, kWakeSlope = 0.02;
constexpr double kWakeAt = 0.57, kWakeCmdAt = 0.485;
// The spotter's beam (see InitSpotter).
constexpr double kSpotBeam = 1e-120;
// Hits below this confidence are not reported at all.
constexpr double kWakeFloor = 0.2;

// Voicing: a 30 ms window (every 15 ms) is voiced when the differenced signal
// repeats with a pitch period of 2.5..14 ms (400..70 Hz) and is not silent.
// Speech needs at least 150 ms of it; noise of any colour has none.
constexpr size_t kVoiceWindow = 480, kVoiceHop = 240;
constexpr size_t kMinPeriod = kRate / 400, kMaxPeriod = kRate / 70;
constexpr double kVoicedCorrelation = 0.6;
constexpr size_t kMinVoicedWindows = 10;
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
} constexpr kExtraWords[] = {{"ardun", "AA R D AH N"}, {"hiya", "HH AY Y AH"}};

// Non-rhotic sayings of words of the wake phrases ("ardun" without the r, as
// British voices say it), spotted as words of their own and reported as the
// word they stand for.
struct Variant {
  const char* word;
  const char* as;
  const char* phones;
} constexpr kVariants[] = {{"ardun", "aadun", "AA D AH N"}};

const char* VariantOf(std::string_view w) {
  for (const auto& v : kVariants) {
    if (w == v.word) return v.as;
  }
  return nullptr;
}
std::string_view Canonical(std::string_view w) {
  for (const auto& v : kVariants) {
    if (w == v.as) return v.word;
  }
  return w;
}

class Recognizer {
 public:
  ~Recognizer() {
    if (ps_ != nullptr) ps_free(ps_);
    if (config_ != nullptr) cmd_ln_free_r(config_);
    if (ck_ != nullptr) ps_free(ck_);
    if (ck_config_ != nullptr) cmd_ln_free_r(ck_config_);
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
    std::vector<std::string> unknown;
    for (const auto& w : wake) {
      if (!ardun::voice::ValidName(w)) continue;
      std::string p = text::AsciiLower(text::TrimSpace(w));
      auto words = text::Split(p, " ");
      words.erase(std::remove(words.begin(), words.end(), ""), words.end());
      // A lone name is too short to spot by the phrase's points ("garden",
      // "harder" fire "ardun"); it is spotted as the name of the longer
      // phrases, by the stricter point, and found in the dictation.
      if (words.size() < 2) continue;
      if (!AllKnown(words)) {
        // Say so once per word rather than drop the phrase without a word.
        for (const auto& word : words) {
          if (Known(word.c_str()) || std::find(unknown.begin(), unknown.end(), word) != unknown.end()) {
            continue;
          }
          unknown.push_back(word);
          ErrorLine("cannot listen for \"" + word + "\": the speech recogniser does not know the word");
        }
        continue;
      }
      wake_.push_back(text::Join(words, " "));
      if (std::find(names_.begin(), names_.end(), words.back()) == names_.end()) {
        names_.push_back(words.back());
      }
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
      std::vector<std::string> spot = wake_;
      // The names alone, to check the name part of a spotted phrase.
      spot.insert(spot.end(), names_.begin(), names_.end());
      size_t plain = spot.size();
      for (size_t i = 0; i < plain; ++i) {
        std::string v = Varied(spot[i]);
        if (v != spot[i]) spot.push_back(v);
      }
      // The live spotter in the dictation's decoder only marks where
      // utterances end; the one in the spotting decoder scores.
      has_wake_ = SetSpotter(ps_, wake_);
      has_spot_ = InitSpotter() && SetSpotter(ck_, spot);
    }
    if (!stop_.empty()) {
      std::string g = "#JSGF V1.0;\ngrammar stop;\npublic <stop> = ";
      for (size_t i = 0; i < stop_.size(); ++i) g += (i ? " | " : "") + stop_[i];
      g += ";\n";
      has_stop_ = ps_set_jsgf_string(ps_, "stop", g.c_str()) == 0;
    }
    // The live decoding only finds where utterances end (the decoder's voice
    // activity detection); the cheap spotter is enough for that.
    live_ = has_wake_ ? "wake" : dictation_;
    ps_set_search(ps_, live_.c_str());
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
  // The spotter runs in a decoder of its own, without the language model
  // (the other sayings it adds would otherwise become words the dictation can
  // hear) and with a dictionary of the phrases' words alone. It keeps every
  // frame (no silence removed), so its frames are the utterance's, and
  // prunes with a wide beam: the decoder's own drops a longer phrase said a
  // little unlike the model before its last word.
  bool InitSpotter() {
    std::string body;
    std::vector<std::string> seen;
    for (const auto& p : wake_) {
      for (const auto& w : text::Split(p, " ")) {
        if (std::find(seen.begin(), seen.end(), w) != seen.end()) continue;
        seen.push_back(w);
        char* phones = ps_lookup_word(ps_, w.c_str());
        if (phones == nullptr) continue;
        body += w + " " + phones + "\n";
        ckd_free(phones);
        for (const auto& v : kVariants) {
          if (w == v.word) body += std::string(v.as) + " " + v.phones + "\n";
        }
      }
    }
    char path[] = "/tmp/ardun-dict-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
    std::string hmm = std::string(kModelDir) + "/en-us";
    if (ok) {
      ck_config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", path,
                               "-remove_silence", "no", "-logfn", "/dev/null", nullptr);
      if (ck_config_ != nullptr) {
        cmd_ln_set_float_r(ck_config_, "-beam", kSpotBeam);
        ck_ = ps_init(ck_config_);
      }
    }
    unlink(path);
    return ck_ != nullptr;
  }

  // Sets the keyphrase search "wake" of a decoder to the phrases.
  static bool SetSpotter(ps_decoder_t* ps, const std::vector<std::string>& phrases) {
    char path[] = "/tmp/ardun-kws-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    std::string body;
    for (const auto& w : phrases) body += w + " " + kSpotThreshold + "\n";
    bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
    ok = ok && ps_set_kws(ps, "wake", path) == 0;
    unlink(path);
    return ok;
  }

  bool Known(const char* w) {
    char* p = ps_lookup_word(ps_, w);
    bool ok = p != nullptr;
    ckd_free(p);
    return ok;
  }
  bool AllKnown(const std::vector<std::string>& words) {
    return std::all_of(words.begin(), words.end(), [&](const auto& w) { return Known(w.c_str()); });
  }

  // One word of a decoded utterance: its frames and its probability (the
  // posterior for dictation, the likelihood ratio for a spotted phrase).
  struct Word {
    std::string text;
    int start = 0, end = 0;
    double score = 0;
  };

  // The phrase with every word that has another saying in that saying.
  static std::string Varied(const std::string& phrase) {
    std::vector<std::string> out;
    for (const auto& w : text::Split(phrase, " ")) {
      const char* v = VariantOf(w);
      out.push_back(v ? v : w);
    }
    return text::Join(out, " ");
  }
  static std::string Canonical(const std::string& phrase) {
    std::vector<std::string> out;
    for (const auto& w : text::Split(phrase, " ")) out.emplace_back(::Canonical(w));
    return text::Join(out, " ");
  }

  static bool Filler(const std::string& w) {
    return w.empty() || w == "<s>" || w == "</s>" || w == "<sil>" || w[0] == '[' || w[0] == '+';
  }

  static std::string Clean(const char* hyp) {
    // The n-best list marks alternative pronunciations as "word(2)".
    std::vector<std::string> out;
    for (auto& w : text::Split(hyp ? hyp : "", " ")) {
      if (Filler(w)) continue;
      if (auto p = w.find('('); p != std::string::npos) w.erase(p);
      out.push_back(w);
    }
    return text::Join(out, " ");
  }

  static std::vector<Word> Segments(ps_decoder_t* ps, bool posterior) {
    std::vector<Word> out;
    logmath_t* lmath = ps_get_logmath(ps);
    for (ps_seg_t* seg = ps_seg_iter(ps); seg != nullptr; seg = ps_seg_next(seg)) {
      std::string w = ps_seg_word(seg);
      w = std::string(text::TrimSpace(w));
      if (Filler(w)) continue;
      if (auto p = w.find('('); p != std::string::npos) w.erase(p);
      Word word{w};
      ps_seg_frames(seg, &word.start, &word.end);
      int32 ascr = 0, lscr = 0, lback = 0;
      int32 prob = ps_seg_prob(seg, &ascr, &lscr, &lback);
      word.score = posterior ? logmath_exp(lmath, prob) : prob;
      out.push_back(std::move(word));
    }
    return out;
  }

  // Decodes the buffered utterance as a whole with a search. Whole, the
  // cepstral mean is the utterance's own; the live estimate starts from the
  // model's default and, on a first utterance or after the level changed,
  // misleads the dictation badly ("hey ardun, close the window" heard as
  // "are you"). `then` runs before the live search is set back.
  std::vector<Word> Decode(const std::string& search, bool posterior,
                           const std::function<void()>& then = nullptr) {
    ps_set_search(ps_, search.c_str());
    ps_start_utt(ps_);
    ps_process_raw(ps_, utt_.data(), utt_.size(), FALSE, TRUE);
    ps_end_utt(ps_);
    auto words = Segments(ps_, posterior);
    if (then) then();
    ps_set_search(ps_, live_.c_str());
    return words;
  }

  static std::string Join(const std::vector<Word>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w.text;
    return out;
  }

  // The mean posterior of the words: the dictation's confidence.
  static double MeanScore(const std::vector<Word>& words) {
    if (words.empty()) return 0;
    double sum = 0;
    for (const auto& w : words) sum += std::clamp(w.score, 0.0, 1.0);
    return sum / static_cast<double>(words.size());
  }

  static int Frames(const Word& w) { return std::max(1, w.end - w.start + 1); }

  // How far a spotted phrase is past the wake threshold, in confidence units:
  // the lower of its own and its name's (the best spotting of the name alone
  // that ends within 30 ms of it).
  double WakeConfidence(const Word& w, const std::vector<Word>& spotted) const {
    double phrase = kWakeSlope * (w.score / Frames(w) - kWakeMid);
    std::string_view name = w.text;
    if (auto sp = name.rfind(' '); sp != std::string_view::npos) name.remove_prefix(sp + 1);
    double best = -1e9;
    for (const auto& n : spotted) {
      if (n.text != name || std::abs(n.end - w.end) > 3) continue;
      // The spotter reports the ratio less its fixed 1500.
      best = std::max(best, (n.score + 1500) / Frames(n));
    }
    double named = kWakeSlope * (best - kNameMid);
    return std::min(phrase, named);
  }

  // Whether the utterance holds voiced sound: the differenced signal (which
  // whitens low-frequency noise) correlates with itself one pitch period on.
  bool Voiced() const {
    size_t voiced = 0;
    std::vector<double> d(kVoiceWindow);
    for (size_t at = 0; at + kVoiceWindow + 1 <= utt_.size(); at += kVoiceHop) {
      double energy = 0;
      for (size_t i = 0; i < kVoiceWindow; ++i) {
        d[i] = static_cast<double>(utt_[at + i + 1]) - utt_[at + i];
        energy += d[i] * d[i];
      }
      if (energy < kVoiceWindow * 4.0) continue;  // digital silence
      double best = 0;
      for (size_t lag = kMinPeriod; lag <= kMaxPeriod; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i + lag < kVoiceWindow; ++i) {
          xy += d[i] * d[i + lag];
          xx += d[i] * d[i];
          yy += d[i + lag] * d[i + lag];
        }
        if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
      }
      if (best >= kVoicedCorrelation && ++voiced >= kMinVoicedWindows) return true;
    }
    return false;
  }

  void Decide() {
    if (utt_.empty() || !Voiced()) return;
    std::vector<std::string> nbest;
    std::string dict;
    auto dict_words = Decode(dictation_, true, [&] {
      int taken = 0;
      std::string best = Clean(ps_get_hyp(ps_, nullptr));
      for (ps_nbest_t* nb = ps_nbest(ps_); nb && taken < 20; nb = ps_nbest_next(nb), ++taken) {
        int32 s = 0;
        std::string h = Clean(ps_nbest_hyp(nb, &s));
        if (!h.empty() && h != best && std::find(nbest.begin(), nbest.end(), h) == nbest.end()) {
          nbest.push_back(h);
        }
        if (nbest.size() >= 5) {
          ps_nbest_free(nb);
          break;
        }
      }
    });
    dict = Join(dict_words);
    nbest.erase(std::remove(nbest.begin(), nbest.end(), dict), nbest.end());
    double dconf = MeanScore(dict_words);
    // An alternative's confidence: the posteriors of the best words it keeps.
    auto alt_conf = [&](const std::string& h) {
      auto w = text::Split(h, " ");
      if (w.empty()) return 0.0;
      double sum = 0;
      for (const auto& word : w) {
        for (const auto& d : dict_words) {
          if (d.text == word) {
            sum += d.score;
            break;
          }
        }
      }
      return std::clamp(sum / static_cast<double>(std::max(w.size(), dict_words.size())), 0.0, 1.0);
    };

    // The best spotted wake phrase, by confidence.
    std::optional<Word> hit;
    double wconf = -1e9;  // past the threshold, until the grammar is known
    if (has_spot_) {
      ps_set_search(ck_, "wake");
      ps_start_utt(ck_);
      ps_process_raw(ck_, utt_.data(), utt_.size(), FALSE, TRUE);
      ps_end_utt(ck_);
      auto spotted = Segments(ck_, false);
      for (const auto& w : spotted) {
        double c = -1e9;
        // A phrase as the dictionary says it: its own ratio and its name's.
        if (std::find(wake_.begin(), wake_.end(), w.text) != wake_.end()) {
          c = WakeConfidence(w, spotted);
        }
        // Any spotting, of a phrase or its name alone, either saying: its
        // plain ratio, past a stricter point.
        c = std::max(c, kWakeSlope * (w.score / Frames(w) - kAnyMid));
        bool longer = hit && c == wconf && w.text.size() > hit->text.size();
        if (c >= kWakeFloor - kWakeCmdAt && (!hit || c > wconf || longer)) {
          hit = w;
          hit->text = Canonical(w.text);
          wconf = c;
        }
      }
    }
    std::string stop = has_stop_ ? Join(Decode("stop", false)) : "";
    // A grammar never rejects: a stop phrase counts only when one of the
    // dictation hypotheses heard about as many words and shares some of them;
    // its confidence is the dictation's, scaled by the share.
    double stop_conf = 0;
    if (!stop.empty()) {
      size_t sw = ardun::voice::Tokens(stop).size();
      std::vector<std::string> hyps = nbest;
      hyps.insert(hyps.begin(), dict);
      for (const auto& h : hyps) {
        size_t hw = ardun::voice::Tokens(h).size();
        if (hw == 0 || hw > sw + 1) continue;
        double share = ardun::voice::EchoOverlap(stop, h);
        if (share > 0) stop_conf = std::max(stop_conf, share * (h == dict ? dconf : alt_conf(h)));
      }
    }
    Json alts = Json::array();
    auto alt = [&](const std::string& g, const std::string& t, double c) {
      if (alts.size() < 5 && !t.empty()) alts.push_back({{"text", t}, {"conf", c}, {"grammar", g}});
    };
    Json line = {{"type", "result"}};
    if (hit) {
      // The command is what the dictation heard after the phrase ended; a
      // lone unsure word there is the phrase's own tail, not a request.
      std::vector<Word> after;
      for (const auto& w : dict_words) {
        if (w.start >= hit->end - 2) after.push_back(w);
      }
      if (after.size() == 1 && after[0].score < 0.5) after.clear();
      if (after.empty()) {
        line.update({{"grammar", "wake"},
                     {"text", hit->text},
                     {"conf", std::clamp(kWakeAt + wconf, 0.0, 1.0)}});
      } else {
        line.update({{"grammar", "wakecmd"},
                     {"text", hit->text + " " + Join(after)},
                     {"conf", std::clamp(kWakeCmdAt + wconf, 0.0, 1.0)}});
      }
      alt("dictation", dict, dconf);
    } else if (stop_conf > 0) {
      line.update({{"grammar", "stop"}, {"text", stop}, {"conf", stop_conf}});
      alt("dictation", dict, dconf);
    } else if (!dict.empty()) {
      line.update({{"grammar", "dictation"}, {"text", dict}, {"conf", dconf}});
    } else {
      return;
    }
    for (const auto& h : nbest) alt("dictation", h, alt_conf(h));
    line["alts"] = alts;
    Line(line);
  }

  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* ps_ = nullptr;
  std::string dictation_, live_;
  std::vector<std::string> wake_, stop_;
  std::vector<std::string> names_;  // the last words of wake_
  bool has_wake_ = false, has_stop_ = false, has_spot_ = false;
  cmd_ln_t* ck_config_ = nullptr;
  ps_decoder_t* ck_ = nullptr;  // the scoring spotter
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
