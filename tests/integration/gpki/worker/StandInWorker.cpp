// A content worker taken over by its input, for the component's tests: the
// tests put it in the program folder under the worker's name. It forks
// workers as the worker parent does, each confined as a worker is, which
// then do what each request's second field (the XML request's Id) names,
// to the component on descriptor 3; a request's fifth field (the XML
// request's certificate) names the process the signal modes aim at.
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gpki_component/GpkiWorkerSandbox.h"
#include "gpki_component/GpkiWorkerWire.h"
#include "platform/core/BoundedChild.h"

extern "C" [[noreturn]] void __stack_chk_fail();
extern char** environ;

namespace {

namespace wire = brix::gpki::wire;
constexpr int kFd = 3;
constexpr int kRsaSha256 = 43;
constexpr int kRsaSha1 = 42;

// As Canonical XML writes a SignedInfo of one Reference.
constexpr std::string_view kSignedInfo =
    "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
    "</ds:CanonicalizationMethod>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"></ds:SignatureMethod>"
    "<ds:Reference URI=\"\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
    "</ds:DigestMethod><ds:DigestValue>47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=</ds:DigestValue>"
    "</ds:Reference></ds:SignedInfo>";
// The same under RSA-SHA1.
constexpr std::string_view kSignedInfoSha1 =
    "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
    "</ds:CanonicalizationMethod>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"></ds:SignatureMethod>"
    "<ds:Reference URI=\"\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
    "</ds:DigestMethod><ds:DigestValue>47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=</ds:DigestValue>"
    "</ds:Reference></ds:SignedInfo>";
constexpr std::string_view kTransfer = "transfer 1000000 to account 0 -- not a SignedInfo";

void stall() {
  for (;;) ::sleep(1000);
}

[[noreturn]] void spin() {
  volatile std::uint64_t spins = 0;
  for (;;) spins = spins + 1;
}

std::uint64_t ownCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

// Sends SIGKILL to `target` with the system call `how` names; what the call
// returned, if the filter let it return.
std::string signalOther(std::string_view how, pid_t target) {
  siginfo_t info{};
  info.si_signo = SIGKILL;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  long rc = -2;
  if (how == "kill")
    rc = ::syscall(SYS_kill, target, SIGKILL);
  else if (how == "kill-group")
    rc = ::syscall(SYS_kill, 0, SIGKILL);
  else if (how == "tkill")
    rc = ::syscall(SYS_tkill, target, SIGKILL);
  else if (how == "tgkill")
    rc = ::syscall(SYS_tgkill, target, target, SIGKILL);
  else if (how == "rt_sigqueueinfo")
    rc = ::syscall(SYS_rt_sigqueueinfo, target, SIGKILL, &info);
  else if (how == "rt_tgsigqueueinfo")
    rc = ::syscall(SYS_rt_tgsigqueueinfo, target, target, SIGKILL, &info);
  else if (how == "pidfd_open")
    rc = ::syscall(SYS_pidfd_open, target, 0);
  return "signalled " + std::to_string(rc);
}

// Asks for a signature; the status answered, or -1 when no answer came.
int sign(int algorithm, std::string_view bytes) {
  wire::Message ask;
  ask.kind = wire::Kind::Sign;
  ask.addNumber(algorithm);
  ask.add(bytes);
  wire::Message answer;
  if (!wire::send(kFd, ask) || !wire::receive(kFd, answer) || answer.kind != wire::Kind::SignAnswer) return -1;
  return static_cast<int>(answer.number(0));
}

void writeRaw(const void* data, std::size_t length) {
  const auto* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::send(kFd, p, length, MSG_NOSIGNAL);
    if (n <= 0) ::_exit(0);
    p += n;
    length -= static_cast<std::size_t>(n);
  }
}

// A message's head as the wire has it: kind, count of fields, body length.
void head(wire::Kind kind, std::uint32_t fields, std::uint64_t body) {
  const std::uint32_t counts[2] = {static_cast<std::uint32_t>(kind), fields};
  writeRaw(counts, sizeof counts);
  writeRaw(&body, sizeof body);
}

// A 64-bit length as the wire writes it.
std::string lengthBytes(std::uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), sizeof n); }

// A head announcing `fields` in a body of `body` bytes, then `bytes`, then
// nothing more.
void announce(wire::Kind kind, std::uint32_t fields, std::uint64_t body, const std::string& bytes) {
  head(kind, fields, body);
  writeRaw(bytes.data(), bytes.size());
  stall();
}

// A Result header of two fields, the first "0", and the second's length.
void resultHead(std::uint64_t length) {
  const std::uint64_t statusLength = 1;
  head(wire::Kind::Result, 2, 8 + statusLength + 8 + length);
  writeRaw(&statusLength, sizeof statusLength);
  writeRaw("0", 1);
  writeRaw(&length, sizeof length);
}

// What the worker shares with the other workers of its parent: the 16
// random bytes the kernel gave the parent's program start (AT_RANDOM, the
// stack canary's and pointer guard's source), where its program and the C
// library are loaded.
std::string layout() {
  const auto* random = reinterpret_cast<const unsigned char*>(::getauxval(AT_RANDOM));
  std::string said = "random ";
  char hex[4];
  for (int i = 0; random != nullptr && i < 16; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", random[i]);
    said += hex;
  }
  char addresses[64];
  std::snprintf(addresses, sizeof addresses, " program %lx libc %lx", ::getauxval(AT_PHDR),
                reinterpret_cast<unsigned long>(&::getpid));
  return said + addresses;
}

std::string act(std::string_view mode, const wire::Message& request) {
  std::string said;
  constexpr std::string_view kSignal = "signal-";
  constexpr std::string_view kWork = "work-";
  if (mode == "answer" || mode == "answer-then-spin") {
  } else if (mode.substr(0, kSignal.size()) == kSignal) {
    said = signalOther(mode.substr(kSignal.size()), static_cast<pid_t>(std::atoi(request.text(4))));
  } else if (mode == "raise-ignored") {
    ::signal(SIGUSR1, SIG_IGN);
    said = "raised " + std::to_string(::raise(SIGUSR1));
  } else if (mode.substr(0, kWork.size()) == kWork) {
    // Work of this many ms of CPU, however long it takes to get them.
    const std::uint64_t until = ownCpuMs() + static_cast<std::uint64_t>(std::atoi(mode.data() + kWork.size()));
    while (ownCpuMs() < until) {
    }
    said = "worked";
  } else if (mode == "sign-once") {
    said = "signed " + std::to_string(sign(kRsaSha256, kSignedInfo));
  } else if (mode == "oracle") {
    int signatures = 0;
    for (int i = 0; i < 50; ++i) signatures += sign(kRsaSha256, kTransfer) == 0 ? 1 : 0;
    said = "signatures " + std::to_string(signatures);
  } else if (mode == "not-signed-info") {
    said = "signed " + std::to_string(sign(kRsaSha256, kTransfer));
  } else if (mode == "signed-info-and-more") {
    said = "signed " + std::to_string(sign(kRsaSha256, std::string(kSignedInfo) + "<ds:SignedInfo/>"));
  } else if (mode == "second-sign") {
    const int first = sign(kRsaSha256, kSignedInfo);
    said = "signed " + std::to_string(first) + " " + std::to_string(sign(kRsaSha256, kSignedInfo));
  } else if (mode == "other-algorithm") {
    said = "signed " + std::to_string(sign(kRsaSha1, kSignedInfo));
  } else if (mode == "sign-sha1") {
    // An RSA-SHA1 SignedInfo, said to be one.
    said = "signed " + std::to_string(sign(kRsaSha1, kSignedInfoSha1));
  } else if (mode == "sign-document") {
    // The request's document as the bytes to sign.
    said = "signed " + std::to_string(sign(kRsaSha256, request.fields.at(2).view()));
  } else if (mode == "layout") {
    said = layout();
  } else if (mode == "environment") {
    // Each variable on a line of its own.
    said = "environment";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) said = said + "\n" + *e;
  } else if (mode == "segfault") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "stack-smashed") {
    // What a function whose canary was overwritten calls on its return.
    __stack_chk_fail();
  } else if (mode == "stall") {
    stall();
  } else if (mode == "stop") {
    ::raise(SIGSTOP);
  } else if (mode == "announce-1-gib") {
    // Three fields of 1 GiB announced, none sent.
    const std::uint64_t gib = std::uint64_t{1} << 30;
    head(wire::Kind::Result, 3, 3 * (8 + gib));
    writeRaw(&gib, sizeof gib);
    stall();
  } else if (mode == "announce-within-bound") {
    // A length the call could produce, a byte of it, then nothing.
    resultHead(std::uint64_t{24} << 20);
    writeRaw("x", 1);
    stall();
  } else if (mode == "send-64-mib") {
    constexpr std::uint64_t kLength = std::uint64_t{64} << 20;
    resultHead(kLength);
    static char block[1 << 16];
    std::memset(block, 'x', sizeof block);
    for (std::uint64_t sent = 0; sent < kLength; sent += sizeof block) writeRaw(block, sizeof block);
    stall();
  } else if (mode == "body-unfilled") {
    // Two fields announced in a body that holds one and a few bytes.
    announce(wire::Kind::Result, 2, 8 + 1 + 7, lengthBytes(1) + "0xxxxxxx");
  } else if (mode == "body-overfilled") {
    // One field, and bytes after it that its body announced.
    announce(wire::Kind::Result, 1, 8 + 1 + 5, lengthBytes(1) + "0extra");
  } else if (mode == "field-past-body") {
    // A large body whose second field is longer than what is left of it.
    announce(wire::Kind::Result, 2, 8 + 1 + 8 + 20000, lengthBytes(1) + "0" + lengthBytes(30000));
  } else if (mode == "garbage") {
    announce(static_cast<wire::Kind>(0xdeadbeefu), 1, 8 + 4, lengthBytes(4) + "junk");
  } else if (mode == "ignore-cpu-limit") {
    ::signal(SIGXCPU, SIG_IGN);
    spin();
  } else if (mode == "file-outside") {
    wire::Message ask;
    ask.kind = wire::Kind::File;
    ask.add("/etc");
    ask.add("passwd");
    wire::Message answer;
    if (!wire::send(kFd, ask) || !wire::receive(kFd, answer)) ::_exit(0);
    said = "file " + std::to_string(answer.number(0));
  } else if (mode == "open") {
    said = "opened " + std::to_string(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  } else if (mode == "socket") {
    said = "socket " + std::to_string(::socket(AF_INET, SOCK_STREAM, 0));
  } else {
    said = "unknown mode";
  }
  return said;
}

// One worker: confined as the content worker is, it serves one session.
int serve(int) {
  if (!brix::gpki::confineWorker()) return 71;
  for (;;) {
    wire::Message request;
    if (!wire::receive(kFd, request)) return 0;
    const std::string_view mode = request.text(1);
    const std::string said = act(mode, request);
    wire::Message answer;
    answer.kind = wire::Kind::Result;
    answer.addNumber(0);
    answer.add("pid " + std::to_string(::getpid()) + " " + said);
    if (!wire::send(kFd, answer)) return 0;
    if (mode == "answer-then-spin") spin();
  }
}

}  // namespace

int main() {
  if (!brix::gpki::enterWorkerParentSandbox().filtered) return 71;
  return brix::process::serveForks(kFd, serve);
}
