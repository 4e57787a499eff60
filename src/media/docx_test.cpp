/*
 * Builds DOCX packages in memory and checks them at three levels: the archive's entries and raw
 * bytes, the markup of the document body, and the run and escape helpers on their own. unpack
 * turns archive bytes into entries, part picks one by name, and paragraphs chains the two to get
 * the body markup, which the table tests compare whole with strings put together by plainRun and
 * styled. The first test also starts unzip and xmllint as outside commands, so it needs both on
 * the machine.
 */
#include "media/docx.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "media/reader_check_test_util.h"

namespace ardun::media {
namespace {

struct Entry {
  std::string name;
  std::string data;
  uint16_t method = 0;
  time_t mtime = 0;
};

// The 0 passed for the buffer source leaves `bytes` with the caller, so the string must outlive
// the call; a temporary in the calling expression does. Once the archive is open it owns `src`,
// and zip_close releases both.
std::vector<Entry> unpack(const std::string& bytes) {
  std::vector<Entry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  // EXPECT and not ASSERT, because gtest's ASSERT macros can't be used in a function that returns
  // a value; the plain return below ends the work instead.
  EXPECT_NE(za, nullptr);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The string gets its full uncompressed size here, since zip_fread writes into existing
    // storage and does not grow it.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, e.data.data(), e.data.size());
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  zip_error_fini(&err);
  return out;
}

// A missing name gives an empty string, so a lost part shows up as a failed comparison in the
// caller and not as an error here.
std::string part(const std::vector<Entry>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.name == name) return e.data;
  }
  return "";
}

// The paragraphs of the body, without the section properties.
std::string paragraphs(const std::string& markdown) {
  auto doc = part(unpack(*ToDOCX("t", markdown)), "word/document.xml");
  // 8 is the length of "<w:body>". The first match is the real tag even when the Markdown holds
  // the same letters, because text reaches the part with < escaped.
  auto start = doc.find("<w:body>") + 8;
  return doc.substr(start, doc.find("<w:sectPr>") - start);
}

TEST(ToDOCX, SixWellFormedPartsInOrder) {
  FakeClock clock(FakeClock::TimePoint(std::chrono::seconds(1748770200)));  // 2025-06-01 09:30 UTC
  auto bytes = ToDOCX("Q&A <draft>", "# Title\n\nSome **bold** text.\n\n- one\n1. two\n", clock);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto entries = unpack(*bytes);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_TRUE(
        e.data.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><"))
        << e.name;
    // The Markdown above has several line breaks; none may reach the XML, as blocks become
    // elements.
    EXPECT_EQ(e.data.find('\n'), std::string::npos) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                             "word/_rels/document.xml.rels", "word/document.xml",
                                             "word/styles.xml", "docProps/core.xml"}));
  // Pins the style sheet to its exact size in bytes, so any edit to the styles has to change this
  // number too.
  EXPECT_EQ(part(entries, "word/styles.xml").size(), 1702u);
  EXPECT_NE(part(entries, "docProps/core.xml")
                .find("<dc:title>Q&amp;A &lt;draft&gt;</dc:title><dc:creator>Ardun AI</dc:creator>"
                      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2025-06-01T09:30:00Z<"),
            std::string::npos);
  // The title belongs to the core properties and must not be repeated as text in the body.
  EXPECT_EQ(part(entries, "word/document.xml").find("Q&amp;A"), std::string::npos);

  // No modification time: the DOS time and date of every local header are zero.
  auto u16 = [&](size_t at) {
    // ZIP numbers are little-endian. The step through unsigned char stops sign extension: a byte
    // 0x80 in a signed char would otherwise widen to 0xFFFFFF80 and spoil the upper bits.
    return static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at])) |
           static_cast<unsigned>(static_cast<unsigned char>((*bytes)[at + 1])) << 8;
  };
  // Walks the local headers by hand. Each has 30 fixed bytes, then the name, the extra field and
  // the compressed data; a 19-byte name without an extra field puts the data at offset 49. The
  // walk relies on the compressed size being in the local header itself. A wrong step lands off
  // the next signature, and the ASSERT stops the loop.
  size_t at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(bytes->compare(at, 4, "PK\x03\x04"), 0) << "entry " << i;
    EXPECT_EQ(u16(at + 10), 0u) << names[i];
    EXPECT_EQ(u16(at + 12), 0u) << names[i];
    size_t compressed = u16(at + 18) | u16(at + 20) << 16;
    at += 30 + u16(at + 26) + u16(at + 28) + compressed;
  }

  // Every part is well-formed XML for a real parser, and unzip reads the
  // archive with no modification times.
  testing::TempDir dir;
  std::string docx = dir.Write("doc.docx", *bytes);
  auto listing = testing::Run("unzip -Z -T " + docx);
  EXPECT_EQ(listing.status, 0) << listing.out;
  for (const auto& e : entries) {
    std::string file = dir.Write("part.xml", e.data);
    auto r = testing::Run("xmllint --noout " + file);
    EXPECT_EQ(r.status, 0) << e.name << ": " << r.out;
  }
  EXPECT_EQ(testing::Run("unzip -tq " + docx).status, 0);
}

TEST(ToDOCX, EmptyTextHasOnlySectionProperties) {
  auto doc = part(unpack(*ToDOCX("", "")), "word/document.xml");
  EXPECT_NE(
      doc.find("<w:body><w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" "
               "w:right=\"1300\" w:bottom=\"1440\" w:left=\"1300\" w:header=\"708\" "
               "w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>"),
      std::string::npos);
}

constexpr std::string_view kPre = "<w:t xml:space=\"preserve\">";

// `t` goes in as it is, so callers pass text that is already escaped, such as "&lt;y&gt;". The
// preserve attribute matters for runs with outer spaces, like "a " or an indented code line.
std::string plainRun(std::string_view t) {
  return "<w:r>" + std::string(kPre) + std::string(t) + "</w:t></w:r>";
}
std::string styled(std::string_view props, std::string_view t) {
  return "<w:r><w:rPr>" + std::string(props) + "</w:rPr>" + std::string(kPre) + std::string(t) +
         "</w:t></w:r>";
}

TEST(ToDOCX, BlocksBecomeStyledParagraphs) {
  const std::string bar =
      "\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015\u2015"
      "\u2015\u2015\u2015\u2015";
  // An item's marker is a run of its own before the text. Numbers come from the reader's count:
  // "5." is written as 2, and "9." after a blank line as 1. A code block gives one paragraph per
  // line, with an empty run for a blank line, and its asterisks stay as typed.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "<w:p>" + plainRun("plain text") + "</w:p>"},
      {"## Sub", "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr>" + plainRun("Sub") + "</w:p>"},
      {"---", "<w:p><w:r><w:t>" + bar + "</w:t></w:r></w:p>"},
      {"- a", "<w:p><w:pPr><w:pStyle w:val=\"ListBullet\"/></w:pPr>" + plainRun("\u2022  ") +
                  plainRun("a") + "</w:p>"},
      {"1. a\n5. b\n\n9. c",
       "<w:p><w:pPr><w:pStyle w:val=\"ListBullet\"/></w:pPr>" + plainRun("1.  ") + plainRun("a") +
           "</w:p><w:p><w:pPr><w:pStyle w:val=\"ListBullet\"/></w:pPr>" + plainRun("2.  ") +
           plainRun("b") + "</w:p><w:p><w:pPr><w:pStyle w:val=\"ListBullet\"/></w:pPr>" +
           plainRun("1.  ") + plainRun("c") + "</w:p>"},
      {"```\n  x = **1**\n\n<y>\n```",
       "<w:p><w:pPr><w:pStyle w:val=\"Code\"/></w:pPr>" + plainRun("  x = **1**") +
           "</w:p><w:p><w:pPr><w:pStyle w:val=\"Code\"/></w:pPr>" + plainRun("") +
           "</w:p><w:p><w:pPr><w:pStyle w:val=\"Code\"/></w:pPr>" + plainRun("&lt;y&gt;") +
           "</w:p>"},
  };
  for (const auto& [md, want] : cases) EXPECT_EQ(paragraphs(md), want) << md;
}

TEST(Runs, SpansInOrderWithoutMarkers) {
  const std::string code = "<w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\"/>";
  // "****" stays text because bold needs at least one character between its markers. Asterisks
  // inside backticks are kept as code. Links are flattened before spans are found, so a link
  // inside bold ends up in a single bold run.
  const std::pair<std::string, std::string> cases[] = {
      {"just text", plainRun("just text")},
      {"**all bold**", styled("<w:b/>", "all bold")},
      {"a **b** `c` *d* e", plainRun("a ") + styled("<w:b/>", "b") + plainRun(" ") +
                                styled(code, "c") + plainRun(" ") + styled("<w:i/>", "d") +
                                plainRun(" e")},
      {"****", plainRun("****")},
      {"`a*b*c`", styled(code, "a*b*c")},
      {"**see [x](https://a.example)**", styled("<w:b/>", "see x (https://a.example)")},
      {"*lead", plainRun("*lead")},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(runs(in), want) << in;
}

TEST(XmlEsc, EscapesAndDropsControls) {
  // The literal is split after \x01 because a hex escape takes all following hex digits, and the
  // "c" would become part of it. U+FFFE and U+FFFF are dropped, while a U+FFFD already in the
  // input is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"<a> & \"b\" 'c'", "&lt;a&gt; &amp; &quot;b&quot; 'c'"},
      {"a\rb\x01"
       "c\td\ne",
       "abc\td\ne"},
      {"bad\xff", "bad\uFFFD"},
      {"\u00e9\u20ac", "\u00e9\u20ac"},
      {"x\uFFFEy\uFFFFz\uFFFD", "xyz\uFFFD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xmlEsc(in), want) << in;
}

}  // namespace
}  // namespace ardun::media
