#pragma once
// The WebATM component's own windows during PIN and transaction steps, for
// the methods of the class to call:
//
//   ZQTACConfirm          confirmation window 207: the transaction text and
//                         OK enabled only once the card was seen out of its
//                         reader and in it again; 0 OK, 5070 Cancel, 5073
//                         after 60 s, -1 when it cannot be shown.
//   ZQReaderPinPadPrompt  window 229 before a keypad transaction: 0 once OK
//                         is pressed, -1 when it cannot be shown.
//   ReaderPinPadWindow    window 206 over the browser on its own thread while
//                         the user types on the reader's keypad; it closes
//                         at the first second after the operation ended, or
//                         after 60 s.
//   PasswdDlg_Count       the PIN pad 28000 with a 60-second countdown, for
//                         UI_SetPasswdDlgProc: 0 with *pin (free() it), 5070
//                         cancelled, 5073 timed out, 5909 empty, 5001 not shown;
//                         PasswdDlg_NoCount the same pad without countdown.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ui/Host.h"
#include "platform/window/WindowSystem.h"

namespace brix::webatm {

inline constexpr int kDialogCancelled = 5070;
inline constexpr int kDialogTimeout = 5073;

int ZQTACConfirm(const char* reader, std::u16string_view message);

// `title` is the caption (the method's title).
int ZQReaderPinPadPrompt(std::u16string_view title);

// The browser window the keypad window is shown over: "Chrome" and
// "FireFox" (exact case) by their window classes, "Edge" by a title that
// contains "Microsoft Edge" (else the one found last time); 0 (no owner)
// for any other name or when none is open.
brix::window::WindowId findBrowserWindow(brix::window::WindowSystem& windows, std::u16string_view browser);

// findBrowserWindow on the desktop's window system; 0 without a display.
brix::ui::WinId browserOwner(std::u16string_view browser);

class ReaderPinPadWindow {
 public:
  ReaderPinPadWindow() = default;
  ~ReaderPinPadWindow();
  ReaderPinPadWindow(const ReaderPinPadWindow&) = delete;
  ReaderPinPadWindow& operator=(const ReaderPinPadWindow&) = delete;

  // Starts the window's thread (a thread still running from an earlier
  // operation is waited for first: it has been told to end).
  void start(std::u16string_view title, brix::ui::WinId owner);
  // The operation ended: the window closes at its next second. An end that
  // comes before the window is up is kept.
  void operationEnd();
  // The window's result once its thread ended (0 ended, 5073 time-out,
  // -1 not shown); waits for the thread.
  int join();

  // The process's keypad window, shared by every object as the component's
  // methods share it.
  static ReaderPinPadWindow& process();

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<int> result_{0};
};

// The flags the confirmation's presence watch sets, for their readers.
bool ZQGetReplugFlag(const char* name);
void ZQSetReplugFlags(int present, int empty);

}  // namespace brix::webatm

extern "C" int PasswdDlg_Count(int flags, char** pin);
// The same pad without the countdown.
extern "C" int PasswdDlg_NoCount(int flags, char** pin);
