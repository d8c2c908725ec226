#pragma once
// Runs the openssl command line (argv, no shell) in the test's run folder.
#include <string>
#include <vector>

namespace brix::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program could not run
  std::string out;  // stdout and stderr together
};

RunResult runOpenssl(const std::vector<std::string>& args);
std::string runDirPath(const std::string& name);

}  // namespace brix::test
