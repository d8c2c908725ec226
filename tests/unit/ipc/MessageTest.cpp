/*
 * Tests the message runtime: parsing message text into fields, hashing it, creating and
 * serialising messages, and verifying them against a given current time. The helpers here build
 * signed texts with OpenSSL, independently of the runtime, so the runtime's hash and serialised
 * form are checked against a second implementation. The MessageLog fixture points the runtime's
 * log at a per-test file under BRIX_TEST_RUN_DIR. Its logged() reads back every file starting with
 * that name, so a test can check the reason a verification failed. The last test covers opening
 * the debug-mode event, which needs a creator to exist first.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/DebugModeEvent.h"
#include "runtime/Message.h"
#include "runtime/MessageConstant.h"
#include "runtime/Tool.h"
#include "runtime/ZQLog.h"

using namespace brix::rt;

namespace {

// SHA-512 computed here, independently of the runtime's helper.
std::string sha512Upper(const std::string& data) {
  // A SHA-512 digest is 64 bytes. EVP_Digest stores the count in len, and two upper-case hex
  // digits per byte give 128 characters.
  unsigned char md[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02X", md[i]);
    hex += b;
  }
  return hex;
}

// Lower-case hex with no leading zeros, for example 0x14ae2b39 gives "14ae2b39".
std::string hexOf(std::uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%" PRIx64, v);
  return b;
}

// A message text as a sender writes it, signed over the given TimeValue text.
std::string messageText(const std::string& from, const std::string& to,
                        const std::string& instruction, const std::string& timeValue,
                        bool lowerHash = false) {
  // The order is From, To, TimeValue, the constant, then Instruction. The Message field is not
  // hashed.
  std::string hash = sha512Upper(from + to + timeValue + kLumacrestMessageConstant + instruction);
  if (lowerHash) {
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Fixed key order, ", " between pairs and an empty Message. The runtime's serialiser must
  // reproduce this text byte for byte.
  return "{\"From\":\"" + from + "\", \"To\":\"" + to + "\", \"Instruction\":\"" + instruction +
         "\", \"Message\":\"\", \"TimeValue\":\"" + timeValue + "\", \"HashValue\":\"" + hash +
         "\"}";
}

class MessageLog : public ::testing::Test {
 protected:
  // The log file name includes the test's name, so each test reads only its own lines.
  void SetUp() override {
    path_ = std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/message-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    setZQLog(path_.c_str(), kLogDebug);
    setLogOn(true);
  }
  void TearDown() override {
    setLogOn(false);
    setZQLog(nullptr, 0);
  }
  // Everything logged so far (all dated files of this test).
  std::string logged() const {
    std::string all;
    const std::string dir = std::getenv("BRIX_TEST_RUN_DIR");
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // The stem drops ".log", so the dated file names written for this path still start with it.
      const std::string stem = std::filesystem::path(path_).stem().string();
      if (name.rfind(stem, 0) == 0) {
        std::ifstream f(e.path());
        std::stringstream s;
        s << f.rdbuf();
        all += s.str();
      }
    }
    return all;
  }
  std::string path_;
};

}  // namespace

// Counts bytes up to the first NUL, so it also shows the constant holds no NUL before its 71st
// byte.
TEST(MessageConstant, HasSeventyOneNonZeroBytes) {
  EXPECT_EQ(std::string(kLumacrestMessageConstant).size(), 71u);
}

TEST(Message, ParseFindsKeysInAnyOrderAndCase) {
  // Keys match in any case and order, and \" is unescaped. The TimeValue is split into pieces of
  // 3, 4, 4 and 5 digits: "123456789abcdef0" gives "123", "4567", "89ab", "cdef0". Null and
  // unparsable input still give an object, with every field empty.
  const auto m = parseLumacrestMessage(
      "{\"hashvalue\":\"H\", \"TIMEVALUE\":\"123456789abcdef0\", \"message\":\"a\\\"b\", "
      "\"instruction\":\"I\", \"to\":\"T\", \"from\":\"F\"}");
  EXPECT_EQ(m->From, "F");
  EXPECT_EQ(m->To, "T");
  EXPECT_EQ(m->Instruction, "I");
  EXPECT_EQ(m->Message, "a\"b");
  EXPECT_EQ(m->HashValue, "H");
  EXPECT_EQ(m->timePiece1, "123");
  EXPECT_EQ(m->timePiece2, "4567");
  EXPECT_EQ(m->timePiece3, "89ab");
  EXPECT_EQ(m->timePiece4, "cdef0");
  const auto empty = parseLumacrestMessage(static_cast<const char*>(nullptr));
  EXPECT_FALSE(empty->From || empty->To || empty->Instruction || empty->Message ||
               empty->timePiece1 || empty->HashValue);
  const auto junk = parseLumacrestMessage("not json at all");
  EXPECT_FALSE(junk->From);
}

TEST(Message, ParseOfBytesStopsAtTheFirstNulOrTheEnd) {
  const std::string text = "{\"From\":\"F\"}";
  const auto unterminated = parseLumacrestMessage(std::string_view(text.data(), text.size()));
  EXPECT_EQ(unterminated->From, "F");
  // The explicit length of 13 keeps the embedded NUL and the second object. The parse must still
  // stop at the NUL and return "F".
  const std::string withNul = text + std::string("\0{\"From\":\"G\"}", 13);
  EXPECT_EQ(parseLumacrestMessage(std::string_view(withNul))->From, "F");
}

TEST(Message, HashCoversFieldsConstantAndOrder) {
  const auto m = parseLumacrestMessage(messageText("A", "B", kInstructionStop, "1f").c_str());
  Text h = hashLumacrestMessage(*m);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(h.get()),
            sha512Upper(std::string("AB1f") + kLumacrestMessageConstant + kInstructionStop));
  EXPECT_EQ(*m->HashValue, h.get());
}

// The time is read before and after the call, so the stamp may equal either value if a second
// boundary falls between them.
TEST(Message, CreatedMessageSerialisesInTheWrittenFormatAndVerifies) {
  const std::string before = getTimeValueString();
  const auto m = createLumacrestMessage("LumacrestWorker", "BrixLumacrest.exe", kInstructionStart);
  const std::string after = getTimeValueString();
  ASSERT_TRUE(m);
  const std::string tv = timeValueText(*m);
  // Stamped now: the clock may pass a second boundary during the call.
  EXPECT_TRUE(tv == before || tv == after) << tv << " not " << before << " or " << after;
  const std::string expected = messageText("LumacrestWorker", "BrixLumacrest.exe",
                                           kInstructionStart, tv);
  EXPECT_EQ(serializeLumacrestMessage(*m), expected);
  const auto back = parseLumacrestMessage(serializeLumacrestMessage(*m).c_str());
  // The TimeValue is read back in base 16 and used as the current time, so the message is verified
  // at an age of 0.
  EXPECT_TRUE(verifyLumacrestMessageAt(*back, std::stoull(tv, nullptr, 16)));
  // Values that the unescaped text can't carry are refused.
  EXPECT_FALSE(createLumacrestMessage("a\"b", "c", kInstructionStart));
  EXPECT_FALSE(createLumacrestMessage("a", "c\\", kInstructionStart));
  EXPECT_FALSE(createLumacrestMessage("a", "c", kInstructionStart, "x\ny"));
  EXPECT_FALSE(createLumacrestMessage(nullptr, "c", kInstructionStart));
  EXPECT_EQ(serializeLumacrestMessage(LumacrestMessage{}), "");
}

TEST_F(MessageLog, TimeWindowAcceptsZeroToTwoSecondsBehind) {
  // With now 0x14ae2b3c, ages 0 to 2 pass. Age 3 (0x14ae2b39, the value the log must show), one
  // second ahead (-1) and an hour behind all fail.
  const std::uint64_t now = 0x14ae2b3c;
  struct Case {
    std::int64_t age;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}, {3600, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    const auto m = parseLumacrestMessage(
        messageText("F", "T", kInstructionStart, hexOf(now - c.age)).c_str());
    EXPECT_EQ(verifyLumacrestMessageAt(*m, now), c.accepted);
  }
  const std::string log = logged();
  EXPECT_NE(log.find("LumacrestMessage verify fail: Replay attack"), std::string::npos);
  EXPECT_NE(log.find("LumacrestMessage now time value: 14ae2b3c"), std::string::npos);
  EXPECT_NE(log.find("LumacrestMessage message time value: 14ae2b39"), std::string::npos);
  EXPECT_NE(log.find("LumacrestMessage verify state: Success"), std::string::npos);
}

TEST_F(MessageLog, ShortAndZeroPaddedTimeValuesReadAsTheSameNumber) {
  const std::uint64_t now = 0x14ae2b3c;
  for (const std::string tv : {"14ae2b3c", "0000000014ae2b3c", "14AE2B3C"}) {
    SCOPED_TRACE(tv);
    const auto m = parseLumacrestMessage(messageText("F", "T", kInstructionStart, tv).c_str());
    EXPECT_TRUE(verifyLumacrestMessageAt(*m, now));
  }
  // Every bit position of a full 16-digit value lands where it belongs.
  const std::uint64_t big = 0xfedcba9876543210ull;
  const auto m = parseLumacrestMessage(messageText("F", "T", kInstructionStart, hexOf(big)).c_str());
  // With a 16-digit value, big + 2 is still inside the window and big + 3 is not. This shows all
  // 64 bits are read.
  EXPECT_TRUE(verifyLumacrestMessageAt(*m, big + 2));
  EXPECT_FALSE(verifyLumacrestMessageAt(*m, big + 3));
}

TEST_F(MessageLog, MalformedOrWronglySignedMessagesAreRefused) {
  const std::uint64_t now = 0x14ae2b3c;
  const std::string tv = hexOf(now);
  const std::string good = messageText("F", "T", kInstructionStart, tv);
  // logged() returns the whole log so far, so each search also sees lines written for earlier
  // cases.
  struct Case {
    const char* name;
    std::string text;
    const char* logLine;
  } cases[] = {
      {"lower-case hash", messageText("F", "T", kInstructionStart, tv, true),
       "LumacrestMessage verify state: Fail"},
      {"changed instruction", [&] {
         std::string t = good;
         // The instruction is swapped after signing, so the stored hash no longer matches the
         // fields.
         t.replace(t.find(kInstructionStart), std::strlen(kInstructionStart), kInstructionStop);
         return t;
       }(), "LumacrestMessage verify state: Fail"},
      {"no HashValue", "{\"From\":\"F\", \"To\":\"T\", \"Instruction\":\"I\", \"Message\":\"\", "
                       "\"TimeValue\":\"" + tv + "\"}", "Incomplete message"},
      {"17 digits", messageText("F", "T", kInstructionStart, "0" + std::string(16, '0') + tv.substr(8)),
       "Bad time value"},
      {"not hex", messageText("F", "T", kInstructionStart, "14ae2b3z"), "Bad time value"},
      {"signed", messageText("F", "T", kInstructionStart, "-1"), "Bad time value"},
      {"empty time", messageText("F", "T", kInstructionStart, ""), "Bad time value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = parseLumacrestMessage(c.text.c_str());
    EXPECT_FALSE(verifyLumacrestMessageAt(*m, now));
    EXPECT_NE(logged().find(c.logLine), std::string::npos) << c.logLine;
  }
}

// Four threads parse 300 times each. Every result must carry its own thread's From and To, so
// parse results are not shared between threads.
TEST(Message, ParsingOnSeveralThreadsAtOnceGivesEachItsOwnResult) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string from = "sender" + std::to_string(t);
      const std::string text = messageText(from, "T" + std::to_string(t), kInstructionStop, "1");
      for (int i = 0; i < 300; ++i) {
        const auto m = parseLumacrestMessage(text.c_str());
        if (m->From != from || m->To != "T" + std::to_string(t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Opening succeeds only once a creator exists, and a second open is refused. A set on the creator
// is then seen through the opened handle with a zero wait.
TEST(DebugModeEvent, OpensOnlyAnExistingEventAndOnlyOnce) {
  EXPECT_FALSE(openDebugStatusUpdateEvent()) << "nobody created it yet";
  EXPECT_EQ(debugStatusUpdateEvent(), nullptr);
  brix::ipc::NamedEvent creator;
  ASSERT_EQ(creator.create(kDebugModeEventName), brix::ipc::NamedEvent::OpenResult::Ok);
  EXPECT_TRUE(openDebugStatusUpdateEvent());
  EXPECT_FALSE(openDebugStatusUpdateEvent()) << "already open";
  ASSERT_NE(debugStatusUpdateEvent(), nullptr);
  creator.set();
  EXPECT_EQ(debugStatusUpdateEvent()->wait(0), brix::ipc::NamedEvent::WaitResult::Signalled);
}
