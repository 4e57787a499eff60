/*
 * Keeps generated files in one folder together with a JSON index that describes them. A store
 * first puts the content in place under a name built from a fresh id, then loads the index, adds
 * the record in front and rewrites the whole list; a removal unlinks the file and rewrites the
 * list without its record. Both work on a loaded copy and save all of it, so load and save must
 * stay under the same lock. The text helpers derive file names, extensions and titles, and turn a
 * recorded time back into a number.
 */
#include "app/services/creations/creations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/files.h"

namespace ardun::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndex = "creations.json";

// Every read-modify-write of any creations index in this process.
std::mutex& IndexLock() {
  // Built on first use, which the language makes thread-safe. It is shared by all folders, so
  // stores into different folders also wait for each other.
  static std::mutex mu;
  return mu;
}

// Reads errno, so it has to run before any other call that could change it.
std::string SysErr(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The last element of a recorded file name, as a path inside `dir`; none for
// names that would point at the folder itself or its parent.
std::optional<std::string> InFolder(const std::string& dir, std::string_view file) {
  while (!file.empty() && file.back() == '/') file.remove_suffix(1);
  // Only the part after the last slash counts: "sub/dir/pic.png" gives "pic.png", and "a/" gives
  // "a" because its trailing slash is already gone.
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  return dir + "/" + std::string(file);
}

Status WriteNew(const std::string& path, std::string_view bytes) {
  // O_EXCL turns a name that already exists into an error, so an earlier file is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error(SysErr("open", path));
  // write may take fewer bytes than offered, so each round goes on from the offset reached. Empty
  // content skips the loop and leaves an empty file.
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which may overwrite errno.
      Error e(SysErr("write", path));
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // close can still report a delayed write error, so its result counts too.
  if (::close(fd) != 0) return Error(SysErr("close", path));
  return Ok();
}


// Ids of the same second differ only in the random part: 4 bytes, written as 8 hex digits.
std::string NewID(Clock::TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf) + "-" + crypto::RandomHex(4);
}

// The index's text: one space per level, no final new line, and <, >, &,
// U+2028 and U+2029 escaped as the program's other JSON writers escape them.
std::string IndexText(const Json& list) { return json::DumpEscaped(list, 1); }

// Accepts "" or a dot with 1 to 15 letters or digits. A slash or a second dot is refused, so the
// extension cannot change which folder the built path points into.
bool ValidExt(std::string_view ext) {
  if (ext.empty()) return true;
  if (ext.size() > 16 || ext[0] != '.') return false;
  for (char c : ext.substr(1)) {
    // isalnum is undefined for negative values, which a plain char may hold for non-ASCII bytes,
    // hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return ext.size() > 1;
}

}  // namespace

void to_json(Json& j, const Creation& c) {
  j = Json{{"id", c.id},         {"kind", c.kind},   {"title", c.title},
           {"prompt", c.prompt}, {"file", c.file},   {"mime", c.mime},
           {"size", c.size},     {"model", c.model}, {"created", c.created}};
}

void from_json(const Json& j, Creation& c) {
  json::GetTo(j, "id", c.id);
  json::GetTo(j, "kind", c.kind);
  json::GetTo(j, "title", c.title);
  json::GetTo(j, "prompt", c.prompt);
  json::GetTo(j, "file", c.file);
  json::GetTo(j, "mime", c.mime);
  json::GetTo(j, "size", c.size);
  json::GetTo(j, "model", c.model);
  json::GetTo(j, "created", c.created);
}

std::string slug(std::string_view title) {
  std::string out;
  // Set while characters are being skipped. The hyphen is written only once a kept character
  // follows, so a run gives one hyphen and "--Hello__World--" becomes "hello-world".
  bool gap = false;
  for (char ch : text::AsciiLower(title)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(ch);
    } else {
      gap = true;
    }
  }
  // Only a-z, 0-9 and inner single hyphens are left, so the byte cut is safe.
  if (out.size() > 40) out.resize(40);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "creation" : out;
}

std::string extFor(std::string_view mime) {
  // The match is on the whole text, so a type followed by parameters gets ".bin".
  std::string m = text::AsciiLower(mime);
  if (m == "image/jpg" || m == "image/jpeg") return ".jpg";
  if (m == "image/png") return ".png";
  if (m == "image/webp") return ".webp";
  if (m == "video/mp4") return ".mp4";
  if (m == "video/webm") return ".webm";
  return ".bin";
}

std::string titleFrom(std::string_view text) {
  std::string words;
  size_t i = 0;
  bool gap = false;
  while (i < text.size()) {
    size_t len = 1;
    // Decode also reports the character's length in bytes, so multi-byte spaces are recognised and
    // other characters are copied whole.
    char32_t c = utf8::Decode(text, i, &len);
    if (text::IsSpace(c)) {
      gap = true;
    } else {
      if (gap && !words.empty()) words.push_back(' ');
      gap = false;
      words.append(text.substr(i, len));
    }
    i += len;
  }
  return std::string(utf8::CutRunes(words, 60));
}

int64_t createdNanos(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return 0;
  struct tm tm {};
  int y, mo, d, h, mi, se;
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h,
                  &mi, &se) != 6) {
    return 0;
  }
  // tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC whatever the machine's zone; the text's own offset is applied
  // below.
  int64_t secs = timegm(&tm);
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Digits past the ninth are dropped and shorter fractions are padded below: ".12345" gives
      // 12345, then 123450000.
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
      ++digits;
    }
    for (; digits < 9; ++digits) frac *= 10;
  }
  std::string_view zone = s.substr(i);
  if (zone != "Z") {
    int zh, zm;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(std::string(zone.substr(1)).c_str(), "%2d:%2d", &zh, &zm) != 2) {
      return 0;
    }
    int64_t off = zh * 3600 + zm * 60;
    // A plus sign means local time is ahead of UTC, so 02:00:00+02:00 loses 7200 seconds and
    // becomes 00:00:00 UTC.
    secs -= zone[0] == '+' ? off : -off;
  }
  return secs * 1000000000 + frac;
}

std::vector<Creation> loadCreations(const std::string& dir) {
  std::ifstream in(dir + "/" + std::string(kIndex), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = json::Parse(ss.str());
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Creation> out;
  try {
    // One record that cannot be converted discards the whole list, not just itself.
    for (const Json& item : *parsed) out.push_back(item.get<Creation>());
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

Status saveCreations(const std::string& dir, const std::vector<Creation>& list) {
  Json arr = Json::array();
  for (const Creation& c : list) arr.push_back(c);
  return store::atomicWrite(dir + "/" + std::string(kIndex), IndexText(arr));
}

Result<Creation> storeCreation(const std::string& dir, const Clock& clock, std::string_view kind,
                               std::string_view title, std::string_view prompt,
                               std::string_view mime, std::string_view ext, std::string_view model,
                               CreationContent content,
                               const std::function<void(const Creation&)>& stored) {
  // A downloaded file that never makes it into place must not linger.
  auto drop = [&](Error e) -> Result<Creation> {
    // For byte content the name is empty and nothing is unlinked.
    if (!content.file.empty()) ::unlink(content.file.c_str());
    return e;
  };
  if (!ValidExt(ext)) return drop(Error("invalid file extension"));
  // Held until the function returns, so `stored` runs under it too: a callback must not store or
  // remove creations itself, as its thread already owns this mutex.
  std::lock_guard lock(IndexLock());
  if (Status st = store::MakeDirs(dir, 0700); !st) return drop(st.error());

  // One clock reading serves both the id and `created`, so they name the same second.
  const Clock::TimePoint now = clock.Now();
  Creation c;
  c.id = NewID(now);
  c.kind = std::string(kind);
  c.title = std::string(title);
  c.prompt = std::string(prompt);
  c.file = c.id + "-" + slug(title) + std::string(ext);
  c.mime = std::string(mime);
  c.model = std::string(model);
  c.created = FormatLocalTime(now);
  const std::string path = dir + "/" + c.file;

  if (content.file.empty()) {
    TRY(WriteNew(path, content.bytes));
    c.size = static_cast<int64_t>(content.bytes.size());
  } else {
    // The comparison is purely textual and resolves no symlinks.
    if (fs::path(content.file).parent_path().lexically_normal() !=
        fs::path(dir).lexically_normal()) {
      return drop(Error("the download is not in the creations folder"));
    }
    // RENAME_NOREPLACE makes an existing target an error, as O_EXCL does for byte content.
    if (::renameat2(AT_FDCWD, content.file.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) !=
        0) {
      return drop(Error(SysErr("rename", content.file)));
    }
    struct stat st {};
    // The download's old name is gone after the rename, so this error does not go through `drop`.
    if (::stat(path.c_str(), &st) != 0) return Error(SysErr("stat", path));
    c.size = static_cast<int64_t>(st.st_size);
  }

  std::vector<Creation> list = loadCreations(dir);
  list.insert(list.begin(), c);
  TRY(saveCreations(dir, list));
  if (stored) stored(c);
  return c;
}

Result<std::pair<std::string, Creation>> creationPath(const std::string& dir, std::string_view id) {
  for (Creation& c : loadCreations(dir)) {
    if (c.id != id) continue;
    // The path comes from the recorded name alone; whether the file still exists is not checked.
    auto path = InFolder(dir, c.file);
    if (!path) return Error::NotFound();
    return std::make_pair(*path, std::move(c));
  }
  return Error::NotFound();
}

Status removeCreation(const std::string& dir, std::string_view id) {
  std::lock_guard lock(IndexLock());
  std::vector<Creation> list = loadCreations(dir);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id != id) continue;
    // A name that InFolder refuses deletes nothing, yet its record is still erased.
    if (auto path = InFolder(dir, it->file)) ::unlink(path->c_str());
    // erase invalidates the iterator, so the function returns here instead of going on with the
    // loop.
    list.erase(it);
    return saveCreations(dir, list);
  }
  return Error::NotFound();
}

}  // namespace ardun::app
