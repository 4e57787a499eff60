// Model output goes straight into the reader and the three writers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/docx.h"
#include "media/markdown.h"
#include "media/pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view md(reinterpret_cast<const char*>(data), size);
  (void)ardun::media::parseMD(md);
  (void)ardun::media::ToHTML("t", md);
  (void)ardun::media::ToPDF(md.substr(0, 64), md);
  (void)ardun::media::runs(md);
  return 0;
}
