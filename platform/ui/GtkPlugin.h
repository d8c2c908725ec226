#pragma once
// The entry point of the GTK3 dialog host plug-in (libbrix_ui_gtk.so).
namespace brix::ui {

class Host;

inline constexpr const char* kGtkPluginFile = "libbrix_ui_gtk.so";
inline constexpr const char* kGtkPluginEntry = "brixCreateGtkHost";

// The plug-in's host, or null when no display can be opened.
using CreateGtkHost = Host* (*)();

}  // namespace brix::ui
