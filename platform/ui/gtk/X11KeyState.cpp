/*
 * Reads and toggles the Caps Lock lock state, and reads the key's pressed state, over a display
 * connection opened with Xkb. lock_ serializes every use of that connection. When no display could
 * be opened, the lock state is a flag kept in the process, and the key always reads as up.
 */
#include "platform/ui/gtk/X11KeyState.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace brix::ui::gtk {

X11KeyState::X11KeyState() {
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  int reason = 0;
  display_ = XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, &reason);
}

X11KeyState::~X11KeyState() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool X11KeyState::capsLockOn() {
  std::lock_guard<std::mutex> hold(lock_);
  if (display_ == nullptr) return localOn_;
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
  return (state.locked_mods & LockMask) != 0;
}

bool X11KeyState::capsLockDown() {
  std::lock_guard<std::mutex> hold(lock_);
  if (display_ == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(display_, XK_Caps_Lock);
  if (code == 0) return false;
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  // XQueryKeymap fills 32 bytes with one bit per keycode. For example, keycode 66 is bit 2 of byte
  // 8.
  return (keys[code / 8] & (1 << (code % 8))) != 0;
}

void X11KeyState::toggleCapsLock() {
  // Read before lock_ is taken, because capsLockOn takes lock_ itself and std::mutex is not
  // recursive.
  const bool on = capsLockOn();
  std::lock_guard<std::mutex> hold(lock_);
  if (display_ == nullptr) {
    localOn_ = !localOn_;
    return;
  }
  // Locks the Lock modifier when it is off and unlocks it when it is on. XFlush sends the request
  // at once instead of leaving it in Xlib's output buffer.
  XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? 0 : LockMask);
  XFlush(display_);
}

}  // namespace brix::ui::gtk
