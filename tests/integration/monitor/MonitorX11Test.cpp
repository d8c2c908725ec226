// Key state read from a real X server (Xvfb), keys pressed with xdotool.
#include <gtest/gtest.h>

#include <string>

#include "LumacrestMonitor/X11KeyScanner.h"
#include "tests/testkit/RunProgram.h"

namespace m = brix::monitor;

namespace {

int xdotool(const std::string& action, const std::string& key) {
  return brix::testkit::runProgram({"/usr/bin/xdotool", action, key});
}

TEST(MonitorX11Keys, PressedKeysReadAsDownUntilReleased) {
  auto scanner = m::openX11KeyScanner();
  ASSERT_NE(nullptr, scanner);
  const struct {
    int vk;
    const char* key;
  } cases[] = {{'L', "l"}, {'7', "7"}, {0x26, "Up"}, {0x2C, "Print"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(scanner->keyDown(c.vk));
    ASSERT_EQ(0, xdotool("keydown", c.key));
    EXPECT_TRUE(scanner->keyDown(c.vk));
    EXPECT_FALSE(scanner->keyDown(c.vk + 1));
    ASSERT_EQ(0, xdotool("keyup", c.key));
    EXPECT_FALSE(scanner->keyDown(c.vk));
  }
  EXPECT_FALSE(scanner->keyDown(0xFE));  // no key symbol for it
}

}  // namespace
