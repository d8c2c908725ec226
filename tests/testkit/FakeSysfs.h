#pragma once
// A sysfs tree of USB devices for the device tests: plug(), unplug() and
// authorize() write <root>/bus/usb/devices/<port>[...] as the kernel does.
#include <filesystem>
#include <fstream>
#include <string>

namespace brix::testkit {

class FakeSysfs {
 public:
  explicit FakeSysfs(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(devices());
  }
  const std::string& root() const { return root_; }

  // A device at `port` ("1-1") with one interface per class byte ("03", "0b").
  void plug(const std::string& port, const std::string& vid, const std::string& pid,
            std::initializer_list<const char*> interfaceClasses = {}, bool authorized = true) {
    const std::string dir = devices() + "/" + port;
    std::filesystem::create_directories(dir);
    write(dir + "/idVendor", vid);
    write(dir + "/idProduct", pid);
    write(dir + "/authorized", authorized ? "1" : "0");
    int n = 0;
    for (const char* cls : interfaceClasses) {
      const std::string i = devices() + "/" + port + ":1." + std::to_string(n++);
      std::filesystem::create_directories(i);
      write(i + "/bInterfaceClass", cls);
    }
  }
  void unplug(const std::string& port) {
    for (const auto& e : std::filesystem::directory_iterator(devices())) {
      const std::string name = e.path().filename().string();
      if (name == port || name.rfind(port + ":", 0) == 0) std::filesystem::remove_all(e.path());
    }
  }
  void authorize(const std::string& port, bool on) { write(devices() + "/" + port + "/authorized", on ? "1" : "0"); }

 private:
  std::string devices() const { return root_ + "/bus/usb/devices"; }
  static void write(const std::string& file, const std::string& value) { std::ofstream(file) << value << "\n"; }
  std::string root_;
};

}  // namespace brix::testkit
