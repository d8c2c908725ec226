// brix-ui-demo: opens the dialogs of the components' dialog library on the
// process's dialog host, for a person to look at or a script to drive.
//
//   brix-ui-demo shots <folder>   each dialog in each language, saved as PNG
//                                 (needs the GTK host), then closed
//   brix-ui-demo pin <flags> <choice>
//                                 one PIN request; prints "rc=<code>" and, on
//                                 success, "pin=<PIN>" (for script-file runs)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/core/Wipe.h"
#include "platform/ui/Host.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"

namespace {

namespace ui = brix::ui;

struct Shot {
  const char* name;
  int flags;
  int choice;
};

constexpr Shot kShots[] = {
    {"pinpad", 0, 1},
    {"pinpad-compact", ZQ_PIN_COMPACT, 1},
    {"pinpad-keys-only", ZQ_PIN_KEYS_ONLY, 1},
    {"password", 0, 2},
};

constexpr const char* kLanguages[] = {"big5", "gb", "english", "jp"};

// Waits for the dialog to show, saves it and closes it. The bound only
// tells a dialog that never shows from a slow one.
bool photograph(const std::string& png) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto open = ui::host().toplevels();
    if (!open.empty()) {
      const bool saved = ui::host().snapshot(open.back(), png);
      ui::host().post(open.back(), ui::MsgCode::Close, 0, 0);
      return saved;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int shots(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  int failures = 0;
  for (const char* language : kLanguages) {
    UI_SetLanguage(language, 0);
    for (const Shot& s : kShots) {
      const std::string png = folder + "/" + language + "-" + s.name + ".png";
      bool saved = false;
      std::thread camera([&] { saved = photograph(png); });
      char* pin = nullptr;
      const int rc = UI_PasswdDlg(s.flags, s.choice, &pin);
      camera.join();
      std::free(pin);
      std::printf("%s rc=%d %s\n", png.c_str(), rc, saved ? "saved" : "NOT SAVED");
      if (!saved) ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}

int pin(int flags, int choice) {
  char* pin = nullptr;
  const int rc = UI_PasswdDlg(flags, choice, &pin);
  std::printf("rc=%d\n", rc);
  if (pin != nullptr) {
    std::printf("pin=%s\n", pin);
    brix::secureZero(pin, std::strlen(pin));
    std::free(pin);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  UI_SetResourceModule(&brix::support::dialogResources());
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "shots" && argc == 3) return shots(argv[2]);
  if (command == "pin" && argc == 4) return pin(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: brix-ui-demo shots <folder> | pin <flags> <choice>\n");
  return 2;
}
