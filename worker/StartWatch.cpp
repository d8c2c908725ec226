/*
 * Follows the file that child processes write their errors to, to learn whether the main program
 * came up after a start. markChildErrors records that file's path and its size before anything is
 * started. watchStart reads from that offset every 100 ms, copies complete lines that carry the
 * programs' prefix, and decides on a serving line, on a main-program line after which the main
 * program no longer runs, or on the deadline. tellStartOutcome reports the outcome and returns the
 * exit code.
 */
#include "worker/StartWatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "LumacrestMonitor/ProcessControl.h"
#include "platform/core/ChildErrors.h"
#include "platform/core/UniqueFd.h"
#include "worker/Names.h"
#include "worker/WorkerLog.h"

namespace brix::worker {
namespace {

constexpr std::string_view kProgramsPrefix = "BrixLumacrest";
constexpr std::string_view kMainPrefix = "BrixLumacrest: ";
constexpr std::string_view kServing = "BrixLumacrest: serving";
constexpr int kPollMs = 100;

bool startsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

}  // namespace

StartMark markChildErrors() {
  StartMark mark;
  const std::string path = childerrors::path();
  if (path.empty()) return mark;
  struct stat own{};
  struct stat file{};
  const bool exists = ::lstat(path.c_str(), &file) == 0;
  // Same device and inode means this process's standard error is the followed file, so each copied
  // line would be written back into it; the empty mark skips the watch.
  if (exists && ::fstat(2, &own) == 0 && own.st_dev == file.st_dev && own.st_ino == file.st_ino) return mark;
  // The programs write nothing but a regular file (a FIFO there would hold
  // them, and the watch, until a reader or writer came).
  if (exists && !S_ISREG(file.st_mode)) {
    tellFailure(path.c_str(), " is not a regular file: the service's lines are not followed");
    return mark;
  }
  mark.path = path;
  // A missing file gives offset 0, so everything written after the start is read.
  mark.end = exists ? file.st_size : 0;
  return mark;
}

StartOutcome watchStart(const StartMark& mark, int deadlineMs) {
  if (mark.path.empty()) return StartOutcome::NoWord;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  off_t at = mark.end;
  std::string pending;
  bool saidWhyNot = false;
  for (;;) {
    // The file is opened again on every poll, so one created or replaced after the mark is still
    // found; O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test then
    // rejects.
    const UniqueFd fd(::open(mark.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      // A file started afresh in between is read from its beginning.
      if (st.st_size < at) at = 0;
      char buf[4096];
      ssize_t n;
      // pread reads at an explicit offset and stops at end of file or on an error, leaving at
      // after the last bytes read.
      while ((n = ::pread(fd.get(), buf, sizeof buf, at)) > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        at += n;
      }
    }
    // Only complete lines are consumed; a partial last line stays in pending until its newline
    // arrives on a later poll.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string_view line(pending.data(), nl);
      if (!startsWith(line, kProgramsPrefix)) continue;
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      // kServing begins with kMainPrefix, so it must be tested first, or a serving line would
      // count only as a reason for not serving.
      if (startsWith(line, kServing)) return StartOutcome::Serving;
      if (startsWith(line, kMainPrefix)) saidWhyNot = true;
    }
    // A line of the main program and no main program left: it ended
    // without serving (the monitor may try again; its next run says the same).
    if (saidWhyNot && !monitor::isProcessRunning(kMainProgram)) return StartOutcome::NotServing;
    // The deadline is tested after reading, so lines from the last poll are still shown.
    if (std::chrono::steady_clock::now() >= end) return StartOutcome::NoWord;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

int tellStartOutcome(StartOutcome outcome, const StartMark& mark, int deadlineMs) {
  const std::string where = mark.path.empty() ? std::string() : " (its lines are in " + mark.path + ")";
  switch (outcome) {
    case StartOutcome::Serving:
      return 0;
    case StartOutcome::NotServing:
      reportFailure("the service could not serve", where.c_str());
      return kFailed;
    case StartOutcome::NoWord:
      break;
  }
  // Integer division: a deadline of 2500 ms reads as "2 s".
  const std::string text = " within " + std::to_string(deadlineMs / 1000) + " s" + where;
  reportFailure("the service did not say that it serves", text.c_str());
  return kFailed;
}

}  // namespace brix::worker
