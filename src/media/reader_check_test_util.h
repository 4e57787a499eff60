// Test helpers: write bytes to a private temporary file and run a real reader
// (qpdf, pdftotext, xmllint) over it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/temp_dir_test_util.h"

namespace ardun::media::testing {

using TempDir = ardun::testutil::TempDir;

struct RunResult {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs a fixed test command (never outside input) and collects its output.
inline RunResult Run(const std::string& command) {
  RunResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

}  // namespace ardun::media::testing
