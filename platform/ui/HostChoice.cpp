// Chooses the process's dialog host from BRIX_UI (see Host.h).
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ui/DialogTurn.h"
#include "platform/ui/GtkPlugin.h"
#include "platform/ui/HeadlessHost.h"
#include "platform/ui/Host.h"
#include "platform/ui/Plugin.h"
#include "platform/ui/ScriptFile.h"

namespace brix::ui {

namespace {

Host* loadGtkHost() {
  void* plugin = loadUiPlugin(kGtkPluginFile);
  if (plugin == nullptr) return nullptr;
  auto create = reinterpret_cast<CreateGtkHost>(::dlsym(plugin, kGtkPluginEntry));
  return create != nullptr ? create() : nullptr;
}

Host* choose() {
  const char* env = std::getenv("BRIX_UI");
  const std::string_view choice = env != nullptr ? env : "";
  if (choice.rfind("script:", 0) == 0) {
    std::string error;
    if (!loadScriptFile(headlessHost(), std::string(choice.substr(7)), error)) {
      headlessHost().recordFailure(error);
    }
    return &headlessHost();
  }
  if (choice == "headless") return &headlessHost();
  const char* display = std::getenv("DISPLAY");
  if (choice == "gtk" || (choice.empty() && display != nullptr && *display != 0)) {
    if (Host* gtk = loadGtkHost()) return gtk;
  }
  return &headlessHost();
}

}  // namespace

void* loadUiPlugin(const char* file) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&loadUiPlugin), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  std::string path = info.dli_fname;
  const auto slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + file;
  void* plugin = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) std::fprintf(stderr, "dialog host: %s\n", ::dlerror());
  return plugin;
}

namespace {
std::atomic<Host*> g_made{nullptr};
}  // namespace

Host& host() {
  static Host* const chosen = choose();
  g_made.store(chosen);
  return *chosen;
}

void endAllDialogs() {
  endDialogTurns();
  if (Host* made = g_made.load()) made->endAll();
}

int dialogLifeMs() {
  const char* text = std::getenv("BRIX_TEST_DIALOG_LIFE_MS");
  if (text == nullptr || *text == '\0') return kDialogLifeMs;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  return *end == '\0' && ms > 0 && ms <= kDialogLifeMs ? static_cast<int>(ms) : kDialogLifeMs;
}

}  // namespace brix::ui
