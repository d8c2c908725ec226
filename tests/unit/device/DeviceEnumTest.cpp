// USB devices read from a fake sysfs tree.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/device/DeviceEnum.h"
#include "platform/device/DeviceWatcher.h"
#include "tests/testkit/FakeSysfs.h"

namespace dev = brix::device;
using brix::testkit::FakeSysfs;

namespace {

// Puts each test's fake tree under BRIX_TEST_RUN_DIR, which must be set.
std::string runRoot(const char* name) { return std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/" + name; }

}  // namespace

// Interface class 03 is listed under HID, 0b under smart-card reader, 08 under disk and ff under
// kClassVendorK1. Every authorized device also appears as a USB device, with its ids lower-cased
// in the paths. The unauthorized device at 2-2 is in no list, yet it counts as disabled by vendor
// and product or by vendor alone.
TEST(DeviceEnum, InterfacesByClass) {
  FakeSysfs sys(runRoot("classes"));
  sys.plug("1-1", "0529", "0620", {"03"});        // a HID token
  sys.plug("1-2", "072F", "90CC", {"0b"});        // a CCID reader, upper-case ids
  sys.plug("2-1", "10de", "1880", {"08", "ff"});  // a disk with a vendor interface
  sys.plug("2-2", "5448", "0004", {}, false);     // not authorized
  const dev::DeviceEnum devices(sys.root());

  const struct {
    brix::ole::GUID cls;
    std::vector<std::string> paths;
  } cases[] = {
      {dev::kClassUsbDevice,
       {R"(\\?\usb#vid_0529&pid_0620#1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})",
        R"(\\?\usb#vid_072f&pid_90cc#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed})",
        R"(\\?\usb#vid_10de&pid_1880#2-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})"}},
      {dev::kClassHid, {R"(\\?\usb#vid_0529&pid_0620#1-1#{4d1e55b2-f16f-11cf-88cb-001111000030})"}},
      {dev::kClassSmartCardReader, {R"(\\?\usb#vid_072f&pid_90cc#1-2#{50dd5230-ba8a-11d1-bf5d-0000f805f530})"}},
      {dev::kClassDisk, {R"(\\?\usb#vid_10de&pid_1880#2-1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})"}},
      {dev::kClassVendorK1, {R"(\\?\usb#vid_10de&pid_1880#2-1#{a0e6e054-393a-4c2e-b413-6bb6b4aa3abd})"}},
      {brix::ole::IID_IUnknown, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(devices.interfaces(c.cls), c.paths) << brix::ole::formatGuid(c.cls);

  EXPECT_TRUE(devices.disabled("vid_5448&pid_0004"));
  EXPECT_TRUE(devices.disabled("vid_5448"));
  EXPECT_FALSE(devices.disabled("vid_0529&pid_0620"));
  EXPECT_FALSE(devices.disabled("vid_9999"));
}

// A missing root is not an error: it yields no interfaces and nothing disabled.
TEST(DeviceEnum, MissingTreeHasNoDevices) {
  const dev::DeviceEnum devices(runRoot("nothing-here"));
  EXPECT_TRUE(devices.interfaces(dev::kClassUsbDevice).empty());
  EXPECT_FALSE(devices.disabled("vid_0529"));
}

// The callback counts under the mutex and wakes waitFor, which allows 30 seconds per change.
// Plugging and deauthorizing are reported after a poke, and the unplug by the periodic scan. The
// count is still 3 after stop, one call per change.
TEST(DeviceWatcher, ReportsEachChange) {
  FakeSysfs sys(runRoot("watch"));
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  dev::DeviceWatcher watcher(
      [&] {
        std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
      },
      sys.root());
  EXPECT_TRUE(watcher.registerClass(dev::kClassHid));
  watcher.start();
  auto waitFor = [&](int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
  };
  sys.plug("1-1", "0529", "0620", {"03"});
  watcher.poke();
  ASSERT_TRUE(waitFor(1));
  sys.authorize("1-1", false);
  watcher.poke();
  ASSERT_TRUE(waitFor(2));
  sys.unplug("1-1");
  ASSERT_TRUE(waitFor(3));  // found by the periodic scan, without a poke
  watcher.stop();
  EXPECT_EQ(count, 3);

  // Forcing registration to fail makes registerClass return false. The override is process-wide,
  // so it is reset straight after.
  dev::DeviceWatcher::failRegistrationForTest(true);
  EXPECT_FALSE(watcher.registerClass(dev::kClassHid));
  dev::DeviceWatcher::failRegistrationForTest(false);
}
