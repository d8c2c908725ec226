// Base64, PEM armour, hexadecimal, DER length octets and PEM blocks.

#include "crypto/ZQCryptCoder.h"

#include "tests/unit/crypto_codec/CodecFixtures.h"

#include <openssl/evp.h>

#include <cstring>

using namespace codec_test;

namespace {

// out.b starts with no buffer, so the library allocates one. text() copies the counted bytes and
// Blob frees the buffer at scope end.
std::string encode(const std::vector<unsigned char>& bytes, const char* label = nullptr) {
  Blob out;
  EXPECT_EQ(ZQXCrypt_Encode(bytes.data(), static_cast<int>(bytes.size()), &out.b, label), 0);
  // A library buffer carries one uncounted zero byte.
  EXPECT_EQ(out.b.bytes[out.b.length], 0);
  return out.text();
}

// Returns the library status and copies the bytes only on success. bytes may be null when only the
// status matters.
int decode(const std::string& text, std::vector<unsigned char>* bytes, const char* labels = nullptr) {
  Blob out;
  int rc = ZQXCrypt_Decode(text.data(), static_cast<int>(text.size()), &out.b, labels);
  if (rc == 0 && bytes != nullptr) *bytes = out.bytes();
  return rc;
}

}  // namespace

// The sizes cover the boundaries of three-byte groups and of the 48-byte input line: 47, 48 and 49
// bytes straddle the first 64-character line. Each result must also decode back to the original.
TEST(Base64, MatchesTheCommandLineByteForByte) {
  for (int n : {1, 2, 3, 47, 48, 49, 64, 100, 200, 1000}) {
    std::string name = "blob" + std::to_string(n);
    auto data = readFixture(name + ".bin");
    std::string expected = readText(name + ".b64");
    EXPECT_EQ(encode(data), expected) << n << " bytes";
    std::vector<unsigned char> back;
    EXPECT_EQ(decode(expected, &back), 0);
    EXPECT_EQ(back, data);
  }
}

// 48 bytes make exactly one 64-character line plus its line feed, 65 characters. 49 bytes add a
// second line holding one byte as "qw==", so 64 + 1 + 4 + 1 = 70.
TEST(Base64, LineLengths) {
  std::vector<unsigned char> b48(48, 0xAB), b49(49, 0xAB);
  std::string t48 = encode(b48);
  EXPECT_EQ(t48.size(), 65u);
  EXPECT_EQ(t48.back(), '\n');
  std::string t49 = encode(b49);
  ASSERT_EQ(t49.size(), 70u);
  EXPECT_EQ(t49.substr(64), "\nqw==\n");
}

// Four bytes encode to 8 characters plus a line feed. An 8-byte buffer gets 5003, stays untouched,
// and has its length set to the 9 needed, so the caller can retry with exactly that length.
TEST(Base64, EncodeIntoCallerBuffer) {
  std::vector<unsigned char> data = {1, 2, 3, 4};
  unsigned char buf[9];
  memset(buf, 'x', sizeof buf);
  ZQXCryptBlob out{8, buf};  // needs 9 (8 characters and a line feed)
  EXPECT_EQ(ZQXCrypt_Encode(data.data(), 4, &out, nullptr), 5003);
  EXPECT_EQ(out.length, 9);
  EXPECT_EQ(buf[0], 'x');
  out.length = 9;
  EXPECT_EQ(ZQXCrypt_Encode(data.data(), 4, &out, nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), "AQIDBA==\n");

  // A null input, a zero length and a null output blob each return 5005.
  ZQXCryptBlob none{0, nullptr};
  EXPECT_EQ(ZQXCrypt_Encode(nullptr, 4, &none, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_Encode(data.data(), 0, &none, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_Encode(data.data(), 4, nullptr, nullptr), 5005);
}

// Only the ends of the text are trimmed of white space. Inside it, CR and LF are skipped, a space
// is read as '+' and a tab is refused. The counted characters must form whole groups of four, and
// decoding stops at the first '=' group.
TEST(Base64, DecodeForms) {
  struct Case {
    const char* text;
    int rc;
    const char* bytes;
  } cases[] = {
      {"QUJD", 0, "ABC"},
      {"QUJDRA==", 0, "ABCD"},
      {"QUJDREU=", 0, "ABCDE"},
      {"  \r\n QUJD\r\nREU=\n\t ", 0, "ABCDE"},  // leading and trailing white space, CR LF
      {"QUJD\rREU=", 0, "ABCDE"},
      {"Pj4 Pj4+\n", 0, ">>>>>>"},  // a space stands for '+'
      {"QUJDR", 5008, nullptr},     // five counted characters
      {"QUJ\tD", 5008, nullptr},    // tab is outside the alphabet
      {"QU*D", 5008, nullptr},
      {"Q===", 5008, nullptr},      // one character before the pad
      {"====", 5008, nullptr},
      {"QUJ=====", 5008, nullptr},  // pads beyond the groups
      {"QUJDRA==QUJD", 0, "ABCD"},  // input ends at the first '='
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes;
    EXPECT_EQ(decode(c.text, &bytes), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.text;
    }
  }
}

// With length 0 the decoder returns 5003 and reports 1, the exact decoded size of "QQ==", not an
// upper bound. On success the length becomes the number of bytes written, 2 for "QUI=".
TEST(Base64, DecodeIntoCallerBuffer) {
  unsigned char buf[4] = {9, 9, 9, 9};
  ZQXCryptBlob out{0, buf};
  EXPECT_EQ(ZQXCrypt_Decode("QQ==", 4, &out, nullptr), 5003);
  EXPECT_EQ(out.length, 1);
  EXPECT_EQ(buf[0], 9);
  out.length = 4;
  EXPECT_EQ(ZQXCrypt_Decode("QUJ*", 4, &out, nullptr), 5008);
  EXPECT_EQ(buf[0], 9);  // a failure writes nothing
  out.length = 4;
  EXPECT_EQ(ZQXCrypt_Decode("QUI=", 4, &out, nullptr), 0);
  EXPECT_EQ(out.length, 2);
  EXPECT_EQ(memcmp(buf, "AB", 2), 0);
  // A null text and a zero length each return 5005.
  EXPECT_EQ(ZQXCrypt_Decode(nullptr, 4, &out, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_Decode("QUI=", 0, &out, nullptr), 5005);
}

// The decode label list is separated by semicolons; here the matching label is the second entry.
TEST(Pem, ArmourMatchesTheCommandLine) {
  auto der = readFixture("printable.der");
  EXPECT_EQ(encode(der, "CERTIFICATE"), readText("printable.pem"));
  std::vector<unsigned char> back;
  EXPECT_EQ(decode(readText("printable.pem"), &back, "X509 CERTIFICATE;CERTIFICATE"), 0);
  EXPECT_EQ(back, der);
}

// The armour is 19 + 5 + 17 = 41 characters. The 36-byte buffer is refused with 5003 and the 41
// needed is reported; a retry with exactly 41 succeeds.
TEST(Pem, CallerBufferMustExceedTheArmour) {
  std::vector<unsigned char> data = {1, 2, 3};
  std::string pem = encode(data, "AB");
  ASSERT_EQ(pem, "-----BEGIN AB-----\nAQID\n-----END AB-----\n");
  std::vector<unsigned char> buf(64);
  ZQXCryptBlob out{2 * 2 + 32, buf.data()};  // not above twice the label plus 32
  EXPECT_EQ(ZQXCrypt_Encode(data.data(), 3, &out, "AB"), 5003);
  EXPECT_EQ(out.length, static_cast<int>(pem.size()));
  out.length = static_cast<int>(pem.size());
  EXPECT_EQ(ZQXCrypt_Encode(data.data(), 3, &out, "AB"), 0);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + out.length), pem);
}

TEST(Pem, DecodeRefusals) {
  std::string body = "AQID\n";
  std::string cert = "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
  std::vector<unsigned char> bytes;
  EXPECT_EQ(decode(cert, &bytes, "CERTIFICATE"), 0);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3}));
  // Footer of another label.
  EXPECT_EQ(decode("-----BEGIN CERTIFICATE-----\n" + body + "-----END X509 CRL-----\n", nullptr, "CERTIFICATE"),
            5045);
  // No footer at all, or nothing after the header.
  std::string longBody;
  for (int i = 0; i < 10; ++i) longBody += body;
  // Ten body lines make the text long enough to be taken as armour, so the missing footer is
  // reported as 5045 instead of falling back to base64.
  EXPECT_EQ(decode("-----BEGIN CERTIFICATE-----\n" + longBody, nullptr, "CERTIFICATE"), 5045);
  EXPECT_EQ(decode("-----BEGIN CERTIFICATE-----" + std::string(40, ' '), nullptr, "CERTIFICATE"), 5045);
  // Too short to hold both armour lines: read as bare base64.
  EXPECT_EQ(decode("-----BEGIN CERTIFICATE-----\n" + body, nullptr, "CERTIFICATE"), 5008);
  // A label not in the list: the text is read as bare base64.
  EXPECT_EQ(decode(cert, nullptr, "X509 CRL"), 5008);
  // A label list of 111 characters is refused with 5045, while a short list lacking the label
  // gives 5008.
  EXPECT_EQ(decode(cert, nullptr, std::string(111, 'A').c_str()), 5045);
}

// The result must equal EVP_EncodeBlock, one line with no breaks. 100 bytes make 4 * 34 = 136
// characters, and the last group is padded.
TEST(Base64, NoWrap) {
  auto data = readFixture("blob100.bin");
  Blob out;
  ASSERT_EQ(zqxCryptBase64EncodeNoWrap(data.data(), static_cast<int>(data.size()), &out.b), 0);
  std::string expected(4 * ((data.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(out.text(), expected);
}

// Decoding accepts either case and leaves a zero byte after the n bytes. Encoding writes upper
// case and sets n to the text length, 6 here.
TEST(Hex, RoundTripAndRefusals) {
  unsigned char* bytes = nullptr;
  int n = 0;
  ASSERT_EQ(zqxCryptHexDecode("00a1FF", 6, &bytes, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0xA1);
  EXPECT_EQ(bytes[2], 0xFF);
  EXPECT_EQ(bytes[3], 0);
  char* text = nullptr;
  ASSERT_EQ(zqxCryptHexEncode(bytes, n, &text, &n), 0);
  EXPECT_STREQ(text, "00A1FF");
  EXPECT_EQ(n, 6);
  ZQXCrypt_Free(text);
  ZQXCrypt_Free(bytes);

  // An odd count of digits is refused with 5005, like a null input.
  EXPECT_EQ(zqxCryptHexDecode("abc", 3, &bytes, &n), 5005);
  EXPECT_EQ(zqxCryptHexDecode(nullptr, 2, &bytes, &n), 5005);
  bytes = nullptr;
  EXPECT_EQ(zqxCryptHexDecode("0g", 2, &bytes, &n), 5009);
  ZQXCrypt_Free(bytes);  // the partly filled buffer stays with the caller
  // Encoding a null input gives 5002.
  EXPECT_EQ(zqxCryptHexEncode(nullptr, 2, &text, &n), 5002);
}

// The short form takes one octet, 0x80 means indefinite, and 0x8n is followed by n length octets.
// After a long form at least one byte must remain: {0x81, 0x05} fails with 2 bytes available and
// succeeds with 3. A short form needs only itself.
TEST(DerLength, Forms) {
  struct Case {
    std::vector<unsigned char> bytes;
    long available;
    int ok;
    int indefinite;
    uint32_t length;
    long consumed;
  } cases[] = {
      {{0x05}, 1, 1, 0, 5, 1},
      {{0x7F}, 1, 1, 0, 127, 1},
      {{0x80}, 1, 1, 1, 0, 1},
      {{0x81, 0x05}, 2, 0, 0, 0, 0},  // nothing left after the length octets
      {{0x81, 0x05, 0x00}, 3, 1, 0, 5, 2},
      {{0x82, 0x01, 0x00, 0x00}, 4, 1, 0, 256, 3},
      {{0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}, 6, 1, 0, 0x7FFFFFFF, 5},
      {{0x85, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00}, 7, 1, 0, 0x02030405, 6},  // the last four octets
      {{0x85, 0x01, 0x02}, 3, 0, 0, 0, 0},
      {{0x05}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const unsigned char* p = c.bytes.data();
    int indefinite = -1;
    uint32_t length = 0;
    // indefinite starts at -1, so the comparison shows it is written on success. On failure p must
    // be left where it was.
    EXPECT_EQ(zqxCrypt_ASN1_getLength(&p, &indefinite, &length, c.available), c.ok) << hex(c.bytes);
    if (c.ok != 0) {
      EXPECT_EQ(indefinite, c.indefinite);
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(p - c.bytes.data(), c.consumed);
    } else {
      EXPECT_EQ(p, c.bytes.data());
    }
  }
}

TEST(PemBlock, ReadsBlocksInTurn) {
  std::string text = "\n" + readText("printable.pem") + readText("ca.pem");
  const char* cursor = text.c_str();
  const char* end = text.c_str() + text.size();
  unsigned char* bytes = nullptr;
  int n = 0;
  // The leading line feed is passed over, and each call moves the cursor past the block it
  // returns.
  ASSERT_EQ(zqxCryptReadPEMBlock(&cursor, end, "CERTIFICATE", &bytes, &n), 0);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + n), readFixture("printable.der"));
  ZQXCrypt_Free(bytes);
  ASSERT_EQ(zqxCryptReadPEMBlock(&cursor, end, "CERTIFICATE", &bytes, &n), 0);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + n), readFixture("ca.der"));
  ZQXCrypt_Free(bytes);
  // Once nothing is left, the reader returns -1.
  EXPECT_EQ(zqxCryptReadPEMBlock(&cursor, end, "CERTIFICATE", &bytes, &n), -1);

  std::string crl = readText("crl.pem");
  cursor = crl.c_str();
  EXPECT_EQ(zqxCryptReadPEMBlock(&cursor, crl.c_str() + crl.size(), "CERTIFICATE", &bytes, &n), -1);
  // A label of 111 characters also gives -1.
  EXPECT_EQ(zqxCryptReadPEMBlock(&cursor, crl.c_str() + crl.size(), std::string(111, 'X').c_str(), &bytes, &n),
            -1);
  // Without its END line the block cannot be read: it is set aside and the
  // text is read to its end.
  std::string cut = crl.substr(0, crl.size() - 20);
  cursor = cut.c_str();
  EXPECT_EQ(zqxCryptReadPEMBlock(&cursor, cut.c_str() + cut.size(), "X509 CRL", &bytes, &n), kZQXCryptPemSetAside);
  EXPECT_EQ(cursor, cut.c_str() + cut.size());
  // After a block is set aside, the next call finds nothing and returns -1.
  EXPECT_EQ(zqxCryptReadPEMBlock(&cursor, cut.c_str() + cut.size(), "X509 CRL", &bytes, &n), -1);
}

TEST(PemBlock, PassesOverOtherTextAndSetsABadBlockAsideAlone) {
  // RFC 7468 sections 2 and 3. Each case's text is read to its end; the
  // answers are spelled A and B for the two certificates, x for a block set
  // aside. After the last answer the reader finds nothing more and leaves
  // the cursor where it was.
  const std::string a = readText("printable.pem");
  const std::string b = readText("ca.pem");
  const std::string crl = readText("crl.pem");
  const std::string bom = "\xEF\xBB\xBF";
  // Returns count lines starting at line from, each with its line feed. For example, lines(a, 0,
  // 2) is a's BEGIN line and its first body line.
  const auto lines = [](const std::string& text, std::size_t from, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < from; ++i) at = text.find('\n', at) + 1;
    std::size_t stop = at;
    for (std::size_t i = 0; i < count; ++i) stop = text.find('\n', stop) + 1;
    return text.substr(at, stop - at);
  };
  std::string badChar = a;
  // The index is the first character of a's second body line, which becomes a character outside
  // base64.
  badChar[lines(a, 0, 2).size()] = '*';
  // Dropping the final line feed puts b's BEGIN line right after a's END line, with no break
  // between them.
  std::string noFinalBreak = a.substr(0, a.size() - 1);
  std::string crlf;
  for (char ch : a) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string mismatched = a;
  // Only the END label is replaced; "CERTIFICATE" is 11 characters long.
  mismatched.replace(mismatched.rfind("CERTIFICATE"), 11, "X509 CRL");
  // Lines ended by CR alone (section 3: CR, LF or CR LF end a line).
  const auto crOnly = [](std::string text) {
    for (char& ch : text)
      if (ch == '\n') ch = '\r';
    return text;
  };
  const std::string undashedBegin = "-----BEGIN CERTIFICATE\n";
  const std::string bodyA = a.substr(a.find('\n') + 1);  // a's lines after its BEGIN line
  struct Case {
    const char* name;
    std::string text;
    std::string answers;
  } cases[] = {
      {"explanatory text before, between and after", "# signers\n" + a + "issued in 2026\n" + b + "end\n", "AB"},
      {"a byte-order mark before each block", bom + a + bom + b, "AB"},
      {"blocks of other labels", crl + a + "-----BEGIN TRUSTED CERTIFICATE-----\n" + lines(b, 1, 2) +
                                     "-----END TRUSTED CERTIFICATE-----\n" + b, "AB"},
      {"no line break between two blocks", noFinalBreak + b, "AB"},
      {"indented and with CR LF", "  " + crlf + "\t" + b, "AB"},
      {"a BEGIN line without END before the next block", lines(a, 0, 3) + b, "xB"},
      {"a BEGIN line without END last", a + lines(b, 0, 3), "Ax"},
      {"an END line alone", a + "-----END CERTIFICATE-----\n" + b, "AxB"},
      {"an empty block", "-----BEGIN CERTIFICATE-----\n \n-----END CERTIFICATE-----\n" + b, "xB"},
      {"a character outside base64", badChar + b, "xB"},
      {"an END line of another label", mismatched + b, "xB"},
      {"headers inside the block", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + a.substr(a.find('\n') + 1), "x"},
      {"only another label's block", crl, ""},
      // Boundaries are lines (section 2): a BEGIN line without its closing
      // dashes, or a boundary inside a line of other text, is no boundary
      // and never takes the next block's lines with it.
      {"a BEGIN line without its closing dashes", undashedBegin + bodyA + b, "xB"},
      {"a BEGIN line without its closing dashes right before a block", undashedBegin + b, "B"},
      {"lines ended by CR", crOnly(a + b), "AB"},
      {"CR line ends, a BEGIN line without its closing dashes", crOnly(undashedBegin + bodyA + b), "xB"},
      {"CR line ends, a BEGIN line without its closing dashes right before a block", crOnly(undashedBegin + b), "B"},
      {"a BEGIN boundary inside a line of text", "the armour reads -----BEGIN CERTIFICATE----- and so on\n" + a + b,
       "AB"},
      {"an END boundary inside a line of text", a + "it closes with -----END CERTIFICATE----- here\n" + b, "AB"},
      {"CR line ends, a BEGIN inside a line of text", crOnly("see -----BEGIN CERTIFICATE below\n" + a + b), "AB"},
      {"a BEGIN inside the text right after a block", crOnly(a + "x-----BEGIN CERTIFICATE\n" + b), "AB"},
      {"no block at all", "MIIB\n", ""},
  };
  const std::vector<unsigned char> derA = readFixture("printable.der");
  const std::vector<unsigned char> derB = readFixture("ca.der");
  for (const Case& c : cases) {
    const char* cursor = c.text.c_str();
    const char* end = c.text.c_str() + c.text.size();
    std::string answers;
    // The cap of 10 reads keeps a reader that never reports the end from looping forever.
    for (int guard = 0; guard < 10; ++guard) {
      unsigned char* bytes = nullptr;
      int n = 0;
      const char* before = cursor;
      const int rc = zqxCryptReadPEMBlock(&cursor, end, "CERTIFICATE", &bytes, &n);
      // A negative result means nothing more was found, and the cursor must not have moved.
      if (rc < 0) {
        EXPECT_EQ(cursor, before) << c.name;
        break;
      }
      // Every success or set-aside must advance the cursor, which is what lets the loop finish.
      EXPECT_GT(cursor, before) << c.name;
      if (rc == kZQXCryptPemSetAside) {
        answers += 'x';
        continue;
      }
      ASSERT_EQ(rc, 0) << c.name;
      const std::vector<unsigned char> der(bytes, bytes + n);
      ZQXCrypt_Free(bytes);
      // '?' marks a decoded block that matches neither certificate.
      answers += der == derA ? 'A' : der == derB ? 'B' : '?';
    }
    EXPECT_EQ(answers, c.answers) << c.name;
  }
}
