// Text similarity without a model: every text becomes a 256-dimension vector
// of hashed word, word-pair and character-trigram features. This package also
// holds the text functions the knowledge stores share: the token and keyword
// split, cosine similarity, the one-byte-per-dimension stored form of a vector
// and the text of a full-text query.
//
// Everything here is a pure function of its input (the same text gives the
// same tokens, vector and query on every run and machine) and is safe to call
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardun::embed {

// Dimensions of every vector made here.
inline constexpr size_t kDims = 256;

// The words of the text, lower-cased (Unicode simple lower-casing): maximal
// runs of letters, decimal digits and apostrophes, with apostrophes stripped
// from both ends and a trailing "'s" removed. Order and duplicates are kept.
// «Don't STOP, it's John's!» gives don't, stop, it, john.
std::vector<std::string> Tokens(std::string_view text);

// The tokens longer than 2 bytes that are not stop words, in order.
std::vector<std::string> Keywords(std::string_view text);

// True for the 136 common English words that carry little meaning ("the",
// "what", "i'm", ...). `word` must already be lower case.
bool IsStopWord(std::string_view word);

// The 256-float vector of the text: of unit Euclidean length, or all zeros for
// a text without tokens.
std::vector<float> Vector(std::string_view text);

// Cosine similarity; 0 when the lengths differ, either vector is empty or
// either has zero length.
float Cosine(std::span<const float> a, std::span<const float> b);

// The stored form: one signed byte per dimension, round(value × 127) clamped
// to −127..127 (NaN stores 0).
std::string Quantize(std::span<const float> v);
// The floats of a stored form (byte as signed / 127); empty for empty bytes.
std::vector<float> Dequantize(std::string_view bytes);

// A full-text query matching rows that hold any of the text's first `n`
// distinct keywords (its tokens when it has no keywords), each a quoted phrase
// joined by " OR ". Empty when there are no terms: the caller then runs no
// full-text search.
std::string FTSQuery(std::string_view text, size_t n);

// Turns texts into vectors. Implementations are safe to share between threads.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // One vector per text, in the order of the texts.
  virtual Result<std::vector<std::vector<float>>> Embed(const Context& ctx,
                                                        const std::vector<std::string>& texts) = 0;
  virtual std::string Name() const = 0;
};

// The built-in embedder: `Vector` of each text. Never fails and ignores `ctx`.
class Hasher final : public Embedder {
 public:
  Result<std::vector<std::vector<float>>> Embed(const Context& ctx,
                                                const std::vector<std::string>& texts) override;
  // "ardun-hash-256"
  std::string Name() const override;
};

}  // namespace ardun::embed
