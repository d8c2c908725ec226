// Names and files of the containers on disk.
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/capi/CspInternal.h"
#include "platform/core/Folders.h"
#include "platform/core/Random.h"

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

// Writes bytes to a new private file beside `path`, then renames it over.
DWORD writeVia(const std::string& path, const void* data, std::size_t size) {
  unsigned char tag[8];
  if (!randomBytes(tag, sizeof tag)) return NTE_FAIL;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%02x%02x%02x%02x%02x%02x%02x%02x", tag[0], tag[1],
                tag[2], tag[3], tag[4], tag[5], tag[6], tag[7]);
  const std::string tmp = path + suffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EACCES ? ERROR_ACCESS_DENIED : NTE_FAIL;
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t left = size;
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return NTE_FAIL;
  }
  return 0;
}
}  // namespace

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

std::optional<Bytes> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes out;
  unsigned char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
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
