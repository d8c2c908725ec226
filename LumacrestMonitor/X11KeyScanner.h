#pragma once
// Key state from the X server: XQueryKeymap, with virtual-key codes mapped
// to key symbols.
#include <memory>

#include "LumacrestMonitor/CheatCode.h"

namespace brix::monitor {

// A scanner on the display of $DISPLAY; null when there is none.
std::unique_ptr<KeyScanner> openX11KeyScanner();

// The X key symbol of a virtual-key code; 0 when the code has none here.
unsigned long keysymOfVirtualKey(int vk);

}  // namespace brix::monitor
