// The two Unicode properties the word split needs, from tables generated out of
// the Unicode character database (scripts/gen_unicode_tables.py). Pure
// functions, safe from any thread.
#pragma once

namespace ardun::embed {

// The simple lower-case mapping of `c` (one code point to one code point; `c`
// itself when it has none).
char32_t LowerRune(char32_t c);

// True for Unicode letters (general category L) and decimal digits (Nd).
bool IsLetterOrDigit(char32_t c);

}  // namespace ardun::embed
