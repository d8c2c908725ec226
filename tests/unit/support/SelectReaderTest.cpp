/*
 * Exercises the reader-selection dialog through UI_SelectReaderDlg. Each test queues a script on
 * the fixture's host that reads and drives the dialog session, then calls the dialog through pick,
 * which turns the result into a Picked value. The queued script has to be in place before the
 * call: with nothing queued the dialog cannot be shown and the call returns 5001. The tests cover
 * preselection by prefix, the user's choice and cancel, script-file choices, argument checks, the
 * big5 texts and a replacement procedure set with UI_SetSelectReaderDlgProc.
 */
#include <cstring>

#include "platform/ui/ScriptFile.h"
#include "tests/unit/support/ChoiceDialogFixture.h"

namespace brix::test {

namespace {

constexpr int kCombo = sp::kIdReaderList;
// NUL-separated names ending in an empty name; the literal's own terminator supplies the last NUL.
// Sorted ignoring case, they run acs acr 00, ACS ACR 01, Gemalto PC Twin 00, Zeta Reader 00.
constexpr char kReaders[] = "Zeta Reader 00\0ACS ACR 01\0acs acr 00\0Gemalto PC Twin 00\0";

// set tells a call that handed back no string (cancel) apart from one that handed back an empty
// name.
struct Picked {
  int rc;
  std::string reader;
  bool set;
};

using SelectReader = ChoiceDialogs;

Picked pick(const char* list, const char* preferred) {
  char* reader = nullptr;
  // Braced initialisers run left to right, so the dialog call fills reader before the next two
  // fields read it; the copy is taken before std::free releases the string.
  Picked p{UI_SelectReaderDlg(list, preferred, 0, &reader), reader != nullptr ? reader : "", reader != nullptr};
  std::free(reader);
  return p;
}

// Example: "ACS" matches both ACS entries ignoring case, and sorted index 0, acs acr 00, is
// preselected ahead of ACS ACR 01.
TEST_F(SelectReader, PreselectsByPrefixInSortedOrder) {
  struct Case {
    const char* preferred;
    int index;
    const char* name;
  };
  const Case cases[] = {
      {"ACS", 0, "acs acr 00"},       // first of the sorted entries with the prefix, any case
      {"acs acr 01", 1, "ACS ACR 01"},
      {"gemalto", 2, "Gemalto PC Twin 00"},
      {"Omni", 0, "acs acr 00"},       // no match: the first entry
      {"", 0, "acs acr 00"},
      {nullptr, 0, "acs acr 00"},
  };
  for (const Case& k : cases) {
    host.queue(sp::kSelectReaderTemplate, [&](Session& s) {
      EXPECT_EQ(u"Please select a reader", s.title());
      EXPECT_EQ(u"Reader", s.text(sp::kIdReaderLabel));
      const std::vector<std::u16string> sorted = {u"acs acr 00", u"ACS ACR 01", u"Gemalto PC Twin 00",
                                                  u"Zeta Reader 00"};
      EXPECT_EQ(sorted, s.items(kCombo));
      EXPECT_EQ(k.index, s.chosen(kCombo)) << (k.preferred ? k.preferred : "null");
      EXPECT_TRUE(s.topmost());
      s.click(sp::kIdOk);
    });
    const Picked p = pick(kReaders, k.preferred);
    EXPECT_EQ(0, p.rc);
    EXPECT_EQ(k.name, p.reader);
  }
}

TEST_F(SelectReader, UserChoiceAndCancel) {
  host.queue(sp::kSelectReaderTemplate, [](Session& s) {
    // Sorted index 3 is Zeta Reader 00, which replaces the preselected ACS entry.
    EXPECT_TRUE(s.choose(kCombo, 3));
    s.click(sp::kIdOk);
  });
  EXPECT_EQ("Zeta Reader 00", pick(kReaders, "ACS").reader);

  host.queue(sp::kSelectReaderTemplate, [](Session& s) { s.click(sp::kIdCancel); });
  const Picked p = pick(kReaders, nullptr);
  EXPECT_EQ(5070, p.rc);
  // A cancel hands back no string at all, not an empty one.
  EXPECT_FALSE(p.set);
}

// A script file picks an entry in the list's sorted order; an entry past the
// end or a control that is no drop-down is a failure of the script.
TEST_F(SelectReader, ScriptFileChoosesAnEntry) {
  std::string error;
  // The first line picks sorted index 2 (Gemalto) even though "Zeta" is preferred; the second asks
  // for index 4 of a four-entry list, so the second call fails with 5001 and the host records a
  // failure.
  ASSERT_TRUE(ui::loadScriptText(host, "29500 choose=6000:2 click=1\n29500 choose=6000:4 click=1\n", error))
      << error;
  EXPECT_EQ("Gemalto PC Twin 00", pick(kReaders, "Zeta").reader);
  EXPECT_EQ(5001, pick(kReaders, nullptr).rc);
  EXPECT_FALSE(host.takeFailures().empty());
  for (const char* bad : {"29500 choose=6000\n", "29500 choose=6000:x\n", "29500 choose=:1\n",
                          "29500 choose=6000:-1\n"}) {
    EXPECT_FALSE(ui::loadScriptText(host, bad, error)) << bad;
  }
}

TEST_F(SelectReader, EmptyOrMissingArgumentsAskNobody) {
  // An empty first name makes the list count as empty even though names follow it.
  EXPECT_EQ(5005, pick("\0Reader after an empty name\0", nullptr).rc);
  EXPECT_EQ(5005, pick(nullptr, nullptr).rc);
  EXPECT_EQ(5005, UI_SelectReaderDlg(kReaders, nullptr, 0, nullptr));
  EXPECT_EQ(5001, pick(kReaders, nullptr).rc);  // no script: cannot be shown
}

TEST_F(SelectReader, Languages) {
  UI_SetLanguage("big5", 0);
  host.queue(sp::kSelectReaderTemplate, [](Session& s) {
    EXPECT_EQ(u"請選擇讀卡機", s.title());
    EXPECT_EQ(u"讀卡機", s.text(sp::kIdReaderLabel));
    EXPECT_EQ(u"確定", s.text(sp::kIdOk));
    s.close();
  });
  EXPECT_EQ(5070, pick(kReaders, nullptr).rc);
}

// Returns a strdup copy of preferred, so pick's std::free releases memory from the matching
// allocator.
int readerReplacement(const char*, const char* preferred, int, char** reader) {
  *reader = strdup(preferred);
  return 0;
}

TEST_F(SelectReader, Replacement) {
  UI_SetSelectReaderDlgProc(readerReplacement);
  EXPECT_EQ("mine", pick(kReaders, "mine").reader);
  UI_SetSelectReaderDlgProc(nullptr);
}

}  // namespace

}  // namespace brix::test
