// The server key store in process: the enciphered key file deciphers to the
// key of the stored certificate, and a stored set is kept or made again by
// its remaining validity (sets planted with the openssl command line).
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "service/Key.h"
#include "service/ZQWhiteBoxUtilCore.h"

namespace {

using brix::service::tlsFolder;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  ::chmod(path.c_str(), 0600);
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// SHA-256 key id of a PEM certificate or private key; empty on failure.
std::string certKeyId(const std::string& pem) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
  unsigned char id[64];
  size_t len = sizeof id;
  std::string out;
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM) >= 0 &&
      gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, id, &len) >= 0) {
    out.assign(reinterpret_cast<char*>(id), len);
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

std::string privateKeyId(const char* pem) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_privkey_init(&key);
  const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem)),
                         static_cast<unsigned>(std::strlen(pem))};
  unsigned char id[64];
  size_t len = sizeof id;
  std::string out;
  if (gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN) >= 0 &&
      gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id, &len) >= 0) {
    out.assign(reinterpret_cast<char*>(id), len);
  }
  gnutls_x509_privkey_deinit(key);
  return out;
}

std::string servedKeyId() {
  brix::rt::Text key = brix::service::getServerPrivateKey();
  if (!key) return {};
  std::string id = privateKeyId(key.get());
  char* kept = key.release();
  char* wiped = kept;
  ZQWhiteBoxResultFinal(&wiped);
  std::free(kept);
  return id;
}

// Plants an EC set whose root and server certificate run `days` more days,
// made by the openssl command line; the key file enciphered as the store
// keeps it.
void plantSet(int days) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string tls = tlsFolder();
  const std::string d = std::to_string(days);
  ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=planted-root"
               " -addext basicConstraints=critical,CA:TRUE,pathlen:0 -addext keyUsage=keyCertSign,cRLSign"
               " -days " + d + " -keyout " + run + "/root.key -out " + tls + "/root-ec.pem 2>/dev/null"),
            0);
  ASSERT_EQ(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
               run + "/leaf.key -out " + run + "/leaf.csr 2>/dev/null"),
            0);
  ASSERT_EQ(sh("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' >" + run +
               "/leaf.ext && openssl x509 -req -in " + run + "/leaf.csr -CA " + tls + "/root-ec.pem -CAkey " + run +
               "/root.key -CAcreateserial -days " + d + " -extfile " + run + "/leaf.ext -out " + tls +
               "/server-ec.pem 2>/dev/null"),
            0);
  ASSERT_EQ(sh("openssl pkcs8 -topk8 -nocrypt -in " + run + "/leaf.key -out " + run + "/leaf.p8"), 0);
  const std::string blob = brix::service::test::encipherKeyText(readAll(run + "/leaf.p8"));
  ASSERT_FALSE(blob.empty());
  writeAll(tls + "/server-ec.key", blob);
  ::chmod((tls + "/root-ec.pem").c_str(), 0600);
  ::chmod((tls + "/server-ec.pem").c_str(), 0600);
}

class KeyStore : public testing::Test {
 protected:
  void SetUp() override { ::unsetenv("BRIX_OS_FLAG"); }
};

TEST_F(KeyStore, TheKeyFileDeciphersToTheKeyOfTheServerCertificate) {
  ASSERT_TRUE(brix::service::prepareServerKeys());
  const std::string key = readAll(tlsFolder() + "/server-ec.key");
  EXPECT_EQ(key.find("PRIVATE KEY"), std::string::npos);
  const std::string served = servedKeyId();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served, certKeyId(readAll(tlsFolder() + "/server-ec.pem")));
  brix::rt::Text cert = brix::service::getServerCertificate();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(std::string(cert.get()), readAll(tlsFolder() + "/server-ec.pem"));
}

TEST_F(KeyStore, ASetIsKeptWhileItRunsMoreThanThirtyDaysAndMadeAgainAfter) {
  ASSERT_TRUE(brix::service::prepareServerKeys());  // the RSA set too
  const struct {
    int days;
    bool kept;
  } cases[] = {{400, true}, {31, true}, {29, false}, {5, false}};
  for (const auto& c : cases) {
    plantSet(c.days);
    const std::string planted = certKeyId(readAll(tlsFolder() + "/server-ec.pem"));
    ASSERT_EQ(servedKeyId(), planted) << "the planted key deciphers, " << c.days << " days";
    ASSERT_TRUE(brix::service::prepareServerKeys());
    const std::string now = certKeyId(readAll(tlsFolder() + "/server-ec.pem"));
    EXPECT_EQ(now == planted, c.kept) << c.days << " days";
    EXPECT_EQ(servedKeyId(), now) << c.days << " days";
  }
}

}  // namespace
