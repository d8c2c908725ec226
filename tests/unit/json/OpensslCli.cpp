/*
 * Test helpers that check results against the openssl command line. runOpenssl writes the input to
 * a file, spawns openssl with that file as stdin and a second file as stdout, waits for it, then
 * reads the output back. toHex and randomData build the keys, IVs and expected hex. A failed spawn
 * or nonzero exit records a gtest failure and returns empty bytes.
 */
#include "tests/unit/json/OpensslCli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/core/Random.h"

extern char** environ;

namespace brix::test {

Bytes runOpenssl(const std::vector<std::string>& args, const Bytes& input) {
  // Atomic, so threads in one process never share a number; the pid keeps parallel test processes
  // apart.
  static std::atomic<int> serial{0};
  const char* dir = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string base = std::string(dir != nullptr ? dir : ".") + "/openssl-" +
                           std::to_string(getpid()) + "-" + std::to_string(serial++);
  const std::string in = base + ".in", out = base + ".out";
  {
    // The enclosing block closes the stream, flushing the data before openssl opens the file.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // Pointers into argv, which stays alive until the spawn returns.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  Bytes result;
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (auto& a : argv) line += a + " ";
    ADD_FAILURE() << "openssl failed: " << line;
  } else {
    std::ifstream f(out, std::ios::binary);
    result.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Both files are removed whether openssl succeeded or not.
  unlink(in.c_str());
  unlink(out.c_str());
  return result;
}

std::string toHex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // High nibble first, so 0xA5 becomes "a5".
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

Bytes randomData(std::size_t n) {
  Bytes b(n);
  // A zero size skips the call, since data() of an empty vector may be null.
  if (n != 0) {
    EXPECT_TRUE(brix::randomBytes(b.data(), n));
  }
  return b;
}

}  // namespace brix::test
