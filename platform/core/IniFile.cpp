/*
 * Opens the file with LineReader, scans for the first header whose non-empty name matches
 * `section`, then reads that section's lines up to the next header for the first `key=` line, and
 * hands its value to valueOf and the capacity check.
 */
#include "platform/core/IniFile.h"

#include <cstring>

#include "platform/core/AsciiCase.h"
#include "platform/core/TextFile.h"

namespace brix::ini {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Any "[...]" line (the name may be empty). Sets `name` to the trimmed
// text between the brackets.
bool isSectionHeader(std::string_view line, std::string_view& name) {
  line = trimRight(trimLeft(line));
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  name = trimRight(trimLeft(line.substr(1, line.size() - 2)));
  return true;
}

// The text behind '=' with its line end removed and matching quotes dropped.
std::string_view valueOf(std::string_view rest) {
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  const std::string_view lead = trimLeft(rest);
  if (!lead.empty() && (lead.front() == '"' || lead.front() == '\'')) {
    const std::size_t last = lead.rfind(lead.front());
    // A closing quote exists only when last != 0. A value without one, such as `"abc`, comes back
    // whole, leading blanks and quote included.
    if (last != 0) return lead.substr(1, last - 1);
  }
  return rest;
}

}  // namespace

int readValue(const std::string& path, std::string_view section, std::string_view key,
              std::size_t capacity, std::string& out) {
  out.clear();
  textfile::LineReader reader;
  if (path.empty() || !reader.open(path)) return kNoFile;

  std::string line;
  auto nextLine = [&reader, &line] {
    if (!reader.next(line)) return false;
    // Cuts the line at its first NUL byte, so nothing after it is seen.
    line.resize(std::strlen(line.c_str()));
    return true;
  };
  bool inSection = false;
  while (!inSection) {
    if (!nextLine()) return kNoSection;
    std::string_view name;
    // A "[]" header never matches, even when `section` is empty.
    inSection = isSectionHeader(line, name) && !name.empty() && asciiCaseEqual(name, section);
  }

  while (nextLine()) {
    std::string_view name;
    // Only the first matching section is searched: its end is the end of the search, even if a
    // later section has the same name.
    if (isSectionHeader(line, name)) return kNoKey;
    const std::string_view text = trimLeft(line);
    if (text.empty() || text.front() == ';') continue;
    const std::size_t eq = text.find('=');
    // The key is compared untrimmed, so "name = v" does not match "name".
    if (eq == std::string_view::npos || !asciiCaseEqual(text.substr(0, eq), key)) continue;

    const std::string_view value = valueOf(text.substr(eq + 1));
    // With capacity 4 the value "hello" gives "hel" and kTooLong. Capacity 0 leaves no room, so
    // any non-empty value gives kTooLong with `out` empty.
    const std::size_t room = capacity > 0 ? capacity - 1 : 0;
    if (value.size() > room) {
      out.assign(value.substr(0, room));
      return kTooLong;
    }
    out.assign(value);
    return kOk;
  }
  return kNoKey;
}

}  // namespace brix::ini
