// Typed objects to DER or text and back: certificates, PKCS #7 messages,
// signer infos and RSA keys. RSA keys are converted here between PKCS #1 /
// X.509 DER (RFC 8017 A.1, RFC 5280 4.1) and the key blobs the provider
// imports and exports, with a small DER reader and writer (X.690 8.1).
#include <cstring>
#include <vector>

#include "crypto/ZQCryptCoder.h"
#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/core/Wipe.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

using Bytes = std::vector<unsigned char>;

// Decoded private keys are imported into this container and public keys into the next one.
constexpr char kPrivateContainer[] = "privatekey.rsa.zqcapi.velkora.pelandrix";
constexpr char kPublicContainer[] = "publickey.rsa.zqcapi.velkora.pelandrix";
// Flag bits: kText asks encodeDer for text output, and kFromText asks toDer to decode text input.
constexpr std::uint32_t kText = 0x1000;
constexpr std::uint32_t kFromText = 0x2000;
// enter refuses to open a constructed value once the reader is this many levels deep, which bounds
// how far nested values are followed.
constexpr int kMaxNesting = 8;

// ---- reading ---------------------------------------------------------------

struct Reader {
  // Next byte to read. Each readHeader moves it past one whole value, so successive calls walk
  // sibling values.
  const unsigned char* p;
  // One past the last byte of the enclosing value; nothing beyond it is read.
  const unsigned char* end;
  // How many constructed values were entered to reach this reader.
  int depth = 0;
};

// One header: identifier (high tag numbers in base 128) and definite length
// octets; the content must lie inside the reader. False on anything else.
bool readHeader(Reader* r, unsigned* tagNumber, bool* constructed, const unsigned char** content, std::size_t* length) {
  if (r->p >= r->end) return false;
  const unsigned char id = *r->p++;
  *constructed = (id & 0x20) != 0;
  unsigned tag = id & 0x1F;
  // Tag 31 in the low five bits means the number follows in base 128, with the high bit set on
  // every byte but the last. For example, 0x1F 0x81 0x01 gives (1 << 7) | 1 = 129. A fifth such
  // byte is refused.
  if (tag == 0x1F) {
    tag = 0;
    for (int i = 0;; ++i) {
      if (r->p >= r->end || i == 4) return false;
      const unsigned char b = *r->p++;
      tag = (tag << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  *tagNumber = tag;
  if (r->p >= r->end) return false;
  // A long-form length with more than four octets is refused before the length reader sees it.
  if ((*r->p & 0x80) != 0 && (*r->p & 0x7F) > 4) return false;  // lengths beyond 32 bits
  int indefinite = 0;
  std::uint32_t len = 0;
  const unsigned char* cursor = r->p;
  // The length is read through a copy of the pointer, so r->p moves only on success. Indefinite
  // lengths are refused, since DER has only definite ones.
  if (zqxCrypt_ASN1_getLength(&cursor, &indefinite, &len, static_cast<long>(r->end - r->p)) != 1 || indefinite)
    return false;
  r->p = cursor;
  // The content must fit in what this reader has left; a length of 10 with 6 bytes remaining
  // fails.
  if (len > static_cast<std::size_t>(r->end - r->p)) return false;
  *content = r->p;
  *length = len;
  r->p += len;
  return true;
}

// Reads one value that must carry the wanted tag and be constructed, and gives a reader over its
// content, one level deeper. r itself is left past the whole value.
bool enter(Reader* r, unsigned wantTag, Reader* inner) {
  unsigned tag = 0;
  bool constructed = false;
  const unsigned char* c = nullptr;
  std::size_t n = 0;
  if (r->depth >= kMaxNesting || !readHeader(r, &tag, &constructed, &c, &n) || tag != wantTag || !constructed)
    return false;
  *inner = Reader{c, c + n, r->depth + 1};
  return true;
}

// An INTEGER as an unsigned magnitude: one leading 0x00 dropped, a negative
// content taken from two's complement.
bool readInteger(Reader* r, Bytes* out) {
  unsigned tag = 0;
  bool constructed = false;
  const unsigned char* c = nullptr;
  std::size_t n = 0;
  // An empty INTEGER or a constructed one is refused.
  if (!readHeader(r, &tag, &constructed, &c, &n) || tag != 2 || constructed || n == 0) return false;
  out->assign(c, c + n);
  // Negative content is negated in place by inverting every byte and adding one from the right: FF
  // gives 01, and FF 00 gives 01 00.
  if ((c[0] & 0x80) != 0) {
    unsigned carry = 1;
    for (std::size_t i = out->size(); i-- > 0;) {
      const unsigned v = static_cast<unsigned char>(~(*out)[i]) + carry;
      (*out)[i] = static_cast<unsigned char>(v);
      carry = v >> 8;
    }
  } else if (out->size() > 1 && (*out)[0] == 0) {
    out->erase(out->begin());
  }
  return true;
}

// ---- writing ---------------------------------------------------------------

void appendTlv(Bytes* out, unsigned char tag, const Bytes& body) {
  brix::token::zqxCAPIAppendTlv(out, tag, body.data(), body.size());
}

// A non-negative INTEGER in its minimal form (X.690 8.3.2): the fixed-width
// fields of a key blob may start with zero bytes, which DER does not allow.
void appendInteger(Bytes* out, const unsigned char* p, std::size_t n) {
  // Leading zeros are stripped, but one byte always stays. A 0x00 is put back when the top bit is
  // set, so the value stays positive: the field 00 00 C3 is written as 02 02 00 C3, and an
  // all-zero field as 02 01 00.
  while (n > 1 && p[0] == 0) {
    ++p;
    --n;
  }
  Bytes body;
  if (n == 0 || (p[0] & 0x80) != 0) body.push_back(0);
  body.insert(body.end(), p, p + n);
  appendTlv(out, 0x02, body);
  // The body can hold private key parts, so it is wiped once appended.
  brix::secureZero(body.data(), body.size());
}

// ---- RSA keys <-> blobs ------------------------------------------------------

constexpr std::size_t kBlobHeader = 8 + 12;  // BLOBHEADER + RSAPUBKEY

// Least significant byte first.
void putLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint32_t getLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A big-endian magnitude into a little-endian field of `width` bytes.
bool putField(unsigned char* field, std::size_t width, const Bytes& value) {
  // The bytes are reversed into the field, so 01 02 in a 4-byte field gives 02 01 00 00. Bytes the
  // value does not reach keep their old contents, which are zero in the new blobs here. A value
  // longer than the field is refused.
  if (value.size() > width) return false;
  for (std::size_t i = 0; i < value.size(); ++i) field[i] = value[value.size() - 1 - i];
  return true;
}

// Fills the 20-byte header: type at 0 and version at 1, with bytes 2 and 3 left as they are. Then
// come the algorithm at 4, the four magic characters at 8, the bit length at 12 and the public
// exponent at 16, all numbers little-endian.
void header(unsigned char* blob, std::uint8_t type, const char* magic, std::uint32_t bits, std::uint32_t e) {
  blob[0] = type;
  blob[1] = CUR_BLOB_VERSION;
  putLe32(blob + 4, CALG_RSA_KEYX);
  std::memcpy(blob + 8, magic, 4);
  putLe32(blob + 12, bits);
  putLe32(blob + 16, e);
}

// The key's size is the modulus's byte count, so a modulus padded with
// zero bytes (not minimal DER, X.690 8.3.2) would declare more bits than it
// has and could not be written back in the same form.
bool fullWidth(const Bytes& modulus) { return !modulus.empty() && modulus[0] != 0; }

// The exponent must fit in four bytes and is read big-endian: 01 00 01 gives 65537.
bool exponent(const Bytes& e, std::uint32_t* out) {
  if (e.size() > 4) return false;
  *out = 0;
  for (unsigned char b : e) *out = (*out << 8) | b;
  return true;
}

// A context on the scratch container of decoded keys (in memory only).
HCRYPTPROV scratchContext(const char* container) {
  // Opens the in-memory container and creates it when opening fails. If both calls fail it logs
  // and returns 0.
  HCRYPTPROV ctx = 0;
  if (CryptAcquireContextA(&ctx, container, nullptr, PROV_RSA_AES, CRYPT_BRIX_MEMORY_KEYSET)) return ctx;
  if (CryptAcquireContextA(&ctx, container, nullptr, PROV_RSA_AES, CRYPT_BRIX_MEMORY_KEYSET | CRYPT_NEWKEYSET))
    return ctx;
  ZQXCAPI_LOG_LASTERROR("CryptAcquireContext");
  return 0;
}

// The blob is wiped right after the import attempt, whatever its result. On success the new key
// record owns both the context and the key. If the import or the allocation fails, they are
// released and 5043 or 5002 is returned; 5203 means no context could be had.
int importKey(const char* container, Bytes* blob, std::int32_t keySpec, ZQXCAPIKey** out) {
  const HCRYPTPROV ctx = scratchContext(container);
  if (ctx == 0) return 5203;
  HCRYPTKEY key = 0;
  const bool ok = CryptImportKey(ctx, blob->data(), static_cast<DWORD>(blob->size()), 0, CRYPT_EXPORTABLE, &key);
  brix::secureZero(blob->data(), blob->size());
  if (!ok) {
    ZQXCAPI_LOG_LASTERROR("CryptImportKey");
    CryptReleaseContext(ctx, 0);
    return 5043;
  }
  auto* k = static_cast<ZQXCAPIKey*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIKey)));
  if (k == nullptr) {
    CryptDestroyKey(key);
    CryptReleaseContext(ctx, 0);
    return 5002;
  }
  // A longer name is cut short, leaving the field's last byte untouched.
  std::strncpy(k->containerName, container, sizeof k->containerName - 1);
  k->provider = ctx;
  k->key = key;
  k->keySpec = keySpec;
  k->providerType = PROV_RSA_AES;
  *out = k;
  return 0;
}

// RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, dp, dq, qinv }.
int privateKeyFromDer(const unsigned char* der, std::size_t length, ZQXCAPIKey** out) {
  // The whole input must be one SEQUENCE of exactly nine INTEGERs, held in f as version, n, e, d,
  // p, q, dp, dq, qinv.
  Reader top{der, der + length};
  Reader seq{nullptr, nullptr};
  if (!enter(&top, 16, &seq) || top.p != top.end) return 5043;
  Bytes f[9];
  for (auto& v : f)
    if (!readInteger(&seq, &v)) return 5043;
  if (seq.p != seq.end) return 5043;
  const std::size_t k = f[1].size();
  std::uint32_t e = 0;
  // k is the modulus byte count. It must be even, between 16 and 2048, and free of a leading zero
  // byte, and the exponent must fit in 32 bits.
  if (k < 16 || k % 2 != 0 || k > 2048 || !fullWidth(f[1]) || !exponent(f[2], &e)) return 5043;
  const std::size_t half = k / 2;
  // After the header, the blob holds n in k bytes, then p, q, dp, dq and qinv in k/2 bytes each,
  // then d in k bytes. For k = 256 that is 20 + 256 + 5 × 128 + 256 = 1172 bytes.
  Bytes blob(kBlobHeader + k + 5 * half + k, 0);
  header(blob.data(), PRIVATEKEYBLOB, "RSA2", static_cast<std::uint32_t>(8 * k), e);
  unsigned char* p = blob.data() + kBlobHeader;
  // A CRT part longer than half the modulus, such as a 129-byte p with k = 256, makes putField
  // fail. The key is then refused and the blob wiped.
  bool ok = putField(p, k, f[1]);
  p += k;
  for (int i : {4, 5, 6, 7, 8}) {
    ok = ok && putField(p, half, f[i]);
    p += half;
  }
  ok = ok && putField(p, k, f[3]);
  for (auto& v : f) brix::secureZero(v.data(), v.size());
  if (!ok) {
    brix::secureZero(blob.data(), blob.size());
    return 5043;
  }
  return importKey(kPrivateContainer, &blob, 1, out);
}

// SubjectPublicKeyInfo with an RSAPublicKey ::= SEQUENCE { n, e } inside.
int publicKeyFromDer(const unsigned char* der, std::size_t length, ZQXCAPIKey** out) {
  // The outer SEQUENCE must span the input. The algorithm SEQUENCE is entered only to step over
  // it.
  Reader top{der, der + length};
  Reader spki{nullptr, nullptr}, alg{nullptr, nullptr};
  if (!enter(&top, 16, &spki) || top.p != top.end || !enter(&spki, 16, &alg)) return 5043;
  unsigned tag = 0;
  bool constructed = false;
  const unsigned char* c = nullptr;
  std::size_t n = 0;
  // The key must sit in a primitive BIT STRING that is the last item. Its first octet, the
  // unused-bit count, must be 0.
  if (!readHeader(&spki, &tag, &constructed, &c, &n) || tag != 3 || constructed || n < 1 || c[0] != 0 ||
      spki.p != spki.end)
    return 5043;
  // The bytes after that octet are read as DER of their own, one level deeper.
  Reader bits{c + 1, c + n, spki.depth + 1};
  Reader rsa{nullptr, nullptr};
  Bytes modulus, e;
  if (!enter(&bits, 16, &rsa) || bits.p != bits.end || !readInteger(&rsa, &modulus) || !readInteger(&rsa, &e) ||
      rsa.p != rsa.end)
    return 5043;
  std::uint32_t ev = 0;
  const std::size_t k = modulus.size();
  // Unlike the private path, an odd k is accepted. The blob is just the header and the modulus.
  if (k < 16 || k > 2048 || !fullWidth(modulus) || !exponent(e, &ev)) return 5043;
  Bytes blob(kBlobHeader + k, 0);
  header(blob.data(), PUBLICKEYBLOB, "RSA1", static_cast<std::uint32_t>(8 * k), ev);
  putField(blob.data() + kBlobHeader, k, modulus);
  return importKey(kPublicContainer, &blob, 1, out);
}

// Asks for the size first, then exports into a buffer of that size and trims it to what was
// written. A result shorter than the header counts as failure.
bool exportBlob(ZQXCAPIKey* key, DWORD type, Bytes* blob) {
  DWORD n = 0;
  if (!CryptExportKey(key->key, 0, type, 0, nullptr, &n)) return false;
  blob->resize(n);
  if (!CryptExportKey(key->key, 0, type, 0, blob->data(), &n)) return false;
  blob->resize(n);
  return n >= kBlobHeader;
}

// A little-endian field to big-endian bytes, leading zeros kept.
Bytes field(const unsigned char* p, std::size_t width) {
  Bytes v(width);
  for (std::size_t i = 0; i < width; ++i) v[i] = p[width - 1 - i];
  return v;
}
// The exponent in as few bytes as it takes, but at least one: 65537 gives 01 00 01, and 0 gives
// 00.
Bytes exponentBytes(std::uint32_t e) {
  Bytes v;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (!v.empty() || (e >> shift) != 0 || shift == 0) v.push_back(static_cast<unsigned char>(e >> shift));
  return v;
}

bool privateKeyToDer(ZQXCAPIKey* key, Bytes* der) {
  Bytes blob;
  if (!exportBlob(key, PRIVATEKEYBLOB, &blob)) return false;
  // k comes from the bit length at offset 12. The blob must be large enough for the layout that
  // privateKeyFromDer writes.
  const std::size_t k = getLe32(blob.data() + 12) / 8, half = k / 2;
  if (blob.size() < kBlobHeader + 2 * k + 5 * half) {
    brix::secureZero(blob.data(), blob.size());
    return false;
  }
  const unsigned char* p = blob.data() + kBlobHeader;
  const Bytes n = field(p, k), e = exponentBytes(getLe32(blob.data() + 16));
  Bytes parts[5];
  for (int i = 0; i < 5; ++i) parts[i] = field(p + k + i * half, half);
  Bytes d = field(p + k + 5 * half, k);
  // The body starts with version 0 as a ready-made INTEGER, followed by n, e, d and the five CRT
  // parts. This RSAPrivateKey order puts d third, while the blob holds it last.
  Bytes body = {0x02, 0x01, 0x00};
  appendInteger(&body, n.data(), n.size());
  appendInteger(&body, e.data(), e.size());
  appendInteger(&body, d.data(), d.size());
  for (auto& v : parts) appendInteger(&body, v.data(), v.size());
  der->clear();
  appendTlv(der, 0x30, body);
  // Each copy holding private parts is wiped before returning; n and e are public.
  for (auto& v : parts) brix::secureZero(v.data(), v.size());
  brix::secureZero(d.data(), d.size());
  brix::secureZero(body.data(), body.size());
  brix::secureZero(blob.data(), blob.size());
  return true;
}

bool publicKeyToDer(ZQXCAPIKey* key, Bytes* der) {
  Bytes blob;
  if (!exportBlob(key, PUBLICKEYBLOB, &blob)) return false;
  // k comes from the bit length at offset 12, as in the private path.
  const std::size_t k = getLe32(blob.data() + 12) / 8;
  if (blob.size() < kBlobHeader + k) return false;
  const Bytes n = field(blob.data() + kBlobHeader, k), e = exponentBytes(getLe32(blob.data() + 16));
  Bytes rsa, seq;
  appendInteger(&rsa, n.data(), n.size());
  appendInteger(&rsa, e.data(), e.size());
  appendTlv(&seq, 0x30, rsa);
  // The BIT STRING content is a zero unused-bits octet followed by the RSAPublicKey SEQUENCE.
  Bytes bits = {0x00};
  bits.insert(bits.end(), seq.begin(), seq.end());
  Bytes alg;
  // The algorithm identifier holds only the object identifier, with no parameters element.
  appendTlv(&alg, 0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
  Bytes body;
  appendTlv(&body, 0x30, alg);
  appendTlv(&body, 0x03, bits);
  der->clear();
  appendTlv(der, 0x30, body);
  return true;
}

// ---- the common encode/decode steps ----------------------------------------

int encodeDer(const Bytes& der, ZQXCAPIBlob* out, std::uint32_t flags, int* armour, const char* label) {
  // Text output goes through ZQXCAPI_Encode. The label is passed only when armour points to a
  // non-zero value and a label is given.
  if ((flags & kText) != 0) {
    const bool armoured = armour != nullptr && *armour != 0 && label != nullptr;
    return ZQXCAPI_Encode(der.data(), static_cast<int>(der.size()), out, armoured ? label : nullptr);
  }
  // A caller buffer smaller than the DER gets the needed length written back, and the call returns
  // 5003. Otherwise the DER goes to zqxCAPIAssignBlob.
  if (out->data != nullptr && out->length < der.size()) {
    out->length = static_cast<std::uint32_t>(der.size());
    return 5003;
  }
  return zqxCAPIAssignBlob(out, der.data(), static_cast<std::uint32_t>(der.size()));
}

int toDer(const unsigned char* data, int length, std::uint32_t flags, const char* labels, Bytes* der) {
  // Without kFromText, the input is taken as DER as it stands.
  if ((flags & kFromText) == 0) {
    der->assign(data, data + length);
    return 0;
  }
  ZQXCAPIBlob blob{0, nullptr};
  // labels is a ';'-separated list of the text labels accepted for this kind of object.
  const int rc = ZQXCAPI_Decode(reinterpret_cast<const char*>(data), length, &blob, labels);
  if (rc != 0) return rc;
  der->assign(blob.data, blob.data + blob.length);
  // The decoded copy is wiped before its blob is freed.
  brix::secureZero(blob.data, blob.length);
  ZQXCAPI_FreeBlob(&blob);
  return 0;
}

// A null handle is ignored; the wrapped object is released before the handle.
void freeKeyHandle(ZQXCAPIHandle* h) {
  if (h == nullptr) return;
  zqxCAPIFreeKey(static_cast<ZQXCAPIKey*>(h->object));
  ZQXCAPI_Free(h);
}
void freeCertHandle(ZQXCAPIHandle* h) {
  if (h == nullptr) return;
  CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(h->object));
  ZQXCAPI_Free(h);
}

int encodePrivateKey(ZQXCAPIHandle* h, ZQXCAPIBlob* out, std::uint32_t flags, int* armour) {
  Bytes der;
  // 5045 when the key cannot be exported or its blob is too short.
  if (!privateKeyToDer(static_cast<ZQXCAPIKey*>(h->object), &der)) return 5045;
  const int rc = encodeDer(der, out, flags, armour, "RSA PRIVATE KEY");
  // The DER is wiped whatever the encode result.
  brix::secureZero(der.data(), der.size());
  return rc;
}
int encodePublicKey(ZQXCAPIHandle* h, ZQXCAPIBlob* out, std::uint32_t flags, int* armour) {
  Bytes der;
  if (!publicKeyToDer(static_cast<ZQXCAPIKey*>(h->object), &der)) return 5045;
  return encodeDer(der, out, flags, armour, "PUBLIC KEY");
}
int encodeCertificate(ZQXCAPIHandle* h, ZQXCAPIBlob* out, std::uint32_t flags, int* armour) {
  const auto* c = static_cast<PCCERT_CONTEXT>(h->object);
  return encodeDer(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), out, flags, armour, "CERTIFICATE");
}

// Declared ahead of use: decodeKey refers to the method tables below, those tables refer to these
// wrappers, and the wrappers call decodeKey.
int decodeKey(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags, bool priv);
int decodePrivateKey(ZQXCAPIHandle** out, const unsigned char* d, int n, std::uint32_t f, void*) {
  return decodeKey(out, d, n, f, true);
}
int decodePublicKey(ZQXCAPIHandle** out, const unsigned char* d, int n, std::uint32_t f, void*) {
  return decodeKey(out, d, n, f, false);
}
int decodeCertificate(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags, void*);

// Each table gives the encoder, the decoder, two empty slots and the release function for one kind
// of handle. ZQXCAPI_EncodeObject reaches the encoder through the handle.
const ZQXCAPIObjectMethod kPrivateKeyObject = {encodePrivateKey, decodePrivateKey, nullptr, nullptr, freeKeyHandle};
const ZQXCAPIObjectMethod kPublicKeyObject = {encodePublicKey, decodePublicKey, nullptr, nullptr, freeKeyHandle};
const ZQXCAPIObjectMethod kCertificateObject = {encodeCertificate, decodeCertificate, nullptr, nullptr, freeCertHandle};

int decodeKey(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags, bool priv) {
  Bytes der;
  int rc = toDer(data, length, flags,
                 priv ? "RSA PRIVATE KEY;DSA PUBLIC KEY;ENCRYPTED PRIVATE KEY;PRIVATE KEY"
                      : "PUBLIC KEY;RSA PUBLIC KEY;DSA PUBLIC KEY",
                 &der);
  // A 5045 from text decoding is reported as 5043, the code the key parsers give for malformed
  // keys; other codes pass through unchanged.
  if (rc != 0) return rc == 5045 ? 5043 : rc;
  ZQXCAPIKey* key = nullptr;
  rc = priv ? privateKeyFromDer(der.data(), der.size(), &key) : publicKeyFromDer(der.data(), der.size(), &key);
  brix::secureZero(der.data(), der.size());
  if (rc != 0) return rc;
  // The handle gets the key, this kind's object table and the private or public key methods. If
  // the handle cannot be made, the key is freed and 5002 is returned.
  if (zqxCAPICreateHandle(out, priv ? ZQXCAPI_TYPE_PRIVATE_KEY : ZQXCAPI_TYPE_PUBLIC_KEY, key,
                          priv ? &kPrivateKeyObject : &kPublicKeyObject,
                          const_cast<ZQXCAPIKeyMethod*>(brix::token::zqxCAPIKeyMethods(priv))) != 0) {
    zqxCAPIFreeKey(key);
    return 5002;
  }
  return 0;
}

int decodeCertificate(ZQXCAPIHandle** out, const unsigned char* data, int length, std::uint32_t flags, void*) {
  Bytes der;
  const int rc = toDer(data, length, flags, "CERTIFICATE;X509 CERTIFICATE", &der);
  // Here a 5045 becomes 5040, the same code returned when no certificate context can be built.
  if (rc != 0) return rc == 5045 ? 5040 : rc;
  // Initialization runs before the first certificate call.
  brix::token::zqxCAPIInitOnce();
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                  static_cast<DWORD>(der.size()));
  if (c == nullptr) return 5040;
  if (zqxCAPICreateHandle(out, ZQXCAPI_TYPE_CERT, const_cast<CERT_CONTEXT*>(c), &kCertificateObject, nullptr) != 0) {
    CertFreeCertificateContext(c);
    return 5002;
  }
  return 0;
}

}  // namespace

namespace brix::token {
const ZQXCAPIObjectMethod* zqxCAPICertificateMethods() { return &kCertificateObject; }
const ZQXCAPIObjectMethod* zqxCAPIPublicKeyObjectMethods() { return &kPublicKeyObject; }

// Writes the tag, the length, then the body. Lengths below 128 take one byte. Longer ones give
// 0x80 plus the count of length bytes, then the length with the most significant byte first: 300
// becomes 82 01 2C, and 128 becomes 81 80.
void zqxCAPIAppendTlv(std::vector<unsigned char>* out, unsigned char tag, const unsigned char* body,
                      std::size_t n) {
  out->push_back(tag);
  if (n < 128) {
    out->push_back(static_cast<unsigned char>(n));
  } else {
    unsigned char len[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t v = n; v != 0; v >>= 8) len[count++] = static_cast<unsigned char>(v);
    out->push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0) out->push_back(len[--count]);
  }
  out->insert(out->end(), body, body + n);
}

// Copies the string and its terminator into a buffer from ZQXCAPI_Malloc; returns null when the
// allocation fails.
char16_t* zqxCAPIWideCopy(const std::u16string& s) {
  auto* p = static_cast<char16_t*>(ZQXCAPI_Malloc((s.size() + 1) * sizeof(char16_t)));
  if (p != nullptr) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
  return p;
}
}  // namespace brix::token

extern "C" {

// The checks run in order: a missing handle or object gives 5005, a type other than expectedType
// 5006, a null output 5005, no encoder 5006. Then the handle's own encoder runs.
int ZQXCAPI_EncodeObject(ZQXCAPIHandle* handle, std::uint32_t expectedType, ZQXCAPIBlob* out, std::uint32_t flags,
                         int* armour) {
  if (handle == nullptr || handle->object == nullptr) return 5005;
  if (handle->type != expectedType) return 5006;
  if (out == nullptr) return 5005;
  if (handle->objectMethods == nullptr || handle->objectMethods->encode == nullptr) return 5006;
  return handle->objectMethods->encode(handle, out, flags, armour);
}

int ZQXCAPI_DecodeObject(ZQXCAPIHandle** out, std::uint32_t type, const unsigned char* data, int length,
                         std::uint32_t flags, void*) {
  // *out is cleared first, so the early failures leave the caller with null.
  if (out == nullptr) return 5005;
  *out = nullptr;
  // Null data or a non-positive length gives 5005, as does an unknown type below.
  if (data == nullptr || length <= 0) return 5005;
  brix::token::zqxCAPIInitOnce();
  switch (type) {
    case ZQXCAPI_TYPE_CERT: return decodeCertificate(out, data, length, flags, nullptr);
    case ZQXCAPI_TYPE_PKCS7: return zqxCAPIDecodePKCS7(out, data, length, flags);
    case ZQXCAPI_TYPE_SIGNER_INFO: return zqxCAPIDecodeSignerInfo(out, data, length, flags);
    case ZQXCAPI_TYPE_PRIVATE_KEY: return decodeKey(out, data, length, flags, true);
    case ZQXCAPI_TYPE_PUBLIC_KEY: return decodeKey(out, data, length, flags, false);
    default: return 5005;
  }
}

}  // extern "C"
