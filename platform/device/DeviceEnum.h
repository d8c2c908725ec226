#pragma once
// The USB devices present and their interfaces, read from sysfs:
// <root>/bus/usb/devices/<port> folders are devices (idVendor, idProduct,
// authorized), <port>:<config>.<n> folders their interfaces
// (bInterfaceClass). Device paths are written lower case as
//   \\?\usb#vid_xxxx&pid_yyyy#<port>#{class guid}
// so a hardware id such as "vid_072f&pid_90cc" matches as a substring.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ole/OleTypes.h"

namespace brix::device {

// Device interface classes and what stands for each here.
inline constexpr ole::GUID kClassUsbDevice = ole::guid("{A5DCBF10-6530-11D2-901F-00C04FB951ED}");  // every device
inline constexpr ole::GUID kClassHid = ole::guid("{4D1E55B2-F16F-11CF-88CB-001111000030}");        // interface class 03
inline constexpr ole::GUID kClassSmartCardReader = ole::guid("{50DD5230-BA8A-11D1-BF5D-0000F805F530}");  // 0b
inline constexpr ole::GUID kClassDisk = ole::guid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");       // 08
// Vendor driver classes: vendor-specific interfaces (ff).
inline constexpr ole::GUID kClassVendorK1 = ole::guid("{A0E6E054-393A-4C2E-B413-6BB6B4AA3ABD}");
inline constexpr ole::GUID kClassVendorK2 = ole::guid("{103CF581-B7C0-11D2-974B-444553540000}");
inline constexpr ole::GUID kClassVendorE = ole::guid("{51B5894F-169B-4061-A14C-5788944F0CAC}");

// BRIX_SYSFS_ROOT, or "/sys".
std::string sysfsRoot();

class DeviceEnum {
 public:
  explicit DeviceEnum(std::string root = sysfsRoot());

  // Paths of the present interfaces of `cls` (an unknown class has none).
  // Devices that are not authorized have no interfaces.
  std::vector<std::string> interfaces(const ole::GUID& cls) const;

  // Whether a present device whose "vid_xxxx&pid_yyyy" contains
  // `hardwareId` is disabled (authorized is 0).
  bool disabled(std::string_view hardwareId) const;

  // Every device and interface with its attributes, one per line: two equal
  // snapshots mean nothing changed.
  std::string snapshot() const;

 private:
  struct Device {
    std::string port;
    std::string hardwareId;  // vid_xxxx&pid_yyyy
    bool authorized = true;
    std::vector<int> interfaceClasses;
  };
  std::vector<Device> scan() const;

  std::string root_;
};

}  // namespace brix::device
