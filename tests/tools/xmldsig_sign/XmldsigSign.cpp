// xmldsig_sign MODE [options] FILE: runs one engine flow on FILE and prints
// the resulting document (or the verification code) for shell tests.
//   --sign        sign the template in one step
//   --calc        compute and write the template's digests only
//   --sign-digest sign a template whose digests are already written
//   --verify      verify the N-th signature (--number, default 1)
// Options: --id ID (template Id), --key PEM (private key; for --verify a
// public key or certificate also works), --refdir DIR (repeatable),
// --dump DIR (write every buffer handed to the digest, sign and verify
// callbacks as DIR/<callback>-<n>.bin), --keep-digests (stored-digest mark).
// Exit status: 0 success, 1 engine code (printed on stderr), 2 usage.
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigReaders.h"
#include "xmldsig/XMLDSigSign.h"

namespace {

// The key loaded by --key, read by signCb, verifyCb and isDsa; it stays null without --key, and
// then every sign or verify callback returns 7718 while digests still work.
EVP_PKEY* gKey = nullptr;
// Set by --dump before any callback runs; while it is empty, dump writes nothing.
std::string gDumpDir;
// One counter shared by all three callbacks, so file numbers are unique in a run and show the
// order of calls, e.g. digest-1.bin, digest-2.bin, sign-3.bin.
int gDumpCount = 0;

// Writes length bytes of data to DIR/what-n.bin; the folder must already exist, because a stream
// that fails to open writes nothing and reports nothing.
void dump(const char* what, int length, const unsigned char* data) {
  if (gDumpDir.empty()) return;
  const std::string path = gDumpDir + "/" + what + "-" + std::to_string(++gDumpCount) + ".bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data), length);
}

// Maps the engine's digest ids to OpenSSL digests; any other id gives null, which digestCb returns
// as 7719.
const EVP_MD* digestOf(int id) {
  switch (id) {
    case XMLDSig_SHA1: return EVP_sha1();
    case XMLDSig_SHA224: return EVP_sha224();
    case XMLDSig_SHA256: return EVP_sha256();
    case XMLDSig_SHA384: return EVP_sha384();
    case XMLDSig_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// The digest each signature id hashes with; which algorithm signs is decided by gKey's type in
// EVP_DigestSignInit, not by the id. Any other id gives null, returned as 7718.
const EVP_MD* signatureDigestOf(int id) {
  switch (id) {
    case XMLDSig_DSA_SHA1:
    case XMLDSig_RSA_SHA1: return EVP_sha1();
    case XMLDSig_RSA_SHA256: return EVP_sha256();
    case XMLDSig_RSA_SHA384: return EVP_sha384();
    case XMLDSig_RSA_SHA512: return EVP_sha512();
    case XMLDSig_RSA_MD5: return EVP_md5();
    default: return nullptr;
  }
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using DsaSig = std::unique_ptr<DSA_SIG, decltype(&DSA_SIG_free)>;

// False when no key is loaded, so the r || s conversion applies only to DSA keys and other
// signatures pass through in OpenSSL's own format.
bool isDsa() { return gKey != nullptr && EVP_PKEY_get_base_id(gKey) == EVP_PKEY_DSA; }

// A DSA SignatureValue is r || s, each as long as the group order q
// (XML-Signature 1.0, section 6.4.1); OpenSSL signs and verifies DER.
std::size_t dsaHalf() {
  // Returns 0 when q can't be read, and signCb then keeps the DER form. Example: a DSA key with a
  // 32-byte q gives a 64-byte SignatureValue.
  BIGNUM* q = nullptr;
  if (EVP_PKEY_get_bn_param(gKey, OSSL_PKEY_PARAM_FFC_Q, &q) != 1) return 0;
  const std::size_t n = static_cast<std::size_t>(BN_num_bytes(q));
  BN_free(q);
  return n;
}

// Splits the value at its midpoint, so a zero or odd length can't be r || s and is refused; e.g.
// 40 bytes give r from bytes 0-19 and s from 20-39.
bool dsaRawToDer(const unsigned char* raw, std::size_t length, std::vector<unsigned char>& der) {
  if (length == 0 || length % 2 != 0) return false;
  DsaSig sig(DSA_SIG_new(), DSA_SIG_free);
  BIGNUM* r = BN_bin2bn(raw, static_cast<int>(length / 2), nullptr);
  BIGNUM* s = BN_bin2bn(raw + length / 2, static_cast<int>(length / 2), nullptr);
  // DSA_SIG_set0 takes r and s only when it succeeds, so on any failure they are freed here.
  if (!sig || r == nullptr || s == nullptr || DSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // The call with no output only measures the DER length; the second writes and advances p, and
  // must write exactly that many bytes.
  const int n = i2d_DSA_SIG(sig.get(), nullptr);
  if (n <= 0) return false;
  der.resize(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  return i2d_DSA_SIG(sig.get(), &p) == n;
}

// BN_bn2binpad pads each number with leading zeros to exactly half bytes and fails if it needs
// more, so raw must hold 2 * half bytes.
bool dsaDerToRaw(const unsigned char* der, std::size_t length, std::size_t half, unsigned char* raw) {
  const unsigned char* p = der;
  DsaSig sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(length)), DSA_SIG_free);
  if (!sig || half == 0) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  DSA_SIG_get0(sig.get(), &r, &s);
  return BN_bn2binpad(r, raw, static_cast<int>(half)) > 0 && BN_bn2binpad(s, raw + half, static_cast<int>(half)) > 0;
}

// Hashes the engine's buffer into a malloc'd result that freeCb can release; returns 0, 7719 for
// an unknown id, or 5002 when allocation or hashing fails.
int digestCb(int id, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  dump("digest", length, data);
  const EVP_MD* md = digestOf(id);
  if (md == nullptr) return 7719;
  // EVP_MAX_MD_SIZE covers every digest digestOf returns; outLength carries the real size, e.g. 32
  // for SHA-256.
  auto* buffer = static_cast<unsigned char*>(std::malloc(EVP_MAX_MD_SIZE));
  unsigned int n = 0;
  if (buffer == nullptr || EVP_Digest(data, static_cast<size_t>(length), buffer, &n, md, nullptr) != 1) {
    std::free(buffer);
    return 5002;
  }
  *out = buffer;
  *outLength = static_cast<int>(n);
  return 0;
}

// Signs in two passes: the first EVP_DigestSign only reports a size, the second writes the
// signature and sets n to its actual length.
int signCb(int id, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  dump("sign", length, data);
  const EVP_MD* md = signatureDigestOf(id);
  if (md == nullptr || gKey == nullptr) return 7718;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, gKey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, data, static_cast<size_t>(length)) != 1)
    return 5002;
  std::vector<unsigned char> der(n);
  // After this call n is the real length, which for DSA's DER encoding can be below the first
  // estimate.
  if (EVP_DigestSign(ctx.get(), der.data(), &n, data, static_cast<size_t>(length)) != 1) return 5002;
  // For DSA the buffer is sized 2 * half and filled from the DER form; any other signature is
  // copied unchanged.
  const std::size_t half = isDsa() ? dsaHalf() : 0;
  auto* buffer = static_cast<unsigned char*>(std::malloc(half != 0 ? 2 * half : n));
  if (buffer == nullptr) return 5002;
  if (half != 0) {
    if (!dsaDerToRaw(der.data(), n, half, buffer)) {
      std::free(buffer);
      return 5002;
    }
    n = 2 * half;
  } else {
    std::memcpy(buffer, der.data(), n);
  }
  *out = buffer;
  *outLength = static_cast<int>(n);
  return 0;
}

// Returns 0 only for a matching signature, 5036 for a mismatch or a malformed DSA value, 7718
// without a key or for an unknown id, 5002 when OpenSSL setup fails.
int verifyCb(int id, int length, const unsigned char* data, int signatureLength, const unsigned char* signature) {
  dump("verify", length, data);
  const EVP_MD* md = signatureDigestOf(id);
  if (md == nullptr || gKey == nullptr) return 7718;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, gKey) != 1) return 5002;
  // Declared outside the DSA branch so that signature can still point into it during
  // EVP_DigestVerify below.
  std::vector<unsigned char> der;
  if (isDsa()) {
    if (!dsaRawToDer(signature, static_cast<std::size_t>(signatureLength), der)) return 5036;
    signature = der.data();
    signatureLength = static_cast<int>(der.size());
  }
  return EVP_DigestVerify(ctx.get(), signature, static_cast<size_t>(signatureLength), data,
                          static_cast<size_t>(length)) == 1
             ? 0
             : 5036;
}

// Frees the results that digestCb and signCb allocated with malloc.
void freeCb(void* buffer) { std::free(buffer); }

// Aggregate initialisation fills members in declared order, so this list must follow the member
// order of XMLDSig_CryptoCallbacks.
const XMLDSig_CryptoCallbacks kCallbacks{freeCb, digestCb, signCb, verifyCb};

// Tries a private key, then a public key, then a certificate's public key, rewinding between tries
// because a failed read moves the file position; a public key alone is only good for --verify.
EVP_PKEY* loadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  if (key == nullptr) {
    std::rewind(f);
    key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  }
  if (key == nullptr) {
    std::rewind(f);
    if (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      key = X509_get_pubkey(cert);
      X509_free(cert);
    }
  }
  std::fclose(f);
  return key;
}

constexpr const char kUsage[] =
    "Usage: xmldsig_sign --sign|--calc|--sign-digest|--verify [--id ID] [--key PEM] [--refdir DIR]... "
    "[--dump DIR] [--number N] [--keep-digests] FILE\n";

// Names the refused argument when one is given; always returns 2, the usage exit status.
int usage(const std::string& refused = {}) {
  if (!refused.empty()) std::cerr << "xmldsig_sign: unknown option or extra argument '" << refused << "'\n";
  std::cerr << kUsage;
  return 2;
}

// Prints the engine's code and returns exit status 1.
int fail(int code) {
  std::cerr << "engine code " << code << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, id, keyPath, file;
  std::vector<std::string> folders;
  int number = 1;
  bool keepDigests = false;
  // Help is recognised only as the sole argument; anywhere else it is refused as an unknown
  // option.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument; an option given last gets an empty string, so a trailing
    // "--id" yields an empty id, not an error.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--sign" || a == "--calc" || a == "--sign-digest" || a == "--verify") mode = a;
    else if (a == "--id") id = next();
    else if (a == "--key") keyPath = next();
    else if (a == "--refdir") folders.push_back(next());
    else if (a == "--dump") gDumpDir = next();
    else if (a == "--number") number = std::atoi(next().c_str());
    else if (a == "--keep-digests") keepDigests = true;
    else if (!a.empty() && a[0] != '-' && file.empty()) file = a;
    else return usage(a);
  }
  if (mode.empty() || file.empty()) return usage();
  std::ifstream in(file, std::ios::binary);
  if (!in) return usage();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The key is optional; without it only --calc can succeed, since signing and verifying return
  // 7718.
  if (!keyPath.empty() && (gKey = loadKey(keyPath)) == nullptr) {
    std::cerr << "cannot read key " << keyPath << "\n";
    return 2;
  }
  // The engine takes char* folder names; the pointers stay valid because folders is not changed
  // after this loop.
  std::vector<char*> folderPtrs;
  for (auto& f : folders) folderPtrs.push_back(f.data());

  int rc = 0;
  if (mode == "--verify") {
    XMLDSig_Signature* s = nullptr;
    rc = XMLDSig_ReadSignature(text.c_str(), number, &s);
    if (rc != 0) return fail(rc);
    XMLDSig_VerifyResult result{0, nullptr};
    // referenceResults holds one entry per reference of s, read below up to s->referenceCount and
    // freed with free.
    rc = XMLDSig_Verify(s, 0, nullptr, static_cast<int>(folderPtrs.size()), folderPtrs.data(), &kCallbacks, &result);
    // Results are printed even when rc is non-zero, so a failed check shows which reference
    // failed.
    if (result.referenceResults != nullptr) {
      for (int i = 0; i < s->referenceCount; ++i) std::cout << "reference " << i + 1 << ": " << result.referenceResults[i] << "\n";
      std::free(result.referenceResults);
    }
    std::cout << "result: " << rc << "\n";
    XMLDSig_Release(s);
    EVP_PKEY_free(gKey);
    return rc == 0 ? 0 : 1;
  }

  XMLDSig_Document* doc = nullptr;
  rc = XMLDSig_NewDocument(-1, text.c_str(), keepDigests ? XMLDSig_FlagMark : 0, &doc);
  if (rc != 0) return fail(rc);
  XMLDSig_ReferenceContext* context = nullptr;
  // When this fails, no template call runs, but the output and releases below still follow rc.
  rc = XMLDSig_NewReferenceContext(0, "", text.c_str(), static_cast<int>(folderPtrs.size()), folderPtrs.data(),
                                   &context);
  XMLDSig_Signature* s = nullptr;
  if (rc == 0) {
    // --sign-digest takes no reference context, since its digests are already in the template.
    if (mode == "--sign")
      rc = XMLDSig_SignTemplate(id.c_str(), doc, 0, nullptr, nullptr, 0, nullptr, 1, &context, &kCallbacks, &s);
    else if (mode == "--calc")
      rc = XMLDSig_CalcTemplateDigest(id.c_str(), doc, 0, nullptr, 0, nullptr, 1, &context, &kCallbacks, &s);
    else
      rc = XMLDSig_SignTemplateDigest(id.c_str(), doc, nullptr, &kCallbacks, &s);
  }
  if (rc == 0) {
    char* out = nullptr;
    XMLDSig_Serialize(s, &out);
    if (out != nullptr) std::cout << out;
  }
  XMLDSig_Release(s);
  XMLDSig_Release(context);
  XMLDSig_Release(doc);
  EVP_PKEY_free(gKey);
  // A non-zero rc prints the engine code and exits 1.
  return rc == 0 ? 0 : fail(rc);
}
