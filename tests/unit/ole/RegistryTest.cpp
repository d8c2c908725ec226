/*
 * Exercises the file-backed registry: each hive is a folder below BRIX_REGISTRY_DIR (user,
 * machine), each key a folder under its lower-cased name, a key's values a .values file inside it,
 * and a hive's .lock file is taken by writers. The tests cover case-insensitive names, value round
 * trips and sizes, handle errors, key names that look like paths, HKEY_CLASSES_ROOT as machine
 * Software\Classes, tree deletion, concurrent writers and the file modes of both hives.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Folders.h"
#include "platform/registry/Registry.h"

using namespace brix::reg;
namespace fs = std::filesystem;

namespace {

// Every test starts with empty hives below the run folder.
class Registry : public testing::Test {
 protected:
  void SetUp() override {
    // The run folder comes from the test runner; without it the test fails instead of writing
    // somewhere else.
    const char* run = std::getenv("BRIX_TEST_RUN_DIR");
    ASSERT_NE(run, nullptr) << "run through tests/tools/run-test";
    // One folder per test name, emptied first, so tests see neither each other's keys nor a
    // previous run's.
    root_ = std::string(run) + "/registry-" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the owner may enter the root; BRIX_REGISTRY_DIR is set last, before any registry call
    // of the test.
    fs::permissions(root_, fs::perms::owner_all);
    ::setenv("BRIX_REGISTRY_DIR", root_.c_str(), 1);
  }
  std::string root_;
};

// Uses EXPECT rather than ASSERT, so a failed read returns "" and the caller goes on to report the
// mismatch too.
std::string getString(HKEY key, const char* name) {
  std::string out;
  EXPECT_EQ(RegGetString(key, name, &out), ERROR_SUCCESS) << name;
  return out;
}

}  // namespace

TEST_F(Registry, CreateSetQueryAndCaseInsensitiveNames) {
  RegKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\VOVE\\VERORO10", key.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(key.get(), "Reader", "Virtual PCD 00 00"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key.get(), "Slot", 3), ERROR_SUCCESS);
  // An empty value name is the key's default value.
  ASSERT_EQ(RegSetString(key.get(), "", "default"), ERROR_SUCCESS);

  RegKey again;
  // A differently cased path and value names find the same key and values.
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "software\\vove\\veroro10", again.out()), ERROR_SUCCESS);
  EXPECT_EQ(getString(again.get(), "READER"), "Virtual PCD 00 00");
  EXPECT_EQ(getString(again.get(), ""), "default");
  DWORD slot = 0;
  ASSERT_EQ(RegGetDword(again.get(), "slot", &slot), ERROR_SUCCESS);
  EXPECT_EQ(slot, 3u);

  // Overwriting keeps one value (and its first spelling).
  ASSERT_EQ(RegSetString(again.get(), "reader", "other"), ERROR_SUCCESS);
  EXPECT_EQ(getString(key.get(), "Reader"), "other");
  ASSERT_EQ(RegDeleteValue(key.get(), "READER"), ERROR_SUCCESS);
  std::string gone;
  EXPECT_EQ(RegGetString(key.get(), "Reader", &gone), ERROR_FILE_NOT_FOUND);
  // Deleting a value that is already gone reports not found rather than success.
  EXPECT_EQ(RegDeleteValue(key.get(), "READER"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ValuesOfAnyTextRoundTrip) {
  RegKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Test", key.out()), ERROR_SUCCESS);
  const std::string texts[] = {"", "tab\there", "line\nbreak\r\n", "100% sure",
                               "\xE4\xB8\xAD\xE6\x96\x87", "=\t="};
  int i = 0;
  for (const auto& t : texts) {
    // Names carry a tab, a percent sign and a newline, and the texts add tabs, line breaks and
    // "=", so the stored form has to keep them apart from its own separators to read them back.
    const std::string name = "v" + std::to_string(i++) + "\t%\n";
    ASSERT_EQ(RegSetString(key.get(), name, t), ERROR_SUCCESS);
    EXPECT_EQ(getString(key.get(), name.c_str()), t);
  }
  // No temporary file is left next to the values.
  for (const auto& e : fs::directory_iterator(root_ + "/machine/software/test")) {
    EXPECT_EQ(e.path().filename(), ".values");
  }
}

TEST_F(Registry, QueryReportsSizesAndShortBuffers) {
  RegKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "K", key.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(key.get(), "t", "abc"), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueEx(key.get(), "t", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // Sizes are in UTF-16 bytes: "abc" plus NUL is 4 units, 8 bytes.
  EXPECT_EQ(size, 8u);  // three characters and the NUL
  char16_t small[2];
  size = sizeof small;
  // A short buffer gets ERROR_MORE_DATA, with size set to the 8 bytes needed.
  EXPECT_EQ(RegQueryValueEx(key.get(), "t", &type, small, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  char16_t enough[4];
  size = sizeof enough;
  ASSERT_EQ(RegQueryValueEx(key.get(), "t", &type, enough, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(enough, 3), u"abc");
  EXPECT_EQ(enough[3], u'\0');
  // REG_SZ data stops at its first NUL.
  const char16_t withNul[] = u"ab\0cd";
  // sizeof withNul is 12 bytes: five units and the literal's terminator.
  ASSERT_EQ(RegSetValueEx(key.get(), "n", REG_SZ, withNul, sizeof withNul), ERROR_SUCCESS);
  EXPECT_EQ(getString(key.get(), "n"), "ab");
  // Two bytes are refused for REG_DWORD, and type 7 is refused for any data.
  EXPECT_EQ(RegSetValueEx(key.get(), "d", REG_DWORD, withNul, 2), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueEx(key.get(), "d", 7, withNul, 2), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, MissingKeysAndBadHandles) {
  HKEY key = 0;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{none}", &key), ERROR_FILE_NOT_FOUND);
  // key is still 0 after the failed open.
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(RegOpenKeyEx(12345, "x", &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(12345), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "nothing"), ERROR_FILE_NOT_FOUND);
  // A key name of 256 characters is refused.
  EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, std::string(256, 'k'), &key),
            ERROR_INVALID_PARAMETER);
  // A key deleted behind an open handle.
  RegKey open;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Gone", open.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Gone"), ERROR_SUCCESS);
  // The handle stays open but its key is gone, so writes through it fail with ERROR_KEY_DELETED.
  EXPECT_EQ(RegSetString(open.get(), "v", "x"), ERROR_KEY_DELETED);
}

TEST_F(Registry, KeyNamesCannotEscapeTheHive) {
  RegKey key;
  for (const char* name : {"..", ".values", "a/b", "..\\..\\x", "%2E%2E"}) {
    // Dots, the values file's own name, a slash, backslash-separated "..", and percent escapes
    // must each become an ordinary key that reopens by the same name.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, name, key.out()), ERROR_SUCCESS) << name;
    ASSERT_EQ(RegSetString(key.get(), "", name), ERROR_SUCCESS);
    RegKey again;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, name, again.out()), ERROR_SUCCESS) << name;
    EXPECT_EQ(getString(again.get(), ""), name);
  }
  // Everything stayed inside the user hive.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_EQ(e.path().filename(), "user");
}

TEST_F(Registry, ClassesRootIsTheMachineHive) {
  RegKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{X}", key.out()), ERROR_SUCCESS);
  RegKey viaMachine;
  // The same key reached through HKEY_LOCAL_MACHINE, spelled in another case.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Classes\\clsid\\{x}", viaMachine.out()),
            ERROR_SUCCESS);
  RegKey viaUser;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{X}", viaUser.out()),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(fs::is_directory(root_ + "/machine/software/classes/clsid/{x}"));

  // The user hive is private.
  RegKey user;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "A", user.out()), ERROR_SUCCESS);
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/user").c_str(), &st), 0);
  // The user hive folder has no group or other permission bits.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Registry, DeleteTreeAndEmptyKeys) {
  RegKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "A\\B\\C", key.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(key.get(), "v", "1"), ERROR_SUCCESS);
  RegKey a;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A", a.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(a.get(), "top", "1"), ERROR_SUCCESS);

  // A\B still holds the subkey C, so it is not empty.
  EXPECT_EQ(RegDeleteEmptyKey(HKEY_CURRENT_USER, "A\\B"), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(RegDeleteEmptyKey(HKEY_CURRENT_USER, "A\\B\\C"), ERROR_DIR_NOT_EMPTY);  // a value
  ASSERT_EQ(RegDeleteValue(key.get(), "v"), ERROR_SUCCESS);
  // What a writer killed while it replaced the values left does not count.
  std::string folderOfC;
  // C's folder is matched in either case because key folders are stored lower-cased.
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_directory() && (e.path().filename() == "C" || e.path().filename() == "c")) folderOfC = e.path().string();
  ASSERT_FALSE(folderOfC.empty());
  // A leftover temporary file named like a writer's, holding one value line, placed inside C's
  // folder.
  std::ofstream(folderOfC + "/.pub-0123456789abcdef.tmp") << "sz\tv\t1\n";
  EXPECT_EQ(RegDeleteEmptyKey(HKEY_CURRENT_USER, "A\\B\\C"), ERROR_SUCCESS);

  // An empty subkey name clears the key but keeps it.
  ASSERT_EQ(RegDeleteTree(a.get(), ""), ERROR_SUCCESS);
  RegKey b;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A\\B", b.out()), ERROR_FILE_NOT_FOUND);
  std::string value;
  EXPECT_EQ(RegGetString(a.get(), "top", &value), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A", b.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "A"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A", b.out()), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
  RegKey key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Shared", key.out()), ERROR_SUCCESS);
  constexpr int kThreads = 3;
  constexpr int kWrites = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads write through one shared handle to one key, each its own 15 names, 45 values in
    // all; a write that rewrote .values from a stale read would drop values of other threads.
    threads.emplace_back([t, &key] {
      for (int i = 0; i < kWrites; ++i) {
        RegSetDword(key.get(), "t" + std::to_string(t) + "_" + std::to_string(i),
                    static_cast<DWORD>(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      // 99 is not any written value, so a read that leaves v untouched shows up.
      DWORD v = 99;
      ASSERT_EQ(RegGetDword(key.get(), "t" + std::to_string(t) + "_" + std::to_string(i), &v),
                ERROR_SUCCESS);
      EXPECT_EQ(v, static_cast<DWORD>(i));
    }
  }
}

// The machine hive is read by every user's programs (class lookups): what the
// installer writes stays readable whatever umask it runs with.
TEST_F(Registry, MachineHiveIsReadableWhateverTheUmask) {
  // A restrictive umask while the machine hive is created; results are kept and the umask is
  // restored before any ASSERT can return early.
  const mode_t saved = ::umask(077);
  RegKey key;
  const LSTATUS created =
      RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{X}\\InprocServer32", key.out());
  const LSTATUS written =
      created == ERROR_SUCCESS ? RegSetString(key.get(), "", "/opt/x.so") : created;
  ::umask(saved);
  ASSERT_EQ(created, ERROR_SUCCESS);
  ASSERT_EQ(written, ERROR_SUCCESS);
  const auto mode = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  };
  std::string dir = root_ + "/machine";
  EXPECT_EQ(mode(dir), 0755u) << dir;
  // Each folder from machine down to inprocserver32 must be 0755, and the values file 0644,
  // despite the umask.
  for (const char* part : {"software", "classes", "clsid", "{x}", "inprocserver32"}) {
    dir += std::string("/") + part;
    EXPECT_EQ(mode(dir), 0755u) << dir;
  }
  EXPECT_EQ(mode(dir + "/.values"), 0644u);
}

// Only writers open a hive's lock file: one that other users could open,
// they could flock and so hold back every write (a registration, say). A
// lock file an older version left readable to all is made the writer's.
TEST_F(Registry, HiveLockFileIsTheWritersAlone) {
  const std::string lock = root_ + "/machine/.lock";
  for (const bool leftReadable : {false, true}) {
    if (leftReadable) {
      // Makes the lock file left by the first round readable to all.
      ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    }
    RegKey key;
    // A different key each round, so each round is a write that opens the lock.
    const std::string name = std::string("CLSID\\{L") + (leftReadable ? "1}" : "0}");
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, name.c_str(), key.out()), ERROR_SUCCESS);
    struct stat st{};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << (leftReadable ? "left readable" : "new");
  }
}
