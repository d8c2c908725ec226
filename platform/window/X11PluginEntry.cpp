// The entry point of libbrix_window_x11.so.
#include "platform/core/Export.h"
#include "platform/window/X11Plugin.h"
#include "platform/window/X11WindowSystem.h"

// Releases ownership across the C boundary to the caller. The result is null whenever open fails.
extern "C" BRIX_API brix::window::WindowSystem* brixOpenX11WindowSystem(const char* display) {
  return brix::window::X11WindowSystem::open(display).release();
}
