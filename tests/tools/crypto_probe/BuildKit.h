#pragma once
// Shared by the builder subcommands: objects from files and PEM or DER output.
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"

namespace brix::probe {

// A new handle of the type from a DER or PEM file; the library's code.
int decodeFile(const std::string& path, std::uint32_t type, ZQXCryptHandle** out);
// The object on stdout as PEM (selector 1) or DER; exit status.
int writeObject(ZQXCryptHandle* h, std::uint32_t type, bool pem);
// A blob over the bytes of a hexadecimal text; false on a bad digit.
bool hexBlob(const std::string& hex, std::vector<unsigned char>* bytes, ZQXCryptBlob* blob);

}  // namespace brix::probe
