#include "service/Key.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/core/ErrnoText.h"
#include "platform/core/FileLock.h"
#include "platform/core/Folders.h"
#include "platform/core/Publish.h"
#include "platform/core/RegularFile.h"
#include "platform/core/SecretBuffer.h"
#include "platform/core/Wipe.h"
#include "runtime/AES.h"
#include "runtime/Cipher.h"
#include "runtime/ZQLog.h"
#include "service/ZQWhiteBoxUtilCore.h"

namespace brix::service {
namespace {

constexpr const char* kSourceName = "Key";
constexpr std::uint32_t kOsWindowsXp = 0x1;
constexpr int kKeyTableDimension = 9;
constexpr char kKeySetLock[] = "keysets.lock";

// The key-hiding routine's table and seed, and the IV of the key files.
constexpr std::uint16_t kKeyTable[kKeyTableDimension][kKeyTableDimension] = {
    {0x3f1a, 0x9c42, 0x07d3, 0xe815, 0x5b6e, 0xa0c9, 0x1274, 0xcd88, 0x46b1},
    {0x8e27, 0x21fd, 0xb390, 0x6a0c, 0xf45e, 0x0d31, 0x7762, 0x98af, 0x2c5b},
    {0xd106, 0x4a93, 0x65e8, 0x1fb7, 0x8344, 0xea29, 0x3c7d, 0x5092, 0xb7e0},
    {0x04cf, 0x7b18, 0xc6a5, 0x9d3e, 0x2e71, 0x51d6, 0xf80b, 0x6349, 0xaa14},
    {0x93b5, 0xe06a, 0x1887, 0x47f2, 0xbc2d, 0x6f50, 0x0a9e, 0xd5c3, 0x3276},
    {0x6c08, 0xa5e1, 0x5d4f, 0x02b8, 0x7913, 0xc48a, 0x2bd7, 0x8e65, 0xf13c},
    {0xb820, 0x1e59, 0x8fa6, 0xd74b, 0x0394, 0x62cf, 0xad1e, 0x4573, 0x96ea},
    {0x27d9, 0xf682, 0x3035, 0x8b6c, 0xe1a7, 0x14f0, 0x5c2b, 0xbf84, 0x0b5d},
    {0xc971, 0x58be, 0xe24d, 0x3596, 0x9ac0, 0x8f3b, 0x4168, 0x0ef5, 0x7d22},
};
constexpr std::int32_t kKeySeed = 0x2d8f4b61;
constexpr std::uint8_t kKeyIv[rt::kAesIvSize] = {0x5e, 0x91, 0x2a, 0xc7, 0x03, 0xb8, 0x6f, 0xd4,
                                                 0x18, 0xe2, 0x7a, 0x4d, 0xa6, 0x39, 0xf0, 0x8c};

constexpr int kLeafDays = 825;
constexpr int kRenewDays = 30;
constexpr int kDaySeconds = 24 * 60 * 60;

// Holders of the library's objects.
struct CrtDeleter {
  void operator()(gnutls_x509_crt_int* c) const noexcept { gnutls_x509_crt_deinit(c); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const noexcept { gnutls_x509_privkey_deinit(k); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using Privkey = std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter>;

// Exported text of the library, wiped before it is released.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() {
    if (d.data != nullptr) {
      secureZero(d.data, d.size);
      gnutls_free(d.data);
    }
  }
  std::string text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

bool ok(int rc, const char* what) {
  if (rc >= 0) return true;
  rt::logError(what, gnutls_strerror(rc));
  return false;
}

std::string filePath(const char* prefix, KeyKind kind, const char* ext) {
  return tlsFolder() + "/" + prefix + "-" + keyKindName(kind) + ext;
}

// The whole file, when it is a regular file.
bool readFile(const std::string& path, std::string* out) {
  // A FIFO, a device or a link at the name is refused at once.
  const UniqueFd file = openRegularFile(path, O_RDONLY);
  if (!file.ok()) return false;
  const int fd = file.get();
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : st.st_size >= (1 << 20) ? EFBIG : 0;
  out->clear();
  char buf[4096];
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno != EINTR) err = errno;
    if (n == 0 || err != 0) break;
    if (n > 0) out->append(buf, static_cast<std::size_t>(n));
  }
  secureZero(buf, sizeof buf);
  errno = err;
  return err == 0;
}

// A key file must be a regular file of this user without group or other bits.
bool keyFileModeSound(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Says why a file of the key sets could not be written, in the log and to
// the user.
void reportFileFailure(const char* what, const std::string& path, int error) {
  const std::string cause = path + ": " + regularFileErrorText(error);
  rt::logError(what, cause.c_str());
  std::fprintf(stderr, "BrixLumacrest: %s%s\n", what, cause.c_str());
}

// Writes the file 0600 in place of the old one: a reader sees the old file
// or the whole new one.
bool writeFile(const std::string& path, const std::string& data) {
  const int err = publish::replaceFile(path, data, 0600);
  if (err != 0) reportFileFailure("Store server key set: ", path, err);
  return err == 0;
}

// The AES key of the key files, from the key-hiding routine; empty on failure.
SecretBuffer fileKey() {
  const std::uint16_t* rows[kKeyTableDimension];
  for (int i = 0; i < kKeyTableDimension; ++i) rows[i] = kKeyTable[i];
  char* keyText = getZQWhiteboxResult(rows, kKeyTableDimension, kKeySeed);
  if (keyText == nullptr) return {};
  SecretBuffer key;
  rt::Text bytes = rt::hexToBytes(keyText);
  const std::size_t byteCount = std::strlen(keyText) / 2;
  if (bytes && byteCount >= rt::kAesKeySize) key.assign(bytes.get(), rt::kAesKeySize);
  if (bytes) secureZero(bytes.get(), byteCount);
  char* kept = keyText;
  ZQWhiteBoxResultFinal(&keyText);
  std::free(kept);
  return key;
}

std::string encipher(const std::string& pem) {
  SecretBuffer key = fileKey();
  if (key.size() != rt::kAesKeySize) return {};
  // The prefix, the text and its terminator (enciphered too), built in the
  // wiping buffer itself: a joined temporary string would free a copy of
  // the key unwiped.
  const std::size_t prefixLength = rt::kAesStringPrefixLen;
  SecretBuffer plain(prefixLength + pem.size() + 1);
  std::memcpy(plain.data(), rt::kAesStringPrefix, prefixLength);
  std::memcpy(plain.data() + prefixLength, pem.data(), pem.size());
  rt::CipherContext ctx;
  if (ctx.init(rt::kCkmAesCbcPad, true, key.data(), key.size(), kKeyIv) != rt::kCkrOk) return {};
  std::string out(plain.size() + 16, '\0');
  std::size_t n = out.size();
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  if (rt::encryptUpdate(&ctx, plain.data(), plain.size(), o, &n) != rt::kCkrOk) return {};
  std::size_t tail = out.size() - n;
  if (rt::encryptFinal(&ctx, o + n, &tail) != rt::kCkrOk) return {};
  out.resize(n + tail);
  return out;
}

rt::Text decipher(const std::string& blob) {
  SecretBuffer key = fileKey();
  if (key.size() != rt::kAesKeySize || blob.empty()) return nullptr;
  return rt::decryptAESString(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size(),
                              key.data(), kKeyIv);
}

bool importCrt(const std::string& pem, Crt* out) {
  gnutls_x509_crt_t c = nullptr;
  if (gnutls_x509_crt_init(&c) < 0) return false;
  out->reset(c);
  const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned int>(pem.size())};
  return gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_PEM) >= 0;
}

bool importKey(const char* pem, Privkey* out) {
  gnutls_x509_privkey_t k = nullptr;
  if (gnutls_x509_privkey_init(&k) < 0) return false;
  out->reset(k);
  const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem)),
                         static_cast<unsigned int>(std::strlen(pem))};
  return gnutls_x509_privkey_import2(k, &d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN) >= 0;
}

bool sameKey(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key) {
  unsigned char a[64], b[64];
  size_t la = sizeof a, lb = sizeof b;
  return gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, a, &la) >= 0 &&
         gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, b, &lb) >= 0 && la == lb &&
         std::memcmp(a, b, la) == 0;
}

bool lastsLongEnough(gnutls_x509_crt_t crt) {
  const time_t expires = gnutls_x509_crt_get_expiration_time(crt);
  return expires != static_cast<time_t>(-1) && expires - std::time(nullptr) > kRenewDays * kDaySeconds;
}

// A stored set is sound when the files are there and readable, the key file
// is private, the key deciphers and belongs to the server certificate, and
// the certificate verifies against the stored root with time to run.
bool storedSetSound(KeyKind kind) {
  const std::string keyPath = filePath("server", kind, ".key");
  std::string blob, leafPem, rootPem;
  if (!readFile(filePath("server", kind, ".pem"), &leafPem) ||
      !readFile(filePath("root", kind, ".pem"), &rootPem)) {
    return false;
  }
  if (!keyFileModeSound(keyPath)) {
    if (::access(keyPath.c_str(), F_OK) == 0) {
      rt::logError("Server key file refused (owner or mode): ", keyPath.c_str());
    }
    return false;
  }
  if (!readFile(keyPath, &blob)) return false;
  rt::Text pem = decipher(blob);
  secureZero(blob.data(), blob.size());
  if (!pem) return false;
  Privkey key;
  const bool imported = importKey(pem.get(), &key);
  secureZero(pem.get(), std::strlen(pem.get()));
  Crt leaf, root;
  if (!imported || !importCrt(leafPem, &leaf) || !importCrt(rootPem, &root)) return false;
  if (!sameKey(leaf.get(), key.get()) || !lastsLongEnough(leaf.get())) return false;
  unsigned int status = 0;
  gnutls_x509_crt_t roots[1] = {root.get()};
  return gnutls_x509_crt_verify(leaf.get(), roots, 1, 0, &status) >= 0 && status == 0;
}

bool generateKey(KeyKind kind, Privkey* out) {
  gnutls_x509_privkey_t k = nullptr;
  if (gnutls_x509_privkey_init(&k) < 0) return false;
  out->reset(k);
  if (kind == KeyKind::Ec) {
    return ok(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "Generate EC key: ");
  }
  return ok(gnutls_x509_privkey_generate(k, GNUTLS_PK_RSA, 2048, 0), "Generate RSA key: ");
}

// Version 3, a random positive 16-byte serial, the validity and the names
// common to both certificates.
bool setCommon(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const char* dn, int days) {
  unsigned char serial[16];
  if (!rt::getRandomBytes(serial, sizeof serial)) return false;
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);  // positive, 16 bytes long
  // Valid from a minute ago (clocks of peers differ a little), for `days`
  // from then: the whole lifetime stays within the days named.
  const time_t from = std::time(nullptr) - 60;
  const char* err = nullptr;
  return ok(gnutls_x509_crt_set_version(crt, 3), "Certificate version: ") &&
         ok(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "Certificate serial: ") &&
         ok(gnutls_x509_crt_set_activation_time(crt, from), "Certificate time: ") &&
         ok(gnutls_x509_crt_set_expiration_time(crt, from + static_cast<time_t>(days) * kDaySeconds),
            "Certificate time: ") &&
         ok(gnutls_x509_crt_set_dn(crt, dn, &err), "Certificate name: ") &&
         ok(gnutls_x509_crt_set_key(crt, key), "Certificate key: ");
}

bool setSubjectKeyId(gnutls_x509_crt_t crt, unsigned char* id, size_t* len) {
  return ok(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id, len), "Key id: ") &&
         ok(gnutls_x509_crt_set_subject_key_id(crt, id, *len), "Key id: ");
}

// The root: CA with path length 0, for signing certificates and CRLs, and
// permitted only the names localhost, 127.0.0.1/32 and ::1/128 (RFC 5280,
// 4.2.1.10: an IP constraint is the address followed by its mask).
bool buildRoot(KeyKind kind, gnutls_x509_privkey_t rootKey, Crt* out, unsigned char* rootId,
               size_t* rootIdLen) {
  gnutls_x509_crt_t c = nullptr;
  if (gnutls_x509_crt_init(&c) < 0) return false;
  out->reset(c);
  const std::string dn = std::string("CN=BrixLumacrest Local Root (") + keyKindName(kind) + "),O=BrixLumacrest";
  if (!setCommon(c, rootKey, dn.c_str(), kLeafDays) ||
      !ok(gnutls_x509_crt_set_basic_constraints(c, 1, 0), "Root constraints: ") ||
      !ok(gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "Root usage: ") ||
      !setSubjectKeyId(c, rootId, rootIdLen)) {
    return false;
  }
  gnutls_x509_name_constraints_t nc = nullptr;
  if (gnutls_x509_name_constraints_init(&nc) < 0) return false;
  unsigned char v4[8] = {127, 0, 0, 1, 255, 255, 255, 255};
  unsigned char v6[32] = {};
  v6[15] = 1;
  std::memset(v6 + 16, 0xff, 16);
  char host[] = "localhost";
  const gnutls_datum_t dns{reinterpret_cast<unsigned char*>(host), 9};
  const gnutls_datum_t ip4{v4, sizeof v4};
  const gnutls_datum_t ip6{v6, sizeof v6};
  const bool named = gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_DNSNAME, &dns) >= 0 &&
                     gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &ip4) >= 0 &&
                     gnutls_x509_name_constraints_add_permitted(nc, GNUTLS_SAN_IPADDRESS, &ip6) >= 0 &&
                     ok(gnutls_x509_crt_set_name_constraints(c, nc, 1), "Root name constraints: ");
  gnutls_x509_name_constraints_deinit(nc);
  return named && ok(gnutls_x509_crt_sign2(c, c, rootKey, GNUTLS_DIG_SHA256, 0), "Root signature: ");
}

// The server certificate: localhost, 127.0.0.1 and ::1, for TLS servers.
bool buildLeaf(KeyKind kind, gnutls_x509_privkey_t leafKey, gnutls_x509_crt_t root,
               gnutls_x509_privkey_t rootKey, const unsigned char* rootId, size_t rootIdLen, Crt* out) {
  gnutls_x509_crt_t c = nullptr;
  if (gnutls_x509_crt_init(&c) < 0) return false;
  out->reset(c);
  const unsigned char v4[4] = {127, 0, 0, 1};
  unsigned char v6[16] = {};
  v6[15] = 1;
  unsigned char id[64];
  size_t idLen = sizeof id;
  const unsigned usage = kind == KeyKind::Ec ? GNUTLS_KEY_DIGITAL_SIGNATURE
                                             : GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT;
  return setCommon(c, leafKey, "CN=localhost,O=BrixLumacrest", kLeafDays) &&
         ok(gnutls_x509_crt_set_basic_constraints(c, 0, -1), "Server constraints: ") &&
         ok(gnutls_x509_crt_set_key_usage(c, usage), "Server usage: ") &&
         ok(gnutls_x509_crt_set_key_purpose_oid(c, GNUTLS_KP_TLS_WWW_SERVER, 0), "Server purpose: ") &&
         ok(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_APPEND),
            "Server names: ") &&
         ok(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, v4, sizeof v4, GNUTLS_FSAN_APPEND),
            "Server names: ") &&
         ok(gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, v6, sizeof v6, GNUTLS_FSAN_APPEND),
            "Server names: ") &&
         setSubjectKeyId(c, id, &idLen) &&
         ok(gnutls_x509_crt_set_authority_key_id(c, rootId, rootIdLen), "Server authority: ") &&
         ok(gnutls_x509_crt_sign2(c, root, rootKey, GNUTLS_DIG_SHA256, 0), "Server signature: ");
}

bool exportCrt(gnutls_x509_crt_t crt, std::string* pem) {
  Datum d;
  if (!ok(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d.d), "Certificate export: ")) return false;
  *pem = d.text();
  return true;
}

// Makes a new set and stores it. The root's private key lives only in this
// function: the library wipes it when it is released after signing.
bool makeSet(KeyKind kind) {
  rt::logNormal("Generate server key set: ", keyKindName(kind));
  Privkey leafKey;
  Crt root, leaf;
  unsigned char rootId[64];
  size_t rootIdLen = sizeof rootId;
  {
    Privkey rootKey;
    if (!generateKey(kind, &rootKey) || !generateKey(kind, &leafKey) ||
        !buildRoot(kind, rootKey.get(), &root, rootId, &rootIdLen) ||
        !buildLeaf(kind, leafKey.get(), root.get(), rootKey.get(), rootId, rootIdLen, &leaf)) {
      rt::logError("Generate server key set: ", "Fail");
      return false;
    }
  }
  std::string rootPem, leafPem;
  Datum keyPem;
  if (!exportCrt(root.get(), &rootPem) || !exportCrt(leaf.get(), &leafPem) ||
      !ok(gnutls_x509_privkey_export2_pkcs8(leafKey.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                            &keyPem.d),
          "Key export: ")) {
    return false;
  }
  std::string pem = keyPem.text();
  std::string blob = encipher(pem);
  secureZero(pem.data(), pem.size());
  const bool stored = !blob.empty() && writeFile(filePath("server", kind, ".key"), blob) &&
                      writeFile(filePath("server", kind, ".pem"), leafPem) &&
                      writeFile(filePath("root", kind, ".pem"), rootPem);
  rt::logChoice("Store server key set: ", stored, "Success", "Fail");
  return stored;
}

// The files a setting names instead of the generated set; false when none.
bool configuredFiles(std::string* certPath, std::string* keyPath) {
  const std::string ini = folders::windowsDir() + "/BrixLumacrest.ini";
  char cert[512] = {}, key[512] = {};
  if (rt::readIniValue(rt::kLogProduct, "TLS Certificate", cert, sizeof cert, ini.c_str()) != rt::kIniOk ||
      rt::readIniValue(rt::kLogProduct, "TLS Key", key, sizeof key, ini.c_str()) != rt::kIniOk ||
      cert[0] == '\0' || key[0] == '\0') {
    return false;
  }
  *certPath = cert;
  *keyPath = key;
  return true;
}

KeyKind chosenKind() { return serverKeyKind(rt::getOSFlag()); }

}  // namespace

KeyKind serverKeyKind(std::uint32_t osFlag) {
  return (osFlag == 0 || (osFlag & kOsWindowsXp) != 0) ? KeyKind::Rsa : KeyKind::Ec;
}

const char* keyKindName(KeyKind kind) { return kind == KeyKind::Ec ? "ec" : "rsa"; }

std::string tlsFolder() {
  const std::string data = folders::sharedDataDir();
  return data.empty() ? std::string() : data + "/tls";
}

std::string rootCertificatePath() {
  std::string certPath, keyPath;
  if (configuredFiles(&certPath, &keyPath) || tlsFolder().empty()) return {};
  return filePath("root", chosenKind(), ".pem");
}

bool prepareServerKeys() {
  std::string certPath, keyPath;
  if (configuredFiles(&certPath, &keyPath)) {
    rt::logNormal("Server certificate from setting: ", certPath.c_str());
    return true;
  }
  if (tlsFolder().empty() || !folders::ensurePrivateDir(tlsFolder())) {
    const int err = errno;
    if (tlsFolder().empty()) {
      rt::logError("Server key folder: ", "Fail");
    } else {
      reportFileFailure("Server key folder: ", tlsFolder(), err != 0 ? err : EACCES);
    }
    return false;
  }
  // One process at a time checks, makes and stores the sets (the service and
  // the worker's root import may start together): the second finds the
  // first's sets sound and uses them. The lock lies beside the sets, so
  // every process that shares them shares it. Held until `lock` goes.
  // The set the program serves with first, then the other one.
  const KeyKind first = chosenKind();
  const KeyKind second = first == KeyKind::Ec ? KeyKind::Rsa : KeyKind::Ec;
  FileLock lock;
  if (const int err = lock.acquire(tlsFolder() + "/" + kKeySetLock); err != 0) {
    if (err != EROFS) {
      reportFileFailure("Server key set lock: ", tlsFolder() + "/" + kKeySetLock, err);
      return false;
    }
    // A read-only folder without its lock file: nothing changes the sets
    // there, so sound ones serve as they are. One that is not sound must be
    // made, which the folder does not allow: that is what the user hears.
    for (KeyKind kind : {first, second}) {
      if (storedSetSound(kind)) continue;
      const std::string what =
          std::string("Server key set ") + keyKindName(kind) + " must be made (none sound), in a read-only folder: ";
      reportFileFailure(what.c_str(), filePath("server", kind, ".key"), EROFS);
      return false;
    }
  }
  for (KeyKind kind : {first, second}) {
    if (storedSetSound(kind)) {
      rt::logNormal("Server key set: ", keyKindName(kind));
      continue;
    }
    const std::string keyPath = filePath("server", kind, ".key");
    const std::string rootPath = filePath("root", kind, ".pem");
    const bool hadSet = ::access(rootPath.c_str(), F_OK) == 0 ||
                        ::access(filePath("server", kind, ".pem").c_str(), F_OK) == 0;
    ::unlink(keyPath.c_str());
    if (!makeSet(kind)) return false;
    if (hadSet) {
      // Browsers that trusted the old root refuse the new one until it is imported.
      rt::logWarning("Server key set made again, import the new root: ", rootPath.c_str());
      std::fprintf(stderr, "BrixLumacrest: the %s server key set was made again (expired, or a key file refused); "
                   "browsers must trust the new root certificate %s\n", keyKindName(kind), rootPath.c_str());
    }
  }
  return true;
}

rt::Text getServerCertificate() {
  std::string certPath, keyPath;
  if (!configuredFiles(&certPath, &keyPath)) certPath = filePath("server", chosenKind(), ".pem");
  std::string pem;
  if (!readFile(certPath, &pem)) {
    reportFileFailure("Read server certificate: ", certPath, errno);
    return nullptr;
  }
  rt::Text out = rt::duplicateString(pem.c_str());
  if (!out) rt::logAllocationFailure(kSourceName, __LINE__);
  return out;
}

rt::Text getServerPrivateKey() {
  std::string certPath, keyPath;
  const bool configured = configuredFiles(&certPath, &keyPath);
  if (!configured) keyPath = filePath("server", chosenKind(), ".key");
  if (!keyFileModeSound(keyPath)) {
    rt::logError("Server key file refused (owner or mode): ", keyPath.c_str());
    std::fprintf(stderr, "BrixLumacrest: server key file refused (not a regular file of this user without "
                 "group or other access): %s\n", keyPath.c_str());
    return nullptr;
  }
  std::string blob;
  if (!readFile(keyPath, &blob)) {
    reportFileFailure("Read server key: ", keyPath, errno);
    return nullptr;
  }
  rt::Text pem = configured ? rt::duplicateString(blob.c_str()) : decipher(blob);
  secureZero(blob.data(), blob.size());
  if (!pem && !configured) {
    rt::logError("Read server key: ", (keyPath + ": not a key file this program can decipher").c_str());
  } else if (!pem) {
    rt::logAllocationFailure(kSourceName, __LINE__);
  }
  return pem;
}

namespace test {
std::string encipherKeyText(const std::string& pem) { return encipher(pem); }
}  // namespace test

}  // namespace brix::service
