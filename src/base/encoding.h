// Base64 and hex encodings.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::encoding {

// Standard alphabet with padding (RFC 4648 §4).
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (RFC 4648 §5), as used by JWTs and PKCE.
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view text);  // either case

}  // namespace ardun::encoding
