/*
 * Checks the crypto wrappers and the base64 and hex codecs against published answers, and against
 * properties such as rejecting altered input where random or made-up data is used. Vectors written
 * in hex are decoded to bytes, passed through a wrapper and encoded back for comparison, so a
 * broken hex codec would also show up as failing crypto tests. The tests share no state and can
 * run in any order.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ardun::crypto {
namespace {

using namespace std::string_view_literals;

// Dereferences the result without a check, so `h` must be valid hex of even length; it is meant
// for the literals below.
std::string Hex(std::string_view h) { return *encoding::HexDecode(h); }
std::string ToHex(std::string_view b) { return encoding::HexEncode(b); }

TEST(CryptoTest, SHA256KnownAnswers) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Test cases 13, 14 and 16 of the original GCM paper (McGrew and Viega), AES-256.
TEST(CryptoTest, AESGCMKnownAnswers) {
  // All fields are hex. The tag stands apart from the ciphertext here, while sealing returns both
  // joined, so the comparison appends one to the other. In the first case the plaintext is empty
  // and the sealed result is the 16-byte tag alone.
  struct Case {
    const char *key, *iv, *plain, *aad, *cipher, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a"
       "6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // Fed whole and in pieces that end inside and on block edges, the bytes
  // are the same.
  for (const auto& c : cases) {
    // For the 60-byte plaintext of the last case, size 7 gives eight full pieces and one of 4
    // bytes, 16 ends on block edges until a final 12 bytes, and 17 drifts one byte further past an
    // edge each time. kMaxGCMChunk takes it whole.
    for (size_t chunk : {kMaxGCMChunk, size_t{1}, size_t{7}, size_t{16}, size_t{17}}) {
      SCOPED_TRACE(chunk);
      auto sealed = SealAESGCM(Hex(c.key), Hex(c.iv), Hex(c.plain), Hex(c.aad), chunk);
      // ASSERT rather than EXPECT, because reading the value of a failed result below would be
      // undefined behaviour.
      ASSERT_TRUE(sealed) << sealed.error().message();
      EXPECT_EQ(ToHex(*sealed), std::string(c.cipher) + c.tag);
      auto opened = OpenAESGCM(Hex(c.key), Hex(c.iv), *sealed, Hex(c.aad), chunk);
      ASSERT_TRUE(opened);
      EXPECT_EQ(ToHex(*opened), c.plain);
    }
  }
}

TEST(CryptoTest, AESGCMInPiecesMatchesWholeAndStillAuthenticates) {
  const std::string key(32, 'k'), nonce(12, 'n'), aad = "associated data";
  // 1000 is a multiple of neither 7 nor 13, so both sealing and opening end on a short piece.
  // Using different sizes for the two shows that the piece size leaves no trace in the sealed
  // bytes.
  const std::string plain = RandomBytes(1000);
  auto whole = SealAESGCM(key, nonce, plain, aad);
  auto pieces = SealAESGCM(key, nonce, plain, aad, 7);
  ASSERT_TRUE(whole && pieces);
  EXPECT_EQ(*pieces, *whole);
  auto opened = OpenAESGCM(key, nonce, *whole, aad, 13);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  std::string late = *whole;
  // With pieces of 13 bytes, offset 900 lies in the piece starting at 897. The tag begins at 1000,
  // so this alters ciphertext and not the tag.
  late[900] ^= 1;  // in a later piece than the first
  // The first pair has altered ciphertext with the right associated data, the second intact
  // ciphertext with its associated data changed in the last letter. Both must end in the same
  // error.
  for (const auto& [sealed, ad] :
       {std::pair<std::string, std::string>{late, aad}, {*whole, "associated datA"}}) {
    auto r = OpenAESGCM(key, nonce, sealed, ad, 13);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  }
}

TEST(CryptoTest, AESGCMRejectsTamperingAndWrongAssociatedData) {
  std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = *SealAESGCM(key, nonce, "secret", "name-a");
  EXPECT_FALSE(OpenAESGCM(key, nonce, sealed, "name-b"));
  std::string flipped = sealed;
  flipped[0] ^= 1;
  auto r = OpenAESGCM(key, nonce, flipped, "name-a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  // Five bytes cannot even hold the 16-byte tag, so this must fail before any split into
  // ciphertext and tag.
  EXPECT_FALSE(OpenAESGCM(key, nonce, "short", "name-a"));
  EXPECT_FALSE(SealAESGCM("short key", nonce, "x"));
}

// RFC 7914 section 12.
TEST(CryptoTest, ScryptKnownAnswers) {
  auto a = Scrypt("", "", 16, 1, 1, 64);
  ASSERT_TRUE(a);
  EXPECT_EQ(ToHex(*a),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a75"
            "3a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  auto b = Scrypt("password", "NaCl", 1024, 8, 16, 64);
  ASSERT_TRUE(b);
  EXPECT_EQ(ToHex(*b),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109"
            "279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
}

// The main table of scrypt takes 128 * N * r bytes: 128 * 2^20 * 8 = 2^30, sixteen times the limit
// passed here.
TEST(CryptoTest, ScryptRefusesParametersOverTheMemoryLimit) {
  // N=2^20, r=8 needs 1 GiB; a 64 MiB limit must refuse rather than allocate.
  auto r = Scrypt("pw", "salt", 1 << 20, 8, 1, 32, 64ull << 20);
  EXPECT_FALSE(r);
}

// RFC 8032 section 7.1, test 1 (empty message).
TEST(CryptoTest, Ed25519Verify) {
  std::string pub = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(VerifyEd25519(pub, "", sig));
  // The next checks change one input at a time: the message, one bit of the signature, then the
  // length of the key. A key of the wrong size gives false, since the function has no other way to
  // report it.
  EXPECT_FALSE(VerifyEd25519(pub, "x", sig));
  std::string bad = sig;
  bad[10] ^= 0x40;
  EXPECT_FALSE(VerifyEd25519(pub, "", bad));
  EXPECT_FALSE(VerifyEd25519("short", "", sig));
}

TEST(CryptoTest, RandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(RandomBytes(0).size(), 0u);
  EXPECT_EQ(RandomHex(4).size(), 8u);
  // Two honest 16-byte draws collide with a chance of 2^-128, so this does not fail by accident.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

// RFC 4648 section 10.
TEST(EncodingTest, Base64KnownAnswers) {
  // Lengths 0 to 6 cover every remainder modulo 3, and so two, one and no padding characters.
  const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                            {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(encoding::Base64Encode(c[0]), c[1]);
    auto d = encoding::Base64Decode(c[1]);
    ASSERT_TRUE(d) << c[1];
    EXPECT_EQ(*d, c[0]);
  }
  // The bits of fb ff split into 62, 63 and 60, which reach both characters that differ from the
  // standard alphabet.
  EXPECT_EQ(encoding::Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*encoding::Base64URLDecode("-_8"), "\xfb\xff");
  // In order: a length that is no multiple of 4, too much padding, a character outside the
  // alphabet, and leftover bits that are not zero ('h' is 33, binary 100001, whose low four bits
  // belong to no byte).
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zh=="}) {
    EXPECT_FALSE(encoding::Base64Decode(bad)) << bad;
  }
}

TEST(EncodingTest, Hex) {
  // The sv suffix keeps the length of the literal; as a plain C string it would end at the leading
  // zero byte.
  EXPECT_EQ(encoding::HexEncode("\x00\xab\xff"sv), "00abff");
  EXPECT_EQ(*encoding::HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(encoding::HexDecode("abc"));
  EXPECT_FALSE(encoding::HexDecode("zz"));
}

}  // namespace
}  // namespace ardun::crypto
