/*
 * Helpers and fixture steps for GPKI tests against a SoftHSM token. Once per suite, the Windows
 * folder gets the challenge settings (a "%s|join|%s" join and a salt) and a log configuration. The
 * SoftHSM library is copied into the module folder under the vendor module name. Each case gets
 * its own copy of the fixture's token folders, a softhsm2.conf named by SOFTHSM2_CONF, and a new
 * object. openGate answers the object's challenge with des3, whose key is derived from the same
 * identifiers and salt the suite's settings name.
 */
#include "tests/integration/gpki/GpkiTokenRun.h"
#include "tests/testkit/Base64.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/Folders.h"
#include "platform/ui/HeadlessHost.h"
#include "platform/ui/ScriptFile.h"
#include "support/ZQDialogResources.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"
#include "tests/testkit/PageFolder.h"
#include "tests/testkit/RunCapture.h"

namespace fs = std::filesystem;

namespace gpkirun {
namespace {

constexpr char kId1[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
constexpr char kId2[] = "TestServer01";
constexpr unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";

// DES-EDE3-CBC with the server's key and IV, either way.
std::string des3(const std::string& in, bool encrypt) {
  // Joins the identifiers as the suite's JoinFormat does; if either side changes alone, the key no
  // longer matches.
  const std::string source = std::string(kId1) + "|join|" + kId2;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
  // The password is the base64 of the 20-byte SHA-1 digest, which is 28 characters.
  const std::string password = base64(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  unsigned char keyIv[32];
  // One PBKDF2 iteration yields 32 bytes: the first 24 are the three-key DES key and bytes 24..31
  // are the 8-byte CBC IV.
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), kSalt, sizeof kSalt, 1,
                         sizeof keyIv, keyIv);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_des_ede3_cbc(), nullptr, keyIv, keyIv + 24, encrypt ? 1 : 0);
  // Padding adds at most one 8-byte block, so 16 bytes of slack is enough for either direction.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int m = 0;
  const bool ok = EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  // Any failure, such as bad padding on decryption, yields an empty string, which openGate asserts
  // against.
  out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
  return out;
}

}  // namespace

std::string runDir() { return std::getenv("BRIX_TEST_RUN_DIR"); }
std::string fixtureDir() { return std::getenv("BRIX_SOFTHSM_FIXTURE"); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  // Truncating means that no longer earlier contents survive behind the new bytes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int run(const std::vector<std::string>& args, std::string* out) {
  // The tool's stderr is written to last-tool.err in the run folder for inspection; only stdout is
  // returned through out.
  const auto r = brix::testkit::runCapture(args, runDir() + "/last-tool.err");
  if (out != nullptr) *out = r.out;
  return r.status;
}

std::string base64(const std::string& bytes) { return brix::testkit::base64(bytes); }
std::string unbase64(const std::string& text) { return brix::testkit::unbase64(text); }

void script(const std::string& line) {
  std::string error;
  // The newline ends the line for the script parser; a parse error fails the calling test with the
  // parser's message.
  ASSERT_TRUE(brix::ui::loadScriptText(brix::ui::headlessHost(), line + "\n", error)) << error;
}

std::size_t pendingScripts() { return brix::ui::headlessHost().pending(); }

void GpkiToken::SetUpTestSuite() {
  const std::string windows = brix::folders::windowsDir();
  fs::create_directories(windows);
  // SaltHex spells the same eight bytes as kSalt, and JoinFormat matches des3's join.
  std::ofstream(windows + "/BrixZQGPKICryptATLLMQ.ini")
      << "[ServerChallenge]\nIdentifier1=" << kId1 << "\nIdentifier2=" << kId2
      << "\nJoinFormat=%s|join|%s\nSaltHex=0102030405060708\n";
  std::ofstream(windows + "/ZQLog.ini") << "[CBrixZQGPKICryptLMQ]\nLog File=" << runDir()
                                        << "/log/ZQLog.log\nLog Level=5\n";
  fs::create_directories(runDir() + "/log");
  brix::testkit::usePageFolder(runDir());
  // The token's module under the last name of the built-in list, as a file
  // of ours (a root-owned file looks foreign inside a user namespace).
  const std::string modules = brix::folders::moduleDir();
  fs::create_directories(modules);
  // overwrite_existing lets a later suite in the same run folder replace the copy, and 0755 keeps
  // it loadable and readable.
  fs::copy_file(kSoftHsm, modules + "/HiCOSPKCS11.so", fs::copy_options::overwrite_existing);
  fs::permissions(modules + "/HiCOSPKCS11.so", fs::perms(0755));
  UI_SetResourceModule(&brix::support::dialogResources());
  UI_SetLanguage("english", 0);
}

void GpkiToken::SetUp() {
  ASSERT_FALSE(fixtureDir().empty());
  // A fresh copy of the fixture token for every case.
  const std::string mine = runDir() + "/softhsm";
  // Anything a case changes on the token never reaches the next case, because the copy is removed
  // and made again.
  fs::remove_all(mine);
  fs::create_directories(mine);
  fs::copy(fixtureDir() + "/tokens", mine + "/tokens", fs::copy_options::recursive);
  std::ofstream(mine + "/softhsm2.conf") << "directories.tokendir = " << mine << "/tokens\n"
                                         << "objectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", (mine + "/softhsm2.conf").c_str(), 1);
  brix::ui::headlessHost().clearScripts();
  brix::ui::headlessHost().takeFailures();
  object_ = new brix::gpki::GpkiObject(module_);
  object_->AddRef();
}

void GpkiToken::TearDown() {
  object_->Release();
  object_ = nullptr;
  EXPECT_EQ(0u, pendingScripts()) << "a scripted dialog was never shown";
  EXPECT_TRUE(brix::ui::headlessHost().takeFailures().empty());
}

void GpkiToken::openGate() {
  Bstr challenge;
  object_->GetServerAuth(challenge.out());
  // The challenge is the base64 of a 3DES-encrypted decimal number. For example, "41" is answered
  // with the encryption of "42".
  const std::string n = des3(unbase64(challenge.utf8()), false);
  ASSERT_FALSE(n.empty());
  const std::string answer = base64(des3(std::to_string(std::stoi(n) + 1), true));
  brix::ole::INT ret = -1;
  Bstr a = Bstr::fromUtf8(answer);
  object_->VerifyServerResponse(a.get(), &ret);
  // Whether the gate opened is judged by lastError, not by ret.
  ASSERT_EQ(0, lastError());
}

LONG GpkiToken::lastError() {
  // It starts at -1, so a getter that writes nothing does not pass as success.
  LONG v = -1;
  object_->get_lastError(&v);
  return v;
}

}  // namespace gpkirun
