// The creations folder: every picture, video and document the studio makes is
// one file in the data folder's "creations" folder, described by one record in
// the index "creations.json" beside it (a JSON array, newest first, indented by
// one space, no final new line). The conversation export also writes files
// into this folder, without records.
//
// Threads: storing and removing hold one process-wide lock for the whole
// read-modify-write of the index, so no update is lost; readers take no lock
// and always see a whole index, since it is replaced by renaming. A missing,
// unreadable or malformed index reads as an empty list.
//
// File names come from outside text (titles): the slug keeps only a-z, 0-9
// and "-", and every path is checked to lie directly inside the folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::app {

// One created file. JSON keys in this order, none left out.
struct Creation {
  std::string id;       // "YYYYMMDD-HHMMSS-" and 8 random hex digits (local time)
  std::string kind;     // "image", "video" or "document"
  std::string title;    // display title
  std::string prompt;   // the user's request, unchanged
  std::string file;     // name inside the folder: id, "-", slug of the title, extension
  std::string mime;     // media type of the file
  int64_t size = 0;     // bytes
  std::string model;    // empty for documents
  std::string created;  // RFC 3339 with fractional seconds and the local offset

  bool operator==(const Creation&) const = default;
};
void to_json(Json& j, const Creation& c);
void from_json(const Json& j, Creation& c);

// The title lower-cased, every run of characters other than a-z and 0-9 made
// one "-", "-" trimmed from both ends; cut to 40 bytes and trimmed again;
// "creation" when nothing remains.
std::string slug(std::string_view title);
// ".jpg", ".png", ".webp", ".mp4", ".webm" by media type (any case), else ".bin".
std::string extFor(std::string_view mime);
// The words of `text` joined by single spaces, cut to 60 characters.
std::string titleFrom(std::string_view text);
// The Unix time in nanoseconds of a `created` text; 0 when it cannot be read.
int64_t createdNanos(std::string_view created);

// What a new creation holds: its bytes, or a file already written inside the
// folder (a download) that is moved into place.
struct CreationContent {
  std::string bytes;
  std::string file;
};

// The operations over one creations folder `dir`.
std::vector<Creation> loadCreations(const std::string& dir);
// Writes the list as the index through the atomic write (owner-only).
Status saveCreations(const std::string& dir, const std::vector<Creation>& list);

// Keeps a new creation: creates the folder (0700), writes the file (0600) as
// id-slug+ext, puts the record first in the index and then calls `stored`
// with it. A failed index write leaves the file in the folder and calls
// nothing. A content file is removed when it cannot be moved into place.
// REQUIRES: `ext` is "" or "." followed by letters and digits.
Result<Creation> storeCreation(const std::string& dir, const Clock& clock, std::string_view kind,
                               std::string_view title, std::string_view prompt,
                               std::string_view mime, std::string_view ext, std::string_view model,
                               CreationContent content,
                               const std::function<void(const Creation&)>& stored);

// The path of a creation's file (always directly inside `dir`) and its
// record; "not found" for an id without a record.
Result<std::pair<std::string, Creation>> creationPath(const std::string& dir, std::string_view id);

// Removes the record and the file (a failure to delete the file is ignored);
// "not found" for an id without a record.
Status removeCreation(const std::string& dir, std::string_view id);

}  // namespace ardun::app
