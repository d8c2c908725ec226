/*
 * Helpers for tests that keep files in a run folder and run outside programs. runFile joins a name
 * to BRIX_TEST_RUN_DIR, or to the current folder when it is unset, and the other helpers build
 * their paths through it.
 */
#include "tests/integration/capi/ToolRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace brix::test {

std::string runFile(const std::string& name) {
  const char* dir = std::getenv("BRIX_TEST_RUN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // The file is truncated first, and write failures are not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string.
  s << in.rdbuf();
  return s.str();
}

ToolResult runTool(const std::vector<std::string>& args) {
  ToolResult result;
  const std::string outPath = runFile("tool.out");
  const std::string errPath = runFile("tool.err");
  // argv needs mutable char pointers, so the arguments are copied and the copies live until the
  // spawn is over.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null so a tool never waits for input, and output and errors go to fixed
  // files that each call overwrites.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // If the program cannot be started, status stays -1 and both outputs stay empty.
  if (rc != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  // A tool ended by a signal also gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readBytes(outPath);
  result.err = readBytes(errPath);
  return result;
}

}  // namespace brix::test
