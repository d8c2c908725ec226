#pragma once
// Runs a command-line peer (openssl, sha256sum, brix-capi, ...) by argv,
// without a shell, in the test's run folder; its standard output is kept
// apart from its error output so binary results can be compared.
#include <string>
#include <vector>

namespace brix::test {

struct ToolResult {
  int status = -1;     // exit status, or -1 when it could not run
  std::string out;     // standard output
  std::string err;     // error output
};

ToolResult runTool(const std::vector<std::string>& argv);
// A file in the run folder.
std::string runFile(const std::string& name);
void writeBytes(const std::string& path, const std::string& bytes);
std::string readBytes(const std::string& path);

}  // namespace brix::test
