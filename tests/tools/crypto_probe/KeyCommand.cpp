// Key creation and conversion commands. Keys go out as PKCS#8 DER (private)
// or SubjectPublicKeyInfo DER (public), so openssl reads them directly.
//   keygen --size N
//   rsa-primes --p HEX --q HEX --e HEX
//   ec-key --curve HEX (--value HEX | --point HEX)
//   public-of --key PEM
//   ecdh --key PEM --peer PEM [--kdf 2|4 --length N] [--info HEX]: hex secret
//   pkcs8-encrypt --key PEM --pass P [--salt HEX] [--iter N]: encrypted DER
//   pkcs8-decrypt --in DER --pass P: PKCS#8 DER
#include <cstdio>
#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptKeys.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Writes a key handle (type 6: PKCS#8, type 7: public key DER) and frees it.
int emitKey(ZQXCryptHandle* key, const char* what) {
  // Takes ownership of key and frees it on every path. Private keys are turned into PKCS#8 info
  // and then encoded, and any other key type is encoded directly as a public key.
  ZQXCryptHandle* p8 = nullptr;
  ZQXCryptBlob der{0, nullptr};
  int rc = 0;
  if (key->type == ZQX_TYPE_PRIVATE_KEY) {
    rc = ZQXCrypt_PrivateKeyToPKCS8Info(key, nullptr, &p8);
    if (rc == 0) rc = ZQXCrypt_EncodeObject(p8, ZQX_TYPE_PKCS8, &der, 0, nullptr);
  } else {
    rc = ZQXCrypt_EncodeObject(key, ZQX_TYPE_PUBLIC_KEY, &der, 0, nullptr);
  }
  bool written = rc == 0 && writeOut(der.bytes, der.length);
  ZQXCrypt_FreeBlob(&der);
  ZQXCrypt_FreeHandle(p8);
  ZQXCrypt_FreeHandle(key);
  if (rc != 0) return fail(what, rc);
  return written ? 0 : 1;
}

// Reads a PEM public key through an OpenSSL file BIO and wraps it in a library handle. If wrapping
// fails, the EVP_PKEY is freed here; on success it is not freed here. Any failure prints a message
// to stderr and returns null.
ZQXCryptHandle* loadPublicKey(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ZQXCryptHandle* h = nullptr;
  if (key == nullptr || zqxCryptWrapKey(&h, ZQX_TYPE_PUBLIC_KEY, key) != 0) {
    EVP_PKEY_free(key);
    std::fprintf(stderr, "crypto_probe: public key %s unreadable\n", path.c_str());
    return nullptr;
  }
  return h;
}

int runKeygen(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"size"}) || !opts.has("size")) return 2;
  ZQXCryptHandle* key = nullptr;
  // atoi turns a non-numeric --size into 0, which is passed to the library unchanged.
  int rc = ZQXCrypt_GenerateKeyPair(std::atoi(opts.get("size").c_str()), nullptr, &key);
  return rc != 0 ? fail("keygen", rc) : emitKey(key, "keygen");
}

int runRsaPrimes(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> p, q, e;
  // All three hex values are required, and any unparsable one is a usage error.
  if (!opts.parse(args, {"p", "q", "e"}) || !opts.has("p") || !opts.has("q") || !opts.has("e") ||
      !parseHex(opts.get("p"), &p) || !parseHex(opts.get("q"), &q) || !parseHex(opts.get("e"), &e))
    return 2;
  ZQXCryptHandle* key = nullptr;
  int rc = ZQXCrypt_CreateRSAPrivateKey(p.data(), static_cast<int>(p.size()), q.data(), static_cast<int>(q.size()),
                                        e.data(), static_cast<int>(e.size()), nullptr, &key);
  return rc != 0 ? fail("rsa-primes", rc) : emitKey(key, "rsa-primes");
}

int runEcKey(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> curve, bytes;
  // Exactly one of --value or --point must be given. The hex of whichever is present is parsed;
  // --value builds a private key and --point builds a public key.
  if (!opts.parse(args, {"curve", "value", "point"}) || !opts.has("curve") || !parseHex(opts.get("curve"), &curve) ||
      opts.has("value") == opts.has("point") || !parseHex(opts.get(opts.has("value") ? "value" : "point"), &bytes))
    return 2;
  ZQXCryptHandle* key = nullptr;
  int rc = opts.has("value") ? ZQXCrypt_CreateECPrivateKey(bytes.data(), static_cast<int>(bytes.size()), curve.data(),
                                                           static_cast<int>(curve.size()), nullptr, &key)
                             : ZQXCrypt_CreateECPublicKey(bytes.data(), static_cast<int>(bytes.size()), curve.data(),
                                                          static_cast<int>(curve.size()), nullptr, &key);
  return rc != 0 ? fail("ec-key", rc) : emitKey(key, "ec-key");
}

int runPublicOf(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"key"}) || !opts.has("key")) return 2;
  ZQXCryptHandle* key = loadKey(opts.get("key"));
  if (key == nullptr) return 1;
  ZQXCryptHandle* pub = nullptr;
  // The source key is freed whether or not derivation succeeded, and pub goes to emitKey, which
  // frees it.
  int rc = ZQXCrypt_GetPublicKey(key, &pub);
  ZQXCrypt_FreeHandle(key);
  return rc != 0 ? fail("public-of", rc) : emitKey(pub, "public-of");
}

int runEcdh(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> info;
  if (!opts.parse(args, {"key", "peer", "kdf", "length", "info"}) || !opts.has("key") || !opts.has("peer") ||
      (opts.has("info") && !parseHex(opts.get("info"), &info)))
    return 2;
  // --kdf is parsed with base 0, and only its low four bits select the KDF below.
  uint32_t flags = opts.has("kdf") ? std::strtoul(opts.get("kdf").c_str(), nullptr, 0) : 0;
  int length = opts.has("length") ? std::atoi(opts.get("length").c_str()) : 0;
  ZQXCryptHandle* key = loadKey(opts.get("key"));
  ZQXCryptHandle* peer = loadPublicKey(opts.get("peer"));
  unsigned char* out = nullptr;
  // A key or peer that fails to load gives rc -1 without calling the library.
  int rc = key != nullptr && peer != nullptr
               ? ZQXCrypt_ECDHComputeKey(key, peer, info.data(), static_cast<int>(info.size()), length, flags, &out)
               : -1;
  // Computed before key is freed because it reads key->object. Bits are rounded up to bytes, so
  // 256 bits gives 32 and 521 bits gives 66.
  int fieldLength = key != nullptr ? (EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(key->object)) + 7) / 8 : 0;
  ZQXCrypt_FreeHandle(peer);
  ZQXCrypt_FreeHandle(key);
  if (rc != 0) return fail("ecdh", rc);
  uint32_t kdf = flags & 0x0F;
  // With the SHA-1 or SHA-256 KDF, --length bytes are printed; otherwise the field length is used.
  // For example, --kdf 0 on a 256-bit key prints 32 bytes.
  printHex(out, kdf == ZQX_ECDH_KDF_SHA1 || kdf == ZQX_ECDH_KDF_SHA256 ? length : fieldLength);
  ZQXCrypt_Free(out);
  return 0;
}

// Runs the chain private key, then PKCS#8 info, then encrypted key, then DER, stopping at the
// first failure. Without --salt a null salt with size 0 is passed, and without --iter the count is
// 0. All four handles and the blob are freed on both paths.
int runPkcs8Encrypt(const std::vector<std::string>& args) {
  Options opts;
  std::vector<unsigned char> salt;
  if (!opts.parse(args, {"key", "pass", "salt", "iter"}) || !opts.has("key") || !opts.has("pass") ||
      (opts.has("salt") && !parseHex(opts.get("salt"), &salt)))
    return 2;
  ZQXCryptHandle* key = loadKey(opts.get("key"));
  if (key == nullptr) return 1;
  ZQXCryptHandle* p8 = nullptr;
  ZQXCryptHandle* enc = nullptr;
  ZQXCryptBlob der{0, nullptr};
  int rc = ZQXCrypt_PrivateKeyToPKCS8Info(key, nullptr, &p8);
  if (rc == 0)
    rc = ZQXCrypt_PKCS8Encrypt(p8, opts.get("pass").c_str(), opts.has("salt") ? salt.data() : nullptr,
                               static_cast<int>(salt.size()),
                               opts.has("iter") ? std::atoi(opts.get("iter").c_str()) : 0, nullptr, &enc);
  if (rc == 0) rc = ZQXCrypt_EncodeObject(enc, ZQX_TYPE_ENCRYPTED_KEY, &der, 0, nullptr);
  bool written = rc == 0 && writeOut(der.bytes, der.length);
  ZQXCrypt_FreeBlob(&der);
  ZQXCrypt_FreeHandle(enc);
  ZQXCrypt_FreeHandle(p8);
  ZQXCrypt_FreeHandle(key);
  if (rc != 0) return fail("pkcs8-encrypt", rc);
  return written ? 0 : 1;
}

// Runs the chain DER, then encrypted key, then PKCS#8 info, then private key. The intermediate
// handles are freed here, and the resulting key is handed to emitKey, which writes and frees it.
int runPkcs8Decrypt(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"in", "pass"}) || !opts.has("in") || !opts.has("pass")) return 2;
  std::vector<unsigned char> der;
  if (!readFile(opts.get("in"), &der)) return fail("reading the input", 0);
  ZQXCryptHandle* enc = nullptr;
  ZQXCryptHandle* p8 = nullptr;
  ZQXCryptHandle* key = nullptr;
  int rc = ZQXCrypt_DecodeObject(&enc, ZQX_TYPE_ENCRYPTED_KEY, der.data(), static_cast<int>(der.size()), 0, nullptr);
  if (rc == 0) rc = ZQXCrypt_PKCS8Decrypt(enc, opts.get("pass").c_str(), nullptr, &p8);
  if (rc == 0) rc = ZQXCrypt_PKCS8InfoToPrivateKey(p8, nullptr, &key);
  ZQXCrypt_FreeHandle(p8);
  ZQXCrypt_FreeHandle(enc);
  return rc != 0 ? fail("pkcs8-decrypt", rc) : emitKey(key, "pkcs8-decrypt");
}

// These constants register the key commands during static initialization, like the other command
// files.
[[maybe_unused]] const bool kKeygen = addCommand({"keygen", "--size N", runKeygen});
[[maybe_unused]] const bool kRsa = addCommand({"rsa-primes", "--p HEX --q HEX --e HEX", runRsaPrimes});
[[maybe_unused]] const bool kEc = addCommand({"ec-key", "--curve HEX (--value HEX | --point HEX)", runEcKey});
[[maybe_unused]] const bool kPub = addCommand({"public-of", "--key PEM", runPublicOf});
[[maybe_unused]] const bool kEcdh =
    addCommand({"ecdh", "--key PEM --peer PEM [--kdf 2|4 --length N] [--info HEX]", runEcdh});
[[maybe_unused]] const bool kP8Enc =
    addCommand({"pkcs8-encrypt", "--key PEM --pass P [--salt HEX] [--iter N]", runPkcs8Encrypt});
[[maybe_unused]] const bool kP8Dec = addCommand({"pkcs8-decrypt", "--in DER --pass P", runPkcs8Decrypt});

}  // namespace
}  // namespace brix::probe
