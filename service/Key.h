#pragma once
// The server certificate and private key of the HTTPS servers.
//
// Nothing of the key is built into the program. At first start the program
// makes, for this user, one set per key type (EC P-256 and RSA-2048): a local
// root, name-constrained to localhost, 127.0.0.1 and ::1, whose private key
// is discarded once it has signed, and a server certificate for those names
// signed by it. The set lives in <shared data folder>/tls/ (0700):
//   root-ec.pem, server-ec.pem, server-ec.key (and the same with "rsa"),
// every file 0600. The key file holds the PEM private key enciphered with
// AES-256-CBC under the key that the key-hiding routine builds.
// Processes check, make and store the sets one at a time (the lock file
// "keysets.lock" beside them), so the program and the worker's root import
// started together agree on one set, whatever IPC folders they use. Each file is published whole.
// Later starts reuse a set while it is sound; a missing, unreadable,
// mismatched or nearly expired set is made again, and a key file that is not
// a regular file of this user without group or other bits is discarded.
//
// A setting may name other files instead: "TLS Certificate" and "TLS Key"
// (a plain PEM key, with the same ownership and mode rule) in the section
// "BrixLumacrest" of <Windows folder>/BrixLumacrest.ini.
#include <cstdint>
#include <string>

#include "runtime/Tool.h"

namespace brix::service {

enum class KeyKind { Ec, Rsa };

// The RSA set when the OS flag is 0 or has the Windows XP bit, else EC.
KeyKind serverKeyKind(std::uint32_t osFlag);
const char* keyKindName(KeyKind kind);  // "ec" / "rsa"

// <shared data folder>/tls; empty when the data folder fails its check.
std::string tlsFolder();

// The root certificate a browser must trust for the set served; empty when
// the setting names other files.
std::string rootCertificatePath();

// Makes sure both sets in the tls folder are sound, making them where not.
// False when the folder can't be used or a set can't be made.
bool prepareServerKeys();

// The PEM certificate chosen by the OS flag (the server certificate followed
// by its root); NULL (logged) when it can't be read.
rt::Text getServerCertificate();

// The PEM private key chosen by the OS flag, deciphered; NULL (logged) when
// it can't be produced. Overwrite it with ZQWhiteBoxResultFinal before
// freeing it.
rt::Text getServerPrivateKey();

namespace test {
// Enciphers a PEM text as the key files hold it (for tests that plant one).
std::string encipherKeyText(const std::string& pem);
}  // namespace test

}  // namespace brix::service
