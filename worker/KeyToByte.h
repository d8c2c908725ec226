#pragma once
// "-KeyToByte <file>": appends the key file's bytes as a C array to "Cert.h"
// in the current folder, for building keys into a program.
#include <string>
#include <string_view>
#include <vector>

namespace brix::worker {

// "byte RSAKey[] = { 0x30, 0x82, ... };" (ECKey unless `rsa`); each byte its
// unsigned value in upper-case hex without leading zeros. Empty for no bytes.
std::string keyArrayText(const std::vector<unsigned char>& bytes, bool rsa);

// Appends the text to "Cert.h" in the current folder, creating it when
// missing. False when the file can't be opened or written.
bool appendCertHeader(const std::string& text);

// The command; `commandLine` is the worker's whole command line. False
// (reported) when the key file can't be read or Cert.h can't be written.
bool keyToByte(std::string_view commandLine);

}  // namespace brix::worker
