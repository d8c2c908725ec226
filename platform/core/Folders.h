#pragma once
// Where the Windows folders of the system live on Linux. Every folder can be
// overridden by an environment variable (tests point them all into a run
// folder); overrides get the same checks as the defaults.
//
//   Windows folder            /etc/BrixLumacrest                 BRIX_WINDOWS_DIR
//   Downloaded Program Files  /usr/lib/BrixLumacrest/modules     BRIX_MODULE_DIR
//   home                      $HOME, else the passwd entry       BRIX_HOME_DIR
//   user temp folder          <cache>/BrixLumacrest/Temp/        BRIX_USER_TEMP
//   common application data   <data>                             BRIX_COMMON_APPDATA
//   desktop                   XDG desktop or <home>/Desktop      BRIX_DESKTOP_DIR
//   documents, downloads      XDG documents and download folders, or
//                             <home>/Documents and <home>/Downloads
//   named objects (IPC)       <runtime>/BrixLumacrest            BRIX_IPC_DIR
//                             (else /tmp/brix-<uid>)
//   registry                  machine /var/lib/BrixLumacrest/registry,
//                             user <config>/BrixLumacrest/registry  BRIX_REGISTRY_DIR
//   certificate stores        user <config>/BrixLumacrest/capi,
//                             machine /var/lib/BrixLumacrest/capi         BRIX_CAPI_DIR
//
// <cache>, <data>, <config> and <runtime> are the XDG base folders
// XDG_CACHE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, with
// their standard defaults <home>/.cache, <home>/.local/share, <home>/.config
// and /run/user/<uid>; a relative value is ignored.
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix {

inline constexpr char kPathSep = '/';
inline constexpr std::string_view kLibExt = ".so";

namespace folders {

// None of these end in '/', except userTempDir().
BRIX_API std::string programDir();       // folder of the running program
BRIX_API std::string windowsDir();
BRIX_API std::string moduleDir();
BRIX_API std::string homeDir();
BRIX_API std::string userTempDir();      // created 0700; ends with '/'
BRIX_API std::string commonAppDataDir();
// <common app data>/BrixLumacrest, created 0700; empty when it fails the
// private-folder check (someone else's, or writable by others).
BRIX_API std::string sharedDataDir();
BRIX_API std::string desktopDir();
BRIX_API std::string documentsDir();
BRIX_API std::string downloadDir();
BRIX_API std::string ipcDir();           // created 0700 and checked
// The main program's single-instance lock file in ipcDir: an instance is
// the programs of one IPC folder.
BRIX_API std::string instanceLockPath();
BRIX_API std::string registryDir(bool machine);
BRIX_API std::string capiDir(bool machine);
// The settings that ipcDir is worked out from, as one text: it changes
// whenever the folder may have changed. Reads no file system.
BRIX_API std::string lockDirSettings();

// Creates `path` (and missing parents) with mode 0700 and checks with lstat
// that it is a real folder owned by this uid that nobody else can write
// (group or other read bits are then taken away). On failure errno says
// why (ENOTDIR, EACCES for a folder that is not private, or the system's).
BRIX_API bool ensurePrivateDir(const std::string& path);

// True when `path` is a real folder owned by this uid without group or
// other bits (checked only, nothing created).
BRIX_API bool isPrivateDir(const std::string& path);

// The user name as Windows would give it: the passwd name, else "uid<N>".
BRIX_API std::string userName();

}  // namespace folders

// "BrixLumacrest.exe" -> "BrixLumacrest" (one trailing ".exe", any case).
BRIX_API std::string programFile(std::string_view name);
// "X.dll" -> "X.so" (a trailing ".dll", any case); other names unchanged.
BRIX_API std::string libraryFile(std::string_view name);

}  // namespace brix
