#pragma once
// The engine objects: small reference-counted records describing an XML
// signature (W3C XML-Signature Syntax and Processing). Every record starts
// with XMLDSig_Object; texts are NUL-terminated engine buffers (XMLDSig_Alloc),
// a list is a count and an array of counted references.
#include <cstdint>

extern "C" {

enum XMLDSig_ObjectType : int32_t {
  XMLDSig_TypeTransform = 1,
  XMLDSig_TypeReference = 2,
  XMLDSig_TypeManifest = 3,
  XMLDSig_TypeSignatureProperty = 4,
  XMLDSig_TypeSignatureProperties = 5,
  XMLDSig_TypeKeyInfo = 6,
  XMLDSig_TypeKeyName = 7,
  XMLDSig_TypeRetrievalMethod = 8,
  XMLDSig_TypeKeyValue = 9,
  XMLDSig_TypeRSAKeyValue = 10,
  XMLDSig_TypeX509Data = 11,
  XMLDSig_TypeX509IssuerSerial = 12,
  XMLDSig_TypeX509Item = 13,
  XMLDSig_TypeDsObject = 14,
  XMLDSig_TypeSignature = 15,
  XMLDSig_TypeReferenceContext = 16,
  XMLDSig_TypeDocument = 17,
  XMLDSig_TypeDOMContext = 101,
  XMLDSig_TypeNodeRef = 102,
};

// The caller's flag that marks a Document or Signature (stored-digest mode).
inline constexpr int32_t XMLDSig_FlagMark = 0x8000000;

struct XMLDSig_Object {
  int32_t refCount;
  int32_t type;
  // The DOM context or node reference the object was read from or written
  // to (one reference held); null for objects that live only in memory.
  XMLDSig_Object* domContext;
  uint8_t mark;
};

struct XMLDSig_Transform : XMLDSig_Object {
  int32_t algorithm;  // 21, 51, 52, 61, 62, 63
  char* text;         // XPath expression or XSLT style sheet (62, 63)
};

struct XMLDSig_Reference : XMLDSig_Object {
  char* id;
  int32_t refType;  // 0 none, 1 Manifest, 2 Object
  char* uri;        // null = no URI attribute
  int32_t digestMethod;
  char* digestValue;  // base64; null until digested or read
  int32_t transformCount;
  XMLDSig_Transform** transforms;
};

struct XMLDSig_Manifest : XMLDSig_Object {
  char* id;
  int32_t referenceCount;
  XMLDSig_Reference** references;
};

struct XMLDSig_SignatureProperty : XMLDSig_Object {
  char* id;
  char* target;
  char* content;
};

struct XMLDSig_SignatureProperties : XMLDSig_Object {
  char* id;
  int32_t propertyCount;
  XMLDSig_SignatureProperty** properties;
};

struct XMLDSig_KeyName : XMLDSig_Object {
  char* name;
};

struct XMLDSig_RSAKeyValue : XMLDSig_Object {
  char* modulus;   // base64
  char* exponent;  // base64
};

struct XMLDSig_KeyValue : XMLDSig_Object {
  int32_t rsaKeyValueCount;
  XMLDSig_RSAKeyValue** rsaKeyValues;
};

struct XMLDSig_RetrievalMethod : XMLDSig_Object {
  char* uri;
  int32_t retrievalType;  // 100 none, 101-106
  int32_t transformCount;
  XMLDSig_Transform** transforms;
};

struct XMLDSig_X509IssuerSerial : XMLDSig_Object {
  char* issuerName;
  char* serialNumber;
};

struct XMLDSig_X509Item : XMLDSig_Object {
  int32_t kind;  // 111 SKI, 112 SubjectName, 113 Certificate, 114 CRL
  char* text;
};

struct XMLDSig_X509Data : XMLDSig_Object {
  int32_t issuerSerialCount;
  XMLDSig_X509IssuerSerial** issuerSerials;
  int32_t itemCount;
  XMLDSig_X509Item** items;
};

struct XMLDSig_KeyInfo : XMLDSig_Object {
  char* id;
  int32_t keyNameCount;
  XMLDSig_KeyName** keyNames;
  int32_t keyValueCount;
  XMLDSig_KeyValue** keyValues;
  int32_t retrievalMethodCount;
  XMLDSig_RetrievalMethod** retrievalMethods;
  int32_t x509DataCount;
  XMLDSig_X509Data** x509Data;
};

struct XMLDSig_DsObject : XMLDSig_Object {
  char* id;
  char* content;
  int32_t propertiesCount;
  XMLDSig_SignatureProperties** properties;
  int32_t manifestCount;
  XMLDSig_Manifest** manifests;
};

// Every entry that takes data is called as (algorithm id, length, data,
// out length, out buffer) and answers 0 or a result code, which the engine
// passes on. Buffers returned by digest and sign go back through free.
struct XMLDSig_CryptoCallbacks {
  void (*free)(void* buffer);
  int (*digest)(int digestId, int length, const unsigned char* data, int* outLength, unsigned char** out);
  int (*sign)(int signatureId, int length, const unsigned char* data, int* outLength, unsigned char** out);
  int (*verify)(int signatureId, int length, const unsigned char* data, int signatureLength,
                const unsigned char* signature);
};

struct XMLDSig_ReferenceContext : XMLDSig_Object {
  int32_t kind;  // 0 local, 3 fetch over HTTP first
  char* baseUri;
  char* documentText;
  int32_t documentBorrowed;  // documentText is the creator's, kept alive by it and never freed here
  char* resolvedText;  // filled by URI resolution; null at creation
  int32_t folderCount;
  char** folders;  // borrowed: the caller keeps the array and its texts alive
};

struct XMLDSig_Signature : XMLDSig_Object {
  char* id;
  int32_t c14nMethod;  // 51 or 52
  char* signatureValue;
  char* resultText;  // the result document text
  int32_t signatureMethod;
  int32_t referenceCount;
  XMLDSig_Reference** references;  // the SignedInfo references
  XMLDSig_KeyInfo* keyInfo;        // may be null
  int32_t objectCount;
  XMLDSig_DsObject** objects;
  int32_t referenceContextCount;
  XMLDSig_ReferenceContext** referenceContexts;
  const XMLDSig_CryptoCallbacks* callbacks;  // borrowed
};

// Nothing beyond the header: its DOM context is the document's.
struct XMLDSig_Document : XMLDSig_Object {};

}  // extern "C"
