/*
 * Builds a backup ZIP in memory and converts its manifest to and from JSON. WriteArchive opens a
 * libzip archive over a buffer, queues the manifest, the database file and the read-me through
 * AddEntry, and has zip_close compress them into the buffer. It then copies the buffer into a
 * string, where ClearTimes zeroes the date and time fields. The inputs must therefore stay valid
 * until zip_close, and the result can be read after it.
 */
#include "backup/archive.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace ardun::backup {

void to_json(Json& j, const Manifest& m) {
  j = Json::object();
  j["format"] = m.Format;
  j["created"] = m.Created;
  j["app"] = m.App;
  j["version"] = m.Version;
  j["encrypted"] = m.Encrypted;
  j["dbSize"] = m.DBSize;
  j["note"] = m.Note;
}

void from_json(const Json& j, Manifest& m) {
  json::GetTo(j, "format", m.Format);
  json::GetTo(j, "created", m.Created);
  json::GetTo(j, "app", m.App);
  json::GetTo(j, "version", m.Version);
  json::GetTo(j, "encrypted", m.Encrypted);
  json::GetTo(j, "dbSize", m.DBSize);
  json::GetTo(j, "note", m.Note);
}

std::string ManifestText(const Manifest& m) { return json::Dump(Json(m), 1); }

namespace {

Error ZipError(std::string_view what, zip_error_t* ze) {
  return Error("zip " + std::string(what) + ": " + zip_error_strerror(ze));
}

// Adds one deflated entry with a zero DOS date and time. libzip takes over
// `src`, also when adding fails.
Status AddEntry(zip_t* za, std::string_view name, zip_source_t* src) {
  zip_int64_t idx = zip_file_add(za, std::string(name).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // After a failed add the source still belongs to the caller. Once the add succeeds the archive
    // owns it, so the failure path below must not free it.
    zip_source_free(src);
    return ZipError("add " + std::string(name), zip_get_error(za));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(za, i, 0, 0, 0) != 0) {
    return ZipError("add " + std::string(name), zip_get_error(za));
  }
  return Ok();
}

// Reads four bytes, lowest first: 78 56 34 12 gives 0x12345678. The cast to uint8_t stops a char
// above 0x7F from being sign-extended over the higher bits. The caller keeps at + 3 inside z.
uint32_t U32(const std::string& z, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(z[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(z[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(z[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(z[at + 3])) << 24;
}
uint16_t U16(const std::string& z, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(z[at]) | static_cast<uint8_t>(z[at + 1]) << 8);
}

// libzip keeps modification times as time_t and cannot write a DOS date of
// zero, so the time and date fields of the local and central headers are
// cleared afterwards. No checksum covers them. An archive that needed ZIP64
// offsets is left as libzip wrote it.
void ClearTimes(std::string& z) {
  constexpr size_t kEOCD = 22;
  // Without an archive comment the end record is the last 22 bytes, so it is looked for there
  // alone.
  if (z.size() < kEOCD || z.compare(z.size() - kEOCD, 4, "PK\x05\x06") != 0) return;
  const size_t eocd = z.size() - kEOCD;
  const uint16_t count = U16(z, eocd + 10);
  const uint32_t cd = U32(z, eocd + 16);
  if (count == 0xFFFF || cd == 0xFFFFFFFF) return;
  size_t p = cd;
  for (uint16_t i = 0; i < count; ++i) {
    if (p + 46 > eocd || z.compare(p, 4, "PK\x01\x02") != 0) return;
    const uint32_t local = U32(z, p + 42);
    if (local == 0xFFFFFFFF || local + 30 > cd || z.compare(local, 4, "PK\x03\x04") != 0) return;
    std::fill_n(z.begin() + static_cast<std::ptrdiff_t>(p + 12), 4, '\0');
    std::fill_n(z.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    // A central header is 46 bytes plus name, extra field and comment: "manifest.json" with
    // neither of the latter moves p by 59.
    p += 46 + U16(z, p + 28) + U16(z, p + 30) + U16(z, p + 32);
  }
}

}  // namespace

Result<std::string> WriteArchive(std::string_view manifest_text, const std::string& db_file) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (buf == nullptr) {
    Error e = ZipError("buffer", &ze);
    zip_error_fini(&ze);
    return e;
  }
  // If opening fails, buf is still ours and `out` frees it; later `out` gives back the reference
  // added by zip_source_keep.
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> out(buf, zip_source_free);
  zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    Error e = ZipError("open", &ze);
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  // The archive would free the buffer on close; we still read the result from it.
  zip_source_keep(buf);

  auto fail = [&](Error e) -> Error {
    // The Error is built from za before this runs, as za is gone after the discard.
    zip_discard(za);
    return e;
  };
  // The last 0 tells libzip not to free the bytes; it does not copy them either, so manifest_text
  // must outlive zip_close.
  zip_source_t* m = zip_source_buffer(za, manifest_text.data(), manifest_text.size(), 0);
  if (m == nullptr) return fail(ZipError("manifest", zip_get_error(za)));
  if (Status s = AddEntry(za, kManifestEntry, m); !s) return fail(s.error());
  // Takes the file from start to end. The contents are read during zip_close, so the file must not
  // change before then.
  zip_source_t* db = zip_source_file(za, db_file.c_str(), 0, -1);
  if (db == nullptr) return fail(ZipError("open " + db_file, zip_get_error(za)));
  if (Status s = AddEntry(za, kDBEntry, db); !s) return fail(s.error());
  zip_source_t* rd = zip_source_buffer(za, kReadme.data(), kReadme.size(), 0);
  if (rd == nullptr) return fail(ZipError("readme", zip_get_error(za)));
  if (Status s = AddEntry(za, kReadmeEntry, rd); !s) return fail(s.error());
  // A failed close leaves za open, so fail discards it. After a successful one za is freed, and
  // later errors come from buf.
  if (zip_close(za) != 0) return fail(ZipError("close", zip_get_error(za)));

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buf, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return ZipError("size", zip_source_error(buf));
  }
  if (zip_source_open(buf) != 0) return ZipError("read", zip_source_error(buf));
  std::string bytes(st.size, '\0');
  zip_int64_t n = zip_source_read(buf, bytes.data(), bytes.size());
  zip_source_close(buf);
  // A short read is an error too, so no cut-off archive is returned.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return ZipError("read", zip_source_error(buf));
  }
  ClearTimes(bytes);
  return bytes;
}

}  // namespace ardun::backup
