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
#include "gpki_component/GpkiCertFieldWork.h"
#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiObject.h"
#include "gpki_component/GpkiPageFiles.h"
#include "gpki_component/GpkiPageFlags.h"
#include "gpki_component/LibraryOwners.h"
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


// The PFX path of Brix_CAPIPFXSign.
constexpr char16_t kPfxDialogTitle[] = u"請選擇憑證PFX檔";
constexpr char16_t kPfxFilterCaption[] = u"個人資訊交換";
constexpr char16_t kPfxExtension[] = u"pfx";
constexpr int kPfxPathChars = 4096;
// A PFX file whose work passes the content worker's limits.
constexpr int kKeyTooCostly = ZQX_E_BAD_KEY;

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

// Shows the data (or its file's path) in the next sign confirmation.
void setSignText(BSTR text, int flags) {
  const int length = static_cast<int>(ole::SysStringLen(text));
  UI_SetSignData(text, length);
  if ((flags & kSignTextHtml) != 0) UI_SetSignDataHtml(flags & kSignTextHtml, text, length);
}

}  // namespace

// ---- certificate fields ---------------------------------------------------------
// The DER a page gives is parsed in the content worker (GpkiCertFieldWork.h).

namespace {

// A certificate or PKCS #7 whose parsing passed the content worker's limits.
constexpr int kCertTooCostly = ZQX_E_BAD_CERT;
constexpr int kPkcs7TooCostly = ZQX_E_BAD_PKCS7;

int fieldInWorker(CertField field, const std::string& text, SecretBuffer& value, std::int64_t flags,
                  std::int64_t index, const std::string& oid) {
  const bool pkcs7 = field == CertField::PkcsSignatureAlgorithm;
  return runInWorker(certFieldRequest(field, text, flags, index, oid), pkcs7 ? kPkcs7TooCostly : kCertTooCostly,
                     pkcs7 ? "PKCS #7 field" : "certificate field", nullptr, value);
}

// The UTF-16 text the worker gave, as a BSTR.
BSTR wideField(const SecretBuffer& value) {
  std::u16string text(value.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), value.data(), text.size() * sizeof(char16_t));
  return wideResult(text.c_str());
}

}  // namespace

LONG GpkiObject::certField(CertField field, BSTR cert, SecretBuffer& value, std::int64_t flags, std::int64_t index,
                           const std::string& oid) {
  std::string text;
  if (!argText(cert, text)) return kStatusMissingArgument;
  return fieldInWorker(field, text, value, flags, index, oid);
}

LONG GpkiObject::textField(CertField field, BSTR cert, BSTR* out, std::int64_t flags, std::int64_t index) {
  SecretBuffer value;
  const int rc = certField(field, cert, value, flags, index);
  if (rc != 0) return rc;
  if (out != nullptr) *out = resultText(std::string(value.c_str(), value.size()));
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetSerialNumber(BSTR strCert, LONG, BSTR* SerialNumber) {
  return textField(CertField::CapiSerialNumber, strCert, SerialNumber);
}

LONG GpkiObject::body_CAPICertGetIssuer(BSTR strCert, LONG, BSTR* strIssuer) {
  SecretBuffer value;
  const LONG rc = certField(CertField::CapiIssuer, strCert, value);
  if (rc != 0) return rc;
  if (strIssuer != nullptr) *strIssuer = wideField(value);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetSubject(BSTR strCert, INT iFlags, BSTR* strSubject) {
  SecretBuffer value;
  const LONG rc = certField(CertField::CapiSubject, strCert, value, iFlags);
  if (rc != 0) return rc;
  if (strSubject != nullptr) *strSubject = wideField(value);
  return kStatusOk;
}

LONG GpkiObject::body_CAPICertGetPublicKey(BSTR strCert, LONG, BSTR* strPublicKey) {
  return textField(CertField::CapiPublicKey, strCert, strPublicKey);
}

LONG GpkiObject::body_CAPICertGetNotBefore(BSTR strCert, LONG iFlags, BSTR* strNotBefore) {
  return textField(CertField::CapiNotBefore, strCert, strNotBefore, iFlags);
}

LONG GpkiObject::body_CAPICertGetNotAfter(BSTR strCert, LONG iFlags, BSTR* strNotAfter) {
  return textField(CertField::CapiNotAfter, strCert, strNotAfter, iFlags);
}

LONG GpkiObject::body_CAPICertGetVersion(BSTR strCert, LONG, BSTR* strVersion) {
  return textField(CertField::CapiVersion, strCert, strVersion);
}

LONG GpkiObject::body_CryptCertGetSignatureAlgorithm(BSTR strCert, LONG, BSTR* strSigAlgo) {
  return textField(CertField::SignatureAlgorithm, strCert, strSigAlgo);
}

LONG GpkiObject::body_CryptSignatureGetAlgorithm(BSTR strSignature, LONG, LONG index, BSTR* strSigAlgo) {
  return textField(CertField::PkcsSignatureAlgorithm, strSignature, strSigAlgo, 0, index);
}

LONG GpkiObject::body_CryptCertGetExtension(BSTR strCert, INT iFlags, BSTR* strExtension) {
  return textField(CertField::Extension, strCert, strExtension, iFlags);
}

LONG GpkiObject::body_CryptCertGetKeyLength(BSTR bCert, LONG, LONG* KeySize) {
  SecretBuffer value;
  const LONG rc = certField(CertField::KeyLength, bCert, value);
  if (rc != 0) return rc;
  if (KeySize != nullptr) *KeySize = static_cast<LONG>(std::strtol(value.c_str(), nullptr, 10));
  return kStatusOk;
}

LONG GpkiObject::body_CryptCertGetKeyUsage(BSTR bCert, LONG, LONG* KeyUsage) {
  SecretBuffer value;
  const LONG rc = certField(CertField::KeyUsage, bCert, value);
  if (rc != 0) return rc;
  if (KeyUsage != nullptr) *KeyUsage = static_cast<LONG>(std::strtol(value.c_str(), nullptr, 10));
  return kStatusOk;
}

// Ungated: any attribute of the subject-directory attributes, by OID or name.
LONG GpkiObject::body_GPKI_CertGetSubjectDirectoryAttrs(BSTR strCert, BSTR strOID, LONG, BSTR* rtn) {
  std::string oid;
  if (!argText(strOID, oid)) return kStatusMissingArgument;
  SecretBuffer value;
  const LONG rc = certField(CertField::SubjectDirectoryAttrs, strCert, value, 0, 0, oid);
  if (rc != 0) return rc;
  if (rtn != nullptr) *rtn = resultText(std::string(value.c_str(), value.size()));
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
  // The sign text is this thread's until the confirmation the signature asks
  // for takes it under its own dialog turn: only a window takes the turn,
  // and only while it is shown, so a signature that shows none never waits
  // for another page's window.
  setSignText(strData, iFlags);
  // The terminating zero byte is signed too when the page asks for it; the
  // buffer always holds one after the data.
  const int length = static_cast<int>(data.size()) + ((iFlags & kSignTerminator) != 0 ? 1 : 0);
  char* text = nullptr;
  const int rc = ZQXCAPI_Sign(data.data(), length, subject.c_str(), issuer.c_str(),
                              provider.empty() ? nullptr : provider.c_str(), pin.empty() ? nullptr : pin.c_str(),
                              static_cast<std::uint32_t>(iFlags), static_cast<std::uint32_t>(iHashFlag),
                              static_cast<std::uint32_t>(iKeyUsage), &text);
  // The page's text belongs to this call's confirmation only.
  UI_SetSignData(nullptr, 0);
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
