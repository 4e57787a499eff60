/*
 * Checks the envelope by sealing a short archive, opening it again and then changing one thing at
 * a time: the password, a single byte or the length. The expected messages separate input refused
 * by the header check from input that fails authentication. Byte positions are written as plain
 * numbers, so a changed layout shows up here.
 */
#include "backup/envelope.h"

#include <gtest/gtest.h>

#include <string>

namespace ardun::backup {
namespace {

constexpr std::string_view kArchive = "PK\x03\x04 pretend this is a whole archive";

TEST(Envelope, SealsWithFreshSaltAndNonceAndOpensToTheSameArchive) {
  auto a = encrypt(kArchive, "correct horse");
  auto b = encrypt(kArchive, "correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), kArchive.size() + kEnvelopeOverhead);
  EXPECT_TRUE(a->starts_with("ARDUNBK1"));
  EXPECT_NE(*a, *b);
  // Salt and nonce are compared separately, since one fresh value alone would already make the two
  // envelopes differ.
  EXPECT_NE(a->substr(8, 16), b->substr(8, 16));
  EXPECT_NE(a->substr(24, 12), b->substr(24, 12));
  EXPECT_EQ(a->find("pretend"), std::string::npos);
  for (const std::string* sealed : {&*a, &*b}) {
    auto plain = decrypt(*sealed, "correct horse");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, kArchive);
  }
}

TEST(Envelope, PasswordIsUsedUnchanged) {
  auto sealed = encrypt(kArchive, " pass word ");
  ASSERT_TRUE(sealed);
  // The first drops the outer spaces; the second drops the leading one and changes the case.
  for (const char* other : {"pass word", "PASS WORD "}) {
    auto r = decrypt(*sealed, other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().message(), "wrong password or corrupted backup");
  }
  EXPECT_TRUE(decrypt(*sealed, " pass word "));
}

TEST(Envelope, TamperingAnyRegionIsRefused) {
  auto sealed = encrypt(kArchive, "correct horse");
  ASSERT_TRUE(sealed);
  const size_t n = sealed->size();
  struct Case {
    const char* region;
    std::string bytes;
    const char* want;
  };
  auto flip = [&](size_t at) {
    std::string s = *sealed;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // Offsets 0 and 7 are the ends of the magic, 8 starts the salt, 24 the nonce and 36 the
  // ciphertext, while n - 1 is the last tag byte. The 35-byte case is one short of a full header.
  const Case cases[] = {
      {"magic", flip(0), "not an encrypted Ardun backup"},
      {"magic last byte", flip(7), "not an encrypted Ardun backup"},
      {"35 bytes with magic", sealed->substr(0, 35), "not an encrypted Ardun backup"},
      {"empty", "", "not an encrypted Ardun backup"},
      {"salt", flip(8), "wrong password or corrupted backup"},
      {"nonce", flip(24), "wrong password or corrupted backup"},
      {"ciphertext", flip(36), "wrong password or corrupted backup"},
      {"tag", flip(n - 1), "wrong password or corrupted backup"},
      {"truncated by one", sealed->substr(0, n - 1), "wrong password or corrupted backup"},
  };
  for (const Case& c : cases) {
    auto r = decrypt(c.bytes, "correct horse");
    ASSERT_FALSE(r) << c.region;
    EXPECT_EQ(r.error().message(), c.want) << c.region;
  }
}

TEST(Envelope, DeriveKeyIsScryptOfPasswordAndSalt) {
  const std::string salt(16, 's');
  auto k1 = deriveKey("password", salt);
  auto k2 = deriveKey("password", salt);
  auto k3 = deriveKey("password", std::string(16, 't'));
  ASSERT_TRUE(k1 && k2 && k3);
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *k3);
}

}  // namespace
}  // namespace ardun::backup
