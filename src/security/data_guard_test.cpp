#include "security/data_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "security/errors.h"
#include "security/paths.h"

namespace ardun::security {
namespace {

namespace fs = std::filesystem;

// base/home/.config/data holds the database and vault files and a note of the
// user's; base/root is an allowed folder beside it.
class DataGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "guard-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    data_ = base_ / "home" / ".config" / "data";
    root_ = base_ / "root";
    fs::create_directories(data_);
    fs::create_directories(root_);
    for (const char* name :
         {"vault.key", "vault.key.unreadable-1", "ardun.db", "ardun.db-wal", "ardun.db-shm"}) {
      std::ofstream(data_ / name) << name;
    }
    std::ofstream(data_ / "notes.txt") << "mine";
  }
  void TearDown() override { fs::remove_all(base_); }

  static struct stat Stat(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  static bool Refused(const Status& s) {
    return !s.has_value() && s.error().code() == "path_sensitive";
  }

  fs::path base_, data_, root_;
};

TEST_F(DataGuardTest, TheDataFolderAndEveryFolderAboveItStay) {
  DataGuard guard({data_.string()});
  for (const fs::path& p : {data_, data_.parent_path(), base_ / "home", base_, fs::path("/")})
    EXPECT_TRUE(Refused(guard.CheckMovable(Stat(p)))) << p;
  for (const fs::path& p : {root_, data_ / "notes.txt"})
    EXPECT_FALSE(Refused(guard.CheckMovable(Stat(p)))) << p;

  // Renamed after the guard was made: its old path names nothing any more,
  // but it is the same folder.
  const fs::path renamed = base_ / "home" / "elsewhere";
  fs::rename(data_, renamed);
  EXPECT_TRUE(Refused(guard.CheckMovable(Stat(renamed))));
  EXPECT_TRUE(Refused(guard.CheckFile(Stat(renamed / "vault.key"))));
  EXPECT_TRUE(Refused(guard.CheckEntry(Stat(renamed), "vault.key")));
}

TEST_F(DataGuardTest, ProtectedFilesAreKnownByIdentity) {
  DataGuard guard({data_.string()});
  for (const char* name :
       {"vault.key", "vault.key.unreadable-1", "ardun.db", "ardun.db-wal", "ardun.db-shm"}) {
    EXPECT_TRUE(Refused(guard.CheckFile(Stat(data_ / name)))) << name;
  }
  EXPECT_FALSE(Refused(guard.CheckFile(Stat(data_ / "notes.txt"))));
  // A second name in an allowed folder is the same file.
  ASSERT_EQ(link((data_ / "vault.key").c_str(), (root_ / "harmless.txt").c_str()), 0);
  EXPECT_TRUE(Refused(guard.CheckFile(Stat(root_ / "harmless.txt"))));
  // A copy is not.
  fs::copy_file(data_ / "vault.key", root_ / "copy.txt");
  EXPECT_FALSE(Refused(guard.CheckFile(Stat(root_ / "copy.txt"))));
  // A folder made after the guard (the path configured, not yet created) is
  // looked at afresh.
  const fs::path later = base_ / "later";
  DataGuard early({later.string()});
  fs::create_directories(later);
  std::ofstream(later / "vault.key") << "k";
  EXPECT_TRUE(Refused(early.CheckFile(Stat(later / "vault.key"))));
}

TEST_F(DataGuardTest, ProtectedNamesOnlyInsideTheDataFolder) {
  DataGuard guard({data_.string()});
  for (const char* name : {"vault.key", "vault.key.new", "ardun.db", "ardun.db-journal",
                           "ardun.db.snapshot", ".ardun-tmp-0123abcd"}) {
    EXPECT_TRUE(DataGuard::ProtectedName(name)) << name;
    EXPECT_TRUE(Refused(guard.CheckEntry(Stat(data_), name))) << name;
    EXPECT_FALSE(Refused(guard.CheckEntry(Stat(root_), name))) << name;
  }
  for (const char* name : {"notes.txt", "Trash", "my-vault.key", "ardun.txt"}) {
    EXPECT_FALSE(DataGuard::ProtectedName(name)) << name;
    EXPECT_FALSE(Refused(guard.CheckEntry(Stat(data_), name))) << name;
  }
}

TEST_F(DataGuardTest, OpenForWriteRefusesAHardLinkBeforeEmptyingIt) {
  DataGuard guard({data_.string()});
  ASSERT_EQ(link((data_ / "ardun.db").c_str(), (root_ / "db.txt").c_str()), 0);
  for (WriteMode mode : {WriteMode::kTruncate, WriteMode::kAppend}) {
    auto f = OpenForWrite((root_ / "db.txt").string(), {root_.string()}, mode, 0644, &guard);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code(), "path_sensitive");
  }
  std::ifstream in(data_ / "ardun.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ardun.db");
  // A new protected name in the data folder is refused before anything is created.
  auto f = OpenForWrite((data_ / "vault.key.x").string(), {base_.string()}, WriteMode::kTruncate,
                        0644, &guard);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().code(), "path_sensitive");
  EXPECT_FALSE(fs::exists(data_ / "vault.key.x"));
}

}  // namespace
}  // namespace ardun::security
