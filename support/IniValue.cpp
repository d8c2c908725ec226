/*
 * Finds one key's value in one section of an ini file, reading the file line by line through a
 * POSIX stream. readIniValue first skips lines until a header whose trimmed name matches the
 * section, ignoring ASCII case. It then scans that section up to the next header for the first
 * matching key, strips one pair of quotes and cuts the value to the caller's capacity. LineReader
 * owns both the stream and the getline buffer, so every return path releases them.
 */
#include "support/IniValue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/core/AsciiCase.h"

namespace brix::support {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A section header: '[' first and ']' last (blanks aside). Returns its
// trimmed name through `name`.
bool sectionHeader(std::string_view line, std::string_view& name) {
  line = trimRight(trimLeft(line));
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  name = trimRight(trimLeft(line.substr(1, line.size() - 2)));
  return true;
}

class LineReader {
 public:
  explicit LineReader(const std::string& path) {
    // With O_NOFOLLOW the open fails when the last path component is a symbolic link, and the
    // caller then gets kIniNoFile; O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    file_ = ::fdopen(fd, "r");
    // When fdopen fails, no stream owns the descriptor, so it is closed here and ok() stays false.
    if (file_ == nullptr) ::close(fd);
  }
  ~LineReader() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buf_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool ok() const { return file_ != nullptr; }
  // Whole lines, however long, without the line end.
  bool next(std::string_view& line) {
    // getline grows and reuses buf_, so a view handed out by next is only valid until the
    // following call.
    const ssize_t n = ::getline(&buf_, &cap_, file_);
    if (n < 0) return false;
    std::string_view s(buf_, static_cast<std::size_t>(n));
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    line = s;
    return true;
  }

 private:
  std::FILE* file_ = nullptr;
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
};

}  // namespace

int readIniValue(const std::string& path, std::string_view section, std::string_view key,
                 std::size_t capacity, std::string& out) {
  out.clear();
  LineReader in(path);
  if (!in.ok()) return kIniNoFile;

  std::string_view line;
  std::string_view name;
  bool found = false;
  while (!found && in.next(line)) {
    // An empty header "[]" never matches, and only the first matching section is searched.
    found = sectionHeader(line, name) && !name.empty() && asciiCaseEqual(name, section);
  }
  if (!found) return kIniNoSection;

  while (in.next(line)) {
    if (sectionHeader(line, name)) break;
    const std::string_view text = trimLeft(line);
    if (text.empty() || text.front() == ';') continue;
    const std::size_t eq = text.find('=');
    // The compared name is everything between the leading blanks and the first '='.
    if (eq == std::string_view::npos || !asciiCaseEqual(text.substr(0, eq), key)) continue;

    std::string_view value = text.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    const std::string_view inner = trimLeft(value);
    if (!inner.empty() && (inner.front() == '"' || inner.front() == '\'')) {
      // The value must end with the same quote it starts with: `"abc"` gives last 4 and the value
      // abc, while a lone `"` gives last 0 and the value stays as written, leading blanks
      // included.
      const std::size_t last = inner.rfind(inner.front());
      if (last > 0) value = inner.substr(1, last - 1);
    }
    // With capacity 5 and the value abcdefg, room is 4, out becomes abcd and kIniTooLong is
    // returned; capacity 0 gives an empty out.
    const std::size_t room = capacity > 0 ? capacity - 1 : 0;
    if (value.size() > room) {
      out.assign(value.substr(0, room));
      return kIniTooLong;
    }
    out.assign(value);
    return kIniOk;
  }
  return kIniNoKey;
}

}  // namespace brix::support
