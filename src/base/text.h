// Small text helpers shared across packages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ardun::text {

// `s` without leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);

// ASCII-only lower/upper case; other bytes are kept.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive

// Every run of white space collapsed to one blank, none at either end; when
// that has more than `n` code points, its first `n` followed by "…".
std::string OneLine(std::string_view s, size_t n);

// Splits on every occurrence of `sep` (an empty `s` gives one empty field).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` with every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True for the code points Unicode calls white space.
bool IsSpace(char32_t c);

// `s` in double quotes, as messages show a user's value: \" \\ \n \t \r \a
// \b \f \v, \xHH for other control bytes and bytes that are not valid UTF-8,
// \uHHHH for invisible format characters that would hide inside a message.
std::string Quote(std::string_view s);

}  // namespace ardun::text
