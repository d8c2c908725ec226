#pragma once
// Owners of the stacks a PKCS#12 file unpacks into: its safes (RFC 7292
// AuthenticatedSafe) and the bags of one safe.
#include <memory>

#include <openssl/pkcs12.h>

struct ZqxP12SafesFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct ZqxP12BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
using ZqxP12Safes = std::unique_ptr<STACK_OF(PKCS7), ZqxP12SafesFree>;
using ZqxP12Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), ZqxP12BagsFree>;
