/*
 * Lists USB devices from the sysfs tree below a chosen root. scan reads each device folder,
 * skipping interface folders and those without a four-digit hex vendor and product, and gathers
 * the interface classes of the folders named after it with a colon. interfaces, disabled and
 * snapshot each run a fresh scan and shape its result; kClasses ties each class GUID to the
 * interface class that makes a device match.
 */
#include "platform/device/DeviceEnum.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace brix::device {
namespace fs = std::filesystem;
namespace {

// The interface class standing for each device class; -1 = every device.
struct ClassRow {
  ole::GUID cls;
  int interfaceClass;
};
constexpr ClassRow kClasses[] = {
    {kClassUsbDevice, -1}, {kClassHid, 0x03},        {kClassSmartCardReader, 0x0b}, {kClassDisk, 0x08},
    {kClassVendorK1, 0xff}, {kClassVendorK2, 0xff}, {kClassVendorE, 0xff},
};

std::string readAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isHex4(const std::string& s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lowerGuid(const ole::GUID& g) { return lower(ole::formatGuid(g)); }

}  // namespace

std::string sysfsRoot() {
  const char* root = std::getenv("BRIX_SYSFS_ROOT");
  return root != nullptr && *root != '\0' ? root : "/sys";
}

DeviceEnum::DeviceEnum(std::string root) : root_(std::move(root)) {}

std::vector<DeviceEnum::Device> DeviceEnum::scan() const {
  std::vector<Device> devices;
  std::error_code ec;
  const fs::path base = fs::path(root_) / "bus/usb/devices";
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  // Sorted so snapshot text and path order do not depend on the order the directory is listed in.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    if (name.find(':') != std::string::npos) continue;  // an interface
    const std::string vid = lower(readAttribute(entry / "idVendor"));
    const std::string pid = lower(readAttribute(entry / "idProduct"));
    if (!isHex4(vid) || !isHex4(pid)) continue;  // hubs' roots and half-written folders
    Device d;
    d.port = lower(name);
    d.hardwareId = "vid_" + vid + "&pid_" + pid;
    // Only an explicit "0" counts as not authorized; a missing or unreadable file keeps the device
    // authorized.
    d.authorized = readAttribute(entry / "authorized") != "0";
    for (const fs::path& other : entries) {
      const std::string n = other.filename().string();
      // Interfaces of port 1-2 are named 1-2:<config>.<n>; the colon check keeps 1-2.1:1.0, an
      // interface of another device, out.
      if (n.size() <= name.size() || n.compare(0, name.size(), name) != 0 || n[name.size()] != ':') continue;
      const std::string cls = readAttribute(other / "bInterfaceClass");
      char* endp = nullptr;
      const long value = std::strtol(cls.c_str(), &endp, 16);
      // bInterfaceClass is hex text, so "0b" gives 11; empty text or text with non-hex characters
      // is skipped.
      if (!cls.empty() && endp != nullptr && *endp == '\0') d.interfaceClasses.push_back(static_cast<int>(value));
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<std::string> DeviceEnum::interfaces(const ole::GUID& cls) const {
  std::vector<std::string> paths;
  const ClassRow* row = nullptr;
  for (const ClassRow& r : kClasses)
    if (r.cls == cls) row = &r;
  if (row == nullptr) return paths;
  // Appended, not "#" + text: GCC 12 misreads that insert as overlapping.
  std::string suffix = "#";
  suffix += lowerGuid(cls);
  for (const Device& d : scan()) {
    if (!d.authorized) continue;
    const bool matches = row->interfaceClass < 0 ||
                         std::find(d.interfaceClasses.begin(), d.interfaceClasses.end(), row->interfaceClass) !=
                             d.interfaceClasses.end();
    if (matches) paths.push_back("\\\\?\\usb#" + d.hardwareId + "#" + d.port + suffix);
  }
  return paths;
}

bool DeviceEnum::disabled(std::string_view hardwareId) const {
  const std::string wanted = lower(std::string(hardwareId));
  for (const Device& d : scan())
    if (!d.authorized && d.hardwareId.find(wanted) != std::string::npos) return true;
  return false;
}

std::string DeviceEnum::snapshot() const {
  std::string out;
  for (const Device& d : scan()) {
    out += d.port + " " + d.hardwareId + (d.authorized ? " 1" : " 0");
    for (int c : d.interfaceClasses) {
      out += ' ';
      out += std::to_string(c);
    }
    out += "\n";
  }
  return out;
}

}  // namespace brix::device
