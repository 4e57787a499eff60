// The duplicate finder: files with identical content inside a set of folders,
// reported as groups, most wasteful first. It only reads; nothing is moved or
// deleted here.
//
// Files are compared in three passes so that most are never opened: by size,
// then by a SHA-256 of the first 64 KiB, then by a SHA-256 of the whole file.
// Every pass is bounded (files walked, bytes read, groups reported), and hard
// links to one file are never reported as copies of each other.
//
// Each root is opened without following a link in its last component, and
// everything below it is reached from that descriptor without following a
// link at any component (security::OpenBeneath): a folder swapped for a link
// during the scan is not entered, and no file outside the roots is read.
// Paths are compared byte for byte.
//
// Stateless; any number of scans may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::dedupe {

// One file of a group. JSON: path, modTime, size.
struct File {
  std::string Path;     // the path as met during the walk
  int64_t ModTime = 0;  // modification time, Unix seconds
  int64_t Size = 0;     // bytes
};
void to_json(Json& j, const File& f);

// One set of identical files. JSON: hash, size, files.
struct Group {
  std::string Hash;         // SHA-256 of the content, 64 lower-case hex digits
  int64_t Size = 0;         // the size of each file
  std::vector<File> Files;  // two or more, oldest first (ties by path)
};
void to_json(Json& j, const Group& g);

// The outcome of one scan.
struct Result {
  std::vector<Group> Groups;  // most wasteful first
  int64_t Scanned = 0;        // regular files met (counting the one that hit the file limit)
  int64_t Candidates = 0;     // files sharing their size with at least one other file
  int64_t Hashed = 0;         // files read in full successfully
  int64_t BytesRead = 0;      // bytes read by both hash passes, failed reads included
  bool Truncated = false;     // a limit stopped the scan or cut its result
  // Roots missing or not folders, entries the walk could not read, files whose
  // read failed or whose size changed since the walk.
  int64_t Skipped = 0;

  // Files beyond the first of each group.
  int64_t Duplicates() const;
  // Bytes those extra copies take: size × (files − 1), summed over the groups.
  int64_t Wasted() const;
};

// Limits of a scan; a value below 1 takes the default.
inline constexpr int64_t kDefaultMinSize = 4096;
inline constexpr int64_t kDefaultFileLimit = 200000;
inline constexpr int64_t kDefaultGroupLimit = 200;
inline constexpr int64_t kDefaultByteBudget = 8589934592;  // 8 GiB
// Bytes covered by the partial hash.
inline constexpr int64_t kPartialHashBytes = 65536;

// Scans `roots` for files of at least `min_size` bytes (empty files never
// count) with identical content. Errors: "no folders to scan" when no root is
// left after cleaning, "none of those folders could be opened" when no root
// is a folder, or the context's error once `ctx` ends (checked between files
// and between reads). A limit is never an error: it sets Truncated.
ardun::Result<Result> Scan(const Context& ctx, const std::vector<std::string>& roots,
                           int64_t min_size, int64_t file_limit, int64_t group_limit,
                           int64_t byte_budget);

// The roots in their first form met: trimmed, made absolute and cleaned
// lexically; empty ones, repeats and folders inside another kept root are
// dropped, and a later root that holds an earlier one replaces it.
std::vector<std::string> cleanRoots(const std::vector<std::string>& folders);

// Whether `path` lies strictly below `root` (both absolute and clean).
bool isUnder(std::string_view path, std::string_view root);

// The SHA-256 (lower-case hex) of the file `rel` below the folder open on
// `dir`, reached without following a link, over its first `limit` bytes
// (0: the whole file), and the number of bytes read. On failure `error` is
// set and `bytes` holds what was read before it.
struct HashOutcome {
  std::string hex;
  int64_t bytes = 0;
  std::optional<Error> error;
};
HashOutcome hashFile(const Context& ctx, int dir, std::string_view rel, int64_t limit);

}  // namespace ardun::dedupe
