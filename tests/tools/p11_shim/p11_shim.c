/* A pass-through PKCS#11 module for error-path tests: it forwards every call
 * to a real module (SoftHSM2, or the module named by BRIX_SHIM_TARGET) and
 * answers configured return values for chosen calls instead.
 *
 * Controls (reach them through dlopen of this same file in the test):
 *   p11shim_fail(name, rv, times)   the next `times` calls of `name` answer
 *                                   rv without reaching the module (-1: all)
 *   p11shim_fail_after(name, rv, skip)  the same for one call, after `skip`
 *                                   calls of `name` went through
 *   p11shim_no_slots(on)            C_GetSlotList reports no slot
 *   p11shim_ecdsa_der(on)           CKM_ECDSA signatures come back as DER
 *                                   ECDSA-Sig-Value instead of r || s
 *   p11shim_device_error(word)      ulDeviceError of C_GetSessionInfo
 *   p11shim_calls(name)             how many times `name` was called
 *   p11shim_derive(i, &mech, &len)  mechanism and public-data length of
 *                                   the i-th C_DeriveKey call
 *   p11shim_reset()                 all of it back to plain forwarding
 *   p11shim_pin_tries(n)            counts wrong user PINs as a card does
 *                                   (below); 0 stops counting
 *
 * Tries counted as a card counts them, also for a module loaded by a
 * program under test (set before the module is loaded):
 *   BRIX_SHIM_PIN_TRIES=n   per slot, n wrong user PINs in a row (C_Login
 *                           or the old PIN of C_SetPIN) lock the token: the
 *                           n-th answers CKR_PIN_LOCKED, and so does every
 *                           later one, right or wrong, without reaching the
 *                           module; a right PIN before that resets the
 *                           count. C_GetTokenInfo reports the count in its
 *                           flags (PKCS#11 v2.40 section 3.2):
 *                           CKF_USER_PIN_COUNT_LOW after a wrong PIN,
 *                           CKF_USER_PIN_FINAL_TRY with one try left,
 *                           CKF_USER_PIN_LOCKED once locked.
 *                           The module stays loaded once loaded, so the
 *                           count outlives a program's C_Finalize and
 *                           unload, as a card's does.
 *   BRIX_SHIM_PIN_LOG=file  one line per PIN the token checked:
 *                           "<call> rv=<hex> left=<tries left after it>"
 *
 * BRIX_SHIM_STEP_MS=N in the environment makes every certificate search
 * (C_FindObjectsInit) and every signature (C_Sign) take N ms more, as a
 * card's round trips do.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SHIM_EXPORT __attribute__((visibility("default")))
#define MAX_RULES 16
#define MAX_DERIVES 16

struct rule {
  char name[32];
  CK_RV rv;
  int times; /* -1 always */
  int skip;  /* calls let through first */
};

static CK_FUNCTION_LIST_PTR target;
static CK_FUNCTION_LIST shim;
static struct rule rules[MAX_RULES];
static int noSlots;
static int ecdsaDer;
static CK_ULONG deviceError;
static CK_MECHANISM_TYPE signMechanism;
static struct {
  char name[32];
  int count;
} counters[64];
static struct {
  CK_MECHANISM_TYPE mechanism;
  CK_ULONG publicLength;
} derives[MAX_DERIVES];
static int deriveCount;

static void count(const char* name) {
  for (int i = 0; i < 64; ++i) {
    if (counters[i].name[0] == 0) {
      strncpy(counters[i].name, name, sizeof counters[i].name - 1);
      counters[i].count = 1;
      return;
    }
    if (strcmp(counters[i].name, name) == 0) {
      ++counters[i].count;
      return;
    }
  }
}

/* 1 with *rv set when a rule answers this call. */
static int injected(const char* name, CK_RV* rv) {
  count(name);
  for (int i = 0; i < MAX_RULES; ++i) {
    if (rules[i].times != 0 && strcmp(rules[i].name, name) == 0) {
      if (rules[i].skip > 0) {
        --rules[i].skip;
        return 0;
      }
      if (rules[i].times > 0) --rules[i].times;
      *rv = rules[i].rv;
      return 1;
    }
  }
  return 0;
}

#define FORWARD(name, ...)                      \
  do {                                          \
    CK_RV injectedRv;                           \
    if (injected(#name, &injectedRv)) return injectedRv; \
    return target->name(__VA_ARGS__);           \
  } while (0)

SHIM_EXPORT void p11shim_fail(const char* name, unsigned long rv, int times) {
  for (int i = 0; i < MAX_RULES; ++i) {
    if (rules[i].times == 0) {
      strncpy(rules[i].name, name, sizeof rules[i].name - 1);
      rules[i].rv = rv;
      rules[i].times = times;
      return;
    }
  }
}
SHIM_EXPORT void p11shim_fail_after(const char* name, unsigned long rv, int skip) {
  p11shim_fail(name, rv, 1);
  for (int i = MAX_RULES - 1; i >= 0; --i) {
    if (rules[i].times != 0 && strcmp(rules[i].name, name) == 0) {
      rules[i].skip = skip;
      return;
    }
  }
}
SHIM_EXPORT void p11shim_no_slots(int on) { noSlots = on; }
SHIM_EXPORT void p11shim_ecdsa_der(int on) { ecdsaDer = on; }
SHIM_EXPORT void p11shim_device_error(unsigned long word) { deviceError = word; }
SHIM_EXPORT int p11shim_calls(const char* name) {
  for (int i = 0; i < 64 && counters[i].name[0] != 0; ++i) {
    if (strcmp(counters[i].name, name) == 0) return counters[i].count;
  }
  return 0;
}
SHIM_EXPORT int p11shim_derive(int i, unsigned long* mechanism, unsigned long* publicLength) {
  if (i < 0 || i >= deriveCount || i >= MAX_DERIVES) return 0;
  *mechanism = derives[i].mechanism;
  *publicLength = derives[i].publicLength;
  return 1;
}
SHIM_EXPORT void p11shim_reset(void) {
  memset(rules, 0, sizeof rules);
  memset(counters, 0, sizeof counters);
  memset(derives, 0, sizeof derives);
  deriveCount = 0;
  noSlots = ecdsaDer = 0;
  deviceError = 0;
}

/* The card's round trip of BRIX_SHIM_STEP_MS. */
static void cardRoundTrip(void) {
  const char* v = getenv("BRIX_SHIM_STEP_MS");
  const long ms = v != NULL ? atol(v) : 0;
  if (ms <= 0) return;
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0) {
  }
}

static CK_RV shim_GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR n) {
  CK_RV rv;
  if (injected("C_GetSlotList", &rv)) return rv;
  if (noSlots) {
    *n = 0;
    return CKR_OK;
  }
  return target->C_GetSlotList(present, list, n);
}

/* ---- PIN tries, counted per slot as a card counts them ---- */
#define MAX_TRY_SLOTS 8
static pthread_mutex_t triesLock = PTHREAD_MUTEX_INITIALIZER; /* guards the fields below */
static int pinTries;                                          /* 0: not counted */
static struct {
  int used;
  CK_SLOT_ID slot;
  int wrong;
} trySlots[MAX_TRY_SLOTS];

SHIM_EXPORT void p11shim_pin_tries(int tries) {
  pthread_mutex_lock(&triesLock);
  pinTries = tries;
  memset(trySlots, 0, sizeof trySlots);
  pthread_mutex_unlock(&triesLock);
}

/* The count of `slot`; under triesLock. */
static int* wrongOf(CK_SLOT_ID slot) {
  for (int i = 0; i < MAX_TRY_SLOTS; ++i) {
    if (trySlots[i].used && trySlots[i].slot == slot) return &trySlots[i].wrong;
  }
  for (int i = 0; i < MAX_TRY_SLOTS; ++i) {
    if (!trySlots[i].used) {
      trySlots[i].used = 1;
      trySlots[i].slot = slot;
      return &trySlots[i].wrong;
    }
  }
  return &trySlots[MAX_TRY_SLOTS - 1].wrong;
}

/* 1 when the user PIN is counted for session s (its slot in *slot). */
static int countsTries(CK_SESSION_HANDLE s, CK_SLOT_ID* slot) {
  if (pinTries <= 0) return 0;
  CK_SESSION_INFO info;
  if (target->C_GetSessionInfo(s, &info) != CKR_OK) return 0;
  *slot = info.slotID;
  return 1;
}

static void logPinAnswer(const char* call, CK_RV rv, int left) {
  const char* path = getenv("BRIX_SHIM_PIN_LOG");
  if (path == NULL) return;
  FILE* f = fopen(path, "a");
  if (f == NULL) return;
  fprintf(f, "%s rv=0x%lX left=%d\n", call, (unsigned long)rv, left);
  fclose(f);
}

/* A user PIN checked by `call`: CKR_PIN_LOCKED without reaching the module
 * once locked, else the module's answer, counted. */
static CK_RV checkedPin(const char* call, CK_SESSION_HANDLE s, CK_RV (*check)(void*), void* arg) {
  CK_SLOT_ID slot;
  pthread_mutex_lock(&triesLock);
  if (!countsTries(s, &slot)) {
    pthread_mutex_unlock(&triesLock);
    return check(arg);
  }
  int* wrong = wrongOf(slot);
  CK_RV rv = CKR_PIN_LOCKED;
  if (*wrong < pinTries) {
    rv = check(arg);
    if (rv == CKR_OK) {
      *wrong = 0;
    } else if (rv == CKR_PIN_INCORRECT && ++*wrong >= pinTries) {
      rv = CKR_PIN_LOCKED;
    }
  }
  logPinAnswer(call, rv, pinTries - *wrong);
  pthread_mutex_unlock(&triesLock);
  return rv;
}

struct loginArgs {
  CK_SESSION_HANDLE s;
  CK_USER_TYPE u;
  CK_UTF8CHAR_PTR pin;
  CK_ULONG len;
};
static CK_RV loginCheck(void* p) {
  struct loginArgs* a = p;
  CK_RV rv;
  if (injected("C_Login", &rv)) return rv;
  return target->C_Login(a->s, a->u, a->pin, a->len);
}

static CK_RV shim_Login(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  struct loginArgs a = {s, u, pin, len};
  if (u != CKU_USER) return loginCheck(&a);
  return checkedPin("C_Login", s, loginCheck, &a);
}

struct setPinArgs {
  CK_SESSION_HANDLE s;
  CK_UTF8CHAR_PTR oldPin;
  CK_ULONG oldLen;
  CK_UTF8CHAR_PTR newPin;
  CK_ULONG newLen;
};
static CK_RV setPinCheck(void* p) {
  struct setPinArgs* a = p;
  return target->C_SetPIN(a->s, a->oldPin, a->oldLen, a->newPin, a->newLen);
}

static CK_RV shim_SetPIN(CK_SESSION_HANDLE s, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                         CK_ULONG newLen) {
  struct setPinArgs a = {s, oldPin, oldLen, newPin, newLen};
  CK_SESSION_INFO info;
  /* The SO's session changes the SO PIN: not the user's tries. */
  if (target->C_GetSessionInfo(s, &info) == CKR_OK && info.state == CKS_RW_SO_FUNCTIONS) return setPinCheck(&a);
  return checkedPin("C_SetPIN", s, setPinCheck, &a);
}

static CK_RV shim_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_RV rv = target->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  pthread_mutex_lock(&triesLock);
  if (pinTries > 0) {
    const int wrong = *wrongOf(slot);
    info->flags &= ~(CK_FLAGS)(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (wrong > 0) info->flags |= CKF_USER_PIN_COUNT_LOW;
    if (wrong == pinTries - 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
    if (wrong >= pinTries) info->flags |= CKF_USER_PIN_LOCKED;
  }
  pthread_mutex_unlock(&triesLock);
  return rv;
}

static CK_RV shim_Logout(CK_SESSION_HANDLE s) { FORWARD(C_Logout, s); }

static CK_RV shim_GetSessionInfo(CK_SESSION_HANDLE s, CK_SESSION_INFO_PTR info) {
  CK_RV rv;
  if (injected("C_GetSessionInfo", &rv)) return rv;
  rv = target->C_GetSessionInfo(s, info);
  if (rv == CKR_OK) info->ulDeviceError = deviceError;
  return rv;
}

static CK_RV shim_SignInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  signMechanism = m != NULL ? m->mechanism : 0;
  FORWARD(C_SignInit, s, m, k);
}

/* One DER INTEGER (X.690 8.3) of a big-endian magnitude. */
static CK_ULONG derInteger(const unsigned char* v, CK_ULONG n, unsigned char* out) {
  while (n > 1 && v[0] == 0) {
    ++v;
    --n;
  }
  const int pad = (v[0] & 0x80) != 0;
  CK_ULONG at = 0;
  out[at++] = 0x02;
  out[at++] = (unsigned char)(n + pad);
  if (pad) out[at++] = 0;
  memcpy(out + at, v, n);
  return at + n;
}

static CK_RV shim_Sign(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
  CK_RV rv;
  if (sig != NULL) cardRoundTrip();
  if (injected("C_Sign", &rv)) {
    /* End the module's operation as a failing token would. */
    unsigned char discard[1024];
    CK_ULONG discardLen = sizeof discard;
    target->C_Sign(s, data, len, discard, &discardLen);
    memset(discard, 0, sizeof discard);
    return rv;
  }
  if (!ecdsaDer || signMechanism != CKM_ECDSA || sig == NULL) return target->C_Sign(s, data, len, sig, sigLen);
  unsigned char raw[160];
  CK_ULONG rawLen = sizeof raw;
  rv = target->C_Sign(s, data, len, raw, &rawLen);
  if (rv != CKR_OK) return rv;
  unsigned char body[170];
  CK_ULONG at = derInteger(raw, rawLen / 2, body);
  at += derInteger(raw + rawLen / 2, rawLen - rawLen / 2, body + at);
  const CK_ULONG header = at < 0x80 ? 2 : 3;
  if (*sigLen < header + at) return CKR_BUFFER_TOO_SMALL;
  sig[0] = 0x30;
  if (header == 2) {
    sig[1] = (unsigned char)at;
  } else {
    sig[1] = 0x81;
    sig[2] = (unsigned char)at;
  }
  memcpy(sig + header, body, at);
  *sigLen = header + at;
  return CKR_OK;
}

static CK_RV shim_Decrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  FORWARD(C_Decrypt, s, in, inLen, out, outLen);
}

static CK_RV shim_DeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR t,
                            CK_ULONG n, CK_OBJECT_HANDLE_PTR key) {
  if (deriveCount < MAX_DERIVES && m != NULL) {
    derives[deriveCount].mechanism = m->mechanism;
    if (m->pParameter != NULL && m->ulParameterLen == sizeof(CK_ECDH1_DERIVE_PARAMS)) {
      derives[deriveCount].publicLength = ((CK_ECDH1_DERIVE_PARAMS*)m->pParameter)->ulPublicDataLen;
    }
  }
  ++deriveCount;
  CK_RV rv;
  if (injected("C_DeriveKey", &rv)) return rv;
  /* A token that takes the vendor mechanism code for ECDH. */
  if (m != NULL && m->mechanism == 0x1043) {
    CK_MECHANISM standard = *m;
    standard.mechanism = CKM_ECDH1_DERIVE;
    return target->C_DeriveKey(s, &standard, base, t, n, key);
  }
  return target->C_DeriveKey(s, m, base, t, n, key);
}

static CK_RV shim_FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  cardRoundTrip();
  FORWARD(C_FindObjectsInit, s, t, n);
}

static CK_RV shim_GetAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  FORWARD(C_GetAttributeValue, s, o, t, n);
}

static CK_RV loadTarget(void) {
  if (target != NULL) return CKR_OK;
  const char* path = getenv("BRIX_SHIM_TARGET");
  void* handle = dlopen(path != NULL ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) return CKR_GENERAL_ERROR;
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(handle, "C_GetFunctionList");
  if (get == NULL || get(&target) != CKR_OK) return CKR_GENERAL_ERROR;
  shim = *target;
  shim.C_GetSlotList = shim_GetSlotList;
  shim.C_Login = shim_Login;
  shim.C_SetPIN = shim_SetPIN;
  shim.C_GetTokenInfo = shim_GetTokenInfo;
  shim.C_Logout = shim_Logout;
  const char* tries = getenv("BRIX_SHIM_PIN_TRIES");
  if (tries != NULL) {
    p11shim_pin_tries(atoi(tries));
    /* A card keeps its count when the program lets go of the module: this
     * copy stays loaded, and its count with it. */
    Dl_info self;
    if (dladdr((void*)&C_GetFunctionList, &self) != 0 && self.dli_fname != NULL) {
      dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  }
  shim.C_GetSessionInfo = shim_GetSessionInfo;
  shim.C_SignInit = shim_SignInit;
  shim.C_Sign = shim_Sign;
  shim.C_Decrypt = shim_Decrypt;
  shim.C_DeriveKey = shim_DeriveKey;
  shim.C_FindObjectsInit = shim_FindObjectsInit;
  shim.C_GetAttributeValue = shim_GetAttributeValue;
  return CKR_OK;
}

SHIM_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == NULL) return CKR_ARGUMENTS_BAD;
  CK_RV rv = loadTarget();
  if (rv != CKR_OK) return rv;
  *list = &shim;
  return CKR_OK;
}

/* The exports a PKCS#11 module is recognised by. */
SHIM_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR o) {
  return loadTarget() == CKR_OK ? target->C_CreateObject(s, t, n, o) : CKR_GENERAL_ERROR;
}
SHIM_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR p, CK_ULONG n) {
  return loadTarget() == CKR_OK ? target->C_SignUpdate(s, p, n) : CKR_GENERAL_ERROR;
}
