// The library's own PKCS#7 envelopes; DER or content on stdout. A failure
// prints the PKCS7 reason as its code.
//   p7-encrypt --cert C --in F [--cipher NAME] [--padding N]
//   p7-decrypt --cert C --key K --in F [--text]
//   p7-sign-envelope --cert C --key K --to R --in F [--cipher NAME] [--hash H] [--flags N]
//   p7-open --cert R --key K --in F: the content of signed-and-enveloped data,
//       each signer's signature checked ("signer N verified" on stderr)
#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "tests/tools/crypto_probe/Pkcs7ProbeKit.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {
namespace {

// Only the low 12 bits of the popped error are kept, so an error value of 0x2A07B is reported as
// 0x07B, that is 123.
int reasonFail(const char* what) { return fail(what, static_cast<int>(zqxCryptPopLastError() & 0xFFF)); }

// EVP_get_cipherbyname returns null for a name OpenSSL does not know; without --cipher the name is
// aes-256-cbc.
const EVP_CIPHER* cipherOf(const Options& opts) {
  return EVP_get_cipherbyname(opts.has("cipher") ? opts.get("cipher").c_str() : "aes-256-cbc");
}

// i2d_PKCS7 allocates der itself when it points to null; a length of 0 or less writes nothing and
// returns 1.
int writeDer(PKCS7* p7) {
  unsigned char* der = nullptr;
  int length = i2d_PKCS7(p7, &der);
  bool ok = length > 0 && writeOut(der, length);
  OPENSSL_free(der);
  return ok ? 0 : 1;
}

// d2i_PKCS7 builds a new structure from the bytes, so it outlives the local vector; malformed DER
// or an unreadable file both give null.
PKCS7* readDer(const std::string& path) {
  std::vector<unsigned char> der;
  if (!readFile(path, &der)) return nullptr;
  const unsigned char* p = der.data();
  return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

// Owns the handles and stack of one command.
struct Parts {
  ZQXCryptHandle* cert = nullptr;
  ZQXCryptHandle* key = nullptr;
  ZQXCryptHandle* to = nullptr;
  // The stack is created empty and borrows its X509 pointers from the handles; sk_X509_free
  // releases only the stack, so the destructor frees it first and the handles free the
  // certificates afterwards.
  STACK_OF(X509)* stack = sk_X509_new_null();
  ~Parts() {
    sk_X509_free(stack);
    ZQXCrypt_FreeHandle(cert);
    ZQXCrypt_FreeHandle(key);
    ZQXCrypt_FreeHandle(to);
  }
};

// Reads the handle's object as an X509, which holds only for handles loaded as certificates.
X509* x509(ZQXCryptHandle* h) { return static_cast<X509*>(h->object); }

int runEncrypt(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "in", "cipher", "padding"}) || !opts.has("cert") || !opts.has("in")) return 2;
  std::vector<unsigned char> data;
  if (!readFile(opts.get("in"), &data)) return fail("reading the input", 0);
  Parts parts;
  // loadCert has already printed the reason, so only the exit code is returned.
  if ((parts.cert = loadCert(opts.get("cert"))) == nullptr) return 1;
  sk_X509_push(parts.stack, x509(parts.cert));
  auto padding = static_cast<uint32_t>(opts.has("padding") ? std::strtoul(opts.get("padding").c_str(), nullptr, 0) : 0);
  // The recipient stack holds the one certificate from --cert; the padding is 0 unless --padding
  // is given.
  PKCS7* p7 = zqxCrypt_PKCS7_encrypt(parts.stack, cipherOf(opts), data.data(), static_cast<int>(data.size()), 0,
                                     padding);
  if (p7 == nullptr) return reasonFail("p7-encrypt");
  int rc = writeDer(p7);
  PKCS7_free(p7);
  return rc;
}

// The options cert, key and in, with the recipient's certificate and key
// loaded: 0, or the command's exit code (2 for usage, 1 for a file).
int loadRecipient(const std::vector<std::string>& args, Options* opts, Parts* parts) {
  if (!opts->parse(args, {"cert", "key", "in"}) || !opts->has("cert") || !opts->has("key") || !opts->has("in"))
    return 2;
  if ((parts->cert = loadCert(opts->get("cert"))) == nullptr || (parts->key = loadKey(opts->get("key"))) == nullptr)
    return 1;
  return 0;
}

int runDecrypt(const std::vector<std::string>& argsIn) {
  std::vector<std::string> args = argsIn;
  // "--text" is taken out before parsing because Options::parse expects every option to have a
  // value and would reject it.
  bool text = takeFlags(&args, {"text"})[0];
  Options opts;
  Parts parts;
  // On an early return the Parts destructor frees whatever was loaded before the failure.
  if (const int rc = loadRecipient(args, &opts, &parts); rc != 0) return rc;
  PKCS7* p7 = readDer(opts.get("in"));
  if (p7 == nullptr) return fail("reading the message", 0);
  // A memory BIO collects the decrypted content so that it can be written in a single call.
  BIO* out = BIO_new(BIO_s_mem());
  int ok = zqxCrypt_PKCS7_decrypt(p7, parts.key, x509(parts.cert), out, text ? PKCS7_TEXT : 0);
  PKCS7_free(p7);
  if (ok != 1) {
    BIO_free(out);
    return reasonFail("p7-decrypt");
  }
  BUF_MEM* buf = nullptr;
  // BIO_get_mem_ptr points into the BIO's own buffer, so the write has to happen before BIO_free.
  BIO_get_mem_ptr(out, &buf);
  bool written = writeOut(reinterpret_cast<unsigned char*>(buf->data), static_cast<int>(buf->length));
  BIO_free(out);
  return written ? 0 : 1;
}

int runSignEnvelope(const std::vector<std::string>& args) {
  Options opts;
  if (!opts.parse(args, {"cert", "key", "to", "in", "cipher", "hash", "flags"}) || !opts.has("cert") ||
      !opts.has("key") || !opts.has("to") || !opts.has("in"))
    return 2;
  // Without --hash the code is 4 (sha256); an unknown name gives -1 and a usage error.
  int code = opts.has("hash") ? digestCode(opts.get("hash")) : 4;
  if (code < 0) return 2;
  Parts parts;
  if ((parts.cert = loadCert(opts.get("cert"))) == nullptr || (parts.key = loadKey(opts.get("key"))) == nullptr ||
      (parts.to = loadCert(opts.get("to"))) == nullptr)
    return 1;
  // Only the --to certificate goes into the recipient stack; --cert and --key are the signer's.
  sk_X509_push(parts.stack, x509(parts.to));
  // The content is passed as a file BIO rather than read into memory first.
  BIO* data = BIO_new_file(opts.get("in").c_str(), "rb");
  if (data == nullptr) return fail("reading the input", 0);
  // A given --flags replaces PKCS7_BINARY entirely, so the value has to include that bit if binary
  // handling is still wanted.
  int flags = opts.has("flags") ? static_cast<int>(std::strtoul(opts.get("flags").c_str(), nullptr, 0)) : PKCS7_BINARY;
  PKCS7* p7 = zqxCrypt_PKCS7_signAndEnvelope(x509(parts.cert), parts.key, nullptr, parts.stack, cipherOf(opts), data,
                                             flags, static_cast<uint32_t>(code));
  BIO_free(data);
  if (p7 == nullptr) return reasonFail("p7-sign-envelope");
  int rc = writeDer(p7);
  PKCS7_free(p7);
  return rc;
}

// The certificate of a signer info among the message's certificates.
X509* signerCert(STACK_OF(X509) * certs, PKCS7_SIGNER_INFO* si) {
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    if (X509_NAME_cmp(X509_get_issuer_name(c), si->issuer_and_serial->issuer) == 0 &&
        ASN1_INTEGER_cmp(X509_get0_serialNumber(c), si->issuer_and_serial->serial) == 0)
      return c;
  }
  return nullptr;
}

int runOpen(const std::vector<std::string>& args) {
  Options opts;
  Parts parts;
  if (const int rc = loadRecipient(args, &opts, &parts); rc != 0) return rc;
  PKCS7* p7 = readDer(opts.get("in"));
  // Any type other than signed-and-enveloped is rejected here, since d.signed_and_enveloped is
  // read further down.
  if (p7 == nullptr || OBJ_obj2nid(p7->type) != NID_pkcs7_signedAndEnveloped) {
    PKCS7_free(p7);
    return fail("reading the message", 0);
  }
  // Reading from the returned chain both decrypts the content and feeds the digest BIOs that the
  // signature checks rely on.
  BIO* chain = zqxCrypt_PKCS7_dataDecode(p7, parts.key, nullptr, x509(parts.cert));
  if (chain == nullptr) {
    PKCS7_free(p7);
    return reasonFail("p7-open");
  }
  std::vector<unsigned char> content;
  unsigned char piece[4096];
  // The whole content is read until BIO_read returns 0 or less; the digests are complete only
  // after this, which is why verification comes later.
  for (int n; (n = BIO_read(chain, piece, sizeof piece)) > 0;) content.insert(content.end(), piece, piece + n);
  BIO* cipherBio = BIO_find_type(chain, BIO_TYPE_CIPHER);
  // The cipher status is known only once the last block has been read; a chain without a cipher
  // BIO is also treated as a decryption failure.
  int rc = cipherBio != nullptr && BIO_get_cipher_status(cipherBio) > 0 ? 0 : fail("p7-open decryption", 0);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  // The loop stops at the first signer that fails, because fail sets rc to 1; the code it reports
  // is that signer's index.
  for (int i = 0; rc == 0 && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
    X509* signer = signerCert(p7->d.signed_and_enveloped->cert, si);
    if (signer == nullptr || PKCS7_signatureVerify(chain, p7, si, signer) != 1) {
      rc = fail("p7-open signature", i);
    } else {
      std::fprintf(stderr, "signer %d verified\n", i);
    }
  }
  // The chain is freed only after the checks, because PKCS7_signatureVerify takes the digests from
  // its digest BIOs.
  BIO_free_all(chain);
  PKCS7_free(p7);
  // The content reaches stdout only when decryption and every signature have passed.
  if (rc == 0 && !writeOut(content.data(), static_cast<int>(content.size()))) rc = 1;
  return rc;
}

[[maybe_unused]] const bool kEncrypt =
    addCommand({"p7-encrypt", "--cert C --in F [--cipher NAME] [--padding N]", runEncrypt});
[[maybe_unused]] const bool kDecrypt = addCommand({"p7-decrypt", "--cert C --key K --in F [--text]", runDecrypt});
[[maybe_unused]] const bool kSignEnvelope = addCommand(
    {"p7-sign-envelope", "--cert C --key K --to R --in F [--cipher NAME] [--hash H] [--flags N]", runSignEnvelope});
[[maybe_unused]] const bool kOpen = addCommand({"p7-open", "--cert R --key K --in F", runOpen});

}  // namespace
}  // namespace brix::probe
