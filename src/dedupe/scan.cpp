#include "dedupe/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_set>
#include <utility>

#include "security/beneath.h"

namespace ardun::dedupe {
namespace {

using security::UniqueFd;

// How many directory entries pass between two looks at the context.
constexpr int kCancelEvery = 256;

// One file the walk kept: where it is, what it looked like, and which file on
// disk it is (for telling hard links apart from copies).
struct Entry {
  File file;
  size_t root = 0;  // index into the opened roots
  std::string rel;  // path below that root
  dev_t dev = 0;
  ino_t ino = 0;
};

struct Walk {
  const Context& ctx;
  int64_t min_size;
  int64_t file_limit;
  Result& out;
  std::vector<Entry> entries;
  std::unordered_set<std::string> seen;  // paths kept so far, byte for byte
  int since_check = 0;
};

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Walks every entry below the root open on `root_fd`, depth first, without
// following a link. Sets Truncated (and stops) once more than the file limit
// of regular files were met. Returns the context's error when it ends.
Status WalkRoot(Walk& w, size_t root_index, int root_fd, const std::string& root_path) {
  // An explicit stack keeps one folder open at a time however deep the tree.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    if (w.ctx.Done()) return w.ctx.Err();
    UniqueFd dir_fd = security::OpenBeneath(root_fd, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir_fd) {
      if (!rel.empty()) ++w.out.Skipped;
      continue;
    }
    DIR* dir = ::fdopendir(dir_fd.get());
    if (dir == nullptr) {
      if (!rel.empty()) ++w.out.Skipped;
      continue;
    }
    dir_fd.Release();  // the DIR owns it now
    for (;;) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        if (errno != 0) ++w.out.Skipped;
        break;
      }
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (++w.since_check >= kCancelEvery) {
        w.since_check = 0;
        if (w.ctx.Done()) {
          ::closedir(dir);
          return w.ctx.Err();
        }
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string child = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(child));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // links, sockets, pipes, devices
      ++w.out.Scanned;
      if (w.out.Scanned > w.file_limit) {
        w.out.Truncated = true;
        ::closedir(dir);
        return Ok();
      }
      if (st.st_size == 0 || st.st_size < w.min_size) continue;
      std::string path = JoinPath(root_path, child);
      if (!w.seen.insert(path).second) continue;
      Entry e;
      e.file = File{std::move(path), static_cast<int64_t>(st.st_mtim.tv_sec),
                    static_cast<int64_t>(st.st_size)};
      e.root = root_index;
      e.rel = std::move(child);
      e.dev = st.st_dev;
      e.ino = st.st_ino;
      w.entries.push_back(std::move(e));
    }
    ::closedir(dir);
  }
  return Ok();
}

// Of several links to one file on disk only the first in `files`' order stays.
std::vector<size_t> collapseHardlinks(const std::vector<size_t>& files,
                                      const std::vector<Entry>& entries) {
  std::vector<size_t> kept;
  for (size_t idx : files) {
    const Entry& e = entries[idx];
    bool same = std::any_of(kept.begin(), kept.end(), [&](size_t k) {
      return entries[k].dev == e.dev && entries[k].ino == e.ino;
    });
    if (!same) kept.push_back(idx);
  }
  return kept;
}

int64_t Waste(const Group& g) { return g.Size * static_cast<int64_t>(g.Files.size() - 1); }

}  // namespace

void to_json(Json& j, const File& f) {
  j = Json::object();
  j["path"] = f.Path;
  j["modTime"] = f.ModTime;
  j["size"] = f.Size;
}

void to_json(Json& j, const Group& g) {
  j = Json::object();
  j["hash"] = g.Hash;
  j["size"] = g.Size;
  j["files"] = g.Files;
}

int64_t Result::Duplicates() const {
  int64_t n = 0;
  for (const Group& g : Groups) n += static_cast<int64_t>(g.Files.size()) - 1;
  return n;
}

int64_t Result::Wasted() const {
  int64_t n = 0;
  for (const Group& g : Groups) n += Waste(g);
  return n;
}

ardun::Result<Result> Scan(const Context& ctx, const std::vector<std::string>& roots,
                           int64_t min_size, int64_t file_limit, int64_t group_limit,
                           int64_t byte_budget) {
  if (min_size < 1) min_size = kDefaultMinSize;
  if (file_limit < 1) file_limit = kDefaultFileLimit;
  if (group_limit < 1) group_limit = kDefaultGroupLimit;
  if (byte_budget < 1) byte_budget = kDefaultByteBudget;
  std::vector<std::string> clean = cleanRoots(roots);
  if (clean.empty()) return Error("no folders to scan");

  Result out;
  Walk w{ctx, min_size, file_limit, out, {}, {}, 0};
  // Every root stays open until the hashing is done: files are read from
  // these descriptors, never through their path strings again.
  std::vector<UniqueFd> root_fds(clean.size());
  int opened = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    struct stat st {};
    // A link to a folder is not a folder to scan.
    if (::lstat(clean[i].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      ++out.Skipped;
      continue;
    }
    root_fds[i] =
        UniqueFd(::open(clean[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fds[i]) {
      ++out.Skipped;
      continue;
    }
    ++opened;
    TRY(WalkRoot(w, i, root_fds[i].get(), clean[i]));
    if (out.Truncated) break;
  }
  if (opened == 0) return Error("none of those folders could be opened");

  std::map<int64_t, std::vector<size_t>> by_size;
  for (size_t i = 0; i < w.entries.size(); ++i) by_size[w.entries[i].file.Size].push_back(i);
  std::vector<size_t> candidates;
  for (const auto& [size, bucket] : by_size) {
    if (bucket.size() >= 2) candidates.insert(candidates.end(), bucket.begin(), bucket.end());
  }
  out.Candidates = static_cast<int64_t>(candidates.size());

  auto hash = [&](const Entry& e, int64_t limit) {
    return hashFile(ctx, root_fds[e.root].get(), e.rel, limit);
  };

  std::map<std::string, std::vector<size_t>> partial;
  for (size_t idx : candidates) {
    if (out.BytesRead >= byte_budget) {
      out.Truncated = true;
      break;
    }
    const Entry& e = w.entries[idx];
    HashOutcome h = hash(e, kPartialHashBytes);
    out.BytesRead += h.bytes;
    if (ctx.Done()) return ctx.Err().error();
    if (h.error || h.bytes != std::min(e.file.Size, kPartialHashBytes)) {
      ++out.Skipped;
      continue;
    }
    partial[std::to_string(e.file.Size) + "|" + h.hex].push_back(idx);
  }

  for (const auto& [key, bucket] : partial) {
    if (bucket.size() < 2) continue;
    std::map<std::string, std::vector<size_t>> full;
    for (size_t idx : bucket) {
      if (out.BytesRead >= byte_budget) {
        out.Truncated = true;
        continue;
      }
      const Entry& e = w.entries[idx];
      HashOutcome h = hash(e, 0);
      out.BytesRead += h.bytes;
      if (ctx.Done()) return ctx.Err().error();
      if (h.error || h.bytes != e.file.Size) {
        ++out.Skipped;
        continue;
      }
      ++out.Hashed;
      full[h.hex].push_back(idx);
    }
    for (auto& [hex, same] : full) {
      if (same.size() < 2) continue;
      std::sort(same.begin(), same.end(), [&](size_t a, size_t b) {
        const File& fa = w.entries[a].file;
        const File& fb = w.entries[b].file;
        if (fa.ModTime != fb.ModTime) return fa.ModTime < fb.ModTime;
        return fa.Path < fb.Path;
      });
      std::vector<size_t> kept = collapseHardlinks(same, w.entries);
      if (kept.size() < 2) continue;
      Group g;
      g.Hash = hex;
      g.Size = w.entries[kept.front()].file.Size;
      for (size_t idx : kept) g.Files.push_back(w.entries[idx].file);
      out.Groups.push_back(std::move(g));
    }
  }

  std::sort(out.Groups.begin(), out.Groups.end(), [](const Group& a, const Group& b) {
    if (Waste(a) != Waste(b)) return Waste(a) > Waste(b);
    if (a.Size != b.Size) return a.Size > b.Size;
    return a.Hash < b.Hash;  // any order would do; this one repeats
  });
  if (static_cast<int64_t>(out.Groups.size()) > group_limit) {
    out.Truncated = true;
    out.Groups.resize(static_cast<size_t>(group_limit));
  }
  return out;
}

}  // namespace ardun::dedupe
