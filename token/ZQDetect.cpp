/*
 * Runs the remove/re-insert prompt. detectRemoveAndInsert fills the shared ZQDetectState from the
 * caller's arguments, picks the token or the card dialog procedure and runs it modally on the
 * host, then may show a confirmation and a wait dialog. The procedures handle init, device-change,
 * timer and cancel messages. They count present token interfaces (DetectToken over the device
 * list) and cards (the reader monitor), move the state between waiting for a first insertion, a
 * removal and an insertion, and end through finish with 0, 5073, 5070 or 5074. Each procedure
 * writes promptText, picture and remaining into the state, and PaintDetectDlg turns these into
 * draw positions.
 */
#include "token/ZQDetect.h"

#include <cstring>

#include "platform/core/AsciiCase.h"
#include "platform/core/Utf16.h"
#include "support/ZQLog.h"

namespace brix::token {
namespace {

enum class Prompt { Token, Card };

// Zero-fills the whole buffer and copies at most 99 characters, so the last byte always stays a
// terminator. A null source leaves an empty string, which turns off the filter that reads this
// buffer.
void copyBounded(char (&to)[100], const char* from) {
  std::memset(to, 0, sizeof to);
  if (from != nullptr) std::strncpy(to, from, sizeof to - 1);
}

// Takes the text id from the state's language, falls back to the English texts, and uses id 0 when
// neither exists. Column 0 is used when ZQDETECT_FIRST_INSERTION is among the prompt's flags,
// column 1 otherwise. `remove` selects the remove text over the insert text, and the picture
// follows the same choice.
void showText(ZQDetectState& s, Prompt prompt, bool remove) {
  const ZQDetectLanguageTexts* l = s.config.texts->language(s.language);
  if (l == nullptr) l = s.config.texts->language(ZQDETECT_ENGLISH);
  const int column = (s.detectFlags & ZQDETECT_FIRST_INSERTION) ? 0 : 1;
  int id = 0;
  if (l != nullptr) {
    if (prompt == Prompt::Token) id = remove ? l->tokenRemove[column] : l->tokenInsert[column];
    else id = remove ? l->cardRemove[column] : l->cardInsert[column];
  }
  // Caps the shown text at 255 UTF-16 units, the bound the state's promptText keeps.
  s.promptText = std::u16string(s.config.texts->text(id)).substr(0, 255);
  s.picture = remove ? ZQDETECT_PICTURE_REMOVE : ZQDETECT_PICTURE_INSERT;
}

// Ends the reader monitor's threads and the device watcher.
void stopWatching(ZQDetectState& s) {
  // The sink is cleared after card detection stops, so the monitor no longer holds the running
  // dialog's sink once this dialog ends. Resetting the watcher means the next token prompt builds
  // a fresh one.
  s.monitor.StopDetectCard();
  s.monitor.setSink(nullptr);
  if (s.watcher) {
    s.watcher->stop();
    s.watcher.reset();
  }
}

// Stops the timer and all watching before ending the modal loop, so that ending the loop is the
// last thing the procedure does.
void finish(ZQDetectState& s, DetectDialog& d, int result) {
  d.killTimer();
  stopWatching(s);
  d.end(result);
}

// A zero main countdown sets no timer and shows no number. The dialog is made topmost and
// repainted in both cases.
void startCountdown(ZQDetectState& s, DetectDialog& d) {
  if (s.mainCountdown > 0) {
    s.countdown.start(s.mainCountdown);
    s.remaining = s.countdown.left();
    d.setTimer(1000);
  }
  d.setTopmost();
  d.invalidate();
}

// One second of the countdown; 5073 at its end.
void countDown(ZQDetectState& s, DetectDialog& d) {
  // onTimer has already killed the timer, so it is re-armed for one more second while seconds
  // remain; tick gives the seconds left after this one.
  s.remaining = s.countdown.tick();
  if (s.remaining > 0) {
    d.setTimer(1000);
    d.invalidate();
  } else {
    finish(s, d, ZQDETECT_TIMEOUT);
  }
}

// Each non-empty filter must match. The provider must equal the row's cspName, ignoring ASCII
// case. The row's tokenName must occur inside the wanted device name, so a wanted "ABC-1" fits a
// row named "ABC", and an empty tokenName fits any wanted name.
bool rowFitsDetect(const ZQDetectState& s, const ZQTokenDevice& row) {
  if (s.wantedProvider[0] != '\0' && !brix::asciiCaseEqual(s.wantedProvider, row.cspName)) return false;
  if (s.wantedDevice[0] != '\0' && std::strstr(s.wantedDevice, row.tokenName) == nullptr) return false;
  return true;
}

// Visits the configured token table first, then the first extraCount extra rows.
template <typename Fn>
void forEachRow(const ZQDetectState& s, Fn fn) {
  for (const ZQTokenDevice& row : s.config.tokens) fn(row);
  for (int i = 0; i < s.extraCount; ++i) fn(s.extraRows[i]);
}

}  // namespace

DetectConfig gpkiDetectConfig() { return DetectConfig{ZQTokenDeviceTable(), &ZQDetectGpkiTexts()}; }

// Counts pairs of row and interface path. For each fitting row, every interface path of its class
// that contains the row's hardwareId adds one, so a path matched by two rows counts twice. The
// logged index counts every row, fitting or not.
int DetectToken(ZQDetectState& s) {
  ZQLOG(ZQLOG_DEBUG, "Provider %s", s.wantedProvider);
  ZQLOG(ZQLOG_DEBUG, "Device %s", s.wantedDevice);
  const brix::device::DeviceEnum devices(s.sysfsRoot);
  int found = 0;
  int index = 0;
  forEachRow(s, [&](const ZQTokenDevice& row) {
    ZQLOG(ZQLOG_DEBUG, "cmpToken [%d] %s", index++, row.tokenName);
    if (!rowFitsDetect(s, row)) return;
    for (const std::string& path : devices.interfaces(row.interfaceClass)) {
      ZQLOG(ZQLOG_DEBUG, "DevicePath %s", path.c_str());
      if (path.find(row.hardwareId) != std::string::npos) {
        ++found;
        ZQLOG(ZQLOG_DEBUG, "Find device %d %s", found, path.c_str());
      }
    }
  });
  return found;
}

// Here the wanted device must equal the row's tokenName, ignoring case, rather than contain it.
// Only table rows are checked, and the first disabled hardwareId among the matching rows gives 1.
int CheckDeviceConfigFlags(ZQDetectState& s) {
  const brix::device::DeviceEnum devices(s.sysfsRoot);
  for (const ZQTokenDevice& row : s.config.tokens) {
    if (s.wantedProvider[0] != '\0' && !brix::asciiCaseEqual(s.wantedProvider, row.cspName)) continue;
    if (s.wantedDevice[0] != '\0' && !brix::asciiCaseEqual(s.wantedDevice, row.tokenName)) continue;
    if (devices.disabled(row.hardwareId)) {
      ZQLOG(ZQLOG_DEBUG, "device %s of %s is disabled", row.hardwareId, row.tokenName);
      return 1;
    }
  }
  return 0;
}

void TokenPromptDlg::onInit(DetectDialog& d) {
  DeviceChangeSink& sink = d.deviceChanges();
  // The watcher's callback posts through the dialog's sink, so device events arrive as
  // onDeviceChange calls. Every token row's interface class is registered before the watcher
  // starts, and any failed registration ends the prompt with 5074.
  s_.watcher = std::make_unique<brix::device::DeviceWatcher>([&sink] { sink.postDeviceChange(); }, s_.sysfsRoot);
  for (const ZQTokenDevice& row : s_.config.tokens) {
    if (!s_.watcher->registerClass(row.interfaceClass)) {
      d.messageBox("Can't register device notification!", "Error", kMbIconWarning);
      finish(s_, d, ZQDETECT_UNUSABLE);
      return;
    }
  }
  d.center();
  s_.monitor.setSink(&sink);
  s_.watcher->start();
  // Card detection starts only when the caller's name was not a token's, but CheckCard is still
  // asked below either way.
  if (!s_.tokenFlag) s_.monitor.StartDetectCard();
  const int tokens = DetectToken(s_);
  const int cards = s_.monitor.CheckCard();
  ZQLOG(ZQLOG_DEBUG, "DetectToken():%d", tokens);
  ZQLOG(ZQLOG_DEBUG, "cnt %d", cards);
  // If something is already present, the user must take it out first. Otherwise the prompt waits
  // for an insertion, but only after confirming that the smart-card service runs and no wanted
  // device is disabled.
  if (tokens + cards > 0) {
    s_.state = PromptState::WaitRemoval;
    showText(s_, Prompt::Token, true);
  } else {
    if (SCardServiceDetect() == ZQDETECT_UNUSABLE || CheckDeviceConfigFlags(s_) == 1) {
      finish(s_, d, ZQDETECT_UNUSABLE);
      return;
    }
    // With ZQDETECT_FIRST_INSERTION, a first insertion only leads on to a removal step; without
    // it, the first insertion ends the prompt.
    s_.state = (s_.detectFlags & ZQDETECT_FIRST_INSERTION) ? PromptState::WaitFirstInsertion
                                                            : PromptState::WaitInsertion;
    showText(s_, Prompt::Token, false);
  }
  // Kept so that onDeviceChange and onTimer compare against the latest counts.
  s_.lastTokens = tokens;
  s_.lastCards = cards;
  startCountdown(s_, d);
}

void TokenPromptDlg::onDeviceChange(DetectDialog& d) {
  const int tokens = DetectToken(s_);
  const int cards = s_.monitor.CheckCard();
  ZQLOG(ZQLOG_DEBUG, "DetectToken():%d cnt %d", tokens, cards);
  const int last = s_.lastTokens + s_.lastCards;
  const int now = tokens + cards;
  s_.lastTokens = tokens;
  s_.lastCards = cards;
  // Only a change from nothing present to something present counts as an insertion. Example: in
  // WaitRemoval with last 1, a change to 0 moves to WaitInsertion, and the next change to 1
  // finishes the prompt with 0.
  if (last == 0 && now > last) {
    if (s_.state == PromptState::WaitFirstInsertion) {
      s_.state = PromptState::WaitRemoval;
      showText(s_, Prompt::Token, true);
      d.invalidate();
    } else if (s_.state == PromptState::WaitInsertion) {
      finish(s_, d, 0);
    }
  } else if (now == 0 && s_.state == PromptState::WaitRemoval) {
    s_.state = PromptState::WaitInsertion;
    showText(s_, Prompt::Token, false);
    d.invalidate();
  }
}

void TokenPromptDlg::onTimer(DetectDialog& d) {
  d.killTimer();
  // The service and disabled-device checks run only for the kind seen present at the last count;
  // after them one countdown second passes.
  if ((s_.lastCards > 0 && SCardServiceDetect() == ZQDETECT_UNUSABLE) ||
      (s_.lastTokens > 0 && CheckDeviceConfigFlags(s_) == 1)) {
    finish(s_, d, ZQDETECT_UNUSABLE);
    return;
  }
  countDown(s_, d);
}

void TokenPromptDlg::onCancel(DetectDialog& d) { finish(s_, d, ZQDETECT_CANCELLED); }

// Follows the same flow as the token prompt but counts cards only and uses no device watcher. The
// monitor posts its changes to this dialog's sink.
void CardPromptDlg::onInit(DetectDialog& d) {
  d.center();
  s_.monitor.setSink(&d.deviceChanges());
  s_.monitor.StartDetectCard();
  const int cards = s_.monitor.CheckCard();
  if (cards > 0) {
    s_.state = PromptState::WaitRemoval;
    showText(s_, Prompt::Card, true);
  } else {
    if (SCardServiceDetect() == ZQDETECT_UNUSABLE) {
      finish(s_, d, ZQDETECT_UNUSABLE);
      return;
    }
    s_.state = (s_.detectFlags & ZQDETECT_FIRST_INSERTION) ? PromptState::WaitFirstInsertion
                                                            : PromptState::WaitInsertion;
    showText(s_, Prompt::Card, false);
  }
  s_.lastCards = cards;
  startCountdown(s_, d);
}

// Nothing is compared with the previous count here. Any change with cards present acts as an
// insertion, and a change leaving none present in WaitRemoval asks for the card again.
void CardPromptDlg::onDeviceChange(DetectDialog& d) {
  const int cards = s_.monitor.CheckCard();
  s_.lastCards = cards;
  if (cards == 0) {
    if (s_.state == PromptState::WaitRemoval) {
      ZQLOG(ZQLOG_DEBUG, "card prompt: the card was taken out; waiting for it again");
      s_.state = PromptState::WaitInsertion;
      showText(s_, Prompt::Card, false);
      d.invalidate();
    }
  } else if (s_.state == PromptState::WaitFirstInsertion) {
    s_.state = PromptState::WaitRemoval;
    showText(s_, Prompt::Card, true);
    d.invalidate();
  } else if (s_.state == PromptState::WaitInsertion) {
    finish(s_, d, 0);
  }
}

void CardPromptDlg::onTimer(DetectDialog& d) {
  d.killTimer();
  // Each second first checks the smart-card service, and a stopped service ends the prompt with
  // 5074 before the countdown moves.
  if (SCardServiceDetect() == ZQDETECT_UNUSABLE) {
    finish(s_, d, ZQDETECT_UNUSABLE);
    return;
  }
  countDown(s_, d);
}

void CardPromptDlg::onCancel(DetectDialog& d) { finish(s_, d, ZQDETECT_CANCELLED); }

// Shows the language's wait text, or an empty text when the language has none. The end of the wait
// countdown gives 0, not 5073, so a wait that runs out still counts as success.
void WaitDlg::onInit(DetectDialog& d) {
  d.center();
  const ZQDetectLanguageTexts* l = s_.config.texts->language(s_.language);
  s_.promptText = l != nullptr ? s_.config.texts->text(l->waitText) : u"";
  s_.picture = ZQDETECT_PICTURE_INSERT;
  if (s_.waitCountdown > 0) {
    s_.countdown.start(s_.waitCountdown);
    s_.remaining = s_.countdown.left();
    d.setTimer(1000);
  }
  d.setTopmost();
  d.invalidate();
}

void WaitDlg::onTimer(DetectDialog& d) {
  d.killTimer();
  s_.remaining = s_.countdown.tick();
  if (s_.remaining > 0) {
    d.setTimer(1000);
    d.invalidate();
  } else {
    d.end(0);
  }
}

// Cancel ends with 5070 and stops no watchers, since this dialog starts none.
void WaitDlg::onCancel(DetectDialog& d) {
  d.killTimer();
  d.end(ZQDETECT_CANCELLED);
}

int detectRemoveAndInsert(ZQDetectState& s, DetectHost& host, const char* provider, const char* name,
                          std::uint32_t times, std::uint32_t flags) {
  // A host with no language yet gets the system's. The language is then read back from the host,
  // which decides the value it becomes.
  if (host.language() == 0) host.setLanguage("default");
  s.language = host.language();
  const ZQDetectLanguageTexts* l = s.config.texts->language(s.language);

  if (flags & ZQDETECT_ADVANCED_READERS) s.monitor.stateFlags().fetch_or(kAdvancedReadersInUse);
  // `times` packs two second counts: the low byte is the main countdown and the next byte is the
  // wait countdown. For times 0x0A1E the prompt counts 30 seconds and the wait dialog 10.
  s.mainCountdown = static_cast<int>(times & 0xFF);
  s.waitCountdown = static_cast<int>((times >> 8) & 0xFF);
  s.remaining = 0;
  // Per-prompt fields are reset here. tokenFlag is only ever set in this file, never cleared, so
  // it carries over to later prompts.
  s.state = PromptState::WaitFirstInsertion;
  s.lastTokens = s.lastCards = 0;
  s.promptText.clear();

  const bool named = name != nullptr && name[0] != '\0';
  // A name containing any row's non-empty tokenName makes this a token prompt.
  if (named) {
    forEachRow(s, [&](const ZQTokenDevice& row) {
      if (row.tokenName[0] != '\0' && std::strstr(name, row.tokenName) != nullptr) s.tokenFlag = true;
    });
  }
  TokenPromptDlg tokenDlg(s);
  CardPromptDlg cardDlg(s);
  DetectDialogProc* proc = nullptr;
  // A token name, or no name at all, selects the token dialog, with the filters copied for
  // DetectToken. Any other name is taken as a reader name, and the card dialog watches that reader
  // alone.
  if (s.tokenFlag || !named) {
    s.monitor.clear();
    copyBounded(s.wantedDevice, name);
    copyBounded(s.wantedProvider, provider);
    proc = &tokenDlg;
  } else {
    s.monitor.setSingleReader(name);
    proc = &cardDlg;
  }
  // Keeps only the two flag bits the dialogs read.
  s.detectFlags = flags & (ZQDETECT_FIRST_INSERTION | ZQDETECT_SECOND_COLUMN);

  const int templateId = l != nullptr ? l->templateId : 0;
  // A language without a template is treated like a dialog that failed to open (-1).
  int result = templateId != 0 ? host.runModal(templateId, *proc) : -1;
  stopWatching(s);  // whatever way the dialog ended
  if (result == -1) {
    // A template that is there but did not open: no display to show it
    // on. The language stays: the next prompt may well be shown.
    if (templateId != 0 && host.hasTemplate(templateId)) {
      ZQLOG(ZQLOG_ERROR, "the prompt (template %d) cannot be shown: no display", templateId);
      return -1;
    }
    // The English retry happens at most once the host reports English: the second call then
    // returns -1 here if it fails too.
    if (s.language == ZQDETECT_ENGLISH) return -1;
    ZQLOG(ZQLOG_INFO, "prompt template %d missing; English from now on", templateId);
    host.setLanguage("english");
    return detectRemoveAndInsert(s, host, provider, name, times, flags);
  }
  // Cancellation, timeout and 5074 skip both the confirmation and the wait dialog.
  if (result != 0) return result;

  // The confirmation is the message-prefix text followed by the caller's name, or the standalone
  // text when no name was given.
  if ((flags & ZQDETECT_CONFIRM) && l != nullptr) {
    if (named)
      host.messageBox(brix::utf16ToUtf8(s.config.texts->text(l->messagePrefix)) + name, kMbTopmost);
    else
      host.messageBox(brix::utf16ToUtf8(s.config.texts->text(l->messageAlone)), kMbTopmost);
  }
  // Reuses the prompt's template, and its result becomes the call's result.
  if (s.waitCountdown > 0) {
    WaitDlg wait(s);
    return host.runModal(templateId, wait);
  }
  return 0;
}

// Positions are percentages of the client area. For 500 x 200 the text box is (200, 60)-(500, 120)
// at height 18, and the countdown box is (325, 100)-(500, 130). Chinese and Japanese use FixedSys;
// every other language uses Arial.
DetectPaint PaintDetectDlg(const ZQDetectState& s, int width, int height) {
  DetectPaint p{};
  p.picture = s.picture;
  p.font = (s.language == ZQDETECT_SIMPLIFIED_CHINESE || s.language == ZQDETECT_JAPANESE) ? "FixedSys" : "Arial";
  p.weight = 700;
  p.height = (width > 450 && height > 100) ? 18 : 16;
  p.textLeft = width * 40 / 100;
  p.textTop = height * 30 / 100;
  p.textRight = width;
  p.textBottom = height * 60 / 100;
  p.text = s.promptText;
  // The number is drawn only while seconds remain; otherwise the count fields stay zero and empty.
  p.countdown = s.remaining > 0;
  if (p.countdown) {
    p.countLeft = width * 65 / 100;
    p.countTop = height * 50 / 100;
    p.countRight = width;
    p.countBottom = height * 65 / 100;
    p.count = std::to_string(s.remaining);
  }
  return p;
}

// Both Chinese languages share one Cancel picture; every other language gets the English one.
int PaintDetectBitmap(const ZQDetectState& s) {
  return (s.language == ZQDETECT_TRADITIONAL_CHINESE || s.language == ZQDETECT_SIMPLIFIED_CHINESE)
             ? ZQDETECT_PICTURE_CANCEL_CHINESE
             : ZQDETECT_PICTURE_CANCEL_ENGLISH;
}

void setComponentDetectConfig(DetectConfig config) { componentDetectState().config = config; }

// Built on first use with gpkiDetectConfig's tables. setComponentDetectConfig replaces only the
// config and keeps the monitor, watcher and tokenFlag.
ZQDetectState& componentDetectState() {
  static ZQDetectState state(gpkiDetectConfig());
  return state;
}

}  // namespace brix::token
