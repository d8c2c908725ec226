#pragma once
// "-delete <path>": deletes a file or an empty folder for the uninstaller,
// then the folders above it while they are empty.
#include <string>
#include <string_view>

namespace brix::worker {

// The path of the command: the text after the first blank with every double
// quote removed; empty when there is none.
std::string deletePathOf(std::string_view commandLine);

// True when the path names a file: scanning from its end, a '.' comes before
// any '/' or '\', or the path has neither.
bool isFilePath(std::string_view path);

// The command. The walk upwards removes only folders below `stopAt` (the
// install folder's parent); the folder named on the command line itself is
// always tried. False (reported) when there is no path or what it names
// could not be deleted; a folder above that still holds files just ends
// the walk.
bool deleteArea(std::string_view commandLine, const std::string& stopAt);

}  // namespace brix::worker
