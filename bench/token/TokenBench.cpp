// Token keys through the crypto library on SoftHSM2, each beside its oracle
// in the same run:
//   BM_TokenPkcs7Sign   a 1 KB PKCS#7 signature with a token key through the
//                       crypto library, beside an oracle that signs once too:
//                       raw C_Sign on the same key, and OpenSSL's PKCS#7
//                       SignedData assembled around that signature (goal:
//                       within 1.3x);
//   BM_TokenListCerts/N listing a token holding N certificates, beside a bare
//                       C_FindObjects + C_GetAttributeValue loop (goal: under
//                       50 ms for 100, growing linearly).
// The benchmark makes its own token in a temporary folder.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCert.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "token/ZQP11Crypt.h"

namespace fs = std::filesystem;

namespace {

// Loaded by ZQXP11_MTInit in the constructor; the token it opens is in the folder that
// SOFTHSM2_CONF names, so that variable must be set before the load.
constexpr char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
// The user PIN, given both to softhsm2-util when the token is made and to ZQXP11_Login; the two
// must match.
constexpr char kPin[] = "123456";

using Bytes = std::vector<unsigned char>;

// Spawns args[0] with the current environment, so the SOFTHSM2_CONF set in the constructor reaches
// the child, and waits for it. Returns its exit code, or -1 when spawning fails or it did not exit
// normally. args is taken by value because posix_spawn needs writable char pointers.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Big-endian magnitude with no leading zero bytes, the form PKCS#11 big-integer attributes take.
Bytes bn(const BIGNUM* b) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A fresh token with one RSA-2048 key and certificate ("bench"), and a
// logged-in session on it.
struct Bench {
  // Holds softhsm2.conf and the token store; the destructor removes it whole.
  fs::path dir;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // DER of cert, stored as CKA_VALUE of every certificate object added to the token.
  Bytes certDer;
  ZQXP11Context context{};
  ZQXP11Session session{};
  // Token handle of the imported private key, found by its label; rawSign signs with it directly.
  CK_OBJECT_HANDLE keyObject = 0;
  ZQXCryptHandle* hCert = nullptr;
  ZQXCryptHandle* hKey = nullptr;
  // Certificate objects on the token: the "bench" one counts as 1, and BM_TokenListCerts raises it
  // as it adds more.
  int certificates = 1;
  // Set only by the constructor's last step, so any earlier failure makes both benchmarks skip.
  bool ok = false;

  // Each step needs the one before: config and environment before softhsm2-util and the module
  // load, the token before the session, login before private objects are created, and the imported
  // key before it is looked up.
  Bench() {
    ZQXCrypt_Init();
    char tmpl[] = "/tmp/brix-token-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    fs::create_directories(dir / "tokens");
    std::ofstream(dir / "softhsm2.conf") << "directories.tokendir = " << (dir / "tokens").string()
                                         << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    if (run({"/usr/bin/softhsm2-util", "--init-token", "--free", "--label", "bench", "--so-pin", "87654321", "--pin",
             kPin}) != 0) {
      return;
    }
    key = EVP_RSA_gen(2048);
    cert = brix::bench::selfSignedCert(key, "bench");
    // The first call gives the length, the second writes the bytes and advances p.
    certDer.resize(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
    unsigned char* p = certDer.data();
    i2d_X509(cert, &p);

    if (ZQXP11_MTInit(&context, kModule) != 0 || ZQXP11_SessionOpen(&context, &session) != 0 ||
        ZQXP11_Login(&session, kPin) != 0) {
      return;
    }
    if (!importKey() || !addCertificate("bench")) return;
    ZQXP11Object o{};
    if (ZQXP11Crypt_ReadObject(&session, "bench", ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &o) != 0) return;
    keyObject = o.handle;
    if (ZQXP11Crypt_P11ToKeyHandle(&session, &o, 0, &hKey) != 0) return;
    // cert gets a second reference before it goes into the handle; the destructor drops the first
    // with X509_free.
    X509_up_ref(cert);
    ok = zqxCryptCreateHandle(&hCert, ZQX_TYPE_CERT, cert, zqxCryptCertMethod(), nullptr) == 0;
  }

  // Releases in reverse of set-up: crypto handles, session and module, OpenSSL objects and the
  // folder, then ZQXCrypt_Cleanup last. Runs when the static Bench is destroyed at exit.
  ~Bench() {
    ZQXCrypt_FreeHandle(hKey);
    ZQXCrypt_FreeHandle(hCert);
    if (session.library) ZQXP11_SessionClose(&session);
    ZQXP11_Final(&context);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!dir.empty()) fs::remove_all(dir);
    ZQXCrypt_Cleanup();
  }

  // Needs an open session, since it reads through session.library.
  const CK_FUNCTION_LIST& f() const { return *session.library->functions; }

  // Stores the OpenSSL key as a persistent, private, signing RSA key labelled "bench" (5 bytes, no
  // NUL) with all CRT components; the template points into the local vectors, which outlive
  // C_CreateObject.
  bool importKey() {
    const RSA* rsa = EVP_PKEY_get0_RSA(key);
    Bytes n = bn(RSA_get0_n(rsa)), e = bn(RSA_get0_e(rsa)), d = bn(RSA_get0_d(rsa)), p = bn(RSA_get0_p(rsa)),
          q = bn(RSA_get0_q(rsa)), dp = bn(RSA_get0_dmp1(rsa)), dq = bn(RSA_get0_dmq1(rsa)),
          qi = bn(RSA_get0_iqmp(rsa));
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    char label[] = "bench";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},         {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},          {CKA_LABEL, label, 5},
                        {CKA_MODULUS, n.data(), n.size()},     {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                        {CKA_PRIVATE_EXPONENT, d.data(), d.size()}, {CKA_PRIME_1, p.data(), p.size()},
                        {CKA_PRIME_2, q.data(), q.size()},     {CKA_EXPONENT_1, dp.data(), dp.size()},
                        {CKA_EXPONENT_2, dq.data(), dq.size()}, {CKA_COEFFICIENT, qi.data(), qi.size()}};
    CK_OBJECT_HANDLE h = 0;
    return f().C_CreateObject(session.handle, t, sizeof t / sizeof t[0], &h) == CKR_OK;
  }

  // Adds a public certificate object under the given label; every call stores the same DER, so the
  // objects differ only by label.
  bool addCertificate(const std::string& label) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    unsigned char subject[] = {0x30, 0x00};
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_PRIVATE, &no, sizeof no},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                        {CKA_SUBJECT, subject, sizeof subject},
                        {CKA_VALUE, certDer.data(), certDer.size()}};
    CK_OBJECT_HANDLE h = 0;
    return f().C_CreateObject(session.handle, t, sizeof t / sizeof t[0], &h) == CKR_OK;
  }

  // Raw C_Sign of a SHA-256 DigestInfo with the same key (the oracle's token half).
  bool rawSign(const Bytes& data, Bytes* signature) {
    unsigned char digest[32];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    // The first 19 bytes are a fixed prefix and the 32-byte digest fills offsets 19 to 50: 19 + 32
    // = 51.
    unsigned char info[51] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                              0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    std::copy(digest, digest + 32, info + 19);
    // CKM_RSA_PKCS adds only padding, which is why the DigestInfo is built here; 256 bytes fits a
    // 2048-bit modulus, and C_Sign sets len to what it wrote.
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    signature->resize(256);
    CK_ULONG len = signature->size();
    if (f().C_SignInit(session.handle, &m, keyObject) != CKR_OK ||
        f().C_Sign(session.handle, info, sizeof info, signature->data(), &len) != CKR_OK)
      return false;
    signature->resize(len);
    return true;
  }

  // The oracle's software half: a detached SignedData without attributes,
  // with the certificate, around the token's signature, built and encoded
  // by OpenSSL. Nothing is signed a second time.
  bool assemble(const Bytes& signature, Bytes* der) {
    PKCS7* p7 = PKCS7_new();
    bool ok = p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
              PKCS7_content_new(p7, NID_pkcs7_data) == 1 && PKCS7_add_certificate(p7, cert) == 1;
    // The signer's encrypted digest is then filled with the token's signature, so OpenSSL computes
    // none.
    PKCS7_SIGNER_INFO* si = ok ? PKCS7_add_signature(p7, cert, X509_get0_pubkey(cert), EVP_sha256()) : nullptr;
    ok = si != nullptr && ASN1_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature.size())) == 1 &&
         PKCS7_set_detached(p7, 1) == 1;
    const int length = ok ? i2d_PKCS7(p7, nullptr) : 0;
    if (length > 0) {
      der->resize(static_cast<std::size_t>(length));
      unsigned char* p = der->data();
      ok = i2d_PKCS7(p7, &p) == length;
    }
    PKCS7_free(p7);
    return ok && length > 0;
  }
};

// Built on first use and shared by both benchmarks, so certificates added for one N stay for the
// next.
Bench& bench() {
  static Bench b;
  return b;
}

// Nearest rank without interpolation: p * (size - 1) is truncated; for 10 values and p = 0.95 that
// is 8.55, so the ninth smallest. Empty input gives 0.
double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[static_cast<size_t>(p * static_cast<double>(s.size() - 1))];
}

void BM_TokenPkcs7Sign(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) {
    state.SkipWithError("no SoftHSM token");
    return;
  }
  Bytes data(static_cast<std::size_t>(state.range(0)));
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  Bytes signature, der;
  // Like for like: the oracle's message is ours byte for byte.
  {
    ZQXCryptHandle* sig = nullptr;
    // Ours signs once, untimed, and its DER must equal the oracle's byte for byte; any difference
    // skips the run before timing starts.
    const int rc = ZQXCrypt_Sign(b.hCert, b.hKey, nullptr, data.data(), static_cast<int>(data.size()), 0x4000, 4, &sig);
    Bytes mine;
    if (rc == 0) {
      mine.resize(static_cast<std::size_t>(i2d_PKCS7(static_cast<PKCS7*>(sig->object), nullptr)));
      unsigned char* p = mine.data();
      i2d_PKCS7(static_cast<PKCS7*>(sig->object), &p);
    }
    ZQXCrypt_FreeHandle(sig);
    if (rc != 0 || !b.rawSign(data, &signature) || !b.assemble(signature, &der) || der != mine) {
      state.SkipWithError("the oracle's SignedData differs from ours");
      return;
    }
  }
  double ours = 0, oracle = 0;
  bool oracleFirst = false;
  for (auto _ : state) {
    // The two take turns going first, so that neither always finds the
    // token's session warm.
    double mineSeconds = 0, oracleSeconds = 0;
    int rc = 0;
    bool oracleOk = true;
    for (int turn = 0; turn < 2; ++turn) {
      auto t0 = std::chrono::steady_clock::now();
      // With oracleFirst false, turn 0 gives (true == false), so ours runs on turn 0 and the
      // oracle on turn 1; flipping oracleFirst swaps them.
      if ((turn == 0) == oracleFirst) {
        oracleOk = b.rawSign(data, &signature) && b.assemble(signature, &der);
        oracleSeconds = seconds(t0, std::chrono::steady_clock::now());
      } else {
        ZQXCryptHandle* sig = nullptr;
        rc = ZQXCrypt_Sign(b.hCert, b.hKey, nullptr, data.data(), static_cast<int>(data.size()), 0x4000, 4, &sig);
        mineSeconds = seconds(t0, std::chrono::steady_clock::now());
        ZQXCrypt_FreeHandle(sig);
      }
    }
    oracleFirst = !oracleFirst;
    // A failure on either side marks the run as errored, and the range loop stops at its next
    // check.
    if (rc != 0 || !oracleOk) state.SkipWithError("signing failed");
    ours += mineSeconds;
    oracle += oracleSeconds;
    // Under UseManualTime only our time is the iteration time; the oracle's appears in the
    // counters.
    state.SetIterationTime(mineSeconds);
  }
  // oracle_ms is the oracle's mean per round in milliseconds; ratio_to_oracle is our total over
  // its total, 0 if it measured none.
  state.counters["oracle_ms"] = benchmark::Counter(oracle * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_to_oracle"] = benchmark::Counter(oracle > 0 ? ours / oracle : 0);
}

void BM_TokenListCerts(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) {
    state.SkipWithError("no SoftHSM token");
    return;
  }
  // Tops up to N certificates labelled bulk1, bulk2 and so on; with arguments run as 25, 50, 100,
  // N = 25 adds bulk1 to bulk24 and later runs add only the difference.
  while (b.certificates < state.range(0)) {
    if (!b.addCertificate("bulk" + std::to_string(b.certificates))) {
      state.SkipWithError("cannot add certificates");
      return;
    }
    ++b.certificates;
  }
  double ours = 0, oracle = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ZQXP11Object filter{};
    filter.kind = ZQXP11_KIND_CERT;
    ZQXP11Object* list = nullptr;
    std::uint32_t count = 0;
    const int rc = ZQXP11_GetObjectList(&b.session, &filter, &list, &count);
    ZQXP11_ReleaseObjectList(list, count);
    auto t1 = std::chrono::steady_clock::now();
    // The oracle: one search and the certificate values, read directly.
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    // One C_FindObjects call returns at most 128 handles, enough for the largest N registered,
    // 100.
    CK_OBJECT_HANDLE handles[128];
    CK_ULONG found = 0;
    b.f().C_FindObjectsInit(b.session.handle, &t, 1);
    b.f().C_FindObjects(b.session.handle, handles, 128, &found);
    b.f().C_FindObjectsFinal(b.session.handle);
    for (CK_ULONG i = 0; i < found; ++i) {
      // The first call, with no buffer, learns the value's length; the second reads the value into
      // a buffer of that size.
      CK_ATTRIBUTE v{CKA_VALUE, nullptr, 0};
      b.f().C_GetAttributeValue(b.session.handle, handles[i], &v, 1);
      Bytes value(v.ulValueLen);
      v.pValue = value.data();
      b.f().C_GetAttributeValue(b.session.handle, handles[i], &v, 1);
    }
    auto t2 = std::chrono::steady_clock::now();
    // The count must be exactly N: the "bench" certificate plus the bulk ones.
    if (rc != 0 || count != static_cast<std::uint32_t>(state.range(0))) state.SkipWithError("listing failed");
    ours += seconds(t0, t1);
    oracle += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["oracle_ms"] = benchmark::Counter(oracle * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_to_oracle"] = benchmark::Counter(oracle > 0 ? ours / oracle : 0);
  // With Complexity(oN), lets the library fit the times for 25, 50 and 100 to a line.
  state.SetComplexityN(state.range(0));
}

// Manual time, so the reported time is ours alone; the percentiles are computed over the results
// of the repetitions.
BENCHMARK(BM_TokenPkcs7Sign)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });

BENCHMARK(BM_TokenListCerts)
    ->Arg(25)
    ->Arg(50)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); });

}  // namespace

BENCHMARK_MAIN();
