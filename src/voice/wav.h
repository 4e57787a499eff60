// RIFF WAV files of 16-bit PCM: reading (mixed down to one channel) and writing.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::voice {

struct PCM {
  int rate = 16000;              // samples per second
  std::vector<int16_t> samples;  // one channel
};

// Reads a PCM WAV of 16-bit samples; several channels are averaged into one.
// Fails with "not a 16-bit PCM WAV file" for anything else.
Result<PCM> DecodeWAV(std::string_view bytes);

// A complete RIFF WAV of one 16-bit channel.
std::string EncodeWAV(const PCM& pcm);

// `pcm` resampled to `rate` by linear interpolation.
PCM Resample(const PCM& pcm, int rate);

}  // namespace ardun::voice
