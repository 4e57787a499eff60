// UTF-8 helpers. Every cut "at N bytes" in the program backs off to the last
// whole character at or below N bytes, so a cut never produces invalid text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ardun::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool Valid(std::string_view s);

// Number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// The longest prefix of `s` of at most `n` bytes that does not end inside a
// character. Invalid bytes count as one-byte characters.
std::string_view CutBytes(std::string_view s, size_t n);

// The first `n` code points of `s` (all of it when shorter).
std::string_view CutRunes(std::string_view s, size_t n);

// `s` with every invalid byte sequence replaced by U+FFFD.
std::string ToValid(std::string_view s);

// Decodes one code point at s[i]; sets `len` to the bytes it used. Returns
// U+FFFD with len 1 for an invalid byte.
char32_t Decode(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 form of `c` to `out`.
void Append(std::string& out, char32_t c);

}  // namespace ardun::utf8
