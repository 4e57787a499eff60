/*
 * Runs the vault against a real database and key file in a fresh temporary folder, with an
 * in-memory key protector whose failures a test can switch on and off. A typical test opens a
 * vault, stores a value, closes it, changes the protector, the key file or the rows behind its
 * back, then opens another vault and checks what is still readable. Database, folder and protector
 * last for the whole test, so each later vault meets what the earlier ones left. The rule behind
 * many cases is that a key which stored rows still depend on must not be replaced.
 */
#include "secrets/vault.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace ardun::secrets {
namespace {

namespace fs = std::filesystem;

// Seals by framing: enough to tell "os" files from raw ones and to fail on
// demand, as a locked or unreachable keyring does.
class FakeProtector final : public KeyProtector {
 public:
  KeyStoreResult<std::string> Protect(std::string_view data, std::string_view entropy) override {
    if (auto e = Failure()) return *e;
    return "fake:" + std::string(entropy) + ":" + std::string(data);
  }
  // Accepts a blob only under the entropy it was sealed with. Data "K" sealed with "one" is
  // "fake:one:K"; opened with "two" the expected head is "fake:two:", so the answer is kRejected,
  // which differs from the kUnreachable and kLocked that Failure gives.
  KeyStoreResult<std::string> Unprotect(std::string_view blob, std::string_view entropy) override {
    if (auto e = Failure()) return *e;
    std::string head = "fake:" + std::string(entropy) + ":";
    if (!blob.starts_with(head)) return KeyStoreError{KeyStoreFailure::kRejected, "not ours"};
    return std::string(blob.substr(head.size()));
  }
  // Records the whole blob as received, so a test can compare it byte for byte with an earlier key
  // file.
  KeyStoreResult<void> Forget(std::string_view blob) override {
    if (auto e = Failure()) return *e;
    forgotten.emplace_back(blob);
    return {};
  }

  bool fail = false;    // no answer
  bool locked = false;  // answers "locked"
  std::vector<std::string> forgotten;

 private:
  // Consulted first by every operation, so a failing protector neither seals, opens nor records
  // anything. `fail` takes precedence when both switches are on.
  std::optional<KeyStoreError> Failure() const {
    if (fail) return KeyStoreError{KeyStoreFailure::kUnreachable, "unavailable"};
    if (locked) return KeyStoreError{KeyStoreFailure::kLocked, "locked"};
    return std::nullopt;
  }
};

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable buffer rather than a temporary's
    // constant text.
    std::string tmpl = (fs::temp_directory_path() / "ardun-vault-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto db = store::DB::Open(dir_ + "/ardun.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The database is closed before its folder is deleted. Vaults are locals of the test bodies
    // and are gone by then, so none still refers to it.
    db_.reset();
    fs::remove_all(dir_);
  }

  // The retry interval of zero lets a vault that met a locked keyring try again at its next use,
  // without the test having to wait. EXPECT is used because gtest's ASSERT macros work only in
  // functions returning void; a failed open yields nullptr.
  std::unique_ptr<Vault> Open(KeyProtector* p) {
    auto v = Vault::Open(*db_, dir_, p, {.locked_retry = std::chrono::milliseconds(0)});
    EXPECT_TRUE(v) << v.error().message();
    return v ? std::move(*v) : nullptr;
  }
  std::string KeyPath() const { return dir_ + "/vault.key"; }
  // A missing file reads as an empty string, not as an error.
  std::string ReadKeyFile() const {
    std::ifstream in(KeyPath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteKeyFile(std::string_view bytes) const {
    std::ofstream(KeyPath(), std::ios::binary | std::ios::trunc) << bytes;
  }
  // Counts key files that a vault moved out of the way instead of deleting. The current
  // "vault.key" is shorter than the prefix and never counts.
  int KeyFilesAside() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      n += e.path().filename().string().starts_with("vault.key.unreadable-");
    }
    return n;
  }

  std::string dir_;
  std::unique_ptr<store::DB> db_;
  FakeProtector protector_;
};

TEST_F(VaultTest, RoundTripAndDelete) {
  auto v = Open(&protector_);
  EXPECT_EQ(v->Protection(), "os");
  EXPECT_EQ(v->Notice(), "");
  EXPECT_TRUE(v->Names().empty());
  ASSERT_TRUE(v->Set("provider:openai", "sk-one"));
  ASSERT_TRUE(v->Set("tts.openai", "sk-two"));
  // Setting a name again replaces its value, and Names below still lists it once.
  ASSERT_TRUE(v->Set("provider:openai", "sk-three"));
  EXPECT_EQ(v->Get("provider:openai"), "sk-three");
  EXPECT_TRUE(v->Has("tts.openai"));
  EXPECT_EQ(v->Names(), (std::vector<std::string>{"provider:openai", "tts.openai"}));

  ASSERT_TRUE(v->Set("tts.openai", ""));  // an empty value deletes
  EXPECT_FALSE(v->Has("tts.openai"));
  EXPECT_EQ(v->Get("tts.openai"), "");
  EXPECT_TRUE(v->Delete("never-there"));
  EXPECT_EQ(v->Get("missing"), "");

  // The value is sealed at rest, and a reopened vault reads it with the same key.
  auto raw = db_->QueryRow("SELECT blob FROM secrets WHERE name='provider:openai'");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text(0).find("sk-three"), std::string::npos);
  // Closing the first vault makes the next read depend on the database and key file, not on
  // anything held in memory.
  v.reset();
  EXPECT_EQ(Open(&protector_)->Get("provider:openai"), "sk-three");
  struct stat st;
  ASSERT_EQ(::stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Checks both sides of each limit: 80 characters pass and 81 fail for a name, 16384 bytes pass and
// 16385 fail for a value. The error text is compared exactly, so rewording it breaks this test.
TEST_F(VaultTest, NameAndLengthLimits) {
  auto v = Open(&protector_);
  struct Case {
    std::string name;
    size_t value_len;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string(80, 'a'), 5, nullptr},
      {"A-z_0.9:x", 16384, nullptr},
      {std::string(81, 'a'), 5, "invalid secret name"},
      {"", 5, "invalid secret name"},
      {"has blank", 5, "invalid secret name"},
      {"has/slash", 5, "invalid secret name"},
      {"ok", 16385, "secret too long"},
  };
  for (const Case& c : cases) {
    Status s = v->Set(c.name, std::string(c.value_len, 'v'));
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_EQ(v->Get(c.name).size(), c.value_len);
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST_F(VaultTest, FreshNoncesAndNameBoundBlobs) {
  auto v = Open(&protector_);
  ASSERT_TRUE(v->Set("a", "same"));
  auto first = db_->QueryRow("SELECT blob FROM secrets WHERE name='a'");
  ASSERT_TRUE(v->Set("a", "same"));
  auto second = db_->QueryRow("SELECT blob FROM secrets WHERE name='a'");
  ASSERT_TRUE(first && second);
  // The same name and value sealed twice must differ in the database, or equal secrets could be
  // recognised from their blobs.
  EXPECT_NE(first->Text(0), second->Text(0));
  EXPECT_EQ(v->Get("a"), "same");

  // A blob moved to another name no longer opens: the name is bound in.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO secrets(name,blob) SELECT 'b', blob FROM secrets WHERE name='a'"));
  // Has looks for the row while Get must open it, so an empty Get alone does not tell a missing
  // secret from an unreadable one.
  EXPECT_TRUE(v->Has("b"));
  EXPECT_EQ(v->Get("b"), "");
  // A truncated or flipped blob opens to nothing.
  ASSERT_TRUE(db_->Exec("INSERT INTO secrets(name,blob) VALUES('c', x'0102')"));
  EXPECT_EQ(v->Get("c"), "");
  // One extra byte at the end is enough: Get must refuse the blob rather than ignore the surplus.
  ASSERT_TRUE(db_->Exec("UPDATE secrets SET blob = blob || x'00' WHERE name='a'"));
  EXPECT_EQ(v->Get("a"), "");
}

TEST_F(VaultTest, WithoutKeyStoreTheKeyFileIsRawAndSaysSo) {
  auto v = Open(nullptr);
  EXPECT_EQ(v->Protection(), "file");
  EXPECT_NE(v->Notice().find("file permissions only"), std::string::npos);
  // The marker checked below takes 13 bytes, which leaves 32 for the key: 13 + 32 = 45.
  EXPECT_EQ(ReadKeyFile().size(), 45u);
  EXPECT_TRUE(ReadKeyFile().starts_with("NBTYAGXSDLQ3:"));
  ASSERT_TRUE(v->Set("x", "secret"));
  v.reset();
  // A raw file opens without a key store, quietly.
  auto again = Open(nullptr);
  EXPECT_EQ(again->Protection(), "file");
  // The warning belongs to the start that creates the raw key; later starts with the same file do
  // not repeat it.
  EXPECT_EQ(again->Notice(), "");
  EXPECT_EQ(again->Get("x"), "secret");
}

TEST_F(VaultTest, KeyStoreFailureKeepsTheSecrets) {
  {
    auto v = Open(&protector_);
    ASSERT_TRUE(v->Set("provider:openai", "sk-keep"));
  }
  // Kept to prove that the failed start below leaves the file untouched. A newly made key would
  // orphan the stored row for good.
  const std::string sealed_file = ReadKeyFile();

  protector_.fail = true;  // the keyring does not answer at this start
  {
    auto v = Open(&protector_);
    EXPECT_FALSE(v->Available());
    EXPECT_FALSE(v->Notice().empty());
    EXPECT_EQ(v->Get("provider:openai"), "");
    // Names stay visible without the key, so a caller can still tell that a secret exists.
    EXPECT_TRUE(v->Has("provider:openai"));
    Status s = v->Set("other", "value");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("vault: "), std::string::npos);
  }
  EXPECT_EQ(ReadKeyFile(), sealed_file);
  EXPECT_EQ(KeyFilesAside(), 0);

  protector_.fail = false;  // the next start can unseal it again
  auto v = Open(&protector_);
  EXPECT_TRUE(v->Available());
  EXPECT_EQ(v->Get("provider:openai"), "sk-keep");
}

TEST_F(VaultTest, DamagedKeyFile) {
  {
    auto v = Open(nullptr);
    ASSERT_TRUE(v->Set("x", "secret"));
  }
  // 44 bytes are the 13 of the marker and 31 of the key, one short. The row for "x" still exists,
  // so the vault must become unavailable instead of making a new key.
  WriteKeyFile(ReadKeyFile().substr(0, 44));  // marker with a short key
  {
    auto v = Open(nullptr);
    EXPECT_FALSE(v->Available());
    EXPECT_EQ(v->Names(), std::vector<std::string>{"x"});
  }
  // With no secret left that the old key could open, the vault starts over.
  ASSERT_TRUE(db_->Exec("DELETE FROM secrets"));
  auto v = Open(nullptr);
  EXPECT_TRUE(v->Available());
  EXPECT_EQ(KeyFilesAside(), 1);
  EXPECT_EQ(ReadKeyFile().size(), 45u);
  ASSERT_TRUE(v->Set("x", "new"));
  EXPECT_EQ(v->Get("x"), "new");
}

TEST_F(VaultTest, EntropyBindsTheSealedKeyFile) {
  { ASSERT_TRUE(Vault::Open(*db_, dir_, &protector_, {.entropy = "one"})); }
  // The first vault is already closed here, leaving a file sealed under "one" and no rows.
  const std::string first_file = ReadKeyFile();
  auto other = Vault::Open(*db_, dir_, &protector_, {.entropy = "two"});
  ASSERT_TRUE(other);
  // No rows: the unusable file is set aside, its keyring item removed, and a
  // new key made.
  EXPECT_TRUE((*other)->Available());
  EXPECT_EQ(KeyFilesAside(), 1);
  EXPECT_EQ(protector_.forgotten, std::vector<std::string>{first_file});
}

// Runs three starting states through a locked start, then unlocks the same vault. Locked must
// count as "try later": falling back to a raw key would drop the keyring's protection, and a new
// key would lose the rows.
TEST_F(VaultTest, LockedKeyringNeverLeadsToARawKey) {
  protector_.locked = true;
  struct Case {
    const char* name;
    bool with_sealed_file;
    bool with_rows;
  } cases[] = {{"first start", false, false},
               {"sealed file, no rows", true, false},
               {"sealed file and rows", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts without key file or table, so nothing carries over from the round before;
    // opening a vault has to create the table again.
    fs::remove(KeyPath());
    ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS secrets"));
    if (c.with_sealed_file) {
      // The keyring is unlocked just long enough to make a sealed file, and that vault closes at
      // the end of this block.
      protector_.locked = false;
      auto v = Open(&protector_);
      if (c.with_rows) {
        ASSERT_TRUE(v->Set("provider:openai", "sk-keep"));
      }
      protector_.locked = true;
    }
    const std::string before = c.with_sealed_file ? ReadKeyFile() : "";

    auto v = Open(&protector_);
    EXPECT_FALSE(v->Available());
    EXPECT_NE(v->Notice().find("keyring is locked"), std::string::npos);
    EXPECT_EQ(v->Get("provider:openai"), "");
    Status s = v->Set("other", "value");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("locked"), std::string::npos);
    // Nothing written, replaced or set aside; no row lost.
    EXPECT_EQ(fs::exists(KeyPath()), c.with_sealed_file);
    if (c.with_sealed_file) {
      EXPECT_EQ(ReadKeyFile(), before);
    }
    EXPECT_EQ(KeyFilesAside(), 0);
    EXPECT_EQ(v->Has("provider:openai"), c.with_rows);
    EXPECT_TRUE(protector_.forgotten.empty());

    // Unlocked while running: the vault opens without a restart.
    protector_.locked = false;
    // With a zero retry interval this call itself can try the keyring again, so the checks after
    // it see an opened vault.
    EXPECT_TRUE(v->Available());
    EXPECT_EQ(v->Protection(), "os");
    EXPECT_EQ(v->Notice(), "");
    if (c.with_rows) {
      EXPECT_EQ(v->Get("provider:openai"), "sk-keep");
    }
    ASSERT_TRUE(v->Set("other", "value"));
    EXPECT_TRUE(ReadKeyFile().starts_with("fake:"));
    v.reset();
    EXPECT_EQ(Open(&protector_)->Get("other"), "value");
    protector_.locked = true;
  }
}

TEST_F(VaultTest, LockedRetriesAreSpacedOut) {
  protector_.locked = true;
  // Calls Vault::Open directly because the fixture's helper sets the interval to zero, which would
  // retry at once.
  auto v = Vault::Open(*db_, dir_, &protector_, {.locked_retry = std::chrono::hours(1)});
  ASSERT_TRUE(v);
  protector_.locked = false;
  EXPECT_FALSE((*v)->Available());  // the next try is an hour away
}

TEST_F(VaultTest, RawKeyFileIsSealedOnceAKeyringAnswers) {
  {
    auto v = Open(nullptr);
    ASSERT_TRUE(v->Set("x", "secret"));
  }
  protector_.locked = true;  // a locked keyring leaves the raw file and says why
  {
    auto v = Open(&protector_);
    EXPECT_TRUE(v->Available());
    EXPECT_EQ(v->Protection(), "file");
    EXPECT_NE(v->Notice().find("keyring is locked"), std::string::npos);
    EXPECT_EQ(v->Get("x"), "secret");
    EXPECT_TRUE(ReadKeyFile().starts_with("NBTYAGXSDLQ3:"));
  }
  protector_.locked = false;
  {
    auto v = Open(&protector_);
    EXPECT_EQ(v->Protection(), "os");
    EXPECT_EQ(v->Notice(), "");
    // Reading the old value shows that the existing key was sealed, not swapped for a new one. No
    // file is set aside, since the raw one was usable.
    EXPECT_EQ(v->Get("x"), "secret");
  }
  EXPECT_TRUE(ReadKeyFile().starts_with("fake:"));
  EXPECT_EQ(KeyFilesAside(), 0);
  EXPECT_EQ(Open(&protector_)->Get("x"), "secret");
}

TEST(SecretServiceTest, NoSessionBusMeansNoProtector) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before the variable is removed, because the pointer from getenv need not stay valid
  // afterwards. It is put back only if it was set, so an absent variable does not turn into an
  // empty one.
  std::string saved = old ? old : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(NewSecretServiceProtector(), nullptr);
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace ardun::secrets
