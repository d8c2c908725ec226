/*
 * Fixture for the PIN-dialog tests. SetUp points the dialog library at the built-in resources with
 * English texts and no length limit, and resets the headless host's scripts, failures and fake
 * Caps Lock state. TearDown requires that no script failed and that none was left unused. run
 * queues a script for the template a given choice shows and then calls request. request picks the
 * pad or the chosen dialog, copies the PIN, then wipes and frees the returned buffer.
 */
#pragma once
// Runs the PIN dialogs on the headless host with a script per dialog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "platform/ui/HeadlessHost.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"

namespace brix::test {

namespace ui = brix::ui;
namespace sp = brix::support;

struct PinResult {
  int rc;
  std::string pin;
  bool allocated;
};

class PinDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripted sessions exist only on the headless host.
    ASSERT_STREQ("headless", ui::host().name());
    UI_SetResourceModule(&sp::dialogResources());
    UI_SetLanguage("english", 0);
    UI_SetPasswdMaxLength(0);
    host.clearScripts();
    host.takeFailures();
    host.keys().on = false;
    host.keys().down = false;
  }
  void TearDown() override {
    EXPECT_TRUE(host.takeFailures().empty());
    EXPECT_EQ(0u, host.pending());
  }

  // Queues `script` for the template and runs the request.
  template <class Script>
  PinResult run(int flags, int choice, Script script) {
    // Choice 2 shows the password box, while 0 and 1 show the pad template.
    host.queue(choice == 2 ? sp::kPasswordTemplate : sp::kPadTemplate, script);
    return request(flags, choice);
  }
  PinResult request(int flags, int choice) {
    char* pin = nullptr;
    const int rc = choice == 0 ? UI_PasswdPadDlg(flags, &pin) : UI_PasswdDlg(flags, choice, &pin);
    // allocated records whether the library returned a buffer, since an empty PIN and no PIN both
    // read as an empty string.
    PinResult r{rc, pin != nullptr ? pin : "", pin != nullptr};
    if (pin != nullptr) {
      // The PIN is overwritten before free so it does not remain in released memory.
      brix::secureZero(pin, std::strlen(pin));
      std::free(pin);
    }
    return r;
  }

  ui::HeadlessHost& host = ui::headlessHost();
};

inline std::string u8(const std::u16string& s) { return brix::utf16ToUtf8(s); }

}  // namespace brix::test
