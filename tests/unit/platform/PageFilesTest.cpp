// The rules for files a page names: what lies beneath the page file folders
// is opened, everything else is refused with the rule it broke.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/PageFiles.h"

namespace fs = std::filesystem;
namespace pf = brix::pagefiles;
using Rule = pf::Rule;

namespace {

// Binary mode writes the bytes exactly; the temporary stream closes at the end of the statement,
// so the file is complete on return.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Rewrites the whole settings file under BRIX_WINDOWS_DIR with the section header in front, so
// each call replaces every key set before; that is why later calls repeat Page File Folders.
void writeSettings(const std::string& lines) {
  writeFile(std::string(std::getenv("BRIX_WINDOWS_DIR")) + "/BrixLumacrest.ini", "[BrixLumacrest]\n" + lines);
}

class PageFiles : public ::testing::Test {
 protected:
  // Rebuilds the tree from nothing for each test, so files written or links made by one test never
  // reach the next. docs-other shares docs as a name prefix, and only docs is named in the
  // settings.
  void SetUp() override {
    root_ = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/pagefiles";
    fs::remove_all(root_);
    docs_ = root_ + "/docs";
    outside_ = root_ + "/outside";
    fs::create_directories(docs_ + "/sub");
    fs::create_directories(docs_ + "/.hidden");
    fs::create_directories(outside_);
    fs::create_directories(root_ + "/docs-other");
    writeFile(docs_ + "/a.txt", "page file");
    writeFile(docs_ + "/sub/b.txt", "b");
    writeFile(docs_ + "/.hidden/c.txt", "c");
    writeFile(docs_ + "/.d.txt", "d");
    writeFile(outside_ + "/secret.txt", "secret");
    writeFile(root_ + "/docs-other/a.txt", "other");
    // link-in stays inside, link-out and abs-link leave by a relative and an absolute target,
    // dir-out leads to the outside folder, and dangling names a file outside that does not exist
    // yet.
    fs::create_symlink("a.txt", docs_ + "/link-in");
    fs::create_symlink("../outside/secret.txt", docs_ + "/link-out");
    fs::create_symlink(outside_ + "/secret.txt", docs_ + "/abs-link");
    fs::create_symlink("../outside", docs_ + "/dir-out");
    fs::create_symlink(outside_ + "/planted.txt", docs_ + "/dangling");
    ASSERT_EQ(::mkfifo((docs_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((outside_ + "/fifo").c_str(), 0600), 0);
    // A trailing '/' and a blank around the entry are allowed.
    writeSettings("Page File Folders= " + docs_ + "/ ;relative/ignored\n");
  }

  std::string root_, docs_, outside_;
};

// The cases fix how the rules apply. A '..' component is refused by its spelling even when it
// resolves inside (sub/../a.txt), a '.' component counts as a hidden name, and a doubled '/' is
// accepted. docs-other is outside although its path starts with docs, a path through dir-out is
// LinkOut, and a missing file is a System refusal.
TEST_F(PageFiles, ReadsOnlyRegularFilesBeneathTheFolders) {
  const struct {
    std::string path;
    Rule rule;
  } cases[] = {
      {docs_ + "/a.txt", Rule::None},
      {docs_ + "//sub/b.txt", Rule::None},
      {docs_ + "/link-in", Rule::None},  // a link that stays inside
      {docs_ + "/../outside/secret.txt", Rule::ParentName},
      {docs_ + "/sub/../a.txt", Rule::ParentName},
      {outside_ + "/secret.txt", Rule::OutsideFolders},
      {root_ + "/docs-other/a.txt", Rule::OutsideFolders},  // shares the folder's name as a prefix
      {"/etc/passwd", Rule::OutsideFolders},
      {"a.txt", Rule::NotAbsolute},
      {"", Rule::NotAbsolute},
      {docs_ + "/.hidden/c.txt", Rule::HiddenName},
      {docs_ + "/.d.txt", Rule::HiddenName},
      {docs_ + "/./a.txt", Rule::HiddenName},
      {docs_ + "/link-out", Rule::LinkOut},
      {docs_ + "/abs-link", Rule::LinkOut},
      {docs_ + "/dir-out/secret.txt", Rule::LinkOut},
      {docs_ + "/fifo", Rule::NotRegular},
      {docs_ + "/sub", Rule::NotRegular},
      {docs_, Rule::NotRegular},
      {docs_ + "/missing.txt", Rule::System},
  };
  // The FIFO has no writer: an open that waited for one would never return,
  // and the test's own time limit would end it.
  for (const auto& c : cases) {
    const pf::File f = pf::openForReading(c.path);
    EXPECT_EQ(f.rule(), c.rule) << c.path << ": " << pf::ruleName(f.rule());
    // ok() is true exactly when the rule is None.
    EXPECT_EQ(f.ok(), c.rule == Rule::None) << c.path;
  }
  // A System refusal carries the errno of the failed call, here ENOENT.
  EXPECT_EQ(pf::openForReading(docs_ + "/missing.txt").error(), ENOENT);
  const pf::File a = pf::openForReading(docs_ + "/a.txt");
  ASSERT_TRUE(a.ok());
  // 9 is the length of "page file". The read of up to 16 bytes returns those 9, so the descriptor
  // starts at offset 0, and the zeroed buffer ends the string for STREQ.
  EXPECT_EQ(a.size(), 9u);
  char text[16] = {};
  EXPECT_EQ(::read(a.fd(), text, sizeof text), 9);
  EXPECT_STREQ(text, "page file");
}

TEST_F(PageFiles, TheFolderItselfMayBeNamedThroughALink) {
  const std::string alias = root_ + "/alias";
  // The configured folder is itself a link: both a path through the link and the canonical path of
  // its target open.
  fs::create_symlink(docs_, alias);
  writeSettings("Page File Folders=" + alias + "\n");
  EXPECT_TRUE(pf::openForReading(alias + "/a.txt").ok());
  EXPECT_TRUE(pf::openForReading(fs::canonical(docs_).string() + "/a.txt").ok())
      << "the folder as the kernel resolves it";
}

TEST_F(PageFiles, AUserChosenFileNeedsNoFolderButMustBeRegular) {
  // Passing true drops the folder rule, but the FIFO is still refused as NotRegular.
  EXPECT_TRUE(pf::openForReading(outside_ + "/secret.txt", true).ok());
  EXPECT_EQ(pf::openForReading(outside_ + "/fifo", true).rule(), Rule::NotRegular);
}

TEST_F(PageFiles, FilesOverTheSizeLimitAreRefused) {
  // The default limit, 1 GiB, against a sparse file of 2 GiB and 16 bytes.
  const std::string big = docs_ + "/big.bin";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file of (2 << 30) + 16 = 2147483664 bytes with no data written, over
  // the default limit.
  ASSERT_EQ(::ftruncate(fd, (2ll << 30) + 16), 0);
  ::close(fd);
  EXPECT_EQ(pf::maxBytes(), pf::kDefaultMaxBytes);
  EXPECT_EQ(pf::openForReading(big).rule(), Rule::TooLarge);

  writeFile(docs_ + "/100", std::string(100, 'x'));
  writeFile(docs_ + "/101", std::string(101, 'x'));
  writeSettings("Page File Folders=" + docs_ + "\nPage File Max Bytes=100\n");
  // The limit is inclusive: 100 bytes opens and 101 is TooLarge.
  EXPECT_TRUE(pf::openForReading(docs_ + "/100").ok());
  EXPECT_EQ(pf::openForReading(docs_ + "/101").rule(), Rule::TooLarge);
  // Zero, a negative, a non-number and a value past any integer range each fall back to
  // kDefaultMaxBytes.
  for (const char* bad : {"0", "-1", "ten", "99999999999999999999999"}) {
    writeSettings("Page File Folders=" + docs_ + "\nPage File Max Bytes=" + bad + "\n");
    EXPECT_EQ(pf::maxBytes(), pf::kDefaultMaxBytes) << bad;
  }
}

TEST_F(PageFiles, WritesCreateNewPrivateFilesAndNeverFollowLinks) {
  {
    int error = 0;
    // A successful writeNew leaves a file that only its owner may read and write (0600).
    ASSERT_EQ(pf::writeNew(docs_ + "/sub/out.xml", "<a/>", 4, &error), Rule::None);
    struct stat st{};
    ASSERT_EQ(::lstat((docs_ + "/sub/out.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // writeNew only creates, so any name already taken is Exists, a dangling link included, and its
  // target outside is not made. The folder checks run as for reading, and a missing parent folder
  // gives System.
  const struct {
    std::string path;
    Rule rule;
  } cases[] = {
      {docs_ + "/a.txt", Rule::Exists},
      {docs_ + "/sub/out.xml", Rule::Exists},
      {docs_ + "/dangling", Rule::Exists},  // the link's name is taken, its target is not made
      {docs_ + "/dir-out/planted.txt", Rule::LinkOut},
      {docs_ + "/link-in", Rule::Exists},
      {docs_ + "/.profile", Rule::HiddenName},
      {outside_ + "/planted.txt", Rule::OutsideFolders},
      {docs_ + "/../outside/planted.txt", Rule::ParentName},
      {docs_ + "/no-folder/x", Rule::System},
  };
  for (const auto& c : cases) {
    int error = 0;
    EXPECT_EQ(pf::writeNew(c.path, "x", 1, &error), c.rule) << c.path;
  }
  // Neither the dangling link nor dir-out produced the outside file.
  EXPECT_FALSE(fs::exists(outside_ + "/planted.txt"));
  // The existing file still has its 9 bytes of "page file".
  EXPECT_EQ(fs::file_size(docs_ + "/a.txt"), 9u) << "an existing file is left as it was";

  int error = -1;
  EXPECT_EQ(pf::writeNew(docs_ + "/signed.xml", "<a/>", 4, &error), Rule::None);
  std::ifstream in(docs_ + "/signed.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<a/>");
  // The same name a second time is Exists, so a finished file is never replaced.
  EXPECT_EQ(pf::writeNew(docs_ + "/signed.xml", "<b/>", 4, &error), Rule::Exists);
  EXPECT_EQ(pf::writeNew(docs_ + "/dir-out/planted.txt", "x", 1, &error), Rule::LinkOut);
  EXPECT_FALSE(fs::exists(outside_ + "/planted.txt"));
}

// A new file is checked before the work that fills it and has its name
// only once it is whole: nothing shows beneath the folder before, a name
// taken meanwhile is left alone, and a refusal leaves nothing behind.
TEST_F(PageFiles, NewFilesAppearWholeOrNotAtAll) {
  const auto listing = [this] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(docs_ + "/sub")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  // prepare runs the checks but puts nothing under the name, so the listing is unchanged until
  // write completes.
  pf::NewFile out = pf::NewFile::prepare(docs_ + "/sub/signed.xml");
  ASSERT_EQ(out.rule(), Rule::None);
  EXPECT_EQ(listing(), before) << "nothing is named before the bytes are whole";
  const std::string big(1 << 20, 'z');
  // A 1 MiB body: after write the named file has every byte and only owner read and write.
  ASSERT_EQ(out.write(big.data(), big.size()), Rule::None);
  EXPECT_EQ(fs::file_size(docs_ + "/sub/signed.xml"), big.size());
  EXPECT_EQ(fs::status(docs_ + "/sub/signed.xml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  pf::NewFile late = pf::NewFile::prepare(docs_ + "/sub/raced.xml");
  ASSERT_EQ(late.rule(), Rule::None);
  // Another writer takes the name between prepare and write, so write reports Exists and their
  // bytes stay.
  writeFile(docs_ + "/sub/raced.xml", "theirs");
  EXPECT_EQ(late.write("ours", 4), Rule::Exists);
  std::ifstream in(docs_ + "/sub/raced.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");

  {
    // This one is destroyed without a write, and the final listing shows no file of its name and
    // no other leftover.
    pf::NewFile dropped = pf::NewFile::prepare(docs_ + "/sub/dropped.xml");
    ASSERT_EQ(dropped.rule(), Rule::None);
  }
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), {"raced.xml", "signed.xml"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing(), expected);
}

TEST_F(PageFiles, FoldersForLookupsLieBeneathThePageFolders) {
  // folderAllowed applies the same rules to a folder: a trailing '/' is accepted, while hidden
  // names, links out, '..', folders outside and '/' are refused.
  EXPECT_TRUE(pf::folderAllowed(docs_));
  EXPECT_TRUE(pf::folderAllowed(docs_ + "/sub/"));
  EXPECT_FALSE(pf::folderAllowed(docs_ + "/.hidden"));
  EXPECT_FALSE(pf::folderAllowed(docs_ + "/dir-out"));
  EXPECT_FALSE(pf::folderAllowed(docs_ + "/.."));
  EXPECT_FALSE(pf::folderAllowed(outside_));
  EXPECT_FALSE(pf::folderAllowed("/"));
}

TEST_F(PageFiles, TheDefaultsAreTheUsersDocumentsDownloadAndDesktopFolders) {
  ::unlink((std::string(std::getenv("BRIX_WINDOWS_DIR")) + "/BrixLumacrest.ini").c_str());
  const std::string home = std::getenv("HOME");
  const std::string config = root_ + "/config";
  fs::create_directories(config);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // A folder that user-dirs switched off is the home folder itself.
  writeFile(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n");
  const std::vector<std::string> expected{home + "/Papers", std::getenv("BRIX_DESKTOP_DIR")};
  EXPECT_EQ(pf::folders(), expected);
  // Folders that resolve to "/", the home or above it would open the whole
  // machine or home: they are dropped, however they are spelt or linked.
  fs::create_directories(home + "/Papers/sub");
  // to-root links to '/', to-home to the home and to-papers to Papers, so the cases below reach
  // each folder through a link as well as by spelling.
  for (const auto& [target, link] : {std::pair<std::string, std::string>{"/", home + "/to-root"},
                                     {home, root_ + "/to-home"},
                                     {home + "/Papers", home + "/to-papers"}}) {
    fs::remove(link);
    fs::create_symlink(target, link);
  }
  const struct {
    std::string documents;
    bool kept;
  } wide[] = {
      {"/.", false},
      {"/", false},
      {"$HOME/.", false},
      {"$HOME/..", false},
      {"$HOME/Papers/..", false},
      {"$HOME/to-root", false},
      {"$HOME/to-root/etc", true},  // a folder of its own, not above the home
      {root_ + "/to-home", false},
      {fs::canonical(home).parent_path().string(), false},
      {"$HOME/Papers/.", true},
      {"$HOME/to-papers", true},
      {"$HOME/Papers/sub/..", true},
      {"$HOME/Missing/..", true},  // resolves to nothing: opens nothing
  };
  // Downloads is always Papers here, so 3 folders mean the documents entry was kept and 2 that it
  // was dropped; the desktop comes last either way.
  for (const auto& c : wide) {
    writeFile(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + c.documents + "\"\nXDG_DOWNLOAD_DIR=\"$HOME/Papers\"\n");
    const std::vector<std::string> got = pf::folders();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size(), c.kept ? 3u : 2u) << c.documents;
    EXPECT_EQ(got.back(), std::getenv("BRIX_DESKTOP_DIR")) << c.documents;
  }
  writeFile(config + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/.\"\nXDG_DOWNLOAD_DIR=\"$HOME/Papers\"\n");
  writeFile(home + "/Papers/a.txt", "a");
  // With the documents entry that resolves to '/' dropped, a system file stays outside while
  // Papers still opens.
  EXPECT_EQ(pf::openForReading("/etc/passwd").rule(), Rule::OutsideFolders);
  EXPECT_TRUE(pf::openForReading(home + "/Papers/a.txt").ok());

  ::unlink((config + "/user-dirs.dirs").c_str());
  // With no user-dirs.dirs, Documents and Downloads under the home come before the desktop as the
  // fallback.
  const std::vector<std::string> fallback{home + "/Documents", home + "/Downloads", std::getenv("BRIX_DESKTOP_DIR")};
  EXPECT_EQ(pf::folders(), fallback);
  ::unsetenv("XDG_CONFIG_HOME");

  writeSettings("Page File Folders=\n");
  // An empty setting yields no folder, not the defaults. A 20000-character setting is dropped
  // whole.
  EXPECT_TRUE(pf::folders().empty()) << "an empty setting names no folder";
  writeSettings("Page File Folders=" + home + "/Documents/" + std::string(20000, 'x') + "\n");
  EXPECT_TRUE(pf::folders().empty()) << "a setting too long to read whole is not cut into a shorter folder";
}

}  // namespace
