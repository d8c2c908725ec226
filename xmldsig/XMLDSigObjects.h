#pragma once
// Creators, getters and release of the engine objects. A creator copies
// its texts, takes one reference on every listed child and hands out the
// new object with count 1; a getter lends the fields (no copy, no reference)
// in its own output order. Any getter output may be null.
#include "xmldsig/XMLDSigTypes.h"

extern "C" {

// A zero-filled object of `type` (1 to 17) with count 1; 5002 otherwise.
int XMLDSig_AllocObject(int type, XMLDSig_Object** out);
// Drops one reference; at 0 frees texts, releases children and the DOM
// node context, then the object. Null: 0. A type outside 1 to 17: 5006,
// nothing touched.
int XMLDSig_Release(XMLDSig_Object* object);

int XMLDSig_NewTransform(int algorithm, const char* text, XMLDSig_Transform** out);
int XMLDSig_GetTransform(XMLDSig_Transform* t, int* algorithm, char** text);

int XMLDSig_NewReference(const char* id, int refType, const char* uri, int digestMethod, int transformCount,
                         XMLDSig_Transform* const* transforms, XMLDSig_Reference** out);
int XMLDSig_GetReference(XMLDSig_Reference* r, char** id, int* refType, int* digestMethod, char** digestValue,
                         char** uri, int* transformCount, XMLDSig_Transform*** transforms);

int XMLDSig_NewManifest(const char* id, int referenceCount, XMLDSig_Reference* const* references,
                        XMLDSig_Manifest** out);
int XMLDSig_GetManifest(XMLDSig_Manifest* m, char** id, int* referenceCount, XMLDSig_Reference*** references);

int XMLDSig_NewSignatureProperty(const char* id, const char* target, const char* content,
                                 XMLDSig_SignatureProperty** out);
int XMLDSig_GetSignatureProperty(XMLDSig_SignatureProperty* p, char** id, char** target, char** content);

int XMLDSig_NewSignatureProperties(const char* id, int propertyCount, XMLDSig_SignatureProperty* const* properties,
                                   XMLDSig_SignatureProperties** out);
int XMLDSig_GetSignatureProperties(XMLDSig_SignatureProperties* p, char** id, int* propertyCount,
                                   XMLDSig_SignatureProperty*** properties);

int XMLDSig_NewKeyInfo(const char* id, int keyNameCount, XMLDSig_KeyName* const* keyNames, int keyValueCount,
                       XMLDSig_KeyValue* const* keyValues, int retrievalMethodCount,
                       XMLDSig_RetrievalMethod* const* retrievalMethods, int x509DataCount,
                       XMLDSig_X509Data* const* x509Data, XMLDSig_KeyInfo** out);
int XMLDSig_GetKeyInfo(XMLDSig_KeyInfo* k, char** id, int* keyNameCount, XMLDSig_KeyName*** keyNames,
                       int* keyValueCount, XMLDSig_KeyValue*** keyValues, int* retrievalMethodCount,
                       XMLDSig_RetrievalMethod*** retrievalMethods, int* x509DataCount, XMLDSig_X509Data*** x509Data);

int XMLDSig_NewKeyName(const char* name, XMLDSig_KeyName** out);
int XMLDSig_GetKeyName(XMLDSig_KeyName* k, char** name);

int XMLDSig_NewRetrievalMethod(const char* uri, int retrievalType, int transformCount,
                               XMLDSig_Transform* const* transforms, XMLDSig_RetrievalMethod** out);
int XMLDSig_GetRetrievalMethod(XMLDSig_RetrievalMethod* r, char** uri, int* retrievalType, int* transformCount,
                               XMLDSig_Transform*** transforms);

int XMLDSig_NewKeyValue(int rsaKeyValueCount, XMLDSig_RSAKeyValue* const* rsaKeyValues, XMLDSig_KeyValue** out);
int XMLDSig_GetKeyValue(XMLDSig_KeyValue* k, int* rsaKeyValueCount, XMLDSig_RSAKeyValue*** rsaKeyValues);

int XMLDSig_NewRSAKeyValue(const char* modulus, const char* exponent, XMLDSig_RSAKeyValue** out);
int XMLDSig_GetRSAKeyValue(XMLDSig_RSAKeyValue* k, char** modulus, char** exponent);

int XMLDSig_NewX509Data(int issuerSerialCount, XMLDSig_X509IssuerSerial* const* issuerSerials, int itemCount,
                        XMLDSig_X509Item* const* items, XMLDSig_X509Data** out);
int XMLDSig_GetX509Data(XMLDSig_X509Data* d, int* issuerSerialCount, XMLDSig_X509IssuerSerial*** issuerSerials,
                        int* itemCount, XMLDSig_X509Item*** items);

int XMLDSig_NewX509IssuerSerial(const char* issuerName, const char* serialNumber, XMLDSig_X509IssuerSerial** out);
int XMLDSig_GetX509IssuerSerial(XMLDSig_X509IssuerSerial* s, char** issuerName, char** serialNumber);

int XMLDSig_NewX509Item(int kind, const char* text, XMLDSig_X509Item** out);
int XMLDSig_GetX509Item(XMLDSig_X509Item* i, int* kind, char** text);

int XMLDSig_NewDsObject(const char* id, const char* content, int propertiesCount,
                        XMLDSig_SignatureProperties* const* properties, int manifestCount,
                        XMLDSig_Manifest* const* manifests, XMLDSig_DsObject** out);
int XMLDSig_GetDsObject(XMLDSig_DsObject* o, char** id, int* propertiesCount,
                        XMLDSig_SignatureProperties*** properties, int* manifestCount, XMLDSig_Manifest*** manifests,
                        char** content);

int XMLDSig_NewSignature(const char* id, int c14nMethod, int signatureMethod, int referenceCount,
                         XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                         XMLDSig_DsObject* const* objects, int referenceContextCount,
                         XMLDSig_ReferenceContext* const* referenceContexts, const XMLDSig_CryptoCallbacks* callbacks,
                         XMLDSig_Signature** out);
// With XMLDSig_FlagMark in flags the (valid) Signature is marked.
int XMLDSig_GetSignature(XMLDSig_Signature* s, int flags, char** id, int* c14nMethod, int* signatureMethod,
                         char** signatureValue, int* referenceCount, XMLDSig_Reference*** references,
                         XMLDSig_KeyInfo** keyInfo, int* objectCount, XMLDSig_DsObject*** objects);

// The folder array is borrowed, and kept only when given with a count > 0.
int XMLDSig_NewReferenceContext(int kind, const char* baseUri, const char* documentText, int folderCount,
                                char** folders, XMLDSig_ReferenceContext** out);
// The same over the caller's document text, not a copy: the caller keeps it
// alive and unchanged until the context (and every Signature holding it) is
// released.
int XMLDSig_NewReferenceContextOver(int kind, const char* baseUri, const char* documentText, int folderCount,
                                    char** folders, XMLDSig_ReferenceContext** out);

// The Signature's result document text (owned by the Signature).
int XMLDSig_Serialize(XMLDSig_Signature* s, char** text);

}  // extern "C"
