/*
 * Checks the folder helpers against a run folder named by BRIX_TEST_RUN_DIR. It covers where the
 * overrides point, and that private folders are made and kept at mode 0700 but refused through a
 * symlink. It also covers how .exe and .dll names become program and library names, and how HOME
 * and the XDG variables give the defaults once the BRIX_* overrides are unset. EnvScope sets or
 * clears a variable for one scope and then restores it, so each case leaves the environment as it
 * found it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/core/Folders.h"

namespace f = brix::folders;

// Relies on the BRIX_* override variables being set for the run; the home-folder test shows the
// paths fall back to HOME and XDG defaults without them.
TEST(Folders, OverridesComeFromTheRunFolder) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  EXPECT_EQ(f::userTempDir(), run + "/temp/");
  EXPECT_EQ(f::sharedDataDir(), run + "/data/BrixLumacrest");
  EXPECT_EQ(f::registryDir(true), run + "/registry/machine");
  EXPECT_EQ(f::ipcDir(), run + "/ipc");
}

TEST(Folders, PrivateDirIsCreatedOwnerOnlyAndTightened) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string dir = run + "/a/b/c";
  ASSERT_TRUE(f::ensurePrivateDir(dir));
  struct stat st{};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Loosening the mode to 0755 and calling again shows that an existing folder is tightened back,
  // not just accepted.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(f::ensurePrivateDir(dir));
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string link = run + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  // A symlink to that very private folder is refused.
  EXPECT_FALSE(f::ensurePrivateDir(link));
}

TEST(Folders, ProgramAndLibraryFileNames) {
  // Only a trailing .exe or .dll, in any letter case, is swapped. A name without one, or already
  // ending in .so, stays as it is.
  EXPECT_EQ(brix::programFile("BrixLumacrest.exe"), "BrixLumacrest");
  EXPECT_EQ(brix::programFile("BrixLumacrestMonitor.EXE"), "BrixLumacrestMonitor");
  EXPECT_EQ(brix::programFile("tool"), "tool");
  EXPECT_EQ(brix::libraryFile("ICCDFCDLL1002.dll"), "ICCDFCDLL1002.so");
  EXPECT_EQ(brix::libraryFile("x.DLL"), "x.so");
  EXPECT_EQ(brix::libraryFile("x.so"), "x.so");
}

namespace {

// Sets or (with NULL) removes an environment variable for one scope.
class EnvScope {
 public:
  // Copies the old text before changing the variable, since the pointer from getenv may not stay
  // valid after setenv.
  EnvScope(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Puts the old value back, or removes a variable that had none. Because locals are destroyed in
  // reverse order, nested scopes unwind correctly.
  ~EnvScope() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace

TEST(Folders, HomeAndXdgBaseFoldersWithTheirDefaults) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string home = run + "/xdg-home";
  // Clears every BRIX_* override and points HOME at the run folder, so only HOME and the XDG
  // variables decide.
  EnvScope noHome("BRIX_HOME_DIR", nullptr), noTemp("BRIX_USER_TEMP", nullptr),
      noData("BRIX_COMMON_APPDATA", nullptr), noRegistry("BRIX_REGISTRY_DIR", nullptr),
      noIpc("BRIX_IPC_DIR", nullptr), homeVar("HOME", home.c_str());
  const std::string x = run + "/x";
  struct Case {
    const char* name;
    std::string cache, data, config;  // empty: unset
    std::string temp, appData, registry;
  };
  // A relative XDG folder falls back to its home default: XDG_CACHE_HOME=cache still gives
  // home/.cache/BrixLumacrest/Temp/.
  const Case cases[] = {
      {"defaults", "", "", "", home + "/.cache/BrixLumacrest/Temp/", home + "/.local/share",
       home + "/.config/BrixLumacrest/registry"},
      {"absolute XDG folders", x + "/cache", x + "/data", x + "/config", x + "/cache/BrixLumacrest/Temp/",
       x + "/data", x + "/config/BrixLumacrest/registry"},
      {"relative XDG folders are ignored", "cache", "data", "config", home + "/.cache/BrixLumacrest/Temp/",
       home + "/.local/share", home + "/.config/BrixLumacrest/registry"},
  };
  auto orNull = [](const std::string& v) { return v.empty() ? nullptr : v.c_str(); };
  for (const Case& c : cases) {
    EnvScope cache("XDG_CACHE_HOME", orNull(c.cache)), data("XDG_DATA_HOME", orNull(c.data)),
        config("XDG_CONFIG_HOME", orNull(c.config));
    EXPECT_EQ(f::homeDir(), home) << c.name;
    EXPECT_EQ(f::userTempDir(), c.temp) << c.name;
    EXPECT_EQ(f::commonAppDataDir(), c.appData) << c.name;
    EXPECT_EQ(f::registryDir(false), c.registry) << c.name;
  }
  // The run-time folder: taken when it is a private folder of this user.
  const std::string runtimeDir = run + "/xdg-runtime";
  ASSERT_TRUE(f::ensurePrivateDir(runtimeDir));
  {
    EnvScope runtime("XDG_RUNTIME_DIR", runtimeDir.c_str());
    EXPECT_EQ(f::ipcDir(), runtimeDir + "/BrixLumacrest");
  }
  // The BRIX_* overrides win.
  EnvScope data("XDG_DATA_HOME", (x + "/data").c_str()), brixData("BRIX_COMMON_APPDATA", (run + "/data").c_str());
  EXPECT_EQ(f::commonAppDataDir(), run + "/data");
}

TEST(Folders, DataFolderThatOthersCanWriteIsNotUsed) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string data = run + "/data/BrixLumacrest";
  ASSERT_EQ(f::sharedDataDir(), data);
  EXPECT_TRUE(f::isPrivateDir(data));
  // Any group or other write bit (0777, 0730, 0702) makes the folder unusable: sharedDataDir
  // returns empty and the mode is left unchanged.
  for (mode_t mode : {0777, 0730, 0702}) {
    ASSERT_EQ(::chmod(data.c_str(), mode), 0);
    EXPECT_EQ(f::sharedDataDir(), "") << std::oct << mode;
    EXPECT_FALSE(f::isPrivateDir(data)) << std::oct << mode;
    struct stat st{};
    ASSERT_EQ(::lstat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << "left as it is";
  }
  // Readable by others only: taken back to 0700 and used.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  EXPECT_EQ(f::sharedDataDir(), data);
  EXPECT_TRUE(f::isPrivateDir(data));
}
