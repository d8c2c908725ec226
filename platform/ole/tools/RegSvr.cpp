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

#include "platform/ole/ComRuntime.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: brix-regsvr [-u] /absolute/path/lib.so\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0 && path == nullptr && !unregister) {
      unregister = true;
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (path == nullptr) return usage();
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
    std::fprintf(stderr, "brix-regsvr: %s in %s failed: 0x%08X\n", entry, path,
                 static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("brix-regsvr: %s in %s succeeded\n", entry, path);
  return 0;
}
