#pragma once
// OpenSSL 3 providers. Single DES, RC4, RC2-40 and PKCS#8/PKCS#12 with old
// ciphers live in the "legacy" provider; loading any provider explicitly stops
// the "default" one from loading by itself, so both are loaded together.

namespace brix::ossl {

// Loads "default" and "legacy" into the default library context, once per
// process; later calls only report the first outcome. The program's own
// copy unloads them at exit, before OpenSSL's clean-up, which frees the
// legacy provider's state; a library's copy keeps them.
bool init() noexcept;

}  // namespace brix::ossl
