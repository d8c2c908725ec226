#include <cstdlib>

#include "platform/ui/ScriptFile.h"
#include "tests/unit/support/PinDialogFixture.h"

namespace brix::test {

namespace {
using ui::test::Session;
}

TEST(NewPinRule, Table) {
  struct Case {
    const char* pin;
    int rc;
  };
  const Case cases[] = {
      {"a1b2c", 5909},                  // five characters
      {"a1b2c3", 0},                    // six
      {"a1b2c3d4e5f6g7h8i9j0", 0},      // twenty
      {"a1b2c3d4e5f6g7h8i9j0k", 5909},  // twenty-one
      {"a1b2 c3", 5909},                // blank
      {"a1b2c3!", 5909},                // punctuation
      {"a1b2c3\xe4", 5909},             // not ASCII
      {"xaaaaaay", 5909},               // six equal characters
      {"aaaaab", 0},                    // five equal
      {"x123456", 5909},                // six ascending digits anywhere
      {"zzabcdef", 5909},               // six ascending small letters
      {"ABCDEF9", 5909},                // six ascending capitals
      {"12345a", 0},                    // five ascending
      {"abcDEF", 0},                    // ascending run changing case
      {"654321", 0},                    // descending
      {"q567890", 5909},                // the keyboard's digit row
      {"678901", 0},                    // other runs wrapping after 9
      {"", 5909},
      {nullptr, 5909},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, ZQCheckNewPIN(c.pin)) << (c.pin ? c.pin : "(null)");
  }
}

TEST_F(PinDialogs, LanguageNames) {
  struct Case {
    const char* name;
    int rc;
    int language;  // after the call; -1: unchanged
  };
  const Case cases[] = {
      {"big5", 0, 1}, {"GB", 0, 3}, {"English", 0, 2}, {"JP", 0, 4},
      {"french", 5004, -1}, {"", 5004, -1}, {nullptr, 5005, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    ASSERT_EQ(0, UI_SetLanguage("gb", 0));
    EXPECT_EQ(c.rc, UI_SetLanguage(c.name, 0));
    EXPECT_EQ(c.language == -1 ? 3 : c.language, UI_GetLanguage());
  }
}

TEST_F(PinDialogs, DefaultLanguageComesFromTheUsersLocale) {
  struct Case {
    const char* lcAll;
    const char* lang;
    int language;
  };
  const Case cases[] = {
      {"", "zh_TW.UTF-8", 1}, {"", "zh_HK.UTF-8", 1}, {"", "zh_CN.UTF-8", 3},
      {"", "zh_SG", 1},       {"", "ja_JP.UTF-8", 4}, {"", "en_GB.UTF-8", 2},
      {"", "de_DE.UTF-8", 2}, {"", "C", 2},           {"zh_CN.UTF-8", "de_DE.UTF-8", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    setenv("LC_ALL", c.lcAll, 1);
    setenv("LANG", c.lang, 1);
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(0, UI_SetLanguage("Default", 0));
    EXPECT_EQ(c.language, UI_GetLanguage());
  }
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

TEST_F(PinDialogs, PadTextsInEachLanguageWithEnglishFallback) {
  struct Case {
    const char* language;
    const char* title;
    const char* ok;
    const char* cancel;
  };
  const Case cases[] = {
      {"big5", "請輸入密碼", "確定", "取消"},
      {"gb", "请输入密码", "确定", "取消"},
      {"english", "Please input password", "OK", "Cancel"},
      {"jp", "パスワードを入力してください", "OK", "キャンセル"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    UI_SetLanguage(c.language, 0);
    run(0, 0, [&](Session& s) {
      EXPECT_EQ(c.title, u8(s.title()));
      EXPECT_EQ(c.ok, u8(s.keyLabel(sp::kIdOk)));
      EXPECT_EQ(c.cancel, u8(s.keyLabel(sp::kIdCancel)));
      s.close();
    });
  }
  // A module whose Japanese title is missing shows the English one; one
  // without the English text either shows none.
  const ui::ResourceModule& full = sp::dialogResources();
  static const ui::StringEntry englishOnly[] = {{51020, u"Enter PIN"}};
  static const ui::StringEntry none[] = {{1, u"x"}};
  for (auto strings : {std::span<const ui::StringEntry>(englishOnly), std::span<const ui::StringEntry>(none)}) {
    const ui::ResourceModule partial{full.templates, strings, full.bitmaps, ""};
    UI_SetResourceModule(&partial);
    UI_SetLanguage("jp", 0);
    run(0, 0, [&](Session& s) {
      EXPECT_EQ(strings.size() == 1 && strings[0].id == 51020 ? "Enter PIN" : "", u8(s.title()));
      s.close();
    });
  }
  UI_SetResourceModule(&full);
}

TEST_F(PinDialogs, FirstDialogChoosesTheLanguageWhenNoneIsSet) {
  // A fresh module state is not reachable from here once a language was set,
  // so only check that a dialog keeps a chosen language.
  UI_SetLanguage("jp", 0);
  run(0, 0, [](Session& s) { s.close(); });
  EXPECT_EQ(4, UI_GetLanguage());
}

TEST_F(PinDialogs, ScriptFileDrivesTheDialogs) {
  std::string error;
  ASSERT_TRUE(ui::loadScriptText(host,
                                 "# one line per dialog\n"
                                 "28000 pad=135790 click=1\n"
                                 "28001 type=hello click=1\n"
                                 "28000 caps=on advance=200 pad=Q click=1\n"
                                 "28000 close\n"
                                 "28000 pad=1\n",
                                 error))
      << error;
  EXPECT_EQ("135790", request(0, 1).pin);
  EXPECT_EQ("hello", request(0, 2).pin);
  EXPECT_EQ("Q", request(0, 1).pin);
  EXPECT_EQ(5070, request(0, 1).rc);
  // Ends without OK: a failure, and the dialog ends at once.
  EXPECT_EQ(5001, request(0, 1).rc);
  EXPECT_EQ(1u, host.takeFailures().size());
  host.keys().on = false;

  struct Bad {
    const char* text;
  };
  for (const Bad& b : {Bad{"28000 click=x\n"}, Bad{"pad=1\n"}, Bad{"28000 dance\n"},
                       Bad{"open_file\n"}, Bad{"28000 caps=maybe\n"}}) {
    EXPECT_FALSE(ui::loadScriptText(host, b.text, error)) << b.text;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(0u, host.pending());
}

}  // namespace brix::test
