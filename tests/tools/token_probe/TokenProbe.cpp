// token_probe: a test-only command line over the token layer, so token keys
// can be driven from a shell. Every verb takes the module path, the slot
// index and the key's label; the PIN is read from a file (never from the
// command line, where other users could see it). Results go to stdout.
//
//   token_probe list    --module M [--slot N] [--pin-file F]
//   token_probe sign    --module M [--slot N] --label L --pin-file F --hash ALG --in DATA [--pss]
//   token_probe pkcs7   --module M [--slot N] --label L --pin-file F --in DATA [--hash ALG] [--pss]
//   token_probe decrypt --module M [--slot N] --label L --pin-file F --in ENVELOPE.der
//   token_probe derive  --module M [--slot N] --label L --pin-file F --peer PEER.pem
//
// sign: PKCS#1 v1.5 (RSA) or DER ECDSA over the hashed data; with --pss
// RSASSA-PSS (salt = digest length). pkcs7: SignedData DER with the token
// certificate of the same label. decrypt: CMS/PKCS#7 EnvelopedData DER.
// derive: the ECDH secret with the peer's public key.
// Exit status: 0 success, 1 a token or library failure (status on stderr),
// 2 a usage error.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "platform/core/SecretBuffer.h"
#include "token/ZQP11Crypt.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Options = std::map<std::string, std::string>;

// Options start at argv[2], after the verb; every option but --pss takes the next argument as its
// value, and a repeated option keeps the last one. A word not starting with -- or a missing value
// fails.
bool parse(int argc, char** argv, Options* out) {
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) return false;
    name.erase(0, 2);
    if (name == "pss") {
      (*out)[name] = "1";
    } else if (i + 1 < argc) {
      (*out)[name] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// Reads the file whole in binary; an empty file succeeds with no bytes.
bool readFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Always returns 1, so callers return it directly as the exit status.
int fail(const char* what, int status) {
  std::fprintf(stderr, "token_probe: %s failed: %d\n", what, status);
  return 1;
}

// Writes the raw bytes to stdout; the status is 1 only when flushing fails.
int put(const unsigned char* bytes, int length) {
  std::fwrite(bytes, 1, static_cast<std::size_t>(length), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Maps a hash name to the numeric code the crypt layer takes; an unknown or empty name gives -1,
// which callers turn into exit 2.
int digestCode(const std::string& name) {
  static const std::map<std::string, int> codes = {{"md5", 1},    {"sha1", 2},    {"sha224", 3},
                                                   {"sha256", 4}, {"sha384", 5}, {"sha512", 6}};
  const auto it = codes.find(name);
  return it != codes.end() ? it->second : -1;
}

// A loaded module with an open, optionally logged-in session.
class Token {
 public:
  // Closes the session only if one was opened (library set), then finalises the context.
  ~Token() {
    if (session_.library) ZQXP11_SessionClose(&session_);
    ZQXP11_Final(&context_);
  }
  // Steps run in order, each only if the previous returned 0: load the module, pick the slot, open
  // a session, log in when --pin-file is given. The first nonzero status is returned; an
  // unreadable PIN file gives 5902.
  int open(const Options& o) {
    int rc = ZQXP11_MTInit(&context_, o.at("module").c_str());
    if (rc == 0 && o.count("slot") != 0) rc = ZQXP11_SetCurrentSlot(&context_, std::stoi(o.at("slot")));
    if (rc == 0) rc = ZQXP11_SessionOpen(&context_, &session_);
    if (rc == 0 && o.count("pin-file") != 0) {
      Bytes pin;
      if (!readFile(o.at("pin-file"), &pin)) return 5902;
      while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
      brix::SecretBuffer text(pin.data(), pin.size());
      // The PIN now lives in the SecretBuffer, so the vector's bytes are overwritten before login.
      brix::secureZero(pin.data(), pin.size());
      rc = ZQXP11_Login(&session_, reinterpret_cast<const char*>(text.data()));
    }
    return rc;
  }
  ZQXP11Session* session() { return &session_; }

 private:
  ZQXP11Context context_{};
  ZQXP11Session session_{};
};

// Frees the handle on scope exit, so the early returns in the run functions release it.
struct Handle {
  ZQXCryptHandle* h = nullptr;
  ~Handle() { ZQXCrypt_FreeHandle(h); }
};

// Frees the blob on scope exit, as Handle does for handles.
struct Blob {
  ZQXCryptBlob b{0, nullptr};
  ~Blob() { ZQXCrypt_FreeBlob(&b); }
};

// Reads the private key object by label and turns it into a crypt handle owned by key; the object
// itself is freed either way.
int privateKey(Token& t, const std::string& label, Handle* key) {
  ZQXP11Object o{};
  int rc = ZQXP11Crypt_ReadObject(t.session(), label.c_str(), ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &o);
  if (rc == 0) rc = ZQXP11Crypt_P11ToKeyHandle(t.session(), &o, 0, &key->h);
  ZQXP11_FreeObject(&o);
  return rc;
}

// Prints one tab-separated line per object: kind number, private or public, label.
int runList(Token& t) {
  ZQXP11Object* list = nullptr;
  std::uint32_t count = 0;
  const int rc = ZQXP11_GetObjectList(t.session(), nullptr, &list, &count);
  if (rc != 0) return fail("listing", rc);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::printf("%u\t%s\t%s\n", list[i].kind, list[i].isPrivate == CK_TRUE ? "private" : "public", list[i].label);
  }
  ZQXP11_ReleaseObjectList(list, count);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int runSign(Token& t, const Options& o, const Bytes& data) {
  // A missing or unknown --hash gives exit 2 before any key is read.
  const int code = digestCode(o.count("hash") ? o.at("hash") : "");
  if (code < 0) return 2;
  Handle key;
  if (int rc = privateKey(t, o.at("label"), &key); rc != 0) return fail("reading the key", rc);
  Blob sig;
  int rc;
  // With --pss the data is hashed here and the digest goes to PrivateEncrypt with 0x80 added to
  // the code; without it PureSign gets the raw data with ZQX_FLAG_HASH_INPUT added to the code.
  if (o.count("pss") != 0) {
    Blob digest;
    ZQXCryptHandle* hash = nullptr;
    rc = ZQXCrypt_HashInit(&hash, static_cast<std::uint32_t>(code));
    if (rc == 0) rc = ZQXCrypt_HashUpdate(hash, data.data(), static_cast<int>(data.size()), 0);
    if (rc == 0) rc = ZQXCrypt_HashFinal(hash, 0, &digest.b);
    if (rc != 0) return fail("hashing", rc);
    rc = ZQXCrypt_PrivateEncrypt(key.h, digest.b.bytes, digest.b.length, 0x80u | static_cast<std::uint32_t>(code),
                                 &sig.b);
  } else {
    rc = ZQXCrypt_PureSign(key.h, data.data(), static_cast<int>(data.size()),
                           static_cast<std::uint32_t>(code) | ZQX_FLAG_HASH_INPUT, &sig.b);
  }
  if (rc != 0) return fail("signing", rc);
  return put(sig.b.bytes, sig.b.length);
}

int runPkcs7(Token& t, const Options& o, const Bytes& data) {
  // Without --hash the code is 4, the one digestCode gives for sha256.
  const int code = o.count("hash") ? digestCode(o.at("hash")) : 4;
  if (code < 0) return 2;
  ZQXP11Object certObject{};
  int rc = ZQXP11Crypt_ReadObject(t.session(), o.at("label").c_str(), ZQXP11_KIND_CERT, CK_FALSE, &certObject);
  if (rc != 0) return fail("reading the certificate", rc);
  Handle cert;
  // The certificate is decoded from the object's attribute value; the object is freed right after,
  // and cert owns the decoded handle.
  rc = ZQXCrypt_DecodeObject(&cert.h, ZQX_TYPE_CERT, certObject.attributes->value.data,
                             static_cast<int>(certObject.attributes->value.length), 0, nullptr);
  ZQXP11_FreeObject(&certObject);
  if (rc != 0) return fail("decoding the certificate", rc);
  ZQXP11Object key{};
  rc = ZQXP11Crypt_ReadObject(t.session(), o.at("label").c_str(), ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &key);
  if (rc != 0) return fail("reading the key", rc);
  Blob text;
  // 0x80 is added to the digest code exactly when --pss is given, as in runSign.
  const std::uint32_t option = static_cast<std::uint32_t>(code) | (o.count("pss") != 0 ? 0x80u : 0u);
  rc = ZQXP11Crypt_XSignData(t.session(), cert.h, key, data.data(), static_cast<int>(data.size()), 0, option, &text.b);
  ZQXP11_FreeObject(&key);
  if (rc != 0) return fail("signing", rc);
  Blob der;
  // The output of XSignData is passed through ZQXCrypt_Decode, and that result is what is printed.
  rc = ZQXCrypt_Decode(reinterpret_cast<const char*>(text.b.bytes), text.b.length, &der.b, nullptr);
  if (rc != 0) return fail("decoding the signature", rc);
  return put(der.b.bytes, der.b.length);
}

int runDecrypt(Token& t, const Options& o, const Bytes& envelope) {
  ZQXP11Object key{};
  int rc = ZQXP11Crypt_ReadObject(t.session(), o.at("label").c_str(), ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &key);
  if (rc != 0) return fail("reading the key", rc);
  Blob text, plain;
  // The DER envelope first goes through ZQXCrypt_Encode, and XDecrypt receives that encoded text.
  rc = ZQXCrypt_Encode(envelope.data(), static_cast<int>(envelope.size()), &text.b, nullptr);
  if (rc == 0) {
    rc = ZQXP11Crypt_XDecrypt(t.session(), nullptr, key, reinterpret_cast<const char*>(text.b.bytes), text.b.length,
                              0, &plain.b);
  }
  ZQXP11_FreeObject(&key);
  if (rc != 0) return fail("decrypting", rc);
  return put(plain.b.bytes, plain.b.length);
}

int runDerive(Token& t, const Options& o) {
  Handle key;
  if (int rc = privateKey(t, o.at("label"), &key); rc != 0) return fail("reading the key", rc);
  // Any failure to open or parse the peer's PEM public key is reported with status 0.
  BIO* bio = BIO_new_file(o.at("peer").c_str(), "r");
  EVP_PKEY* peer = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (peer == nullptr) return fail("reading the peer key", 0);
  // The key handle's object is used directly as the EVP_PKEY for OpenSSL's derive.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key.h->object), nullptr);
  std::size_t n = 0;
  Bytes secret;
  // The first derive call, with no buffer, stores the secret's length in n; the second fills a
  // buffer of that size and may lower n.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &n) == 1;
  if (ok) {
    secret.resize(n);
    ok = EVP_PKEY_derive(ctx, secret.data(), &n) == 1;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  // A failed derivation is reported with the fixed status 5001.
  if (!ok) return fail("deriving", 5001);
  return put(secret.data(), static_cast<int>(n));
}

}  // namespace

constexpr const char kUsage[] =
    "Usage: token_probe list|sign|pkcs7|decrypt|derive --module M [--slot N] [--label L] [--pin-file F] "
    "[--hash ALG] [--in FILE] [--peer PEM] [--pss]\n";

// Checks run in order: help, verb, options, input file, peer; only then is the crypt library
// initialised, and Token lives in an inner block so its destructor runs before ZQXCrypt_Cleanup.
int main(int argc, char** argv) {
  Options o;
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "--help" || verb == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool needsLabel = verb == "sign" || verb == "pkcs7" || verb == "decrypt" || verb == "derive";
  if (verb != "list" && !needsLabel) {
    std::fprintf(stderr, "token_probe: unknown command '%s'\n", verb.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!parse(argc, argv, &o) || o.count("module") == 0 || (needsLabel && o.count("label") == 0)) {
    std::fprintf(stderr, "token_probe: a bad or missing option to %s\n", verb.c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  Bytes input;
  // The input is read before the token opens; a missing --in exits 1 through fail, not 2.
  if ((verb == "sign" || verb == "pkcs7" || verb == "decrypt") && (o.count("in") == 0 || !readFile(o.at("in"), &input))) {
    return fail("reading the input", 0);
  }
  // A derive without --peer exits 2 with no message.
  if (verb == "derive" && o.count("peer") == 0) return 2;
  ZQXCrypt_Init();
  int rc;
  {
    Token t;
    rc = t.open(o);
    if (rc != 0) {
      rc = fail("opening the token", rc);
    } else if (verb == "list") {
      rc = runList(t);
    } else if (verb == "sign") {
      rc = runSign(t, o, input);
    } else if (verb == "pkcs7") {
      rc = runPkcs7(t, o, input);
    } else if (verb == "decrypt") {
      rc = runDecrypt(t, o, input);
    } else {
      rc = runDerive(t, o);
    }
  }
  // Runs after Token's destructor has closed the session and context.
  ZQXCrypt_Cleanup();
  return rc;
}
