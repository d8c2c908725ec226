// The component's transaction windows as far as this build has them: the
// remove/re-insert prompt and the PIN pad of the dialog library. The
// confirmation and reader-keypad windows are not in this build: the
// confirmation answers 5001 (it cannot be shown, so nothing is confirmed),
// the keypad windows show nothing and the reader's keypad works without them.
#include <cstdlib>
#include <cstring>

#include "platform/core/Wipe.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"
#include "token/ZQDetect.h"
#include "webatm_component/TransactionPrompts.h"

namespace brix::webatm {
namespace {

class ComponentPrompts final : public TransactionPrompts {
 public:
  int removeAndInsert(const char* reader, std::uint32_t times, std::uint32_t flags) override {
    return ZQCrypto_DetectRemoveAndInsert("", reader, times, flags);
  }

  int askPin(bool countdown, std::string& pin) override {
    if (countdown) UI_SetPasswdMaxLength(12);
    char* entered = nullptr;
    const int rc = UI_PasswdDlg(0, 0, &entered);
    if (rc == 0 && entered != nullptr) pin.assign(entered);
    if (entered != nullptr) secureZero(entered, std::strlen(entered));
    std::free(entered);
    return rc;
  }

  void startKeypadWindow(const std::u16string&) override {}
  void endKeypadWindow() override {}

  int confirmTransaction(const char*, const std::u16string&) override {
    ZQLOG(ZQLOG_ERROR, "the transaction confirmation cannot be shown");
    return 5001;
  }

  void keypadPrompt(const std::u16string&) override {}
};

}  // namespace

TransactionPrompts& defaultTransactionPrompts() {
  static ComponentPrompts prompts;
  return prompts;
}

}  // namespace brix::webatm
