// The CryptoAPI library's outputs, byte for byte against the openssl
// command line and the coreutils digest programs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/Random.h"
#include "platform/core/Utf16.h"
#include "tests/integration/capi/ToolRun.h"
#include "tests/unit/capi/TestHex.h"
#include "token/ZQXCAPI.h"

namespace {

using brix::test::fromHex;
using brix::test::runFile;
using brix::test::runTool;
using brix::test::toHex;

// Fills n bytes from brix::randomBytes, so the text may hold any byte, NUL included. The
// std::string keeps its full length, and a failed fill is recorded as a test failure without
// stopping the caller.
std::string randomText(std::size_t n) {
  std::string s(n, '\0');
  EXPECT_TRUE(brix::randomBytes(s.data(), n));
  return s;
}

// Keeps only hex digits and lowercases them, so newlines, spaces and '=' drop out. For example,
// openssl's "AB12\n" becomes "ab12", the form the comparisons against toHex's text expect.
std::string lower(std::string s) {
  std::string out;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
  return out;
}

// Wraps library output as exactly n raw bytes, so embedded NULs take part in the EXPECT_EQ
// comparison.
std::string asString(const unsigned char* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Sizes 47, 48 and 49 fall on either side of the first line break, because openssl base64 wraps
// its output every 64 characters, which is 48 input bytes. Size 0 checks empty input, and sizes 1,
// 2 and 3 cover each padding case.
TEST(CapiOracle, Base64MatchesOpensslLineForLine) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 100u, 1000u}) {
    const std::string data = randomText(n);
    // One input file serves every size, and each write replaces the previous contents.
    const std::string in = runFile("b64.in");
    brix::test::writeBytes(in, data);
    const auto r = runTool({"openssl", "base64", "-in", in});
    ASSERT_EQ(r.status, 0) << r.err;
    char* text = nullptr;
    int length = 0;
    // Text and length come back through out-parameters. The length, not a terminator, bounds the
    // comparison, and the buffer goes back through ZQXCAPI_Free.
    zqbase64_encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n), &text,
                    &length);
    EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), r.out) << n;
    ZQXCAPI_Free(text);
    // And back through the armour reader.
    ZQXCAPIBlob out{0, nullptr};
    // Decodes openssl's own output with its newlines still in it, so the decoder must accept
    // line-wrapped text as well as the encoder's.
    ASSERT_EQ(ZQXCAPI_Decode(r.out.data(), static_cast<int>(r.out.size()), &out, "X"), 0);
    EXPECT_EQ(asString(out.data, out.length), data);
    ZQXCAPI_FreeBlob(&out);
  }
}

TEST(CapiOracle, FileDigestsMatchTheDigestPrograms) {
  const std::string file = runFile("data.bin");
  brix::test::writeBytes(file, randomText(10000));
  const std::u16string path = brix::utf8ToUtf16(file);
  // Each code is paired with the program whose printed digest it must equal. Both 2 and 0x10002
  // must match sha1sum.
  struct Case {
    std::uint32_t code;
    const char* program;
  } cases[] = {{2, "sha1sum"}, {0x10002, "sha1sum"}, {1, "md5sum"}, {4, "sha256sum"},
               {5, "sha384sum"}, {6, "sha512sum"}};
  for (const auto& c : cases) {
    // The digest programs print "digest  filename", so the digest is the text before the first
    // space.
    const auto r = runTool({c.program, file});
    ASSERT_EQ(r.status, 0) << c.program;
    unsigned char* out = nullptr;
    int length = 0;
    ASSERT_EQ(ZQCAPI_readFileAndHash(path.c_str(), c.code, nullptr, &out, &length), 0);
    EXPECT_EQ(toHex(out, static_cast<std::size_t>(length)), r.out.substr(0, r.out.find(' ')))
        << c.program;
    // Reads one byte past length, so the library must NUL-terminate the buffer it returns.
    EXPECT_EQ(out[length], 0);
    ZQXCAPI_Free(out);
  }
  // Code 0: the file itself.
  unsigned char* out = nullptr;
  int length = 0;
  // Code 0 returns the file unchanged: all 10000 bytes, compared with what was written.
  ASSERT_EQ(ZQCAPI_readFileAndHash(path.c_str(), 0, nullptr, &out, &length), 0);
  EXPECT_EQ(asString(out, static_cast<std::size_t>(length)), brix::test::readBytes(file));
  ZQXCAPI_Free(out);
}

TEST(CapiOracle, FileOpeningFailures) {
  const std::string empty = runFile("empty.bin");
  brix::test::writeBytes(empty, "");
  // A FIFO nobody writes to would hold a blocking reader for ever; a sparse
  // file over 4 GiB once came back as its size modulo 2^32.
  const std::string fifo = runFile("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = runFile("huge.bin");
  brix::test::writeBytes(huge, "");
  // Sets the size to 2^32 + 16 = 4294967312 bytes without writing data. A size taken modulo 2^32
  // would be 16, which would look like a small readable file.
  ASSERT_EQ(::truncate(huge.c_str(), (4ll << 30) + 16), 0);
  struct Case {
    std::string path;
    std::uint32_t code;
    // The return code each path and code pair must give. The FIFO appears under codes 0 and 4, and
    // each must fail rather than wait for a writer.
    int rc;
  } cases[] = {
      {runFile("missing.bin"), 2, 5902},
      {runFile("no-such-folder/x.bin"), 2, 5903},
      {empty, 0, 5006},
      {runFile(""), 2, 5906},  // a folder
      {empty, 3, 5005},
      {fifo, 0, 5006},
      {fifo, 4, 5006},
      {huge, 0, 5002},
      {huge, 4, 5002},
  };
  for (const auto& c : cases) {
    unsigned char* out = nullptr;
    int length = 0;
    EXPECT_EQ(ZQCAPI_readFileAndHash(brix::utf8ToUtf16(c.path).c_str(), c.code, nullptr, &out, &length),
              c.rc)
        << c.path;
    // Every failure must leave out null, so a caller has nothing to free.
    EXPECT_EQ(out, nullptr);
  }
  // An empty file still hashes.
  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_EQ(ZQCAPI_readFileAndHash(brix::utf8ToUtf16(empty).c_str(), 4, nullptr, &out, &length), 0);
  // The expected value is the digest of zero bytes under code 4, the code the digest cases pair
  // with sha256sum.
  EXPECT_EQ(toHex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ZQXCAPI_Free(out);
}

TEST(CapiOracle, HmacMatchesOpensslMac) {
  const std::string file = runFile("mac.in");
  const std::string data = randomText(300);
  brix::test::writeBytes(file, data);
  struct Case {
    std::uint32_t code;
    const char* digest;
  } codes[] = {{0, "SHA1"}, {2, "SHA1"}, {1, "MD5"}, {4, "SHA256"}};
  for (const auto& c : codes) {
    // MD5, SHA-1 and SHA-256 have 64-byte blocks, and HMAC hashes any longer key first. So 64 sits
    // at the limit, while 65 and 131 take the hashed-key path.
    for (std::size_t keyLength : {0u, 16u, 64u, 65u, 131u}) {
      const std::string key = randomText(keyLength);
      // hexkey carries the random key through argv as hex, where a raw NUL byte would cut the
      // argument short.
      const auto r = runTool({"openssl", "mac", "-digest", c.digest, "-macopt",
                              "hexkey:" + toHex(reinterpret_cast<const unsigned char*>(key.data()), keyLength),
                              "-in", file, "HMAC"});
      if (keyLength == 0 && r.status != 0) continue;  // some builds refuse an empty hex key
      ASSERT_EQ(r.status, 0) << r.err;
      ZQXCAPIHandle* h = nullptr;
      ASSERT_EQ(ZQXCAPI_HMACInit(&h, reinterpret_cast<const unsigned char*>(key.data()),
                                 static_cast<int>(keyLength), c.code),
                0);
      ASSERT_EQ(ZQXCAPI_HMACUpdate(h, reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()), nullptr),
                0);
      ZQXCAPIBlob out{0, nullptr};
      ASSERT_EQ(ZQXCAPI_HMACFinal(h, nullptr, &out), 0);
      // The openssl mac output is reduced by lower() to bare lowercase hex before comparing.
      EXPECT_EQ(toHex(out.data, out.length), lower(r.out)) << c.digest << " key " << keyLength;
      ZQXCAPI_FreeBlob(&out);
    }
  }
}

TEST(CapiOracle, Pbkdf2MatchesOpensslKdf) {
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
    int keyLength;
    int ivLength;
  } cases[] = {
      {"password", "salt", 1, 24, 8}, {"pw", "12345678", 1000, 16, 16},
      {"a much longer password than the block", "s", 3, 32, 16}, {"", "salt", 2, 8, 0},
  };
  for (const auto& c : cases) {
    // openssl produces one PBKDF2 output of keyLength + ivLength bytes. For the first case that is
    // 24 + 8 = 32 bytes: the library's key must equal the first 24 and its IV the next 8, hence
    // the joined hex.
    const auto r = runTool({"openssl", "kdf", "-keylen", std::to_string(c.keyLength + c.ivLength),
                            "-kdfopt", "digest:SHA1", "-kdfopt", "pass:" + c.password, "-kdfopt",
                            "salt:" + c.salt, "-kdfopt", "iter:" + std::to_string(c.iterations),
                            "PBKDF2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 64-byte buffers exceed every case's largest length of 32.
    std::vector<unsigned char> key(64), iv(64);
    ASSERT_EQ(zqxCAPIDeriveKeyIV(c.password.c_str(), -1,
                                 reinterpret_cast<const unsigned char*>(c.salt.data()),
                                 static_cast<int>(c.salt.size()), c.iterations, 0x200, key.data(),
                                 c.keyLength, iv.data(), c.ivLength),
              0);
    EXPECT_EQ(toHex(key.data(), static_cast<std::size_t>(c.keyLength)) +
                  toHex(iv.data(), static_cast<std::size_t>(c.ivLength)),
              lower(r.out))
        << c.password;
  }
}

// openssl enc -pbkdf2 derives key and IV from one PBKDF2 output, as the
// library does. With -S some versions still write "Salted__" and the salt
// first; that header is no part of the ciphertext.
struct EncCase {
  // keyType and flags go only to the library. cipher, iterations and legacy shape the openssl
  // command line.
  const char* cipher;
  int keyType;
  std::uint32_t flags;
  int iterations;
  bool legacy;
};
constexpr EncCase kEncCases[] = {
    {"des-ede3-cbc", 2, 0x20, 1, false}, {"des-ede3-cbc", 2, 0x00, 1000, false},
    {"aes-128-cbc", 5, 0x20, 1, false},  {"aes-192-cbc", 6, 0x200, 7, false},
    {"aes-256-cbc", 7, 0x20, 2, false},  {"aes-128-ecb", 5, 0x10, 1, false},
    {"des-ede3-ecb", 2, 0x10, 3, false}, {"des-cbc", 1, 0x20, 1, true},
    {"rc4", 4, 0x20, 5, true},
};

std::vector<std::string> encArgs(const EncCase& c, const std::string& saltHex, const std::string& pw) {
  std::vector<std::string> a = {"openssl", "enc", "-" + std::string(c.cipher)};
  // des-cbc and rc4 are reachable only through openssl's legacy provider. The default provider is
  // named too, so PBKDF2 and SHA-1 stay available.
  if (c.legacy) a.insert(a.end(), {"-provider", "legacy", "-provider", "default"});
  a.insert(a.end(), {"-pbkdf2", "-iter", std::to_string(c.iterations), "-md", "sha1", "-S", saltHex,
                     "-k", pw});
  return a;
}

TEST(CapiOracle, PasswordEncryptMatchesOpensslEnc) {
  const std::string pw = "Tr1p1e-DES pass";
  const std::string salt = randomText(8);
  const std::string saltHex = toHex(reinterpret_cast<const unsigned char*>(salt.data()), 8);
  const std::string in = runFile("enc.in");
  const std::string out = runFile("enc.out");
  for (const auto& c : kEncCases) {
    // The key and IV split first (-P prints them without encrypting).
    auto args = encArgs(c, saltHex, pw);
    args.push_back("-P");
    const auto p = runTool(args);
    ASSERT_EQ(p.status, 0) << c.cipher << p.err;
    std::string wantKey, wantIv;
    // Walks -P's output line by line. The last line may lack '\n': eol is then npos, substr takes
    // the rest, and at jumps to the end.
    for (std::size_t at = 0; at < p.out.size();) {
      std::size_t eol = p.out.find('\n', at);
      const std::string line = p.out.substr(at, eol - at);
      if (line.rfind("key=", 0) == 0) wantKey = lower(line.substr(4));
      // Matches "iv" with or without spaces before '='. rc4 prints no iv line, so wantIv stays
      // empty and ivLength becomes 0.
      if (line.rfind("iv", 0) == 0) wantIv = lower(line.substr(line.find('=') + 1));
      at = eol == std::string::npos ? p.out.size() : eol + 1;
    }
    // Two hex digits per byte: aes-128's 32-digit key gives keyLength 16.
    const std::size_t keyLength = wantKey.size() / 2;
    const std::size_t ivLength = wantIv.size() / 2;
    std::vector<unsigned char> key(64), iv(64);
    ASSERT_EQ(zqxCAPIDeriveKeyIV(pw.c_str(), -1, reinterpret_cast<const unsigned char*>(salt.data()),
                                 8, c.iterations, c.flags, key.data(), static_cast<int>(keyLength),
                                 iv.data(), static_cast<int>(ivLength)),
              0);
    EXPECT_EQ(toHex(key.data(), keyLength), wantKey) << c.cipher;
    EXPECT_EQ(toHex(iv.data(), ivLength), wantIv) << c.cipher;

    // Lengths just below, at and above 8 and 16 exercise block padding for both DES and AES block
    // sizes. rc4 takes them unpadded.
    for (std::size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 100u}) {
      const std::string data = randomText(n);
      brix::test::writeBytes(in, data);
      auto e = encArgs(c, saltHex, pw);
      e.insert(e.end(), {"-in", in, "-out", out});
      const auto r = runTool(e);
      ASSERT_EQ(r.status, 0) << c.cipher << r.err;
      std::string expected = brix::test::readBytes(out);
      // Drops "Salted__" (8 bytes) plus the 8-byte salt, 16 in all, leaving only ciphertext.
      if (expected.rfind("Salted__", 0) == 0) expected = expected.substr(16);
      unsigned char* cipher = nullptr;
      int cipherLength = 0;
      ASSERT_EQ(ZQXCAPI_PasswordEncrypt(pw.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                                        static_cast<int>(n), reinterpret_cast<const unsigned char*>(salt.data()),
                                        8, c.iterations, nullptr, c.keyType, c.flags, &cipher,
                                        &cipherLength),
                0)
          << c.cipher;
      EXPECT_EQ(asString(cipher, static_cast<std::size_t>(cipherLength)), expected)
          << c.cipher << " " << n;
      unsigned char* plain = nullptr;
      int plainLength = 0;
      // Decrypting with the same parameters must give back the original bytes.
      ASSERT_EQ(ZQXCAPI_PasswordDecrypt(pw.c_str(), cipher, cipherLength,
                                        reinterpret_cast<const unsigned char*>(salt.data()), 8,
                                        c.iterations, nullptr, c.keyType, c.flags, &plain,
                                        &plainLength),
                0);
      EXPECT_EQ(asString(plain, static_cast<std::size_t>(plainLength)), data);
      ZQXCAPI_Free(cipher);
      ZQXCAPI_Free(plain);
    }
  }
}

TEST(CapiOracle, AGivenIvReplacesTheDerivedOne) {
  const std::string pw = "pw";
  const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const unsigned char iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  unsigned char key[16];
  // Derives the key alone, with a null IV of length 0, so openssl can be handed the same key
  // through -K.
  ASSERT_EQ(zqxCAPIDeriveKeyIV(pw.c_str(), -1, salt, 8, 1, 0, key, 16, nullptr, 0), 0);
  const std::string data = "a given IV, not the derived one";
  const std::string in = runFile("iv.in");
  brix::test::writeBytes(in, data);
  // -K and -iv give openssl the key and IV directly, so no derivation happens on its side.
  const auto r = runTool({"openssl", "enc", "-aes-128-cbc", "-K", toHex(key, 16), "-iv",
                          toHex(iv, 16), "-in", in});
  ASSERT_EQ(r.status, 0) << r.err;
  unsigned char* cipher = nullptr;
  int cipherLength = 0;
  // Uses salt, iteration count 1 and flags 0 as in the derivation above, so the key is the same.
  // keyType 5 is the type kEncCases pairs with aes-128-cbc, and the passed iv must replace any
  // derived one.
  ASSERT_EQ(ZQXCAPI_PasswordEncrypt(pw.c_str(), reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(data.size()), salt, 8, 1, iv, 5, 0, &cipher,
                                    &cipherLength),
            0);
  EXPECT_EQ(asString(cipher, static_cast<std::size_t>(cipherLength)), r.out);
  ZQXCAPI_Free(cipher);
}

}  // namespace
