// Generates, from one row table, an adapter's ComponentAPI_ wrappers, the
// list of them in row order and the call of a row through the interface.
// No include guard: included once per adapter library with these defined:
//   BRIX_GEN_ROWS       the .def file, e.g. "adapters/GPKIMethods.def"
//   BRIX_GEN_INTERFACE  the generated interface, e.g. IBrixZQGPKICryptLMQ
//   BRIX_GEN_TABLE      its Method table, e.g. kGpkiMethods
//   BRIX_GEN_IID        its interface identifier
// Defines, in the enclosing namespace: kComponentHandlers[] and callRow().

// The argument of each parameter by its name; the retval by its kind.
#define BRIX_IN(kind, name) (In, kind, name)
#define BRIX_OPT(kind, name) (In, kind, name)
#define BRIX_RET(kind, name) (Ret, kind, name)
#define BRIX_GEN_ARG(dir, kind, name) BRIX_ROW_CAT(BRIX_GEN_ARG_, dir)(kind, name)
#define BRIX_GEN_ARG_In(kind, name) args.in_##kind(#name)
#define BRIX_GEN_ARG_Ret(kind, name) result.ret_##kind()

// Each row: an argument count the holder can take, and its wrapper.
#define BRIX_METHOD(index, dispid, method, gate, mutex, status, keyCheck, ...)           \
  static_assert(BRIX_ROW_NARGS(__VA_ARGS__) <= ::brix::adapter::ComponentArgs::kMaxParams); \
  void ComponentAPI_##method(const ::brix::rt::JsonMap* map) {                           \
    ::brix::adapter::runComponentFunction(::brix::component::BRIX_GEN_TABLE[index],      \
                                          ::brix::component::BRIX_GEN_IID, map,          \
                                          ::brix::adapter::componentObject(), callRow);  \
  }
::brix::ole::HRESULT callRow(::brix::ole::IDispatch* object, int row,
                             ::brix::adapter::ComponentArgs& args,
                             ::brix::adapter::ComponentResult& result);
#include BRIX_GEN_ROWS
#undef BRIX_METHOD

const ::brix::adapter::AdapterFunction kComponentHandlers[] = {
#define BRIX_METHOD(index, dispid, method, gate, mutex, status, keyCheck, ...) \
  ComponentAPI_##method,
#include BRIX_GEN_ROWS
#undef BRIX_METHOD
};
static_assert(sizeof(kComponentHandlers) / sizeof(kComponentHandlers[0]) ==
              sizeof(::brix::component::BRIX_GEN_TABLE) /
                  sizeof(::brix::component::BRIX_GEN_TABLE[0]));

// Row `row` called through the interface: the method at vtable slot row + 7.
::brix::ole::HRESULT callRow(::brix::ole::IDispatch* object, int row,
                             ::brix::adapter::ComponentArgs& args,
                             ::brix::adapter::ComponentResult& result) {
  auto* component = static_cast<::brix::component::BRIX_GEN_INTERFACE*>(object);
  switch (row) {
#define BRIX_METHOD(index, dispid, method, gate, mutex, status, keyCheck, ...) \
  case index:                                                                   \
    return component->method(BRIX_ROW_MAP_COMMA(BRIX_GEN_ARG, __VA_ARGS__));
#include BRIX_GEN_ROWS
#undef BRIX_METHOD
  }
  return ::brix::ole::E_INVALIDARG;
}

#undef BRIX_GEN_ARG_Ret
#undef BRIX_GEN_ARG_In
#undef BRIX_GEN_ARG
#undef BRIX_RET
#undef BRIX_OPT
#undef BRIX_IN
