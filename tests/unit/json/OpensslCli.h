#pragma once
// Runs the openssl command line as an independent oracle: argv only (no
// shell), input and output through files in the test's run folder.
#include <cstdint>
#include <string>
#include <vector>

namespace brix::test {

using Bytes = std::vector<uint8_t>;

// Runs `openssl args...` with `input` on stdin; returns its stdout. Fails the
// calling test (ADD_FAILURE) when the command does not exit with 0.
Bytes runOpenssl(const std::vector<std::string>& args, const Bytes& input);

std::string toHex(const Bytes& b);
Bytes randomData(std::size_t n);

}  // namespace brix::test
