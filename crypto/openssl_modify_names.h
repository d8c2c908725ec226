#pragma once
// Filter texts (certificate checks by subject, issuer and serial number) and
// the name and general-name builder texts.
//
// Filter text: lines "key=value" separated by LF; keys "SN" and "SN!" take a
// ';'-separated list of hexadecimal serial numbers, "E" stands for "Email",
// any other key is an attribute type. Name builder text: the same lines, each
// one a new entry. General-name builder text: items "type=value" separated by
// TAB.

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>

// Value comparisons of a filter become prefix comparisons.
inline constexpr int kZQXFilterPrefix = 0x80000;

extern "C" {

// 0 the certificate passes, 1 it does not, -1 the filter text is malformed.
int zqx_check_subject(X509* cert, const char* filter, int flags);
int zqx_check_issuer(X509* cert, const char* filter, int flags);
// 0 the certificate's serial number is in the list, 1 it is not.
int zqx_check_serial_list(X509* cert, const char* list);
// Hexadecimal text (letters count 10 upwards up to 'Z') into bytes; *capacity
// in, byte count out. 0 or -1.
int zqx_hex_to_bin(const char* text, size_t length, unsigned char* out, size_t* capacity);

// New OpenSSL objects, or null when the text is refused.
X509_NAME* zqx_str_to_X509_NAME(const char* text);
GENERAL_NAMES* zqx_str_to_GENERAL_NAMES(const char* text);

// Content bytes of a DER INTEGER (two's complement, as DER holds them).
bool zqxCryptIntegerContent(const ASN1_INTEGER* value, unsigned char** out, int* length);

}  // extern "C"
