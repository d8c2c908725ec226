#pragma once
// File-level work on adapter libraries: the byte copy into a session folder,
// loading, unloading and deleting the copy.
#include <string>

namespace brix::service {

// Copies the regular file `from` into a new file `to` (created with
// O_EXCL|O_NOFOLLOW, 0600) and returns a read-only descriptor of exactly the
// file written, or -1 when `to` exists or anything fails (a half-written
// copy is removed). The copy is loaded through that descriptor, so a file
// put in its place between the copy and the load is never loaded.
int copyAdapterFile(const std::string& from, const std::string& to);

// dlopen(RTLD_NOW|RTLD_LOCAL) of a regular file; NULL otherwise (the reason
// is in lastLoadError()).
void* loadAdapterLibrary(const std::string& path);
// dlopen of the file open on `fd` (under the name /proc/self/fd/<fd>, set in
// `loadName`). The descriptor must stay open while the library is loaded:
// the loader tells objects apart by name, and a reused descriptor number
// would otherwise name an older copy.
void* loadAdapterDescriptor(int fd, std::string* loadName);
const std::string& lastLoadError();

// dlclose. For a session copy (`path` is its load name) the library must
// then be gone from the process; false (logged by the caller) when dlclose fails or it stays. A
// library that could not be unloaded stays loaded: nothing unmaps it.
bool unloadAdapterLibrary(void* module, const std::string& path, bool isSessionCopy);

// Creates the session folders (0700, checked) under the shared data folder
// after removing any old "Tempfile"; logs a noexec data folder. False when a
// folder fails its check (then no copy may be made there).
bool prepareSessionFolders(const std::string& sharedDataDir, int count);
std::string sessionFolder(const std::string& sharedDataDir, int index);

// Removes the library files lying directly in `folder` (not in sub-folders).
void deleteLibraryFiles(const std::string& folder);

}  // namespace brix::service
