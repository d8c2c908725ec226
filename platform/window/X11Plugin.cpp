/*
 * Loads the X11 plug-in from `folder` with dlopen, finds its entry point and calls it for a window
 * system. Each failure returns a null system and a reason text.
 */
#include "platform/window/X11Plugin.h"

#include <dlfcn.h>

namespace brix::window {

X11PluginResult openX11Plugin(const std::string& folder, const char* display) {
  const std::string path = folder + "/" + kX11PluginFile;
  // Never closed: the window systems it makes use its code.
  void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    const char* why = ::dlerror();
    // dlerror may return NULL, so the path becomes the reason.
    return {nullptr, why != nullptr ? why : path};
  }
  auto open = reinterpret_cast<X11PluginOpen>(::dlsym(plugin, kX11PluginEntry));
  if (open == nullptr) return {nullptr, path + ": no " + kX11PluginEntry};
  std::unique_ptr<WindowSystem> system(open(display));
  if (!system) return {nullptr, std::string("no X server at ") + (display != nullptr ? display : "$DISPLAY")};
  return {std::move(system), {}};
}

}  // namespace brix::window
