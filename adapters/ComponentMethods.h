#pragma once
// What a row of a component method table (GPKIMethods.def, WebATMMethods.def)
// says, as const data: adapters register and check their wrappers against
// it, tests walk it. GPKIInterface.h and WebATMInterface.h hold the tables.
#include <cstddef>
#include <cstdint>

#include "platform/ole/OleTypes.h"

namespace brix::component {

// Parameter and result kinds; the JSON getter of an [in] parameter follows
// from it (BSTR: text, LONG: long, INT: int).
enum class Kind : std::uint8_t { BSTR, LONG, INT, VARIANT, None };
enum class Dir : std::uint8_t { In, OptIn, Retval };
enum class Gate : std::uint8_t { No, Yes, ViaSignInit, Special, Sets };
enum class Mutex : std::uint8_t { None, ZQGPKI, PXGPKI, ViaSignInit };
enum class Status : std::uint8_t { Store, Keep, Special };
enum class KeyCheck : std::uint8_t { Checked, Unchecked };

struct Param {
  Kind kind;
  Dir dir;
  const char* name;  // the interface's parameter name; for inputs the JSON key
};

struct Method {
  int index;  // registration order = LumacrestFunctionIndex
  int slot;   // vtable slot: index + 7
  ole::DISPID dispid;
  const char* name;
  Gate gate;
  Mutex mutex;
  Status status;
  KeyCheck keyCheck;
  const Param* params;
  std::size_t paramCount;

  // The [out, retval] kind, Kind::None for a method without one.
  constexpr Kind result() const {
    return paramCount != 0 && params[paramCount - 1].dir == Dir::Retval
               ? params[paramCount - 1].kind
               : Kind::None;
  }
  // Number of [in] parameters (the JSON keys read).
  constexpr std::size_t inputCount() const {
    return result() == Kind::None ? paramCount : paramCount - 1;
  }
};

// The first slot after IUnknown (0-2) and IDispatch (3-6).
inline constexpr int kFirstMethodSlot = 7;

// Rows are numbered 0, 1, 2, ... and each slot is its index + 7.
constexpr bool rowsInOrder(const Method* methods, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (methods[i].index != static_cast<int>(i) ||
        methods[i].slot != methods[i].index + kFirstMethodSlot) {
      return false;
    }
  }
  return true;
}

}  // namespace brix::component

// C++ types of the row kinds, for the generated declarations.
#define BRIX_COMPONENT_IN_TYPE_BSTR ::brix::ole::BSTR
#define BRIX_COMPONENT_IN_TYPE_LONG ::brix::ole::LONG
#define BRIX_COMPONENT_IN_TYPE_INT ::brix::ole::INT
#define BRIX_COMPONENT_RET_TYPE_BSTR ::brix::ole::BSTR*
#define BRIX_COMPONENT_RET_TYPE_LONG ::brix::ole::LONG*
#define BRIX_COMPONENT_RET_TYPE_INT ::brix::ole::INT*
#define BRIX_COMPONENT_RET_TYPE_VARIANT ::brix::ole::VARIANT*

// Applying a macro to every parameter of a row. Define BRIX_IN, BRIX_OPT and
// BRIX_RET to give tuples, e.g. `#define BRIX_IN(kind, name) (In, kind, name)`;
// then BRIX_ROW_MAP_COMMA(F, __VA_ARGS__) inside BRIX_METHOD expands to
// `F(In, kind, name), ...` joined by commas, and BRIX_ROW_MAP(F, ...) to the
// same without commas. This lets one row give both a declaration and the
// code that handles its arguments. Rows have at most 12 parameters.
#define BRIX_ROW_CAT(a, b) BRIX_ROW_CAT_(a, b)
#define BRIX_ROW_CAT_(a, b) a##b
#define BRIX_ROW_NARGS(...) BRIX_ROW_NARGS_(__VA_ARGS__, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define BRIX_ROW_NARGS_(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, n, ...) n
#define BRIX_ROW_MAP_COMMA(F, ...) \
  BRIX_ROW_CAT(BRIX_ROW_MC_, BRIX_ROW_NARGS(__VA_ARGS__))(F, __VA_ARGS__)
#define BRIX_ROW_MAP(F, ...) BRIX_ROW_CAT(BRIX_ROW_M_, BRIX_ROW_NARGS(__VA_ARGS__))(F, __VA_ARGS__)
#define BRIX_ROW_MC_1(F, a) F a
#define BRIX_ROW_MC_2(F, a, ...) F a, BRIX_ROW_MC_1(F, __VA_ARGS__)
#define BRIX_ROW_MC_3(F, a, ...) F a, BRIX_ROW_MC_2(F, __VA_ARGS__)
#define BRIX_ROW_MC_4(F, a, ...) F a, BRIX_ROW_MC_3(F, __VA_ARGS__)
#define BRIX_ROW_MC_5(F, a, ...) F a, BRIX_ROW_MC_4(F, __VA_ARGS__)
#define BRIX_ROW_MC_6(F, a, ...) F a, BRIX_ROW_MC_5(F, __VA_ARGS__)
#define BRIX_ROW_MC_7(F, a, ...) F a, BRIX_ROW_MC_6(F, __VA_ARGS__)
#define BRIX_ROW_MC_8(F, a, ...) F a, BRIX_ROW_MC_7(F, __VA_ARGS__)
#define BRIX_ROW_MC_9(F, a, ...) F a, BRIX_ROW_MC_8(F, __VA_ARGS__)
#define BRIX_ROW_MC_10(F, a, ...) F a, BRIX_ROW_MC_9(F, __VA_ARGS__)
#define BRIX_ROW_MC_11(F, a, ...) F a, BRIX_ROW_MC_10(F, __VA_ARGS__)
#define BRIX_ROW_MC_12(F, a, ...) F a, BRIX_ROW_MC_11(F, __VA_ARGS__)
#define BRIX_ROW_M_1(F, a) F a
#define BRIX_ROW_M_2(F, a, ...) F a BRIX_ROW_M_1(F, __VA_ARGS__)
#define BRIX_ROW_M_3(F, a, ...) F a BRIX_ROW_M_2(F, __VA_ARGS__)
#define BRIX_ROW_M_4(F, a, ...) F a BRIX_ROW_M_3(F, __VA_ARGS__)
#define BRIX_ROW_M_5(F, a, ...) F a BRIX_ROW_M_4(F, __VA_ARGS__)
#define BRIX_ROW_M_6(F, a, ...) F a BRIX_ROW_M_5(F, __VA_ARGS__)
#define BRIX_ROW_M_7(F, a, ...) F a BRIX_ROW_M_6(F, __VA_ARGS__)
#define BRIX_ROW_M_8(F, a, ...) F a BRIX_ROW_M_7(F, __VA_ARGS__)
#define BRIX_ROW_M_9(F, a, ...) F a BRIX_ROW_M_8(F, __VA_ARGS__)
#define BRIX_ROW_M_10(F, a, ...) F a BRIX_ROW_M_9(F, __VA_ARGS__)
#define BRIX_ROW_M_11(F, a, ...) F a BRIX_ROW_M_10(F, __VA_ARGS__)
#define BRIX_ROW_M_12(F, a, ...) F a BRIX_ROW_M_11(F, __VA_ARGS__)
