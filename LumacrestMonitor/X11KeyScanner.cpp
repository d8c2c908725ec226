/*
 * Answers whether a key, given as a virtual-key code, is held down on the X display. The code is
 * mapped to a key symbol, then to the display's keycode, and that keycode's bit is tested in the
 * key map XQueryKeymap returns. Each scanner owns one display connection, used under a mutex and
 * closed with the scanner.
 */
#include "LumacrestMonitor/X11KeyScanner.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>

namespace brix::monitor {
namespace {

struct VkSym {
  int vk;
  unsigned long sym;
};

// Virtual-key codes of the keys other than letters and digits.
constexpr VkSym kKeys[] = {
    {0x08, XK_BackSpace}, {0x09, XK_Tab},     {0x0D, XK_Return},   {0x10, XK_Shift_L},
    {0x11, XK_Control_L}, {0x12, XK_Alt_L},   {0x13, XK_Pause},    {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},    {0x20, XK_space},   {0x21, XK_Prior},    {0x22, XK_Next},
    {0x23, XK_End},       {0x24, XK_Home},    {0x25, XK_Left},     {0x26, XK_Up},
    {0x27, XK_Right},     {0x28, XK_Down},    {0x2A, XK_Print},    {0x2C, XK_Print},
    {0x2D, XK_Insert},    {0x2E, XK_Delete},  {0x70, XK_F1},       {0x71, XK_F2},
    {0x72, XK_F3},        {0x73, XK_F4},      {0x74, XK_F5},       {0x75, XK_F6},
    {0x76, XK_F7},        {0x77, XK_F8},      {0x78, XK_F9},       {0x79, XK_F10},
    {0x7A, XK_F11},       {0x7B, XK_F12},
};

class X11KeyScanner final : public KeyScanner {
 public:
  explicit X11KeyScanner(Display* display) : display_(display) {}
  ~X11KeyScanner() override { XCloseDisplay(display_); }

  bool keyDown(int vk) override {
    const unsigned long sym = keysymOfVirtualKey(vk);
    // Codes without a symbol return false without touching the display.
    if (sym == 0) return false;
    std::lock_guard<std::mutex> g(lock_);
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return false;
    char keys[32];
    XQueryKeymap(display_, keys);
    // XQueryKeymap fills 32 bytes with one bit per keycode: keycode 107 is bit 3 of byte 13.
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  }

 private:
  std::mutex lock_;  // one Xlib connection, used from one thread at a time
  Display* display_;
};

}  // namespace

// Digits and capital letters map by offset, so 'C' gives XK_c and '7' gives XK_0 + 7; the other
// keys come from the table, where 0x2A and 0x2C share one symbol.
unsigned long keysymOfVirtualKey(int vk) {
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
    // Letters: the lower-case symbol is the one a key press gives.
    return vk >= 'A' ? XK_a + (vk - 'A') : XK_0 + (vk - '0');
  }
  for (const VkSym& k : kKeys) {
    if (k.vk == vk) return k.sym;
  }
  return 0;
}

std::unique_ptr<KeyScanner> openX11KeyScanner() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  return std::make_unique<X11KeyScanner>(display);
}

}  // namespace brix::monitor
