#pragma once
// The version text a module carries ("FileVersion"). A module is named by
// its load address; each module registers its own text when it is loaded
// and removes it when it is unloaded.
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::ui {

using ModuleHandle = const void*;

// The module (program or shared library) that holds `address`; null when
// no loaded module holds it.
BRIX_API ModuleHandle moduleContaining(const void* address);

// Sets the module's version text; an empty text removes it.
BRIX_API void setModuleVersion(ModuleHandle module, std::string_view fileVersion);

// The module's version text; false when it has none.
BRIX_API bool moduleVersion(ModuleHandle module, std::string& fileVersion);

}  // namespace brix::ui
