#pragma once
// Method bodies of the GPKI class that this build does not have yet: each
// answers "not supported" (5004) and logs the method's name. The class
// hides the bodies it has with its own of the same name.
#include "adapters/GPKIInterface.h"
#include "gpki_component/GpkiStatus.h"
#include "support/ZQLog.h"

namespace brix::gpki {

class NotBuiltMethods {
 protected:
  static ole::LONG notBuilt(const char* method) {
    ZQLOG(ZQLOG_ERROR, "%s is not built in this version: %ld", method,
          static_cast<long>(kStatusNotSupported));
    return kStatusNotSupported;
  }

#define BRIX_IN(kind, name) (kind)
#define BRIX_OPT(kind, name) (kind)
#define BRIX_RET(kind, name) (Ret##kind)
#define NB_TYPE(kind) BRIX_ROW_CAT(NB_TYPE_, kind)
#define NB_TYPE_BSTR BRIX_COMPONENT_IN_TYPE_BSTR
#define NB_TYPE_LONG BRIX_COMPONENT_IN_TYPE_LONG
#define NB_TYPE_INT BRIX_COMPONENT_IN_TYPE_INT
#define NB_TYPE_RetBSTR BRIX_COMPONENT_RET_TYPE_BSTR
#define NB_TYPE_RetLONG BRIX_COMPONENT_RET_TYPE_LONG
#define NB_TYPE_RetINT BRIX_COMPONENT_RET_TYPE_INT
#define NB_TYPE_RetVARIANT BRIX_COMPONENT_RET_TYPE_VARIANT
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...) \
  ole::LONG body_##name(BRIX_ROW_MAP_COMMA(NB_TYPE, __VA_ARGS__)) { return notBuilt(#name); }
#include "adapters/GPKIMethods.def"
#undef BRIX_METHOD
#undef NB_TYPE_RetVARIANT
#undef NB_TYPE_RetINT
#undef NB_TYPE_RetLONG
#undef NB_TYPE_RetBSTR
#undef NB_TYPE_INT
#undef NB_TYPE_LONG
#undef NB_TYPE_BSTR
#undef NB_TYPE
#undef BRIX_RET
#undef BRIX_OPT
#undef BRIX_IN
};

}  // namespace brix::gpki
