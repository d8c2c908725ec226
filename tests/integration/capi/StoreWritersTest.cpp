// The files of the CryptoAPI stand-in under crashes and concurrent writers:
// brix-capi import-pfx killed at each link and rename never leaves a
// certificate listed without its key, and the next import completes without
// leaving temporaries or a key that nothing lists; two imports into one
// container at once leave one file's key and certificate together; two
// set-pin loops at once keep every provider, whatever their IPC folders; a
// wrong PIN that cannot be counted gives no extra guess; a re-import that
// fails keeps the earlier key link; a full or read-only folder is named
// with its cause.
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
#include "tests/integration/capi/ToolRun.h"
#include "tests/testkit/KilledRun.h"

namespace {

using namespace brix::capi;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;
namespace fs = std::filesystem;

std::string tool() { return std::string(std::getenv("BRIX_PROGRAM_DIR")) + "/brix-capi"; }

const char* kPinProvider = "Microsoft Enhanced Cryptographic Provider v1.0";

// A PKCS #12 file id.pfx (password file "pass") for the subject CN `cn`.
void makePfx(const std::string& cn) {
  ASSERT_EQ(runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", runFile("k.pem"),
                     "-out", runFile("c.pem"), "-subj", "/CN=" + cn, "-days", "30"})
                .status,
            0);
  writeBytes(runFile("pass"), "x\n");
  ASSERT_EQ(runTool({"openssl", "pkcs12", "-export", "-inkey", runFile("k.pem"), "-in", runFile("c.pem"), "-out",
                     runFile("id.pfx"), "-passout", "file:" + runFile("pass")})
                .status,
            0);
}

// Files under the stand-in's folder that no finished writer leaves.
std::vector<std::string> leftovers() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(runFile("capi"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".pub-", 0) == 0 || name.find(".tmp") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// A PKCS #12 file `name` (password file "pass") for the subject CN `cn`.
std::string makeNamedPfx(const std::string& cn, const std::string& name) {
  makePfx(cn);
  fs::rename(runFile("id.pfx"), runFile(name));
  return runFile(name);
}

std::string containerFolder(const std::string& container) {
  return runFile("capi/CurrentUser/csp/") + kSoftwareProviders[0].name + "/" + container;
}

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

// The lines of `brix-capi list`, each "thumbprint  subject  link".
std::vector<std::string> listedLines() {
  const auto r = runTool({tool(), "list"});
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, end - start));
    start = end == std::string::npos ? r.out.size() : end + 1;
  }
  return lines;
}

TEST(StoreWriters, AKilledImportNeverListsACertificateWithoutItsKey) {
  if (!brix::testkit::canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
  makePfx("killed import");
  const std::vector<std::string> argv{tool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass"),
                                      "--container", "killed"};
  const auto linkedOnly = [](const std::string& when) {
    for (const std::string& line : listedLines()) EXPECT_EQ(line.find("  -"), std::string::npos) << when << ": " << line;
  };
  const int killed = brix::testkit::killAtEveryCall(
      {"linkat", "renameat", "renameat2", "rename"}, argv,
      [&](const std::string& sc, int n) {
        const std::string when = sc + " #" + std::to_string(n);
        linkedOnly(when);
        // The next import completes and leaves nothing of the killed one.
        EXPECT_EQ(runTool(argv).status, 0) << when << ": " << readBytes(runFile("tool.err"));
        const std::vector<std::string> lines = listedLines();
        ASSERT_EQ(lines.size(), 1u) << when;
        EXPECT_NE(lines[0].find(" / killed"), std::string::npos) << lines[0];
        EXPECT_EQ(leftovers(), std::vector<std::string>{}) << when;
        fs::remove_all(runFile("capi"));
      },
      [&](const std::string& sc, int status) {
        EXPECT_EQ(status, 0) << sc;
        linkedOnly(sc);
        fs::remove_all(runFile("capi"));
      });
  EXPECT_GE(killed, 4);

  // A private key that an earlier version's killed writer left beside its
  // container's key is removed when the container is next written.
  ASSERT_EQ(runTool(argv).status, 0);
  std::string keyFolder;
  for (const auto& e : fs::recursive_directory_iterator(runFile("capi")))
    if (e.path().extension() == ".key") keyFolder = e.path().parent_path().string();
  ASSERT_FALSE(keyFolder.empty());
  writeBytes(keyFolder + "/1.key.tmp0123456789abcdef", "-----BEGIN PRIVATE KEY-----\n");
  ASSERT_EQ(runTool(argv).status, 0);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST(StoreWriters, ConcurrentPinSettersKeepEveryProviderWhateverTheirIpcFolders) {
  writeBytes(runFile("pin"), "1234\n");
  // Each loop names locks in an IPC folder of its own: the list's lock is
  // the one beside the list.
  const auto loop = [](char side) {
    const std::string ipc = runFile(std::string("ipc-") + side);
    fs::create_directories(ipc);
    fs::permissions(ipc, fs::perms::owner_all);
    std::string script = "export BRIX_IPC_DIR='" + ipc + "'; for i in $(seq 1 40); do '" + tool() +
                         "' set-pin --provider \"P" + side + " $i\" --tries 3 --pin-file '" + runFile("pin") +
                         "' || exit 1; done";
    return brix::testkit::runCapture({"sh", "-c", script}).status;
  };
  int a = -1;
  int b = -1;
  std::thread first([&] { a = loop('a'); });
  std::thread second([&] { b = loop('b'); });
  first.join();
  second.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  const std::string list = readBytes(runFile("capi/CurrentUser/csp/providers"));
  int lines = 0;
  for (char c : list) lines += c == '\n';
  EXPECT_EQ(lines, 80);
  for (const char* name : {"Pa 1\t", "Pa 40\t", "Pb 1\t", "Pb 40\t"}) EXPECT_NE(list.find(name), std::string::npos) << name;
}

// With the list file unwritable (a file size limit of one byte: it holds for
// root too), a wrong PIN cannot be counted: no PIN is compared then, so
// the right one after many wrong ones is refused as well.
TEST(StoreWriters, APinWhoseTryCannotBeCountedIsRefused) {
  makePfx("uncounted");
  ASSERT_EQ(runTool({tool(), "import-pfx", runFile("id.pfx"), "--password-file", runFile("pass"), "--container",
                     "uncounted", "--provider", kPinProvider})
                .status,
            0);
  writeBytes(runFile("pin"), "4321\n");
  ASSERT_EQ(runTool({tool(), "set-pin", "--provider", kPinProvider, "--tries", "3", "--pin-file", runFile("pin")}).status,
            0);
  const std::string before = readBytes(runFile("capi/CurrentUser/csp/providers"));
  const auto check = [](HCRYPTPROV prov, const char* pin) {
    return CryptSetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const unsigned char*>(pin), 0) ? 0u
                                                                                                     : GetLastError();
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit one{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one);
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, "uncounted", kPinProvider, PROV_RSA_FULL, 0)) ::_exit(2);
    int refused = 0;
    for (const char* pin : {"1111", "2222", "3333", "4444", "5555", "4321"}) refused += check(prov, pin) != 0;
    ::_exit(refused == 6 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a PIN was accepted while its try could not be counted";
  EXPECT_EQ(readBytes(runFile("capi/CurrentUser/csp/providers")), before);

  // Writable again: the tries are as they were.
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "uncounted", kPinProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(check(prov, "1111"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
  EXPECT_EQ(check(prov, "4321"), 0u);
  CryptReleaseContext(prov, 0);
}

// Two imports of different files into one named container at once, 20
// rounds: each round ends with one file's key and certificate together in
// the container, and that certificate listed with its link.
TEST(StoreWriters, ConcurrentImportsIntoOneContainerKeepOneFilesKeyAndCertificate) {
  const std::string a = makeNamedPfx("import A", "a.pfx");
  const std::string b = makeNamedPfx("import B", "b.pfx");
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
TEST(StoreWriters, AKilledImportLeavesNoOrphanAfterTheNextImport) {
  if (!brix::testkit::canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
  const std::string killedPfx = makeNamedPfx("orphan", "orphan.pfx");
  const std::string nextPfx = makeNamedPfx("next", "next.pfx");
  const std::vector<std::string> argv{tool(), "import-pfx", killedPfx, "--password-file", runFile("pass"),
                                      "--container", "orphan"};
  const auto clean = [&](const std::string& when) {
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << when;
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
TEST(StoreWriters, AFailedReImportKeepsTheEarlierKeyLink) {
  makePfx("re-import");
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
TEST(StoreWriters, AFullOrReadOnlyFolderIsNamedWithItsCause) {
  const char* source = std::getenv("BRIX_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "BRIX_SOURCE_DIR is not set";
  makePfx("no room");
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
