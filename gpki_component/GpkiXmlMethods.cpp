// The XML methods of the GPKI class: an enveloped signature template in a
// document given as text, as base64 of its bytes or as a file is brought
// into the 8-bit code page its prolog declares, stripped of its DOCTYPE,
// filled by the card layer's XML flows, given its DOCTYPE back and returned
// as text, as base64 or in a file.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQCryptCoder.h"
#include "gpki_component/GpkiObject.h"
#include "gpki_component/GpkiPageFiles.h"
#include "gpki_component/GpkiXmlCost.h"
#include "gpki_component/GpkiXmlFlows.h"
#include "platform/codepage/CodePage.h"
#include "platform/core/PageFiles.h"
#include "platform/core/ServiceSettings.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "support/ZQConvert.h"
#include "support/ZQLog.h"
#include "token/ZQXCAPI.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigText.h"

namespace brix::gpki {
namespace {

constexpr LONG kNoMemory = 5002;
constexpr LONG kUnknownEncoding = 5090;

// Owners of the buffers of one call.
struct MallocText {
  char* p = nullptr;
  ~MallocText() { std::free(p); }
};
struct EngineText {
  char* p = nullptr;
  ~EngineText() { XMLDSig_Free(&p); }
};
struct CryptBlob {
  ZQXCryptBlob b{0, nullptr};
  ~CryptBlob() { ZQXCrypt_FreeBlob(&b); }
};

// A wide argument as UTF-8 (paths, Ids, base64); false when it is missing.
bool utf8Arg(BSTR in, std::string& out) {
  out = in != nullptr ? utf16ToUtf8(std::u16string_view(in, ole::SysStringLen(in))) : std::string();
  return !out.empty();
}

// The document text as 8-bit bytes in the code page its prolog declares;
// a character the page cannot hold fails it.
LONG textInput(BSTR xml, std::string& bytes, int& codePage) {
  if (xml == nullptr || ole::SysStringLen(xml) == 0) return kStatusMissingArgument;
  codePage = ZQGPKI_GetXMLEncodingW(xml);
  if (codePage == -1) return kUnknownEncoding;
  auto converted = codepage::fromUtf16(codePage, std::u16string_view(xml, ole::SysStringLen(xml)),
                                       codepage::Mode::Strict);
  if (!converted || converted->empty()) return kNoMemory;
  bytes = std::move(*converted);
  return kStatusOk;
}

LONG base64Input(BSTR xml, std::string& bytes, int& codePage) {
  std::string text;
  if (!utf8Arg(xml, text)) return kStatusMissingArgument;
  CryptBlob decoded;
  if (const int rc = ZQXCrypt_Decode(text.c_str(), static_cast<int>(text.size()), &decoded.b, nullptr); rc != 0)
    return rc;
  bytes.assign(reinterpret_cast<const char*>(decoded.b.bytes), static_cast<std::size_t>(decoded.b.length));
  codePage = ZQGPKI_GetXMLEncoding(bytes.c_str());
  return codePage == -1 ? kUnknownEncoding : kStatusOk;
}

// The methods whose "bstrXML" is base64 of the document's bytes; in the
// others it is the document's text.
constexpr const char* kBase64XmlMethods[] = {"GPKI_XMLSignTemplateDigest", "GPKI_XMLSignTemplateDigestUpdate",
                                             "GPKI_XMLSignTemplateDigest2File"};

bool takesBase64(const char* method) {
  for (const char* name : kBase64XmlMethods)
    if (std::strcmp(name, method) == 0) return true;
  return false;
}

}  // namespace

void GpkiObject::pickXmlArg(const component::Method& m, std::size_t i, const BSTR& arg, BSTR& xml) {
  if (i < m.paramCount && std::strcmp(m.params[i].name, "bstrXML") == 0) xml = arg;
}

GpkiObject::Admission GpkiObject::admitXml(const component::Method& m, BSTR xml) const {
  // The document as the method will hold it; what it cannot make of the
  // argument the method itself answers.
  auto doc = std::make_unique<AdmittedXml>();
  doc->xml = xml;
  doc->base64 = takesBase64(m.name);
  if ((doc->base64 ? base64Input(xml, doc->bytes, doc->codePage) : textInput(xml, doc->bytes, doc->codePage)) !=
      kStatusOk)
    return {};
  const LONG rc = xmlDocumentCost(doc->bytes);
  if (rc != kStatusOk) return {rc, nullptr};
  return {kStatusOk, std::move(doc)};
}

LONG GpkiObject::xmlInput(const XmlCall& call, std::string& bytes, int& codePage) {
  if (call.input != XmlInput::File && admitted_ != nullptr && admitted_->xml == call.xml &&
      admitted_->base64 == (call.input == XmlInput::Base64)) {
    bytes = std::move(admitted_->bytes);
    codePage = admitted_->codePage;
    admitted_ = nullptr;
    return kStatusOk;
  }
  switch (call.input) {
    case XmlInput::Text: return textInput(call.xml, bytes, codePage);
    case XmlInput::Base64: return base64Input(call.xml, bytes, codePage);
    case XmlInput::File: break;
  }
  // The page names the file: a page file.
  if (call.xml == nullptr || ole::SysStringLen(call.xml) == 0) return kStatusMissingArgument;
  unsigned char* data = nullptr;
  int length = 0;
  // A file is only seen here, once the gate is open; its size is checked
  // before it is read, its text before any parse.
  if (const int rc = readPageFile(call.xml, false, &data, &length, settings::requestBodyLimit(), kXmlTooCostly);
      rc != 0)
    return rc;
  bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  ZQXCAPI_Free(data);
  if (const LONG rc = xmlDocumentCost(bytes); rc != kStatusOk) return rc;
  std::string path;
  utf8Arg(call.xml, path);
  if (const LONG rc = refDirs_.addFileFolder(folderOfPath(path)); rc != kStatusOk) return rc;
  codePage = ZQGPKI_GetXMLEncoding(bytes.c_str());
  return codePage == -1 ? kUnknownEncoding : kStatusOk;
}

LONG GpkiObject::xmlRunFlow(const XmlCall& call, const char* signId, const char* text, std::string& pin,
                            char** result) {
  const auto flags = static_cast<std::uint32_t>(call.flags);
  // References are looked up only in folders that page files may be in.
  std::vector<char*> folders;
  for (char* folder : refDirs_.pointers()) {
    if (folder[0] == '\0') continue;
    if (pagefiles::folderAllowed(folder))
      folders.push_back(folder);
    else
      ZQLOG(ZQLOG_ERROR, "reference folder refused (outside the page file folders): %s", folder);
  }
  const int count = static_cast<int>(folders.size());
  switch (call.flow) {
    case XmlFlow::Sign:
      return ZQGPKI_XMLSignTemplate(*xmlKeys_, signId, text, pin.c_str(), flags, count, folders.data(), result);
    case XmlFlow::SignUpdate:
      return ZQGPKI_XMLSignTemplateUpdate(*xmlKeys_, signId, text, flags, count, folders.data(), result);
    case XmlFlow::Calc:
      return ZQGPKI_XMLCalcTemplateDigest(signId, text, count, folders.data(), result);
    case XmlFlow::SignDigest:
      return ZQGPKI_XMLSignTemplateDigest(*xmlKeys_, signId, text, pin.c_str(), flags, result);
    case XmlFlow::SignDigestUpdate:
      return ZQGPKI_XMLSignTemplateDigestUpdate(*xmlKeys_, signId, text, flags, result);
  }
  return kStatusFailed;
}

LONG GpkiObject::xmlMethod(const XmlCall& call) {
  if (call.outText != nullptr) *call.outText = nullptr;
  std::string signId;
  if (!utf8Arg(call.signId, signId)) return kStatusMissingArgument;
  if (call.output == XmlOutput::File && (call.outPath == nullptr || ole::SysStringLen(call.outPath) == 0))
    return kStatusMissingArgument;

  std::string bytes;
  int codePage = 65001;
  if (const LONG rc = xmlInput(call, bytes, codePage); rc != kStatusOk) return rc;

  // The engine gets the text without its DOCTYPE; a text that has none and
  // nothing before its prolog is handed on as it is.
  const bool doctype = xmldsig::takesDoctype(bytes);
  const std::size_t prolog = bytes.find("<?xml ");
  MallocText stripped;
  if (doctype || (prolog != 0 && prolog != std::string::npos)) {
    if (const int rc = XMLDSig_StripDoctype(bytes.data(), static_cast<int>(bytes.size()), &stripped.p); rc != 0)
      return rc;
  }
  const char* text = stripped.p != nullptr ? stripped.p : bytes.c_str();
  // The output file is made ready before the PIN is asked: a refused one
  // costs no dialog.
  PageOutput output;
  if (call.output == XmlOutput::File) {
    std::string path;
    if (!utf8Arg(call.outPath, path)) return kStatusMissingArgument;
    if (const LONG rc = output.prepare(path); rc != kStatusOk) return rc;
  }
  std::string pin;
  if (call.pin != nullptr) argText(call.pin, pin);
  EngineText filled;
  const LONG rc = xmlRunFlow(call, signId.c_str(), text, pin, &filled.p);
  secureZero(pin.data(), pin.size());
  if (rc != kStatusOk) return rc;

  // A DOCTYPE taken out is put back; otherwise the signed text is the
  // result as it stands.
  MallocText restored;
  if (doctype) {
    if (const int r = XMLDSig_RestoreDoctype(bytes.data(), static_cast<int>(bytes.size()), filled.p, &restored.p);
        r != 0)
      return r;
  }
  const std::string_view out(restored.p != nullptr ? restored.p : filled.p);

  switch (call.output) {
    case XmlOutput::File:
      return output.write(out.data(), out.size());
    case XmlOutput::Base64: {
      CryptBlob text;
      const int r = ZQXCrypt_Encode(reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()),
                                    &text.b, nullptr);
      if (r != 0) return r;
      if (call.outText != nullptr)
        *call.outText = ZQMultiByteToBSTR(65001, reinterpret_cast<const char*>(text.b.bytes), text.b.length);
      return kStatusOk;
    }
    case XmlOutput::Text:
      break;
  }
  if (call.outText != nullptr) {
    *call.outText = ZQMultiByteToBSTR(codePage, out.data(), static_cast<int>(out.size()));
    if (*call.outText == nullptr) return kNoMemory;
  }
  return kStatusOk;
}

// ---- the methods --------------------------------------------------------------

LONG GpkiObject::body_GPKI_XMLSignTemplate(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                           BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::Text, bstrXML, XmlFlow::Sign, bstrSignId, bstrPIN, iFlags, XmlOutput::Text, nullptr,
                    pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLSignTemplateUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                                 BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::Text, bstrXML, XmlFlow::SignUpdate, bstrSignId, nullptr, iFlags, XmlOutput::Text,
                    nullptr, pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLCalcTemplateDigest(BSTR bstrXML, BSTR bstrSignId, BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::Text, bstrXML, XmlFlow::Calc, bstrSignId, nullptr, 0, XmlOutput::Base64, nullptr,
                    pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLSignTemplateFile(BSTR bstrPIN, BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags,
                                               BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::File, bstrXMLFilePath, XmlFlow::Sign, bstrSignId, bstrPIN, iFlags, XmlOutput::Text,
                    nullptr, pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLSignTemplateFileUpdate(BSTR bstrXMLFilePath, BSTR bstrSignId, LONG iFlags,
                                                     BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::File, bstrXMLFilePath, XmlFlow::SignUpdate, bstrSignId, nullptr, iFlags,
                    XmlOutput::Text, nullptr, pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLCalcTemplateFileDigest(BSTR bstrXMLFilePath, BSTR bstrSignId,
                                                     BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::File, bstrXMLFilePath, XmlFlow::Calc, bstrSignId, nullptr, 0, XmlOutput::Base64,
                    nullptr, pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLSignTemplateFile2File(BSTR bstrPIN, BSTR bstrInXMLFilePath, BSTR bstrOutXMLFilePath,
                                                    BSTR bstrSignId, LONG iFlags, INT*) {
  return xmlMethod({XmlInput::File, bstrInXMLFilePath, XmlFlow::Sign, bstrSignId, bstrPIN, iFlags,
                    XmlOutput::File, bstrOutXMLFilePath, nullptr});
}

LONG GpkiObject::body_GPKI_XMLSignTemplateDigest(BSTR bstrPIN, BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                                 BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::Base64, bstrXML, XmlFlow::SignDigest, bstrSignId, bstrPIN, iFlags, XmlOutput::Text,
                    nullptr, pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLSignTemplateDigestUpdate(BSTR bstrXML, BSTR bstrSignId, LONG iFlags,
                                                       BSTR* pbstrXMLSignature) {
  return xmlMethod({XmlInput::Base64, bstrXML, XmlFlow::SignDigestUpdate, bstrSignId, nullptr, iFlags,
                    XmlOutput::Text, nullptr, pbstrXMLSignature});
}

LONG GpkiObject::body_GPKI_XMLSignTemplateDigest2File(BSTR bstrPIN, BSTR bstrXML, BSTR bstrOutXMLFilePath,
                                                      BSTR bstrSignId, LONG iFlags, INT*) {
  return xmlMethod({XmlInput::Base64, bstrXML, XmlFlow::SignDigest, bstrSignId, bstrPIN, iFlags, XmlOutput::File,
                    bstrOutXMLFilePath, nullptr});
}

LONG GpkiObject::body_SetXMLReferenceDirs(BSTR bstrMultiRefDir) {
  std::string text;
  if (!utf8Arg(bstrMultiRefDir, text)) return kStatusMissingArgument;
  return refDirs_.set(text);
}

}  // namespace brix::gpki
