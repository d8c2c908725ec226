// Decimal and hexadecimal numbers with the calling thread's conversion code,
// and dotted version comparison.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Tool.h"

namespace brix::rt {
namespace {

// Per thread, so one thread's conversion can't change what another reads back through
// isLastConvertError.
thread_local int t_convertCode = kConvertOk;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::int32_t convert(const char* text, int base) {
  // Reset on every call, so the code describes only the latest conversion on this thread.
  t_convertCode = kConvertOk;
  if (text == nullptr) {
    t_convertCode = kConvertNull;
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, base);
  // Text after the digits is accepted ("12ab" in base 10 gives 12). No digits at all, or a value
  // outside 32 bits, gives 0 with kConvertInvalid.
  if (end == text || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
    t_convertCode = kConvertInvalid;
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::int32_t stringToLong(const char* text, bool digitsOnly) {
  if (text != nullptr && digitsOnly) {
    for (const char* p = text; *p != '\0'; ++p) {
      // A minus sign is allowed only as the first character. A lone "-" or an empty text passes
      // this loop but fails in convert.
      if (!isDigit(*p) && !(p == text && *p == '-')) {
        t_convertCode = kConvertInvalid;
        return 0;
      }
    }
  }
  return convert(text, 10);
}

std::int32_t hexToLong(const char* text) { return convert(text, 16); }

bool isLastConvertError() { return t_convertCode == kConvertInvalid || t_convertCode == kConvertNull; }

int lastConvertCode() { return t_convertCode; }

int compareVersion(const char* inputVersionA, const char* inputVersionB) {
  if (inputVersionA == nullptr) {
    logNullParameter("inputVersionA", kToolSource, __LINE__);
    // 61001 also covers a part that could not be allocated. 3 means the part counts differ, 61005
    // an empty part, 2 parts that aren't numbers and differ, and -1, 0 or 1 the numeric order.
    return 61001;
  }
  if (inputVersionB == nullptr) {
    logNullParameter("inputVersionB", kToolSource, __LINE__);
    return 61001;
  }
  auto normalise = [](const char* v) {
    std::string out;
    for (const char* p = v; *p != '\0'; ++p) {
      if (*p == ' ' || *p == '\t') continue;
      // Blanks are dropped and dots become commas, so "1. 2" and "1,2" compare equal.
      out.push_back(*p == '.' ? ',' : *p);
    }
    return out;
  };
  const std::string a = normalise(inputVersionA);
  const std::string b = normalise(inputVersionB);
  const std::vector<Text> partsA = splitString(a.c_str(), ",");
  const std::vector<Text> partsB = splitString(b.c_str(), ",");
  for (const auto* parts : {&partsA, &partsB}) {
    for (const Text& p : *parts) {
      if (p == nullptr) return 61001;
    }
  }
  // "" against "" gives no parts on either side and returns 0.
  if (partsA.size() != partsB.size()) return 3;
  for (std::size_t i = 0; i < partsA.size(); ++i) {
    // "1..2" gives an empty middle part and so 61005.
    if (*partsA[i] == '\0' || *partsB[i] == '\0') return 61005;
  }

  auto textCompare = [](const char* pa, const char* pb) {
    logWarning("Version check: ", "String compare mode");
    logWarning(" - Version A: ", pa);
    logWarning(" - Version B: ", pb);
  };
  for (std::size_t i = 0; i < partsA.size(); ++i) {
    const char* pa = partsA[i].get();
    const char* pb = partsB[i].get();
    const std::int32_t na = stringToLong(pa, true);
    if (isLastConvertError()) {
      textCompare(pa, pb);
      // When a part isn't numeric the two texts are compared as they stand. A mismatch ends with
      // 2, and a match logs the warning but moves on.
      if (std::string_view(pa) != pb) return 2;
      continue;
    }
    const std::int32_t nb = stringToLong(pb, true);
    if (isLastConvertError()) {
      if (std::string_view(pa) != pb) {
        textCompare(pa, pb);
        return 2;
      }
      continue;
    }
    // Parts compare as numbers, so "1.2.10" against "1.2.9" returns 1.
    if (na < nb) return -1;
    if (na > nb) return 1;
  }
  return 0;
}

}  // namespace brix::rt
