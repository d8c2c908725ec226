#include "crypto/openssl_modify_names.h"

#include "crypto/ZQCryptLib.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kMaxLine = 1023;
constexpr size_t kSerialCapacity = 1024;

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s, bool (*space)(char)) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isValueSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Splits the text at sep; a separator at the very end opens no further item.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      items.push_back(text);
      break;
    }
    items.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  return items;
}

// One "key=value" line: false when it is too long, has no '=' or no key.
bool splitLine(std::string_view line, std::string& key, std::string_view& value,
               bool (*valueSpace)(char)) {
  if (line.size() > kMaxLine) return false;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view k = trim(line.substr(0, eq), isSpace);
  if (k.empty()) return false;
  key.assign(k);
  value = trim(line.substr(eq + 1), valueSpace);
  return true;
}

bool serialContent(X509* cert, std::vector<unsigned char>& bytes) {
  unsigned char* data = nullptr;
  int length = 0;
  if (!zqxCryptIntegerContent(X509_get0_serialNumber(cert), &data, &length)) return false;
  bytes.assign(data, data + length);
  OPENSSL_free(data);
  return true;
}

int checkName(X509* cert, const X509_NAME* name, const char* filter, int flags) {
  if (filter == nullptr) return 0;
  for (std::string_view line : split(filter, '\n')) {
    std::string key;
    std::string_view value;
    if (!splitLine(line, key, value, isSpace)) return -1;
    if (key == "SN" || key == "SN!") {
      std::string list(value);
      bool listed = zqx_check_serial_list(cert, list.c_str()) == 0;
      if (listed != (key == "SN")) return 1;
      continue;
    }
    int nid = zqxCryptObjTextToNid(key == "E" ? "Email" : key.c_str());
    if (nid == NID_undef) return -1;
    if (name == nullptr || X509_NAME_entry_count(name) == 0) return 1;
    bool found = false;
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0 && !found;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
      auto length = static_cast<size_t>(ASN1_STRING_length(data));
      const unsigned char* bytes = ASN1_STRING_get0_data(data);
      if ((flags & kZQXFilterPrefix) != 0)
        found = length >= value.size() && memcmp(bytes, value.data(), value.size()) == 0;
      else
        found = length == value.size() && memcmp(bytes, value.data(), value.size()) == 0;
    }
    if (!found) return 1;
  }
  return 0;
}

int letterValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

// One general name of a builder item, or null.
GENERAL_NAME* makeGeneralName(const std::string& type, std::string_view value) {
  GENERAL_NAME* gen = GENERAL_NAME_new();
  if (gen == nullptr) return nullptr;
  auto ia5 = [&](int kind) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (s == nullptr || !ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()))) {
      ASN1_IA5STRING_free(s);
      return false;
    }
    GENERAL_NAME_set0_value(gen, kind, s);
    return true;
  };
  bool ok = false;
  if (type == "URI") {
    ok = ia5(GEN_URI);
  } else if (type == "Email" || type == "E") {
    ok = ia5(GEN_EMAIL);
  } else if (type == "DNS") {
    ok = ia5(GEN_DNS);
  } else if (type == "DirName") {
    X509_NAME* dn = zqx_str_to_X509_NAME(std::string(value).c_str());
    if (dn != nullptr) {
      GENERAL_NAME_set0_value(gen, GEN_DIRNAME, dn);
      ok = true;
    }
  } else if (type == "IP Address") {
    unsigned char bytes[16];
    int count = 0;
    for (std::string_view part : split(value, '.')) {
      if (count == 16) break;
      std::string number(part);
      bytes[count++] = static_cast<unsigned char>(strtol(number.c_str(), nullptr, 10));
    }
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    if (ip != nullptr && ASN1_OCTET_STRING_set(ip, bytes, count)) {
      GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
      ok = true;
    } else {
      ASN1_OCTET_STRING_free(ip);
    }
  } else if (type == "Registered ID") {
    ASN1_OBJECT* oid = OBJ_txt2obj(std::string(value).c_str(), 0);
    if (oid != nullptr) {
      GENERAL_NAME_set0_value(gen, GEN_RID, oid);
      ok = true;
    }
  } else if (type == "msUPN") {
    ASN1_TYPE* any = ASN1_TYPE_new();
    ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
    ASN1_OBJECT* oid = OBJ_nid2obj(NID_ms_upn);
    if (any != nullptr && s != nullptr && oid != nullptr &&
        ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()))) {
      ASN1_TYPE_set(any, V_ASN1_UTF8STRING, s);
      ok = GENERAL_NAME_set0_othername(gen, OBJ_dup(oid), any) == 1;
      if (!ok) ASN1_TYPE_free(any);
    } else {
      ASN1_TYPE_free(any);
      ASN1_UTF8STRING_free(s);
    }
  }
  if (!ok) {
    GENERAL_NAME_free(gen);
    return nullptr;
  }
  return gen;
}

}  // namespace

bool zqxCryptIntegerContent(const ASN1_INTEGER* value, unsigned char** out, int* length) {
  if (value == nullptr) return false;
  unsigned char* der = nullptr;
  int size = i2d_ASN1_INTEGER(value, &der);
  if (size <= 0) return false;
  const unsigned char* p = der;
  long contentLength = 0;
  int tag = 0;
  int cls = 0;
  int ret = ASN1_get_object(&p, &contentLength, &tag, &cls, size);
  if ((ret & 0x80) != 0 || contentLength <= 0) {
    OPENSSL_free(der);
    return false;
  }
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(static_cast<size_t>(contentLength)));
  if (copy == nullptr) {
    OPENSSL_free(der);
    return false;
  }
  memcpy(copy, p, static_cast<size_t>(contentLength));
  OPENSSL_free(der);
  *out = copy;
  *length = static_cast<int>(contentLength);
  return true;
}

int zqx_hex_to_bin(const char* text, size_t length, unsigned char* out, size_t* capacity) {
  if (text == nullptr || out == nullptr || capacity == nullptr) return -1;
  std::string_view s = trim(std::string_view(text, length), isSpace);
  size_t n = s.size();
  size_t bytes = (n + 1) / 2;
  if (bytes > *capacity) return -1;
  size_t i = 0;
  size_t o = 0;
  if (n % 2 == 1) {
    int v = letterValue(s[0]);
    if (v < 0) return -1;
    out[o++] = static_cast<unsigned char>(v);
    i = 1;
  }
  for (; i < n; i += 2) {
    int hi = letterValue(s[i]);
    int lo = letterValue(s[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[o++] = static_cast<unsigned char>(hi * 16 + lo);
  }
  *capacity = o;
  return 0;
}

int zqx_check_serial_list(X509* cert, const char* list) {
  std::vector<unsigned char> serial;
  if (cert == nullptr || list == nullptr || !serialContent(cert, serial)) return 1;
  for (std::string_view item : split(list, ';')) {
    unsigned char bytes[kSerialCapacity];
    size_t count = sizeof bytes;
    if (zqx_hex_to_bin(item.data(), item.size(), bytes, &count) != 0) continue;
    if (count == serial.size() && memcmp(bytes, serial.data(), count) == 0) return 0;
  }
  return 1;
}

int zqx_check_subject(X509* cert, const char* filter, int flags) {
  if (cert == nullptr) return 1;
  return checkName(cert, X509_get_subject_name(cert), filter, flags);
}

int zqx_check_issuer(X509* cert, const char* filter, int flags) {
  if (cert == nullptr) return 1;
  return checkName(cert, X509_get_issuer_name(cert), filter, flags);
}

X509_NAME* zqx_str_to_X509_NAME(const char* text) {
  X509_NAME* name = X509_NAME_new();
  if (name == nullptr || text == nullptr) return name;
  for (std::string_view line : split(text, '\n')) {
    std::string key;
    std::string_view value;
    int nid = NID_undef;
    if (splitLine(line, key, value, isValueSpace)) {
      if (key == "E") key = "Email";
      if (key == "DN" || key == "dn") key = "dnQualifier";
      nid = zqxCryptObjTextToNid(key.c_str());
    }
    if (nid == NID_undef ||
        X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      X509_NAME_free(name);
      return nullptr;
    }
  }
  return name;
}

GENERAL_NAMES* zqx_str_to_GENERAL_NAMES(const char* text) {
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  if (names == nullptr || text == nullptr) return names;
  for (std::string_view item : split(text, '\t')) {
    std::string type;
    std::string_view value;
    GENERAL_NAME* gen = splitLine(item, type, value, isSpace) ? makeGeneralName(type, value) : nullptr;
    if (gen == nullptr || sk_GENERAL_NAME_push(names, gen) == 0) {
      GENERAL_NAME_free(gen);
      GENERAL_NAMES_free(names);
      return nullptr;
    }
  }
  return names;
}
