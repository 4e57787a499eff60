// Quoting of texts inside messages; the one implementation lives in base.
#pragma once

#include "base/text.h"

namespace ardun::tools {

using text::Quote;

}  // namespace ardun::tools
