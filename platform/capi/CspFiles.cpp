// Names and files of the containers on disk.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/capi/CspInternal.h"
#include "platform/core/ErrnoText.h"
#include "platform/core/Folders.h"
#include "platform/core/Publish.h"
#include "platform/core/ReadFault.h"
#include "platform/core/RegularFile.h"
#include "platform/core/UniqueFd.h"

namespace brix::capi::detail {

namespace {
bool safeChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == ' ' || c == '.' || c == '_' || c == '-' || c == '(' || c == ')' || c == '+' ||
         c == ',' || c == '#' || c == '@';
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A temporary name that earlier versions wrote beside `<name>`:
// "<name>.tmp" and 16 hex digits. One is only left by a writer that died.
bool isOldTemporaryName(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  const std::size_t at = name.rfind(".tmp");
  if (at == std::string_view::npos || at == 0 || name.size() != at + 4 + kDigits) return false;
  for (char c : name.substr(at + 4))
    if (hexValue(c) < 0) return false;
  return true;
}

// Removes the temporaries that killed writers of earlier versions left in
// the folder of `path` (a private key among them); no writer of this
// version makes such names. replaceFile removes those of this version.
void removeLeftovers(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (isOldTemporaryName(e->d_name)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

thread_local FileFailure t_lastFailure;
thread_local std::vector<std::string> t_notSynced;

// Writes bytes to a private file in place of `path`, published whole. Once
// the file is in place the write is done, also when its folder could not be
// synced after: that is noted, not answered as a failure.
DWORD writeVia(const std::string& path, const void* data, std::size_t size) {
  removeLeftovers(path);
  const int err = publish::replaceFile(path, std::string_view(static_cast<const char*>(data), size), 0600);
  if (err != 0) return fileFailure(path, err);
  if (const int syncErr = publish::lastFolderSyncError(); syncErr != 0) {
    std::string note = path + ": in place, but its folder could not be synced: " + errnoText(syncErr);
    logLine("%s", note.c_str());
    t_notSynced.push_back(std::move(note));
  }
  return 0;
}
}  // namespace

const FileFailure& lastFileFailure() { return t_lastFailure; }

std::vector<std::string> takeUnsyncedWrites() { return std::exchange(t_notSynced, {}); }

DWORD fileFailure(const std::string& path, int error) {
  t_lastFailure.path = path;
  t_lastFailure.error = error;
  t_lastFailure.words.clear();
  return error == EACCES ? ERROR_ACCESS_DENIED : NTE_FAIL;
}

DWORD folderFailure(const std::string& folder) {
  const int error = errno != 0 ? errno : EACCES;
  struct stat st{};
  const bool notPrivate = ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !folders::isPrivateDir(folder);
  const DWORD answer = fileFailure(folder, error);
  if (notPrivate) t_lastFailure.words = "not a private folder (another user's, or open to others)";
  return answer;
}

std::string failureText(const FileFailure& failure) {
  return failure.path + ": " + (failure.words.empty() ? regularFileErrorText(failure.error) : failure.words);
}

std::string escapeName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (safeChar(c) && !(i == 0 && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string kspKeyPath(std::string_view name, bool machine) {
  return folders::capiDir(machine) + "/ksp/" + escapeName(name) + ".key";
}

std::string hexText(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 15]);
  }
  return s;
}

std::string unescapeName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && hexValue(name[i + 1]) >= 0 &&
        hexValue(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(name[i + 1]) << 4 | hexValue(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

DWORD writeFileAtomic(const std::string& path, const Bytes& bytes) {
  return writeVia(path, bytes.data(), bytes.size());
}

FileId fileIdOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

int readWholeFile(const std::string& path, Bytes& out) {
  out.clear();
  // A FIFO, a device or a link at the name is refused at once.
  const UniqueFd fd = openRegularFile(path, O_RDONLY);
  if (!fd.ok()) return errno != 0 ? errno : EIO;
  unsigned char buf[4096];
  while (true) {
    if (const int injected = injectedReadError(); injected != 0) return injected;
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.insert(out.end(), buf, buf + n);
  }
}

std::optional<Bytes> readFile(const std::string& path) {
  Bytes out;
  if (readWholeFile(path, out) != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

DWORD writeKeyFile(const std::string& path, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) return NTE_NO_MEMORY;
  DWORD rc = NTE_FAIL;
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0) rc = writeVia(path, data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);  // the secure-heap BIO wipes what it held
  return rc;
}

PkeyPtr readKeyFile(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return nullptr;
  SecretBuffer text(bytes->data(), bytes->size());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

}  // namespace brix::capi::detail
