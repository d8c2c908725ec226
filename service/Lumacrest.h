#pragma once
// The life of the main program: start-up (logging, folders, IPC receivers,
// sessions, server key), one HTTPS server per free port and address family
// on the loopback interface, the idle loop, the final function and the
// debug-mode switch.
#include <microhttpd.h>
#include <sys/socket.h>

#include <cstdint>

namespace brix::service {

// The ports, from the fixed text below. BRIX_TEST_PORTS (three numbers
// separated by blanks) replaces them; only tests set it.
inline constexpr const char* kPortText = "port=56356 56376 56396";
inline constexpr int kPortCount = 3;

// The TLS priorities: TLS 1.2 and 1.3 only, without SHA-1. "!SHA1" removes
// only the SHA-1 MAC; the SHA-1 signature algorithms are removed by name, or
// a client that offers nothing else would still get a SHA-1 signature.
inline constexpr const char* kPriorityBase = "NORMAL:!VERS-TLS-ALL:!SHA1";
inline constexpr const char* kPriorityTls12 = ":+VERS-TLS1.2";
inline constexpr const char* kPriorityTls13 = ":+VERS-TLS1.3";
inline constexpr const char* kPriorityNoSha1Signatures = ":-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1";
// No static RSA key exchange (TLS 1.2 with the RSA certificate): every
// connection gets forward secrecy through ECDHE.
inline constexpr const char* kPriorityNoStaticRsa = ":-RSA";

// The IPC channel of the main program.
inline constexpr const char* kLumacrestChannel = "BrixLumacrest.exe";

// Daemon flags: error log, TLS, internal polling thread (and IPv6).
inline constexpr unsigned kDaemonFlagsIpv4 = MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD;
inline constexpr unsigned kDaemonFlagsIpv6 = kDaemonFlagsIpv4 | MHD_USE_IPv6;
static_assert(kDaemonFlagsIpv4 == 11 && kDaemonFlagsIpv6 == 27);

// The program's entry: `commandLine` is empty or the attempt number with
// which the tray monitor started it. Returns the exit code: 0 after serving,
// 1 when nothing could be served (each reason on standard error).
int WinMain(const char* commandLine);

// The event loop of the servers' internal thread: MHD_USE_EPOLL where the
// library supports it, MHD_USE_POLL otherwise.
unsigned eventLoopFlag();

// Starts one server; NULL when the family is neither IPv4 nor IPv6, the
// port is in use or the library refuses.
MHD_Daemon* startDaemon(unsigned flags, const struct sockaddr* address, const char* certificate,
                        const char* key, const char* priorities);

// The final function: releases all adapters and asks the idle loop to end.
void LumacrestFinal();

// The three ports (kPortText, or BRIX_TEST_PORTS).
bool readPorts(int ports[kPortCount]);

}  // namespace brix::service
