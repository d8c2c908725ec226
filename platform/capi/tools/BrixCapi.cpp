// brix-capi: the CryptoAPI stand-in's admin and fixture tool.
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/capi/Cng.h"
#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/capi/ProviderSettings.h"
#include "platform/capi/Store.h"
#include "platform/capi/tools/ErrorWords.h"
#include "platform/capi/tools/ImportUnit.h"
#include "platform/core/ErrnoText.h"
#include "platform/core/Folders.h"
#include "platform/core/Usage.h"
#include "platform/core/SecretBuffer.h"
#include "platform/core/Utf16.h"
#include "platform/ossl/Providers.h"

using namespace brix::capi;

namespace {

// Printed by help, by refused commands, and after parse failures.
constexpr const char* kUsage =
    "Usage: brix-capi COMMAND [options]\n"
    "  create-store NAME [--machine]\n"
    "      make the system store NAME (My, Root, CA, AddressBook, Request)\n"
    "  import-pfx FILE [--machine] [--store NAME] [--provider NAME] [--container NAME]\n"
    "                  [--password-file F | --password-stdin]\n"
    "      put the PKCS #12 file's RSA key into a key container (an EC key into the\n"
    "      software key storage provider) and its certificate into the store\n"
    "      (default My), linked to the key\n"
    "  import-cert FILE [--machine] [--store NAME]\n"
    "      add the certificates of a PEM or DER file to the store\n"
    "  set-pin --provider NAME [--tries N] [--cancel] (--pin-file F | --pin-stdin)\n"
    "      give a provider a PIN; N wrong PINs block it (0: never)\n"
    "  list [--machine] [--store NAME]\n"
    "      the certificates of a store: thumbprint, subject, key container\n";

struct Options {
  std::string command;
  std::string file;
  bool machine = false;
  std::string store = "My";
  // The first row of kSoftwareProviders. importPfx still looks it up by name, so a default that is
  // missing from the table would be refused.
  std::string provider = kSoftwareProviders[0].name;
  std::string container;
  std::string secretFile;
  bool secretStdin = false;
  // 0 means a wrong PIN never blocks the provider.
  int tries = 0;
  bool cancel = false;
};

// argv[1] is the command; options may come in any order and are accepted for every command. The
// first bare argument becomes the file, and a second one fails the parse. --password-file and
// --pin-file both set secretFile, so the last one given wins.
bool parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument as the option's value, even one that starts with '-'; false when
    // the option is the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--machine") {
      o.machine = true;
    } else if (a == "--store" || a == "--provider" || a == "--container") {
      if (!value(a == "--store" ? o.store : a == "--provider" ? o.provider : o.container)) return false;
    } else if (a == "--password-file" || a == "--pin-file") {
      if (!value(o.secretFile)) return false;
    } else if (a == "--password-stdin" || a == "--pin-stdin") {
      o.secretStdin = true;
    } else if (a == "--tries") {
      std::string n;
      if (!value(n)) return false;
      // atoi turns a value that is not a number into 0, meaning never block.
      o.tries = std::atoi(n.c_str());
    } else if (a == "--cancel") {
      o.cancel = true;
    } else if (!a.empty() && a[0] != '-' && o.file.empty()) {
      o.file = a;
    } else {
      return false;
    }
  }
  return true;
}

// The first line of a file or of standard input; never a command-line
// argument (others could read it from the process list).
brix::SecretBuffer readSecret(const Options& o) {
  std::string line;
  if (o.secretStdin) {
    // stdin wins when both sources are given. With neither, or with a file that cannot be opened,
    // the secret is empty and nothing is reported.
    std::getline(std::cin, line);
  } else if (!o.secretFile.empty()) {
    std::ifstream in(o.secretFile);
    std::getline(in, line);
  }
  // Drops the carriage return of a CRLF line so it does not become part of the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  brix::SecretBuffer s(line);
  OPENSSL_cleanse(line.data(), line.size());
  return s;
}

// The file's bytes; false, said with the file and the cause, when it
// cannot be read.
bool readInput(const std::string& path, std::vector<unsigned char>& bytes) {
  // errno is cleared first so that a failure leaving it unset is reported as EIO, not as a stale
  // earlier error.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in && !in.bad()) return true;
  std::fprintf(stderr, "brix-capi: cannot read %s: %s\n", path.c_str(), brix::errnoText(errno != 0 ? errno : EIO).c_str());
  return false;
}

std::string hex(const unsigned char* p, std::size_t n) { return brix::capi::detail::hexText(p, n); }

// The file that could not be written and why, when a write failed.
std::string fileCause() {
  const auto& failure = brix::capi::detail::lastFileFailure();
  // Empty when no file failure was recorded; otherwise a ": "-prefixed text to append to the
  // message.
  if (failure.error == 0) return {};
  return ": " + brix::capi::detail::failureText(failure);
}

// What failed, the cause in words and its code, and the file that could
// not be written.
int failWith(const std::string& what) {
  // Read first, before any other call can overwrite the error. The return value 1 is the exit
  // status.
  const DWORD error = GetLastError();
  std::fprintf(stderr, "brix-capi: %s failed: %s%s\n", what.c_str(), errorWords(error).c_str(), fileCause().c_str());
  return 1;
}

DWORD location(const Options& o) {
  return o.machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
}

// The store as messages name it.
std::string storeText(const Options& o) {
  return "the store \"" + o.store + "\" of " + (o.machine ? "the machine" : "the current user");
}

// The store, or 0 when it cannot be opened (said with its name and why).
HCERTSTORE openStore(const Options& o) {
  const std::u16string name = brix::utf8ToUtf16(o.store);
  // create-store depends on this open making the system store, as its usage text states;
  // createStore only opens and closes it.
  HCERTSTORE s = CertOpenStore(StoreProvider::System, X509_ASN_ENCODING, 0, location(o), name.c_str());
  if (s != 0) return s;
  const DWORD error = GetLastError();
  const char* hint =
      error == ERROR_FILE_NOT_FOUND ? "; the stores are My, Root, CA, AddressBook and Request" : "";
  std::fprintf(stderr, "brix-capi: cannot open %s: %s%s%s\n", storeText(o).c_str(), errorWords(error).c_str(), hint,
               fileCause().c_str());
  return 0;
}

const SoftwareProvider* providerRow(const std::string& name) {
  for (const auto& p : kSoftwareProviders)
    if (name == p.name) return &p;
  return nullptr;
}

int createStore(const Options& o) {
  HCERTSTORE s = openStore(o);
  if (s == 0) return 1;
  CertCloseStore(s, 0);
  return 0;
}

int importCert(const Options& o) {
  std::vector<unsigned char> bytes;
  if (!readInput(o.file, bytes)) return 1;
  HCERTSTORE s = openStore(o);
  if (s == 0) return 1;
  int added = 0;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<std::vector<unsigned char>> ders;
  // Every PEM certificate found is turned into DER. A file with none, DER included, yields an
  // empty list, and the whole file is then tried as one DER certificate.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    if (n > 0) ders.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  const bool pem = !ders.empty();
  if (!pem) ders.push_back(bytes);
  for (const auto& der : ders) {
    if (!CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      const DWORD error = GetLastError();
      CertCloseStore(s, 0);
      // The "neither PEM nor DER" wording is used only for that DER attempt; a PEM certificate the
      // store refuses goes through failWith.
      if (!pem && (error == CRYPT_E_ASN1_BADTAG || error == ERROR_INVALID_PARAMETER)) {
        std::fprintf(stderr, "brix-capi: %s holds no certificate (neither PEM nor DER): %s\n", o.file.c_str(),
                     errorWords(error).c_str());
        return 1;
      }
      // CertCloseStore may change the last error, so the saved code is restored for failWith.
      // Certificates added before the failure stay in the store.
      SetLastError(error);
      return failWith("adding a certificate of " + o.file + " to " + storeText(o));
    }
    ++added;
  }
  CertCloseStore(s, 0);
  std::printf("%d certificate(s) added to %s\n", added, o.store.c_str());
  return 0;
}

// The certificate into the store, linked to its key.
int addLinkedCertificate(const Options& o, const unsigned char* der, int derLength,
                         const std::string& container, const std::string& provider, DWORD type,
                         DWORD flags, DWORD spec) {
  HCERTSTORE s = openStore(o);
  if (s == 0) return 1;
  PCCERT_CONTEXT added = nullptr;
  const std::u16string wc = brix::utf8ToUtf16(container);
  const std::u16string wp = brix::utf8ToUtf16(provider);
  // For a CNG key the type and spec are 0 and flags hold NCRYPT_MACHINE_KEY_FLAG; for a CSP key
  // they are the provider type, the keyset flags and AT_KEYEXCHANGE.
  CRYPT_KEY_PROV_INFO info{const_cast<char16_t*>(wc.c_str()), const_cast<char16_t*>(wp.c_str()),
                           type, flags, 0, nullptr, spec};
  int rc = 0;
  // The link is set before the certificate enters the store, so the store
  // takes both in one step: it never lists the certificate without its key.
  PCCERT_CONTEXT linked = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(derLength));
  const bool stored = linked != nullptr && CertSetCertificateContextProperty(linked, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) &&
                      CertAddCertificateContextToStore(s, linked, CERT_STORE_ADD_REPLACE_EXISTING, &added);
  if (linked != nullptr) CertFreeCertificateContext(linked);
  if (!stored) {
    rc = failWith("adding the certificate to " + storeText(o));
  } else {
    unsigned char thumb[SHA_DIGEST_LENGTH];
    // The printed thumbprint is the SHA-1 of the DER, the same value list shows.
    SHA1(der, static_cast<std::size_t>(derLength), thumb);
    std::printf("%s in %s, key in container \"%s\" of \"%s\"\n", hex(thumb, sizeof thumb).c_str(),
                o.store.c_str(), container.c_str(), provider.c_str());
  }
  CertFreeCertificateContext(added);
  CertCloseStore(s, 0);
  return rc;
}

// An EC key becomes a persisted key of the software key storage provider
// (provider type 0 in the link: a CNG key).
int importCngKey(const Options& o, EVP_PKEY* key, const unsigned char* der, int derLength,
                 const std::string& name) {
  // Uses the path kspKeyPath gives and the link carries the machine flag, so NCryptOpenKey called
  // with the link's name and flags reads this same file.
  const std::string path = brix::capi::detail::kspKeyPath(name, o.machine);
  if (brix::capi::detail::writeKeyFile(path, key) != 0) {
    std::fprintf(stderr, "brix-capi: cannot write the key%s\n", fileCause().c_str());
    return 1;
  }
  return addLinkedCertificate(o, der, derLength, name, brix::utf16ToUtf8(kSoftwareKsp), 0,
                              o.machine ? NCRYPT_MACHINE_KEY_FLAG : 0, 0);
}

int importPfx(const Options& o) {
  // An unknown provider name is a usage error (exit 2), checked even for EC keys, which do not use
  // that provider.
  const SoftwareProvider* row = providerRow(o.provider);
  if (row == nullptr) {
    std::fprintf(stderr, "brix-capi: unknown provider \"%s\"\n", o.provider.c_str());
    return 2;
  }
  std::vector<unsigned char> bytes;
  if (!readInput(o.file, bytes)) return 1;
  const unsigned char* p = bytes.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
  if (p12 == nullptr) {
    std::fprintf(stderr, "brix-capi: %s is not a PKCS #12 file\n", o.file.c_str());
    return 1;
  }
  brix::SecretBuffer password = readSecret(o);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // PKCS12_parse returns only the key and its certificate; any other certificates in the file are
  // not requested.
  const int parsed = PKCS12_parse(p12, password.c_str(), &key, &cert, nullptr);
  PKCS12_free(p12);
  if (parsed != 1 || key == nullptr || cert == nullptr) {
    EVP_PKEY_free(key);
    X509_free(cert);
    std::fprintf(stderr, "brix-capi: cannot open %s (wrong password?)\n", o.file.c_str());
    return 1;
  }
  int rc = 1;
  unsigned char* der = nullptr;
  const int derLength = i2d_X509(cert, &der);
  unsigned char thumb[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<std::size_t>(derLength), thumb);
  // The default container name is "pfx-" plus the 40 hex digits of the certificate's SHA-1
  // thumbprint, so importing the same file again targets the same container.
  const std::string container = o.container.empty() ? "pfx-" + hex(thumb, sizeof thumb) : o.container;
  BIO* blob = BIO_new(BIO_s_secmem());
  HCRYPTPROV prov = 0;
  HCRYPTKEY hkey = 0;
  char* blobData = nullptr;
  long blobLength = 0;
  const DWORD keyset = o.machine ? CRYPT_MACHINE_KEYSET : 0;
  // Any EC key goes to the key storage provider whatever --provider says; only RSA keys use the
  // chosen CSP.
  const bool cng = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  // The key, its container's copy of the certificate and the store's entry
  // are written as one unit under the key's lock.
  ImportUnit unit;
  const ImportPlace place{cng, o.machine, cng ? brix::utf16ToUtf8(kSoftwareKsp) : std::string(row->name), container,
                          o.store, hex(thumb, sizeof thumb), keyIdOf(key)};
  std::string refusal;
  removeKilledImports(o.machine);
  // Each branch runs only when all earlier ones passed. rc stays 1 for failures reported here
  // directly rather than through failWith.
  if (!cng && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    std::fprintf(stderr, "brix-capi: only RSA and EC keys can be imported\n");
  } else if (unit.begin(place, refusal) != 0) {
    std::fprintf(stderr, "brix-capi: %s\n", refusal.c_str());
  } else if (cng) {
    rc = importCngKey(o, key, der, derLength, container);
  } else if (i2b_PrivateKey_bio(blob, key) <= 0 ||
             (blobLength = BIO_get_mem_data(blob, &blobData)) <= 0) {
    std::fprintf(stderr, "brix-capi: cannot convert the key\n");
  } else if (!CryptAcquireContextA(&prov, container.c_str(), row->name, row->type,
                                   keyset | CRYPT_NEWKEYSET) &&
             !CryptAcquireContextA(&prov, container.c_str(), row->name, row->type, keyset)) {
    rc = failWith("opening the key container \"" + container + "\" of \"" + row->name + "\"");
  } else if (!CryptImportKey(prov, reinterpret_cast<unsigned char*>(blobData),
                             static_cast<DWORD>(blobLength), 0, 0, &hkey)) {
    rc = failWith("importing the key of " + o.file + " into the container \"" + container + "\"");
  } else if (!CryptSetKeyParam(hkey, KP_CERTIFICATE, der, 0)) {
    rc = failWith("linking the certificate to the key");
  } else {
    rc = addLinkedCertificate(o, der, derLength, container, row->name, row->type, keyset, AT_KEYEXCHANGE);
  }
  // The key and the context are released before unit.finish, which commits only when rc is 0.
  if (hkey != 0) CryptDestroyKey(hkey);
  if (prov != 0) CryptReleaseContext(prov, 0);
  unit.finish(rc == 0);
  BIO_free(blob);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  X509_free(cert);
  return rc;
}

int setPin(const Options& o) {
  brix::SecretBuffer pin = readSecret(o);
  // An empty PIN is a usage error; a missing PIN file also gives an empty PIN.
  if (pin.empty()) {
    std::fprintf(stderr, "brix-capi: no PIN given\n");
    return 2;
  }
  ProviderSettings s;
  s.pinHash = hashPin(pin.view());
  // The retry count starts at the maximum; only the PIN's hash is stored.
  s.tries = s.maxTries = o.tries;
  s.cancel = o.cancel;
  // An empty hash is reported as a write failure of the provider list.
  if (s.pinHash.empty() || writeProviderSettings(o.provider, s) != 0) {
    const std::string cause = fileCause();
    std::fprintf(stderr, "brix-capi: cannot write %s%s\n", providerListPath().c_str(), cause.c_str());
    return 1;
  }
  return 0;
}

int list(const Options& o) {
  HCERTSTORE s = openStore(o);
  if (s == 0) return 1;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr) {
    unsigned char thumb[20];
    DWORD n = sizeof thumb;
    // n is updated to the length actually copied and then used for the hex text.
    CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, thumb, &n);
    char subject[256] = "";
    // X509_NAME_oneline cuts the subject to 255 characters.
    X509_NAME_oneline(X509_get_subject_name(certificateX509(c)), subject, sizeof subject);
    std::string link = "-";
    DWORD size = 0;
    // Asked twice: once for the size, then for the data. A certificate without a key link is shown
    // with "-".
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      std::vector<unsigned char> buf(size);
      CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size);
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
      link = brix::utf16ToUtf8(info->pwszProvName) + " / " + brix::utf16ToUtf8(info->pwszContainerName);
    }
    std::printf("%s  %s  %s\n", hex(thumb, n).c_str(), subject, link.c_str());
  }
  CertCloseStore(s, 0);
  return 0;
}

// main has already rejected unknown commands, so the "needs a FILE" message is reached only by
// import-pfx or import-cert without a file.
int runCommand(const Options& o) {
  if (o.command == "create-store") return createStore(o);
  if (o.command == "import-pfx" && !o.file.empty()) return importPfx(o);
  if (o.command == "import-cert" && !o.file.empty()) return importCert(o);
  if (o.command == "set-pin") return setPin(o);
  if (o.command == "list") return list(o);
  std::fprintf(stderr, "brix-capi: %s needs a FILE\n", o.command.c_str());
  std::fputs(kUsage, stderr);
  return brix::usage::kBadUsage;
}

// Must list exactly the commands that runCommand dispatches; main refuses anything else before
// parsing options.
constexpr const char* kCommands[] = {"create-store", "import-pfx", "import-cert", "set-pin", "list"};

bool knownCommand(const std::string& command) {
  for (const char* known : kCommands) {
    if (command == known) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  namespace usage = brix::usage;
  // Help is given only when the help word is the sole argument.
  if (argc == 2 && usage::isHelp(argv[1])) return usage::help(kUsage);
  if (argc < 2) return usage::refuse("brix-capi", "", kUsage);
  if (!knownCommand(argv[1])) return usage::refuse("brix-capi", argv[1], kUsage);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "brix-capi: %s: a missing or unknown option\n", argv[1]);
    std::fputs(kUsage, stderr);
    return usage::kBadUsage;
  }
  brix::ossl::init();  // PKCS #12 files with older ciphers need the legacy provider
  const int status = runCommand(o);
  // A file in place is written; that its folder could not be synced is said.
  for (const std::string& note : brix::capi::detail::takeUnsyncedWrites()) {
    std::fprintf(stderr, "brix-capi: warning: %s\n", note.c_str());
  }
  return status;
}
