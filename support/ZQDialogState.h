#pragma once
// The state every dialog of the library shares, and the steps that start
// and run a dialog. For the dialog procedures of this library only.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/ui/Host.h"
#include "support/ZQDialogs.h"

namespace brix::support {

inline constexpr int kUiOk = 0;
inline constexpr int kUiNotCreated = 5001;
inline constexpr int kUiNoMemory = 5002;
inline constexpr int kUiUnknownLanguage = 5004;
inline constexpr int kUiMissingArgument = 5005;
inline constexpr int kUiWrongCode = 5038;
inline constexpr int kUiCancelled = 5070;
inline constexpr int kUiBadPin = 5909;

enum Language : int { kLangNone = 0, kLangTraditional = 1, kLangEnglish = 2, kLangSimplified = 3, kLangJapanese = 4 };

struct UiState {
  std::atomic<int> status{0};
  std::atomic<ZQResourceModule> resourceModule{nullptr};
  std::atomic<ZQResourceModule> dialogModule{nullptr};
  std::atomic<int> language{kLangNone};
  std::atomic<UI_PasswdDlgProc> pinCallback{nullptr};
};

UiState& uiState();

// One text in the four languages.
struct TextIds {
  int traditional, simplified, japanese, english;
};

// The OK and Cancel labels every dialog of the library shows.
inline constexpr TextIds kOkText{51050, 51060, 51080, 51070};
inline constexpr TextIds kCancelText{51051, 51061, 51081, 51071};

// Loads the language's text from the dialog module into `out` (at most
// capacity - 1 characters and a terminator), falling back to English; an
// English text that is missing leaves `out` empty.
void loadText(const TextIds& ids, char16_t* out, std::size_t capacity);

// A setting call's status: stored as the library's status unless another
// thread's dialog is in progress (its status is that dialog's); returned.
int storeStatus(int status);

// Status 0, the dialog module, and the user's language when none is chosen.
void beginDialog();

// Shows the template with the focus window as owner; a dialog that cannot
// be shown sets the status to 5001. The dialog's end value.
std::intptr_t runDialog(int templateId, brix::ui::Proc proc, void* param);

}  // namespace brix::support
