/*
 * Reduces the user's folder list to absolute, non-overlapping roots, so that the scan does not
 * walk the same tree twice through nested entries.
 */
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "dedupe/scan.h"

namespace ardun::dedupe {

bool isUnder(std::string_view path, std::string_view root) {
  // The length test excludes the root itself and keeps the index below in range.
  if (root.empty() || path.size() <= root.size() || !path.starts_with(root)) return false;
  // "/data" holds "/data/x" but not "/database"; "/" holds every other path.
  return root.ends_with('/') || path[root.size()] == '/';
}

std::vector<std::string> cleanRoots(const std::vector<std::string>& folders) {
  namespace fs = std::filesystem;
  std::vector<std::string> kept;
  for (const std::string& raw : folders) {
    std::string_view trimmed = text::TrimSpace(raw);
    if (trimmed.empty()) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(trimmed), ec);
    if (ec) continue;
    // Normalising works on the text alone, so links are not resolved; "/data/x/../" becomes
    // "/data/", then "/data".
    std::string folder = abs.lexically_normal().string();
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    bool dropped = false;
    for (auto it = kept.begin(); it != kept.end();) {
      if (*it == folder || isUnder(folder, *it)) {
        dropped = true;
        break;
      }
      // A parent replaces its children: after "/a/b" and "/a/c", adding "/a" leaves only "/a".
      if (isUnder(*it, folder)) {
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
    if (!dropped) kept.push_back(std::move(folder));
  }
  return kept;
}

}  // namespace ardun::dedupe
