// The GPKI class's methods on certificates and data that the page gives,
// without the token: certificate fields (CryptoAPI library and crypto
// library), encryption for certificates, base64 in a named code page, and
// PKCS #7 signatures with a CryptoAPI certificate or with a PFX file's key.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptExtensions.h"
#include "crypto/ZQXCryptP12.h"
#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiObject.h"
#include "gpki_component/GpkiPageFiles.h"
#include "gpki_component/GpkiPageFlags.h"
#include "platform/core/SecretBuffer.h"
#include "platform/core/Wipe.h"
#include "support/ZQConvert.h"
#include "support/ZQDialogs.h"
#include "support/ZQFileDialog.h"
#include "support/ZQLog.h"
#include "token/ZQXCAPI.h"

namespace brix::gpki {
namespace {

constexpr LONG kStatusNoConversion = 5901;

// Flags of the page.
constexpr int kSignTextHtml = 0x2000;
constexpr int kSignTerminator = 0x40000;

constexpr std::uint32_t kCapiCertType = 1;
constexpr std::uint32_t kCapiPublicKeyType = 7;
constexpr std::uint32_t kCapiFromText = 0x2000;
constexpr std::uint32_t kCapiBase64 = 0x1000;

// The longest serial number shown, in bytes.
constexpr std::uint32_t kSerialMaxBytes = 128;
// Room for the validity texts.
constexpr std::size_t kTimeTextRoom = 32;

// The PFX path of Brix_CAPIPFXSign.
constexpr char16_t kPfxDialogTitle[] = u"請選擇憑證PFX檔";
constexpr char16_t kPfxFilterCaption[] = u"個人資訊交換";
constexpr char16_t kPfxExtension[] = u"pfx";
constexpr int kPfxPathChars = 4096;
// A PFX file whose work passes the content worker's limits.
constexpr int kKeyTooCostly = ZQX_E_BAD_KEY;

struct CapiHandleFree {
  void operator()(ZQXCAPIHandle* h) const { ZQXCAPI_FreeHandle(h); }
};
using CapiHandle = std::unique_ptr<ZQXCAPIHandle, CapiHandleFree>;
struct CapiFree {
  void operator()(void* p) const { ZQXCAPI_Free(p); }
};
struct CryptHandleFree {
  void operator()(ZQXCryptHandle* h) const { ZQXCrypt_FreeHandle(h); }
};
using CryptHandle = std::unique_ptr<ZQXCryptHandle, CryptHandleFree>;
struct CryptFree {
  void operator()(void* p) const { ZQXCrypt_Free(p); }
};
using CryptText = std::unique_ptr<char, CryptFree>;

// Frees a CAPI-library buffer after wiping it.
struct WipedCapiBuffer {
  unsigned char* bytes = nullptr;
  int length = 0;
  ~WipedCapiBuffer() {
    if (bytes != nullptr) {
      secureZero(bytes, static_cast<std::size_t>(length));
      ZQXCAPI_Free(bytes);
    }
  }
};

struct CryptBlob {
  ZQXCryptBlob blob{0, nullptr};
  ~CryptBlob() { ZQXCrypt_FreeBlob(&blob); }
};

// A BSTR in the given code page into a wiping buffer; false when missing or
// converting to nothing.
bool textIn(BSTR in, int codePage, SecretBuffer& out) {
  out.clear();
  if (in == nullptr) return false;
  int length = 0;
  char* text = ZQWideToMultiByte(codePage, in, static_cast<int>(ole::SysStringLen(in)), &length);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(length));
  secureZero(text, static_cast<std::size_t>(length));
  std::free(text);
  return !out.empty();
}

// The whole page file named by the wide path, unhashed.
int readWholeFile(BSTR path, SecretBuffer& out, bool userChosen = false) {
  WipedCapiBuffer file;
  const int rc = readPageFile(path, userChosen, &file.bytes, &file.length);
  if (rc != 0) return rc;
  out.assign(file.bytes, static_cast<std::size_t>(file.length));
  return 0;
}

BSTR wideResult(const char16_t* text) { return ole::SysAllocString(text); }

int decodeCapiCert(const std::string& cert, CapiHandle& out) {
  ZQXCAPIHandle* raw = nullptr;
  const int rc = ZQXCAPI_DecodeObject(&raw, kCapiCertType, reinterpret_cast<const unsigned char*>(cert.data()),
                                      static_cast<int>(cert.size()), kCapiFromText, nullptr);
  out.reset(raw);
  return rc;
}

int decodeCryptCert(const std::string& cert, CryptHandle& out) {
  ZQXCryptHandle* raw = nullptr;
  const int rc = ZQXCrypt_DecodeObject(&raw, ZQX_TYPE_CERT, reinterpret_cast<const unsigned char*>(cert.data()),
                                       static_cast<int>(cert.size()), ZQX_FLAG_TEXT_INPUT, nullptr);
  out.reset(raw);
  return rc;
}

int certPublicKey(const std::string& cert, CryptHandle& key) {
  CryptHandle handle;
  int rc = decodeCryptCert(cert, handle);
  if (rc != 0) return rc;
  ZQXCryptHandle* raw = nullptr;
  rc = ZQXCrypt_CertGetPublicKey(handle.get(), &raw);
  key.reset(raw);
  return rc;
}

// Shows the data (or its file's path) in the next sign confirmation.
void setSignText(BSTR text, int flags) {
  const int length = static_cast<int>(ole::SysStringLen(text));
  UI_SetSignData(text, length);
  if ((flags & kSignTextHtml) != 0) UI_SetSignDataHtml(flags & kSignTextHtml, text, length);
}

}  // namespace

// ---- certificate fields through the CryptoAPI library --------------------------

LONG GpkiObject::body_CAPICertGetSerialNumber(BSTR strCert, LONG, BSTR* SerialNumber) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  CapiHandle handle;
  int rc = decodeCapiCert(cert, handle);
  if (rc != 0) return rc;
  ZQXCAPIBlob serial{0, nullptr};
  rc = ZQXCAPI_CertGetSerialNumber(handle.get(), nullptr, &serial);
  if (rc != 0) return rc;
  const std::uint32_t shown = serial.length < kSerialMaxBytes ? serial.length : kSerialMaxBytes;
  std::string hex;
  hex.reserve(shown * 2);
  for (std::uint32_t i = 0; i < shown; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", serial.data[i]);
    hex += two;
  }
  ZQXCAPI_FreeBlob(&serial);
  if (SerialNumber != nullptr) *SerialNumber = resultText(hex);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetIssuer(BSTR strCert, LONG, BSTR* strIssuer) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  char16_t* text = nullptr;
  const int rc = ZQXCAPI_CertTextGetIssuer(cert.c_str(), nullptr, &text);
  std::unique_ptr<char16_t, CapiFree> owned(text);
  if (rc != 0) return rc;
  if (strIssuer != nullptr) *strIssuer = wideResult(text);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetSubject(BSTR strCert, INT iFlags, BSTR* strSubject) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  char16_t* text = nullptr;
  const int rc = iFlags != 0
                     ? ZQXCAPI_CertTextGetSubjectCNU(cert.c_str(), static_cast<std::uint32_t>(iFlags), &text)
                     : ZQXCAPI_CertTextGetSubject(cert.c_str(), nullptr, &text);
  std::unique_ptr<char16_t, CapiFree> owned(text);
  if (rc != 0) return rc;
  if (strSubject != nullptr) *strSubject = wideResult(text);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetPublicKey(BSTR strCert, LONG, BSTR* strPublicKey) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  CapiHandle handle;
  int rc = decodeCapiCert(cert, handle);
  if (rc != 0) return rc;
  ZQXCAPIHandle* raw = nullptr;
  rc = ZQXCAPI_GetCertPublicKey(handle.get(), &raw);
  CapiHandle key(raw);
  if (rc != 0) return rc;
  ZQXCAPIBlob text{0, nullptr};
  int armour = 0;
  rc = ZQXCAPI_EncodeObject(key.get(), kCapiPublicKeyType, &text, kCapiBase64, &armour);
  if (rc != 0) return rc;
  if (strPublicKey != nullptr)
    *strPublicKey = resultText(std::string(reinterpret_cast<const char*>(text.data), text.length));
  ZQXCAPI_FreeBlob(&text);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetNotBefore(BSTR strCert, LONG iFlags, BSTR* strNotBefore) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  char time[kTimeTextRoom] = "";
  const int rc = ZQXCAPI_CertTextGetNotBefore(cert.c_str(), static_cast<int>(iFlags), time);
  if (rc != 0) return rc;
  if (strNotBefore != nullptr) *strNotBefore = resultText(time);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetNotAfter(BSTR strCert, LONG iFlags, BSTR* strNotAfter) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  char time[kTimeTextRoom] = "";
  const int rc = ZQXCAPI_CertTextGetNotAfter(cert.c_str(), static_cast<int>(iFlags), time);
  if (rc != 0) return rc;
  if (strNotAfter != nullptr) *strNotAfter = resultText(time);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetVersion(BSTR strCert, LONG, BSTR* strVersion) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  CapiHandle handle;
  int rc = decodeCapiCert(cert, handle);
  if (rc != 0) return rc;
  char version[8] = "";
  rc = ZQXCAPI_CertGetVersion(handle.get(), nullptr, version);
  if (rc != 0) return rc;
  if (strVersion != nullptr) *strVersion = resultText(version);
  return kStatusOk;
}

// ---- certificate fields through the crypto library -----------------------------

LONG GpkiObject::body_CryptCertGetSignatureAlgorithm(BSTR strCert, LONG, BSTR* strSigAlgo) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  char* text = nullptr;
  const int rc = ZQXCrypt_CertTextGetSignatureAlgorithm(cert.c_str(), nullptr, &text);
  CryptText owned(text);
  if (rc != 0) return rc;
  if (strSigAlgo != nullptr) *strSigAlgo = resultText(text);
  return kStatusOk;
}

LONG GpkiObject::body_CryptSignatureGetAlgorithm(BSTR strSignature, LONG, LONG index, BSTR* strSigAlgo) {
  std::string signature;
  if (!argText(strSignature, signature)) return kStatusMissingArgument;
  char* text = nullptr;
  const int rc = ZQXCrypt_SignatureTextGetAlgorithm(signature.c_str(), nullptr, static_cast<int>(index), &text);
  CryptText owned(text);
  if (rc != 0) return rc;
  if (strSigAlgo != nullptr) *strSigAlgo = resultText(text);
  return kStatusOk;
}

LONG GpkiObject::body_CryptCertGetExtension(BSTR strCert, INT iFlags, BSTR* strExtension) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  char* text = nullptr;
  const int rc = ZQXCrypt_CertTextGetExtension(cert.c_str(), static_cast<int>(iFlags), &text);
  CryptText owned(text);
  if (rc != 0) return rc;
  if (strExtension != nullptr) *strExtension = resultText(text);
  return kStatusOk;
}

// RSA keys: the key's size in bytes times 8. Other keys (EC) report their
// size in bits as such: their byte size is that of a signature, which would
// give P-256 a length of 576 bits.
LONG GpkiObject::body_CryptCertGetKeyLength(BSTR bCert, LONG, LONG* KeySize) {
  std::string cert;
  if (!argText(bCert, cert)) return kStatusMissingArgument;
  CryptHandle key;
  const int rc = certPublicKey(cert, key);
  if (rc != 0) return rc;
  LONG bits = 0;
  if (zqxCryptKeyGetType(key.get()) == EVP_PKEY_RSA) {
    bits = static_cast<LONG>(zqxCryptKeyGetSize(key.get())) * 8;
  } else {
    void* pkey = nullptr;
    if (zqxCryptGetHandleObject(&pkey, key.get(), ZQX_TYPE_PUBLIC_KEY) != 0 || pkey == nullptr)
      return kStatusFailed;
    bits = EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(pkey));
  }
  if (KeySize != nullptr) *KeySize = bits;
  return kStatusOk;
}

LONG GpkiObject::body_CryptCertGetKeyUsage(BSTR bCert, LONG, LONG* KeyUsage) {
  std::string cert;
  if (!argText(bCert, cert)) return kStatusMissingArgument;
  CryptHandle handle;
  int rc = decodeCryptCert(cert, handle);
  if (rc != 0) return rc;
  int bits = 0;
  rc = ZQXCrypt_CertGetKeyUsage(handle.get(), &bits);
  if (rc != 0) return rc;
  if (KeyUsage != nullptr) *KeyUsage = bits;
  return kStatusOk;
}

// Ungated: any attribute of the subject-directory attributes, by OID or name.
LONG GpkiObject::body_GPKI_CertGetSubjectDirectoryAttrs(BSTR strCert, BSTR strOID, LONG, BSTR* rtn) {
  std::string cert;
  std::string oid;
  if (!argText(strCert, cert) || !argText(strOID, oid)) return kStatusMissingArgument;
  CryptHandle handle;
  int rc = decodeCryptCert(cert, handle);
  if (rc != 0) return rc;
  CryptBlob value;
  rc = ZQXCrypt_CertGetSubjectDirectoryAttrs(handle.get(), oid.c_str(), 0, &value.blob);
  if (rc != 0) return rc;
  const char* text = reinterpret_cast<const char*>(value.blob.bytes);
  if (rtn != nullptr)
    *rtn = resultText(text != nullptr ? std::string(text, strnlen(text, value.blob.length)) : std::string());
  return kStatusOk;
}

// ---- encryption for certificates -----------------------------------------------

LONG GpkiObject::body_GPKI_EncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* strP7Cipher) {
  std::string cert;
  if (!argText(strCert, cert) || ole::SysStringLen(strData) == 0) return kStatusMissingArgument;
  std::uint32_t flags = static_cast<std::uint32_t>(iFlags);
  SecretBuffer data;
  if ((flags & kPageFile) != 0) {
    if (const int rc = readWholeFile(strData, data); rc != 0) return rc;
    flags &= ~kPageFile;
  } else if (!textIn(strData, codePage_, data)) {
    return kStatusMissingArgument;
  }
  char* text = nullptr;
  // The flags name the cipher; no key usage is required of the recipients.
  const int rc = ZQXCrypt_CertTextEncrypt(cert.c_str(), data.data(), static_cast<int>(data.size()), flags, 0, 0,
                                          &text);
  CryptText owned(text);
  if (rc != 0) return rc;
  if (strP7Cipher != nullptr) *strP7Cipher = resultText(text);
  return kStatusOk;
}

LONG GpkiObject::body_GPKI_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* strCipher) {
  std::string cert;
  if (!argText(strCert, cert) || ole::SysStringLen(strData) == 0) return kStatusMissingArgument;
  const std::uint32_t flags = static_cast<std::uint32_t>(iFlags);
  SecretBuffer data;
  if ((flags & kPageFile) != 0) {
    if (const int rc = readWholeFile(strData, data); rc != 0) return rc;
  } else {
    SecretBuffer text;
    if (!textIn(strData, codePage_, text)) return kStatusMissingArgument;
    if ((flags & kPageHex) != 0) {
      WipedCapiBuffer bytes;
      const int rc = ZQXCAPI_HexDecode(text.c_str(), static_cast<int>(text.size()), &bytes.bytes, &bytes.length);
      if (rc != 0) return rc;
      data.assign(bytes.bytes, static_cast<std::size_t>(bytes.length));
    } else if ((flags & kPageBase64) != 0) {
      CryptBlob bytes;
      const int rc = ZQXCrypt_Decode(text.c_str(), static_cast<int>(text.size()), &bytes.blob, nullptr);
      if (rc != 0) return rc;
      data.assign(bytes.blob.bytes, static_cast<std::size_t>(bytes.blob.length));
    } else {
      data = std::move(text);
    }
  }
  CryptHandle key;
  int rc = certPublicKey(cert, key);
  if (rc != 0) return rc;
  CryptBlob cipher;
  rc = ZQXCrypt_PublicEncrypt(key.get(), data.data(), static_cast<int>(data.size()), 0, &cipher.blob);  // PKCS #1 v1.5
  if (rc != 0) return rc;
  CryptBlob text;
  rc = ZQXCrypt_Encode(cipher.blob.bytes, cipher.blob.length, &text.blob, nullptr);
  if (rc != 0) return rc;
  if (strCipher != nullptr)
    *strCipher = ZQMultiByteToBSTR(950, reinterpret_cast<const char*>(text.blob.bytes), text.blob.length);
  return kStatusOk;
}

// ---- base64 in a named code page ------------------------------------------------

LONG GpkiObject::body_GPKI_Base64Encode(BSTR srcData, BSTR codePage, BSTR* base64String) {
  std::string name;
  if (!argText(codePage, name)) return kStatusMissingArgument;
  SecretBuffer data;
  if (!textIn(srcData, ZQCodePageFromName(name.c_str()), data)) return kStatusMissingArgument;
  CryptBlob text;
  const int rc = ZQXCrypt_Encode(data.data(), static_cast<int>(data.size()), &text.blob, nullptr);
  if (rc != 0) return rc;
  if (base64String != nullptr)
    *base64String = resultText(std::string(reinterpret_cast<const char*>(text.blob.bytes), text.blob.length));
  return kStatusOk;
}

LONG GpkiObject::body_GPKI_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* rtn) {
  std::string name;
  if (!argText(outCodePage, name)) return kStatusMissingArgument;
  const int page = ZQCodePageFromName(name.c_str());
  SecretBuffer text;
  if (!textIn(base64String, page, text)) return kStatusMissingArgument;
  CryptBlob bytes;
  const int rc = ZQXCrypt_Decode(text.c_str(), static_cast<int>(text.size()), &bytes.blob, nullptr);
  if (rc != 0) return rc;
  BSTR result = ZQMultiByteToBSTR(page, reinterpret_cast<const char*>(bytes.blob.bytes), bytes.blob.length);
  if (result == nullptr) return kStatusNoConversion;
  if (rtn != nullptr) {
    *rtn = result;
  } else {
    ole::SysFreeString(result);
  }
  return kStatusOk;
}

// ---- signatures -----------------------------------------------------------------

LONG GpkiObject::body_CAPISign(BSTR strData, BSTR signcodepage, BSTR strSubject, BSTR bstrIssuer,
                               BSTR strProvider, BSTR strPIN, INT iFlags, INT iHashFlag, INT iKeyUsage,
                               BSTR* pstrSignature) {
  std::string pageName;
  std::string subject;
  std::string issuer;
  std::string provider;
  SecretBuffer pin;
  argText(signcodepage, pageName);
  argText(strSubject, subject);
  argText(bstrIssuer, issuer);
  argText(strProvider, provider);
  textIn(strPIN, codePage_, pin);
  SecretBuffer data;
  if (!textIn(strData, ZQCodePageFromName(pageName.c_str()), data)) return kStatusMissingArgument;
  setSignText(strData, iFlags);
  // The terminating zero byte is signed too when the page asks for it; the
  // buffer always holds one after the data.
  const int length = static_cast<int>(data.size()) + ((iFlags & kSignTerminator) != 0 ? 1 : 0);
  char* text = nullptr;
  const int rc = ZQXCAPI_Sign(data.data(), length, subject.c_str(), issuer.c_str(),
                              provider.empty() ? nullptr : provider.c_str(), pin.empty() ? nullptr : pin.c_str(),
                              static_cast<std::uint32_t>(iFlags), static_cast<std::uint32_t>(iHashFlag),
                              static_cast<std::uint32_t>(iKeyUsage), &text);
  std::unique_ptr<char, CapiFree> owned(text);
  if (rc != 0) {
    ZQLOG(ZQLOG_ERROR, "CryptoAPI signature failed: %d", rc);
    return rc;
  }
  if (pstrSignature != nullptr) *pstrSignature = resultText(text);
  return kStatusOk;
}

LONG GpkiObject::body_CAPI_PFXSign(BSTR sPFXfilepath, BSTR strPassWd, BSTR bData, LONG iFlags, INT iHashFlags,
                                   LONG, BSTR* strPKCS7) {
  SecretBuffer password;
  textIn(strPassWd, codePage_, password);
  SecretBuffer pfx;
  // The file the user picked in Brix_CAPIPFXSign's dialog; a page's own
  // path must be a page file.
  const bool picked = !pickedPfxPath_.empty() && ole::bstrView(sPFXfilepath) == pickedPfxPath_;
  if (const int rc = readWholeFile(sPFXfilepath, pfx, picked); rc != 0) return rc;
  std::uint32_t flags = static_cast<std::uint32_t>(iFlags);
  SecretBuffer data;
  if ((flags & kPageFile) != 0) {
    if (const int rc = readWholeFile(bData, data); rc != 0) return rc;
    flags &= ~kPageFile;
  } else if (!textIn(bData, codePage_, data)) {
    return kStatusMissingArgument;
  }
  setSignText(bData, static_cast<int>(iFlags));
  if (password.empty()) {
    char* typed = nullptr;
    const int rc = UI_PasswdDlg(0, 1, &typed);
    if (rc != 0) return rc;
    if (typed != nullptr) {
      password.assign(typed, std::strlen(typed));
      secureZero(typed, password.size());
      std::free(typed);
    }
  }
  // The page's hash flag chooses the digest; the key-usage argument has no
  // part in signing with the file's one key.
  // The file is decoded, its key read and used in the content worker.
  wire::Message request;
  request.kind = wire::Kind::Pfx;
  request.fields.push_back(std::move(pfx));
  request.fields.push_back(std::move(password));
  request.fields.push_back(std::move(data));
  request.addNumber(flags);
  request.addNumber(static_cast<std::uint32_t>(iHashFlags));
  SecretBuffer text;
  const int rc = runInWorker(request, kKeyTooCostly, "PFX signature", nullptr, text);
  if (rc != 0) {
    ZQLOG(ZQLOG_ERROR, "PFX signature failed: %d", rc);
    return rc;
  }
  if (strPKCS7 != nullptr) *strPKCS7 = resultText(std::string(text.view()));
  return kStatusOk;
}

// The two signing methods are called through the interface, so their own
// gate and status rules apply; the status is that of the last one called.
LONG GpkiObject::body_Brix_CAPIPFXSign(BSTR strData, BSTR signcodepage, BSTR strSubject, BSTR bstrIssuer,
                                       BSTR strProvider, BSTR strPIN, INT iFlags, INT iHashFlag, INT iKeyUsage,
                                       INT iKeyType, BSTR* pstrSignature) {
  constexpr INT kCapi = 0;
  constexpr INT kPfx = 1;
  constexpr INT kCapiThenPfx = 2;
  constexpr LONG kNoCertificate = 5010;
  if (iKeyType != kCapi && iKeyType != kPfx && iKeyType != kCapiThenPfx) return kStatusFailed;
  if (iKeyType != kPfx) {
    CAPISign(strData, signcodepage, strSubject, bstrIssuer, strProvider, strPIN, iFlags, iHashFlag, iKeyUsage,
             pstrSignature);
    if (iKeyType == kCapi || lastError_ != kNoCertificate) return lastError_;
  }
  char16_t path[kPfxPathChars] = u"";
  const int chosen =
      ZQOpenFileDlg(0, kPfxDialogTitle, nullptr, path, kPfxPathChars, kPfxExtension, kPfxFilterCaption);
  if (chosen != 0) return chosen;
  BSTR pfxPath = ole::SysAllocString(path);
  if (pfxPath == nullptr) return kStatusFailed;
  // No password: CAPI_PFXSign asks for it.
  pickedPfxPath_ = path;
  CAPI_PFXSign(pfxPath, nullptr, strData, iFlags, iHashFlag, iKeyUsage, pstrSignature);
  pickedPfxPath_.clear();
  ole::SysFreeString(pfxPath);
  return lastError_;
}

}  // namespace brix::gpki
