/*
 * Appends a key file's bytes to Cert.h as a C array declaration. keyToByte removes the command
 * from the line to get the path, reads the file whole with readWhole under a 1 << 20 byte cap and
 * refuses an empty file. It names the array RSAKey or ECKey by whether "_RSA." occurs on the
 * command line, then appends the text with appendCertHeader.
 */
#include "worker/KeyToByte.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/core/TextFile.h"
#include "runtime/Tool.h"
#include "worker/WorkerLog.h"

namespace brix::worker {
namespace {

constexpr std::string_view kCommand = "-KeyToByte ";
constexpr std::size_t kMaxKeyFile = 1 << 20;  // far beyond any key file

// The whole file as bytes: a key in DER holds zero bytes from its first few
// on, so it is never read as text.
bool readWhole(const std::string& path, std::vector<unsigned char>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxKeyFile;
  out.clear();
  unsigned char buf[4096];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) ok = false;
    // Zero is end of file; an error has already cleared ok, so the loop stops either way.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    ok = out.size() <= kMaxKeyFile;
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string keyArrayText(const std::vector<unsigned char>& bytes, bool rsa) {
  if (bytes.empty()) return {};
  std::string text = rsa ? "byte RSAKey[] = { " : "byte ECKey[] = { ";
  char item[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Example: bytes {0x30, 0x0A} give "0x30, 0xA"; the 8-byte buffer holds the longest item, ",
    // 0xFF", plus its terminator.
    std::snprintf(item, sizeof item, i == 0 ? "0x%X" : ", 0x%X", static_cast<unsigned>(bytes[i]));
    text += item;
  }
  text += "};";
  return text;
}

bool appendCertHeader(const std::string& text) { return textfile::append("Cert.h", text); }

bool keyToByte(std::string_view commandLine) {
  // The command line with the command taken out.
  std::string name(commandLine);
  // Every occurrence is removed, including one inside the path itself.
  for (std::size_t at; (at = name.find(kCommand)) != std::string::npos;) name.erase(at, kCommand.size());
  rt::logNormal("FileName: ", name.c_str());
  std::vector<unsigned char> bytes;
  if (!readWhole(name, bytes)) {
    reportFailure("Read key file fail: ", name.c_str());
    return false;
  }
  if (bytes.empty()) {
    reportFailure("Key file is empty: ", name.c_str());
    return false;
  }
  const bool rsa = commandLine.find("_RSA.") != std::string_view::npos;
  if (!appendCertHeader(keyArrayText(bytes, rsa))) {
    reportFailure("Write Cert.h fail", "");
    return false;
  }
  return true;
}

}  // namespace brix::worker
