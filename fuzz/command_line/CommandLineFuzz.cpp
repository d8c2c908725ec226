// The Windows command-line splitter: any line splits, no argument holds a
// character the line didn't have, and quoting each argument by the same
// rules gives the arguments back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/Process.h"

namespace {

// Quotes one argument (after the first) so that the splitter reads it back.
std::string quote(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = brix::process::splitCommandLine(line);
  std::string rebuilt = "prog";
  for (std::size_t i = 1; i < args.size(); ++i) {
    for (char c : args[i]) {
      if (line.find(c) == std::string::npos) __builtin_trap();
    }
    rebuilt += " " + quote(args[i]);
  }
  const std::vector<std::string> again = brix::process::splitCommandLine(rebuilt);
  if (again.size() != (args.empty() ? 1 : args.size())) __builtin_trap();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (again[i] != args[i]) __builtin_trap();
  }
  return 0;
}
