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
      "ASIA" + Rep('Q', 16),             // AWS temporary access key id
      "github_pat_11" + Rep('A', 20) + "_" + Rep('b', 59),
      "glpat-" + Rep('x', 20),
      "gldt-" + Rep('x', 20),
      "glrt-" + Rep('x', 20),  // GitLab
      "sk_live_" + Rep('a', 24),
      "rk_live_" + Rep('a', 24),
      "sk_test_" + Rep('a', 24),
      "whsec_" + Rep('w', 32),                                         // Stripe
      "npm_" + Rep('n', 36),                                           // npm
      "hf_" + Rep('h', 34),                                            // Hugging Face
      "pypi-AgEIcHlwaS5vcmc" + Rep('p', 60),                           // PyPI
      "dckr_pat_" + Rep('d', 27),                                      // Docker Hub
      "dop_v1_" + Rep('f', 64),                                        // DigitalOcean
      "shpat_" + Rep('a', 32),                                         // Shopify
      "xai-" + Rep('x', 80),                                           // xAI
      "pplx-" + Rep('p', 48),                                          // Perplexity
      "tvly-dev-" + Rep('t', 32),                                      // Tavily
      "r8_" + Rep('r', 37),                                            // Replicate
      "GOCSPX-" + Rep('g', 28),                                        // Google client secret
      "SG." + Rep('s', 22) + "." + Rep('g', 43),                       // SendGrid
      "xapp-1-A0" + Rep('1', 12),                                      // Slack app token
      "xoxe.xoxp-1-" + Rep('2', 12),                                   // Slack refresh
      "https://hooks.slack.com/services/T0000/B0000/" + Rep('X', 24),  // Slack webhook
      "https://discord.com/api/webhooks/123456/" + Rep('Y', 60),       // Discord webhook
  };
  // Start, middle and end of a text, and inside the punctuation keys sit in
  // (quotes, brackets, a JSON string, a Markdown code span, a sentence's end).
  struct Around {
    std::string before, after;
  };
  const Around around[] = {
      {"", ""},     {"use ", " now"},     {"", "\nnext line"}, {"line\n", ""},     {"(", ")"},
      {"\"", "\""}, {"'", "',"},          {"[", "]"},          {"`", "`"},         {"key: ", "."},
      {"<", ">"},   {"{\"k\":\"", "\"}"}, {"KEY_", " end"},    {"ENV-", "; next"},
  };
  for (const std::string& k : keys) {
    for (const Around& a : around) {
      SCOPED_TRACE(a.before + k + a.after);
      EXPECT_EQ(RedactSecrets(a.before + k + a.after), a.before + "[REDACTED]" + a.after);
    }
  }
}

TEST(RedactSecretsTest, KeysGluedAfterAnUnderscoreAreMasked) {
  const std::string ant = "sk-ant-api03-" + Rep('k', 40);
  EXPECT_EQ(RedactSecrets("ANTHROPIC_KEY_" + ant), "ANTHROPIC_KEY_[REDACTED]");
  EXPECT_EQ(RedactSecrets("x_" + ant + "_y"), "x_[REDACTED]");  // "_y" is part of the key's run
  EXPECT_EQ(RedactSecrets("k_sk-" + Rep('o', 30)), "k_[REDACTED]");
  EXPECT_EQ(RedactSecrets("t_npm_" + Rep('n', 36)), "t_[REDACTED]");
  // A Telegram token inside the bot API address.
  const std::string tg = "123456789:" + Rep('A', 35);
  EXPECT_EQ(RedactSecrets("POST https://api.telegram.org/bot" + tg + "/sendMessage"),
            "POST https://api.telegram.org/bot[REDACTED]/sendMessage");
}

TEST(RedactSecretsTest, CredentialShapesKeepTheirFrame) {
  const std::string aws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // AWS credentials file and environment forms.
      {"[default]\naws_access_key_id = AKIA" + Rep('Q', 16) + "\naws_secret_access_key = " + aws +
           "\n",
       "[default]\naws_access_key_id = [REDACTED]\naws_secret_access_key = [REDACTED]\n"},
      {"export AWS_SECRET_ACCESS_KEY=" + aws, "export AWS_SECRET_ACCESS_KEY=[REDACTED]"},
      {"AWS_SESSION_TOKEN=\"" + Rep('F', 60) + "\"", "AWS_SESSION_TOKEN=\"[REDACTED]\""},
      {R"({"secretAccessKey":")" + aws + R"("})", R"({"secretAccessKey":"[REDACTED]"})"},
      // Names that end in a suffix after the key word.
      {"SECRET_KEY = \"django-insecure-abc123\"", "SECRET_KEY = \"[REDACTED]\""},
      {"SECRET_KEY_BASE=" + Rep('9', 64), "SECRET_KEY_BASE=[REDACTED]"},
      {"privateKey: 'abcdefgh'", "privateKey: '[REDACTED]'"},
      {"DB_PASS=hunter22", "DB_PASS=[REDACTED]"},
      {R"({"pass": "hunter22"})", R"({"pass": "[REDACTED]"})"},
      {"client_secret=abcdef&grant_type=x", "client_secret=[REDACTED]"},
      // A quoted value goes whole, blanks and escaped quotes included.
      {R"({"password": "correct horse battery", "n": 1})", R"({"password": "[REDACTED]", "n": 1})"},
      {R"({"secret": "ab\"cd ef"})", R"({"secret": "[REDACTED]"})"},
      {"password = 'my pass phrase'", "password = '[REDACTED]'"},
      {R"({"password": "abc", "user": "someone"})", R"({"password": "abc", "user": "someone"})"},
      // JSON quoted inside JSON keeps its escapes.
      {R"({\"password\":\"two words\"})", R"({\"password\":\"[REDACTED]\"})"},
      {R"({\"api_key\":\"abcdef123456\"})", R"({\"api_key\":\"[REDACTED]\"})"},
      // Command lines.
      {"mysql --user root --password hunter22 db", "mysql --user root --password [REDACTED] db"},
      {"tool --api-key 'abcdef123456' --verbose", "tool --api-key '[REDACTED]' --verbose"},
      {"app -token=abcdefgh", "app -token=[REDACTED]"},
      {"cli --db-pass s3cr3tvalue", "cli --db-pass [REDACTED]"},
      {"run --password --verbose", "run --password --verbose"},  // no value, the next flag
      // XML configuration.
      {"<password>hunter22</password>", "<password>[REDACTED]</password>"},
      {"<clientSecret>abcdefgh</clientSecret>", "<clientSecret>[REDACTED]</clientSecret>"},
      // Passwords in addresses: the user and host stay.
      {"postgres://app:hunter22@db.local:5432/main",
       "postgres://app:[REDACTED]@db.local:5432/main"},
      {"redis://:pw@cache:6379", "redis://:[REDACTED]@cache:6379"},
      {"see (https://u:p%40ss@example.com/x)", "see (https://u:[REDACTED]@example.com/x)"},
      {"clone https://oauth2:gl@ss@gitlab.example/x.git",
       "clone https://oauth2:[REDACTED]@gitlab.example/x.git"},
      // Authorization schemes other than Bearer.
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED]"},
      {R"({"Authorization": "Basic dXNlcjpwYXNz"})", R"({"Authorization": "Basic [REDACTED]"})"},
      {"authorization: token ghx_notaknownshape1", "authorization: token [REDACTED]"},
      {"Proxy-Authorization: Basic YWxhZGRpbjpvcGVu", "Proxy-Authorization: Basic [REDACTED]"},
      {"Authorization: Bearer abc+def/ghi~jkl.mno=", "Authorization: Bearer [REDACTED]"},
      // A private key cut before its end marker.
      {"key:\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA", "key:\n[REDACTED]"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nabc\n-----END PGP PRIVATE KEY BLOCK-----\nafter",
       "[REDACTED]\nafter"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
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
      "max_tokens: 100000, tokenizer: cl100k_base, secretary: Johnson",
      "The basic idea is simple; a basic authorization flow needs work.",
      "Boarding pass: ABC1234567, compass: northeast, bypass=enabled",
      "Visit https://example.com:8443/login or ssh://git@example.com:22/repo",
      "mkdir -p folder && ls --all --password-file /run/secret",
      "desk-lamp-assistant-configuration-tools and husk_tokenizer_setting",
      "npm_config_cache=/tmp/npm and hf_hub_download is a function",
      "email me at someone@example.com: thanks",
      "task_list_management_helper_function_name_goes_here_and_there",
  };
  for (const std::string& t : texts) EXPECT_EQ(RedactSecrets(t), t) << t;
}

TEST(RedactSecretsTest, SeveralSecretsInOneText) {
  const std::string a = "ghp_" + Rep('a', 36);
  const std::string b = "AKIA" + Rep('B', 16);
  EXPECT_EQ(RedactSecrets(a + " then " + b + " then " + a),
            "[REDACTED] then [REDACTED] then [REDACTED]");
}

TEST(RedactSecretsTest, RedactingTwiceChangesNothingMore) {
  const std::string text = "token=abcdefgh Bearer " + Rep('t', 20) +
                           " https://u:pw@h/ --password x1234567 " +
                           "Authorization: Basic YWJjZGVmZ2g= sk-" + Rep('a', 30);
  const std::string once = RedactSecrets(text);
  EXPECT_EQ(RedactSecrets(once), once);
  EXPECT_EQ(once.find("abcdefgh"), std::string::npos);
  EXPECT_EQ(once.find("x1234567"), std::string::npos);
}

TEST(RedactSecretsTest, LargeTextStaysValidUtf8) {
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "Grüße token=geheim" + std::to_string(i) + " 東京 ";
  const std::string out = RedactSecrets(big);
  EXPECT_TRUE(utf8::Valid(out));
  EXPECT_EQ(out.find("geheim"), std::string::npos);
}

TEST(RedactErrorTest, MasksTheTextAndKeepsTheKind) {
  const std::string key = "sk-" + Rep('k', 30);
  const Error clean("file not found: /tmp/a");
  EXPECT_EQ(RedactError(clean).message(), clean.message());

  const Error generic = Error("connect with " + key + " failed", ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(RedactError(generic).message(), "connect with [REDACTED] failed");
  EXPECT_TRUE(IsDeadlineExceeded(RedactError(generic)));

  const Error sec =
      Error::Security("path_denied", "bad token=abcdefgh").Wrap("fs.read: %w (twice)");
  const Error rsec = RedactError(sec);
  EXPECT_EQ(rsec.message(), "fs.read: security: path_denied: bad token=[REDACTED] (twice)");
  EXPECT_TRUE(rsec.Is(ErrorKind::kSecurity));
  EXPECT_EQ(rsec.code(), "path_denied");
  EXPECT_EQ(rsec.reason(), "bad token=[REDACTED]");

  const Error http =
      Error::HTTP(401, "{\"key\":\"" + key + "\"}", "bad key " + key).Wrap("fetch: %w");
  const Error rhttp = RedactError(http);
  EXPECT_EQ(rhttp.message(), "fetch: HTTP 401: bad key [REDACTED]");
  EXPECT_EQ(rhttp.status(), 401);
  EXPECT_EQ(rhttp.body(), "{\"key\":\"[REDACTED]\"}");
  // A secret only in the body is masked there too.
  const Error body_only = RedactError(Error::HTTP(500, "token=abcdefgh", "server error"));
  EXPECT_EQ(body_only.message(), "HTTP 500: server error");
  EXPECT_EQ(body_only.body(), "token=[REDACTED]");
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
