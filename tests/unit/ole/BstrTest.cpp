/*
 * Checks the BSTR emulation: the memory behind the pointer (a 32-bit byte count, the UTF-16 text,
 * a two-byte NUL), null and oversize requests, UTF-8 conversion, and the Bstr owner's out, move
 * and release. A free observer, installed by ObservedFrees for one test's scope, records each
 * freed string's text, byte count and whether it was zeroed, so the tests can see wipeBstr and the
 * owner's own wipe at work.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ole/Bstr.h"

using namespace brix::ole;

namespace {

// Collects what the free observer reports, one Entry per freed string, in the order of the frees.
struct FreeLog {
  struct Entry {
    std::u16string text;  // as seen before the free
    UINT bytes;
    bool allZero;
  };
  std::vector<Entry> entries;
  // The callback for addBstrFreeObserver; ctx is the FreeLog given at registration, and the byte
  // count divided by the unit size gives the units, so an odd byte count drops its last byte from
  // text.
  static void observe(void* ctx, const OLECHAR* text, UINT bytes, bool allZero) {
    static_cast<FreeLog*>(ctx)->entries.push_back(
        {std::u16string(text, bytes / sizeof(OLECHAR)), bytes, allZero});
  }
};

// Installs a free observer for one test.
class ObservedFrees {
 public:
  ObservedFrees() : id_(addBstrFreeObserver(&FreeLog::observe, &log_)) {}
  ~ObservedFrees() { removeBstrFreeObserver(id_); }
  const std::vector<FreeLog::Entry>& entries() const { return log_.entries; }

 private:
  // log_ is declared before id_ so it is built before the initializer registers its address, and
  // the destructor body removes the observer before log_ is destroyed.
  FreeLog log_;
  int id_;
};

// Reads the byte count stored in the four bytes just before the text; memcpy avoids an unaligned
// or aliasing read and takes host byte order.
std::uint32_t prefix(BSTR b) {
  std::uint32_t n;
  std::memcpy(&n, reinterpret_cast<const unsigned char*>(b) - 4, 4);
  return n;
}

}  // namespace

TEST(Bstr, LayoutIsByteCountTextAndNul) {
  Bstr b(SysAllocString(u"abc"));
  ASSERT_FALSE(b.isNull());
  // Three units of two bytes each: the prefix holds 6.
  EXPECT_EQ(prefix(b.get()), 6u);
  EXPECT_EQ(SysStringLen(b.get()), 3u);
  EXPECT_EQ(SysStringByteLen(b.get()), 6u);
  EXPECT_EQ(b.get()[3], u'\0');
  EXPECT_EQ(b.view(), u"abc");

  // Odd byte counts keep a whole char16_t NUL after the bytes.
  Bstr odd(SysAllocStringByteLen("xyz", 3));
  EXPECT_EQ(SysStringByteLen(odd.get()), 3u);
  // Three bytes hold one whole unit, so the unit length rounds down to 1.
  EXPECT_EQ(SysStringLen(odd.get()), 1u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(odd.get());
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(bytes[4], 0);
}

TEST(Bstr, NullAndEmptyAndEmbeddedNul) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(bstrToUtf8(nullptr), "");
  SysFreeString(nullptr);  // no-op

  Bstr empty(SysAllocString(u""));
  ASSERT_FALSE(empty.isNull());
  EXPECT_EQ(empty.length(), 0u);

  Bstr zeros(SysAllocStringLen(nullptr, 4));
  ASSERT_FALSE(zeros.isNull());
  EXPECT_EQ(zeros.view(), std::u16string(4, u'\0'));

  const char16_t withNul[] = {u'a', u'\0', u'b'};
  Bstr b(SysAllocStringLen(withNul, 3));
  EXPECT_EQ(b.length(), 3u);
  EXPECT_EQ(b.utf8(), std::string("a\0b", 3));
}

TEST(Bstr, RefusesSizesBeyondTheByteCount) {
  // 0x80000000 units would need 2^32 bytes, more than the 32-bit prefix can hold.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, Utf8RoundTrip) {
  const std::string samples[] = {"", "plain", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x94\x91 key"};
  for (const auto& s : samples) {
    Bstr b = Bstr::fromUtf8(s);
    ASSERT_FALSE(b.isNull()) << s;
    EXPECT_EQ(b.utf8(), s);
  }
  EXPECT_EQ(Bstr::fromUtf8("\xF0\x9F\x94\x91").length(), 2u);  // a surrogate pair
  // Fewer units than bytes: the count and the terminator follow the units.
  Bstr chinese = Bstr::fromUtf8("\xE4\xB8\xAD\xE6\x96\x87");
  // Six UTF-8 bytes become two units here: a byte count of 4 and the NUL at unit index 2.
  EXPECT_EQ(SysStringByteLen(chinese.get()), 4u);
  EXPECT_EQ(chinese.get()[2], u'\0');
}

TEST(Bstr, FreeObserverSeesWhetherTheTextWasZeroed) {
  ObservedFrees frees;
  BSTR kept = SysAllocString(u"123456");
  SysFreeString(kept);
  BSTR wiped = SysAllocString(u"654321");
  wipeBstr(wiped);
  EXPECT_EQ(SysStringLen(wiped), 6u);  // the length stays
  SysFreeString(wiped);
  { Bstr owned = Bstr::fromUtf8("secret"); }  // the owner wipes on its own

  // Three frees in call order: kept with its text intact, wiped with its 6 units (12 bytes)
  // zeroed, and the owner's string, wiped by Bstr before its free.
  ASSERT_EQ(frees.entries().size(), 3u);
  EXPECT_FALSE(frees.entries()[0].allZero);
  EXPECT_EQ(frees.entries()[0].text, u"123456");
  EXPECT_TRUE(frees.entries()[1].allZero);
  EXPECT_EQ(frees.entries()[1].bytes, 12u);
  EXPECT_TRUE(frees.entries()[2].allZero);
}

TEST(Bstr, RemovedObserverIsNotCalled) {
  FreeLog log;
  const int id = addBstrFreeObserver(&FreeLog::observe, &log);
  ASSERT_NE(id, 0);
  removeBstrFreeObserver(id);
  SysFreeString(SysAllocString(u"x"));
  EXPECT_TRUE(log.entries.empty());
}

TEST(Bstr, OwnerHandsOutSlotsAndReleases) {
  Bstr b = Bstr::fromUtf8("first");
  // out() frees the held string and hands back its slot set to null, so a callee can store a new
  // string that b then owns.
  BSTR* slot = b.out();  // frees "first"
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(u"second");
  EXPECT_EQ(b.utf8(), "second");
  Bstr moved(std::move(b));
  EXPECT_TRUE(b.isNull());
  // release gives up ownership without freeing, so the raw pointer has to be freed by hand.
  BSTR raw = moved.release();
  EXPECT_TRUE(moved.isNull());
  SysFreeString(raw);
}
