// PKCS#12 contents (RFC 7292): MAC check, safes and bags sorted into keys,
// CA certificates and user certificates, and handles on them.
#include "crypto/ZQXCryptP12.h"

#include <cstring>
#include <memory>

#include <openssl/err.h>

#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptKeyDecodeCost.h"
#include "crypto/ZQXCryptP12Stacks.h"

namespace {
constexpr const char* kZqxSource = "ZQXCrypt";

using Safes = ZqxP12Safes;
using Bags = ZqxP12Bags;

// Contents under construction; released unless handed over.
struct Stacks {
  ZQXCryptP12Contents c{sk_EVP_PKEY_new_null(), sk_X509_new_null(), sk_X509_new_null()};
  ~Stacks() {
    sk_EVP_PKEY_pop_free(c.privateKeys, EVP_PKEY_free);
    sk_X509_pop_free(c.caCerts, X509_free);
    sk_X509_pop_free(c.userCerts, X509_free);
  }
  bool ok() const { return c.privateKeys != nullptr && c.caCerts != nullptr && c.userCerts != nullptr; }
};

// Decodes the key (its cost counted before, or by the caller) and keeps it.
void pushKey(STACK_OF(EVP_PKEY) * keys, const PKCS8_PRIV_KEY_INFO* p8) {
  EVP_PKEY* key = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
  if (key == nullptr) {
    ERR_clear_error();  // a key that does not convert is skipped
    return;
  }
  if (sk_EVP_PKEY_push(keys, key) <= 0) EVP_PKEY_free(key);
}

enum class Item { Keys, CACerts, UserCerts };

// The stack of one item of a PKCS#12 handle's contents; 5100 when the handle
// has not been unpacked or the stack is missing.
int stackOf(ZQXCryptHandle* h, Item item, const OPENSSL_STACK** out) {
  if (h->objectMethods != zqxCryptP12Method()) return ZQX_E_WRONG_TYPE;
  const auto* c = static_cast<const ZQXCryptP12Contents*>(h->contents);
  if (c == nullptr) return ZQX_E_P12_NOT_UNPACKED;
  switch (item) {
    case Item::Keys: *out = reinterpret_cast<const OPENSSL_STACK*>(c->privateKeys); break;
    case Item::CACerts: *out = reinterpret_cast<const OPENSSL_STACK*>(c->caCerts); break;
    case Item::UserCerts: *out = reinterpret_cast<const OPENSSL_STACK*>(c->userCerts); break;
  }
  return *out != nullptr ? 0 : ZQX_E_P12_NOT_UNPACKED;
}

int countOf(ZQXCryptHandle* h, Item item, int* count) {
  const OPENSSL_STACK* stack = nullptr;
  int rc = stackOf(h, item, &stack);
  if (rc != 0) return rc;
  if (count == nullptr) return ZQX_E_INVALID_ARG;
  *count = OPENSSL_sk_num(stack);
  return 0;
}

// The index-th entry: 5101 past the end, `absent` for a negative index.
int entryOf(ZQXCryptHandle* h, Item item, int index, int absent, void** entry) {
  const OPENSSL_STACK* stack = nullptr;
  int rc = stackOf(h, item, &stack);
  if (rc != 0) return rc;
  if (index >= OPENSSL_sk_num(stack)) return ZQX_E_INDEX;
  *entry = index >= 0 ? OPENSSL_sk_value(stack, index) : nullptr;
  return *entry != nullptr ? 0 : absent;
}

int certAt(ZQXCryptHandle* h, Item field, int index, ZQXCryptHandle** out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  void* entry = nullptr;
  int rc = entryOf(h, field, index, ZQX_E_P12_NO_CERT, &entry);
  if (rc != 0) return rc;
  auto* cert = static_cast<X509*>(entry);
  X509_up_ref(cert);
  rc = zqxCryptCreateHandle(out, ZQX_TYPE_CERT, cert, zqxCryptCertMethod(), nullptr);
  if (rc != 0) X509_free(cert);
  return rc;
}
}  // namespace

extern "C" {

int zqxCryptParseP12Bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int passwordLength,
                         STACK_OF(EVP_PKEY) * keys, STACK_OF(X509) * caCerts, STACK_OF(X509) * userCerts,
                         std::int64_t* spent) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        // Counted with the safe it stands in (zqxCryptCheckP12Cost, zqxCryptCheckBagsCost).
        pushKey(keys, PKCS12_SAFEBAG_get0_p8inf(bag));
        break;
      case NID_pkcs8ShroudedKeyBag: {
        // Bags of an encrypted safe are seen only now, before their key derivation.
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
        if (const int rc = zqxCryptCheckPbeCost(algorithm); rc != 0) return rc;
        PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, password, passwordLength);
        if (p8 == nullptr) return ZQX_E_P12_SHROUDED;
        // The key is seen only now, decrypted, and counts in the same sum.
        const int rc = zqxCryptCheckKeyCost(p8, spent);
        if (rc == 0) pushKey(keys, p8);
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (rc != 0) return rc;
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
        if (cert == nullptr) {
          ERR_clear_error();
          break;
        }
        STACK_OF(X509)* to = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr ? userCerts : caCerts;
        if (sk_X509_push(to, cert) <= 0) X509_free(cert);
        break;
      }
      case NID_safeContentsBag: {
        // Failures inside a nested safe are not reported, but for a key
        // refused for its cost.
        const int rc = zqxCryptParseP12Bags(PKCS12_SAFEBAG_get0_safes(bag), password, passwordLength, keys, caCerts,
                                            userCerts, spent);
        if (rc == ZQX_E_BAD_KEY) return rc;
        break;
      }
      default:
        break;  // CRL and secret bags
    }
  }
  return 0;
}

int ZQXCrypt_P12Unpack(ZQXCryptHandle* hP12, const char* password) {
  ZQX_CHECK_HANDLE(hP12, ZQX_TYPE_PKCS12, "hP12");
  if (hP12->objectMethods != zqxCryptP12Method()) return ZQX_E_WRONG_TYPE;
  if (password != nullptr && password[0] == '\0') password = nullptr;
  // The work of all derivations of the file; without a password text the
  // MAC is tried twice (below).
  std::int64_t spent = 0;
  const int macTries = password == nullptr ? 2 : 1;
  if (const int rc = zqxCryptCheckP12Cost(static_cast<const PKCS12*>(hP12->object), &spent, macTries); rc != 0)
    return rc;
  zqxCryptEnsureInit();
  auto* p12 = static_cast<PKCS12*>(hP12->object);
  int passwordLength = password != nullptr ? static_cast<int>(std::strlen(password)) : 0;
  if (PKCS12_verify_mac(p12, password, passwordLength) != 1) {
    ERR_clear_error();
    // Without a password text: no password first, then the empty one
    // (RFC 7292 B.1 tells the two apart; some writers use one, some the other).
    if (password != nullptr || PKCS12_verify_mac(p12, "", 0) != 1) {
      ERR_clear_error();
      return ZQX_E_WRONG_PASSWORD;
    }
    password = "";
  }
  Safes safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return ZQX_E_P12_SAFES;
  Stacks stacks;
  if (!stacks.ok()) return ZQX_E_NO_MEMORY;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    Bags bags;
    int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (nid == NID_pkcs7_encrypted) {
      bags.reset(PKCS12_unpack_p7encdata(p7, password, passwordLength));
    } else {
      continue;
    }
    if (!bags) {
      ERR_clear_error();
      return ZQX_E_P12_BAGS;
    }
    // The keys of an encrypted safe are seen only now; they count towards
    // the same sum.
    if (nid == NID_pkcs7_encrypted) {
      if (const int rc = zqxCryptCheckBagsCost(bags.get(), &spent); rc != 0) return rc;
    }
    int rc = zqxCryptParseP12Bags(bags.get(), password, passwordLength, stacks.c.privateKeys, stacks.c.caCerts,
                                  stacks.c.userCerts, &spent);
    if (rc != 0) {
      ERR_clear_error();
      return rc;
    }
  }
  auto* record = static_cast<ZQXCryptP12Contents*>(ZQXCrypt_Malloc(sizeof(ZQXCryptP12Contents)));
  if (record == nullptr) return ZQX_E_NO_MEMORY;
  *record = stacks.c;
  stacks.c = {nullptr, nullptr, nullptr};
  zqxCryptFreeP12Contents(static_cast<ZQXCryptP12Contents*>(hP12->contents));
  hP12->contents = record;
  return 0;
}

int ZQXCrypt_P12GetPrivateKeyCount(ZQXCryptHandle* hP12, void*, int* count) {
  ZQX_CHECK_HANDLE(hP12, ZQX_TYPE_PKCS12, "hP12");
  return countOf(hP12, Item::Keys, count);
}

int ZQXCrypt_P12GetCACertificateCount(ZQXCryptHandle* hP12, void*, int* count) {
  ZQX_CHECK_HANDLE(hP12, ZQX_TYPE_PKCS12, "hP12");
  return countOf(hP12, Item::CACerts, count);
}

int ZQXCrypt_P12GetUserCertificateCount(ZQXCryptHandle* hP12, void*, int* count) {
  ZQX_CHECK_HANDLE(hP12, ZQX_TYPE_PKCS12, "hP12");
  return countOf(hP12, Item::UserCerts, count);
}

int ZQXCrypt_P12GetPrivateKey(ZQXCryptHandle* hP12, int index, void*, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hP12, ZQX_TYPE_PKCS12, "hP12");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  void* entry = nullptr;
  int rc = entryOf(hP12, Item::Keys, index, ZQX_E_P12_NO_KEY, &entry);
  if (rc != 0) return rc;
  auto* key = static_cast<EVP_PKEY*>(entry);
  EVP_PKEY_up_ref(key);
  rc = zqxCryptWrapKey(out, ZQX_TYPE_PRIVATE_KEY, key);
  if (rc != 0) EVP_PKEY_free(key);
  return rc;
}

int ZQXCrypt_P12GetCACertificate(ZQXCryptHandle* hP12, int index, void*, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hP12, ZQX_TYPE_PKCS12, "hP12");
  return certAt(hP12, Item::CACerts, index, out);
}

int ZQXCrypt_P12GetUserCertificate(ZQXCryptHandle* hP12, int index, void*, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hP12, ZQX_TYPE_PKCS12, "hP12");
  return certAt(hP12, Item::UserCerts, index, out);
}

}  // extern "C"
