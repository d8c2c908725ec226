// The component's transaction windows: the remove/re-insert prompt, the PIN
// pads, the reader-keypad windows and the confirmation.
#include <cstdlib>
#include <cstring>

#include "platform/core/Wipe.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"
#include "token/ZQDetect.h"
#include "webatm_component/CardAccess.h"
#include "webatm_component/TransactionDialogs.h"
#include "webatm_component/TransactionPrompts.h"

namespace brix::webatm {
namespace {

// Maps each prompt onto the component's dialog functions. It keeps no state, so the one instance
// from defaultTransactionPrompts serves every caller.
class ComponentPrompts final : public TransactionPrompts {
 public:
  int removeAndInsert(const char* reader, std::uint32_t times, std::uint32_t flags) override {
    return ZQCrypto_DetectRemoveAndInsert("", reader, times, flags);
  }

  int askPin(bool countdown, std::string& pin) override {
    // The procedure and the maximum length are library-wide settings. The 12-character limit is
    // set only with the countdown, so a pad without it keeps whatever limit was set last.
    UI_SetPasswdDlgProc(countdown ? PasswdDlg_Count : PasswdDlg_NoCount);
    if (countdown) UI_SetPasswdMaxLength(12);
    char* entered = nullptr;
    const int rc = UI_PasswdDlg(0, 0, &entered);
    if (rc == 0 && entered != nullptr) pin.assign(entered);
    // The entered buffer is zeroed before it is freed, whether or not the PIN was taken.
    if (entered != nullptr) secureZero(entered, std::strlen(entered));
    std::free(entered);
    return rc;
  }

  void startKeypadWindow(const std::u16string& title) override {
    ReaderPinPadWindow::process().start(title, browserOwner(g_wszBrowserName));
  }
  void endKeypadWindow() override { ReaderPinPadWindow::process().operationEnd(); }

  int confirmTransaction(const char* reader, const std::u16string& message) override {
    const int rc = ZQTACConfirm(reader, message);
    // Only -1 is turned into 5001, so callers never see -1; every other code passes through.
    if (rc != -1) return rc;
    // Nothing confirmed when the window cannot be shown.
    ZQLOG(ZQLOG_ERROR, "the transaction confirmation cannot be shown");
    return 5001;
  }

  void keypadPrompt(const std::u16string& title) override { ZQReaderPinPadPrompt(title); }
};

}  // namespace

TransactionPrompts& defaultTransactionPrompts() {
  static ComponentPrompts prompts;
  return prompts;
}

}  // namespace brix::webatm
