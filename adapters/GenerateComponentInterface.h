// Generates, from one row table, the dual interface and its method table.
// No include guard: included once per component with these defined:
//   BRIX_GEN_ROWS       the .def file, e.g. "adapters/GPKIMethods.def"
//   BRIX_GEN_INTERFACE  the interface name, e.g. IBrixZQGPKICryptLMQ
//   BRIX_GEN_PARAMS     a namespace for the parameter lists
//   BRIX_GEN_TABLE      the name of the Method table
// Must be included inside namespace brix::component.

// The interface: a pure virtual struct, one method per row, in row order.
struct BRIX_GEN_INTERFACE : ::brix::ole::IDispatch {
#define BRIX_IN(kind, name) BRIX_COMPONENT_IN_TYPE_##kind name
#define BRIX_OPT(kind, name) BRIX_COMPONENT_IN_TYPE_##kind name
#define BRIX_RET(kind, name) BRIX_COMPONENT_RET_TYPE_##kind name
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...) \
  virtual ::brix::ole::HRESULT name(__VA_ARGS__) = 0;
#include BRIX_GEN_ROWS
#undef BRIX_METHOD
#undef BRIX_RET
#undef BRIX_OPT
#undef BRIX_IN
};

namespace BRIX_GEN_PARAMS {
#define BRIX_IN(kind, name) Param{Kind::kind, Dir::In, #name}
#define BRIX_OPT(kind, name) Param{Kind::kind, Dir::OptIn, #name}
#define BRIX_RET(kind, name) Param{Kind::kind, Dir::Retval, #name}
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...) \
  inline constexpr Param name[] = {__VA_ARGS__};
#include BRIX_GEN_ROWS
#undef BRIX_METHOD
#undef BRIX_RET
#undef BRIX_OPT
#undef BRIX_IN
}  // namespace BRIX_GEN_PARAMS

inline constexpr Method BRIX_GEN_TABLE[] = {
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...)                  \
  Method{index, index + kFirstMethodSlot, dispid, #name, Gate::gate, Mutex::mutex,           \
         Status::status, KeyCheck::keyCheck, BRIX_GEN_PARAMS::name,                          \
         sizeof(BRIX_GEN_PARAMS::name) / sizeof(Param)},
#include BRIX_GEN_ROWS
#undef BRIX_METHOD
};
static_assert(rowsInOrder(BRIX_GEN_TABLE, sizeof(BRIX_GEN_TABLE) / sizeof(Method)),
              "rows must be numbered in vtable order");
