#pragma once
// Extension lists of certificates and CRLs are private to OpenSSL; the
// builders work on a copy and write it back through the object's add and
// delete calls, which mark the to-be-signed part as changed.
#include <openssl/x509.h>

#include <memory>

#include "crypto/ZQXCryptTypes.h"
#include "crypto/ZQXCryptX.h"

namespace zqx_edit {

inline void freeList(STACK_OF(X509_EXTENSION) * list) { sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free); }
using ExtList = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;
inline ExtList newList() { return ExtList(sk_X509_EXTENSION_new_null(), freeList); }

// The object's extension calls (X509_get_ext_count, ... or the X509_CRL_ ones).
template <typename T>
struct ExtCalls {
  int (*count)(const T*);
  X509_EXTENSION* (*get)(const T*, int);
  X509_EXTENSION* (*remove)(T*, int);
  int (*add)(T*, X509_EXTENSION*, int);
};

// Runs build on a copy of the object's extensions and writes the result back
// when it succeeds; a failed build leaves the object as it was.
template <typename T, typename Build>
int editExtensions(T* object, const ExtCalls<T>& calls, Build build) {
  ExtList list = newList();
  if (list == nullptr) return ZQX_E_NO_MEMORY;
  for (int i = 0; i < calls.count(object); ++i) {
    X509_EXTENSION* ext = X509_EXTENSION_dup(calls.get(object, i));
    if (ext == nullptr || sk_X509_EXTENSION_push(list.get(), ext) == 0) {
      X509_EXTENSION_free(ext);
      return ZQX_E_NO_MEMORY;
    }
  }
  int rc = build(list.get());
  if (rc != ZQX_OK) return rc;
  while (calls.count(object) > 0) X509_EXTENSION_free(calls.remove(object, 0));
  for (int i = 0; i < sk_X509_EXTENSION_num(list.get()); ++i)
    if (calls.add(object, sk_X509_EXTENSION_value(list.get(), i), -1) != 1) return ZQX_E_OPENSSL;
  return ZQX_OK;
}

// Sets a time field of the object from a time text; 0, 5045 (refused
// text), 5001 (not stored) or 5002.
template <typename T>
int setTimeText(T* object, const char* text, int (*set)(T*, const ASN1_TIME*)) {
  ASN1_TIME* time = ASN1_TIME_new();
  if (time == nullptr) return ZQX_E_NO_MEMORY;
  int rc = zqxCryptSetTimeText(time, text);
  if (rc == ZQX_OK && set(object, time) != 1) rc = ZQX_E_OPENSSL;
  ASN1_TIME_free(time);
  return rc;
}

}  // namespace zqx_edit
