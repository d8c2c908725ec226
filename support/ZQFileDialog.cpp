#include "support/ZQFileDialog.h"

#include <string>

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

// The type list as the dialog takes it: caption, pattern, caption, pattern,
// each NUL-terminated, and an empty text at the end. False when it does not
// fit the list's 128 characters.
bool buildFilterList(std::u16string_view caption, std::u16string_view extension,
                     std::u16string& list) {
  const bool wildcard = extension.find(u'*') != std::u16string_view::npos;
  list.clear();
  list.append(caption).append(wildcard ? u"(" : u"(*.").append(extension).append(u")");
  list.push_back(0);
  if (!wildcard) list.append(u"*.");
  list.append(extension);
  list.push_back(0);
  list.append(kAllFiles);
  list.push_back(0);
  list.append(u"*.*");
  list.push_back(0);
  list.push_back(0);
  // One more character for the terminator the formatting writes after it.
  return list.size() + 1 <= kFilterChars;
}

std::u16string textOrEmpty(const char16_t* text) {
  return text == nullptr ? std::u16string() : std::u16string(text, brix::u16len(text));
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
  std::u16string list;
  if (!buildFilterList(std::u16string_view(filterCaption, brix::u16len(filterCaption)),
                       std::u16string_view(extension, brix::u16len(extension)), list)) {
    ZQLOG(ZQLOG_ERROR, "type list longer than %zu characters", kFilterChars);
    return kDialogError;
  }
  ui::OpenFileRequest request;
  request.owner = owner;
  request.title = textOrEmpty(title);
  request.initialFolder = textOrEmpty(initialFolder);
  if (!ui::parseFilterList(list.c_str(), list.size(), request.filters)) return kDialogError;
  request.filterIndex = 1;
  request.defaultExtension = textOrEmpty(extension);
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
