#pragma once
// The CRLs of a certificate store. They are kept beside OpenSSL's object
// list, not in it: that list is sorted again after every addition, so a
// store of n lists would cost n sorts to fill. Here a list is found by its
// issuer's name and by its identity in constant time.

#include <cstddef>
#include <string>

#include <openssl/x509.h>

// CRL identity: equal issuer names, authority key identifiers that agree
// (neither has one; or the key identifiers, else the authority serial
// numbers, are equal where both carry them) and the same scope. 0 when
// equal.
int zqx_crl_cmp(const X509_CRL* a, const X509_CRL* b);

// Takes a reference on the CRL into the store's lists, under the store's
// lock. A held list of the same identity that supersedes it
// (zqxCryptCrlSupersedes), or the same list again, makes it needless and it
// is dropped (an older list never takes a revocation back); the held lists
// it supersedes are dropped. Lists whose numbers tie or are missing stand
// side by side; so does a list that may not be read beside any other, and
// a list out of its time (issued ahead of the clock, or past its next
// update) beside a current one it would supersede. signerKey tells the keys apart where the lists name none (the
// digest of the key that signed it, empty when the list names its key):
// lists of two keys of one issuer name are never one list. False only when
// memory runs out, and then the store's lists are as they were.
bool zqxCryptCrlIndexAdd(X509_STORE* store, X509_CRL* crl, const std::string& signerKey);

// The store's CRLs whose issuer is the name, in the order they were first
// added, each with a reference of its own; null when there are none or
// memory runs out.
STACK_OF(X509_CRL) * zqxCryptCrlIndexFind(X509_STORE* store, const X509_NAME* name);

// How many CRLs the store holds.
std::size_t zqxCryptCrlIndexCount(X509_STORE* store);
