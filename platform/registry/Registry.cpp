/*
 * Keeps registry keys as folders below two hive roots and their values in one tab-separated text
 * file per folder. Callers get small integer handles that map, in a mutex-guarded table, to a
 * KeyRef naming the hive and the escaped folder path, while the three predefined keys resolve
 * without the table. Each change takes the hive's flock through HiveLock, reads the whole values
 * file, edits it in memory and writes a complete new file through publish::replaceFile; queries
 * read the file without the lock. A failed write is recorded per thread for lastWriteFailure. A
 * handle comes from RegOpenKeyEx or RegCreateKeyEx and stays in the table until RegCloseKey.
 */
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/core/AsciiCase.h"
#include "platform/core/Folders.h"
#include "platform/core/Publish.h"
#include "platform/core/Utf16.h"

namespace brix::reg {
namespace {

// escapeKeyName escapes a leading '.', so no key folder can take this name or kLockFile, and both
// stay free for the hive's own files.
constexpr const char* kValuesFile = ".values";
constexpr const char* kLockFile = ".lock";
// Checked per name segment before escaping; the escaped folder name can be up to three times
// longer.
constexpr std::size_t kMaxNameBytes = 255;

// Per thread, so concurrent failures don't overwrite each other; it is only set on failure and
// keeps the last one until the next.
thread_local WriteFailure tLastWriteFailure;

// Records that `path` could not be written for `error`; the answer to give.
LSTATUS writeFailed(const std::string& path, int error) {
  // An errno of 0 is stored as EIO, so a recorded failure always carries a nonzero error.
  tLastWriteFailure = {path, error != 0 ? error : EIO};
  return error == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTWRITE;
}

// `machine` picks the hive; `rel` is built by resolve, so HKEY_CLASSES_ROOT's "software/classes"
// is already in the lower-cased form escapeKeyName gives.
struct KeyRef {
  bool machine = true;
  std::string rel;  // escaped, lower-cased names joined by '/'; "" is the hive root
};

// ---- handles -------------------------------------------------------------

std::mutex gHandleMutex;
// Holds only handles opened by RegOpenKeyEx or RegCreateKeyEx; the predefined keys are never
// entered.
std::unordered_map<HKEY, KeyRef> gHandles;
// Starts at 1 because 0 means no key.
HKEY gNextHandle = 1;

// Predefined keys are answered before the mutex is taken; any other value must be a live entry of
// gHandles.
bool lookup(HKEY key, KeyRef& out) {
  switch (key) {
    case HKEY_LOCAL_MACHINE: out = {true, ""}; return true;
    case HKEY_CLASSES_ROOT: out = {true, "software/classes"}; return true;
    case HKEY_CURRENT_USER: out = {false, ""}; return true;
    default: break;
  }
  std::lock_guard<std::mutex> lock(gHandleMutex);
  const auto it = gHandles.find(key);
  if (it == gHandles.end()) return false;
  out = it->second;
  return true;
}

HKEY newHandle(KeyRef ref) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  // Handles stay below the predefined keys and never repeat a live one.
  while (gNextHandle == 0 || gNextHandle >= HKEY_CLASSES_ROOT || gHandles.count(gNextHandle)) {
    gNextHandle = gNextHandle >= HKEY_CLASSES_ROOT ? 1 : gNextHandle + 1;
  }
  const HKEY h = gNextHandle++;
  gHandles.emplace(h, std::move(ref));
  return h;
}

// ---- names and paths -----------------------------------------------------

// A key name as a folder name: lower-cased; '%', '/', control bytes and a
// leading '.' written as %XX so that no name can be "..", ".values" or a path.
std::string escapeKeyName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(asciiLower(name[i]));
    // E.g. ".Foo/Bar" becomes "%2Efoo%2Fbar": the leading dot and the slash are escaped, the
    // letters lower-cased.
    if (c == '%' || c == '/' || c < 0x20 || c == 0x7F || (i == 0 && c == '.')) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Splits on '\' and skips empty segments, so "a\\b", "\a\b\" and "a\b" give the same path, and an
// empty subKey gives the parent's own KeyRef. E.g. HKEY_CLASSES_ROOT with "CLSID\{X}" gives
// machine hive, rel "software/classes/clsid/{x}".
LSTATUS resolve(HKEY parent, std::string_view subKey, KeyRef& out) {
  if (!lookup(parent, out)) return ERROR_INVALID_HANDLE;
  std::size_t pos = 0;
  while (pos <= subKey.size()) {
    std::size_t end = subKey.find('\\', pos);
    if (end == std::string_view::npos) end = subKey.size();
    const std::string_view name = subKey.substr(pos, end - pos);
    if (!name.empty()) {
      if (name.size() > kMaxNameBytes) return ERROR_INVALID_PARAMETER;
      if (!out.rel.empty()) out.rel += '/';
      out.rel += escapeKeyName(name);
    }
    pos = end + 1;
  }
  return ERROR_SUCCESS;
}

std::string hiveRoot(bool machine) { return folders::registryDir(machine); }

// An empty rel is the hive root itself.
std::string keyDir(const KeyRef& ref) {
  std::string dir = hiveRoot(ref.machine);
  if (!ref.rel.empty()) dir += "/" + ref.rel;
  return dir;
}

// lstat does not follow links, so a symlink at a key's place is not taken for a key.
bool isDir(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Machine hive folders and files are readable by every user; the user hive's are private to its
// owner.
mode_t dirMode(bool machine) { return machine ? 0755 : 0700; }
mode_t fileMode(bool machine) { return machine ? 0644 : 0600; }

// mkdir with exactly `mode`: the umask of the writer (the installer, for the
// machine hive) must not take away the read access every program needs.
// EEXIST leaves an existing folder as it is.
int makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return -1;
  publish::syncFolderOf(path);  // the new name is on disk before its contents
  return ::chmod(path.c_str(), mode);
}

// Creates the hive root: root-owned 0755 for the machine hive (written by
// the installer), a private folder for the user hive.
bool ensureHiveRoot(bool machine) {
  const std::string root = hiveRoot(machine);
  if (!machine) return folders::ensurePrivateDir(root);
  // Starting at 1 skips the leading '/' of an absolute root; each prefix ("/a", then "/a/b") is
  // made in turn, and an existing one is accepted.
  for (std::size_t pos = 1;; ++pos) {
    pos = root.find('/', pos);
    const std::string part = pos == std::string::npos ? root : root.substr(0, pos);
    if (makeDir(part, 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  // EEXIST is also returned when a file holds the name, so the root is checked to be a folder.
  return isDir(root);
}

// Exclusive writer lock over one hive. Only the hive's writers open its lock
// file, so it is theirs alone (0600, in either hive; a lock file an older
// version left readable is made so): one that others could open, they
// could flock, and hold every writer back.
class HiveLock {
 public:
  // The lock file lives in the hive root; when that root is missing the open fails and the failure
  // is recorded below.
  explicit HiveLock(bool machine) {
    const std::string path = hiveRoot(machine) + "/" + kLockFile;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && ::fchmod(fd_, 0600) != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      errno = err;
    }
    if (fd_ >= 0) {
      // Blocks until other writers close their descriptors; an interrupted wait is retried.
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          const int err = errno;
          ::close(fd_);
          fd_ = -1;
          errno = err;
          break;
        }
      }
    }
    // Callers answer a lock that isn't held with ERROR_ACCESS_DENIED; the path and errno stay
    // available through lastWriteFailure.
    if (fd_ < 0) writeFailed(path, errno);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---- values file ---------------------------------------------------------

struct Value {
  // `text` is used only for REG_SZ and `dword` only for REG_DWORD.
  DWORD type = REG_SZ;
  std::string name;
  std::string text;  // REG_SZ as UTF-8
  DWORD dword = 0;
};

// Tab and newline are control bytes and so get escaped, which keeps each value on one line with
// exactly two tabs: "a\tb" is written "a%09b". Bytes of 0x80 and above, such as UTF-8 sequences,
// pass unchanged.
std::string escapeField(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// A '%' needs two hex digits after it ("%4" at the end fails); on failure the caller drops the
// whole line.
bool unescapeField(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nib(s[i + 1]);
    const int lo = nib(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Reads the values of a key folder. A missing file is a key without values.
LSTATUS readValues(const std::string& dir, std::vector<Value>& values) {
  values.clear();
  const std::string path = dir + "/" + kValuesFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file in an existing folder is a key without values; a missing folder means the key
    // is gone.
    if (errno == ENOENT) return isDir(dir) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ERROR_CANTREAD;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t pos = 0;
  // Each line is "kind\tname\tdata". Lines with fewer than two tabs, bad escapes, an unknown kind
  // or a bad number are skipped rather than failing the read, and a later rewrite of the key
  // leaves them out.
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string_view line(content.data() + pos, end - pos);
    // Moves past the newline; a trailing newline ends the loop without an empty line.
    pos = end + 1;
    const std::size_t t1 = line.find('\t');
    const std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;  // not a value line
    Value v;
    const std::string_view kind = line.substr(0, t1);
    std::string data;
    if (!unescapeField(line.substr(t1 + 1, t2 - t1 - 1), v.name) ||
        !unescapeField(line.substr(t2 + 1), data)) {
      continue;
    }
    if (kind == "sz") {
      v.type = REG_SZ;
      v.text = std::move(data);
    } else if (kind == "dword") {
      v.type = REG_DWORD;
      char* endp = nullptr;
      errno = 0;
      // The whole field must be a decimal number no greater than 0xFFFFFFFF; "4294967296" is
      // skipped.
      const unsigned long long n = std::strtoull(data.c_str(), &endp, 10);
      if (errno != 0 || endp == data.c_str() || *endp != '\0' || n > 0xFFFFFFFFull) continue;
      v.dword = static_cast<DWORD>(n);
    } else {
      continue;
    }
    values.push_back(std::move(v));
  }
  return ERROR_SUCCESS;
}

// Replaces the values file by a complete new one (caller holds the hive lock).
LSTATUS writeValues(const std::string& dir, bool machine, const std::vector<Value>& values) {
  // Keeps the order of `values`. Anything not REG_SZ is written as a dword, since RegSetValueEx
  // accepts only these two types.
  std::string content;
  for (const auto& v : values) {
    if (v.type == REG_SZ) {
      content += "sz\t" + escapeField(v.name) + "\t" + escapeField(v.text) + "\n";
    } else {
      content += "dword\t" + escapeField(v.name) + "\t" + std::to_string(v.dword) + "\n";
    }
  }
  const int err = publish::replaceFile(dir + "/" + kValuesFile, content, fileMode(machine));
  return err != 0 ? writeFailed(dir + "/" + kValuesFile, err) : ERROR_SUCCESS;
}

// Matches ASCII case-insensitively and returns the first match; the pointer is into `values` and
// is invalid once the vector grows.
Value* findValue(std::vector<Value>& values, std::string_view name) {
  for (auto& v : values) {
    if (asciiCaseEqual(v.name, name)) return &v;
  }
  return nullptr;
}

// Runs `change` on the values of an existing key under the hive lock.
template <class Change>
LSTATUS updateValues(HKEY key, Change change) {
  // Order: valid handle, existing folder, hive lock, read, change, write. The folder is checked
  // again before writing, so a key deleted while this call waited for the lock answers
  // ERROR_KEY_DELETED instead of a file being written into a missing folder.
  KeyRef ref;
  if (!lookup(key, ref)) return ERROR_INVALID_HANDLE;
  const std::string dir = keyDir(ref);
  if (!isDir(dir)) return ERROR_KEY_DELETED;
  HiveLock lock(ref.machine);
  if (!lock.held()) return ERROR_ACCESS_DENIED;
  std::vector<Value> values;
  LSTATUS rc = readValues(dir, values);
  if (rc != ERROR_SUCCESS) return rc;
  bool changed = false;
  rc = change(values, changed);
  // A change that fails or changes nothing skips the write; RegDeleteValue of a missing name
  // returns ERROR_FILE_NOT_FOUND without rewriting the file.
  if (rc != ERROR_SUCCESS || !changed) return rc;
  if (!isDir(dir)) return ERROR_KEY_DELETED;
  return writeValues(dir, ref.machine, values);
}

}  // namespace

// A copy; it keeps reporting the same failure until this thread records another.
WriteFailure lastWriteFailure() { return tLastWriteFailure; }

// Takes no lock and only checks that the folder exists; *result is zeroed first, so a failure
// leaves 0.
LSTATUS RegOpenKeyEx(HKEY parent, std::string_view subKey, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  KeyRef ref;
  const LSTATUS rc = resolve(parent, subKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  if (!isDir(keyDir(ref))) return ERROR_FILE_NOT_FOUND;
  *result = newHandle(std::move(ref));
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyEx(HKEY parent, std::string_view subKey, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = 0;
  KeyRef ref;
  const LSTATUS rc = resolve(parent, subKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  // Done before the lock, because the lock file lives in the hive root.
  if (!ensureHiveRoot(ref.machine)) {
    writeFailed(hiveRoot(ref.machine), errno);
    return ERROR_ACCESS_DENIED;
  }
  {
    HiveLock lock(ref.machine);
    if (!lock.held()) return ERROR_ACCESS_DENIED;
    std::string dir = hiveRoot(ref.machine);
    std::size_t pos = 0;
    // Creates each level of the path under the lock: rel "a/b" makes root/a, then root/a/b.
    while (pos < ref.rel.size()) {
      std::size_t end = ref.rel.find('/', pos);
      if (end == std::string::npos) end = ref.rel.size();
      dir += '/';
      dir.append(ref.rel, pos, end - pos);
      if (makeDir(dir, dirMode(ref.machine)) != 0 && errno != EEXIST) return writeFailed(dir, errno);
      // EEXIST also comes from a plain file with the key's name.
      if (!isDir(dir)) return ERROR_BADKEY;  // something else sits there
      pos = end + 1;
    }
  }
  *result = newHandle(std::move(ref));
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // Predefined keys are never in the table, so closing them always succeeds.
  if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
    return ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(gHandleMutex);
  return gHandles.erase(key) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const void* data,
                      DWORD size) {
  Value fresh;
  fresh.type = type;
  fresh.name = std::string(valueName);
  if (type == REG_SZ) {
    // `size` counts bytes and the text ends at the first NUL: u"hi" with its NUL and size 6 gives
    // n = 2; an odd last byte is ignored.
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    const auto* text = static_cast<const char16_t*>(data);
    std::size_t n = 0;
    while (n < size / 2 && text[n] != u'\0') ++n;
    // Null data with size 0 stores an empty string.
    fresh.text = utf16ToUtf8(std::u16string_view(text != nullptr ? text : u"", n));
  } else if (type == REG_DWORD) {
    if (data == nullptr || size != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
    std::memcpy(&fresh.dword, data, sizeof(DWORD));
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  return updateValues(key, [&](std::vector<Value>& values, bool& changed) {
    if (Value* v = findValue(values, valueName)) {
      fresh.name = v->name;  // the first spelling of the name stays
      *v = std::move(fresh);
    } else {
      values.push_back(std::move(fresh));
    }
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, void* data,
                        DWORD* size) {
  // A buffer without a size cannot be bounds-checked.
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  if (!lookup(key, ref)) return ERROR_INVALID_HANDLE;
  std::vector<Value> values;
  const LSTATUS rc = readValues(keyDir(ref), values);
  // Under an open handle a missing folder means the key was deleted after opening.
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
  const Value* v = findValue(values, valueName);
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = v->type;
  std::u16string wide;
  const void* bytes = &v->dword;
  std::size_t needed = sizeof(DWORD);
  if (v->type == REG_SZ) {
    wide = utf8ToUtf16(v->text);
    bytes = wide.c_str();
    // Counts the NUL: "hi" needs (2 + 1) * 2 = 6 bytes.
    needed = (wide.size() + 1) * sizeof(char16_t);
  }
  if (needed > 0xFFFFFFFFu) return ERROR_CANTREAD;
  if (size == nullptr) return ERROR_SUCCESS;
  // The needed size is reported before the buffer is checked, so a caller that gets
  // ERROR_MORE_DATA learns how much to allocate.
  const DWORD have = *size;
  *size = static_cast<DWORD>(needed);
  if (data == nullptr) return ERROR_SUCCESS;
  if (have < needed) return ERROR_MORE_DATA;
  std::memcpy(data, bytes, needed);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValue(HKEY key, std::string_view valueName) {
  return updateValues(key, [&](std::vector<Value>& values, bool& changed) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (asciiCaseEqual(it->name, valueName)) {
        values.erase(it);
        changed = true;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS RegDeleteTree(HKEY key, std::string_view subKey) {
  KeyRef ref;
  const LSTATUS rc = resolve(key, subKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string dir = keyDir(ref);
  if (!isDir(dir)) return ERROR_FILE_NOT_FOUND;
  HiveLock lock(ref.machine);
  if (!lock.held()) return ERROR_ACCESS_DENIED;
  std::error_code ec;
  // An empty or all-backslash subKey clears the contents only. At the hive root the lock file is
  // kept: this call holds its flock, and unlinking it would let a later writer lock a new file
  // while this one still runs.
  if (subKey.find_first_not_of('\\') == std::string_view::npos) {
    // Contents only: the key itself (or the hive root) stays.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (ref.rel.empty() && entry.path().filename() == kLockFile) continue;
      std::filesystem::remove_all(entry.path(), ec);
      if (ec) return ERROR_ACCESS_DENIED;
    }
  } else {
    // Removes the key folder with everything below it; an error from opening the iterator above
    // also ends here as ERROR_ACCESS_DENIED.
    std::filesystem::remove_all(dir, ec);
  }
  return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

LSTATUS RegDeleteEmptyKey(HKEY key, std::string_view subKey) {
  KeyRef ref;
  const LSTATUS rc = resolve(key, subKey, ref);
  if (rc != ERROR_SUCCESS) return rc;
  // An empty rel is a hive root.
  if (ref.rel.empty()) return ERROR_INVALID_PARAMETER;  // never a hive root
  const std::string dir = keyDir(ref);
  if (!isDir(dir)) return ERROR_FILE_NOT_FOUND;
  HiveLock lock(ref.machine);
  if (!lock.held()) return ERROR_ACCESS_DENIED;
  std::vector<Value> values;
  // Any value, or a values file that can't be read, keeps the key.
  if (readValues(dir, values) != ERROR_SUCCESS || !values.empty()) return ERROR_DIR_NOT_EMPTY;
  {
    const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.ok()) publish::removeStaleTemporaries(folder.get());  // what a killed writer left
  }
  std::error_code ec;
  // Any entry other than the values file, a subkey folder or another file, keeps the key.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename() != kValuesFile) return ERROR_DIR_NOT_EMPTY;
  }
  std::filesystem::remove_all(dir, ec);
  return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

LSTATUS RegSetString(HKEY key, std::string_view valueName, std::string_view utf8) {
  const std::u16string wide = utf8ToUtf16(utf8);
  const std::size_t bytes = (wide.size() + 1) * sizeof(char16_t);
  // The byte count, NUL included, must fit in a DWORD.
  if (bytes > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
  return RegSetValueEx(key, valueName, REG_SZ, wide.c_str(), static_cast<DWORD>(bytes));
}

LSTATUS RegGetString(HKEY key, std::string_view valueName, std::string* utf8) {
  if (utf8 == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD type = 0;
  DWORD size = 0;
  // First asks for the size only, then fetches into a buffer of that size; if another writer
  // lengthens the value in between, the second call returns ERROR_MORE_DATA to the caller.
  LSTATUS rc = RegQueryValueEx(key, valueName, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ) return ERROR_INVALID_PARAMETER;
  // size / 2 code units include the NUL, which is removed after the copy.
  std::u16string wide(size / sizeof(char16_t), u'\0');
  rc = RegQueryValueEx(key, valueName, &type, wide.data(), &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (!wide.empty()) wide.pop_back();  // the NUL
  *utf8 = utf16ToUtf8(wide);
  return ERROR_SUCCESS;
}

LSTATUS RegSetDword(HKEY key, std::string_view valueName, DWORD value) {
  return RegSetValueEx(key, valueName, REG_DWORD, &value, sizeof value);
}

LSTATUS RegGetDword(HKEY key, std::string_view valueName, DWORD* value) {
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD type = 0;
  // The buffer is 4 bytes, so a REG_SZ value of two or more characters answers ERROR_MORE_DATA
  // from the query, while a shorter one reaches the type check below and gives
  // ERROR_INVALID_PARAMETER.
  DWORD size = sizeof(DWORD);
  DWORD v = 0;
  const LSTATUS rc = RegQueryValueEx(key, valueName, &type, &v, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD) return ERROR_INVALID_PARAMETER;
  *value = v;
  return ERROR_SUCCESS;
}

}  // namespace brix::reg
