// The DOCX writer: a minimal WordprocessingML package of six parts, built in
// memory from a title and Markdown text. Headings, items and code lines are
// paragraphs with the package's own named styles; bold, italic and inline
// code are directly formatted runs. Pure computation; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace ardun::media {

// The bytes of the DOCX file. The core properties carry `clock`'s time in UTC.
// Fails only when the archive writer does; then no bytes are returned.
Result<std::string> ToDOCX(std::string_view title, std::string_view markdown,
                           const Clock& clock = RealClock());

// The `w:r` run elements of one paragraph's text: links flattened to
// "text (target)", then bold, inline code and italic spans as formatted runs.
std::string runs(std::string_view text);

// `text` escaped for XML character data and attribute values: <, >, & and the
// double quote become entities; control characters other than tab and line
// feed are dropped; invalid UTF-8 bytes become U+FFFD.
std::string xmlEsc(std::string_view text);

}  // namespace ardun::media
