#pragma once
// Opening a file that must be a regular file of its own: the files the
// programs read and write beside their data. A FIFO planted at the name
// would hold an open (and every PIN check behind it) until some writer came,
// a device or socket is no file of ours, and a symbolic link might lead
// anywhere; each of these is refused at once.
#include <sys/types.h>

#include <cerrno>
#include <string>

#include "platform/core/Export.h"
#include "platform/core/UniqueFd.h"

namespace brix {

// The error of a name that holds something other than a regular file or a
// folder (a FIFO, a device or a socket). open(2) gives EINVAL only for flags
// that these calls never pass, so it names this case alone here.
inline constexpr int kNotRegularFile = EINVAL;

// Opens `path` with O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC added to
// `flags` and keeps it only when it is a regular file. A descriptor that is
// not ok() on failure, with errno set: ELOOP for a symbolic link, EISDIR
// for a folder, kNotRegularFile for anything else that is not a regular
// file, or what open(2) or fstat(2) answered.
BRIX_API UniqueFd openRegularFile(const std::string& path, int flags, mode_t mode = 0);

// How messages name a refused file's cause: "not a regular file (a FIFO, a
// device or a socket)" for kNotRegularFile, else errnoText.
BRIX_API std::string regularFileErrorText(int error);

}  // namespace brix
