/*
 * Opens the files a page names under the page file rules, logs each refusal with the rule it
 * broke, and answers it with an OLE code. readPageFile checks the path, opens the file, and
 * compares its size with the caller's limit before reading from the open descriptor. PageOutput
 * keeps the path and the prepared file between its calls, so prepare must come before write, and
 * write logs its failures under the path prepare was given.
 */
#include "gpki_component/GpkiPageFiles.h"

#include <cerrno>

#include "platform/core/PageFiles.h"
#include "platform/core/Publish.h"
#include "platform/core/Utf16.h"
#include "platform/ole/Bstr.h"
#include "support/ZQLog.h"
#include "token/ZQXCAPI.h"

namespace brix::gpki {
namespace {

// The rule, and the cause when the system refused.
std::string refusal(pagefiles::Rule rule, int error) {
  std::string text = pagefiles::ruleName(rule);
  // A zero error means the rule alone refused, so only the rule's name is logged.
  if (error != 0) text += ": " + publish::failureText(error);
  return text;
}

constexpr ole::LONG kNoMemory = 5002;
constexpr ole::LONG kFileNotFound = 5902;
constexpr ole::LONG kPathNotFound = 5903;
constexpr ole::LONG kAccessDenied = 5906;
constexpr ole::LONG kFileFailed = 5006;

// A System refusal is sorted by its errno; any rule other than TooLarge or System reads as a file
// not found.
ole::LONG readRefusal(const pagefiles::File& f) {
  switch (f.rule()) {
    case pagefiles::Rule::TooLarge: return kNoMemory;
    case pagefiles::Rule::System:
      switch (f.error()) {
        case ENOENT: return kFileNotFound;
        case ENOTDIR: return kPathNotFound;
        case EACCES:
        case EPERM: return kAccessDenied;
        default: return kFileFailed;
      }
    default: return kFileNotFound;
  }
}

}  // namespace

ole::LONG readPageFile(ole::BSTR path, bool userChosen, unsigned char** bytes, int* length, std::uint64_t largest,
                       ole::LONG overLargest) {
  // A null or empty BSTR is answered 5005 before any conversion or open.
  if (path == nullptr || ole::SysStringLen(path) == 0) return 5005;
  const std::string name = utf16ToUtf8(std::u16string_view(path, ole::SysStringLen(path)));
  const pagefiles::File f = pagefiles::openForReading(name, userChosen);
  if (!f.ok()) {
    ZQLOG(ZQLOG_ERROR, "page file refused (%s): %s", refusal(f.rule(), f.error()).c_str(), name.c_str());
    return readRefusal(f);
  }
  // Checked after the open and before any byte is read; with the default UINT64_MAX, no size is
  // refused.
  if (f.size() > largest) {
    ZQLOG(ZQLOG_ERROR, "page file of %llu bytes refused (at most %llu): %s", static_cast<unsigned long long>(f.size()),
          static_cast<unsigned long long>(largest), name.c_str());
    return overLargest;
  }
  return ZQCAPI_readFdAndHash(f.fd(), 0, nullptr, bytes, length);
}

ole::LONG PageOutput::prepare(const std::string& path) {
  path_ = path;
  file_ = pagefiles::NewFile::prepare(path);
  // The path is kept first so that write can log it; None means the new file was started.
  if (file_.rule() == pagefiles::Rule::None) return 0;
  ZQLOG(ZQLOG_ERROR, "output file refused (%s): %s", refusal(file_.rule(), file_.error()).c_str(), path.c_str());
  return kPathNotFound;
}

ole::LONG PageOutput::write(const void* bytes, std::size_t length) {
  const pagefiles::Rule rule = file_.write(bytes, length);
  if (rule == pagefiles::Rule::None) return 0;
  ZQLOG(ZQLOG_ERROR, "output file not written (%s): %s", refusal(rule, file_.error()).c_str(), path_.c_str());
  // A NotWritten failure answers 5006, and every other rule answers 5903.
  return rule == pagefiles::Rule::NotWritten ? kFileFailed : kPathNotFound;
}

}  // namespace brix::gpki
