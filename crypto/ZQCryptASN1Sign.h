#pragma once
// Sign and verify slots of the certificate, request and CRL tables, and the
// two halves of signing a request outside the library.

#include "crypto/ZQXCryptTypes.h"

#include <cstdint>

extern "C" {

int zqxCryptCertSign(ZQXCryptHandle* hCert, ZQXCryptHandle* hPriKey, int digestCode);
int zqxCryptCertVerify(ZQXCryptHandle* hCert, ZQXCryptHandle* hPubKey);
int zqxCryptReqSign(ZQXCryptHandle* hReq, ZQXCryptHandle* hPriKey, int digestCode);
int zqxCryptReqVerify(ZQXCryptHandle* hReq, ZQXCryptHandle* hPubKey);
int zqxCryptCRLSign(ZQXCryptHandle* hCRL, ZQXCryptHandle* hPriKey, int digestCode);
int zqxCryptCRLVerify(ZQXCryptHandle* hCRL, ZQXCryptHandle* hPubKey);

}  // extern "C"
