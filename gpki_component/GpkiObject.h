#pragma once
// CBrixZQGPKICryptLMQ: the GPKI component's one class. Every one of the 72
// methods is generated from GPKIMethods.def and runs the same frame: test
// the gate, run the body as this object's call (its token steps take the
// row's named mutex, GpkiSharedState.h), keep the status for get_lastError
// (and return it where the result is a status). Every method returns S_OK;
// the outcome is only the status.
#include <cstdint>
#include <memory>
#include <string>

#include "adapters/GPKIInterface.h"
#include "gpki_component/GpkiCertFieldWork.h"
#include "gpki_component/GpkiSharedState.h"
#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiXmlKeys.h"
#include "gpki_component/GpkiXmlRefDirs.h"
#include "gpki_component/NotBuiltMethods.h"
#include "gpki_component/ZQXGPKICrypt.h"
#include "platform/ole/Server.h"

namespace brix::gpki {

using ole::BSTR;
using ole::HRESULT;
using ole::INT;
using ole::LONG;
using ole::VARIANT;

class GpkiObject final
    : public ole::DispatchObject<GpkiObject, component::IBrixZQGPKICryptLMQ>,
      private NotBuiltMethods {
 public:
  // xmlKeys: the token side of XML signatures; null takes the card layer's.
  explicit GpkiObject(ole::ServerModule& module, std::unique_ptr<XmlSigningKeys> xmlKeys = nullptr);
  ~GpkiObject();

 private:
  // Runs the method as this object's call: its token steps take the row's
  // named mutex and share the object's login, its content worker calls use
  // the session's worker, the object's token driver is in force; tells
  // whether the body may run (input admitted, gate open), else what to
  // answer. Nothing is held for the method's run: the body takes the token
  // for its short steps only.
  // The document that the admission check of a call made of its "bstrXML"
  // (the argument converted, and decoded, once), for that call's method.
  struct AdmittedXml {
    BSTR xml = nullptr;
    bool base64 = false;
    std::string bytes;
    int codePage = 0;
  };
  struct Admission {
    LONG status = 0;
    std::unique_ptr<AdmittedXml> xml;  // kept when admitted
  };

  class MethodFrame {
   public:
    MethodFrame(GpkiObject& object, const component::Method& m, Admission admission);
    ~MethodFrame();
    MethodFrame(const MethodFrame&) = delete;
    MethodFrame& operator=(const MethodFrame&) = delete;
    bool mayRun() const noexcept { return refusal_ == 0; }
    LONG refusal() const noexcept { return refusal_; }

   private:
    GpkiObject& object_;
    SessionWorkerScope workerScope_;  // the content worker calls use the session's
    CallScope call_;
    LONG refusal_ = 0;
    // The page's token driver and reader slot, for this object's call only.
    std::unique_ptr<ZQXGPKI_TokenChoice> token_;
    // The admitted document, the object's for the body (a refused frame
    // keeps nothing; the service runs one call of an object at a time).
    std::unique_ptr<AdmittedXml> admitted_;
    AdmittedXml* outer_ = nullptr;  // a frame of this thread's outer call
  };

 public:

#define BRIX_IN(kind, name) (In, kind, name)
#define BRIX_OPT(kind, name) (In, kind, name)
#define BRIX_RET(kind, name) (Ret, kind, name)
#define GO_DECL(dir, kind, name) BRIX_ROW_CAT(GO_DECL_, dir)(kind, name)
#define GO_DECL_In(kind, name) BRIX_COMPONENT_IN_TYPE_##kind name
#define GO_DECL_Ret(kind, name) BRIX_COMPONENT_RET_TYPE_##kind name
#define GO_ARG(dir, kind, name) name
#define GO_RET(dir, kind, name) BRIX_ROW_CAT(GO_RET_, dir)(name)
#define GO_RET_In(name)
#define GO_RET_Ret(name) , name
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...)            \
  HRESULT name(BRIX_ROW_MAP_COMMA(GO_DECL, __VA_ARGS__)) override {                    \
    const component::Method& m = component::kGpkiMethods[index];                      \
    MethodFrame frame(*this, m, admit(m, BRIX_ROW_MAP_COMMA(GO_ARG, __VA_ARGS__)));    \
    const LONG st = frame.mayRun() ? body_##name(BRIX_ROW_MAP_COMMA(GO_ARG, __VA_ARGS__)) \
                                   : frame.refusal();                                   \
    finish(m, st BRIX_ROW_MAP(GO_RET, __VA_ARGS__));                                   \
    return ole::S_OK;                                                                  \
  }
#include "adapters/GPKIMethods.def"
#undef BRIX_METHOD
#undef GO_RET_Ret
#undef GO_RET_In
#undef GO_RET
#undef GO_ARG
#undef GO_DECL_Ret
#undef GO_DECL_In
#undef GO_DECL
#undef BRIX_RET
#undef BRIX_OPT
#undef BRIX_IN

 private:
  // Judges a method's input before anything else: an XML document
  // given as text or base64 ("bstrXML") must not be too costly to parse.
  template <class... A>
  Admission admit(const component::Method& m, const A&... args) const {
    BSTR xml = nullptr;
    std::size_t i = 0;
    (pickXmlArg(m, i++, args, xml), ...);
    return xml != nullptr ? admitXml(m, xml) : Admission{};
  }
  template <class A>
  static void pickXmlArg(const component::Method&, std::size_t, const A&, BSTR&) {}
  static void pickXmlArg(const component::Method& m, std::size_t i, const BSTR& arg, BSTR& xml);
  Admission admitXml(const component::Method& m, BSTR xml) const;

  void finish(const component::Method& m, LONG status);
  void finish(const component::Method& m, LONG status, LONG* result);
  void finish(const component::Method& m, LONG status, BSTR* result);
  void finish(const component::Method& m, LONG status, VARIANT* result);

  // BSTR argument -> 8-bit text in the object's code page; false when the
  // argument is missing (null, or converts to nothing).
  bool argText(BSTR in, std::string& out) const;
  // 8-bit text -> new BSTR in the object's code page.
  BSTR resultText(const std::string& text) const;
  // A field of the certificate (or PKCS #7) `cert` worked out in the
  // content worker: as its bytes, or as the method's text result.
  LONG certField(CertField field, BSTR cert, SecretBuffer& value, std::int64_t flags = 0, std::int64_t index = 0,
                 const std::string& oid = std::string());
  LONG textField(CertField field, BSTR cert, BSTR* out, std::int64_t flags = 0, std::int64_t index = 0);

  // The bodies this class has; the rest answer "not built".
  LONG body_get_lastError(LONG* rtn);
  LONG body_SetCodePage(INT codePage);
  LONG body_GetVersion(LONG flag, BSTR* ver);
  LONG body_GPKI_ReadFile(BSTR strFilepath, LONG flags, BSTR* bytesFile);
  LONG body_GPKI_GetErrorPINCount(LONG* FailCount);
  LONG body_GPKI_SignDataInit(BSTR sOptPIN, LONG lFlags, LONG* rtn);
  LONG body_GPKI_SignDataFinal(LONG lFlags, LONG* rtn);
  LONG body_GetServerAuth(BSTR* auth);
  LONG body_VerifyServerResponse(BSTR bResponse, INT* ret);
  LONG body_VerifyURL(BSTR OutURL, INT iFlags, INT* ret);
  LONG body_CAPISetLanguage(BSTR bLanguage, INT* ret);
  LONG body_GPKI_GetTailOfCitizenID(BSTR strCert, LONG iFlags, BSTR* rtn);
  LONG body_GPKI_GetCertType(BSTR strCert, LONG iFlags, LONG* rtn);
  LONG body_GPKI_GetOrganizationID(BSTR strCert, LONG iFlags, BSTR* rtn);
  LONG body_GPKI_GetCardHolderRank(BSTR strCert, LONG iFlags, BSTR* rtn);
  LONG body_GPKI_GetCertTypeOID(BSTR strCert, LONG iFlags, BSTR* oid);
  LONG body_GPKI_GetEntityOID(BSTR cert, LONG iFlags, BSTR* oid);

  // Certificate, CryptoAPI and PFX methods (GpkiCertMethods.cpp).
  LONG body_CAPICertGetSerialNumber(BSTR strCert, LONG iFlags, BSTR* SerialNumber);
  LONG body_CAPICertGetIssuer(BSTR strCert, LONG iFlags, BSTR* strIssuer);
  LONG body_CAPICertGetSubject(BSTR strCert, INT iFlags, BSTR* strSubject);
  LONG body_CAPICertGetPublicKey(BSTR strCert, LONG iFlags, BSTR* strPublicKey);
  LONG body_CAPICertGetNotBefore(BSTR strCert, LONG iFlags, BSTR* strNotBefore);
  LONG body_CAPICertGetNotAfter(BSTR strCert, LONG iFlags, BSTR* strNotAfter);
  LONG body_CAPICertGetVersion(BSTR strCert, LONG iFlags, BSTR* strVersion);
  LONG body_CryptCertGetSignatureAlgorithm(BSTR strCert, LONG iFlags, BSTR* strSigAlgo);
  LONG body_CryptSignatureGetAlgorithm(BSTR strSignature, LONG iFlags, LONG index, BSTR* strSigAlgo);
  LONG body_CryptCertGetExtension(BSTR strCert, INT iFlags, BSTR* strExtension);
  LONG body_CryptCertGetKeyLength(BSTR bCert, LONG iFlags, LONG* KeySize);
  LONG body_CryptCertGetKeyUsage(BSTR bCert, LONG iFlags, LONG* KeyUsage);
  LONG body_GPKI_CertGetSubjectDirectoryAttrs(BSTR strCert, BSTR strOID, LONG iFlags, BSTR* rtn);
  LONG body_GPKI_EncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* strP7Cipher);
  LONG body_GPKI_RSAEncryptByCert(BSTR strCert, BSTR strData, LONG iFlags, BSTR* strCipher);
  LONG body_GPKI_Base64Encode(BSTR srcData, BSTR codePage, BSTR* base64String);
  LONG body_GPKI_Base64Decode(BSTR base64String, BSTR outCodePage, BSTR* rtn);
  LONG body_CAPISign(BSTR strData, BSTR signcodepage, BSTR strSubject, BSTR bstrIssuer, BSTR strProvider,
                     BSTR strPIN, INT iFlags, INT iHashFlag, INT iKeyUsage, BSTR* pstrSignature);
  LONG body_CAPI_PFXSign(BSTR sPFXfilepath, BSTR strPassWd, BSTR bData, LONG iFlags, INT iHashFlags,
                         LONG iKeyUsage, BSTR* strPKCS7);
  LONG body_Brix_CAPIPFXSign(BSTR strData, BSTR signcodepage, BSTR strSubject, BSTR bstrIssuer,
                             BSTR strProvider, BSTR strPIN, INT iFlags, INT iHashFlag, INT iKeyUsage,
                             INT iKeyType, BSTR* pstrSignature);

  // One certificate field through its reader, as text in the code page.
  using FieldReader = int (*)(const char* cert, std::uint32_t flags, char** out);
  LONG certField(FieldReader reader, BSTR strCert, LONG iFlags, BSTR* out);

  // ---- XML methods (GpkiXmlMethods.cpp) ----
  LONG body_GPKI_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags,
                                     BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags,
                                           BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId, BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath, BSTR bstrOutXMLFilePath,
                                          BSTR bstrSignId, LONG iFlags, INT* rtn);
  LONG body_GPKI_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                       BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags, BSTR* pbstrXMLSignature);
  LONG body_GPKI_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath, BSTR bstrSignId,
                                            LONG iFlags, INT* rtn);
  LONG body_SetXMLReferenceDirs(BSTR bstrMultiRefDir);

  enum class XmlInput { Text, File, Base64 };
  enum class XmlOutput { Text, Base64, File };
  enum class XmlFlow { Sign, SignUpdate, Calc, SignDigest, SignDigestUpdate };
  struct XmlCall {
    XmlInput input;
    BSTR xml;  // text, base64 text or input path
    XmlFlow flow;
    BSTR signId;
    BSTR pin;
    LONG flags;
    XmlOutput output;
    BSTR outPath;    // XmlOutput::File
    BSTR* outText;   // XmlOutput::Text and Base64
  };
  // The input, signing and output steps shared by the ten XML methods.
  LONG xmlMethod(const XmlCall& call);
  LONG xmlInput(const XmlCall& call, std::string& bytes, int& codePage);
  LONG xmlRunFlow(const XmlCall& call, const char* signId, const char* text, std::string& pin, char** result);

  std::unique_ptr<XmlSigningKeys> xmlKeys_;
  XmlRefDirs refDirs_;
  // This session's content worker, kept between its calls and ended with
  // the object (the adapter makes one object per session).
  SessionWorker worker_;
  // The admitted document of the running method's frame, if any.
  AdmittedXml* admitted_ = nullptr;

  unsigned char serverVerified_ = 0;  // set by a right answer, never cleared
  int codePage_ = 950;
  LONG lastError_ = 0;
  LONG pinErrorCount_ = 0;
  std::string driverName_;  // GPKI_SetPKCS11Driver's name; "" for the built-in list
  int readerSlot_ = 0;      // GPKI_SetReaderSlot's slot index
  std::string challenge_;  // at most 39 characters
  std::string expected_;   // at most 39 characters; "" when none is pending
  bool expectedFromBuiltInValues_ = false;  // the pending challenge uses the built-in values
  // The PFX file the user picked in Brix_CAPIPFXSign's file dialog, while
  // that method's CAPI_PFXSign call runs; "" otherwise.
  std::u16string pickedPfxPath_;

  // ---- token methods over the card layer (GpkiTokenMethods.cpp) ----
  LONG body_GPKI_EnumCerts(LONG iFlags, VARIANT* certs);
  LONG body_GPKI_EnumCertsToString(LONG iFlags, BSTR* certs);
  LONG body_GPKI_SignInit(BSTR sOptPIN, LONG lFlags, LONG* rtn);
  LONG body_GPKI_SignInitLogin(BSTR sOptPIN, LONG lFlags, LONG* ret);
  LONG body_GPKI_SignDataUpdate(BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                                BSTR* poutSignature);
  LONG body_GPKI_SignFinal(LONG lFlags, LONG* rtn);
  LONG body_GPKI_GetCachedCert(BSTR* cert);
  LONG body_GPKI_SignData(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                          BSTR* poutSignature);
  LONG body_GPKI_PureSign(BSTR sOptPIN, BSTR sData, BSTR signcodepage, LONG iFlags, LONG iHashFlag,
                          BSTR* poutSignature);
  LONG body_GPKI_Decrypt(BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* clear);
  LONG body_GPKI_DecryptEx(BSTR sOptPIN, BSTR strCipher, LONG iFlags, LONG iKeyUsage, BSTR* clear);
  LONG body_GPKI_Decrypt2File(BSTR strCipher, BSTR strOutFilePath, LONG iFlags, LONG iKeyUsage, LONG* iRTN);
  LONG body_GPKI_RSADecrypt(BSTR strCipher, BSTR strPinCode, LONG iFlags, BSTR* clear);
  LONG body_GPKI_VerifyPIN(BSTR bPIN, LONG iFlags, LONG* ret);
  LONG body_GPKI_ChangePIN(BSTR OldPIN, BSTR NewPIN, LONG iFlags, LONG* rtn);
  LONG body_GPKI_SetPKCS11Driver(BSTR bPath, LONG* rtn);
  LONG body_GPKI_SetReaderSlot(LONG iFlags, LONG slot, LONG* rtn);
  LONG body_GPKI_GetSlotCount(LONG* SlotCount);
  LONG body_GPKI_GetSerialNumber(BSTR* SerialNumber);
  LONG body_GetReaderList(VARIANT* rtns);
  LONG body_GPKI_SelectReader(BSTR bTopMostDevice, LONG iFlags, INT* slot);
  LONG body_GPKI_DetectCard(LONG iFlags, LONG* iCardType);
  LONG body_DetectReplug(INT iFlags, INT iReplugTime, INT* rtn);
  LONG body_GPKI_GetAttributeCert(BSTR strReader, BSTR strPIN, LONG iFlags, BSTR* strCert);

  // The signing methods' data: sData in the named code page, a file's
  // bytes (0x20, cleared from flags) or decoded base64 (0x2, 0x1000).
  LONG signingData(BSTR sData, BSTR signcodepage, LONG& iFlags, std::string& data) const;
  // The PIN dialog latch: the pad for the next PIN the object asks for
  // (set when it is made and by the methods that ask for the pad), else the
  // password box. The object's own, never the dialog library's.
  bool padNext_ = true;
  // Sets the card layer's process-wide module list for a new object.
  struct CardLayerSetup {
    CardLayerSetup();
  };
  CardLayerSetup cardLayerSetup_;
  ZQXGPKI_Context gpkiContext_;  // the sign session
};

}  // namespace brix::gpki
