#pragma once
// Helpers of the PKCS#7 subcommands: bare flags, certificates, keys and
// stores from PEM files.
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"

namespace brix::probe {

// Removes the bare flags (e.g. "--detached") from args; true for each one
// that was present, in the order of names.
std::vector<bool> takeFlags(std::vector<std::string>* args, const std::vector<std::string>& names);

// New handles from PEM files; null with a message on stderr on failure.
ZQXCryptHandle* loadCert(const std::string& path);
ZQXCryptHandle* loadKey(const std::string& path);
ZQXCryptHandle* loadStoreFiles(const std::string& caPath, const std::string& crlPath, int* rc);

bool writeOut(const unsigned char* bytes, int length);

}  // namespace brix::probe
