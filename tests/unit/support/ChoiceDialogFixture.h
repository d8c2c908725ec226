/*
 * Runs the sign-confirm dialog on the headless host, with a scripted answer queued for each dialog
 * it opens. CertSet turns plain rows into the UI_CertList the dialog reads, and `confirm` queues a
 * script and then opens the dialog. The chosen indexes come back as a plain vector. SetUp resets
 * language, resources, the sign-confirm memory and the host's scripts before each test, and
 * TearDown checks what the test left behind.
 */
#pragma once
// Runs the choice dialogs on the headless host with a script per dialog.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/Utf16.h"
#include "platform/ui/HeadlessHost.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "support/ZQSignConfirm.h"

namespace brix::test {

namespace ui = brix::ui;
namespace sp = brix::support;
using ui::test::Session;

// A certificate list that owns its texts. Rows: subject, issuer, from, to,
// then the six kind texts are derived (owner = subject, ...).
struct CertRow {
  std::u16string subject, issuer, from, to, serial, email;
};

class CertSet {
 public:
  // The pointer arrays are filled only after rows_ has taken the rows, so each one points into a
  // string this object owns. The list is therefore usable only while its CertSet lives.
  explicit CertSet(std::vector<CertRow> rows) : rows_(std::move(rows)) {
    for (const CertRow& r : rows_) {
      subjects_.push_back(r.subject.c_str());
      issuers_.push_back(r.issuer.c_str());
      from_.push_back(r.from.c_str());
      to_.push_back(r.to.c_str());
      serials_.push_back(r.serial.c_str());
      emails_.push_back(r.email.c_str());
    }
    list.count = static_cast<int>(rows_.size());
    list.subjects = subjects_.data();
    list.issuers = issuers_.data();
    list.validFrom = from_.data();
    list.validTo = to_.data();
    // kindTexts order: subject, valid-from, valid-to, issuer, serial, e-mail; entry 0 reuses the
    // subjects array.
    list.kindTexts[0] = subjects_.data();
    list.kindTexts[1] = from_.data();
    list.kindTexts[2] = to_.data();
    list.kindTexts[3] = issuers_.data();
    list.kindTexts[4] = serials_.data();
    list.kindTexts[5] = emails_.data();
  }
  UI_CertList list{};

 private:
  std::vector<CertRow> rows_;
  std::vector<const char16_t*> subjects_, issuers_, from_, to_, serials_, emails_;
};

inline CertSet threeCerts() {
  return CertSet({{u"Carol", u"Root B", u"2024/03/01", u"2027/01/01", u"0A", u"carol@example.test"},
                  {u"alice", u"Root A", u"2025/01/01", u"2026/06/30", u"0B", u"alice@example.test"},
                  {u"Bob", u"Root C", u"2023/07/15", u"2028/12/31", u"0C", u"bob@example.test"}});
}

struct Chosen {
  int rc;
  std::vector<int> indexes;
};

class ChoiceDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ("headless", ui::host().name());
    UI_SetResourceModule(&sp::dialogResources());
    UI_SetLanguage("english", 0);
    sp::resetSignConfirmMemory();
    host.clearScripts();
    host.takeFailures();
  }
  void TearDown() override {
    // Every test must use up each script it queued and cause no host failure.
    EXPECT_TRUE(host.takeFailures().empty());
    EXPECT_EQ(0u, host.pending());
  }

  template <class Script>
  Chosen confirm(const UI_CertList* list, int flags, Script script) {
    // Bit 2 of flags selects the multi-choice template, so the script is queued for the dialog
    // that will actually open.
    host.queue((flags & 2) != 0 ? sp::kSignConfirmMultiTemplate : sp::kSignConfirmTemplate, script);
    return confirmQueued(list, flags);
  }
  Chosen confirmQueued(const UI_CertList* list, int flags) {
    int* indexes = nullptr;
    int count = -1;
    // indexes stays null when nothing is chosen. Otherwise `count` entries are copied and the
    // array is released here with std::free.
    Chosen c{UI_SignConfirmDlg(list, flags, 0, &indexes, &count), {}};
    if (indexes != nullptr) {
      c.indexes.assign(indexes, indexes + count);
      std::free(indexes);
    }
    return c;
  }

  ui::HeadlessHost& host = ui::headlessHost();
};

inline std::string u8(const std::u16string& s) { return brix::utf16ToUtf8(s); }

}  // namespace brix::test
