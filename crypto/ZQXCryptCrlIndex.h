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
// lock. The same list again is dropped. A held list of the same identity
// that supersedes it (zqxCryptCrlSupersedes) makes it needless (an older
// list never takes a revocation back), and it supersedes the held lists it
// outnumbers: a superseded list is dropped, unless it names a certificate,
// or a reason or date, that its successor does not, and then it is kept
// apart for its revocations (zqxCryptCrlIndexFindSuperseded). Lists whose
// numbers tie or are missing stand side by side; so does a list that may
// not be read beside any other, and a list out of its time (issued ahead
// of the clock, or past its next update) beside a current one it would
// supersede. signerKey tells the keys apart where the lists name none (the
// digest of the key that signed it, empty when the list names its key):
// lists of two keys of one issuer name are never one list. False only when
// memory runs out, and then the store's lists are as they were.
bool zqxCryptCrlIndexAdd(X509_STORE* store, X509_CRL* crl, const std::string& signerKey);

// The store's CRLs whose issuer is the name, in the order they were first
// added, each with a reference of its own; null when there are none or
// memory runs out.
STACK_OF(X509_CRL) * zqxCryptCrlIndexFind(X509_STORE* store, const X509_NAME* name);

// The store's superseded CRLs of the issuer name that are kept for their
// revocations, each with a reference of its own; null when there are none.
STACK_OF(X509_CRL) * zqxCryptCrlIndexFindSuperseded(X509_STORE* store, const X509_NAME* name);

// Remembers that the store set a list aside as it loaded (its signature
// did not verify, its issuer's key is in no certificate of the store or
// cannot be read): its issuer's certificates have a list, one that cannot
// be used. A null list is one that could not be read for its issuer's name
// at all, so that it may be any issuer's. False when memory runs out.
bool zqxCryptCrlIndexSetAside(X509_STORE* store, const X509_CRL* crl);

// Whether a list of the issuer name (or one of no name that could be read)
// was set aside as the store loaded.
bool zqxCryptCrlIndexHasSetAside(X509_STORE* store, const X509_NAME* name);

// How many CRLs the store holds (the superseded ones kept apart not
// counted).
std::size_t zqxCryptCrlIndexCount(X509_STORE* store);
