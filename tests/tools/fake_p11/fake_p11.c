/* A tiny PKCS#11 module for failure paths. Each function answers the value
 * configured for it with fake_p11_set_rv() (CKR_OK by default), counts its
 * calls, and otherwise behaves like a one-PIN token:
 *   slots 10, 11, ... (fake_p11_set_slots), user PIN "1234";
 *   token label all blanks, serial "1234" and twelve blanks,
 *   utcTime "2026121109050300".
 * Built without C_SignUpdate when FAKE_NO_SIGN_UPDATE is defined. */
#include <p11-kit/pkcs11.h>

#include <string.h>

/* The names array, answers and calls share one index per function; unused slots after the last
   name stay NULL, and that NULL ends the search in indexOf. */
#define MAX_FUNCS 16

static const char *names[MAX_FUNCS] = {
    "C_Initialize", "C_Finalize", "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo",
    "C_OpenSession", "C_CloseSession", "C_GetSessionInfo", "C_Login", "C_Logout",
    "C_SetPIN", "C_GetFunctionList",
};
/* Zero is CKR_OK, so every function succeeds until fake_p11_set_rv picks another answer;
   fake_p11_reset brings all of them back to zero. */
static CK_RV answers[MAX_FUNCS];
static int calls[MAX_FUNCS];
static unsigned long slotCount = 2;
/* A successful C_Login sets this, and a successful C_Logout clears it. C_CloseSession clears it
   before taking its configured answer, so it clears even on failure. C_GetSessionInfo reports it
   as the session state. */
static int loggedIn;
/* C_SetPIN rewrites this buffer, so a later test sees the changed PIN until fake_p11_reset copies
   "1234" back. */
static char pin[64] = "1234";

/* Linear search by name, answering -1 for an unknown name; fake_p11_set_rv then does nothing and
   fake_p11_calls answers -1. */
static int indexOf(const char *name) {
  for (int i = 0; i < MAX_FUNCS && names[i] != NULL; ++i) {
    if (strcmp(names[i], name) == 0) return i;
  }
  return -1;
}

/* Counts the call and gives the configured answer. */
static CK_RV enter(const char *name) {
  const int i = indexOf(name);
  /* An unknown name is not counted and always fails with CKR_GENERAL_ERROR. */
  if (i < 0) return CKR_GENERAL_ERROR;
  ++calls[i];
  return answers[i];
}

void fake_p11_set_rv(const char *name, unsigned long rv) {
  const int i = indexOf(name);
  if (i >= 0) answers[i] = rv;
}
void fake_p11_set_slots(unsigned long n) { slotCount = n; }
int fake_p11_calls(const char *name) {
  const int i = indexOf(name);
  return i >= 0 ? calls[i] : -1;
}
void fake_p11_reset(void) {
  memset(answers, 0, sizeof answers);
  memset(calls, 0, sizeof calls);
  slotCount = 2;
  loggedIn = 0;
  strcpy(pin, "1234");
}

/* Fills a fixed-width field with blanks, then copies the text over its start, cut to the field's
   size. For example, "Fake" in the 16-byte model field gives four letters and twelve blanks, and
   "" in the label gives only blanks. */
static void pad(unsigned char *field, size_t size, const char *text) {
  memset(field, ' ', size);
  memcpy(field, text, strlen(text) < size ? strlen(text) : size);
}

static CK_RV fInitialize(void *args) { (void)args; return enter("C_Initialize"); }
static CK_RV fFinalize(void *reserved) { (void)reserved; return enter("C_Finalize"); }

static CK_RV fGetSlotList(CK_BBOOL present, CK_SLOT_ID *list, CK_ULONG *count) {
  (void)present;
  const CK_RV rv = enter("C_GetSlotList");
  if (rv != CKR_OK) return rv;
  if (list != NULL) {
    /* The usual two-call size query: with a NULL list only *count is set. With a list shorter than
       slotCount, the call fails and leaves *count as it was. With slotCount 2, the list gets IDs
       10 and 11. */
    if (*count < slotCount) return CKR_BUFFER_TOO_SMALL;
    for (unsigned long i = 0; i < slotCount; ++i) list[i] = 10 + i;
  }
  *count = slotCount;
  return CKR_OK;
}

static CK_RV fGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO *info) {
  const CK_RV rv = enter("C_GetSlotInfo");
  if (rv != CKR_OK) return rv;
  memset(info, 0, sizeof *info);
  /* Slot 10 is described as reader 0; any other ID, valid or not, is described as reader 1. */
  pad(info->slotDescription, sizeof info->slotDescription, slot == 10 ? "Fake reader 0" : "Fake reader 1");
  pad(info->manufacturerID, sizeof info->manufacturerID, "Brix test");
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

static CK_RV fGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO *info) {
  (void)slot;
  const CK_RV rv = enter("C_GetTokenInfo");
  if (rv != CKR_OK) return rv;
  memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, "");
  pad(info->manufacturerID, sizeof info->manufacturerID, "Brix test");
  pad(info->model, sizeof info->model, "Fake");
  pad(info->serialNumber, sizeof info->serialNumber, "1234");
  memcpy(info->utcTime, "2026121109050300", 16);
  return CKR_OK;
}

static CK_RV fOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void *app, CK_NOTIFY notify, CK_SESSION_HANDLE *s) {
  (void)slot; (void)flags; (void)app; (void)notify;
  const CK_RV rv = enter("C_OpenSession");
  /* Every session gets handle 77, and *s stays untouched when the configured answer is a failure. */
  if (rv == CKR_OK) *s = 77;
  return rv;
}
static CK_RV fCloseSession(CK_SESSION_HANDLE s) { (void)s; loggedIn = 0; return enter("C_CloseSession"); }

static CK_RV fGetSessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO *info) {
  (void)s;
  const CK_RV rv = enter("C_GetSessionInfo");
  if (rv != CKR_OK) return rv;
  memset(info, 0, sizeof *info);
  info->slotID = 10;
  info->state = loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  return CKR_OK;
}

static CK_RV fLogin(CK_SESSION_HANDLE s, CK_USER_TYPE user, unsigned char *p, CK_ULONG len) {
  (void)s; (void)user;
  const CK_RV rv = enter("C_Login");
  if (rv != CKR_OK) return rv;
  /* The PIN must match in both length and bytes. The user type is not checked, so any user type
     logs in with this PIN. */
  if (len != strlen(pin) || memcmp(p, pin, len) != 0) return CKR_PIN_INCORRECT;
  loggedIn = 1;
  return CKR_OK;
}
static CK_RV fLogout(CK_SESSION_HANDLE s) {
  (void)s;
  const CK_RV rv = enter("C_Logout");
  if (rv == CKR_OK) loggedIn = 0;
  return rv;
}
static CK_RV fSetPIN(CK_SESSION_HANDLE s, unsigned char *oldPin, CK_ULONG oldLen, unsigned char *newPin,
                     CK_ULONG newLen) {
  (void)s;
  const CK_RV rv = enter("C_SetPIN");
  if (rv != CKR_OK) return rv;
  if (oldLen != strlen(pin) || memcmp(oldPin, pin, oldLen) != 0) return CKR_PIN_INCORRECT;
  /* The new PIN must leave room for the closing zero, so at most 63 bytes fit. This check runs
     only after the old PIN matched. */
  if (newLen >= sizeof pin) return CKR_PIN_LEN_RANGE;
  memcpy(pin, newPin, newLen);
  pin[newLen] = 0;
  return CKR_OK;
}

/* Entry points this module leaves out stay NULL in the list. */
static CK_FUNCTION_LIST functionList = {
    .version = {2, 20},
    .C_Initialize = fInitialize,
    .C_Finalize = fFinalize,
    .C_GetSlotList = fGetSlotList,
    .C_GetSlotInfo = fGetSlotInfo,
    .C_GetTokenInfo = fGetTokenInfo,
    .C_OpenSession = fOpenSession,
    .C_CloseSession = fCloseSession,
    .C_GetSessionInfo = fGetSessionInfo,
    .C_Login = fLogin,
    .C_Logout = fLogout,
    .C_SetPIN = fSetPIN,
};

/* Under a configured failure, *list is left unset. */
CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
  const CK_RV rv = enter("C_GetFunctionList");
  if (rv != CKR_OK) return rv;
  *list = &functionList;
  return CKR_OK;
}

/* Exported only so that the file looks like a complete module. */
CK_RV C_CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *o) {
  (void)s; (void)t; (void)n; (void)o;
  /* Always answers CKR_FUNCTION_NOT_SUPPORTED. */
  return CKR_FUNCTION_NOT_SUPPORTED;
}
#ifndef FAKE_NO_SIGN_UPDATE
/* Defining FAKE_NO_SIGN_UPDATE builds a module without this export. */
CK_RV C_SignUpdate(CK_SESSION_HANDLE s, unsigned char *p, CK_ULONG n) {
  (void)s; (void)p; (void)n;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
#endif
