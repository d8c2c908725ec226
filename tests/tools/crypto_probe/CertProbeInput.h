#pragma once
// Shared by the certificate subcommands: "--cert FILE NAME" arguments and a
// certificate handle read from a DER or PEM file.
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"

namespace brix::probe {

// Splits args into the --cert file and one positional name; false (with a
// message) on a usage error.
bool certAndName(const std::vector<std::string>& args, std::string* file, std::string* name);
// 0 with a new certificate handle (DER, or PEM or base64 text), or the
// library's code.
int readCertificate(const std::string& file, ZQXCryptHandle** out);

}  // namespace brix::probe
