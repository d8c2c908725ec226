#pragma once
// File-level work on adapter libraries: the byte copy into a session folder,
// loading, unloading and deleting the copy.
#include <string>

namespace brix::service {

// Copies the regular file `from` into a new file `to` (created with
// O_EXCL|O_NOFOLLOW, 0600). False when `to` exists or anything fails; a
// half-written copy is removed.
bool copyAdapterFile(const std::string& from, const std::string& to);

// dlopen(RTLD_NOW|RTLD_LOCAL) of a regular file; NULL otherwise (the reason
// is in lastLoadError()).
void* loadAdapterLibrary(const std::string& path);
const std::string& lastLoadError();

// dlclose. For a session copy the library must then be gone from the
// process; false (logged by the caller) when dlclose fails or it stays. A
// library that could not be unloaded stays loaded: nothing unmaps it.
bool unloadAdapterLibrary(void* module, const std::string& path, bool isSessionCopy);

// Creates the session folders (0700, checked) under the shared data folder
// after removing any old "Tempfile"; logs a noexec data folder.
bool prepareSessionFolders(const std::string& sharedDataDir, int count);
std::string sessionFolder(const std::string& sharedDataDir, int index);

// Removes the library files lying directly in `folder` (not in sub-folders).
void deleteLibraryFiles(const std::string& folder);

}  // namespace brix::service
