#pragma once
// The dialog host's plug-ins (the GTK back end, the browser engine) sit
// beside libbrix_platform.so and are loaded on first need.
#include "platform/core/Export.h"

namespace brix::ui {

// The plug-in's handle (never closed), or null with the reason on stderr.
BRIX_API void* loadUiPlugin(const char* file);

}  // namespace brix::ui
