#pragma once
// "-uninstalldetect <uninstaller> <second path>": after an uninstaller ran,
// either start the uninstaller silently (the install folder holds no more
// libraries in its sub-folders) or tell the monitor to start again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brix::worker {

// The paths of the command's argument text: blank-separated pieces joined
// back into paths, each ending with the first piece that contains ".exe";
// pieces after the last such piece form a last path. Empty (nothing) when
// the text has more than 16 pieces.
std::optional<std::vector<std::string>> splitUninstallPaths(std::string_view text);

// Every file below `folder` whose name matches `pattern` (fnmatch, any case);
// folders that match are searched with the same pattern. False (logged)
// when a folder can't be read or holds no matching entry.
bool getFileListRecursive(const std::string& folder, const std::string& pattern,
                          std::vector<std::string>& out);

// How many paths contain the library extension.
std::size_t countLibraryPaths(const std::vector<std::string>& paths);

// The command; `commandLine` is the worker's whole command line. Returns
// the exit code; sets `selfDelete` when the run must delete the worker.
int uninstallDetect(std::string_view commandLine, bool& selfDelete);

}  // namespace brix::worker
