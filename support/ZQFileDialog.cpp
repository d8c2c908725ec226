#include "support/ZQFileDialog.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Utf16.h"
#include "platform/ui/FileChooser.h"
#include "support/ZQLog.h"

namespace {

namespace ui = brix::ui;

constexpr std::size_t kFilterChars = 128;
constexpr char16_t kAllFiles[] = u"所有檔案(*.*)";

constexpr int kChosen = 0;
constexpr int kCancelled = 5070;
constexpr int kDialogError = 5001;

// A NUL-terminated text as a view; null reads as empty.
std::u16string_view view(const char16_t* text) {
  return std::u16string_view(text, brix::u16len(text));
}

// The type list: the caption's entry and the all-files entry. False when
// its dialog form (caption, pattern, caption, pattern, each NUL-terminated,
// an empty text at the end and the terminator after it) does not fit 128
// characters.
bool buildFilters(std::u16string_view caption, std::u16string_view extension,
                  std::vector<ui::FileFilter>& filters) {
  const bool wildcard = extension.find(u'*') != std::u16string_view::npos;
  ui::FileFilter own;
  own.caption.append(caption).append(wildcard ? u"(" : u"(*.").append(extension).append(u")");
  own.pattern.append(wildcard ? u"" : u"*.").append(extension);
  filters = {std::move(own), ui::FileFilter{kAllFiles, u"*.*"}};
  std::size_t chars = 2;
  for (const ui::FileFilter& f : filters) chars += f.caption.size() + 1 + f.pattern.size() + 1;
  return chars <= kFilterChars;
}

}  // namespace

extern "C" int ZQOpenFileDlg(std::uint64_t owner, const char16_t* title,
                             const char16_t* initialFolder, char16_t* fileBuffer,
                             int fileBufferChars, const char16_t* extension,
                             const char16_t* filterCaption) {
  if (fileBuffer == nullptr || fileBufferChars < 1 || extension == nullptr ||
      filterCaption == nullptr) {
    return kDialogError;
  }
  ui::OpenFileRequest request;
  if (!buildFilters(view(filterCaption), view(extension), request.filters)) {
    ZQLOG(ZQLOG_ERROR, "type list longer than %zu characters", kFilterChars);
    return kDialogError;
  }
  request.owner = owner;
  request.title = view(title);
  request.initialFolder = view(initialFolder);
  request.filterIndex = 1;
  request.defaultExtension = view(extension);
  request.flags = ui::kOpenExplorer | ui::kOpenLongNames | ui::kOpenExtensionDifferent |
                  ui::kOpenOverwritePrompt;

  std::u16string path;
  switch (ui::openFile(request, path)) {
    case ui::OpenFileOutcome::Cancelled:
      return kCancelled;
    case ui::OpenFileOutcome::Failed:
      return kDialogError;
    case ui::OpenFileOutcome::Chosen:
      break;
  }
  // The path and its terminator must fit; the buffer is left alone if not.
  if (path.empty() || path.size() >= static_cast<std::size_t>(fileBufferChars)) {
    return kDialogError;
  }
  path.copy(fileBuffer, path.size());
  fileBuffer[path.size()] = 0;
  return kChosen;
}
