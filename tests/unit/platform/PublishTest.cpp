// Files published whole: no name before the bytes are whole, an existing
// name kept by a new-only publish, the mode given whatever the umask, the
// same on a file system without unnamed files or without hard links (the
// test hook), refused with its reason without rename flags either, and
// what a killed writer left removed when a writer starts while a live
// writer's file is kept.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/Publish.h"
#include "platform/core/UniqueFd.h"

namespace fs = std::filesystem;
namespace pub = brix::publish;

namespace {

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/publish";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string text(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  unsigned mode(const std::string& name) const {
    struct stat st{};
    EXPECT_EQ(::lstat((dir_ + "/" + name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Sets the publishing test hook for the test's lifetime.
class PublishHook {
 public:
  explicit PublishHook(const char* words) {
    if (*words != '\0') ::setenv("BRIX_PUBLISH_TEST", words, 1);
  }
  ~PublishHook() { ::unsetenv("BRIX_PUBLISH_TEST"); }
  PublishHook(const PublishHook&) = delete;
  PublishHook& operator=(const PublishHook&) = delete;
};

bool isTemporary(const std::string& name) { return name.rfind(".pub-", 0) == 0; }

TEST_F(Publish, ReplacingLeavesOnlyTheNewFileWithItsMode) {
  ASSERT_EQ(pub::replaceFile(dir_ + "/settings", "first\n", 0644), 0);
  ASSERT_EQ(pub::replaceFile(dir_ + "/settings", "second\n", 0600), 0);
  EXPECT_EQ(text("settings"), "second\n");
  EXPECT_EQ(mode("settings"), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"settings"});
  // A link planted at the name is replaced, not followed.
  fs::create_symlink(dir_ + "/elsewhere", dir_ + "/linked");
  ASSERT_EQ(pub::replaceFile(dir_ + "/linked", "own", 0600), 0);
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/linked")));
  EXPECT_EQ(pub::replaceFile(dir_ + "/missing/settings", "x", 0600), ENOENT);
}

TEST_F(Publish, WhatKilledWritersLeftIsRemovedAndALiveWritersFileKept) {
  const std::string dead = ".pub-0123456789abcdef.tmp";
  const std::string live = ".pub-fedcba9876543210.tmp";
  for (const std::string& n : {dead, live, std::string(".pub-0123456789abcdeg.tmp"), std::string("pub-0123456789abcdef.tmp"),
                               std::string(".pub-0123456789abcdef.tmp2")})
    std::ofstream(dir_ + "/" + n) << "left";
  fs::create_directory(dir_ + "/.pub-00000000000000aa.tmp");
  // A writer that is alive holds its file's lock.
  const brix::UniqueFd held(::open((dir_ + "/" + live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  ASSERT_EQ(pub::replaceFile(dir_ + "/values", "v", 0600), 0);
  const std::vector<std::string> expected{".pub-0123456789abcdef.tmp2", ".pub-0123456789abcdeg.tmp",
                                          ".pub-00000000000000aa.tmp", live, "pub-0123456789abcdef.tmp", "values"};
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names(), sorted);
}

// Unnamed files (ext4, tmpfs: no name at all until the publish), temporary
// names (a file system without O_TMPFILE), and temporary names without hard
// links (vfat, exfat): the name appears only whole, with the mode asked for
// whatever the umask, a new-only publish never replaces, and neither a
// dropped file nor a finished one leaves a temporary.
TEST_F(Publish, EveryWayOfNamingKeepsTheSameRules) {
  struct Umask {
    mode_t old = ::umask(077);
    ~Umask() { ::umask(old); }
  } const restrictive;
  for (const char* hook : {"", "no-tmpfile", "no-tmpfile,no-links"}) {
    SCOPED_TRACE(std::string("hook: ") + hook);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const PublishHook set(hook);
    {
      pub::PendingFile f;
      ASSERT_EQ(f.begin(dir_, 0640), 0);
      ASSERT_EQ(f.write("whole"), 0);
      if (*hook == '\0') {
        EXPECT_TRUE(names().empty()) << "an unnamed file has no name before the publish";
      }
      for (const std::string& n : names()) EXPECT_TRUE(isTemporary(n)) << n << " before the publish";
      ASSERT_EQ(f.publishNew("a.txt"), 0);
      EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
    }
    EXPECT_EQ(text("a.txt"), "whole");
    EXPECT_EQ(mode("a.txt"), 0640u);
    {
      pub::PendingFile f;
      ASSERT_EQ(f.begin(dir_, 0600), 0);
      ASSERT_EQ(f.write("other"), 0);
      EXPECT_EQ(f.publishNew("a.txt"), EEXIST);
      pub::PendingFile dropped;
      ASSERT_EQ(dropped.begin(dir_, 0600), 0);
      ASSERT_EQ(dropped.write("never named"), 0);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"a.txt"}) << "a refused or dropped file leaves nothing";
    EXPECT_EQ(text("a.txt"), "whole");
    ASSERT_EQ(pub::replaceFile(dir_ + "/a.txt", "replaced", 0600), 0);
    EXPECT_EQ(text("a.txt"), "replaced");
    EXPECT_EQ(names(), std::vector<std::string>{"a.txt"});
  }
  pub::PendingFile f;
  EXPECT_EQ(f.publishNew("x"), EBADF);
  EXPECT_EQ(f.begin(dir_ + "/missing", 0600), ENOENT);
}

// Once the file has its name every reader uses it: a folder sync that fails
// after is no failure of the write, whichever way the name was made, but it
// is told to the caller; a publish that failed before the name tells none.
TEST_F(Publish, AFileInPlaceIsWrittenThoughItsFolderSyncFailed) {
  for (const char* hook : {"folder-sync-fails", "folder-sync-fails,no-tmpfile", "folder-sync-fails,no-tmpfile,no-links"}) {
    SCOPED_TRACE(hook);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    {
      const PublishHook set(hook);
      EXPECT_EQ(pub::replaceFile(dir_ + "/list", "new list", 0600), 0);
      EXPECT_EQ(pub::lastFolderSyncError(), EIO);
      EXPECT_EQ(text("list"), "new list");
      pub::PendingFile f;
      ASSERT_EQ(f.begin(dir_, 0600), 0);
      ASSERT_EQ(f.write("whole"), 0);
      EXPECT_EQ(f.publishNew("new.txt"), 0);
      EXPECT_EQ(pub::lastFolderSyncError(), EIO);
      EXPECT_EQ(text("new.txt"), "whole");
      pub::PendingFile taken;
      ASSERT_EQ(taken.begin(dir_, 0600), 0);
      ASSERT_EQ(taken.write("other"), 0);
      EXPECT_EQ(taken.publishNew("new.txt"), EEXIST);
      EXPECT_EQ(pub::lastFolderSyncError(), 0) << "nothing was named";
    }
    EXPECT_EQ(pub::replaceFile(dir_ + "/list", "again", 0600), 0);
    EXPECT_EQ(pub::lastFolderSyncError(), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"list", "new.txt"}));
  }
}

// A file system with neither hard links nor rename flags (some FUSE file
// systems): a new-only publish names nothing, leaves nothing, and says why
// in words; replacing a name still works there.
TEST_F(Publish, WithoutLinksOrRenameFlagsANewFileIsRefusedWithItsReason) {
  const PublishHook set("no-tmpfile,no-links,no-rename-flags");
  {
    pub::PendingFile f;
    ASSERT_EQ(f.begin(dir_, 0600), 0);
    ASSERT_EQ(f.write("whole"), 0);
    const int err = f.publishNew("a.txt");
    EXPECT_EQ(err, pub::kCannotPublishNew);
    EXPECT_EQ(pub::failureText(err), "this folder's file system cannot publish a new file without replacing one");
  }
  EXPECT_TRUE(names().empty());
  ASSERT_EQ(pub::replaceFile(dir_ + "/b.txt", "replaced", 0600), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(pub::failureText(ENOSPC), "No space left on device (ENOSPC)");
}

// A writer without unnamed files makes its temporary's name and locks it
// under the folder's shared lock; a clean-up meanwhile leaves the folder
// alone (the writer's temporary is not locked yet) and the next one, with
// the folder free, removes what is stale. Every writer clears the folder
// when it starts, whichever way it names its file.
TEST_F(Publish, ACleanUpNeverTakesATemporaryItsWriterHasYetToLock) {
  const std::string unlocked = ".pub-00112233445566ff.tmp";
  std::ofstream(dir_ + "/" + unlocked) << "being written";
  {
    const brix::UniqueFd folder(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(folder.get(), LOCK_SH), 0);  // its writer is between open and lock
    for (const char* hook : {"", "no-tmpfile"}) {
      const PublishHook set(hook);
      ASSERT_EQ(pub::replaceFile(dir_ + "/values", hook, 0600), 0) << hook;
    }
    EXPECT_TRUE(fs::exists(dir_ + "/" + unlocked));
  }
  pub::PendingFile f;
  ASSERT_EQ(f.begin(dir_, 0600), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"values"}) << "the writer left it: it goes when a writer starts";
}

}  // namespace
