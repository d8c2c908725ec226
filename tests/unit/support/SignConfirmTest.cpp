/*
 * Exercises the sign-confirmation dialog UI_SignConfirmDlg along with its certificate list, the
 * sign text set through UI_SetSignData and UI_SetSignDataHtml, the HTML viewer, the details dialog
 * and a replacement procedure. Most tests build the fixture's three certificates and call confirm
 * with a script that inspects and drives the session; confirm hands back the return code and the
 * chosen certificate indexes. State that outlives one confirmation is read through
 * sp::signConfirmMemory: the sort column and direction, the column widths, and any pending sign
 * text or HTML flag. FakeEngine implements sp::BrowserEngine with results set per case, and its
 * view records what it is given.
 */
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/ZQHtmlViewer.h"
#include "tests/unit/support/ChoiceDialogFixture.h"

namespace brix::test {

namespace {

constexpr int kList = sp::kIdCertList;
constexpr int kView = sp::kIdSignText;

// The list's rows as certificate indexes, read from the owner column.
std::vector<std::string> owners(Session& s) {
  std::vector<std::string> out;
  for (int r = 0; r < s.rowCount(kList); ++r) out.push_back(u8(s.cell(kList, r, 0)));
  return out;
}

using SignConfirm = ChoiceDialogs;

TEST_F(SignConfirm, DefaultColumnsFirstRowSelectedAndSecondChosen) {
  // In list order the certificates are Carol (0), alice (1) and Bob (2), which is how later rows
  // map back to indexes.
  CertSet certs = threeCerts();
  // Mode 1 allows a single selection; mode 2 is the multi-select mode tested further down.
  const Chosen c = confirm(&certs.list, 1, [](Session& s) {
    EXPECT_EQ(u"Sign messages", s.title());
    const std::vector<Session::ListColumn> expected = {
        {u"Owner", 210}, {u"Not Before", 80}, {u"Not After", 80}, {u"Issuer", 80}};
    EXPECT_EQ(expected, s.columns(kList));
    EXPECT_EQ((std::vector<std::string>{"Carol", "alice", "Bob"}), owners(s));
    EXPECT_EQ(u"2026/06/30", s.cell(kList, 1, 2));
    EXPECT_EQ(std::vector<int>{0}, s.selectedRows(kList));
    EXPECT_EQ(kList, s.focus());
    EXPECT_TRUE(s.topmost());
    // Row 1 is alice, so the chosen index is 1.
    EXPECT_TRUE(s.selectRow(kList, 1));
    s.click(sp::kIdOk);
  });
  EXPECT_EQ(0, c.rc);
  EXPECT_EQ(std::vector<int>{1}, c.indexes);
}

TEST_F(SignConfirm, CallerColumnsKindsAndWidths) {
  CertSet certs = threeCerts();
  // Kind 9 is out of range: the column shows its own number's kind (1).
  const int kinds[] = {4, 9, 5};
  // A width of 0 or -1 falls back to the default widths shown in the first test (210 for the first
  // column, 80 after it); 50 is used as given. Kinds 4 and 5 give Serial Number and Email.
  const int widths[] = {0, 50, -1};
  certs.list.columnCount = 3;
  certs.list.columnKinds = kinds;
  certs.list.columnWidths = widths;
  const Chosen c = confirm(&certs.list, 1, [](Session& s) {
    const std::vector<Session::ListColumn> expected = {{u"Serial Number", 210}, {u"Not Before", 50}, {u"Email", 80}};
    EXPECT_EQ(expected, s.columns(kList));
    EXPECT_EQ(u"0A", s.cell(kList, 0, 0));
    EXPECT_EQ(u"2024/03/01", s.cell(kList, 0, 1));
    EXPECT_EQ(u"bob@example.test", s.cell(kList, 2, 2));
    s.click(sp::kIdCancel);
  });
  EXPECT_EQ(5070, c.rc);
  EXPECT_TRUE(c.indexes.empty());
}

TEST_F(SignConfirm, SortTogglesAndIsKeptWithWidthsForTheNextConfirmation) {
  CertSet certs = threeCerts();
  Chosen c = confirm(&certs.list, 1, [](Session& s) {
    s.clickColumn(kList, 2);  // Not After, ascending
    EXPECT_EQ((std::vector<std::string>{"alice", "Carol", "Bob"}), owners(s));
    s.clickColumn(kList, 2);  // descending
    EXPECT_EQ((std::vector<std::string>{"Bob", "Carol", "alice"}), owners(s));
    // The 300 drag is remembered, but the 401 drag is not: the second remembered width stays 80.
    s.dragColumn(kList, 0, 300);
    s.dragColumn(kList, 1, 401);  // too wide to be kept
    s.selectRow(kList, 0);
    s.click(sp::kIdOk);
  });
  // After the descending sort, row 0 is Bob, and his certificate index 2 is reported rather than
  // the row number.
  EXPECT_EQ(std::vector<int>{2}, c.indexes);  // Bob, in list order
  const sp::SignConfirmMemory kept = sp::signConfirmMemory();
  EXPECT_EQ(2, kept.sortColumn);
  EXPECT_EQ(0, kept.sortAscending);
  EXPECT_EQ((std::array<int, 6>{300, 80, 80, 80, 80, 80}), std::to_array(kept.widths));

  // The second confirmation opens with the remembered descending Not After order and the 300
  // width.
  c = confirm(&certs.list, 1, [](Session& s) {
    EXPECT_EQ((std::vector<std::string>{"Bob", "Carol", "alice"}), owners(s));
    EXPECT_EQ(300, s.columns(kList)[0].width);
    EXPECT_EQ(80, s.columns(kList)[1].width);
    s.clickColumn(kList, 0);  // a new column starts ascending
    EXPECT_EQ((std::vector<std::string>{"alice", "Bob", "Carol"}), owners(s));
    s.click(sp::kIdCancel);
  });
  EXPECT_EQ(5070, c.rc);
  // A cancelled confirmation still stores the sort it ended with: column 0, ascending.
  EXPECT_EQ(0, sp::signConfirmMemory().sortColumn);
  EXPECT_EQ(1, sp::signConfirmMemory().sortAscending);
}

TEST_F(SignConfirm, CompareOrdersNamesCaseInsensitivelyWithMissingFirst) {
  CertSet certs({{u"abc", u"Root", u"2024/01/01", u"2025", u"", u""},
                 {u"ABC", u"root x", u"2024/01/02", u"2025", u"", u""},
                 {u"abcd", u"ROOT", u"2023/12/31", u"2025", u"", u""}});
  std::vector<const char16_t*> subjects = {u"abc", u"ABC", u"abcd", nullptr};
  std::vector<const char16_t*> none(4, nullptr);
  // Column 0 comparisons read certs.list.subjects rather than the row texts, so changing the
  // vector inside the dialog below changes the results.
  certs.list.subjects = subjects.data();
  certs.list.count = 3;
  struct Case {
    std::intptr_t a, b, sort;
    int sign;
  };
  const Case cases[] = {
      {0, 1, 0, 0},           // differ in case only
      {0, 2, 0, -1},          // a beginning sorts first
      {2, 0, 0, 1},           //
      {0, 2, 0x1000, 1},      // descending
      {0, 1, 3, -1},          // issuers: "Root" is the beginning of "root x"
      {0, 2, 3, 0},           //
      {0, 1, 1, -1},          // valid-from over the whole text
      {2, 0, 1, -1},          //
      {0, 1, 2, 0},           // same valid-to
      {0, 1, 4, 0},           // no order on other columns
      {0, 5, 0, 0},           // not a certificate of the list
  };
  // The comparisons run inside the script because outside an open dialog the compare returns 0, as
  // the last check shows.
  confirm(&certs.list, 1, [&](Session& s) {
    for (const Case& k : cases) {
      const int r = ZQCertListCompare(k.a, k.b, k.sort);
      // (r > 0) - (r < 0) reduces the result to -1, 0 or 1, so only its sign is checked.
      EXPECT_EQ(k.sign, (r > 0) - (r < 0)) << k.a << " " << k.b << " sort " << k.sort;
    }
    // A missing name comes before any name; two missing ones are equal.
    subjects[0] = nullptr;
    EXPECT_LT(ZQCertListCompare(0, 1, 0), 0);
    EXPECT_GT(ZQCertListCompare(1, 0, 0), 0);
    certs.list.subjects = none.data();
    EXPECT_EQ(0, ZQCertListCompare(0, 1, 0));
    s.click(sp::kIdCancel);
  });
  EXPECT_EQ(0, ZQCertListCompare(0, 2, 0));  // no list open
}

TEST_F(SignConfirm, NothingChosenIsAFailureNotIndexMinusOne) {
  CertSet certs = threeCerts();
  Chosen c = confirm(&certs.list, 1, [](Session& s) {
    // With every row cleared, nothing is selected, so OK gives 5001 rather than an index; the same
    // holds in mode 2.
    s.clearRows(kList);
    s.click(sp::kIdOk);
  });
  EXPECT_EQ(5001, c.rc);
  EXPECT_TRUE(c.indexes.empty());
  c = confirm(&certs.list, 2, [](Session& s) {
    s.clearRows(kList);
    s.click(sp::kIdOk);
  });
  EXPECT_EQ(5001, c.rc);
  EXPECT_TRUE(c.indexes.empty());
}

TEST_F(SignConfirm, ArgumentsAndAMissingDialog) {
  CertSet certs = threeCerts();
  CertSet empty({});
  EXPECT_EQ(5005, confirmQueued(&empty.list, 1).rc);
  EXPECT_EQ(5005, confirmQueued(nullptr, 1).rc);
  int* indexes = nullptr;
  // An out-pointer for the indexes without one for the count is rejected before any dialog.
  EXPECT_EQ(5005, UI_SignConfirmDlg(&certs.list, 1, 0, &indexes, nullptr));
  EXPECT_EQ(5001, confirmQueued(&certs.list, 1).rc);  // no script: the dialog cannot be shown
}

TEST_F(SignConfirm, MultiSelectReturnsIndexesInListOrder) {
  CertSet certs = threeCerts();
  // Sorting by owner shows alice, Bob, Carol, so selecting all three returns their certificate
  // indexes 1, 2, 0 in that shown order. The view-text button is hidden in this mode.
  const Chosen c = confirm(&certs.list, 2, [](Session& s) {
    EXPECT_TRUE(s.multiSelect(kList));
    EXPECT_FALSE(s.visible(sp::kIdViewText));
    s.clickColumn(kList, 0);  // alice, Bob, Carol
    for (int r = 0; r < 3; ++r) s.selectRow(kList, r, true);
    s.click(sp::kIdOk);
  });
  EXPECT_EQ(0, c.rc);
  EXPECT_EQ((std::vector<int>{1, 2, 0}), c.indexes);
}

// A call sets its sign text and then asks for its confirmation; another
// page's call may set and show its own in between. Each confirmation shows
// the text of the call that asked for it.
TEST_F(SignConfirm, EachCallsConfirmationShowsItsOwnSignText) {
  CertSet certs = threeCerts();
  const std::u16string mine = u"Pay 100 to Alice";
  const std::u16string theirs = u"Pay 999 to Mallory";
  EXPECT_EQ(0, UI_SetSignData(mine.c_str(), static_cast<int>(mine.size())));
  // join makes the other thread's whole set-and-confirm happen between this thread's set and its
  // own confirm.
  std::thread other([&] {
    EXPECT_EQ(0, UI_SetSignData(theirs.c_str(), static_cast<int>(theirs.size())));
    confirm(&certs.list, 1, [&](Session& s) {
      EXPECT_EQ(theirs, s.text(kView));
      s.click(sp::kIdCancel);
    });
  });
  other.join();
  confirm(&certs.list, 1, [&](Session& s) {
    EXPECT_EQ(mine, s.text(kView));
    EXPECT_EQ(std::optional<bool>(true), s.enableNotice(kView));
    s.click(sp::kIdCancel);
  });
  // Once shown, the text is released.
  EXPECT_FALSE(sp::signConfirmMemory().hasText);
}

TEST_F(SignConfirm, SignTextEmptyVersusNone) {
  CertSet certs = threeCerts();
  struct Case {
    const char16_t* text;
    int length;
    std::optional<bool> notice;
    std::u16string shown;
  };
  // Length 7 cuts the first text to "Pay 100". An empty text still gives the notice, while a null
  // text is refused with 5005 and gives none.
  const Case cases[] = {
      {u"Pay 100 to account 12", 7, true, u"Pay 100"},
      {u"", 0, true, u""},
      {nullptr, 0, false, u""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(k.text == nullptr ? 5005 : 0, UI_SetSignData(k.text, k.length));
    confirm(&certs.list, 1, [&](Session& s) {
      EXPECT_EQ(k.notice, s.enableNotice(kView));
      EXPECT_EQ(k.shown, s.text(kView));
      EXPECT_TRUE(s.visible(kView));
      EXPECT_TRUE(s.readOnly(kView));
      const std::optional<ui::Font> font = s.font(kView);
      ASSERT_TRUE(font.has_value());
      EXPECT_EQ(u"Arial", font->face);
      EXPECT_EQ(16, font->height);
      EXPECT_EQ(700, font->weight);
      const ui::Rect client = s.clientRect();
      // The view is placed at 25% and 12% of the client size, 70% wide and 36% high; for a 400 by
      // 300 client area that is {100, 36, 280, 108}.
      EXPECT_EQ((ui::Rect{client.w * 25 / 100, client.h * 12 / 100, client.w * 70 / 100, client.h * 36 / 100}),
                s.itemRect(kView));
      s.click(sp::kIdCancel);
    });
    EXPECT_FALSE(sp::signConfirmMemory().hasText) << "shown once, then released";
  }
}

// An engine whose embedding and page writes the test controls.
class FakeEngine final : public sp::BrowserEngine {
 public:
  // Each call writes into the owning engine, and the destructor counts closes, so a test can check
  // that the view is destroyed along with its dialog.
  struct View final : sp::BrowserView {
    explicit View(FakeEngine& e) : engine(e) {}
    int writeHtml(std::u16string_view html) override {
      engine.written = html;
      return engine.writeResult;
    }
    int navigate(std::u16string_view url) override {
      engine.navigated = url;
      return engine.navigateResult;
    }
    void resize(int w, int h) override { engine.size = {w, h}; }
    ~View() override { ++engine.closed; }
    FakeEngine& engine;
  };
  // A view is created only when embedResult is 0; any other result leaves the view empty and is
  // returned unchanged.
  int embed(ui::Dialog&, int, std::unique_ptr<sp::BrowserView>& view) override {
    if (embedResult == 0) view = std::make_unique<View>(*this);
    return embedResult;
  }
  int embedResult = 0;
  int writeResult = 0;
  int navigateResult = 0;
  std::u16string written, navigated;
  std::pair<int, int> size{};
  int closed = 0;
};

TEST_F(SignConfirm, HtmlTextShownAsSourceWithoutBrowserAndFlagResetAfterwards) {
  CertSet certs = threeCerts();
  const std::u16string page = u"<b>Pay</b> 100";
  // Flag 0x1000 leaves html off, while 0x2000 turns it on even with a null text (see the next
  // test).
  UI_SetSignDataHtml(0x1000, nullptr, 0);
  EXPECT_FALSE(sp::signConfirmMemory().html);
  UI_SetSignData(page.c_str(), static_cast<int>(page.size()));
  UI_SetSignDataHtml(0x2000, page.c_str(), static_cast<int>(page.size()));
  confirm(&certs.list, 1, [&](Session& s) {
    EXPECT_EQ(page, s.text(kView));  // never hidden
    EXPECT_EQ(std::optional<bool>(true), s.enableNotice(kView));
    s.click(sp::kIdCancel);
  });
  // The confirmation clears the html flag, so the next one with an engine set shows plain text and
  // writes nothing to the browser.
  EXPECT_FALSE(sp::signConfirmMemory().html);
  UI_SetSignData(page.c_str(), static_cast<int>(page.size()));
  FakeEngine engine;
  sp::setBrowserEngine(&engine);
  confirm(&certs.list, 1, [&](Session& s) {
    EXPECT_EQ(page, s.text(kView));  // plain text in the text view
    s.click(sp::kIdCancel);
  });
  EXPECT_TRUE(engine.written.empty());
  sp::setBrowserEngine(nullptr);
}

TEST_F(SignConfirm, BrowserEngineResults) {
  CertSet certs = threeCerts();
  const std::u16string page = u"<p>Sign</p>";
  struct Case {
    int embed;
    int write;
    bool inBrowser;  // else the source in the text view
  };
  // An embed result of 0 shows the page in the browser even when writing fails with -1; any
  // nonzero embed result leaves the source in the text view.
  const Case cases[] = {{0, 0, true}, {0, -1, true}, {-1, 0, false}, {-2, 0, false}, {-3, 0, false}, {-4, 0, false}};
  for (const Case& k : cases) {
    FakeEngine engine;
    engine.embedResult = k.embed;
    engine.writeResult = k.write;
    sp::setBrowserEngine(&engine);
    UI_SetSignData(page.c_str(), static_cast<int>(page.size()));
    UI_SetSignDataHtml(0x2000, nullptr, 0);
    const Chosen c = confirm(&certs.list, 1, [&](Session& s) {
      EXPECT_TRUE(s.visible(kView)) << k.embed;
      // A browser that could not be embedded leaves the page as source.
      EXPECT_EQ(k.inBrowser ? u"" : page, s.text(kView)) << k.embed;
      s.click(sp::kIdOk);
    });
    EXPECT_EQ(0, c.rc) << "the confirmation works whatever the browser answers";
    EXPECT_EQ(k.embed == 0 ? page : u"", engine.written);
    // The view is destroyed exactly once, and only when it was embedded.
    EXPECT_EQ(k.embed == 0 ? 1 : 0, engine.closed) << "the view goes with the dialog";
    sp::setBrowserEngine(nullptr);
  }
}

TEST_F(SignConfirm, ViewerWritesOrNavigatesByMode) {
  struct Case {
    int embed;
    int mode;
    bool shown;
    const char16_t* written;
    const char16_t* navigated;
  };
  // Mode 1 writes the text as HTML; modes 2 and 0 navigate to it. A failed embed hides the view,
  // and the viewer returns null.
  const Case cases[] = {
      {0, 1, true, u"<i>x</i>", u""},
      {0, 2, true, u"", u"<i>x</i>"},
      {0, 0, true, u"", u"<i>x</i>"},
      {-2, 1, false, u"", u""},
      {-4, 2, false, u"", u""},
  };
  for (const Case& k : cases) {
    FakeEngine engine;
    engine.embedResult = k.embed;
    sp::setBrowserEngine(&engine);
    // Passed as runModal's last argument, it carries the case in and brings back whether a viewer
    // was created.
    struct Run {
      const Case* k;
      bool view = false;
    } run{&k};
    host.queue(sp::kSignConfirmTemplate, [&](Session& s) {
      EXPECT_EQ(k.shown, s.visible(kView)) << k.embed;
      EXPECT_EQ((ui::Rect{5, 6, 70, 80}), s.itemRect(kView));
      s.close();
    });
    ui::host().runModal(sp::dialogResources(), sp::kSignConfirmTemplate,
                        [](ui::Dialog& d, const ui::Message& m) -> std::intptr_t {
                          if (m.code == ui::MsgCode::Init) {
                            // The Init message carries runModal's last argument in m.l, so it is
                            // cast back to Run here.
                            Run& r = *reinterpret_cast<Run*>(m.l);
                            r.view = sp::ZQShowHtmlViewer(d, kView, ui::Rect{5, 6, 70, 80}, u"<i>x</i>", r.k->mode) != nullptr;
                          }
                          // The script's close arrives as a Close message, and ending the dialog
                          // here lets runModal return.
                          if (m.code == ui::MsgCode::Close) d.end(0);
                          return 0;
                        },
                        0, &run);
    EXPECT_EQ(k.shown, run.view);
    EXPECT_EQ(k.written, engine.written);
    EXPECT_EQ(k.navigated, engine.navigated);
    // resize receives the rectangle's last two fields, 70 and 80; when no view was made, size
    // stays at its default.
    EXPECT_EQ(k.shown ? std::make_pair(70, 80) : std::make_pair(0, 0), engine.size);
    sp::setBrowserEngine(nullptr);
  }
}

TEST_F(SignConfirm, DetailsShowSixRowsAndFollowResizing) {
  CertSet certs = threeCerts();
  // This is queued for the details template, which opens when row 1 (alice) is activated inside
  // the confirmation below.
  host.queue(sp::kCertInfoTemplate, [](Session& s) {
    EXPECT_EQ(u"Certificate Properties", s.title());
    const int width = s.itemRect(kList).w;
    const std::vector<Session::ListColumn> columns = {{u"Property", 75}, {u"Value", width - 75}};
    EXPECT_EQ(columns, s.columns(kList));
    const std::vector<std::pair<std::u16string, std::u16string>> rows = {
        {u"Issuer", u"Root A"},          {u"Owner", u"alice"},           {u"Not Before", u"2025/01/01"},
        {u"Not After", u"2026/06/30"},   {u"Email", u"alice@example.test"}, {u"Serial Number", u"0B"}};
    ASSERT_EQ(6, s.rowCount(kList));
    for (int r = 0; r < 6; ++r) {
      EXPECT_EQ(rows[static_cast<std::size_t>(r)].first, s.cell(kList, r, 0));
      EXPECT_EQ(rows[static_cast<std::size_t>(r)].second, s.cell(kList, r, 1));
    }
    s.resize(600, 200);
    EXPECT_EQ((ui::Rect{0, 0, 600, 200}), s.itemRect(kList));
    // The value column takes the list width left after the 75-wide property column: 600 - 75 =
    // 525.
    EXPECT_EQ(525, s.columns(kList)[1].width);
    s.resize(1000, 700, ui::kSizeMaximised);  // only a restored size moves the list
    EXPECT_EQ((ui::Rect{0, 0, 600, 200}), s.itemRect(kList));
    EXPECT_EQ(525, s.columns(kList)[1].width);
    s.close();
  });
  const Chosen c = confirm(&certs.list, 1, [](Session& s) {
    s.activateRow(kList, 1);
    // Opening the details leaves the confirmation open.
    EXPECT_FALSE(s.ended());
    s.click(sp::kIdCancel);
  });
  EXPECT_EQ(5070, c.rc);
}

TEST_F(SignConfirm, ButtonsAndBackgroundArePainted) {
  CertSet certs = threeCerts();
  confirm(&certs.list, 1, [](Session& s) {
    EXPECT_EQ(u"ViewCert", s.keyLabel(sp::kIdViewCert));
    EXPECT_EQ(u"       Open", s.keyLabel(sp::kIdViewText));
    EXPECT_EQ(u"OK", s.keyLabel(sp::kIdOk));
    const std::vector<ui::DrawOp> ops = s.paint();
    // Painting gives one bitmap followed by the two captions, in that order.
    ASSERT_EQ(3u, ops.size());
    EXPECT_EQ(sp::kBmpConfirm, ops[0].bitmapId);
    EXPECT_EQ(u"Text", ops[1].text);
    EXPECT_EQ(u"Certificates", ops[2].text);
    s.click(sp::kIdCancel);
  });
  UI_SetLanguage("big5", 0);
  confirm(&certs.list, 1, [](Session& s) {
    EXPECT_EQ(u"簽章訊息", s.title());
    EXPECT_EQ(u"憑證持有人", s.columns(kList)[0].header);
    EXPECT_EQ(u"        檢視全文", s.keyLabel(sp::kIdViewText));
    s.click(sp::kIdCancel);
  });
}

int replacementCalls = 0;
// Answers with one malloc'd index equal to the flags it was given, so the returned indexes show
// which flags reached it.
int replacement(const UI_CertList*, int flags, int, int** indexes, int* count) {
  ++replacementCalls;
  *indexes = static_cast<int*>(std::malloc(sizeof(int)));
  **indexes = flags;
  *count = 1;
  return 0;
}

TEST_F(SignConfirm, ReplacementAnswersInsteadOfTheDialog) {
  CertSet certs = threeCerts();
  UI_SetSignConfirmDlgProc(replacement);
  // No script is queued; the call still succeeds because the replacement answers without any
  // dialog being shown.
  const Chosen c = confirmQueued(&certs.list, 1);
  UI_SetSignConfirmDlgProc(nullptr);
  EXPECT_EQ(1, replacementCalls);
  EXPECT_EQ(std::vector<int>{1}, c.indexes);
}

}  // namespace

}  // namespace brix::test
