#include "platform/capi/tools/ImportUnit.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/capi/Cng.h"
#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/capi/Store.h"
#include "platform/core/AsciiCase.h"
#include "platform/core/ErrnoText.h"
#include "platform/core/Folders.h"
#include "platform/core/Publish.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/Utf16.h"

namespace brix::capi {
namespace {

using detail::besidePlace;
using detail::escapeName;
using detail::unescapeName;

constexpr char kMarkerSuffix[] = ".import";
constexpr char kCspKind[] = "csp";
constexpr char kCngKind[] = "cng";

// The container's folder, or the software key storage provider's key file
// without ".key": the lock and the marker are named after it.
std::string keyBase(const ImportPlace& p) {
  if (!p.cng) return detail::containerFolder(p.provider, p.container, p.machine);
  const std::string file = detail::kspKeyPath(p.container, p.machine);
  return file.substr(0, file.size() - 4);
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The system store's folder (its canonical name); empty for no store.
std::string storeFolder(const ImportPlace& p) {
  for (const char* name : kSystemStores)
    if (asciiCaseCompare(p.store, name) == 0) return folders::capiDir(p.machine) + "/" + name;
  return {};
}

// The key file an import writes, and the container's copy of the
// certificate.
std::string keyFile(const ImportPlace& p) {
  const std::string base = keyBase(p);
  return p.cng ? base + ".key" : base + "/" + std::to_string(AT_KEYEXCHANGE) + ".key";
}
std::string containerCertificate(const ImportPlace& p) {
  return keyBase(p) + "/" + std::to_string(AT_KEYEXCHANGE) + ".cer";
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The key id of the key in a key file; empty when it holds none.
std::string storedKeyId(const std::string& path) {
  const detail::PkeyPtr key = detail::readKeyFile(path);
  return key ? keyIdOf(key.get()) : std::string();
}

std::string certificateKeyId(PCCERT_CONTEXT c) {
  const X509* x = certificateX509(c);
  return x != nullptr ? keyIdOf(X509_get0_pubkey(x)) : std::string();
}

// What the place held when the import began: the words of a marker's last
// field.
constexpr struct {
  const char* word;
  bool PlaceFound::*found;
} kFoundWords[] = {
    {"folder", &PlaceFound::folder},
    {"key", &PlaceFound::key},
    {"certificate", &PlaceFound::certificate},
};

// The marker: one escaped field a line.
std::string markerText(const ImportPlace& p, const PlaceFound& found) {
  std::string words;
  for (const auto& w : kFoundWords)
    if (found.*w.found) words += std::string(words.empty() ? "" : " ") + w.word;
  std::string text;
  for (const std::string& field : {std::string(p.cng ? kCngKind : kCspKind), p.provider, p.container, p.store,
                                   p.thumbprint, p.keyId, words})
    text += escapeName(field) + "\n";
  return text;
}

bool readMarker(const std::string& path, bool machine, ImportPlace& p, PlaceFound& found) {
  const auto bytes = detail::readFile(path);
  if (!bytes) return false;
  std::vector<std::string> fields;
  std::string line;
  for (unsigned char c : *bytes) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    fields.push_back(unescapeName(line));
    line.clear();
  }
  // Markers of earlier versions name no key (five fields), whose key is
  // never taken, or nothing that was there (six).
  if (fields.size() < 5 || fields.size() > 7 || !line.empty() || (fields[0] != kCspKind && fields[0] != kCngKind))
    return false;
  p.cng = fields[0] == kCngKind;
  p.machine = machine;
  p.provider = fields[1];
  p.container = fields[2];
  p.store = fields[3];
  p.thumbprint = fields[4];
  p.keyId = fields.size() > 5 ? fields[5] : std::string();
  found = PlaceFound{};
  // Each word stands between spaces (appended, not added up from a
  // literal: GCC 12 warns wrongly of overlapping copies there at -O2).
  std::string words(1, ' ');
  if (fields.size() > 6) words += fields[6];
  words += ' ';
  for (const auto& w : kFoundWords) {
    std::string word(1, ' ');
    word += w.word;
    word += ' ';
    found.*w.found = words.find(word) != std::string::npos;
  }
  return true;
}

// What the place holds now, with no other key there.
PlaceFound foundAt(const ImportPlace& p) {
  PlaceFound found;
  found.key = exists(keyFile(p));
  if (!p.cng) {
    found.folder = exists(keyBase(p));
    found.certificate = exists(containerCertificate(p));
  }
  return found;
}

// The first certificate of any system store that links to the place's key
// and meets `wanted` (its store's name in `store`); null when none. The
// caller frees it.
PCCERT_CONTEXT findLinked(const ImportPlace& p, const std::function<bool(PCCERT_CONTEXT)>& wanted,
                          std::string& store) {
  const DWORD location = (p.machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
                         CERT_STORE_READONLY_FLAG;
  for (const char* name : kSystemStores) {
    const std::u16string wide = utf8ToUtf16(name);
    HCERTSTORE s = CertOpenStore(StoreProvider::System, X509_ASN_ENCODING, 0, location, wide.c_str());
    if (s == 0) continue;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
      DWORD size = 0;
      if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
      std::vector<unsigned char> buf(size);
      if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) continue;
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      if (utf16ToUtf8(info->pwszProvName) == p.provider && utf16ToUtf8(info->pwszContainerName) == p.container &&
          wanted(c))
        break;
    }
    PCCERT_CONTEXT found = c != nullptr ? CertDuplicateCertificateContext(c) : nullptr;
    if (c != nullptr) CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    if (found != nullptr) {
      store = name;
      return found;
    }
  }
  return nullptr;
}

// Whether a certificate of any system store links to the place's key.
bool keyListed(const ImportPlace& p) {
  std::string store;
  PCCERT_CONTEXT c = findLinked(p, [](PCCERT_CONTEXT) { return true; }, store);
  if (c == nullptr) return false;
  CertFreeCertificateContext(c);
  return true;
}

// Why the place cannot take the import's key: it keeps another key, or a
// certificate of another key is listed on it. Empty when it can.
std::string otherKeyThere(const ImportPlace& p) {
  const std::string key = keyFile(p);
  const std::string where = "container \"" + p.container + "\" of \"" + p.provider + "\"";
  if (exists(key) && storedKeyId(key) != p.keyId)
    return where + " holds another key (" + key + "); import into another container";
  std::string store;
  PCCERT_CONTEXT other = findLinked(p, [&](PCCERT_CONTEXT c) { return certificateKeyId(c) != p.keyId; }, store);
  if (other == nullptr) return {};
  unsigned char thumb[SHA_DIGEST_LENGTH];
  DWORD size = sizeof thumb;
  const bool named = CertGetCertificateContextProperty(other, CERT_SHA1_HASH_PROP_ID, thumb, &size);
  CertFreeCertificateContext(other);
  return "certificate " + (named ? detail::hexText(thumb, size) : std::string("?")) + " in " + store +
         " is listed on " + where + " with another key; import into another container";
}

void removeTemporariesIn(const std::string& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) publish::removeStaleTemporaries(dir.get());
}

void unlinkSynced(const std::string& path) {
  if (::unlink(path.c_str()) == 0) publish::syncFolderOf(path);
}

// With the key's lock held: what the import made that nothing lists goes,
// then its marker. `stored`: the import completed. What the place held
// when the import began (`found`) stays.
void cleanUp(const ImportPlace& p, const PlaceFound& found, bool stored) {
  const std::string base = keyBase(p);
  const std::string store = storeFolder(p);
  // The key goes only while it is still the one this import wrote (or
  // none was written): another writer may have put its own key under the
  // name since.
  const std::string key = keyFile(p);
  const bool keyOurs = !exists(key) || (!p.keyId.empty() && storedKeyId(key) == p.keyId);
  if (!stored && keyOurs && !keyListed(p)) {
    if (!found.key) unlinkSynced(key);
    if (!p.cng) {
      if (!found.certificate) unlinkSynced(containerCertificate(p));
      removeTemporariesIn(base);
      if (!found.folder && ::rmdir(base.c_str()) == 0) publish::syncFolderOf(base);
    }
  }
  // Properties written for a certificate that never made it into the store.
  const std::string entry = store + "/" + p.thumbprint;
  if (!stored && !store.empty() && ::access((entry + ".cer").c_str(), F_OK) != 0 && errno == ENOENT)
    unlinkSynced(entry + ".props");
  if (!p.cng) removeTemporariesIn(base);
  removeTemporariesIn(folderOf(base));
  if (!store.empty()) removeTemporariesIn(store);
  unlinkSynced(besidePlace(base, kMarkerSuffix));
}

bool endsWith(const std::string& s, const char* suffix) {
  const std::string_view tail(suffix);
  return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The markers in one folder (a provider's, or the key storage provider's).
void removeKilledIn(const std::string& folder, bool machine) {
  std::error_code ec;
  std::vector<std::string> markers;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.' && endsWith(name, kMarkerSuffix) && e.is_regular_file(ec)) markers.push_back(name);
  }
  for (const std::string& marker : markers) {
    const std::string base = folder + "/" + marker.substr(1, marker.size() - 1 - (sizeof kMarkerSuffix - 1));
    detail::PlaceLock lock;
    if (lock.tryAcquire(base) != 0) continue;  // an import runs there now
    ImportPlace p;
    PlaceFound found;
    if (!readMarker(folder + "/" + marker, machine, p, found) || keyBase(p) != base) continue;  // not one of ours
    cleanUp(p, found, false);
  }
}

}  // namespace

std::string keyIdOf(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = key != nullptr ? i2d_PUBKEY(key, &der) : -1;
  if (length <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  return detail::hexText(digest, sizeof digest);
}

int ImportUnit::begin(const ImportPlace& place, std::string& why) {
  place_ = place;
  const std::string base = keyBase(place_);
  const auto failed = [&](const std::string& path, int err) {
    why = "cannot write " + path + ": " + errnoText(err);
    return err;
  };
  if (!folders::ensurePrivateDir(folderOf(base))) {
    detail::folderFailure(folderOf(base));
    why = "cannot write " + detail::failureText(detail::lastFileFailure());
    return detail::lastFileFailure().error;
  }
  if (const int err = lock_.acquire(base); err != 0) return failed(besidePlace(base, ".lock"), err);
  // What an earlier import of this key left goes before this one starts.
  const std::string marker = besidePlace(base, kMarkerSuffix);
  ImportPlace earlier;
  PlaceFound earlierFound;
  if (readMarker(marker, place_.machine, earlier, earlierFound) && keyBase(earlier) == base)
    cleanUp(earlier, earlierFound, false);
  why = otherKeyThere(place_);
  if (!why.empty()) {
    lock_.release();
    return EEXIST;
  }
  found_ = foundAt(place_);
  if (const int err = publish::replaceFile(marker, markerText(place_, found_), 0600); err != 0) {
    lock_.release();
    return failed(marker, err);
  }
  return 0;
}

void ImportUnit::finish(bool stored) {
  if (!lock_.held()) return;
  cleanUp(place_, found_, stored);
  lock_.release();
}

void removeKilledImports(bool machine) {
  const std::string root = folders::capiDir(machine);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root + "/csp", ec))
    if (e.is_directory(ec)) removeKilledIn(e.path().string(), machine);
  removeKilledIn(root + "/ksp", machine);
}

}  // namespace brix::capi
