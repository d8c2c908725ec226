// The trust store back ends: a folder of PEM files, the user's NSS database
// and the Debian system store. Programs are started with an argument list,
// never through a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "platform/core/ErrnoText.h"
#include "platform/core/Folders.h"
#include "platform/core/Publish.h"
#include "platform/core/Process.h"
#include "runtime/Tool.h"
#include "worker/TrustStore.h"
#include "worker/WorkerLog.h"

namespace brix::worker {
namespace {

std::string toPem(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

bool readFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n == 0;
}

// A file or folder of the store that could not be written: its path and
// the cause, on standard error and in the log.
void reportFileFailure(const char* what, const std::string& path, int error) {
  reportFailure(what, (path + ": " + errnoText(error)).c_str());
}

// Writes the file whole and puts it in place, so no reader ever sees half a
// certificate.
bool writeFileAtomic(const std::string& path, const std::string& text, mode_t mode) {
  const int err = publish::replaceFile(path, text, mode);
  if (err != 0) reportFileFailure("Trust store file: ", path, err);
  return err == 0;
}

bool makeFolders(const std::string& folder, mode_t mode) {
  std::string part;
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || (folder[i] == '/' && i > 0)) {
      part = folder.substr(0, i);
      if (::mkdir(part.c_str(), mode) == 0) {
        publish::syncFolderOf(part);  // the new name is on disk before its contents
      } else if (errno != EEXIST) {
        reportFileFailure("Trust store folder: ", part, errno);
        return false;
      }
    }
  }
  struct stat st{};
  const int err = ::stat(folder.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) reportFileFailure("Trust store folder: ", folder, err);
  return err == 0;
}

// A folder of PEM files named by fingerprint.
class DirectoryStore : public TrustStore {
 public:
  DirectoryStore(std::string folder, mode_t fileMode, mode_t dirMode, std::string kind)
      : folder_(std::move(folder)), fileMode_(fileMode), dirMode_(dirMode), kind_(std::move(kind)) {}

  Result add(const std::vector<unsigned char>& der, const std::string& label) override {
    const std::string pem = toPem(der);
    if (pem.empty() || !makeFolders(folder_, dirMode_)) return Result::Failed;
    const std::string path = folder_ + "/" + fileName(der, label);
    std::string existing;
    if (readFile(path, existing) && existing == pem) return Result::Present;
    return writeFileAtomic(path, pem, fileMode_) ? Result::Added : Result::Failed;
  }

  std::string name() const override { return kind_ + " " + folder_; }

 protected:
  virtual std::string fileName(const std::vector<unsigned char>& der, const std::string&) const {
    return sha256Hex(der) + ".crt";
  }

  std::string folder_;
  mode_t fileMode_;
  mode_t dirMode_;
  std::string kind_;
};

// The Debian store: a file per label below the local certificate folder,
// then update-ca-certificates builds the bundle from it. What browsers and
// programs trust is the bundle, so a root is "in" only when the bundle
// holds it: an update that failed or was cut short is run again.
class SystemStore : public DirectoryStore {
 public:
  SystemStore(std::string folder, std::string bundle)
      : DirectoryStore(std::move(folder), 0644, 0755, "system"), bundle_(std::move(bundle)) {}

  Result add(const std::vector<unsigned char>& der, const std::string& label) override {
    const Result r = DirectoryStore::add(der, label);
    if (r == Result::Failed) return r;
    if (r == Result::Present && bundleHolds(der)) return r;
    const int code = process::spawnArgvAndWait({"update-ca-certificates"});
    if (code != 0) {
      rt::logErrorNumber("update-ca-certificates: ", code);
      return Result::Failed;
    }
    if (!bundleHolds(der)) {
      rt::logError("update-ca-certificates: the root is not in ", bundle_.c_str());
      return Result::Failed;
    }
    return Result::Added;
  }

 protected:
  std::string fileName(const std::vector<unsigned char>&, const std::string& label) const override {
    return "BrixLumacrest-" + label + ".crt";
  }

 private:
  // Whether the bundle holds the certificate, read as its readers read it:
  // one PEM certificate after another.
  bool bundleHolds(const std::vector<unsigned char>& der) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(bundle_.c_str(), "r"), BIO_free);
    if (!bio) return false;
    for (;;) {
      std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       X509_free);
      if (!cert) break;
      unsigned char* out = nullptr;
      const int n = i2d_X509(cert.get(), &out);
      const bool same = n > 0 && static_cast<std::size_t>(n) == der.size() && std::memcmp(out, der.data(), der.size()) == 0;
      OPENSSL_free(out);
      if (same) {
        ERR_clear_error();
        return true;
      }
    }
    ERR_clear_error();  // the end of the bundle reads as an error
    return false;
  }

  std::string bundle_;
};

// The user's NSS database, through certutil. Each root is kept under a
// nickname that carries its fingerprint, so a root made again is a new
// entry and one already there is left alone.
class NssStore : public TrustStore {
 public:
  explicit NssStore(std::string db) : db_(std::move(db)) {}

  Result add(const std::vector<unsigned char>& der, const std::string& label) override {
    const std::string dbArg = "sql:" + db_;
    if (::access((db_ + "/cert9.db").c_str(), F_OK) != 0) {
      if (!makeFolders(db_, 0700) ||
          process::spawnArgvAndWait({"certutil", "-N", "-d", dbArg, "--empty-password"}) != 0) {
        rt::logError("NSS database can't be made: ", db_.c_str());
        return Result::Failed;
      }
    }
    const std::string nick = "BrixLumacrest Root " + label + " " + sha256Hex(der).substr(0, 16);
    if (process::spawnArgvAndWait({"certutil", "-L", "-d", dbArg, "-n", nick}) == 0) return Result::Present;
    const std::string tmp = folders::userTempDir() + "root-" + label + ".der";
    if (!writeFileAtomic(tmp, std::string(der.begin(), der.end()), 0600)) return Result::Failed;
    // Trusted for TLS servers only ("C,,"), not for mail or code signing.
    const int code = process::spawnArgvAndWait({"certutil", "-A", "-d", dbArg, "-n", nick, "-t", "C,,", "-i", tmp});
    ::unlink(tmp.c_str());
    if (code != 0) {
      rt::logErrorNumber("certutil -A: ", code);
      return Result::Failed;
    }
    return Result::Added;
  }

  std::string name() const override { return "nss " + db_; }

 private:
  std::string db_;
};

const char* envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::string sha256Hex(const std::vector<unsigned char>& der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::unique_ptr<TrustStore> makeDirectoryTrustStore(std::string folder) {
  return std::make_unique<DirectoryStore>(std::move(folder), 0644, 0700, "dir");
}
std::unique_ptr<TrustStore> makeNssTrustStore(std::string dbFolder) {
  return std::make_unique<NssStore>(std::move(dbFolder));
}
std::unique_ptr<TrustStore> makeSystemTrustStore(std::string folder, std::string bundle) {
  return std::make_unique<SystemStore>(std::move(folder), std::move(bundle));
}

std::unique_ptr<TrustStore> chooseTrustStore() {
  const char* dir = envText("BRIX_TRUST_DIR");
  std::string choice = envText("BRIX_TRUST_BACKEND") != nullptr ? envText("BRIX_TRUST_BACKEND") : (dir ? "dir" : "nss");
  if (choice == "dir") {
    if (dir == nullptr || dir[0] != '/') {
      reportFailure("Trust store: ", "BRIX_TRUST_DIR must be an absolute folder");
      return nullptr;
    }
    return makeDirectoryTrustStore(dir);
  }
  if (choice == "nss") return makeNssTrustStore(folders::homeDir() + "/.pki/nssdb");
  if (choice == "system") {
    if (::geteuid() != 0) {
      reportFailure("Trust store: ", "the system store needs root");
      return nullptr;
    }
    return makeSystemTrustStore("/usr/local/share/ca-certificates/BrixLumacrest");
  }
  reportFailure("Trust store unknown: ", (choice + " (BRIX_TRUST_BACKEND is nss, dir or system)").c_str());
  return nullptr;
}

}  // namespace brix::worker
