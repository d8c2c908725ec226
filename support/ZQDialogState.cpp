/*
 * Keeps the dialog library's process-wide state and runs its modal dialogs one site at a time.
 * uiState holds the status, language and resource modules, and UI_SetResourceModule and
 * UI_SetLanguage fill them in. beginDialog resets the status and picks the module before a dialog.
 * runDialog then shows a template through runSiteDialog, which waits for the site's dialog turn
 * and labels the window with the asking site. loadText reads a string in the chosen language,
 * falling back to English.
 */
#include "support/ZQDialogState.h"

#include "platform/core/AsciiCase.h"
#include "platform/core/CallingPage.h"
#include "platform/ui/DialogSite.h"
#include "platform/ui/DialogTurn.h"
#include "platform/ui/Locale.h"
#include "support/ZQDialogResources.h"
#include "support/ZQLog.h"

namespace brix::support {

namespace ui = brix::ui;

UiState& uiState() {
  // A function-local static, built once on first use; C++ makes that first initialisation
  // thread-safe.
  static UiState state;
  return state;
}

namespace {

struct LanguageName {
  const char* name;
  int language;
};

constexpr LanguageName kNames[] = {
    {"big5", kLangTraditional}, {"gb", kLangSimplified}, {"english", kLangEnglish}, {"jp", kLangJapanese}};

// The user's language by its Windows language id: Chinese with sublanguage
// 2 (PRC) is Simplified, every other Chinese Traditional.
int defaultLanguage() {
  const std::uint16_t id = ui::systemLanguageId();
  // The low 10 bits hold the primary language and the upper 6 the sublanguage: 0x0804 gives
  // primary 4 and sub 2, so Simplified, while 0x0404 has sub 1 and gives Traditional.
  const int primary = id & 0x3FF;
  const int sub = id >> 10;
  if (primary == 0x04) return sub == 2 ? kLangSimplified : kLangTraditional;
  if (primary == 0x09) return kLangEnglish;
  if (primary == 0x11) return kLangJapanese;
  return kLangEnglish;
}

int languageId(const TextIds& ids, int language) {
  switch (language) {
    case kLangTraditional: return ids.traditional;
    case kLangSimplified: return ids.simplified;
    case kLangJapanese: return ids.japanese;
    default: return ids.english;
  }
}

bool loadInto(const ui::ResourceModule* module, int id, char16_t* out, std::size_t capacity) {
  std::u16string text;
  if (module == nullptr || !module->loadString(id, text)) return false;
  // loadText returns early on capacity 0, so capacity - 1 cannot wrap here. With capacity 4 the
  // text Password becomes "Pas" plus a NUL.
  const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  text.copy(out, n);
  out[n] = 0;
  return true;
}

}  // namespace

void loadText(const TextIds& ids, char16_t* out, std::size_t capacity) {
  if (capacity == 0) return;
  out[0] = 0;
  const ui::ResourceModule* module = uiState().dialogModule.load();
  const int id = languageId(ids, uiState().language.load());
  if (loadInto(module, id, out, capacity)) return;
  // The English id is tried once more as a fallback; if that also fails, out stays the empty
  // string written above.
  if (id != ids.english) loadInto(module, ids.english, out, capacity);
}

namespace {

// "Site asking: " in the library's language, from the library's own table
// (a component's module need not hold it).
constexpr TextIds kSiteLabel{51100, 51101, 51103, 51102};

std::u16string siteLabel() {
  int language = uiState().language.load();
  // Before any language is chosen, the system language is used here without being stored.
  if (language == kLangNone) language = defaultLanguage();
  std::u16string text;
  if (!dialogResources().loadString(languageId(kSiteLabel, language), text)) {
    text = std::u16string(ui::kDefaultSiteLabel);
  }
  return text;
}

void logDialogWait() {
  ZQLOG(ZQLOG_INFO, "the dialog of '%s' waits for its turn", callingPageSite().c_str());
}

}  // namespace

int storeStatus(int status) {
  ui::storeUnlessAnotherThreadsDialog(uiState().status, status);
  return status;
}

std::intptr_t runSiteDialog(const ui::ResourceModule& resources, int templateId, ui::Proc proc, ui::WinId owner,
                            void* param) {
  const SiteDialogTurn turn;
  // The turn object lives to the end of the function, so the site's turn is held across the whole
  // modal run. The -1 returned when the turn is not held makes runDialog record kUiNotCreated.
  if (!dialogTurnHeld(turn)) return -1;
  const std::u16string label = siteLabel();
  // label is declared first, so it outlives the naming object that refers to it.
  const ui::SiteLabel naming(label);
  return ui::host().runModal(resources, templateId, proc, owner, param);
}

SiteDialogTurn::SiteDialogTurn() : ui::DialogTurn(logDialogWait) {}

bool dialogTurnHeld(const ui::DialogTurn& turn) {
  if (turn.siteBusy()) {
    ZQLOG(ZQLOG_WARN, "a dialog of '%s' is shown or waiting already: this one is not shown",
          callingPageSite().c_str());
  }
  return turn.held();
}

void beginDialog() {
  UiState& s = uiState();
  s.status = kUiOk;
  const ZQResourceModule own = s.resourceModule.load();
  // The component's own module wins; otherwise the main resources are used.
  s.dialogModule = own != nullptr ? own : ui::mainResources();
  // The system language is applied only when none was chosen, so an explicit choice survives every
  // dialog.
  if (s.language.load() == kLangNone) UI_SetLanguage("default", 0);
}

std::intptr_t runDialog(int templateId, ui::Proc proc, void* param) {
  UiState& s = uiState();
  const ui::ResourceModule* module = s.dialogModule.load();
  std::intptr_t result = -1;
  if (module != nullptr) result = runSiteDialog(*module, templateId, proc, ui::host().focusWindow(), param);
  if (result == -1) s.status = kUiNotCreated;
  return result;
}

}  // namespace brix::support

using namespace brix::support;

// The setting calls store their status only where it is no other call's
// dialog's (storeStatus).
extern "C" void UI_SetResourceModule(ZQResourceModule module) {
  if (module == nullptr) {
    storeStatus(kUiMissingArgument);
    return;
  }
  uiState().resourceModule = module;
  storeStatus(kUiOk);
}

extern "C" int UI_SetLanguage(const char* name, int) {
  UiState& s = uiState();
  if (name == nullptr) return storeStatus(kUiMissingArgument);
  if (brix::asciiCaseEqual(name, "default")) {
    s.language = defaultLanguage();
    return storeStatus(kUiOk);
  }
  // The names big5, gb, english and jp match in any letter case; an unknown name leaves the
  // language unchanged.
  for (const LanguageName& n : kNames) {
    if (brix::asciiCaseEqual(name, n.name)) {
      s.language = n.language;
      return storeStatus(kUiOk);
    }
  }
  return storeStatus(kUiUnknownLanguage);
}

// Yields kLangNone until a language is set by a call or by the first dialog.
extern "C" int UI_GetLanguage(void) { return uiState().language.load(); }

extern "C" void UI_CenterWindow(ZQWindow window) {
  if (window != nullptr) window->center();
}
