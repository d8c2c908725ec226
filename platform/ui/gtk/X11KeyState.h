#pragma once
// Caps Lock on the X server: its lock state and key through Xkb and the
// key map, and a toggle of the lock. Without a display the state is kept in
// the process.
#include <mutex>

#include "platform/ui/KeyState.h"

typedef struct _XDisplay Display;

namespace brix::ui::gtk {

class X11KeyState final : public KeyState {
 public:
  X11KeyState();
  ~X11KeyState() override;
  bool capsLockOn() override;
  bool capsLockDown() override;
  void toggleCapsLock() override;

 private:
  std::mutex lock_;
  Display* display_ = nullptr;
  bool localOn_ = false;
};

}  // namespace brix::ui::gtk
