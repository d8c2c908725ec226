#pragma once
// The cause of a failed system call as messages name it: its description
// and its name, "No space left on device (ENOSPC)", in English whatever the
// locale.
#include <string>

#include "platform/core/Export.h"

namespace brix {

BRIX_API std::string errnoText(int error);

}  // namespace brix
