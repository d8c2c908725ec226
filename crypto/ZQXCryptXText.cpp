// Text helpers of the builders: hexadecimal to bytes and back, INTEGER from
// big-endian bytes, and the two time texts.
#include <cctype>
#include <cstring>

#include "crypto/ZQXCryptX.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies the text into a 20-byte buffer; four zero offset digits at
// offsetAt..offsetAt+3 become "Z" over the sign.
void timeWithZone(const char* text, int length, int offsetAt, char (&buffer)[20]) {
  std::memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = '\0';
  if (std::memcmp(buffer + offsetAt, "0000", 4) == 0) {
    buffer[offsetAt - 1] = 'Z';
    buffer[offsetAt] = '\0';
  }
}

int setTime(ASN1_TIME* time, const char* text, int length, int offsetAt, int type) {
  if (time == nullptr || text == nullptr || std::strlen(text) != static_cast<size_t>(length))
    return ZQX_E_BAD_ENCODING;
  char buffer[20];
  timeWithZone(text, length, offsetAt, buffer);
  // ASN1_TIME is an ASN1_STRING; the setter checks the text for its type.
  int ok = type == V_ASN1_GENERALIZEDTIME ? ASN1_GENERALIZEDTIME_set_string(time, buffer)
                                          : ASN1_UTCTIME_set_string(time, buffer);
  if (ok != 1) return ZQX_E_BAD_ENCODING;
  return ZQX_OK;
}

}  // namespace

int zqxCryptHexToBytes(const char* text, int length, unsigned char* out, int capacity) {
  if (text == nullptr || length < 0) return -2;
  const int count = (length + 1) / 2;
  if (out == nullptr || count > capacity) return -1;
  int at = 0;
  int i = 0;
  if (length % 2 == 1) {
    int d = hexDigit(text[0]);
    if (d < 0) return -2;
    out[at++] = static_cast<unsigned char>(d);
    i = 1;
  }
  for (; i < length; i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return -2;
    out[at++] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return at;
}

int zqxCryptSetInteger(ASN1_INTEGER* integer, const unsigned char* bytes, int length, int copy) {
  if (integer == nullptr || bytes == nullptr || length <= 0) return ZQX_E_INVALID_ARG;
  while (length > 1 && bytes[0] == 0) {
    ++bytes;
    --length;
  }
  if (copy != 0) {
    if (ASN1_STRING_set(integer, bytes, length) != 1) return ZQX_E_NO_MEMORY;
  } else {
    ASN1_STRING_set0(integer, const_cast<unsigned char*>(bytes), length);
  }
  return ZQX_OK;
}

int zqxCryptSetGeneralizedTime(ASN1_TIME* time, const char* text) {
  return setTime(time, text, 19, 15, V_ASN1_GENERALIZEDTIME);
}

int zqxCryptSetUTCTime(ASN1_TIME* time, const char* text) { return setTime(time, text, 17, 13, V_ASN1_UTCTIME); }

int zqxCryptSetTimeText(ASN1_TIME* time, const char* text) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  if (length == 19) return zqxCryptSetGeneralizedTime(time, text);
  if (length == 17) return zqxCryptSetUTCTime(time, text);
  return ZQX_E_BAD_ENCODING;
}

int zqxCryptBytesToHex(const unsigned char* bytes, int length, char* out, int capacity, int separator) {
  if ((bytes == nullptr && length > 0) || length < 0 || out == nullptr) return ZQX_E_INVALID_ARG;
  const bool separated = separator > 0;
  long needed = static_cast<long>(length) * 2 + (separated && length > 0 ? length - 1 : 0) + 1;
  if (needed > capacity) return ZQX_E_BUFFER_TOO_SMALL;
  static const char kDigits[] = "0123456789ABCDEF";
  char* p = out;
  for (int i = 0; i < length; ++i) {
    if (separated && i > 0) *p++ = static_cast<char>(separator);
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0x0F];
  }
  *p = '\0';
  return ZQX_OK;
}
