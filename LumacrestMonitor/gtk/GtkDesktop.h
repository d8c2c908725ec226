#pragma once
// The desktop back end of the monitor on X11: the tray icon as a
// GtkStatusIcon with a GtkMenu, balloons through libnotify, the about box
// as a GTK message box. One UI thread runs the GTK main loop; the calls of
// the Desktop interface are handed to it.
#include <memory>

#include "LumacrestMonitor/Desktop.h"

namespace brix::monitor {

// The desktop of $DISPLAY; null when GTK cannot open it.
std::unique_ptr<Desktop> openGtkDesktop();

}  // namespace brix::monitor
