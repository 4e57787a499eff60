#include "security/redact.h"

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "security/errors.h"

namespace ardun::security {
namespace {

// Built at run time so no literal key sits in the source.
std::string Rep(char c, size_t n) { return std::string(n, c); }

TEST(RedactSecretsTest, EveryKeyFormatIsMaskedAnywhereInText) {
  const std::string mixed = "aB3_-" + Rep('x', 20);
  const std::string alnum = "aB3" + Rep('z', 40);
  const std::string keys[] = {
      "sk-ant-api03-" + mixed,                      // Anthropic
      "sk-or-v1-" + Rep('a', 64),                   // OpenRouter
      "sk-" + mixed,                                // OpenAI
      "sk-proj-" + mixed,                           // OpenAI project
      "gsk_" + alnum,                               // Groq
      "AIza" + Rep('S', 35),                        // Google API
      "ya29." + Rep('a', 10) + "." + Rep('b', 20),  // Google OAuth
      "ghp_" + alnum,
      "gho_" + alnum,
      "ghu_" + alnum,
      "ghs_" + alnum,
      "ghr_" + alnum,  // GitHub
      "xoxb-1234-5678-" + Rep('a', 10),
      "xoxa-" + Rep('1', 12),
      "xoxp-" + Rep('2', 12),
      "xoxr-" + Rep('3', 12),
      "xoxs-" + Rep('4', 12),                               // Slack
      "AKIA" + Rep('Q', 16),                                // AWS
      "123456789:" + Rep('A', 35),                          // Telegram
      "EAA" + alnum,                                        // Meta Graph
      "eyJhbGciOiJI." + Rep('b', 12) + "." + Rep('c', 12),  // JWT
      "sk_" + alnum,                                        // ElevenLabs
      "sb_secret_" + Rep('k', 12),
      "sb_publishable_" + Rep('k', 12),  // Supabase keys
      "sbp_" + alnum,                    // Supabase access token
  };
  for (const std::string& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_EQ(RedactSecrets(k), "[REDACTED]");
    EXPECT_EQ(RedactSecrets("use " + k + " now"), "use [REDACTED] now");
    EXPECT_EQ(RedactSecrets(k + "\nnext line"), "[REDACTED]\nnext line");
    EXPECT_EQ(RedactSecrets("(" + k + ")"), "([REDACTED])");
  }
}

TEST(RedactSecretsTest, PrivateKeyBlockIsMaskedAcrossLines) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow" + Rep('A', 64) +
                          "\nmore\n-----END RSA PRIVATE KEY-----";
  EXPECT_EQ(RedactSecrets("key:\n" + pem + "\ndone"), "key:\n[REDACTED]\ndone");
  const std::string plain = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----";
  EXPECT_EQ(RedactSecrets(plain + " and " + plain), "[REDACTED] and [REDACTED]");
  // A public key or certificate is not a secret.
  const std::string cert = "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----";
  EXPECT_EQ(RedactSecrets(cert), cert);
}

TEST(RedactSecretsTest, BearerKeepsHeaderNameAndCapitalises) {
  const std::string tok = Rep('t', 20);
  EXPECT_EQ(RedactSecrets("Authorization: Bearer " + tok), "Authorization: Bearer [REDACTED]");
  EXPECT_EQ(RedactSecrets("authorization: bearer " + tok), "authorization: Bearer [REDACTED]");
  EXPECT_EQ(RedactSecrets("Bearer short"), "Bearer short");
}

TEST(RedactSecretsTest, AssignmentsKeepKeyWordAndSeparator) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"password: abc", "password: abc"},  // under 6 characters stays
      {"password: hunter22", "password: [REDACTED]"},
      {"PASSWORD=hunter22 next", "PASSWORD=[REDACTED] next"},
      {R"({"api_key": "abcdef123456", "n": 1})", R"({"api_key": "[REDACTED]", "n": 1})"},
      {"apiKey='s3cr3tvalue';", "apiKey='[REDACTED]';"},
      {"db pwd = longpassword, user=x", "db pwd = [REDACTED], user=x"},
      {"token:abcdefgh", "token:[REDACTED]"},
      {"secret=äöüäöüäöü end", "secret=[REDACTED] end"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

TEST(RedactSecretsTest, OrdinaryTextIsLeftAlone) {
  const std::string texts[] = {
      "",
      "The task is done; ask me anything.",
      "Use the skill set and the risk-free plan.",
      "See the task-management-dashboard-component and disk-utility-configuration.",
      "Here is a token of appreciation and a secret garden.",
      "My password is very long",  // no ":" or "=" after the key word
      "AKIA is a prefix",
      "ghp_short sk-short gsk_short",
      "Call 123456789 at 10:30 tomorrow",
      "Grüße aus Köln – 東京 🙂",
      "see https://example.com/path?q=1",
  };
  for (const std::string& t : texts) EXPECT_EQ(RedactSecrets(t), t) << t;
}

TEST(RedactSecretsTest, SeveralSecretsInOneText) {
  const std::string a = "ghp_" + Rep('a', 36);
  const std::string b = "AKIA" + Rep('B', 16);
  EXPECT_EQ(RedactSecrets(a + " then " + b + " then " + a),
            "[REDACTED] then [REDACTED] then [REDACTED]");
}

TEST(RedactSecretsTest, LargeTextStaysValidUtf8) {
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "Grüße token=geheim" + std::to_string(i) + " 東京 ";
  const std::string out = RedactSecrets(big);
  EXPECT_TRUE(utf8::Valid(out));
  EXPECT_EQ(out.find("geheim"), std::string::npos);
}

TEST(ValidateLengthTest, CountsCharactersAndReportsTheField) {
  Status s = ValidateLength("title", "", 1, 10);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "invalid_title");
  EXPECT_EQ(s.error().reason(), "title must be at least 1 characters");
  EXPECT_TRUE(ValidateLength("title", "abc", 0, 0).has_value());          // no maximum
  EXPECT_TRUE(ValidateLength("title", "ÄÖÜäöüßéèê", 1, 10).has_value());  // 10 characters, 20 bytes
  s = ValidateLength("title", "ÄÖÜäöüßéèêx", 1, 10);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().reason(), "title must be at most 10 characters");
  s = ValidateLength("name", "ab\xff", 1, 10);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "invalid_name");
  EXPECT_EQ(s.error().reason(), "name is not valid UTF-8");
}

TEST(ValidateIDTest, AcceptsSafeIdentifiersOnly) {
  for (const char* ok : {"a", "n_18c9f_0001abcd", "msg-12", "tool:fs.read", "A.B"}) {
    EXPECT_TRUE(ValidateID(ok).has_value()) << ok;
  }
  const std::string bad[] = {
      "",      "a b", "../x", "a/b", "x\n", std::string("a\0b", 3), "é", std::string(129, 'a'),
      "a;drop"};
  for (const std::string& id : bad) {
    Status s = ValidateID(id);
    ASSERT_FALSE(s.has_value()) << id;
    EXPECT_EQ(s.error().message(), "security: invalid_id: identifier contains invalid characters");
  }
  EXPECT_TRUE(ValidateID(std::string(128, 'a')).has_value());
}

TEST(ValidateURLTest, SchemesAndLengths) {
  EXPECT_TRUE(ValidateURL("https://example.com", true).has_value());
  EXPECT_TRUE(ValidateURL("HTTPS://EXAMPLE.COM", true).has_value());
  EXPECT_TRUE(ValidateURL("http://example.com", false).has_value());
  Status s = ValidateURL("http://example.com", true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().reason(), "only http(s) links are allowed");
  for (const char* bad : {"ftp://example.com/file", "javascript:alert(1)", "file:///etc/passwd"}) {
    Status r = ValidateURL(bad, false);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), "invalid_url");
    EXPECT_EQ(r.error().reason(), "only http(s) links are allowed");
  }
  s = ValidateURL("http://", false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), "invalid_url");
  EXPECT_EQ(s.error().reason(), "url must be at least 8 characters");
  s = ValidateURL("https://x/" + std::string(4090, 'a'), false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().reason(), "url must be at most 4096 characters");
}

TEST(ConstantTimeEqualTest, ComparesWholeStrings) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("1234", "1234"));
  EXPECT_FALSE(ConstantTimeEqual("1234", "1235"));
  EXPECT_FALSE(ConstantTimeEqual("1234", "0234"));
  EXPECT_FALSE(ConstantTimeEqual("1234", "12345"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace ardun::security
