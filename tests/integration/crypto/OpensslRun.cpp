/*
 * Runs the openssl program with the given arguments placed after the program name. It collects the
 * exit status and all output, and its files sit under BRIX_TEST_RUN_DIR or the current folder.
 */
#include "tests/integration/crypto/OpensslRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace brix::test {

std::string runDirPath(const std::string& name) {
  const char* dir = std::getenv("BRIX_TEST_RUN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

RunResult runOpenssl(const std::vector<std::string>& args) {
  RunResult result;
  const std::string outPath = runDirPath("openssl.out");
  std::vector<char*> argv;
  std::string program = "openssl";
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Duplicating fd 1 onto fd 2 after the output file is opened sends errors into the same file, so
  // a caller's text check sees both streams.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  int status = 0;
  // waitpid is retried when interrupted, and any other error returns status -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(outPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  result.out = s.str();
  return result;
}

}  // namespace brix::test
