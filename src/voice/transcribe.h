// Cloud transcription of recorded audio through an OpenAI-compatible
// "/audio/transcriptions" endpoint (OpenAI or Groq). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ardun::voice {

// Uploads `audio` (1 byte .. 25 MiB) of MIME type `mime` as a multipart form
// (fields "model", "response_format" = "json", file "file" named "speech.EXT")
// to `base` + "/audio/transcriptions" and returns the trimmed text. Errors
// never carry the key.
Result<std::string> Transcribe(const Context& ctx, std::string_view base, std::string_view key,
                               std::string_view model, std::string_view audio,
                               std::string_view mime);

}  // namespace ardun::voice
