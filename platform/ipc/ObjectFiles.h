#pragma once
// Files that stand in for named objects in the per-user IPC folder
// (folders::ipcDir()): sockets of message endpoints, their owner locks and
// named events. Internal to libbrix_platform.so.
#include <string>
#include <string_view>

namespace brix::ipc::detail {

// Turns an object name into one file name: '/', '\\', '%' and control
// characters become %XX. Empty when the name is empty, is "." or "..", or
// is too long to leave room for a suffix in one file name.
std::string escapeObjectName(std::string_view name);

// <ipc>/<sub>, created 0700 and checked (real folder, ours, owner-only).
// Empty when the folder can't be had.
std::string privateSubdir(std::string_view sub);

// Opens (creating it 0600) a lock file: O_CLOEXEC|O_NOFOLLOW, regular file
// owned by this uid. Returns the fd or -1.
int openLockFile(const std::string& path);

}  // namespace brix::ipc::detail
