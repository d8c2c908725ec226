// The GPKI class's methods that reach the token or the readers: they convert
// their arguments, call the card layer (ZQXGPKICrypt.h), the PC/SC layer or
// the detection prompt, and convert the results back.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "gpki_component/CryptBlobOwner.h"
#include "gpki_component/GpkiObject.h"
#include "gpki_component/GpkiPageFiles.h"
#include "gpki_component/GpkiPageFlags.h"
#include "gpki_component/PinTries.h"
#include "platform/core/Folders.h"
#include "platform/core/Wipe.h"
#include "platform/ole/Variant.h"
#include "support/GateAnswerCheck.h"
#include "support/ZQConvert.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"
#include "support/ZQUtil.h"
#include "token/ZQDetect.h"
#include "token/ZQSCUtil.h"
#include "token/ZQXCAPI.h"

namespace brix::gpki {
namespace {

constexpr LONG kStatusNoMemory = 5002;
constexpr LONG kStatusNotFound = 9056;
constexpr std::uint32_t kFlagBase64 = 0x2;
constexpr std::uint32_t kFlagBase64NoLogin = 0x1000;
// Room for the clear block of any RSA key up to 8192 bits.
constexpr std::int32_t kRsaClearMax = 1024;
// The attribute-certificate reader's record buffer.
constexpr int kAttributeBufferSize = 3000;

// A PIN (or other secret) argument's text, wiped when done.
struct Secret {
  // The secret's bytes; the destructor overwrites them in place before the string is freed, so a
  // PIN held here is wiped on every return path of the method that owns the Secret.
  std::string text;
  ~Secret() { secureZero(text.data(), text.size()); }
  // An empty text is handed to the card layer as a null pointer, so "no PIN given" and an empty
  // PIN look the same to it.
  const char* orNull() const { return text.empty() ? nullptr : text.c_str(); }
};

// 8-bit text of a BSTR in `codePage` (empty when null or unconvertible).
std::string toCodePage(int codePage, BSTR in) {
  // A null BSTR and a failed conversion both give an empty string, so callers cannot tell them
  // apart; the converted buffer is wiped before it is freed because the text may be a PIN.
  if (in == nullptr) return {};
  int length = 0;
  char* text = ZQWideToMultiByte(codePage, in, static_cast<int>(ole::SysStringLen(in)), &length);
  if (text == nullptr) return {};
  std::string out(text, static_cast<std::size_t>(length));
  secureZero(text, static_cast<std::size_t>(length));
  std::free(text);
  return out;
}

// Texts as a one-dimensional zero-based array of VARIANT(BSTR) in `out`.
LONG textArray(const std::vector<std::string>& texts, int codePage, VARIANT* out) {
  // The vector gets its full length up front; each element is then put at its index, and the first
  // conversion or put that fails destroys the whole array and returns kStatusFailed with `out`
  // untouched.
  ole::SAFEARRAY* array = ole::SafeArrayCreateVector(ole::VT_VARIANT, 0, static_cast<ole::ULONG>(texts.size()));
  if (array == nullptr) return kStatusNoMemory;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    VARIANT v;
    ole::VariantInit(&v);
    v.vt = ole::VT_BSTR;
    v.bstrVal = ZQMultiByteToBSTR(codePage, texts[i].data(), static_cast<int>(texts[i].size()));
    const LONG index = static_cast<LONG>(i);
    const bool stored = v.bstrVal != nullptr && ole::SafeArrayPutElement(array, &index, &v) == ole::S_OK;
    // The local VARIANT is cleared whether or not it was stored, so its BSTR never outlives the
    // loop step.
    ole::VariantClear(&v);
    if (!stored) {
      ole::SafeArrayDestroy(array);
      return kStatusFailed;
    }
  }
  // Whatever `out` held is cleared before it takes the array; with a null `out` the array is built
  // and thrown away, and the status still reports whether every text converted.
  if (out != nullptr) {
    ole::VariantClear(out);
    out->vt = ole::VT_ARRAY | ole::VT_VARIANT;
    out->parray = array;
  } else {
    ole::SafeArrayDestroy(array);
  }
  return kStatusOk;
}

// The card's WebATM application answers its SELECT in some reader.
bool financialCardPresent() {
  // These bytes are sent unchanged as one command to the card in each reader.
  static constexpr unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                                              0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};
  char* readers = nullptr;
  std::uint32_t length = 0;
  // On a failed listing any buffer it did allocate is freed, and the answer is simply "no card".
  if (ZQSCListReaders(nullptr, &readers, &length) != 0 || readers == nullptr) {
    std::free(readers);
    return false;
  }
  bool found = false;
  // Walks the multi-string name by name (each ends in its own zero, the list in an empty name);
  // readers whose scan fails or hold no card are skipped, and the loop stops at the first card
  // that answers with status word 0x9000.
  for (const char* r = readers; *r != '\0' && !found; r += std::strlen(r) + 1) {
    ZQSCCard* card = nullptr;
    if (ZQSCScanCardInReader(r, 0, &card) != 0 || card == nullptr) continue;
    unsigned char response[255];
    // In/out: starts as the buffer's 255 bytes; the response itself is not looked at, only the
    // status word.
    std::uint32_t responseLength = sizeof response;
    std::uint32_t sw = 0;
    found = sendRawAPDU(card, kSelect, sizeof kSelect, response, &responseLength, &sw) == 0 && sw == 0x9000;
    ZQSCReleaseCard(card);
  }
  std::free(readers);
  return found;
}

// The reader names of a multi-string.
std::vector<std::string> multiString(const char* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  // A null or empty list gives an empty vector; for example "A\0B\0\0" gives {"A", "B"}.
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
  return out;
}

}  // namespace

GpkiObject::CardLayerSetup::CardLayerSetup() { ZQXGPKI_UseModuleDir(folders::moduleDir().c_str()); }

// Converts sData to the code page that signcodepage names, then either replaces it with the page
// file it names or base64-decodes it, according to iFlags; the page-file branch wins when both
// kinds of bit are set.
LONG GpkiObject::signingData(BSTR sData, BSTR signcodepage, LONG& iFlags, std::string& data) const {
  std::string pageName;
  argText(signcodepage, pageName);
  const int page = ZQCodePageFromName(pageName.c_str());
  data = toCodePage(page, sData);
  // Checked before the flags, so an empty sData is refused even when it would have named a page
  // file.
  if (data.empty()) return kStatusMissingArgument;
  auto flags = static_cast<std::uint32_t>(iFlags);
  if ((flags & kPageFile) != 0) {
    // The argument itself names the file, which must be a page file.
    unsigned char* bytes = nullptr;
    int length = 0;
    // The file is read by the original BSTR, not by the converted text.
    const int rc = readPageFile(sData, false, &bytes, &length);
    if (rc != 0) return rc;
    data.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    ZQXCAPI_Free(bytes);
    // The page-file bit is cleared in the caller's iFlags, so the signing call that follows gets
    // the flags without it; the base64 bits are left set.
    iFlags = static_cast<LONG>(flags & ~kPageFile);
  } else if ((flags & (kFlagBase64 | kFlagBase64NoLogin)) != 0) {
    CryptBlobOwner decoded;
    const int rc = ZQXCrypt_Decode(data.c_str(), static_cast<int>(data.size()), &decoded.b, nullptr);
    if (rc != 0) return rc;
    data = decoded.text();
    // A decoding that yields nothing is treated like a missing argument.
    if (data.empty()) return kStatusMissingArgument;
  }
  return kStatusOk;
}

// ---- certificates on the token ---------------------------------------------------------

namespace {

// The token's certificates as PEM texts.
LONG enumPems(LONG iFlags, std::vector<std::string>& pems) {
  ZQXCryptBlob* blobs = nullptr;
  std::int32_t count = 0;
  // Each blob's bytes are copied into a PEM string and freed one by one, then the array itself is
  // freed; a count of 0 gives an empty list and status 0.
  const int rc = ZQGPKI_EnumCerts(static_cast<std::uint32_t>(iFlags), &blobs, &count);
  if (rc != 0) return rc;
  for (std::int32_t i = 0; i < count; ++i) {
    pems.emplace_back(reinterpret_cast<char*>(blobs[i].bytes), blobs[i].length);
    ZQXCrypt_FreeBlob(&blobs[i]);
  }
  ZQXCrypt_Free(blobs);
  return kStatusOk;
}

}  // namespace

LONG GpkiObject::body_GPKI_EnumCerts(LONG iFlags, VARIANT* certs) {
  std::vector<std::string> pems;
  const LONG rc = enumPems(iFlags, pems);
  // One BSTR element per certificate, converted in this object's code page.
  return rc != 0 ? rc : textArray(pems, codePage_, certs);
}

LONG GpkiObject::body_GPKI_EnumCertsToString(LONG iFlags, BSTR* certs) {
  std::vector<std::string> pems;
  const LONG rc = enumPems(iFlags, pems);
  // An empty token returns status 0 and leaves *certs as it was; otherwise the PEMs are joined
  // with nothing between them.
  if (rc != 0 || pems.empty()) return rc;
  std::string joined;
  for (const std::string& p : pems) joined += p;
  if (certs != nullptr) *certs = resultText(joined);
  return kStatusOk;
}

// ---- the sign session -------------------------------------------------------------------

LONG GpkiObject::body_GPKI_SignInit(BSTR sOptPIN, LONG lFlags, LONG*) {
  // A missing PIN sets padNext_; any sign session already open in gpkiContext_ is ended first, so
  // each init starts a new one.
  Secret pin;
  if (!argText(sOptPIN, pin.text)) padNext_ = true;
  ZQGPKI_SignFinal(&gpkiContext_, 0);
  return ZQGPKI_SignInit(&gpkiContext_, pin.orNull(), static_cast<std::uint32_t>(lFlags));
}

// Unlike SignInit, it neither sets padNext_ nor ends an open session first.
LONG GpkiObject::body_GPKI_SignInitLogin(BSTR sOptPIN, LONG lFlags, LONG*) {
  Secret pin;
  argText(sOptPIN, pin.text);
  return ZQGPKI_SignInitLogin(&gpkiContext_, pin.orNull(), static_cast<std::uint32_t>(lFlags));
}

LONG GpkiObject::body_GPKI_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                                          BSTR* poutSignature) {
  std::string data;
  // iFlags may lose its page-file bit here, and it is that reduced value that goes to the card
  // layer.
  LONG rc = signingData(sData, signcodepage, iFlags, data);
  if (rc != 0) return rc;
  CryptBlobOwner signature;
  rc = ZQGPKI_SignUpdate(&gpkiContext_, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size()), static_cast<std::uint32_t>(iFlags),
                         static_cast<std::uint32_t>(iHashFlag), &signature.b);
  if (rc == 0 && poutSignature != nullptr) *poutSignature = resultText(signature.text());
  return rc;
}

LONG GpkiObject::body_GPKI_SignFinal(LONG, LONG*) {
  // Its status is ignored: ending a session always reports success.
  ZQGPKI_SignFinal(&gpkiContext_, 0);
  return kStatusOk;
}

LONG GpkiObject::body_GPKI_GetCachedCert(BSTR* cert) {
  char* pem = nullptr;
  const int rc = ZQGPKI_GetCachedCert(&gpkiContext_, &pem);
  if (rc == 0 && cert != nullptr) *cert = resultText(pem);
  // The PEM buffer is freed on success and failure alike.
  ZQXCrypt_Free(pem);
  return rc;
}

// ---- one-shot signing -------------------------------------------------------------------

LONG GpkiObject::body_GPKI_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                                    BSTR* poutSignature) {
  Secret pin;
  bool typed = false;
  if (!argText(sOptPIN, pin.text)) {
    padNext_ = true;
    // Asked at once on the pad, before any token work, unless no PIN will
    // be used: flag 0x1000 logs in with none, and this object's open sign
    // session may hold the login (the card layer then asks only when it
    // does not).
    const bool noLogin = (static_cast<std::uint32_t>(iFlags) & ZQXGPKI_FLAG_NO_LOGIN) != 0;
    if (!noLogin && !gpkiContext_.session.library) {
      ZQXGPKI_Pin asked;
      const int rc = ZQXGPKI_GetPin(nullptr, 0, asked);
      if (rc != 0) return rc;
      pin.text.assign(asked.text.c_str(), asked.text.size());
      // Passed on to ZQGPKI_Sign so the card layer knows whether the PIN came from the pad.
      typed = asked.typed;
    }
  }
  std::string data;
  // The data is converted only after the PIN prompt, so a bad data argument is refused after the
  // person was already asked.
  LONG rc = signingData(sData, signcodepage, iFlags, data);
  if (rc != 0) return rc;
  CryptBlobOwner signature;
  rc = ZQGPKI_Sign(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
                   pin.orNull(), static_cast<std::uint32_t>(iFlags), static_cast<std::uint32_t>(iHashFlag),
                   &signature.b, typed);
  if (rc == 0 && poutSignature != nullptr) *poutSignature = resultText(signature.text());
  return rc;
}

LONG GpkiObject::body_GPKI_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                                    BSTR* poutSignature) {
  // Unlike SignData, a missing PIN neither sets padNext_ nor opens the pad here.
  Secret pin;
  argText(sOptPIN, pin.text);
  std::string data;
  LONG rc = signingData(sData, signcodepage, iFlags, data);
  if (rc != 0) return rc;
  CryptBlobOwner signature;
  rc = ZQGPKI_PureSign(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
                       pin.orNull(), static_cast<std::uint32_t>(iFlags), static_cast<std::uint32_t>(iHashFlag),
                       &signature.b);
  if (rc == 0 && poutSignature != nullptr) *poutSignature = resultText(signature.text());
  return rc;
}

// ---- decryption -------------------------------------------------------------------------

LONG GpkiObject::body_GPKI_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG iFlags, LONG, BSTR* clear) {
  Secret pin;
  argText(sOptPIN, pin.text);
  std::string cipher;
  // The PIN is optional, but the cipher text is required.
  if (!argText(strCipher, cipher)) return kStatusMissingArgument;
  CryptBlobOwner out;
  const int rc = ZQGPKI_Decrypt(cipher.c_str(), static_cast<int>(cipher.size()), pin.orNull(),
                                static_cast<std::uint32_t>(iFlags), &out.b);
  if (rc == 0 && clear != nullptr) {
    // As text: up to the first zero byte.
    const auto* bytes = reinterpret_cast<const char*>(out.b.bytes);
    // strnlen is bounded by the blob's length, so clear text without a terminating zero is not
    // read past; an embedded zero cuts the text there.
    const std::size_t n = bytes != nullptr ? strnlen(bytes, static_cast<std::size_t>(out.b.length)) : 0;
    *clear = ZQMultiByteToBSTR(codePage_, bytes != nullptr ? bytes : "", static_cast<int>(n));
  }
  return rc;
}

LONG GpkiObject::body_GPKI_Decrypt(BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* clear) {
  // Decrypt is DecryptEx with no PIN.
  return body_GPKI_DecryptEx(nullptr, strCipher, iFlags, iKeyUsage, clear);
}

LONG GpkiObject::body_GPKI_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG iFlags, LONG, LONG*) {
  std::string cipher;
  if (!argText(strCipher, cipher)) return kStatusMissingArgument;
  // File names on this system are UTF-8.
  const std::string path = toCodePage(65001, strOutFilePath);
  if (path.empty()) return kStatusMissingArgument;
  // The page names the output file: a new page file, readable by its owner
  // only, refused before the PIN is asked.
  PageOutput output;
  // An output that cannot be prepared returns before the token is touched.
  if (const LONG rc = output.prepare(path); rc != 0) return rc;
  CryptBlobOwner out;
  // No PIN argument exists here: the card layer gets null.
  const int rc = ZQGPKI_Decrypt(cipher.c_str(), static_cast<int>(cipher.size()), nullptr,
                                static_cast<std::uint32_t>(iFlags), &out.b);
  if (rc != 0) return rc;
  return output.write(out.b.bytes, static_cast<std::size_t>(out.b.length));
}

LONG GpkiObject::body_GPKI_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags, BSTR* clear) {
  std::string cipher;
  if (!argText(strCipher, cipher)) return kStatusMissingArgument;
  Secret pin;
  argText(strPinCode, pin.text);
  // One byte more than the length offered to the card layer; `length` is in/out and ends as the
  // clear block's size.
  std::vector<unsigned char> buffer(kRsaClearMax + 1, 0);
  std::int32_t length = kRsaClearMax;
  const int rc = ZQGPKI_RSADecrypt(cipher.c_str(), static_cast<int>(cipher.size()), pin.orNull(),
                                   static_cast<std::uint32_t>(iFlags), buffer.data(), &length);
  std::string text;
  const auto flags = static_cast<std::uint32_t>(iFlags);
  if (rc == 0) {
    // Hex takes precedence over base64 when both flags are set; for example, the bytes 0x0A 0xFF
    // become "0AFF".
    if ((flags & kPageHex) != 0) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (std::int32_t i = 0; i < length; ++i) {
        text.push_back(kHex[buffer[i] >> 4]);
        text.push_back(kHex[buffer[i] & 0xF]);
      }
    } else if ((flags & kPageBase64) != 0) {
      CryptBlobOwner encoded;
      const int erc = ZQXCrypt_Encode(buffer.data(), length, &encoded.b, nullptr);
      // An encoding failure still wipes the clear block before returning its status.
      if (erc != 0) {
        secureZero(buffer.data(), buffer.size());
        return erc;
      }
      text = encoded.text();
    } else {
      text.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
    }
    // The result is set only on success; the buffer and the text are wiped on every path after the
    // decryption.
    if (clear != nullptr) *clear = ZQMultiByteToBSTR(950, text.data(), static_cast<int>(text.size()));
  }
  secureZero(buffer.data(), buffer.size());
  secureZero(text.data(), text.size());
  return rc;
}

// ---- PIN --------------------------------------------------------------------------------

LONG GpkiObject::body_GPKI_VerifyPIN(BSTR bPIN, LONG iFlags, LONG*) {
  Secret pin;
  if (!argText(bPIN, pin.text)) padNext_ = true;
  // The count changes only when a login took place: a cancelled dialog, a
  // missing reader or module leaves the tries the page last saw.
  std::int32_t count = pinErrorCount_;
  // `count` is in/out: it starts as the last value this object saw and is stored back whatever the
  // status.
  const int rc = ZQGPKI_VerifyPIN(pin.orNull(), static_cast<std::uint32_t>(iFlags), &count);
  pinErrorCount_ = count;
  return rc;
}

LONG GpkiObject::body_GPKI_ChangePIN(BSTR OldPIN, BSTR NewPIN, LONG iFlags, LONG*) {
  Secret oldPin;
  Secret newPin;
  // Both PINs are required; if either is missing, the call returns 5005 without reaching the card.
  if (!argText(OldPIN, oldPin.text) || !argText(NewPIN, newPin.text)) return kStatusMissingArgument;
  return ZQGPKI_ChangePIN(oldPin.text.c_str(), newPin.text.c_str(), static_cast<std::uint32_t>(iFlags));
}

// ---- module, slots, readers -------------------------------------------------------------

LONG GpkiObject::body_GPKI_SetPKCS11Driver(BSTR bPath, LONG*) {
  if (bPath == nullptr) return kStatusMissingArgument;
  std::string name;
  // An empty BSTR skips conversion and all checks and clears driverName_.
  if (ole::SysStringLen(bPath) != 0 && !argText(bPath, name)) return kStatusMissingArgument;
  if (!name.empty()) {
    // A name containing a path separator is refused; the library is checked before it is stored,
    // and a failed check returns its status and leaves driverName_ unchanged.
    if (ZQCheckNoPathSeparator(name.c_str()) != 0) return kStatusMissingArgument;
    const int rc = ZQXP11_CheckLibrary(libraryFile(name).c_str());
    if (rc != 0) return rc;
  }
  // This object's calls load it from now on; other objects keep theirs.
  driverName_ = name;
  return kStatusOk;
}

LONG GpkiObject::body_GPKI_SetReaderSlot(LONG, LONG slot, LONG*) {
  // This object's calls open it from now on; other objects keep theirs.
  readerSlot_ = slot > 0 ? static_cast<int>(slot) : 0;
  return kStatusOk;
}

LONG GpkiObject::body_GPKI_GetSlotCount(LONG* SlotCount) {
  std::int32_t count = 0;
  const int rc = ZQGPKI_GetSlotList(nullptr, &count);
  if (rc == 0 && SlotCount != nullptr) *SlotCount = count;
  return rc;
}

LONG GpkiObject::body_GPKI_GetSerialNumber(BSTR* SerialNumber) {
  char serial[20] = {};
  const int rc = ZQGPKI_GetSerialNumber(serial);
  // On failure the result is an empty string, still handed back along with the card layer's
  // status.
  if (rc != 0) serial[0] = '\0';
  if (SerialNumber != nullptr) *SerialNumber = ZQMultiByteToBSTR(950, serial, static_cast<int>(std::strlen(serial)));
  return rc;
}

LONG GpkiObject::body_GetReaderList(VARIANT* rtns) {
  char* readers = nullptr;
  std::uint32_t length = 0;
  const int rc = ZQSCListReaders(nullptr, &readers, &length);
  if (rc != 0) {
    // The reader buffer is freed on both paths.
    std::free(readers);
    return rc;
  }
  const std::vector<std::string> names = multiString(readers);
  std::free(readers);
  return textArray(names, codePage_, rtns);
}

LONG GpkiObject::body_GPKI_SelectReader(BSTR bTopMostDevice, LONG, INT* slot) {
  // The slot stays -1 unless a match is found; no slots at all returns the listing's status, 0
  // when it succeeded.
  if (slot != nullptr) *slot = -1;
  char* descriptions = nullptr;
  std::int32_t count = 0;
  int rc = ZQGPKI_GetSlotList(&descriptions, &count);
  const std::vector<std::string> slots = multiString(descriptions);
  ZQXCrypt_Free(descriptions);
  if (rc != 0 || count == 0) return rc;

  std::string listed;
  // The descriptions are rebuilt as a multi-string for the dialog: {"A", "B"} becomes "A\0B\0\0".
  for (const std::string& s : slots) listed.append(s).push_back('\0');
  listed.push_back('\0');
  std::string preferred;
  argText(bTopMostDevice, preferred);
  char* chosen = nullptr;
  rc = UI_SelectReaderDlg(listed.data(), preferred.c_str(), 0, &chosen);
  if (rc != 0) return rc;
  const std::string choice = chosen != nullptr ? chosen : "";
  std::free(chosen);
  if (choice.empty()) return kStatusMissingArgument;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // The choice is matched as a substring; the first description containing it wins, and its
    // position in the list is the slot.
    if (slots[i].find(choice) != std::string::npos) {
      if (slot != nullptr) *slot = static_cast<INT>(i);
      return kStatusOk;
    }
  }
  return kStatusNotFound;
}

// ---- card and reader state ----------------------------------------------------------------

LONG GpkiObject::body_GPKI_DetectCard(LONG iFlags, LONG* iCardType) {
  std::int32_t type = -1;
  const int rc = ZQGPKI_DetectCard(static_cast<std::uint32_t>(iFlags), &type);
  if (rc == 0) {
    if (iCardType != nullptr) *iCardType = type;
    return kStatusOk;
  }
  // Reached only when the card layer's detection fails.
  ZQLOG(ZQLOG_DEBUG, "ZQGPKI_DetectCard %d; looking for a financial card", rc);
  // Without any card the caller's value stays as it was.
  if (!financialCardPresent()) return kStatusNotFound;
  // A card that answered the SELECT is reported as type 1 with status 0.
  if (iCardType != nullptr) *iCardType = 1;
  return kStatusOk;
}

LONG GpkiObject::body_DetectReplug(INT iFlags, INT iReplugTime, INT*) {
  const auto flags = static_cast<std::uint32_t>(iFlags);
  int rc = 0;
  // The captcha dialog runs first when its bit is set; its failure ends the call before any replug
  // wait.
  if ((flags & 0x8000) != 0) {
    rc = UI_CaptchaDlg(static_cast<int>(flags & 0x100000), 1);
    if (rc != 0) return rc;
  }
  // The replug wait runs only when one of its two bits is set and the other high bit is clear;
  // otherwise the result is the dialog's status or 0.
  if ((flags & 0x8000000) == 0 && (flags & 0x30000) != 0) {
    rc = ZQCrypto_DetectRemoveAndInsert(nullptr, "", static_cast<std::uint32_t>(iReplugTime), flags);
  }
  return rc;
}

namespace {

// The attribute-certificate reader library's one entry point.
using ReadUserData = int (*)(const char* reader, const char* pin, int pinLength, const char* record,
                             unsigned char* buffer, int* length);

struct Library {
  // The destructor closes the library on every return path of the method that opened it.
  void* handle = nullptr;
  ~Library() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

}  // namespace

LONG GpkiObject::body_GPKI_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG, BSTR* strCert) {
  Library library;
  // The versioned library in the module's folder is tried first, then the bare name, which is left
  // to dlopen's own search.
  library.handle = ::dlopen((folders::moduleDir() + kPathSep + libraryFile("ICCDFCDLL1002.dll")).c_str(),
                            RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) library.handle = ::dlopen(libraryFile("ICCDFCDLL.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) return kStatusFailed;
  const auto readUserData = reinterpret_cast<ReadUserData>(::dlsym(library.handle, "readUserData"));
  if (readUserData == nullptr) return kStatusFailed;
  std::string reader;
  Secret pin;
  // Reader and PIN are both required; a missing one gives kStatusFailed rather than
  // kStatusMissingArgument.
  if (!argText(strReader, reader) || !argText(strPIN, pin.text)) return kStatusFailed;
  // The card behind the library counts wrong PINs and tells nothing of
  // them: any refusal counts as one, and after it the page's PIN is not
  // tried, for a kept site neither; the person types it (PinTries.h).
  const TokenName card{"readUserData", 0, reader};
  if (pagePinUse(kTriesUntold, wrongPins().seen(card), support::callingSiteKept(GateComponent::Gpki)) ==
      PagePinUse::AskThePerson) {
    ZQLOG(ZQLOG_INFO, "the card refused a PIN before: the page's PIN is not tried, the person is asked");
    ZQXGPKI_Pin asked;
    if (const int rc = ZQXGPKI_GetPin(nullptr, 0, asked); rc != 0) return rc;
    pin.text.assign(asked.text.c_str(), asked.text.size());
  }
  std::vector<unsigned char> buffer(kAttributeBufferSize, 0);
  int length = kAttributeBufferSize;
  // Always record "0001"; `length` is in/out and starts as the buffer's size.
  const int rc = readUserData(reader.c_str(), pin.text.c_str(), static_cast<int>(pin.text.size()), "0001",
                              buffer.data(), &length);
  if (rc != 0) {
    // Any non-zero return counts as a wrong PIN; a success clears the count for this card.
    wrongPins().wrong(card);
    return rc;
  }
  wrongPins().right(card);
  // A length beyond the buffer is the library's fault; never read past it.
  if (length < 0 || length > kAttributeBufferSize) return kStatusFailed;
  CryptBlobOwner encoded;
  // The record's bytes are base64-encoded before they go back as text.
  const int erc = ZQXCrypt_Encode(buffer.data(), length, &encoded.b, nullptr);
  if (erc != 0) return erc;
  if (strCert != nullptr) *strCert = resultText(encoded.text());
  return kStatusOk;
}

}  // namespace brix::gpki
