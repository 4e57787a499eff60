// Opening and changing files below a folder held open, without ever following
// a symbolic link. Paths are resolved by the kernel from the folder's
// descriptor (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where
// that call is missing, a walk of one O_NOFOLLOW open per component), so a
// folder swapped for a link between a check and the use makes the call fail
// instead of reaching outside. Callers then act on the descriptor of the
// parent folder (renameat2, unlinkat, mkdirat, fdopendir), never on a path
// string again.
//
// The calls return an invalid UniqueFd and leave errno set on failure. ELOOP
// means a link stood where a folder or file was expected and EXDEV that the
// path would leave the folder: either way the path changed after it was
// checked (`PathFailure` turns that into "path_changed").
//
// Stateless; any number of threads may call these at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::security {

// An open file descriptor, closed when the owner goes away. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership; the caller closes the returned descriptor.
  int Release();

 private:
  int fd_ = -1;
};

// Opens `rel` below the folder open on `dir` with open(2) `flags` (and `mode`
// with O_CREAT). `rel` is relative, "/"-separated, without ".." (an empty
// `rel` or "." opens the folder itself); no component may be a link,
// the last one included. Uses openat2 where the kernel has it, else
// WalkBeneath.
UniqueFd OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// The component-by-component form of OpenBeneath for kernels without openat2:
// each folder on the way is opened with O_NOFOLLOW from the one before and
// checked to be a folder. Public so that both forms are tested on every kernel.
UniqueFd WalkBeneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// Creates the folders of `rel` below `dir` that are missing (with `mode`,
// each by mkdirat on its parent's descriptor) and returns the last one, opened
// as a folder. Existing folders are kept. A link on the way fails with ELOOP,
// an existing non-folder with ENOTDIR.
UniqueFd MakeDirsBeneath(int dir, std::string_view rel, mode_t mode);

// OpenBeneath from "/" for an absolute path that holds no link (an answer of
// SafePath): any link met on the way fails the open.
UniqueFd OpenNoLinks(std::string_view abs, int flags, mode_t mode = 0);

// The error for a failed call above on `path`: ELOOP or EXDEV give the refusal
// "path_changed" with `changed_reason`; anything else "OP PATH: system text".
Error PathFailure(std::string_view op, std::string_view path, int err,
                  std::string_view changed_reason = "the path changed while it was being opened");

}  // namespace ardun::security
