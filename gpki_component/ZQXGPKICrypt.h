#pragma once
// The GPKI card layer: every token operation of the GPKI component through a
// vendor PKCS#11 module. It finds and loads the module from its search list,
// opens a session on the token, logs the user in (PIN given or typed into a
// dialog), chooses the signing or the encryption certificate, finds the
// private key with the certificate's CKA_ID, and signs, decrypts, changes the
// PIN or reads the serial number and the slot list.
//
// Two kinds of operation:
//   - one-shot (ZQGPKI_Sign, ZQGPKI_Decrypt, ...): open, work, close;
//   - the sign session: ZQGPKI_SignInit opens it into a ZQXGPKI_Context the
//     caller keeps, any number of ZQGPKI_SignUpdate (or ZQGPKI_SessionSign
//     for other callers, such as the XML signing flows) sign with it, and
//     ZQGPKI_SignFinal closes it.
// One-shot operations never tear down an open sign session: the module stays
// loaded while any context of it is open.
//
// A login is the call's or the sign session's that made it with the PIN it
// was given (or the user typed for it), and every use of the token is a
// short step (TokenStep.h), taken in turn by site, during which nobody is
// waited for: the PIN is asked before the step. A one-shot operation logs
// in, works and logs out within one step; a sign session's login lasts from
// ZQGPKI_SignInit (or ZQGPKI_SignInitLogin) to ZQGPKI_SignFinal, or until it
// has been left unused for kSignSessionIdleMs. Only contexts of the object
// that made a login use it ("already logged in" is success for them alone,
// and flag 0x1000 skips only a login they hold); while it lasts, a
// private-key operation or a login of another object's context answers
// ZQXGPKI_TOKEN_BUSY at once.
//
// Every function answers a status: 0, or a code of the system's ranges
// (5001-5099 crypto library and own, 5902 no PC/SC reader, 9001-9111 token,
// 5070/5909 dialogs, 7718 an operation the token key's type cannot do).
// Results handed out come from the crypto library (ZQXCrypt_Malloc): free
// blobs with ZQXCrypt_FreeBlob and texts with ZQXCrypt_Free.
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"
#include "platform/core/SecretBuffer.h"
#include "token/ZQP11Objects.h"

// Own codes of the layer.
enum : int {
  ZQXGPKI_NO_CERTIFICATE = 5010,   // no suitable certificate on the token
  ZQXGPKI_NO_READER = 5902,        // no PC/SC reader attached
  ZQXGPKI_NO_SESSION_INFO = 9046,  // session state unreadable after a login
  ZQXGPKI_TOKEN_ABSENT = 9056,     // no token (also: module answered "function failed")
  ZQXGPKI_PIN_INCORRECT = 9039,
  ZQXGPKI_PIN_LOCKED = 9043,
  ZQXGPKI_ALREADY_LOGGED_IN = 9062,
  // Another object's sign session holds the token's login (PKCS#11's
  // CKR_USER_ANOTHER_ALREADY_LOGGED_IN): nothing was asked of the token.
  ZQXGPKI_TOKEN_BUSY = 9066,
  ZQXGPKI_TOKEN_LOCK = 5001,       // the token's lock not had within its wait; the token untouched
  ZQXGPKI_KEY_TYPE = 7718,         // the token key's type cannot do this operation
  // The page's PIN was not tried: the person is to type it (PinTries.h).
  // Within the layer only: a page never gets it.
  ZQXGPKI_ASK_THE_PERSON = -5001,
};

// Flag bits the layer reads itself; all others pass on to the dialogs and
// the crypto library.
enum : std::uint32_t {
  ZQXGPKI_FLAG_VALIDITY_END = 0x4,  // certificate choice compares notAfter
  ZQXGPKI_FLAG_VALID_NOW = 0x10,    // signing certificate must be valid now
  ZQXGPKI_FLAG_CERT1_FIRST = 0x80,  // listing tries the "cert1" object first
  ZQXGPKI_FLAG_NO_LOGIN = 0x1000,   // ZQGPKI_SignInit does not log in
};

// Key-usage bits as ZQXCrypt_CertGetKeyUsage reports them.
enum : int {
  ZQXGPKI_KU_DIGITAL_SIGNATURE = 0x80,
  ZQXGPKI_KU_KEY_ENCIPHERMENT = 0x20,
  ZQXGPKI_KU_DATA_ENCIPHERMENT = 0x10,
};

// One token session of the layer: the module, the session, the token's
// certificate objects and the chosen one. Empty when constructed; ended
// (and empty again) by ZQXGPKI_Final or when destroyed.
struct ZQXGPKI_Context {
  ZQXP11Context module;
  ZQXP11Session session;
  ZQXP11Object* objects = nullptr;
  std::int32_t objectCount = 0;
  std::int32_t chosen = -1;  // index in objects; -1 while none is chosen
  // Whose context it is (the object of the call that opened it, else the
  // context itself): contexts of one owner share its login.
  const void* owner = nullptr;

  ZQXGPKI_Context() = default;
  ~ZQXGPKI_Context();
  ZQXGPKI_Context(const ZQXGPKI_Context&) = delete;
  ZQXGPKI_Context& operator=(const ZQXGPKI_Context&) = delete;

  // The chosen certificate object, or null.
  const ZQXP11Object* chosenCertificate() const;
};

// ---- process-wide settings ------------------------------------------------------
// Written within a token step; read by every object's calls.
// Folder put in front of module names (at most 259 characters; null or ""
// clears it).
void ZQXGPKI_SetModuleDir(const char* folder);
// Rebuilds the built-in module search list from the folder: 18 entries,
// folder+name then name for each built-in name.
void ZQXGPKI_InitModuleList();
// Both, for the module folder `folder`, when the list is not built from it
// yet (a new object's set-up).
void ZQXGPKI_UseModuleDir(const char* folder);
// The search list in force on the calling thread (entries as given to the
// loader) and its length: a token choice's while one is in force, else the
// built-in list.
int ZQXGPKI_GetModuleList(const char* const** entries);

// The token a page chose for its own object: the driver it named (at most
// 259 characters; "" keeps the built-in list) and the reader slot it set
// (the slot index used when the module has several slots). While the choice
// lives, token operations of the thread that made it load from
// folder+name then name, and open that slot; without one they use the
// built-in list and slot 0. The object that holds the choice puts it in
// force around each of its calls, so one page's driver or slot never
// changes what another page's calls load or open.
class ZQXGPKI_TokenChoice {
 public:
  ZQXGPKI_TokenChoice(const std::string& driverName, int slotIndex);
  ~ZQXGPKI_TokenChoice();
  ZQXGPKI_TokenChoice(const ZQXGPKI_TokenChoice&) = delete;
  ZQXGPKI_TokenChoice& operator=(const ZQXGPKI_TokenChoice&) = delete;

  const std::vector<std::string>& modules() const { return modules_; }
  const std::vector<const char*>& moduleTexts() const { return moduleTexts_; }
  int slotIndex() const { return slotIndex_; }

 private:
  std::vector<std::string> modules_;
  std::vector<const char*> moduleTexts_;
  int slotIndex_;
  const ZQXGPKI_TokenChoice* previous_;
};

// A PIN for a login and who gave it: the page (its argument) or the person,
// who typed it into the PIN window that names the site. A page's PIN is
// tried only while the token's state lets it be (PinTries.h); the
// person's always is.
struct ZQXGPKI_Pin {
  brix::SecretBuffer text;
  bool typed = false;
};

// ---- session steps ----------------------------------------------------------------
// 0 when at least one PC/SC reader exists, 5902 when none, or the smart-card
// service's own code (0x8010001D when the service is stopped).
int CheckReader();
// Empties ctx, loads the first module of the list that initialises, chooses
// the slot and opens a read-write session: ZQXGPKI_Load, then ZQXGPKI_Open.
int ZQXGPKI_Init(ZQXGPKI_Context* ctx, std::uint32_t flags);
// Empties ctx and loads the first module of the list that initialises.
// Outside of every token step: a load takes the loader's lock, which no
// step may wait for.
int ZQXGPKI_Load(ZQXGPKI_Context* ctx);
// Chooses the slot of ctx's loaded module and opens a read-write session,
// in a token step.
int ZQXGPKI_Open(ZQXGPKI_Context* ctx);
// The PIN of a login: `pin` (the page's) when it is not empty, else asked
// for (the PIN pad when the running call's object asked for it, else
// UI_PasswdDlg (flags, 2)). Never inside a token step.
int ZQXGPKI_GetPin(const char* pin, std::uint32_t flags, ZQXGPKI_Pin& out);
// Logs the user in: the PIN is got first (ZQXGPKI_GetPin), then one token
// step logs in; a page's PIN that the token's state does not let it try is
// asked of the person instead, with nothing held, and the typed one is
// tried in a new step. errorPinCount (may be null) gets the tries left
// after 9039 (|device error & 0xF - 3|), 3 after 9043, else 0. A login that
// contexts of the same owner already hold counts as 0 (no PIN is tried);
// another owner's sign session holding one answers ZQXGPKI_TOKEN_BUSY.
int ZQXGPKI_InitLogin(ZQXGPKI_Context* ctx, const char* pin, std::uint32_t flags, std::int32_t* errorPinCount);
// The same login within the caller's token step, where nobody can be
// asked: ZQXGPKI_ASK_THE_PERSON when `pin` is a page's that may not be
// tried now.
int ZQXGPKI_LoginInStep(ZQXGPKI_Context* ctx, const ZQXGPKI_Pin& pin, std::int32_t* errorPinCount);
// With nothing held: when `pin` is a page's that the token's state does not
// let ctx's login try now, the person is asked for it in its place (a call
// whose login comes later, within another step, asks while it may).
int ZQXGPKI_PinToTry(ZQXGPKI_Context* ctx, std::uint32_t flags, ZQXGPKI_Pin& pin);
// True when a sign session of ctx's owner holds the token's login: the
// owner's private-key calls use it and ask for no PIN.
bool ZQXGPKI_OwnLoginHolds(ZQXGPKI_Context* ctx);
// Logs out when ctx holds the token's login.
void ZQXGPKI_Logout(ZQXGPKI_Context* ctx);
// Releases the objects, logs out (when ctx holds the login), closes the
// session and empties ctx, in a token step; the module is left once the
// thread is outside of every step. 5005 for null.
int ZQXGPKI_Final(ZQXGPKI_Context* ctx, std::uint32_t flags);

// ---- certificates -----------------------------------------------------------------
// All certificate objects (flag 0x80: the "cert1" object alone when it exists).
int ZQXGPKI_ListCerts(ZQXP11Session* session, std::uint32_t flags, ZQXP11Object** objects, std::int32_t* count);
// The signing certificate: "cert1" outright, else the digitalSignature
// certificate with the latest notBefore (0x4: notAfter; 0x10: valid now only).
int ZQXGPKI_GetCertKUSign(ZQXP11Session* session, std::uint32_t flags, std::int32_t* index,
                          ZQXP11Object** objects, std::int32_t* count);
// The encryption certificate: the dataEncipherment certificate with the
// latest notBefore (0x4: notAfter); ties keep the earlier one.
int ZQXGPKI_GetCertKUDecrypt(ZQXP11Session* session, std::uint32_t flags, std::int32_t* index,
                             ZQXP11Object** objects, std::int32_t* count);

// ---- one-shot operations ------------------------------------------------------------
// PEM texts ("CERTIFICATE") of the certificates whose key usage holds every
// bit of flags (0: all), in a new array of blobs: free each blob with
// ZQXCrypt_FreeBlob, then the array with ZQXCrypt_Free.
int ZQGPKI_EnumCerts(std::uint32_t flags, ZQXCryptBlob** blobs, std::int32_t* count);
// PKCS#7 SignedData (ZQXCrypt_Sign flags, hash flag) and raw signature
// (ZQXCrypt_PureSign flag word in hashFlag) as base64 text in *signature.
// A private-key operation inside a sign session of the same object uses
// its login and asks for no PIN (a PIN given is not tried). `pinTyped`: the
// person typed `pin` (the caller asked before any token work).
int ZQGPKI_Sign(const unsigned char* data, int length, const char* pin, std::uint32_t flags,
                std::uint32_t hashFlag, ZQXCryptBlob* signature, bool pinTyped = false);
int ZQGPKI_PureSign(const unsigned char* data, int length, const char* pin, std::uint32_t flags,
                    std::uint32_t hashFlag, ZQXCryptBlob* signature);
// PKCS#7 EnvelopedData (PEM or base64 text) opened with the encryption key.
int ZQGPKI_Decrypt(const char* text, int length, const char* pin, std::uint32_t flags, ZQXCryptBlob* clear);
// Raw RSA (PKCS#1 v1.5) decryption of base64 text into output; outputLength
// holds the capacity on entry and the clear length on return (5003 when the
// buffer is smaller than the key's modulus).
int ZQGPKI_RSADecrypt(const char* text, int length, const char* pin, std::uint32_t flags, unsigned char* output,
                      std::int32_t* outputLength);
// *errorPinCount is written only when a login was tried.
int ZQGPKI_VerifyPIN(const char* pin, std::uint32_t flags, std::int32_t* errorPinCount);
// The old PIN is the page's: asked of the person when the token's state
// does not let it be tried.
int ZQGPKI_ChangePIN(const char* oldPin, const char* newPin, std::uint32_t flags);
// Serial number without trailing 00/blank/FF bytes, no terminator added;
// output holds at least 17 zero-filled bytes.
int ZQGPKI_GetSerialNumber(char* output);
// Slot count and, when descriptions is not null, the slot descriptions as a
// multi-string (texts ended by NUL, one more NUL at the end) freed with
// ZQXCrypt_Free.
int ZQGPKI_GetSlotList(char** descriptions, std::int32_t* count);
// The GPKI certificate type of the signing certificate.
int ZQGPKI_DetectCard(std::uint32_t flags, std::int32_t* cardType);

// ---- the sign session ------------------------------------------------------------------
int ZQGPKI_SignInit(ZQXGPKI_Context* ctx, const char* pin, std::uint32_t flags);
int ZQGPKI_SignInitLogin(ZQXGPKI_Context* ctx, const char* pin, std::uint32_t flags);
// PKCS#7 SignedData in the session, as ZQGPKI_Sign.
int ZQGPKI_SignUpdate(ZQXGPKI_Context* ctx, const unsigned char* data, int length, std::uint32_t flags,
                      std::uint32_t hashFlag, ZQXCryptBlob* signature);
// Raw signature in the session for other signing flows (the XML signature
// callbacks): flags is the ZQXCrypt_PureSign flag word (digest code in bits
// 0-3, 0x10000 hash the data first, 0x20000 no DigestInfo); *signature gets
// the signature bytes (not text) as ZQXCrypt_PureSign makes them: PKCS#1
// v1.5 for RSA keys, the ECDSA signature for EC keys. Callers check the key
// type (ZQGPKI_SessionKeyType) before promising an algorithm.
int ZQGPKI_SessionSign(ZQXGPKI_Context* ctx, const unsigned char* data, int length, std::uint32_t flags,
                       ZQXCryptBlob* signature);
// The session's chosen certificate and its private key as crypto-library
// handles whose private operations run in the session (the XML signing
// flows); both belong to the caller (ZQXCrypt_FreeHandle). The key's
// operations run within a token step of the caller, the one that made it.
int ZQGPKI_SessionKeys(ZQXGPKI_Context* ctx, std::uint32_t flags, ZQXCryptHandle** certificate,
                       ZQXCryptHandle** key);
// ZQXP11_KEY_RSA or ZQXP11_KEY_EC: the type of the session's signing key.
int ZQGPKI_SessionKeyType(ZQXGPKI_Context* ctx, std::uint32_t* keyType);
// The session's chosen certificate as a crypto-library handle of the
// caller's (ZQXCrypt_FreeHandle); the token is not used.
int ZQGPKI_SessionCertificate(ZQXGPKI_Context* ctx, ZQXCryptHandle** certificate);
// PEM of the session's chosen certificate in a new text (ZQXCrypt_Free).
int ZQGPKI_GetCachedCert(ZQXGPKI_Context* ctx, char** pem);
int ZQGPKI_SignFinal(ZQXGPKI_Context* ctx, std::uint32_t flags);
