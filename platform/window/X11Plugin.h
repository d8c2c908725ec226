#pragma once
// The X11 window system as a plug-in of the program folder
// (libbrix_window_x11.so), so that the programs themselves don't link the X
// libraries: they run where there are none, and export nothing of theirs.
#include <memory>
#include <string>

#include "platform/window/WindowSystem.h"

namespace brix::window {

inline constexpr const char* kX11PluginFile = "libbrix_window_x11.so";
// The plug-in's one entry point: a new window system on `display` ($DISPLAY
// when NULL), or NULL when no X server answers there. The caller deletes it
// while the plug-in stays loaded.
inline constexpr const char* kX11PluginEntry = "brixOpenX11WindowSystem";
using X11PluginOpen = WindowSystem* (*)(const char* display);

struct X11PluginResult {
  std::unique_ptr<WindowSystem> system;  // null on failure
  std::string why;                        // what failed
};

// Loads the plug-in from `folder` (kept loaded for the process) and opens
// the window system on `display`.
X11PluginResult openX11Plugin(const std::string& folder, const char* display);

}  // namespace brix::window
