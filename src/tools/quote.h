// Quoting of texts inside messages: double quotes, with escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ardun::tools {

// `s` in double quotes: \" \\ \n \t \r \a \b \f \v, \xHH for other control
// bytes and invalid bytes, \uHHHH for invisible format characters.
std::string Quote(std::string_view s);

}  // namespace ardun::tools
