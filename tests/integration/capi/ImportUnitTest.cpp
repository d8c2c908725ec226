// Imports as units: two imports into one container at once leave one
// file's key and certificate together; an import killed at each step leaves
// nothing that the next import does not clear (no key that no certificate
// lists) and never takes a key made since under its name, nor one made
// while its clean-up runs; a failed or killed import of a key that its
// container already held leaves that key; a container holding another key
// refuses an import; a re-import whose certificate file
// cannot be written keeps the earlier key link; a full or read-only folder
// is named with its cause.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capi/Cng.h"
#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "tests/integration/capi/StoreWriterKit.h"
#include "tests/integration/capi/ToolRun.h"
#include "tests/testkit/KilledRun.h"
#include "tests/testkit/SmallFolder.h"
#include "tests/testkit/WaitFor.h"
#include "token/ZQXCAPI.h"

namespace {

using namespace brix::capi;
using brix::test::containerFolder;
using brix::test::listedLines;
using brix::test::makeNamedPfx;
using brix::test::readBytes;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::writeBytes;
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
// rounds: one takes the container and the other is refused, so the
// container keeps one file's key and certificate together and only that
// certificate is listed on it.
TEST(ImportUnits, ConcurrentImportsIntoOneContainerLeaveOneFilesKeyAndCertificate) {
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
    EXPECT_EQ(std::min(first, second), 0);
    EXPECT_EQ(std::max(first, second), 1);
    std::string subject;
    EXPECT_TRUE(keyAndCertificateTogether("shared", subject)) << subject;
    int onShared = 0;
    bool winnerListed = false;
    for (const std::string& line : listedLines()) {
      if (line.find(" / shared") == std::string::npos) continue;
      ++onShared;
      winnerListed = winnerListed || line.find(subject + "  ") != std::string::npos;
    }
    EXPECT_EQ(onShared, 1);
    EXPECT_TRUE(winnerListed) << subject;
  }
}

// The public key of a key file, as DER; empty when it holds no key.
std::string publicKeyOf(const std::string& keyFile) {
  const std::string text = readBytes(keyFile);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int n = key != nullptr ? i2d_PUBKEY(key, &der) : 0;
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)) : std::string();
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

// A PKCS #12 file with an EC key (P-256) named `name` in the run folder.
std::string makeEcPfx(const std::string& cn, const std::string& name) {
  writeBytes(runFile("pass"), "x\n");
  const bool made =
      runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               runFile("ec-k.pem"), "-out", runFile("ec-c.pem"), "-subj", "/CN=" + cn, "-days", "30"})
              .status == 0 &&
      runTool({"openssl", "pkcs12", "-export", "-inkey", runFile("ec-k.pem"), "-in", runFile("ec-c.pem"), "-out",
               runFile(name), "-passout", "file:" + runFile("pass")})
              .status == 0;
  return made ? runFile(name) : std::string();
}

// A key for a certificate request made in container `name` through the
// provider (software CSP) or the key storage provider: where a later
// certificate's key waits. Its key file.
std::string makeRequestKey(bool cng, const std::string& name) {
  if (cng) {
    ZQCNG_FunctionTable* t = nullptr;
    if (ZQCNG_Init(&t) != 0) return {};
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    const std::u16string wide(name.begin(), name.end());
    const bool made = t->NCryptOpenStorageProvider(&prov, kSoftwareKsp, 0) == 0 &&
                      t->NCryptCreatePersistedKey(prov, &key, u"ECDSA_P256", wide.c_str(), 0,
                                                  NCRYPT_OVERWRITE_KEY_FLAG) == 0 &&
                      t->NCryptFinalizeKey(key, 0) == 0;
    if (key != 0) t->NCryptFreeObject(key);
    if (prov != 0) t->NCryptFreeObject(prov);
    ZQCNG_Free(&t);
    return made ? runFile("capi/CurrentUser/ksp/" + name + ".key") : std::string();
  }
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  BIO* blob = BIO_new(BIO_s_mem());
  char* data = nullptr;
  long length = 0;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  const SoftwareProvider& row = kSoftwareProviders[0];
  const bool made = rsa != nullptr && i2b_PrivateKey_bio(blob, rsa) > 0 &&
                    (length = BIO_get_mem_data(blob, &data)) > 0 &&
                    (CryptAcquireContextA(&prov, name.c_str(), row.name, row.type, CRYPT_NEWKEYSET) ||
                     CryptAcquireContextA(&prov, name.c_str(), row.name, row.type, 0)) &&
                    CryptImportKey(prov, reinterpret_cast<unsigned char*>(data), static_cast<DWORD>(length), 0, 0,
                                   &key);
  if (key != 0) CryptDestroyKey(key);
  if (prov != 0) CryptReleaseContext(prov, 0);
  BIO_free(blob);
  EVP_PKEY_free(rsa);
  return made ? containerFolder(name) + "/1.key" : std::string();
}

// A container (or a persisted key's name) made for a request, then filled
// by an import before the request's key is written: the key's write is
// refused as a name taken meanwhile, and the import's key stays under its
// listed certificate.
TEST(ImportUnits, ARequestKeyIsNotWrittenOverAnImportThatTookItsName) {
  const std::string rsaPfx = makeNamedPfx("taken rsa", "taken-rsa.pfx");
  const std::string ecPfx = makeEcPfx("taken ec", "taken-ec.pfx");
  ASSERT_FALSE(rsaPfx.empty() || ecPfx.empty());
  const auto import = [](const std::string& pfx) {
    return runTool({tool(), "import-pfx", pfx, "--password-file", runFile("pass"), "--container", "taken"});
  };
  const auto certificateKey = [](const std::string& pem) {
    return runTool({"openssl", "x509", "-in", pem, "-pubkey", "-noout"}).out;
  };
  const auto fileKey = [](const std::string& keyFile) {
    return runTool({"openssl", "pkey", "-in", keyFile, "-pubout"}).out;
  };
  fs::remove_all(runFile("capi"));
  {
    SCOPED_TRACE("software provider");
    const SoftwareProvider& row = kSoftwareProviders[0];
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "taken", row.name, row.type, CRYPT_NEWKEYSET));
    const auto r = import(rsaPfx);
    ASSERT_EQ(r.status, 0) << r.err;
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    BIO* blob = BIO_new(BIO_s_mem());
    char* data = nullptr;
    long length = 0;
    ASSERT_TRUE(rsa != nullptr && i2b_PrivateKey_bio(blob, rsa) > 0 && (length = BIO_get_mem_data(blob, &data)) > 0);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(prov, reinterpret_cast<unsigned char*>(data), static_cast<DWORD>(length), 0, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    if (key != 0) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    BIO_free(blob);
    EVP_PKEY_free(rsa);
    std::string subject;
    EXPECT_TRUE(keyAndCertificateTogether("taken", subject)) << subject;
    EXPECT_EQ(fileKey(containerFolder("taken") + "/1.key"), certificateKey(runFile("c.pem")));
  }
  {
    SCOPED_TRACE("key storage provider");
    ZQCNG_FunctionTable* t = nullptr;
    ASSERT_EQ(ZQCNG_Init(&t), 0);
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(t->NCryptOpenStorageProvider(&prov, kSoftwareKsp, 0), 0);
    ASSERT_EQ(t->NCryptCreatePersistedKey(prov, &key, u"ECDSA_P256", u"taken", 0, 0), 0);
    const auto r = import(ecPfx);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t->NCryptFinalizeKey(key, 0), NTE_EXISTS_STATUS);
    t->NCryptFreeObject(key);
    t->NCryptFreeObject(prov);
    ZQCNG_Free(&t);
    EXPECT_EQ(fileKey(runFile("capi/CurrentUser/ksp/taken.key")), certificateKey(runFile("ec-c.pem")));
  }
}

// An import into container "req" killed at each step, then a key for a
// certificate request made there through each provider (nothing lists it
// yet), then an import elsewhere: the clean-up of the killed import leaves
// the request's key alone.
TEST(ImportUnits, AKilledImportsCleanUpKeepsAKeyMadeSinceUnderItsName) {
  if (!brix::testkit::canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
  const std::string next = makeNamedPfx("next", "next.pfx");
  const std::string rsaPfx = makeNamedPfx("killed rsa", "killed-rsa.pfx");
  const std::string ecPfx = makeEcPfx("killed ec", "killed-ec.pfx");
  ASSERT_FALSE(next.empty() || rsaPfx.empty() || ecPfx.empty());
  for (const bool cng : {false, true}) {
    SCOPED_TRACE(cng ? "key storage provider" : "software provider");
    const std::vector<std::string> argv{tool(), "import-pfx", cng ? ecPfx : rsaPfx, "--password-file",
                                        runFile("pass"), "--container", "req"};
    fs::remove_all(runFile("capi"));
    const int killed = brix::testkit::killAtEveryCall(
        {"linkat", "renameat", "renameat2"}, argv,
        [&](const std::string& sc, int n) {
          const std::string when = sc + " #" + std::to_string(n);
          const std::string keyFile = makeRequestKey(cng, "req");
          ASSERT_FALSE(keyFile.empty()) << when;
          const std::string before = publicKeyOf(keyFile);
          ASSERT_FALSE(before.empty()) << when;
          EXPECT_EQ(runTool({tool(), "import-pfx", next, "--password-file", runFile("pass"), "--container", "next"})
                        .status,
                    0)
              << when;
          EXPECT_TRUE(publicKeyOf(keyFile) == before) << when << ": the request's key is gone";
          fs::remove_all(runFile("capi"));
        },
        [&](const std::string& sc, int status) {
          EXPECT_EQ(status, 0) << sc;
          fs::remove_all(runFile("capi"));
        });
    EXPECT_GE(killed, 4);
  }
}

// A PKCS #12 file `name` in the run folder of the key in `keyFile` and a
// new certificate of it.
std::string pfxOfKey(const std::string& keyFile, const std::string& cn, const std::string& name) {
  writeBytes(runFile("pass"), "x\n");
  const bool made =
      runTool({"openssl", "req", "-x509", "-key", keyFile, "-out", runFile(name + ".pem"), "-subj", "/CN=" + cn,
               "-days", "30"})
              .status == 0 &&
      runTool({"openssl", "pkcs12", "-export", "-inkey", keyFile, "-in", runFile(name + ".pem"), "-out", runFile(name),
               "-passout", "file:" + runFile("pass")})
              .status == 0;
  return made ? runFile(name) : std::string();
}

// A key made for a certificate request in container "req" through each
// provider, that no certificate lists yet; then an import of a file holding
// that same key and its certificate, failing for a full disk at each rename
// it makes, or killed at each rename or link (and the next import,
// elsewhere, cleaning up after it). The request's key stays as it was.
TEST(ImportUnits, AFailedImportOfAKeyAlreadyThereLeavesTheKey) {
  if (!brix::testkit::canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
  const std::string next = makeNamedPfx("next", "next.pfx");
  ASSERT_FALSE(next.empty());
  const struct {
    const char* fault;
    std::vector<std::string> calls;
    bool killed;  // then the next import cleans up after it
  } faults[] = {{"error=ENOSPC", {"renameat"}, false}, {"signal=KILL", {"renameat", "linkat"}, true}};
  const std::string made = runFile("capi-with-request-key");
  for (const bool cng : {false, true}) {
    SCOPED_TRACE(cng ? "key storage provider" : "software provider");
    fs::remove_all(runFile("capi"));
    fs::remove_all(made);
    const std::string keyFile = makeRequestKey(cng, "req");
    ASSERT_FALSE(keyFile.empty());
    const std::string before = publicKeyOf(keyFile);
    const std::string pfx = pfxOfKey(keyFile, "request", cng ? "req-ec.pfx" : "req-rsa.pfx");
    ASSERT_FALSE(pfx.empty() || before.empty());
    // The folders as the provider made them, with their modes.
    fs::copy(runFile("capi"), made, fs::copy_options::recursive);
    const std::vector<std::string> argv{tool(), "import-pfx", pfx, "--password-file", runFile("pass"), "--container",
                                        "req"};
    int failed = 0;
    for (const auto& f : faults) {
      for (const std::string& call : f.calls) {
        for (int n = 1; n <= 64; ++n) {
          fs::remove_all(runFile("capi"));
          fs::copy(made, runFile("capi"), fs::copy_options::recursive);
          if (brix::testkit::runFaultAt(call, n, f.fault, argv).status == 0) break;
          ++failed;
          const std::string when = std::string(f.fault) + " at " + call + " #" + std::to_string(n);
          EXPECT_TRUE(publicKeyOf(keyFile) == before) << when << ": the request's key is gone";
          if (!f.killed) continue;
          EXPECT_EQ(runTool({tool(), "import-pfx", next, "--password-file", runFile("pass"), "--container", "next"})
                        .status,
                    0)
              << when;
          EXPECT_TRUE(publicKeyOf(keyFile) == before) << when << ": the request's key is gone after the next import";
        }
      }
    }
    EXPECT_GE(failed, 4);
  }
  fs::remove_all(runFile("capi"));
  fs::remove_all(made);
}

// Whether some process holds a flock on the file at `path`, seen in
// /proc/locks (by the file's inode) without taking it.
bool flockHeld(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// An import into container "req" killed once its key is written (no
// certificate lists it), then the next import, elsewhere, whose clean-up of
// it is held between its look at the key and the key's removal (its first
// unlink made slow); a key for a certificate request made in "req" through
// each provider meanwhile waits for the clean-up, and stays.
TEST(ImportUnits, ARequestKeyMadeWhileAKilledImportIsCleanedUpStays) {
  if (!brix::testkit::canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
  const std::string next = makeNamedPfx("next", "next.pfx");
  const std::string rsaPfx = makeNamedPfx("killed rsa", "killed-rsa.pfx");
  const std::string ecPfx = makeEcPfx("killed ec", "killed-ec.pfx");
  ASSERT_FALSE(next.empty() || rsaPfx.empty() || ecPfx.empty());
  const std::string slowUnlink = "delay_enter=" + std::to_string(1'000'000 * brix::testkit::loadFactor());
  for (const bool cng : {false, true}) {
    SCOPED_TRACE(cng ? "key storage provider" : "software provider");
    const fs::path place = cng ? fs::path(runFile("capi/CurrentUser/ksp/req")) : fs::path(containerFolder("req"));
    const std::string key = cng ? place.string() + ".key" : (place / "1.key").string();
    const std::string marker = (place.parent_path() / ".req.import").string();
    const std::string lock = (place.parent_path() / ".req.lock").string();
    const std::vector<std::string> argv{tool(), "import-pfx", cng ? ecPfx : rsaPfx, "--password-file",
                                        runFile("pass"), "--container", "req"};
    bool left = false;
    for (const char* call : {"renameat", "linkat", "renameat2"}) {
      for (int n = 1; n <= 64 && !left; ++n) {
        fs::remove_all(runFile("capi"));
        if (brix::testkit::runKilledAt(call, n, argv).status != brix::testkit::kKilledStatus) break;
        left = fs::exists(key) && fs::exists(marker);
      }
    }
    ASSERT_TRUE(left) << "no kill left the import's key and its marker";
    brix::testkit::Captured cleaner;
    std::thread nextImport([&] {
      cleaner = brix::testkit::runFaultAt(
          "unlink", 1, slowUnlink,
          {tool(), "import-pfx", next, "--password-file", runFile("pass"), "--container", "next"});
    });
    const bool cleaning = brix::testkit::waitFor([&] { return flockHeld(lock); });
    std::string keyFile;
    std::string made;
    if (cleaning) {
      keyFile = makeRequestKey(cng, "req");
      made = publicKeyOf(keyFile);
    }
    nextImport.join();
    ASSERT_TRUE(cleaning) << "the next import never took the lock of \"req\"";
    EXPECT_EQ(cleaner.status, 0);
    ASSERT_FALSE(made.empty()) << "no request key was made";
    EXPECT_TRUE(publicKeyOf(keyFile) == made) << "the request's key is gone";
  }
  fs::remove_all(runFile("capi"));
}

// A container that keeps another key, or on which a certificate of another
// key is listed, refuses an import; the same file again, or a certificate
// of the same key, is taken. The container keeps the first key, and no
// store lists a certificate over a key that is not its own, also when the
// refused import's store step could not have been written.
TEST(ImportUnits, AContainerHoldingAnotherKeyRefusesTheImport) {
  const std::string a = makeNamedPfx("first", "first.pfx");
  const std::string b = makeNamedPfx("second", "second.pfx");
  ASSERT_FALSE(a.empty() || b.empty());
  const auto import = [](const std::string& pfx, const std::string& container) {
    return runTool({tool(), "import-pfx", pfx, "--password-file", runFile("pass"), "--container", container});
  };
  const auto thumbprintOf = [&](const std::string& pfx) {
    fs::remove_all(runFile("capi"));
    EXPECT_EQ(import(pfx, "probe").status, 0);
    const std::vector<std::string> lines = listedLines();
    return lines.empty() ? std::string() : lines[0].substr(0, lines[0].find(' '));
  };
  const std::string secondThumb = thumbprintOf(b);
  ASSERT_EQ(secondThumb.size(), 40u);
  const struct {
    const char* name;
    std::function<void()> between;  // after the first import
  } cases[] = {
      {"one after the other", [] {}},
      {"the key file gone, its certificate still listed", [] { fs::remove(containerFolder("shared") + "/1.key"); }},
      {"the store cannot take the second certificate",
       [&] { fs::create_directories(runFile("capi/CurrentUser/My/" + secondThumb + ".cer")); }},
      {"a request key made there, nothing listed yet",
       [] {
         fs::remove_all(runFile("capi"));
         ASSERT_FALSE(makeRequestKey(false, "shared").empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runFile("capi"));
    ASSERT_EQ(import(a, "shared").status, 0);
    c.between();
    const std::string keyBefore = publicKeyOf(containerFolder("shared") + "/1.key");
    const auto second = import(b, "shared");
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("container \"shared\""), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("another key"), std::string::npos) << second.err;
    EXPECT_TRUE(publicKeyOf(containerFolder("shared") + "/1.key") == keyBefore) << "the container's key changed";
    for (const std::string& line : listedLines()) EXPECT_EQ(line.find("CN=second"), std::string::npos) << line;
  }
  // The same file again, into the same container, is taken.
  fs::remove_all(runFile("capi"));
  ASSERT_EQ(import(a, "shared").status, 0);
  const auto again = import(a, "shared");
  EXPECT_EQ(again.status, 0) << again.err;
  std::string subject;
  EXPECT_TRUE(keyAndCertificateTogether("shared", subject)) << subject;
  EXPECT_EQ(listedLines().size(), 1u);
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
  for (const auto& c : brix::testkit::kSmallFolderCases) {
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

// A PIN given to a provider whose settings folder is read-only or open to
// others: set-pin fails and names the file or folder and why.
TEST(ImportUnits, APinThatCannotBeKeptIsNamedWithItsCause) {
  const char* source = std::getenv("BRIX_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "BRIX_SOURCE_DIR is not set";
  writeBytes(runFile("pin"), "4321\n");
  const std::vector<std::string> setPin{tool(), "set-pin", "--provider", kSoftwareProviders[0].name, "--pin-file",
                                        runFile("pin")};
  const std::string csp = runFile("capi") + "/CurrentUser/csp";
  // A small tmpfs's "full" takes the settings' one file: only the others.
  const brix::testkit::SmallFolderCase cases[] = {brix::testkit::kSmallFolderCases[1],
                                                  {"open to others", "not a private folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(runFile("capi"));
    std::vector<std::string> argv = setPin;
    if (std::string(c.kind) == "open to others") {
      fs::create_directories(csp);
      fs::permissions(csp, fs::perms::all);
    } else {
      argv.insert(argv.begin(), {std::string(source) + "/tests/tools/with-small-folder", runFile("capi"), c.kind});
    }
    const auto r = runTool(argv);
    if (r.status == 77) GTEST_SKIP() << "no mount namespace here: " << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(runFile("capi") + "/CurrentUser/"), std::string::npos) << r.err;
  }
  fs::remove_all(runFile("capi"));
}

}  // namespace
