// The providers a library loads when it is unloaded before the program
// ends: once any provider was loaded, OpenSSL no longer loads the default
// one by itself, so giving the library's load back then would leave the
// program without AES.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace {

TEST(Providers, ALibraryUnloadedBeforeExitLeavesTheProgramItsProviders) {
  void* library = dlopen(BRIX_TEST_OSSL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto load = reinterpret_cast<int (*)()>(dlsym(library, "brixTestLoadProviders"));
  ASSERT_NE(load, nullptr);
  ASSERT_EQ(load(), 1);
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_EQ(dlopen(BRIX_TEST_OSSL_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EXPECT_NE(aes, nullptr);
  EVP_CIPHER_free(aes);
}

}  // namespace
