#pragma once
// The registry: two hives of keys and values kept in folders.
//
//   machine hive  folders::registryDir(true)   HKEY_LOCAL_MACHINE, and
//                                              HKEY_CLASSES_ROOT = HKLM\Software\Classes
//   user hive     folders::registryDir(false)  HKEY_CURRENT_USER (0700)
//
// Every key is a folder below its hive; its values are one text file in it.
// Key names compare ASCII case-insensitively. Writers hold an flock on the
// hive and replace the values file by an atomic rename, so a reader sees the
// old file or the new one, never half of one. Values are REG_SZ and REG_DWORD.
// Key paths use '\' between names; key and value names are UTF-8 here.
// Class registrations are read from the machine hive only (the COM layer
// never opens HKEY_CURRENT_USER for them).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::reg {

using LSTATUS = std::int32_t;
using DWORD = std::uint32_t;
using HKEY = std::uintptr_t;  // 0 is no key

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_BADKEY = 1010;
inline constexpr LSTATUS ERROR_CANTREAD = 1012;
inline constexpr LSTATUS ERROR_CANTWRITE = 1013;
inline constexpr LSTATUS ERROR_DIR_NOT_EMPTY = 145;
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;

// Opens `subKey` below `parent` (an empty subKey opens parent again).
BRIX_API LSTATUS RegOpenKeyEx(HKEY parent, std::string_view subKey, HKEY* result);
// Opens `subKey`, creating it and any missing keys on the way.
BRIX_API LSTATUS RegCreateKeyEx(HKEY parent, std::string_view subKey, HKEY* result);
BRIX_API LSTATUS RegCloseKey(HKEY key);
// REG_SZ data is UTF-16 (char16_t, up to the first NUL or `size` bytes);
// REG_DWORD data is 4 bytes. An empty name is the key's default value.
BRIX_API LSTATUS RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const void* data,
                               DWORD size);
// Gives the type and the data (REG_SZ as UTF-16 with its NUL). With data
// null only the size is set; a too small buffer gives ERROR_MORE_DATA and
// the size needed.
BRIX_API LSTATUS RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, void* data,
                                 DWORD* size);
BRIX_API LSTATUS RegDeleteValue(HKEY key, std::string_view valueName);
// Deletes `subKey` with everything below it; an empty subKey deletes the
// values and subkeys of `key` and keeps the key itself.
BRIX_API LSTATUS RegDeleteTree(HKEY key, std::string_view subKey);
// Deletes `subKey` only when it has neither values nor subkeys
// (ERROR_DIR_NOT_EMPTY otherwise). Used to tidy parents after an uninstall.
BRIX_API LSTATUS RegDeleteEmptyKey(HKEY key, std::string_view subKey);

// The last file or folder of a hive this thread could not write, and why
// (an errno), so that a caller can say both.
struct WriteFailure {
  std::string path;
  int error = 0;
};
BRIX_API WriteFailure lastWriteFailure();

// UTF-8 conveniences over the calls above.
BRIX_API LSTATUS RegSetString(HKEY key, std::string_view valueName, std::string_view utf8);
BRIX_API LSTATUS RegGetString(HKEY key, std::string_view valueName, std::string* utf8);
BRIX_API LSTATUS RegSetDword(HKEY key, std::string_view valueName, DWORD value);
BRIX_API LSTATUS RegGetDword(HKEY key, std::string_view valueName, DWORD* value);

// Owns an open key.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY key) noexcept : key_(key) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& o) noexcept : key_(o.key_) { o.key_ = 0; }
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      reset();
      key_ = o.key_;
      o.key_ = 0;
    }
    return *this;
  }
  ~RegKey() { reset(); }
  HKEY get() const noexcept { return key_; }
  HKEY* out() noexcept {
    reset();
    return &key_;
  }
  void reset() noexcept {
    if (key_ != 0) RegCloseKey(key_);
    key_ = 0;
  }

 private:
  HKEY key_ = 0;
};

}  // namespace brix::reg
