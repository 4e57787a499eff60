/*
 * Turns a title and Markdown text into the bytes of a Word document, built in memory as a zip
 * archive of XML parts. The Markdown is parsed into blocks, each block becomes one or more
 * paragraphs, and inline marks become formatted runs, with text escaped on the way. The fixed
 * parts declare content types, relationships and styles, and their names and ids must agree with
 * those used by the generated parts. After libzip closes the archive, it is read back and the
 * entry times are blanked, so the clock shows only in the creation date of the core properties.
 */
#include "media/docx.h"

#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "base/utf8.h"
#include "media/markdown.h"

namespace ardun::media {
namespace {

// Must be the very first bytes of a part, so each part is built by starting from it.
constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" "
    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" ContentType=\"application/"
    "vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/docProps/core.xml\" "
    "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
    "</Types>";

// Targets are relative to the package root; this is how a reader finds the main document.
constexpr std::string_view kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/officeDocument\" Target=\"word/document.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/"
    "relationships/metadata/core-properties\" Target=\"docProps/core.xml\"/>"
    "</Relationships>";

// The target is relative to the "word" folder, so it means word/styles.xml. Without this link the
// style ids used by the paragraphs would not resolve.
constexpr std::string_view kDocRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
    "relationships/styles\" Target=\"styles.xml\"/>"
    "</Relationships>";

// The style ids are the ones documentPart writes, so rename them in both places. Font sizes are in
// half-points (22 is 11 pt) and spacing in twentieths of a point (140 is 7 pt). The outline levels
// count from 0 and let headings appear in the navigation.
constexpr std::string_view kStyles =
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:docDefaults><w:rPrDefault><w:rPr>"
    "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/>"
    "</w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
    "<w:spacing w:after=\"140\" w:line=\"276\" w:lineRule=\"auto\"/>"
    "</w:pPr></w:pPrDefault></w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
    "<w:name w:val=\"Normal\"/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:before=\"360\" w:after=\"160\"/>"
    "<w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:color w:val=\"3B2A8F\"/>"
    "<w:sz w:val=\"36\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:before=\"280\" w:after=\"120\"/>"
    "<w:outlineLvl w:val=\"1\"/></w:pPr><w:rPr><w:b/><w:color w:val=\"4C3BB0\"/>"
    "<w:sz w:val=\"28\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading3\"><w:name w:val=\"heading 3\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:before=\"200\" w:after=\"80\"/>"
    "<w:outlineLvl w:val=\"2\"/></w:pPr><w:rPr><w:b/><w:sz w:val=\"24\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:ind w:left=\"360\"/><w:spacing w:after=\"60\"/>"
    "</w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Code\"><w:name w:val=\"Code\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:pPr><w:spacing w:after=\"0\"/>"
    "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F4F2FB\"/></w:pPr>"
    "<w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/><w:sz w:val=\"19\"/></w:rPr>"
    "</w:style></w:styles>";

// Page size and margins in twentieths of a point; 11906 by 16838 is A4 portrait.
constexpr std::string_view kSection =
    "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
    "<w:pgMar w:top=\"1440\" w:right=\"1300\" w:bottom=\"1440\" w:left=\"1300\" "
    "w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>";

// Bold is tried first at each position, then code, then italic; the italic
// form here needs no non-asterisk character before it.
const RE2& runPattern() {
  // Latin-1 makes the match work on bytes, so text that is not valid UTF-8 can still match. The
  // marks are ASCII and never fall inside a multi-byte character. The pattern is compiled once and
  // never freed, which avoids destruction order problems at exit.
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2(R"((\*\*[^*]+\*\*|`[^`]+`|\*[^*]+\*))", o);
  }();
  return *re;
}

enum class RunKind { kPlain, kBold, kItalic, kCode };

// Appends one run of text that is not yet escaped. Empty text writes nothing, so a line that
// begins or ends with a mark leaves no empty runs.
void appendRun(std::string& out, RunKind kind, std::string_view text) {
  if (text.empty()) return;
  out += "<w:r>";
  switch (kind) {
    case RunKind::kPlain:
      break;
    case RunKind::kBold:
      out += "<w:rPr><w:b/></w:rPr>";
      break;
    case RunKind::kItalic:
      out += "<w:rPr><w:i/></w:rPr>";
      break;
    case RunKind::kCode:
      out += "<w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/></w:rPr>";
      break;
  }
  // Without "preserve" a reader may drop the spaces at the ends of a run, and "a **b**" would lose
  // the gap between its words.
  out += "<w:t xml:space=\"preserve\">";
  out += xmlEsc(text);
  out += "</w:t></w:r>";
}

// The content goes in as it is, so it must already be run XML with its text escaped. An empty
// style leaves the paragraph in the default "Normal".
void appendParagraph(std::string& out, std::string_view style, std::string_view content) {
  out += "<w:p>";
  if (!style.empty()) {
    out += "<w:pPr><w:pStyle w:val=\"";
    out.append(style);
    out += "\"/></w:pPr>";
  }
  out.append(content);
  out += "</w:p>";
}

std::string coreProps(std::string_view title, const Clock& clock) {
  std::time_t secs = std::chrono::system_clock::to_time_t(clock.Now());
  // UTC, as the "Z" in the stamp promises. The stamp is 20 characters, so it fits the buffer.
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out(kDecl);
  out +=
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>";
  out += xmlEsc(title);
  out +=
      "</dc:title><dc:creator>Ardun AI</dc:creator>"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">";
  out += stamp;
  out += "</dcterms:created></cp:coreProperties>";
  return out;
}

// Builds word/document.xml from the parsed blocks in their order. A block of a kind not handled
// here adds nothing.
std::string documentPart(std::string_view markdown) {
  std::string body;
  for (const block& b : parseMD(markdown)) {
    if (b.kind == "p") {
      appendParagraph(body, "", runs(b.text));
    } else if (b.kind == "h1" || b.kind == "h2" || b.kind == "h3") {
      // The digit of the kind selects the style: "h2" gives "Heading2".
      appendParagraph(body, "Heading" + b.kind.substr(1), runs(b.text));
    } else if (b.kind == "hr") {
      std::string bar;
      for (int i = 0; i < 15; ++i) bar += "\u2015";
      appendParagraph(body, "", "<w:r><w:t>" + bar + "</w:t></w:r>");
    } else if (b.kind == "li" || b.kind == "oli") {
      // Bullets and numbers are written as plain text at the start of the paragraph, with the
      // indent coming from the style, so the package needs no numbering part.
      std::string content;
      appendRun(content, RunKind::kPlain,
                b.kind == "li" ? std::string("\u2022  ") : std::to_string(b.index) + ".  ");
      content += runs(b.text);
      appendParagraph(body, "ListBullet", content);
    } else if (b.kind == "code") {
      // One paragraph per code line, escaped but not passed through runs, so asterisks and
      // backticks stay literal. "a\n\nb" gives "a", an empty line and "b". On the last line the
      // search finds nothing and the oversized length is cut by substr at the end of the text.
      size_t start = 0;
      while (true) {
        size_t nl = b.text.find('\n', start);
        std::string_view line = std::string_view(b.text).substr(start, nl - start);
        // An empty code line still keeps its (empty) run so the line shows.
        appendParagraph(body, "Code",
                        "<w:r><w:t xml:space=\"preserve\">" + xmlEsc(line) + "</w:t></w:r>");
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
  }
  std::string out(kDecl);
  out +=
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  out += body;
  // The section properties must be the last child of the body.
  out += kSection;
  out += "</w:body></w:document>";
  return out;
}

// The text belongs to the error object, so call this before zip_error_fini.
Error zipError(std::string_view what, zip_error_t* err) {
  return Error("docx: " + std::string(what) + ": " + zip_error_strerror(err));
}

// Reads n bytes, at most 4, as a little-endian number, starting from the highest. The bytes 50 4b
// 05 06 give 0x06054b50. The caller must have checked the range.
uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// libzip keeps modification times as time_t and cannot write the all-zero DOS
// date (it normalises it to 1979-11-30), so the finished archive's time and
// date fields are cleared in place: in every local header and in every central
// directory entry. Neither field is covered by a checksum.
bool zeroTimes(std::string& zip) {
  // The end record is 22 bytes long when the archive has no comment, so it is expected exactly at
  // the end; any other layout is refused.
  if (zip.size() < 22 || le(zip, zip.size() - 22, 4) != 0x06054b50) return false;
  const size_t eocd = zip.size() - 22;
  // From the end record: the number of entries, then the offset of the central directory.
  const uint32_t count = le(zip, eocd + 10, 2);
  size_t at = le(zip, eocd + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > eocd || le(zip, at, 4) != 0x02014b50) return false;
    // Each central entry holds the offset of its local header, which is how both copies of the
    // time are reached.
    size_t local = le(zip, at + 42, 4);
    if (local + 30 > zip.size() || le(zip, local, 4) != 0x04034b50) return false;
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(at + 12), 4, '\0');
    std::fill_n(zip.begin() + static_cast<std::ptrdiff_t>(local + 10), 4, '\0');
    // The fixed 46 bytes are followed by name, extra field and comment, whose lengths are added.
    // For "word/document.xml" with neither extra field nor comment the step is 46 + 17 = 63.
    at += 46 + le(zip, at + 28, 2) + le(zip, at + 30, 2) + le(zip, at + 32, 2);
  }
  return true;
}

}  // namespace

// Escapes text for use in elements and in double-quoted attributes. Control characters other than
// tab and newline are dropped, so "a\r\nb" becomes "a\nb". The loop moves on by the length that
// Decode reports.
std::string xmlEsc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(text, i, &len);
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Only characters XML allows: a part holding U+FFFE or U+FFFF is
        // refused by every reader.
        if ((c >= 0x20 || c == '\t' || c == '\n') && c != 0xFFFE && c != 0xFFFF) {
          utf8::Append(out, c);
        }
    }
    i += len;
  }
  return out;
}

// Converts one block's text into runs, after links have been flattened. For "a **b** c" it writes
// plain "a ", bold "b" and plain " c". Marks do not nest: backticks inside a bold span are kept as
// text. A mark without its partner also stays as text.
std::string runs(std::string_view text) {
  std::string flat = flattenLinks(text);
  std::string_view rest(flat);
  std::string out;
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < rest.size() && runPattern().Match(re2::StringPiece(rest.data(), rest.size()), pos,
                                                 rest.size(), RE2::UNANCHORED, &m, 1)) {
    // The match points into `flat`, so the difference is the offset of the span within the text.
    size_t start = m.data() - rest.data();
    appendRun(out, RunKind::kPlain, rest.substr(pos, start - pos));
    std::string_view span(m.data(), m.size());
    if (span.starts_with("**")) {
      appendRun(out, RunKind::kBold, span.substr(2, span.size() - 4));
    } else if (span.starts_with("`")) {
      appendRun(out, RunKind::kCode, span.substr(1, span.size() - 2));
    } else {
      appendRun(out, RunKind::kItalic, span.substr(1, span.size() - 2));
    }
    // A span is at least three bytes long, so each round makes progress.
    pos = start + span.size();
  }
  if (pos < rest.size()) appendRun(out, RunKind::kPlain, rest.substr(pos));
  return out;
}

Result<std::string> ToDOCX(std::string_view title, std::string_view markdown, const Clock& clock) {
  // libzip gets pointers to these strings, not copies, and reads them when the archive is closed,
  // so they must live until zip_close has returned.
  const std::string parts[][2] = {
      {"[Content_Types].xml", std::string(kDecl) + std::string(kContentTypes)},
      {"_rels/.rels", std::string(kDecl) + std::string(kRels)},
      {"word/_rels/document.xml.rels", std::string(kDecl) + std::string(kDocRels)},
      {"word/document.xml", documentPart(markdown)},
      {"word/styles.xml", std::string(kDecl) + std::string(kStyles)},
      {"docProps/core.xml", coreProps(title, clock)},
  };

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) {
    Error e = zipError("create buffer", &err);
    zip_error_fini(&err);
    return e;
  }
  // On success the archive takes over the source; on failure it is still ours to free.
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    Error e = zipError("open", &err);
    zip_source_free(src);
    zip_error_fini(&err);
    return e;
  }
  zip_error_fini(&err);
  zip_source_keep(src);  // read the finished archive back after zip_close

  // Takes the message before zip_discard destroys the archive that owns it. The discard drops the
  // archive's reference to the source, and zip_source_free drops the one kept above.
  auto fail = [&](std::string_view what) {
    Error e("docx: " + std::string(what) + ": " + zip_strerror(za));
    zip_discard(za);
    zip_source_free(src);
    return e;
  };
  for (const auto& part : parts) {
    zip_source_t* data = zip_source_buffer(za, part[1].data(), part[1].size(), 0);
    if (!data) return fail("add " + part[0]);
    // Once added, the data source belongs to the archive; only a failed add leaves it to be freed
    // here.
    zip_int64_t idx = zip_file_add(za, part[0].c_str(), data, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(data);
      return fail("add " + part[0]);
    }
    if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(za, idx, 0, 0, 0) != 0) {
      return fail("entry " + part[0]);
    }
  }
  // Compression and writing happen here. After a failure the archive is still open, so `fail` can
  // discard it; after success just the kept source remains.
  if (zip_close(za) != 0) return fail("close");

  std::string bytes;
  zip_stat_t st;
  if (zip_source_open(src) != 0) {
    zip_source_free(src);
    return Error("docx: read back the archive");
  }
  zip_stat_init(&st);
  // If the size is not known the string stays empty, the read returns 0 bytes, and zeroTimes then
  // refuses the result as too short.
  if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) bytes.resize(st.size);
  zip_int64_t n = zip_source_read(src, bytes.data(), bytes.size());
  zip_source_close(src);
  zip_source_free(src);
  // A short read is an error too, as the rest of the string would be zero bytes.
  if (n < 0 || static_cast<size_t>(n) != bytes.size()) {
    return Error("docx: read back the archive");
  }
  if (!zeroTimes(bytes)) return Error("docx: unexpected archive layout");
  return bytes;
}

}  // namespace ardun::media
