#pragma once
// The open-file dialog as the components ask for it. A test may install its
// own chooser; without one the process's dialog host shows the dialog (and
// fails the request when it cannot show one).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Export.h"

namespace brix::ui {

// Window that owns a dialog; 0 for none.
using OwnerWindow = std::uint64_t;

// Flags of a request, with the values the components pass.
inline constexpr std::uint32_t kOpenOverwritePrompt = 0x2;
inline constexpr std::uint32_t kOpenExtensionDifferent = 0x400;
inline constexpr std::uint32_t kOpenExplorer = 0x80000;
inline constexpr std::uint32_t kOpenLongNames = 0x200000;

struct FileFilter {
  std::u16string caption;  // shown in the type list
  std::u16string pattern;  // "*.pfx" or "*.cer;*.crt"
};

struct OpenFileRequest {
  OwnerWindow owner = 0;
  std::u16string title;
  std::u16string initialFolder;
  std::vector<FileFilter> filters;
  std::uint32_t filterIndex = 1;  // 1-based entry selected at first
  std::u16string defaultExtension;
  std::uint32_t flags = 0;
};

enum class OpenFileOutcome { Chosen, Cancelled, Failed };

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows the dialog and waits for it; `path` gets the chosen file.
  virtual OpenFileOutcome openFile(const OpenFileRequest& request, std::u16string& path) = 0;
};

// Installs the process's chooser (null removes it). The chooser must outlive
// its installation.
BRIX_API void setFileChooser(FileChooser* chooser);

// Asks the installed chooser, else the dialog host.
BRIX_API OpenFileOutcome openFile(const OpenFileRequest& request, std::u16string& path);

}  // namespace brix::ui
