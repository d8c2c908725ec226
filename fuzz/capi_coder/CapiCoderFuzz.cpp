// The CryptoAPI library's text decoders over any text: base64 into library
// and caller buffers of every size around the announced one, PEM armour with
// a label list, hex. Nothing may be written past a caller's buffer, and a
// decode into a buffer must give what the library buffer gives.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "token/ZQXCAPI.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int n = static_cast<int>(size);

  unsigned char* lib = nullptr;
  int libLength = 0;
  const int rc = zqbase64_decode(text.data(), n, &lib, &libLength);
  if (rc == 0) {
    for (int extra = 0; extra <= 2; ++extra) {
      // An exact buffer (as heap memory, so ASan sees any overrun) and larger.
      std::vector<unsigned char> buf(static_cast<std::size_t>(libLength + extra));
      unsigned char* p = buf.empty() ? reinterpret_cast<unsigned char*>(&extra) : buf.data();
      int capacity = static_cast<int>(buf.size());
      if (buf.empty()) capacity = 0;
      const int again = zqbase64_decode(text.data(), n, &p, &capacity);
      if (again == 0 && (capacity != libLength || std::memcmp(p, lib, static_cast<std::size_t>(libLength)) != 0))
        __builtin_trap();
    }
  }
  ZQXCAPI_Free(lib);

  ZQXCAPIBlob blob{0, nullptr};
  ZQXCAPI_Decode(text.data(), n, &blob, "CERTIFICATE;X509 CERTIFICATE;PKCS7");
  ZQXCAPI_FreeBlob(&blob);

  unsigned char* hex = nullptr;
  int count = 0;
  ZQXCAPI_HexDecode(text.data(), n, &hex, &count);
  ZQXCAPI_Free(hex);

  // The round trip of the bytes themselves.
  char* encoded = nullptr;
  int encodedLength = 0;
  if (zqbase64_encode(data, n, &encoded, &encodedLength) >= 0 && encoded != nullptr) {
    unsigned char* back = nullptr;
    int backLength = 0;
    if (zqbase64_decode(encoded, encodedLength, &back, &backLength) != 0 || backLength != n ||
        (n != 0 && std::memcmp(back, data, size) != 0))
      __builtin_trap();
    ZQXCAPI_Free(back);
  }
  ZQXCAPI_Free(encoded);
  return 0;
}
