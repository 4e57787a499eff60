/*
 * Converts between RIFF WAV bytes and mono 16-bit samples, and changes the sample rate of such
 * samples. Decoding walks the chunks in file order, keeps the format fields from "fmt " and
 * returns as soon as it has read "data". Encoding writes a fixed 44-byte header followed by the
 * samples. All multi-byte fields go through the little-endian helpers, so the host's byte order
 * does not matter.
 */
#include "voice/wav.h"

#include <cstring>

namespace ardun::voice {
namespace {

// Needs i + 3 inside the view. Each byte passes through uint8_t because a signed char of 0x80 or
// more would extend its sign over the higher bytes.
uint32_t LE32(std::string_view b, size_t i) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[i])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[i + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[i + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[i + 3])) << 24;
}
uint16_t LE16(std::string_view b, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[i]) | static_cast<uint8_t>(b[i + 1]) << 8);
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Result<PCM> DecodeWAV(std::string_view b) {
  const Error bad("not a 16-bit PCM WAV file");
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return bad;
  size_t pos = 12;
  int channels = 0, rate = 0, bits = 0, format = 0;
  while (pos + 8 <= b.size()) {
    std::string_view id = b.substr(pos, 4);
    size_t size = LE32(b, pos + 4);
    size_t body = pos + 8;
    // Streamed WAVs (espeak-ng writing to a pipe) leave the data size at its
    // maximum: the data then runs to the end of the file.
    size_t avail = b.size() - body;
    // The clamp also keeps the field and sample reads below inside the buffer.
    if (size > avail) size = avail;
    if (id == "fmt " && size >= 16) {
      format = LE16(b, body);
      channels = LE16(b, body + 2);
      rate = static_cast<int>(LE32(b, body + 4));
      bits = LE16(b, body + 14);
    } else if (id == "data") {
      // A "data" chunk that comes before "fmt " finds format still 0 and is refused.
      if (format != 1 || bits != 16 || channels < 1 || rate <= 0) return bad;
      PCM out;
      out.rate = rate;
      // An incomplete last frame is dropped: 10 bytes of stereo give 10 / 4 = 2 frames.
      size_t frames = size / (2 * static_cast<size_t>(channels));
      out.samples.reserve(frames);
      for (size_t f = 0; f < frames; ++f) {
        int sum = 0;
        for (int c = 0; c < channels; ++c) {
          sum += static_cast<int16_t>(LE16(b, body + (f * channels + c) * 2));
        }
        out.samples.push_back(static_cast<int16_t>(sum / channels));
      }
      return out;
    }
    // Chunks are padded to an even length, and the size field does not count the pad byte.
    pos = body + size + (size & 1);
  }
  return bad;
}

std::string EncodeWAV(const PCM& pcm) {
  std::string s;
  uint32_t data = static_cast<uint32_t>(pcm.samples.size() * 2);
  s += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  Put32(s, 36 + data);
  s += "WAVEfmt ";
  Put32(s, 16);
  Put16(s, 1);
  Put16(s, 1);
  Put32(s, static_cast<uint32_t>(pcm.rate));
  Put32(s, static_cast<uint32_t>(pcm.rate) * 2);
  Put16(s, 2);
  Put16(s, 16);
  s += "data";
  Put32(s, data);
  for (int16_t v : pcm.samples) Put16(s, static_cast<uint16_t>(v));
  return s;
}

PCM Resample(const PCM& pcm, int rate) {
  if (pcm.rate == rate || pcm.samples.empty()) return {rate, pcm.samples};
  PCM out;
  out.rate = rate;
  // Input samples per output sample: 48000 to 16000 gives 3, so 300 samples become 100. From 8000
  // to 16000 it is 0.5, and output 1 lies halfway between inputs 0 and 1.
  double step = static_cast<double>(pcm.rate) / rate;
  size_t n = static_cast<size_t>(static_cast<double>(pcm.samples.size()) / step);
  out.samples.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i) * step;
    size_t k = static_cast<size_t>(x);
    double frac = x - static_cast<double>(k);
    double a = pcm.samples[k];
    // The last sample has no successor, so it is held.
    double b = k + 1 < pcm.samples.size() ? pcm.samples[k + 1] : a;
    out.samples.push_back(static_cast<int16_t>(a + (b - a) * frac));
  }
  return out;
}

}  // namespace ardun::voice
