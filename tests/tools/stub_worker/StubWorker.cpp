// Stub worker: appends its arguments (blank-separated, one line per start)
// to the marker file $BRIX_STUB_MARKER, else <run folder>/worker-argv.txt,
// and exits with 0. With BRIX_STUB_SAY set it first writes that text as a
// line on standard error (a main program that says it serves). With
// BRIX_STUB_HOLD set it stays until it is killed (a main program that keeps
// running).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string marker;
  if (const char* m = std::getenv("BRIX_STUB_MARKER"); m != nullptr && *m != '\0') {
    marker = m;
  } else if (const char* run = std::getenv("BRIX_TEST_RUN_DIR"); run != nullptr && *run != '\0') {
    marker = std::string(run) + "/worker-argv.txt";
  } else {
    return 2;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  if (const char* say = std::getenv("BRIX_STUB_SAY"); say != nullptr) {
    const std::string said = std::string(say) + "\n";
    if (::write(2, said.data(), said.size()) != static_cast<ssize_t>(said.size())) return 1;
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 1;
  // One write per line keeps lines of parallel starts whole.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (ok && std::getenv("BRIX_STUB_HOLD") != nullptr) {
    for (;;) ::pause();
  }
  return ok ? 0 : 1;
}
