// Declared-encoding detection, the DOCTYPE pair and base64, as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigText.h"

namespace {

// Widens each char to one char16_t, so the ASCII cases give the narrow and the wide detector the
// same text.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Each case runs through both detectors, and both must give the same code. Only a declaration at
// the very first character is read: a leading space or a byte-order mark gives the same value as a
// text without any declaration, which is also the value the UTF-8 declaration gives. An empty
// encoding name gives -1.
TEST(XmlText, DetectEncoding) {
  // The declaration's 35 characters, 170 spaces and "?>" make 207, far past the limit that the
  // last two cases pin. The declaration must close within 127 characters (35 + 90 + 2). At 128 the
  // result is -1, not the default.
  const std::string longProlog = "<?xml version=\"1.0\" encoding=\"big5\"" + std::string(170, ' ') + "?>";
  struct Case {
    std::string text;
    int expected;
  };
  // Letter case in the name is ignored (Big5, BIG5), and both quote styles are read. An unquoted
  // name, or spaces around '=', are not matched and give the default.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"Big5\"?><a/>", 950},
      {"<?xml version=\"1.0\" encoding=\"BIG5\"?><a/>", 950},
      {"<?xml version=\"1.0\" encoding=\"gb2312\"?><a/>", 936},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", 65001},
      {"<?xml version=\"1.0\"?><a/>", 65001},
      {"\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"big5\"?><a/>", 65001},
      {" <?xml version=\"1.0\" encoding=\"big5\"?><a/>", 65001},
      {"<a/>", 65001},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", 950},
      {"<?xml version=\"1.0\" encoding=\"\"?><a/>", -1},
      {"<?xml version=\"1.0\" encoding=utf-8?><a/>", 65001},
      {"<?xml version=\"1.0\" encoding = \"big5\"?><a/>", 65001},  // matched literally
      {"<?xml version='1.0' encoding='gb2312'?><a/>", 936},        // single quotes read too
      {"<?xml version='1.0' encoding='utf-8'?><a/>", 65001},
      {longProlog + "<a/>", -1},
      {"<?xml version=\"1.0\" encoding=\"big5\"" + std::string(90, ' ') + "?>", 950},  // 127 characters
      {"<?xml version=\"1.0\" encoding=\"big5\"" + std::string(91, ' ') + "?>", -1},   // 128
  };
  for (const Case& c : cases) {
    // Long cases are labelled by their first 60 characters only.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(XMLDSig_DetectEncoding(c.text.c_str()), c.expected);
    EXPECT_EQ(XMLDSig_DetectEncodingW(widen(c.text).c_str()), c.expected);
  }
  // A null input is answered with -1 by both forms.
  EXPECT_EQ(XMLDSig_DetectEncoding(nullptr), -1);
  EXPECT_EQ(XMLDSig_DetectEncodingW(nullptr), -1);
}

// Strips with an explicit length and expects 0. The test releases the result with std::free.
std::string strip(const std::string& in) {
  char* out = nullptr;
  EXPECT_EQ(XMLDSig_StripDoctype(in.c_str(), static_cast<int>(in.size()), &out), 0);
  std::string s(out);
  std::free(out);
  return s;
}

// Passes -1 as the source length; the cases rely on that reading the whole NUL-terminated source.
// The signed text has no length argument at all.
std::string restore(const std::string& source, const std::string& signedText) {
  char* out = nullptr;
  EXPECT_EQ(XMLDSig_RestoreDoctype(source.c_str(), -1, signedText.c_str(), &out), 0);
  std::string s(out);
  std::free(out);
  return s;
}

// A DOCTYPE is removed only where it directly follows the prolog or opens the text. The line break
// before it stays, and the whitespace after it goes ("crlf after"). Bytes before the prolog are
// dropped, a leading byte-order mark is kept, and an unterminated declaration leaves the text
// unchanged.
TEST(XmlText, StripDoctype) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // In the multi-byte cases, a lead byte and a trail byte of the declared code page form one
  // character, so 0xA4 0x5D is part of a name, not a ']'. A lead byte followed by '?' or '>' does
  // not swallow that byte, and the declaration ends where the parser ends it.
  const Case cases[] = {
      {"internal subset", "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a k CDATA 'v'>]>\n<a/>",
       "<?xml version=\"1.0\"?>\n<a/>"},
      {"crlf after", "<?xml version=\"1.0\"?>\r\n<!DOCTYPE a>\r\n\r\n<a/>", "<?xml version=\"1.0\"?>\r\n<a/>"},
      {"comment first", "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a>\n<a/>",
       "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a>\n<a/>"},
      {"bytes before prolog", "junk<?xml version=\"1.0\"?><!DOCTYPE a><a/>", "<?xml version=\"1.0\"?><a/>"},
      {"no prolog", "<!DOCTYPE a><a/>", "<a/>"},
      {"no prolog, a byte-order mark", "\xef\xbb\xbf<!DOCTYPE a><a/>", "\xef\xbb\xbf<a/>"},
      {"unbalanced", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a ANY>", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a ANY>"},
      {"cdata kept", "<?xml version=\"1.0\"?><a><![CDATA[x]]></a>", "<?xml version=\"1.0\"?><a><![CDATA[x]]></a>"},
      {"nothing", "<?xml version=\"1.0\"?><a/>", "<?xml version=\"1.0\"?><a/>"},
      // Where the declaration ends is read by the XML grammar, not by
      // counting angle brackets.
      {"'>' in an entity value", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY g '>'>]><a/>",
       "<?xml version=\"1.0\"?><a/>"},
      {"'<!' in a processing instruction", "<?xml version=\"1.0\"?><?pi <!x> ?><a/>",
       "<?xml version=\"1.0\"?><?pi <!x> ?><a/>"},
      {"a double-byte name with ']' as its second byte",
       "<?xml version=\"1.0\" encoding=\"big5\"?><!DOCTYPE a [<!ATTLIST \xA4\x5D x CDATA '1'>]><a/>",
       "<?xml version=\"1.0\" encoding=\"big5\"?><a/>"},
      // A lead byte pairs only with a trail byte of its page: before '?'
      // or '>' it stands alone, and the declaration ends where the parser
      // ends it, not at a later "]>" that would hide the real root.
      {"a Big5 lead byte in a name before '?>'",
       "<?xml version=\"1.0\" encoding=\"big5\"?><!DOCTYPE Order [<?p\xA4?>]><Order>REAL</Order><?q ?>]>"
       "<Order>OTHER</Order>",
       "<?xml version=\"1.0\" encoding=\"big5\"?><Order>REAL</Order><?q ?>]><Order>OTHER</Order>"},
      {"a GBK lead byte before '>'",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><!DOCTYPE Order [<!ELEMENT Order\x81>]><Order>REAL</Order>"
       "<?q ]> ?><Order>OTHER</Order>",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><Order>REAL</Order><?q ]> ?><Order>OTHER</Order>"},
      {"a GBK character whose trail byte is 0x80",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><!DOCTYPE a [<!ATTLIST \x81\x80 x CDATA '1'>]><a/>",
       "<?xml version=\"1.0\" encoding=\"gb2312\"?><a/>"},
  };
  // The case name labels each failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip(c.in), c.out);
  }
}

// The source's DOCTYPE goes back in after the declaration that the signed text starts with, using
// the signed text's line break (CRLF here, even from an LF source). If the signed text lacks that
// declaration, or the source has no DOCTYPE right after its prolog, the signed text comes back
// unchanged. Text before the declaration is dropped only when a DOCTYPE is inserted.
TEST(XmlText, RestoreDoctype) {
  struct Case {
    const char* name;
    std::string source;
    std::string signedText;
    std::string out;
  };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"Big5\"?>";
  const Case cases[] = {
      {"lf source, crlf signed", decl + "\n<!DOCTYPE a [<!ELEMENT a ANY>]>\n<a/>\n", decl + "\r\n<a>s</a>\n",
       decl + "\r\n<!DOCTYPE a [<!ELEMENT a ANY>]>\r\n<a>s</a>\n"},
      {"crlf source", decl + "\r\n<!DOCTYPE a>\r\n<a/>", decl + "\r\n<a>s</a>", decl + "\r\n<!DOCTYPE a>\r\n<a>s</a>"},
      {"prefix missing", decl + "\n<!DOCTYPE a>\n<a/>", "<a>s</a>", "<a>s</a>"},
      {"comment first", decl + "\n<!-- c --><!DOCTYPE a>\n<a/>", decl + "\r\n<a>s</a>", decl + "\r\n<a>s</a>"},
      {"no construct", decl + "\n<a/>", "x" + decl + "\r\n<a>s</a>", "x" + decl + "\r\n<a>s</a>"},
      {"text before prefix dropped", decl + "\n<!DOCTYPE a>\n<a/>", "junk" + decl + "\r\n<a>s</a>",
       decl + "\r\n<!DOCTYPE a>\r\n<a>s</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore(c.source, c.signedText), c.out);
  }
}

// In line mode 1 the output ends with a line feed even for a single group ("YWJj\n"). The reported
// length counts that line feed but not the terminator.
TEST(XmlText, Base64) {
  struct Enc {
    std::string in;
    int lineMode;
    std::string out;
  };
  const Enc encodings[] = {
      {"abc", 0, "YWJj"},
      {"ab", 0, "YWI="},
      {"a", 0, "YQ=="},
      {"", 0, ""},
      {"abc", 1, "YWJj\n"},
  };
  for (const Enc& e : encodings) {
    int n = -1;
    char* out = XMLDSig_Base64Encode(reinterpret_cast<const unsigned char*>(e.in.data()),
                                     static_cast<int>(e.in.size()), e.lineMode, &n);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), e.out);
    EXPECT_EQ(n, static_cast<int>(e.out.size()));
    // XMLDSig_Free takes the pointer's address.
    XMLDSig_Free(&out);
  }
  // Line mode: 48 bytes give one full line and the closing line feed; the
  // final padded group does not count toward a line.
  const std::string full = std::string(16, 'a').append(32, 'b');
  // A null length pointer is accepted. The 48 bytes are 16 groups of three, which encode to
  // exactly 64 characters.
  char* out = XMLDSig_Base64Encode(reinterpret_cast<const unsigned char*>(full.data()), 48, 1, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out).size(), 66u);
  EXPECT_EQ(std::string(out).substr(64), "\n\n");
  XMLDSig_Free(&out);
  const std::string more = full + "a";
  // With 49 bytes the output is the 64-character line and its line feed, then the one leftover
  // byte as "YQ==" and the closing line feed.
  out = XMLDSig_Base64Encode(reinterpret_cast<const unsigned char*>(more.data()), 49, 1, nullptr);
  EXPECT_EQ(std::string(out).substr(64), "\nYQ==\n");
  XMLDSig_Free(&out);

  struct Dec {
    const char* in;
    int spaceMode;
    const char* out;  // null: refused
    int length;
  };
  // Missing padding is accepted ("YQ"). A '=' after too few characters, or padding after a full
  // group, is refused. Line breaks and other characters outside the alphabet are skipped, and a
  // single leftover character yields an empty result rather than a refusal. In space mode 1 a
  // space reads as '+', so " /8=" decodes like "+/8="; in mode 0 the space is skipped, and "/8="
  // gives one byte.
  const Dec decodings[] = {
      {"YWJj", 0, "abc", 3},   {"YQ", 0, "a", 1},        {"YQ==", 0, "a", 1},  {"Y=", 0, nullptr, 0},
      {"YWJj=", 0, nullptr, 0}, {"YW\r\nJj", 0, "abc", 3}, {"Y", 0, "", 0},     {"Y*W!Jj", 0, "abc", 3},
      {"+/8=", 0, "\xfb\xff", 2}, {" /8=", 1, "\xfb\xff", 2}, {" /8=", 0, "\xff", 1},
  };
  for (const Dec& d : decodings) {
    SCOPED_TRACE(d.in);
    int n = -1;
    // A length of -1 reads the input up to its terminator.
    unsigned char* got = XMLDSig_Base64Decode(d.in, -1, d.spaceMode, &n);
    if (d.out == nullptr) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(n, d.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), std::string(d.out));
    // The decoded bytes are followed by a zero byte that n does not count.
    EXPECT_EQ(got[n], 0);
    XMLDSig_Free(&got);
  }
}

}  // namespace
