// Imports as units: two imports into one container at once leave one
// file's key and certificate together; an import killed at each step leaves
// nothing that the next import does not clear (no key that no certificate
// lists); a re-import whose certificate file cannot be written keeps the
// earlier key link; a full or read-only folder is named with its cause.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "tests/integration/capi/StoreWriterKit.h"
#include "tests/integration/capi/ToolRun.h"
#include "tests/testkit/KilledRun.h"

namespace {

using namespace brix::capi;
using brix::test::containerFolder;
using brix::test::listedLines;
using brix::test::makeNamedPfx;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
namespace fs = std::filesystem;

std::string tool() { return brix::test::capiTool(); }

// Whether the container's key and its copy of the certificate are one
// pair; the certificate's subject in `subject`.
bool keyAndCertificateTogether(const std::string& container, std::string& subject) {
  const std::string keyText = readBytes(containerFolder(container) + "/1.key");
  const std::string der = readBytes(containerFolder(container) + "/1.cer");
  BIO* bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char name[256] = "";
  if (cert != nullptr) X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  subject = name;
  const bool together = key != nullptr && cert != nullptr && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  return together;
}

// Two imports of different files into one named container at once, 20
// rounds: each round ends with one file's key and certificate together in
// the container, and that certificate listed with its link.
TEST(ImportUnits, ConcurrentImportsIntoOneContainerKeepOneFilesKeyAndCertificate) {
  const std::string a = makeNamedPfx("import A", "a.pfx");
  const std::string b = makeNamedPfx("import B", "b.pfx");
  ASSERT_FALSE(a.empty() || b.empty());
  const auto import = [](const std::string& pfx) {
    return brix::testkit::runCapture({tool(), "import-pfx", pfx, "--password-file", runFile("pass"), "--container",
                                      "shared"})
        .status;
  };
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(runFile("capi"));
    int first = -1;
    int second = -1;
    std::thread one([&] { first = import(a); });
    std::thread two([&] { second = import(b); });
    one.join();
    two.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    std::string subject;
    EXPECT_TRUE(keyAndCertificateTogether("shared", subject)) << subject;
    bool listed = false;
    for (const std::string& line : listedLines()) listed = listed || (line.find(subject + "  ") != std::string::npos &&
                                                                      line.find(" / shared") != std::string::npos);
    EXPECT_TRUE(listed) << subject;
  }
}

// An import killed at each step, then an import of another file (the next
// start of the program that writes there): no key is left that no
// certificate lists, no properties without their certificate, no marker
// and no temporary.
TEST(ImportUnits, AKilledImportLeavesNoOrphanAfterTheNextImport) {
  if (!brix::testkit::canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
  const std::string killedPfx = makeNamedPfx("orphan", "orphan.pfx");
  const std::string nextPfx = makeNamedPfx("next", "next.pfx");
  ASSERT_FALSE(killedPfx.empty() || nextPfx.empty());
  const std::vector<std::string> argv{tool(), "import-pfx", killedPfx, "--password-file", runFile("pass"),
                                      "--container", "orphan"};
  const auto clean = [&](const std::string& when) {
    EXPECT_EQ(brix::test::capiLeftovers(), std::vector<std::string>{}) << when;
    const std::vector<std::string> lines = listedLines();
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(runFile("capi"), ec)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.size() > 7 && name.substr(name.size() - 7) == ".import") << when << ": " << e.path();
      if (e.path().extension() == ".props") {
        EXPECT_TRUE(fs::exists(fs::path(e.path()).replace_extension(".cer"))) << when << ": " << e.path();
      }
      if (e.path().extension() != ".key") continue;
      const std::string container = e.path().parent_path().filename().string();
      bool linked = false;
      for (const std::string& line : lines) linked = linked || line.find(" / " + container) != std::string::npos;
      EXPECT_TRUE(linked) << when << ": a key no certificate lists: " << e.path();
    }
  };
  const int killed = brix::testkit::killAtEveryCall(
      {"fsync", "linkat", "renameat", "renameat2", "rename"}, argv,
      [&](const std::string& sc, int n) {
        const std::string when = sc + " #" + std::to_string(n);
        EXPECT_EQ(runTool({tool(), "import-pfx", nextPfx, "--password-file", runFile("pass"), "--container", "next"})
                      .status,
                  0)
            << when << ": " << readBytes(runFile("tool.err"));
        clean(when);
        fs::remove_all(runFile("capi"));
      },
      [&](const std::string& sc, int status) {
        EXPECT_EQ(status, 0) << sc;
        clean(sc);
        fs::remove_all(runFile("capi"));
      });
  EXPECT_GE(killed, 8);
}

// A certificate stored through a handle that did not see an earlier
// import of it: when its certificate file cannot be written (a file size
// limit below the certificate's size, above the properties'), the earlier
// import stays listed with its key link.
TEST(ImportUnits, AFailedReImportKeepsTheEarlierKeyLink) {
  ASSERT_TRUE(brix::test::makePfx("re-import"));
  ASSERT_EQ(runTool({tool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass"), "--container",
                     "earlier"})
                .status,
            0);
  const std::string der = readBytes(containerFolder("earlier") + "/1.cer");
  ASSERT_GT(der.size(), 600u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{400, 400};
    ::setrlimit(RLIMIT_FSIZE, &small);
    HCERTSTORE store = CertOpenStore(StoreProvider::System, X509_ASN_ENCODING, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"My");
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const unsigned char*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    std::u16string container = u"later";
    std::u16string provider(kSoftwareProviders[0].name, kSoftwareProviders[0].name + std::strlen(kSoftwareProviders[0].name));
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_AES, 0, 0, nullptr, AT_KEYEXCHANGE};
    if (store == 0 || cert == nullptr || !CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
      ::_exit(2);
    const BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, nullptr);
    ::_exit(added ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the certificate was stored despite the limit";
  const std::vector<std::string> lines = listedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" / earlier"), std::string::npos) << lines[0];
}

// A full and a read-only store folder (a small tmpfs in a mount namespace
// of the import's own): the import fails and says which file and why.
TEST(ImportUnits, AFullOrReadOnlyFolderIsNamedWithItsCause) {
  const char* source = std::getenv("BRIX_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "BRIX_SOURCE_DIR is not set";
  ASSERT_TRUE(brix::test::makePfx("no room"));
  const struct {
    const char* kind;
    const char* cause;
  } cases[] = {{"full", "No space left on device (ENOSPC)"}, {"read-only", "Read-only file system (EROFS)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(runFile("capi"));
    const auto r = runTool({std::string(source) + "/tests/tools/with-small-folder", runFile("capi"), c.kind, tool(),
                            "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass")});
    if (r.status == 77) GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(runFile("capi") + "/CurrentUser/"), std::string::npos) << r.err;
  }
}

}  // namespace
