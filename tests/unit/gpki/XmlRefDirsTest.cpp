// The reference folders of the XML methods: the page's comma list, the
// folders of template files, and the limits of one entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpki_component/GpkiXmlRefDirs.h"

namespace brix::gpki {
namespace {

using List = std::vector<std::string>;

TEST(XmlRefDirs, PageListHasOneEntryPerComma) {
  struct Case {
    std::string text;
    List entries;
  };
  const Case cases[] = {
      {"/a", {"/a"}},
      {"/a,/b", {"/a", "/b"}},
      {"/a,,/b", {"/a", "/b", ""}},  // empty pieces skipped: the last entry stays empty
      {",/a", {"/a", ""}},
      {"/a,/a", {"/a", "/a"}},  // duplicates allowed
      {",", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XmlRefDirs d;
    ASSERT_EQ(d.set(c.text), 0);
    EXPECT_EQ(d.entries(), c.entries);
  }
}

TEST(XmlRefDirs, OverlongOrEmptyPageTextChangesNothing) {
  XmlRefDirs d;
  ASSERT_EQ(d.set("/kept"), 0);
  EXPECT_EQ(d.set(""), 5005);
  EXPECT_EQ(d.set("/x," + std::string(XmlRefDirs::kMaxPageFolder + 1, 'a')), 5005);
  EXPECT_EQ(d.entries(), List{"/kept"});
  EXPECT_EQ(d.set(std::string(XmlRefDirs::kMaxPageFolder, 'a')), 0);
}

TEST(XmlRefDirs, FileFolderIsAddedOnce) {
  XmlRefDirs d;
  ASSERT_EQ(d.set("/page"), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d.addFileFolder(folderOfPath("/docs/t.xml")), 0);
  EXPECT_EQ(d.addFileFolder(""), 0);
  EXPECT_EQ(d.entries(), (List{"/page", "/docs"}));
  // 259 characters (multi-byte ones counted once) fit, 260 do not.
  const std::string wide = std::string(258, 'x') + "\xe4\xbb\x98";
  EXPECT_EQ(d.addFileFolder(wide), 0);
  EXPECT_EQ(d.addFileFolder(wide + "y"), 5005);
  EXPECT_EQ(d.entries().size(), 3u);
}

TEST(XmlRefDirs, FolderOfPathCutsAtTheLastSeparator) {
  EXPECT_EQ(folderOfPath("C:\\in\\t.xml"), "C:\\in");
  EXPECT_EQ(folderOfPath("/a/b/t.xml"), "/a/b");
  EXPECT_EQ(folderOfPath("a\\b/c"), "a");  // a backslash wins over a later slash
  EXPECT_EQ(folderOfPath("t.xml"), "");
}

}  // namespace
}  // namespace brix::gpki
