/*
 * Checks the chunk format and the key rules through the public functions alone, with tables of
 * inputs and expected results. The chunk test sends images through ChunkFrame and ParseChunk and
 * compares the joined pieces with the original, then pins the header bytes, which a round trip
 * alone would not fix.
 */
#include "remote/protocol.h"

#include <gtest/gtest.h>

namespace ardun::remote {
namespace {

TEST(ChunkFrame, CutsAtSixteenThousandBytesWithBigEndianHeaders) {
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  };
  // The sizes sit on both sides of the limit: empty, one byte, exactly one full chunk, one byte
  // more, and a last chunk half full.
  const Case cases[] = {
      {0, {}}, {1, {1}}, {16000, {16000}}, {16001, {16000, 1}}, {40000, {16000, 16000, 8000}},
  };
  for (const auto& c : cases) {
    std::string jpeg(c.size, '\0');
    // The pattern repeats every 256 bytes and 16000 is 128 past a multiple of that, so the second
    // piece starts with 0x80 where the first starts with 0. Swapping the two would change the
    // joined bytes.
    for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>(i * 7);
    auto chunks = ChunkFrame(0x01020304, jpeg);
    ASSERT_EQ(chunks.size(), c.pieces.size()) << c.size;
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto p = ParseChunk(chunks[i]);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->id, 0x01020304u);
      EXPECT_EQ(p->index, i);
      EXPECT_EQ(p->count, chunks.size());
      EXPECT_EQ(p->data.size(), c.pieces[i]);
      joined += p->data;
    }
    EXPECT_EQ(joined, jpeg) << c.size;
  }
  // The header's layout, byte by byte.
  auto one = ChunkFrame(0xA0B0C0D0, std::string(16001, 'x'));
  // The explicit length 9 is needed because the literal contains zero bytes; without it the string
  // would end after the id. Bytes of 0x80 and above in the id also show that no sign bit leaks
  // into its neighbours.
  EXPECT_EQ(one[1].substr(0, 9), std::string("\x56\xA0\xB0\xC0\xD0\x00\x01\x00\x02", 9));
  // Long enough but with the wrong marker; the next line has the right marker but is too short.
  // Each check is thus tested on its own.
  EXPECT_FALSE(ParseChunk("\x57" + std::string(9, '\0')).has_value());
  EXPECT_FALSE(ParseChunk(std::string("\x56\0\0", 3)).has_value());
}

TEST(KeyAllowed, AllowListAndCombinationsThatLeaveTheSession) {
  struct Case {
    const char* combo;
    bool allowed;
  };
  // The rows spelled "del" already fail the allow-list, which has only "delete"; the rows spelled
  // "delete" are the ones that exercise the chord check.
  const Case cases[] = {
      {"ctrl+c", true},
      {"CTRL + Shift + T", true},
      {"alt+f4", true},
      {"enter", true},
      {"f12", true},
      {"win", true},
      {"volumeup", true},
      {"printscreen", true},
      // Ctrl+Alt+Delete and Win+L: any order, case, spacing or spelling of
      // Delete, and with other keys held.
      {"ctrl+alt+del", false},
      {"Ctrl + Alt + Delete", false},
      {"alt+ctrl+delete", false},
      {"delete+alt+ctrl", false},
      {"alt+del+ctrl", false},
      {"ctrl+shift+alt+delete", false},
      {"WIN+L", false},
      {"l+win", false},
      {"win+shift+l", false},
      // Part of a chord is not the chord.
      {"ctrl+delete", true},
      {"alt+delete", true},
      {"win+k", true},
      {"l", true},
      // Linux: killing the X server, switching to a console, SysRq.
      {"ctrl+alt+backspace", false},
      {"backspace+alt+ctrl", false},
      {"ctrl+alt+f1", false},
      {"alt+ctrl+F12", false},
      {"ctrl+alt+shift+f3", false},
      {"alt+printscreen", false},
      {"printscreen+alt+b", false},
      {"sysrq", false},
      // Not on the allow-list.
      {"ctrl+f13", false},
      {"del", false},
      {"ctrl+;", false},
      {"", false},
      {"ctrl++", false},
      {"a+b+c+d+e+f+g+h+i+j+k+l+m+n+o+p+q+r+s+t+u", false},  // over 40 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(KeyAllowed(c.combo), c.allowed) << c.combo;
}

}  // namespace
}  // namespace ardun::remote
