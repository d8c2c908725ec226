#pragma once
// Where the standard error of the programs' children goes. The worker, the
// monitor and the main program start each other without a terminal, so the
// lines they promise on standard error (why the service cannot serve, a
// server key made again) are appended to one file of the user instead:
// <user temp folder>/BrixLumacrest-stderr.log.
#include <string>

#include "platform/core/Export.h"
#include "platform/core/UniqueFd.h"

namespace brix::childerrors {

// The file's path; empty when the user temp folder is not a private folder
// of the user (nothing is written there then).
BRIX_API std::string path();

// The file opened for appending (made 0600 when missing, never through a
// symbolic link, never anything but a regular file of the user, without
// waiting); a file grown beyond kMaxBytes is started afresh. Closed with the
// object; fd() is -1 when it could not be opened.
class BRIX_API Sink {
 public:
  static constexpr long long kMaxBytes = 1 << 20;

  Sink();

  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace brix::childerrors
