// The WebATM prompt and confirmation window as GTK windows on a private X
// server: they open, draw their pictures, texts and countdown, and end on
// Cancel.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "platform/ui/Host.h"
#include "support/ZQDialogs.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/testkit/WaitFor.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "webatm_component/ReplugPrompt.h"
#include "webatm_component/TransactionDialogs.h"
#include "webatm_component/WebAtmResources.h"

namespace brix::webatm {
namespace {

namespace fs = std::filesystem;
using brix::testkit::waitFor;

constexpr char kReader[] = "Virtual PCD 00 00";

// Waits for our one open window, pictures it and presses its Cancel.
void snapshotThenCancel(const std::string& png) {
  brix::ui::Host& host = brix::ui::host();
  ASSERT_TRUE(waitFor([&] { return !host.toplevels().empty(); }, pcscrun::kBound));
  const brix::ui::WinId window = host.toplevels().back();
  // The window is listed as soon as it exists; its picture holds something
  // once it was laid out and drawn.
  EXPECT_TRUE(waitFor([&] {
    std::error_code ec;
    return host.snapshot(window, png) && fs::file_size(png, ec) > 1000u;
  }, pcscrun::kBound));
  host.send(window, brix::ui::Message{brix::ui::MsgCode::Command, 2});
}

TEST(ReplugGtk, PromptAndConfirmationAsWindows) {
  ASSERT_STREQ(brix::ui::host().name(), "gtk");
  installReplugPrompt();
  UI_SetResourceModule(&webAtmResources());
  UI_SetLanguage("big5", 0);
  brix::test::VirtualCard card;
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(pcscrun::waitForCard(kReader, true));

  const fs::path shots = fs::current_path() / "shots";
  fs::create_directories(shots);
  auto prompt = std::async(std::launch::async, [] { return ZQCrypto_DetectRemoveAndInsert("", kReader, 60, 0x20000); });
  snapshotThenCancel((shots / "prompt.png").string());
  EXPECT_EQ(prompt.get(), kDialogCancelled);

  auto confirm = std::async(std::launch::async, [] { return ZQTACConfirm(kReader, u"轉出帳號:12345\n"); });
  snapshotThenCancel((shots / "confirm.png").string());
  EXPECT_EQ(confirm.get(), kDialogCancelled);

  for (const char* name : {"prompt.png", "confirm.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(shots / name));
    EXPECT_GT(fs::file_size(shots / name), 1000u);
  }
}

}  // namespace
}  // namespace brix::webatm
