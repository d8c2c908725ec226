#pragma once
// Files that stand in for named objects in the per-user IPC folder
// (folders::ipcDir()): sockets of message endpoints and named events.
// Internal to libbrix_platform.so.
#include <string>
#include <string_view>

namespace brix::ipc::detail {

// The file name of a named object: escaped as the lock files of named
// mutexes are ('/', '\\', '%' and control characters as %XX; names too long
// for a file name shortened with a hash). Empty on failure.
std::string objectFileName(std::string_view name);

// <ipc>/<sub>, created 0700 and checked (real folder, ours, owner-only).
// Empty when the folder can't be had.
std::string privateSubdir(std::string_view sub);

}  // namespace brix::ipc::detail
