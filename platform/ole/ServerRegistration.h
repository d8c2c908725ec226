#pragma once
// Self-registration of in-process component libraries (DllRegisterServer /
// DllUnregisterServer), into the machine hive below HKEY_CLASSES_ROOT:
//
//   CLSID\{clsid}                     = description
//     ProgID                          = progId
//     VersionIndependentProgID        = versionIndependentProgId
//     InprocServer32                  = <absolute path of the library>
//       ThreadingModel                = threadingModel
//     AppID (value)                   = appId
//     TypeLib                         = typeLib
//     Version                         = version
//     Programmable, Control           (empty keys, for controls)
//     MiscStatus = "0", MiscStatus\1  = miscStatus1
//     ToolboxBitmap32                 = "<path>, <toolboxBitmap>"
//   <progId>                          = description, CLSID = {clsid}
//   <versionIndependentProgId>        = description, CLSID = {clsid}, CurVer = progId
//   AppID\{appId}                     = appIdName
//   AppID\<moduleKeyName>             AppID (value) = {appId}
//
// Null fields are left out. Unregistering removes these keys and then the
// parents (CLSID, AppID, Software\Classes, Software) that are left empty.
#include <cstddef>
#include <string>

#include "platform/core/Export.h"
#include "platform/ole/OleTypes.h"

namespace brix::ole {

struct ClassRegistration {
  CLSID clsid;
  const char* description;
  const char* progId;
  const char* versionIndependentProgId;
  const char* threadingModel;
  const char* appId;          // "{...}"
  const char* appIdName;
  const char* moduleKeyName;  // e.g. "Component.DLL"
  const char* typeLib;        // "{...}"
  const char* version;        // "1.0"
  bool control;               // Programmable, Control and MiscStatus keys
  const char* miscStatus1;    // MiscStatus\1 default value
  int toolboxBitmap;          // 0: no ToolboxBitmap32
};

// The absolute path of the library that holds `address` (dladdr; made
// absolute with realpath when the library was loaded by a relative name);
// "" when it cannot be found.
BRIX_API std::string modulePath(const void* address);

// Writes the keys of every class, with InprocServer32 = modulePath(address).
// On any failure what was written is removed again and SELFREG_E_CLASS is
// returned.
BRIX_API HRESULT registerServer(const void* moduleAddress, const ClassRegistration* classes,
                                std::size_t count);
// Removes the keys; keys already gone are not an error. SELFREG_E_CLASS when
// a key could not be removed (every other key is still tried).
BRIX_API HRESULT unregisterServer(const ClassRegistration* classes, std::size_t count);

}  // namespace brix::ole
