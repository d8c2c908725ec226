#include "platform/capi/tools/ImportUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/capi/Cng.h"
#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/capi/Store.h"
#include "platform/core/AsciiCase.h"
#include "platform/core/Folders.h"
#include "platform/core/Publish.h"
#include "platform/core/UniqueFd.h"
#include "platform/core/Utf16.h"

namespace brix::capi {
namespace {

using detail::escapeName;
using detail::unescapeName;

constexpr char kLockSuffix[] = ".lock";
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

// The lock's and the marker's names: hidden, so that no container's folder
// or key file (whose escaped names never start with '.') can take them.
std::string besideKey(const std::string& base, const char* suffix) {
  const std::size_t slash = base.rfind('/');
  return base.substr(0, slash + 1) + "." + base.substr(slash + 1) + suffix;
}

// The system store's folder (its canonical name); empty for no store.
std::string storeFolder(const ImportPlace& p) {
  for (const char* name : kSystemStores)
    if (asciiCaseCompare(p.store, name) == 0) return folders::capiDir(p.machine) + "/" + name;
  return {};
}

// The marker: one escaped field a line.
std::string markerText(const ImportPlace& p) {
  std::string text;
  for (const std::string& field : {std::string(p.cng ? kCngKind : kCspKind), p.provider, p.container, p.store,
                                   p.thumbprint})
    text += escapeName(field) + "\n";
  return text;
}

bool readMarker(const std::string& path, bool machine, ImportPlace& p) {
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
  if (fields.size() != 5 || !line.empty() || (fields[0] != kCspKind && fields[0] != kCngKind)) return false;
  p.cng = fields[0] == kCngKind;
  p.machine = machine;
  p.provider = fields[1];
  p.container = fields[2];
  p.store = fields[3];
  p.thumbprint = fields[4];
  return true;
}

// Whether a certificate of any system store links to the place's key.
bool keyListed(const ImportPlace& p) {
  const DWORD location = (p.machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
                         CERT_STORE_READONLY_FLAG;
  bool listed = false;
  for (const char* name : kSystemStores) {
    const std::u16string wide = utf8ToUtf16(name);
    HCERTSTORE s = CertOpenStore(StoreProvider::System, X509_ASN_ENCODING, 0, location, wide.c_str());
    if (s == 0) continue;
    PCCERT_CONTEXT c = nullptr;
    while (!listed && (c = CertEnumCertificatesInStore(s, c)) != nullptr) {
      DWORD size = 0;
      if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
      std::vector<unsigned char> buf(size);
      if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) continue;
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      listed = utf16ToUtf8(info->pwszProvName) == p.provider && utf16ToUtf8(info->pwszContainerName) == p.container;
    }
    if (c != nullptr) CertFreeCertificateContext(c);
    CertCloseStore(s, 0);
    if (listed) break;
  }
  return listed;
}

void removeTemporariesIn(const std::string& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) publish::removeStaleTemporaries(dir.get());
}

void unlinkSynced(const std::string& path) {
  if (::unlink(path.c_str()) == 0) publish::syncFolderOf(path);
}

// With the key's lock held: what the import left that nothing lists goes,
// then its marker. `stored`: the import completed.
void cleanUp(const ImportPlace& p, bool stored) {
  const std::string base = keyBase(p);
  const std::string store = storeFolder(p);
  if (!stored && !keyListed(p)) {
    if (p.cng) {
      unlinkSynced(base + ".key");
    } else {
      const std::string spec = std::to_string(AT_KEYEXCHANGE);
      unlinkSynced(base + "/" + spec + ".key");
      unlinkSynced(base + "/" + spec + ".cer");
      removeTemporariesIn(base);
      if (::rmdir(base.c_str()) == 0) publish::syncFolderOf(base);
    }
    // Properties written for a certificate that never made it into the store.
    const std::string entry = store + "/" + p.thumbprint;
    if (!store.empty() && ::access((entry + ".cer").c_str(), F_OK) != 0 && errno == ENOENT)
      unlinkSynced(entry + ".props");
  }
  if (!p.cng) removeTemporariesIn(base);
  removeTemporariesIn(folderOf(base));
  if (!store.empty()) removeTemporariesIn(store);
  unlinkSynced(besideKey(base, kMarkerSuffix));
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
    FileLock lock;
    if (lock.tryAcquire(besideKey(base, kLockSuffix)) != 0) continue;  // an import runs there now
    ImportPlace p;
    if (!readMarker(folder + "/" + marker, machine, p) || keyBase(p) != base) continue;  // not one of ours
    cleanUp(p, false);
  }
}

}  // namespace

int ImportUnit::begin(const ImportPlace& place, std::string& failedPath) {
  place_ = place;
  const std::string base = keyBase(place_);
  if (!folders::ensurePrivateDir(folderOf(base))) {
    failedPath = folderOf(base);
    return errno != 0 ? errno : EACCES;
  }
  const std::string lockPath = besideKey(base, kLockSuffix);
  if (const int err = lock_.acquire(lockPath); err != 0) {
    failedPath = lockPath;
    return err;
  }
  // What an earlier import of this key left goes before this one starts.
  const std::string marker = besideKey(base, kMarkerSuffix);
  ImportPlace earlier;
  if (readMarker(marker, place_.machine, earlier) && keyBase(earlier) == base) cleanUp(earlier, false);
  if (const int err = publish::replaceFile(marker, markerText(place_), 0600); err != 0) {
    failedPath = marker;
    lock_.release();
    return err;
  }
  return 0;
}

void ImportUnit::finish(bool stored) {
  if (!lock_.held()) return;
  cleanUp(place_, stored);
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
