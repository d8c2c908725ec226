/*
 * Imports the EC and RSA roots from the TLS folder into a trust store. importRootCACert chooses
 * the store first and stops without one. It prepares the server key sets, where a failure is only
 * logged, then reads each PEM file and passes its text to importRootCA. importRootCA parses the
 * certificate with OpenSSL, encodes it again as DER and gives those bytes to the store's add. A
 * missing or unreadable file arrives as empty text, so it fails at parsing and is reported without
 * stopping the other root.
 */
#include "worker/RootImport.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "runtime/Tool.h"
#include "service/Key.h"
#include "worker/WorkerLog.h"

namespace brix::worker {
namespace {

bool readText(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  out.clear();
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // A read error leaves n negative, so the caller gets false even when part of the text was read.
  return n == 0;
}

}  // namespace

bool importRootCA(const std::string& pem, const std::string& label, TrustStore& store) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  unsigned char* der = nullptr;
  // With a null pointer, i2d_X509 allocates der itself. A length of zero or less covers both a
  // failed encoding and text with no certificate.
  const int len = cert ? i2d_X509(cert.get(), &der) : -1;
  if (len <= 0) {
    // The OpenSSL error code is masked to fit a non-negative int for the log.
    rt::logErrorNumber("Parse root CA failed: ", static_cast<int>(ERR_get_error() & 0x7fffffff));
    // Empties the OpenSSL error queue, so the next root's failure logs its own error and not one
    // left over from this root.
    ERR_clear_error();
    return false;
  }
  const std::vector<unsigned char> bytes(der, der + len);
  OPENSSL_free(der);
  switch (store.add(bytes, label)) {
    case TrustStore::Result::Added:
      rt::logNormal("Import root CA: ", (label + " added to " + store.name()).c_str());
      return true;
    case TrustStore::Result::Present:
      rt::logNormal("Import root CA: ", (label + " already in " + store.name()).c_str());
      return true;
    case TrustStore::Result::Failed:
      break;
  }
  return false;  // the store said which file failed and why
}

bool importRootCACert() {
  std::unique_ptr<TrustStore> store = chooseTrustStore();
  if (!store) return false;  // chooseTrustStore said why
  if (!service::prepareServerKeys()) rt::logError("Server key sets: ", "Fail");
  const std::string folder = service::tlsFolder();
  const struct {
    const char* file;
    const char* label;
  } roots[] = {{"/root-ec.pem", "ECC"}, {"/root-rsa.pem", "RSA"}};
  bool all = true;
  for (const auto& root : roots) {
    std::string pem;
    // An empty folder or an unreadable file leaves pem empty, so this root counts as a failure.
    if (folder.empty() || !readText(folder + root.file, pem)) pem.clear();
    if (!importRootCA(pem, root.label, *store)) {
      reportFailure("Import root CA failed ", (std::string(root.label) + " into " + store->name()).c_str());
      all = false;
    }
  }
  return all;
}

}  // namespace brix::worker
