#pragma once
// The files through which tests drive brix_test_component.so and read what it
// saw. Both are plain text, so a test in another process (the service that
// loaded the component, a script) can write and read them.
//
// Script: the file named by BRIX_TEST_COMPONENT_SCRIPT, read again at every
// call. One rule per line ('#' starts a comment):
//
//   <component>.<method> [call=<n>] [hr=<HRESULT>] [ret=<value>]
//
//   component  gpki | webatm
//   call       only the n-th call of that method (from 1), counted in this
//              process since the script file last changed
//   hr         the HRESULT answered (decimal or 0x...); a failing one leaves
//              the [out, retval] as the caller passed it
//   ret        the [out, retval]:
//                null            left as the caller passed it (the default)
//                i:<n>           LONG/INT result; for a VARIANT result VT_I4
//                s:<text>        BSTR (s: alone is an empty, non-null BSTR);
//                                for a VARIANT result VT_BSTR
//                b:<0|1>         VARIANT VT_BOOL
//                a:<e>,<e>,...   VARIANT VT_ARRAY|VT_VARIANT, lower bound 0,
//                                elements i:<n> or s:<text>; a: alone is empty
//                as:<t>,<t>,...  VARIANT VT_ARRAY|VT_BSTR
// Texts are UTF-8 with '%', ',', '=', blanks and control bytes written %XX.
// The last matching rule wins; without one a call answers S_OK and leaves
// the result alone. A rule that does not fit the result kind answers
// E_UNEXPECTED and is recorded as an error.
//
// Record: the file named by BRIX_TEST_COMPONENT_RECORD, appended one line per
// event, fields separated by one blank, texts escaped as above:
//
//   create <component>                        an object was created
//   release <component>                       an object was destroyed
//   call <seq> <component> <slot> <method> [<param>=<value> ...]
//                                             a call; every [in] parameter in
//                                             order: null (null BSTR),
//                                             s:<text> (BSTR) or i:<n>
//   wipe <seq> <param> <1|0>                  a BSTR given to call <seq> was
//                                             freed; 1 when it had been
//                                             overwritten with zeros first
//   error <seq> <text>                        a script rule that does not fit
//
// <seq> counts calls from 1 in each process.
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brix::testcomponent {

inline constexpr const char* kScriptEnv = "BRIX_TEST_COMPONENT_SCRIPT";
inline constexpr const char* kRecordEnv = "BRIX_TEST_COMPONENT_RECORD";

inline std::string escapeText(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '%' || c == ',' || c == '=') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

inline bool unescapeText(std::string_view s, std::string& out) {
  out.clear();
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = nib(s[i + 1]);
    const int lo = nib(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

inline std::vector<std::string> splitFields(std::string_view line, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= line.size()) {
    std::size_t end = line.find(sep, pos);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// One call as read back from the record file.
struct RecordedCall {
  long seq = 0;
  std::string component;
  int slot = 0;
  std::string method;
  std::vector<std::pair<std::string, std::string>> args;  // name, value (unescaped)
  std::map<std::string, bool> wiped;                       // BSTR name -> zeroed when freed
};

struct Record {
  std::vector<RecordedCall> calls;
  std::vector<std::string> created;
  std::vector<std::string> released;
  std::vector<std::string> errors;
};

// Reads a record file; unknown or broken lines are skipped.
inline Record readRecord(const std::string& path) {
  Record rec;
  std::ifstream in(path);
  std::string line;
  std::map<long, std::size_t> bySeq;
  while (std::getline(in, line)) {
    const auto f = splitFields(line, ' ');
    if (f.size() >= 2 && f[0] == "create") {
      rec.created.push_back(f[1]);
    } else if (f.size() >= 2 && f[0] == "release") {
      rec.released.push_back(f[1]);
    } else if (f.size() >= 3 && f[0] == "error") {
      std::string text;
      unescapeText(f[2], text);
      rec.errors.push_back(text);
    } else if (f.size() >= 5 && f[0] == "call") {
      RecordedCall c;
      c.seq = std::stol(f[1]);
      c.component = f[2];
      c.slot = std::stoi(f[3]);
      c.method = f[4];
      for (std::size_t i = 5; i < f.size(); ++i) {
        const std::size_t eq = f[i].find('=');
        if (eq == std::string::npos) continue;
        std::string value;
        unescapeText(std::string_view(f[i]).substr(eq + 1), value);
        c.args.emplace_back(f[i].substr(0, eq), value);
      }
      bySeq[c.seq] = rec.calls.size();
      rec.calls.push_back(std::move(c));
    } else if (f.size() >= 4 && f[0] == "wipe") {
      const auto it = bySeq.find(std::stol(f[1]));
      if (it != bySeq.end()) rec.calls[it->second].wiped[f[2]] = f[3] == "1";
    }
  }
  return rec;
}

}  // namespace brix::testcomponent
