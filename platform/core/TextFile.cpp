/*
 * Reads and writes CR LF text files: append writes each "\n" as "\r\n", while readAll and
 * LineReader strip the CR on the way in. Every open goes through openRegularFile, and the raw
 * descriptor or FILE* it yields is closed by these functions themselves.
 */
#include "platform/core/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/core/ReadFault.h"
#include "platform/core/RegularFile.h"

namespace brix::textfile {
namespace {

// Only regular files: a FIFO at a log's name never holds the caller.
int openRegular(const std::string& path, int flags, mode_t mode = 0) {
  // The descriptor leaves the UniqueFd here, so each caller must close it.
  return openRegularFile(path, flags, mode).release();
}

int openRead(const std::string& path) { return openRegular(path, O_RDONLY); }

void dropCrOfCrLf(std::string& text) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    // A CR is dropped only when a LF follows it: "a\r\r\nb" becomes "a\r\nb".
    if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
    text[w++] = text[r];
  }
  text.resize(w);
}

}  // namespace

bool append(const std::string& path, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Text already holding "\r\n" is written as "\r\r\n", which readAll turns back into "\r\n".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  const int fd = openRegular(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

bool readAll(const std::string& path, std::string& out) {
  out.clear();
  const int fd = openRead(path);
  if (fd < 0) return false;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // CRs are dropped only after the whole file is read, so a CR LF split across two 8192-byte reads
  // is still found.
  dropCrOfCrLf(out);
  return ok;
}

LineReader::~LineReader() {
  if (file_ != nullptr) std::fclose(file_);
  std::free(buf_);
}

bool LineReader::open(const std::string& path) {
  // Reopening closes the previous file but keeps the getline buffer for reuse.
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  error_ = 0;
  const int fd = openRead(path);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "r");
  if (file_ == nullptr) {
    ::close(fd);
    return false;
  }
  return true;
}

bool LineReader::next(std::string& line) {
  if (file_ == nullptr) return false;
  // Each call spends one step of the injected countdown, and the chosen read fails before any byte
  // is read.
  if (const int injected = injectedReadError(); injected != 0) {
    error_ = injected;
    return false;
  }
  errno = 0;
  const ssize_t n = ::getline(&buf_, &cap_, file_);
  if (n < 0) {
    // getline gives -1 both at the end and on an error; ferror tells them apart, and EIO stands in
    // when errno stayed 0.
    error_ = std::ferror(file_) ? (errno != 0 ? errno : EIO) : 0;
    return false;
  }
  line.assign(buf_, static_cast<std::size_t>(n));
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    // Only a CR just before the LF goes; a last line ending in a lone CR keeps it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return true;
}

}  // namespace brix::textfile
