#pragma once
// The keyboard state the dialogs read: Caps Lock's toggle and whether the
// key is held, and a synthesised press of it. Back ends: X11 (GTK host) and
// the fake of the headless host.
#include <atomic>

namespace brix::ui {

class KeyState {
 public:
  virtual ~KeyState() = default;
  virtual bool capsLockOn() = 0;
  virtual bool capsLockDown() = 0;
  // Presses and releases Caps Lock, which toggles it.
  virtual void toggleCapsLock() = 0;
};

class FakeKeyState final : public KeyState {
 public:
  bool capsLockOn() override { return on.load(); }
  bool capsLockDown() override { return down.load(); }
  void toggleCapsLock() override {
    on.store(!on.load());
    toggles.fetch_add(1);
  }
  std::atomic<bool> on{false};
  std::atomic<bool> down{false};
  std::atomic<int> toggles{0};
};

}  // namespace brix::ui
