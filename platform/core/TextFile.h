#pragma once
// Files in the C runtime's text mode, as the system's log, ini and settings
// files expect: reading drops the CR of each CR LF, writing turns "\n" into
// "\r\n". Files are opened with O_NOFOLLOW|O_CLOEXEC and without blocking,
// and only regular files are used (a FIFO at a log's name never holds the
// caller); new files are 0600.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::textfile {

// Appends `text` (with "\n" written as "\r\n") in one write, creating the
// file 0600 when it is missing. False when the file can't be opened or the
// write fails.
BRIX_API bool append(const std::string& path, std::string_view text);

// Reads the whole file in text mode. False when it can't be opened or read.
BRIX_API bool readAll(const std::string& path, std::string& out);

// Reads a file line by line, each line whole whatever its length, without
// its line end ("\n" or "\r\n").
class BRIX_API LineReader {
 public:
  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  bool open(const std::string& path);
  // False at the end of the file or on a read error.
  bool next(std::string& line);
  // After next() answered false: 0 at the end of the file, else the errno
  // of the read that failed.
  int error() const { return error_; }

 private:
  std::FILE* file_ = nullptr;
  int error_ = 0;
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
};

}  // namespace brix::textfile
