/*
 * Produces the SHA-256 of one file, or of just its beginning, for the duplicate scan. The scan
 * first hashes a short prefix of each size-matched candidate, then calls again with a limit of 0
 * for those whose prefixes agree. The outcome carries an error, the bytes read and the hex digest,
 * and the byte count stays filled in when a later step fails, so the scan can charge it to its
 * budget.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "base/encoding.h"
#include "dedupe/scan.h"
#include "security/beneath.h"

namespace ardun::dedupe {
namespace {

// Bytes read per call; big enough that the system call count does not matter.
constexpr size_t kChunk = 1 << 20;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Error ReadError(std::string_view op, std::string_view rel, int err) {
  return Error(std::string(op) + " " + std::string(rel) + ": " +
               std::error_code(err, std::generic_category()).message());
}

}  // namespace

HashOutcome hashFile(const Context& ctx, int dir, std::string_view rel, int64_t limit) {
  HashOutcome out;
  // O_NONBLOCK: a pipe swapped in for the file must not hang the scan; it is
  // refused below as not a regular file. Regular files ignore the flag.
  security::UniqueFd fd =
      security::OpenBeneath(dir, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) {
    out.error = security::PathFailure("open", rel, errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.error = ReadError("stat", rel, errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = Error("not a regular file: " + std::string(rel));
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    out.error = Error("sha256: cannot start a digest");
    return out;
  }
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    size_t want = kChunk;
    // A limit of zero or less reads to the end of the file. With a limit of 1.5 MiB, the first
    // read asks for 1 MiB and, if filled, the next for 512 KiB.
    if (limit > 0) {
      if (out.bytes >= limit) break;
      want = std::min<size_t>(want, static_cast<size_t>(limit - out.bytes));
    }
    ssize_t n = ::read(fd.get(), buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = ReadError("read", rel, errno);
      return out;
    }
    // A file shorter than the limit still succeeds here; the scan compares the byte count with the
    // size it expected and skips a mismatch.
    if (n == 0) break;
    out.bytes += n;
    EVP_DigestUpdate(md.get(), buf.get(), static_cast<size_t>(n));
    if (ctx.Done()) {
      out.error = ctx.Err().error();
      return out;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    out.error = Error("sha256: cannot finish the digest");
    return out;
  }
  out.hex = encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  return out;
}

}  // namespace ardun::dedupe
