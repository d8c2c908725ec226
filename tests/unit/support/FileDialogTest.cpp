/*
 * Tests ZQOpenFileDlg by installing a RecordingChooser as the process file chooser, which captures
 * each request and answers with a set path and outcome. The fixture installs the chooser in SetUp
 * and removes it in TearDown. A test without the fixture shows the call fails when no chooser is
 * installed. Other tests cover the type list built from the caption and extension, the buffer
 * limits, and ZQGetFileVersion reading a version text attached to a module.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/Utf16.h"
#include "platform/ui/FileChooser.h"
#include "platform/ui/ModuleVersion.h"
#include "support/ZQFileDialog.h"
#include "support/ZQFileVersion.h"

namespace ui = brix::ui;

namespace {

// Records the request and answers as configured.
class RecordingChooser : public ui::FileChooser {
 public:
  // By default the chooser reports answer as chosen. Tests switch outcome and answer per case.
  ui::OpenFileOutcome outcome = ui::OpenFileOutcome::Chosen;
  std::u16string answer = u"/home/user/證書/my.pfx";
  std::vector<ui::OpenFileRequest> seen;

  ui::OpenFileOutcome openFile(const ui::OpenFileRequest& request, std::u16string& path) override {
    // Requests are kept so a test can check that exactly one was made, or none when the arguments
    // are refused first.
    seen.push_back(request);
    // path is filled even for Cancelled and Failed. The tests then check that the caller's buffer
    // stays zero.
    path = answer;
    return outcome;
  }
};

class FileDialog : public ::testing::Test {
 protected:
  // setFileChooser keeps the pointer, so the chooser must stay alive until TearDown clears it.
  void SetUp() override { ui::setFileChooser(&chooser); }
  void TearDown() override { ui::setFileChooser(nullptr); }
  RecordingChooser chooser;
  // The buffer holds 64 characters, so a path of at most 63 fits with its terminator.
  char16_t buffer[64] = {};
};

std::string u8(const std::u16string& s) { return brix::utf16ToUtf8(s); }

}  // namespace

TEST_F(FileDialog, RequestCarriesTypeListTitleFolderAndFlags) {
  struct Case {
    const char16_t* extension;
    const char* caption;
    const char* pattern;
  };
  const Case cases[] = {
      {u"pfx", "個人資訊交換(*.pfx)", "*.pfx"},
      {u"*.cer;*.crt", "個人資訊交換(*.cer;*.crt)", "*.cer;*.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    chooser.seen.clear();
    // The arguments are, in order: owner, title, initial folder, result buffer and its size in
    // characters, extension, and type caption.
    ASSERT_EQ(0, ZQOpenFileDlg(7, u"請選擇憑證PFX檔", u"/tmp", buffer, 64, c.extension, u"個人資訊交換"));
    ASSERT_EQ(1u, chooser.seen.size());
    const ui::OpenFileRequest& r = chooser.seen[0];
    EXPECT_EQ(7u, r.owner);
    EXPECT_EQ("請選擇憑證PFX檔", u8(r.title));
    EXPECT_EQ("/tmp", u8(r.initialFolder));
    ASSERT_EQ(2u, r.filters.size());
    // A bare extension becomes *.pfx, while one that already holds a pattern is used unchanged.
    // The caption gets the pattern appended in parentheses.
    EXPECT_EQ(c.caption, u8(r.filters[0].caption));
    EXPECT_EQ(c.pattern, u8(r.filters[0].pattern));
    EXPECT_EQ("所有檔案(*.*)", u8(r.filters[1].caption));
    EXPECT_EQ("*.*", u8(r.filters[1].pattern));
    EXPECT_EQ(1u, r.filterIndex);
    EXPECT_EQ(c.extension, r.defaultExtension);
    EXPECT_EQ(0x280402u, r.flags);
  }
  // Both cases copy the same chooser answer, so only the last one is checked.
  EXPECT_EQ(chooser.answer, std::u16string(buffer));
}

TEST_F(FileDialog, OutcomesAndBadArguments) {
  struct Case {
    const char* name;
    ui::OpenFileOutcome outcome;
    std::u16string answer;
    int bufferChars;
    const char16_t* extension;
    int expected;
    bool asked;
  };
  const std::u16string longCaption(100, u'x');
  const Case cases[] = {
      {"cancelled", ui::OpenFileOutcome::Cancelled, u"", 64, u"pfx", 5070, true},
      {"dialog failed", ui::OpenFileOutcome::Failed, u"", 64, u"pfx", 5001, true},
      {"path fills the buffer exactly", ui::OpenFileOutcome::Chosen, std::u16string(63, u'a'), 64, u"pfx", 0, true},
      {"path one longer than the buffer", ui::OpenFileOutcome::Chosen, std::u16string(64, u'a'), 64, u"pfx", 5001, true},
      {"no buffer room", ui::OpenFileOutcome::Chosen, u"/a", 0, u"pfx", 5001, false},
      {"no extension", ui::OpenFileOutcome::Chosen, u"/a", 64, nullptr, 5001, false},
  };
  // A 63-character path plus its terminator fills 64 slots exactly, while 64 characters would need
  // 65 and fails with 5001. A zero buffer size or a null extension fails before the chooser is
  // asked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chooser.seen.clear();
    chooser.outcome = c.outcome;
    chooser.answer = c.answer;
    // Clearing the buffer first lets a failed case show that nothing was written.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(c.expected, ZQOpenFileDlg(0, nullptr, nullptr, buffer, c.bufferChars, c.extension, u"Certificates"));
    EXPECT_EQ(c.asked, !chooser.seen.empty());
    if (c.expected == 0) {
      EXPECT_EQ(c.answer, std::u16string(buffer));
    } else {
      EXPECT_EQ(0, buffer[0]) << "the buffer is left alone";
    }
  }
}

TEST_F(FileDialog, TypeListLongerThanItsLimitIsRefusedUnasked) {
  // caption(*.x) NUL *.x NUL all-files NUL *.* NUL NUL + terminator: the
  // fixed part takes 26 characters, so a 103-character caption is one too many.
  const std::u16string fits(102, u'c');
  const std::u16string tooLong(103, u'c');
  EXPECT_EQ(0, ZQOpenFileDlg(0, nullptr, nullptr, buffer, 64, u"x", fits.c_str()));
  EXPECT_EQ(5001, ZQOpenFileDlg(0, nullptr, nullptr, buffer, 64, u"x", tooLong.c_str()));
  // Only the fitting call reached the chooser. The over-long type list was refused before asking.
  EXPECT_EQ(1u, chooser.seen.size());
}

TEST(FileDialogHost, WithoutAChooserTheDialogFails) {
  char16_t buffer[16] = {};
  // No chooser is installed outside the fixture, so the call returns 5001.
  EXPECT_EQ(5001, ZQOpenFileDlg(0, nullptr, nullptr, buffer, 16, u"pfx", u"PFX"));
}

TEST(FileVersion, CopiesTheWholeTextOrNothing) {
  // moduleContaining finds the module that holds a given address, here the module of the code
  // under test.
  const ui::ModuleHandle self = ui::moduleContaining(reinterpret_cast<const void*>(&ZQOpenFileDlg));
  ASSERT_NE(nullptr, self);
  ui::setModuleVersion(self, "1.0.19.1022");
  char out[16];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(0, ZQGetFileVersion(self, out, 12));  // 11 characters and the terminator
  EXPECT_STREQ("1.0.19.1022", out);
  std::memset(out, '#', sizeof out);
  // A buffer one character short fails with -1 and leaves out untouched, so there is no partial
  // copy.
  EXPECT_EQ(-1, ZQGetFileVersion(self, out, 11));
  EXPECT_EQ('#', out[0]);

  // Another module (the C library) has no text; a removed text is gone.
  const ui::ModuleHandle libc = ui::moduleContaining(reinterpret_cast<const void*>(&std::memset));
  ASSERT_NE(self, libc);
  EXPECT_EQ(-1, ZQGetFileVersion(libc, out, sizeof out));
  ui::setModuleVersion(self, "");
  EXPECT_EQ(-1, ZQGetFileVersion(self, out, sizeof out));
  EXPECT_EQ(-1, ZQGetFileVersion(nullptr, out, sizeof out));
}
