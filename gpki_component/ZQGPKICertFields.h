#pragma once
// Holder data that government PKI certificates carry as subject-directory
// attributes (arc 2.16.886.1.100.2), read from a certificate given as PEM or
// base64 text, and the certificate type number derived from the type
// attribute.
#include <cstdint>

extern "C" {

// A new NUL-terminated copy of the attribute's value in *out (free it with
// ZQGPKI_CertFreeText). 5050 when the certificate has no such attribute;
// the crypto library's code when the text does not decode.
int ZQGPKI_CertGetTypeOID(const char* cert, uint32_t flags, char** out);         // .2.1
int ZQGPKI_CertGetCardHolderRank(const char* cert, uint32_t flags, char** out);  // .2.2
int ZQGPKI_CertGetTailOfCitizenID(const char* cert, uint32_t flags, char** out); // .2.51
int ZQGPKI_CertGetOrganizationID(const char* cert, uint32_t flags, char** out);  // .2.101
int ZQGPKI_CertGetEntityOID(const char* cert, uint32_t flags, char** out);       // .2.102

// The type number of the certificate (101-118, else 70) in *type; -1 there
// and the failure returned when it does not decode or has no type attribute.
int ZQGPKI_CertGetType(const char* cert, uint32_t flags, int* type);

void ZQGPKI_CertFreeText(char* text);

}
