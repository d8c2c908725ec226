#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/core/Folders.h"

namespace f = brix::folders;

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
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(f::ensurePrivateDir(dir));
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string link = run + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_FALSE(f::ensurePrivateDir(link));
}

TEST(Folders, ProgramAndLibraryFileNames) {
  EXPECT_EQ(brix::programFile("BrixLumacrest.exe"), "BrixLumacrest");
  EXPECT_EQ(brix::programFile("BrixLumacrestMonitor.EXE"), "BrixLumacrestMonitor");
  EXPECT_EQ(brix::programFile("tool"), "tool");
  EXPECT_EQ(brix::libraryFile("ICCDFCDLL1002.dll"), "ICCDFCDLL1002.so");
  EXPECT_EQ(brix::libraryFile("x.DLL"), "x.so");
  EXPECT_EQ(brix::libraryFile("x.so"), "x.so");
}
