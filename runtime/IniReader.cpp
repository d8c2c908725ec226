// readIniValue: one value of one section of an ini file.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/core/AsciiCase.h"
#include "platform/core/TextFile.h"
#include "runtime/ZQLog.h"

namespace brix::rt {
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
    if (last != 0) return lead.substr(1, last - 1);
  }
  return rest;
}

}  // namespace

int readIniValue(const char* section, const char* key, char* out, int size, const char* iniPath) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (iniPath == nullptr) return kIniNoFile;
  const std::string_view wantSection = section != nullptr ? section : "";
  const std::string_view wantKey = key != nullptr ? key : "";

  textfile::LineReader reader;
  if (!reader.open(iniPath)) return kIniNoFile;

  std::string line;
  // A line is text: it ends at a NUL byte, as it would in a C string.
  auto nextLine = [&reader, &line] {
    if (!reader.next(line)) return false;
    line.resize(std::strlen(line.c_str()));
    return true;
  };
  bool inSection = false;
  while (!inSection) {
    if (!nextLine()) return kIniNoSection;
    std::string_view name;
    inSection = isSectionHeader(line, name) && !name.empty() && asciiCaseEqual(name, wantSection);
  }

  while (nextLine()) {
    std::string_view name;
    if (isSectionHeader(line, name)) return kIniNoKey;
    const std::string_view text = trimLeft(line);
    if (text.empty() || text.front() == ';') continue;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !asciiCaseEqual(text.substr(0, eq), wantKey)) continue;

    const std::string_view value = valueOf(text.substr(eq + 1));
    if (out == nullptr || size <= 0) return value.empty() ? kIniOk : kIniTooLong;
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    const std::size_t n = value.size() < room ? value.size() : room;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
    return value.size() > room ? kIniTooLong : kIniOk;
  }
  return kIniNoKey;
}

}  // namespace brix::rt
