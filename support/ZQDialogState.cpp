#include "support/ZQDialogState.h"

#include "platform/core/AsciiCase.h"
#include "platform/ui/Locale.h"

namespace brix::support {

namespace ui = brix::ui;

UiState& uiState() {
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
  if (id != ids.english) loadInto(module, ids.english, out, capacity);
}

void beginDialog() {
  UiState& s = uiState();
  s.status = kUiOk;
  const ZQResourceModule own = s.resourceModule.load();
  s.dialogModule = own != nullptr ? own : ui::mainResources();
  if (s.language.load() == kLangNone) UI_SetLanguage("default", 0);
}

std::intptr_t runDialog(int templateId, ui::Proc proc, void* param) {
  UiState& s = uiState();
  const ui::ResourceModule* module = s.dialogModule.load();
  std::intptr_t result = -1;
  if (module != nullptr) {
    ui::Host& host = ui::host();
    result = host.runModal(*module, templateId, proc, host.focusWindow(), param);
  }
  if (result == -1) s.status = kUiNotCreated;
  return result;
}

}  // namespace brix::support

using namespace brix::support;

extern "C" void UI_SetResourceModule(ZQResourceModule module) {
  if (module == nullptr) {
    uiState().status = kUiMissingArgument;
    return;
  }
  uiState().resourceModule = module;
  uiState().status = kUiOk;
}

extern "C" int UI_SetLanguage(const char* name, int) {
  UiState& s = uiState();
  if (name == nullptr) return s.status = kUiMissingArgument;
  if (brix::asciiCaseEqual(name, "default")) {
    s.language = defaultLanguage();
    return s.status = kUiOk;
  }
  for (const LanguageName& n : kNames) {
    if (brix::asciiCaseEqual(name, n.name)) {
      s.language = n.language;
      return s.status = kUiOk;
    }
  }
  return s.status = kUiUnknownLanguage;
}

extern "C" int UI_GetLanguage(void) { return uiState().language.load(); }

extern "C" void UI_CenterWindow(ZQWindow window) {
  if (window != nullptr) window->center();
}
