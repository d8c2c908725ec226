// brix-ui-demo: opens the dialogs of the components' dialog library on the
// process's dialog host, for a person to look at or a script to drive.
//
//   brix-ui-demo shots <folder>   each dialog in each language (the details and
//                                 an HTML sign text too), saved as PNG
//                                 (needs the GTK host), then closed
//   brix-ui-demo pin <flags> <choice>
//                                 one PIN request; prints "rc=<code>" and, on
//                                 success, "pin=<PIN>" (for script-file runs)
//   brix-ui-demo sign <flags>     one signing confirmation of three certificates;
//                                 prints "index=<i>" per choice and "rc=<code>"
//   brix-ui-demo code <flags> <charsets>
//                                 one verification code; prints "rc=<code>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/Wipe.h"
#include "platform/ui/Host.h"
#include "platform/ui/Plugin.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "support/ZQHtmlViewer.h"
#include "tests/testkit/ShownWindows.h"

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

// The dialogs asked for after it was made (tests/testkit/ShownWindows.h):
// the bounds grow with the machine's load, as the first HTML text starts
// the browser engine's processes, which a loaded machine takes long for.
using Dialogs = brix::testkit::NewDialogs<ui::Host>;

// Waits for the dialog to show, saves it and closes it.
bool photograph(const Dialogs& dialogs, const std::string& png) {
  const std::optional<ui::WinId> shown = dialogs.wait(1);
  if (!shown) return false;
  const bool saved = ui::host().snapshot(*shown, png);
  ui::host().post(*shown, ui::MsgCode::Close, 0, 0);
  return saved;
}

// Opens the certificate details from the signing confirmation, saves them
// and closes both.
bool photographDetails(const Dialogs& dialogs, const std::string& png) {
  const std::optional<ui::WinId> confirm = dialogs.wait(1);
  if (!confirm) return false;
  ui::host().post(*confirm, ui::MsgCode::Command, brix::support::kIdViewCert, 0);
  const std::optional<ui::WinId> details = dialogs.wait(2);
  const bool saved = details && *details != *confirm && ui::host().snapshot(*details, png);
  if (details && *details != *confirm) ui::host().post(*details, ui::MsgCode::Close, 0, 0);
  ui::host().post(*confirm, ui::MsgCode::Close, 0, 0);
  return saved;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An HTML sign text: with the browser engine the page paints a moment after
// the dialog shows, so pictures are taken until it changes from the first.
bool photographPage(const Dialogs& dialogs, const std::string& png) {
  const std::optional<ui::WinId> shown = dialogs.wait(1);
  if (!shown) return false;
  const ui::WinId confirm = *shown;
  bool saved = ui::host().snapshot(confirm, png);
  if (saved && ui::loadUiPlugin(brix::support::kWebKitPluginFile) != nullptr) {
    const std::string first = fileBytes(png);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && fileBytes(png) == first) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      saved = ui::host().snapshot(confirm, png);
    }
  }
  ui::host().post(confirm, ui::MsgCode::Close, 0, 0);
  return saved;
}

// Three certificates for the signing confirmation.
const char16_t* const kSubjects[] = {u"CN=Carol Chen,O=Example", u"CN=Alice Lin,O=Example", u"CN=Bob Wu,O=Example"};
const char16_t* const kIssuers[] = {u"CN=Example Root B", u"CN=Example Root A", u"CN=Example Root C"};
const char16_t* const kFrom[] = {u"2024/03/01 00:00:00", u"2025/01/01 00:00:00", u"2023/07/15 00:00:00"};
const char16_t* const kTo[] = {u"2027/01/01 00:00:00", u"2026/06/30 00:00:00", u"2028/12/31 00:00:00"};
const char16_t* const kOwners[] = {u"Carol Chen", u"Alice Lin", u"Bob Wu"};
const char16_t* const kFromDates[] = {u"2024/03/01", u"2025/01/01", u"2023/07/15"};
const char16_t* const kToDates[] = {u"2027/01/01", u"2026/06/30", u"2028/12/31"};
const char16_t* const kIssuerNames[] = {u"Example Root B", u"Example Root A", u"Example Root C"};
const char16_t* const kSerials[] = {u"0A11", u"0B22", u"0C33"};
const char16_t* const kMails[] = {u"carol@example.test", u"alice@example.test", u"bob@example.test"};

UI_CertList demoCerts() {
  UI_CertList list{};
  list.count = 3;
  list.subjects = kSubjects;
  list.issuers = kIssuers;
  list.validFrom = kFrom;
  list.validTo = kTo;
  list.kindTexts[0] = kOwners;
  list.kindTexts[1] = kFromDates;
  list.kindTexts[2] = kToDates;
  list.kindTexts[3] = kIssuerNames;
  list.kindTexts[4] = kSerials;
  list.kindTexts[5] = kMails;
  return list;
}

constexpr std::u16string_view kPlainText = u"Transfer 1,000.00 to account 012-345-678";
constexpr std::u16string_view kHtmlText =
    u"<p>Transfer <b>1,000.00</b> to account <u>012-345-678</u></p>"
    u"<ul><li>Fee: 15.00</li><li>Date: 2026/12/31</li></ul>";

int signConfirm(int flags, std::u16string_view text = kPlainText, bool html = false) {
  const UI_CertList list = demoCerts();
  UI_SetSignData(text.data(), static_cast<int>(text.size()));
  if (html) UI_SetSignDataHtml(0x2000, nullptr, 0);
  int* indexes = nullptr;
  int count = 0;
  const int rc = UI_SignConfirmDlg(&list, flags, 0, &indexes, &count);
  for (int i = 0; i < count; ++i) std::printf("index=%d\n", indexes[i]);
  std::free(indexes);
  return rc;
}

// The dialogs of the choice library, each run once per shot.
struct ChoiceShot {
  const char* name;
  int (*run)();
  bool (*camera)(const Dialogs& dialogs, const std::string& png) = photograph;
};

constexpr char kReaders[] = "Zeta Reader 00\0ACS ACR 00\0Gemalto PC Twin 00\0";

const ChoiceShot kChoiceShots[] = {
    {"sign-confirm", [] { return signConfirm(1); }},
    {"sign-confirm-multi", [] { return signConfirm(2); }},
    {"sign-confirm-html", [] { return signConfirm(1, kHtmlText, true); }, photographPage},
    {"cert-details", [] { return signConfirm(1); }, photographDetails},
    {"verify-code", [] { return UI_CaptchaDlg(0, 0); }},
    {"select-reader", [] {
       char* reader = nullptr;
       const int rc = UI_SelectReaderDlg(kReaders, "acs", 0, &reader);
       std::free(reader);
       return rc;
     }},
};

int shots(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  int failures = 0;
  for (const char* language : kLanguages) {
    UI_SetLanguage(language, 0);
    for (const Shot& s : kShots) {
      const std::string png = folder + "/" + language + "-" + s.name + ".png";
      bool saved = false;
      const Dialogs dialogs(ui::host());
      std::thread camera([&] { saved = photograph(dialogs, png); });
      char* pin = nullptr;
      const int rc = UI_PasswdDlg(s.flags, s.choice, &pin);
      camera.join();
      std::free(pin);
      std::printf("%s rc=%d %s\n", png.c_str(), rc, saved ? "saved" : "NOT SAVED");
      if (!saved) ++failures;
    }
    for (const ChoiceShot& s : kChoiceShots) {
      const std::string png = folder + "/" + language + "-" + s.name + ".png";
      bool saved = false;
      const Dialogs dialogs(ui::host());
      std::thread camera([&] { saved = s.camera(dialogs, png); });
      const int rc = s.run();
      camera.join();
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
  if (command == "sign" && argc == 3) {
    std::printf("rc=%d\n", signConfirm(std::atoi(argv[2])));
    return 0;
  }
  if (command == "code" && argc == 4) {
    std::printf("rc=%d\n", UI_CaptchaDlg(std::atoi(argv[2]), std::atoi(argv[3])));
    return 0;
  }
  static constexpr char kUsage[] =
      "Usage: brix-ui-demo shots <folder> | pin <flags> <choice> | sign <flags> | code <flags> <charsets>\n";
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command.empty()) {
    std::fputs("brix-ui-demo: a command is missing\n", stderr);
  } else {
    std::fprintf(stderr, "brix-ui-demo: unknown command or arguments '%s'\n", command.c_str());
  }
  std::fputs(kUsage, stderr);
  return 2;
}
