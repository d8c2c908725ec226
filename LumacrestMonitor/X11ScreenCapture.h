#pragma once
// Screen capture from the X server: the root window read with XGetImage and
// written with libpng.
#include <memory>

#include "LumacrestMonitor/Screenshot.h"

namespace brix::monitor {

// A capture of the display of $DISPLAY; null when there is none.
std::unique_ptr<ScreenCapture> openX11ScreenCapture();

}  // namespace brix::monitor
