// Wake-word matching: which phrases wake the assistant, how a wake phrase is
// found in a recognised sentence (exactly, or fuzzily against the assistant's
// name with greeting fillers, known mishearings and an edit distance), which
// utterances are stop phrases, and how much of a heard sentence echoes what the
// assistant itself is saying. Pure functions over fixed vocabularies; safe from
// any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ardun::voice {

// The five phrases a listener uses when started without valid ones.
std::span<const std::string_view> DefaultWakePhrases();
// The 27 stop phrases, in their fixed order.
std::span<const std::string_view> StopPhrases();

// 2 to 40 ASCII letters and spaces: a valid name, phrase or alias.
bool ValidName(std::string_view s);
// Two lower-case letters, optionally "-" and two upper-case letters.
bool ValidLang(std::string_view s);
// The recogniser culture of the language setting: a two-letter language
// through the table of supported ones ("fr" -> "fr-FR"; any other two
// letters -> "en-US"); a value of another length unchanged.
std::string VoiceCulture(std::string_view language);

// The wake phrases of an assistant name: the 14 greeting prefixes with the
// product word "ardun", then with the name when it differs and is valid.
std::vector<std::string> WakeWords(std::string_view name);

struct WakeMatch {
  std::string rest;  // the text after (or before) the wake word; may be empty
  bool found = false;
};

// Removes an exact leading wake phrase (the longest that matches). Without a
// match `rest` is the trimmed text and `found` false.
WakeMatch StripWake(std::string_view text, std::span<const std::string> phrases);

// Finds the wake word exactly or fuzzily and returns the command that follows
// it (or precedes it, when the name closes the sentence).
WakeMatch MatchWake(std::string_view text, std::span<const std::string> phrases);

// Whether the text's words are exactly one of the stop phrases.
bool IsStopPhrase(std::string_view text);

// The text's words: lower-cased runs of letters of any script and
// apostrophes (U+0027); digits of any script separate words.
std::vector<std::string> Tokens(std::string_view text);

// The share (0..1) of the heard words, counted with repeats, that occur among
// the spoken words; 0 when nothing was heard.
double EchoOverlap(std::string_view heard, std::string_view spoken);

// The classic edit distance over code points.
int Levenshtein(std::string_view a, std::string_view b);

// Whether a heard word stands for `name`: equal, a known mishearing, or (for
// names of 4 bytes or more) a near spelling with the same first byte.
bool NameLike(std::string_view word, std::string_view name);

}  // namespace ardun::voice
