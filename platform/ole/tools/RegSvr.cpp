// brix-regsvr [-u] /absolute/path/lib.so
//
// Loads an in-process component library and calls its DllRegisterServer
// (or, with -u, DllUnregisterServer), which writes (or removes) its class
// registration in the machine hive. Exit status: 0 done, 1 the library
// refused, 2 usage, 3 the library or its entry point could not be loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/ErrnoText.h"
#include "platform/core/Usage.h"
#include "platform/ole/ComRuntime.h"
#include "platform/registry/Registry.h"

namespace {

constexpr const char kUsage[] =
    "Usage: brix-regsvr [-u] /absolute/path/lib.so\n"
    "Registers an in-process component library in the machine registry hive\n"
    "(with -u: unregisters it). Exit status: 0 done, 1 the library refused,\n"
    "2 usage, 3 the library or its entry point could not be loaded.\n"
    "  -h, --help  print this text and exit\n";

}  // namespace

int main(int argc, char** argv) {
  namespace usage = brix::usage;
  if (argc == 2 && usage::isHelp(argv[1])) return usage::help(kUsage);
  bool unregister = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 && path == nullptr && !unregister) {
      unregister = true;
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      return usage::refuse("brix-regsvr", argv[i], kUsage);
    }
  }
  if (path == nullptr) return usage::refuse("brix-regsvr", "", kUsage);
  // The path is what the registration records and what is loaded later; a
  // relative one would depend on the current folder.
  if (path[0] != '/') {
    std::fprintf(stderr, "brix-regsvr: %s: the library path must be absolute\n", path);
    return 2;
  }
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "brix-regsvr: cannot load %s: %s\n", path, why ? why : "unknown error");
    return 3;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  void* sym = ::dlsym(handle, entry);
  if (sym == nullptr) {
    std::fprintf(stderr, "brix-regsvr: %s has no %s\n", path, entry);
    ::dlclose(handle);
    return 3;
  }
  const auto fn = reinterpret_cast<brix::ole::DllRegisterServerFn>(sym);
  const brix::ole::HRESULT hr = fn();
  ::dlclose(handle);
  if (brix::ole::FAILED(hr)) {
    // The registry file that could not be written, when that was why.
    const brix::reg::WriteFailure failure = brix::reg::lastWriteFailure();
    const std::string cause = failure.error != 0 ? ": " + failure.path + ": " + brix::errnoText(failure.error) : "";
    std::fprintf(stderr, "brix-regsvr: %s in %s failed: 0x%08X%s\n", entry, path, static_cast<unsigned>(hr),
                 cause.c_str());
    return 1;
  }
  std::printf("brix-regsvr: %s in %s succeeded\n", entry, path);
  return 0;
}
