#include "gpki_component/GpkiXmlCost.h"

#include "platform/core/ServiceSettings.h"
#include "support/ZQLog.h"

namespace brix::gpki {
namespace {

template <class Ch>
bool startsWith(std::basic_string_view<Ch> s, std::size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (s[at + k] != static_cast<Ch>(prefix[k])) return false;
  return true;
}

// The position after the next `end` from `at`, or the end of the text.
template <class Ch>
std::size_t skipPast(std::basic_string_view<Ch> s, std::size_t at, std::string_view end) {
  for (std::size_t i = at; i < s.size(); ++i)
    if (startsWith(s, i, end)) return i + end.size();
  return s.size();
}

// After a "<!" declaration (a DOCTYPE with its internal subset included).
template <class Ch>
std::size_t skipDeclaration(std::basic_string_view<Ch> s, std::size_t at) {
  Ch quote = 0;
  int depth = 0;
  for (std::size_t i = at; i < s.size(); ++i) {
    const Ch c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  return s.size();
}

// The largest number of attributes on one element: the '=' signs of a
// start tag outside its quoted values.
template <class Ch>
std::size_t mostAttributes(std::basic_string_view<Ch> s) {
  std::size_t most = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (startsWith(s, i, "<!--")) {
      i = skipPast(s, i + 4, "-->");
    } else if (startsWith(s, i, "<![CDATA[")) {
      i = skipPast(s, i + 9, "]]>");
    } else if (startsWith(s, i, "<?")) {
      i = skipPast(s, i + 2, "?>");
    } else if (startsWith(s, i, "<!")) {
      i = skipDeclaration(s, i + 2);
    } else {
      std::size_t count = 0;
      Ch quote = 0;
      std::size_t j = i + 1;
      for (; j < s.size(); ++j) {
        const Ch c = s[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          ++count;
        } else if (c == '>') {
          break;
        }
      }
      if (count > most) most = count;
      i = j + 1;
    }
  }
  return most;
}

template <class Ch>
ole::LONG cost(std::basic_string_view<Ch> s) {
  const std::uint64_t limit = settings::requestBodyLimit();
  if (s.size() > limit) {
    ZQLOG(ZQLOG_ERROR, "XML document of %zu units over the body limit of %llu", s.size(),
          static_cast<unsigned long long>(limit));
    return kXmlTooCostly;
  }
  const std::size_t most = mostAttributes(s);
  if (most > kMaxXmlAttributes) {
    ZQLOG(ZQLOG_ERROR, "XML element with %zu attributes refused (at most %zu)", most, kMaxXmlAttributes);
    return kXmlTooCostly;
  }
  return 0;
}

}  // namespace

ole::LONG xmlDocumentCost(std::string_view bytes) { return cost(bytes); }
ole::LONG xmlDocumentCost(std::u16string_view text) { return cost(text); }

}  // namespace brix::gpki
