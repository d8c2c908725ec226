/*
 * Asks the platform for a module's version text and copies it, with its terminator, into the
 * caller's buffer; any failure answers -1 without writing.
 */
#include "support/ZQFileVersion.h"

#include <string>

#include "platform/ui/ModuleVersion.h"

extern "C" int ZQGetFileVersion(const void* module, char* out, unsigned int outSize) {
  std::string version;
  if (module == nullptr || out == nullptr || !brix::ui::moduleVersion(module, version)) return -1;
  // The value's length counts its terminator.
  if (version.size() + 1 > outSize) return -1;
  version.copy(out, version.size());
  out[version.size()] = 0;
  return 0;
}
