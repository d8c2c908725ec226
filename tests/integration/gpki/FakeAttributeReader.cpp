// A stand-in for the card vendor's attribute-certificate reader library:
// readUserData answers by the PIN it is given, so the tests can see the
// arguments, a refusal and a library that reports more than it was given.
//   "1111"  0, the record "<reader>|<record>|<PIN length>"
//   "2222"  0, but a length larger than the buffer
//   other   6983 (the card refused the PIN)
#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int readUserData(const char* reader, const char* pin, int pinLength,
                                                                  const char* record, unsigned char* buffer,
                                                                  int* length) {
  if (std::strcmp(pin, "2222") == 0) {
    *length += 1000;
    return 0;
  }
  if (std::strcmp(pin, "1111") != 0) return 6983;
  const int n = std::snprintf(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(*length), "%s|%s|%d", reader,
                              record, pinLength);
  *length = n;
  return 0;
}
