/* A shared object that looks like a PKCS#11 module but has no
 * C_GetFunctionList. */
#include <p11-kit/pkcs11.h>

CK_RV C_CreateObject(CK_SESSION_HANDLE s, CK_ATTRIBUTE *t, CK_ULONG n, CK_OBJECT_HANDLE *o) {
  (void)s; (void)t; (void)n; (void)o;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE s, unsigned char *p, CK_ULONG n) {
  (void)s; (void)p; (void)n;
  return CKR_FUNCTION_NOT_SUPPORTED;
}
