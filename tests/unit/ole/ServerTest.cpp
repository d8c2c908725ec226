/*
 * Tests the in-process server layer with one sample class: getClassObject finds a factory by CLSID
 * in a ServerClass table, the factory creates DispatchObject-based objects, and ServerModule
 * counts live objects and server locks to answer canUnloadNow. registerServer and unregisterServer
 * write and remove the class's keys under HKEY_CLASSES_ROOT, in a registry folder inside the run
 * folder; the last test shows that an unregistration unable to write must fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ole/Server.h"
#include "platform/ole/ServerRegistration.h"
#include "platform/registry/Registry.h"

using namespace brix::ole;
namespace fs = std::filesystem;

namespace {

constexpr IID kIidSample = guid("{0B5C8A6E-2D35-4F0E-9C1B-7A2E64D5F311}");
constexpr CLSID kClsidSample = guid("{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}");

// A dispatch interface with one method after IDispatch's seven slots.
struct ISample : IDispatch {
  virtual HRESULT Twice(LONG in, LONG* out) = 0;
};

// DispatchObject takes the derived class and the interface, plus the module whose counts the
// object joins and the IID it is created for.
class Sample final : public DispatchObject<Sample, ISample> {
 public:
  explicit Sample(ServerModule& m) : DispatchObject(m, kIidSample) {}
  HRESULT Twice(LONG in, LONG* out) override {
    *out = 2 * in;
    return S_OK;
  }
};

// Maps the sample CLSID to a factory for Sample; getClassObject gets this table with its length of
// 1.
const ServerClass kClasses[] = {{kClsidSample, makeClassFactory<Sample>}};

// Points the registry at a fresh folder of the run folder; "" outside a run.
std::string useFreshRegistry(const char* name) {
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  // Unlike the Registry fixture, this does not clear the folder first.
  if (run == nullptr) return {};
  const std::string root = std::string(run) + "/" + name;
  fs::create_directories(root);
  ::setenv("BRIX_REGISTRY_DIR", root.c_str(), 1);
  return root;
}

}  // namespace

TEST(Server, FactoryObjectsAndUnloadCounts) {
  ServerModule module;
  // Nothing is alive yet, so the module may unload.
  EXPECT_EQ(module.canUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject(module, kClasses, 1, kClsidSample, IID_IClassFactory,
                           reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(module.canUnloadNow(), S_FALSE);  // the factory counts

  ISample* sample = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, kIidSample, reinterpret_cast<void**>(&sample)), S_OK);
  IUnknown* outer = sample;
  // none points somewhere non-null so the checks can see that the failed calls set it to null.
  void* none = &outer;
  EXPECT_EQ(factory->CreateInstance(outer, kIidSample, &none), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &none), E_NOINTERFACE);
  // The refused creations left nothing behind.
  EXPECT_EQ(module.objects(), 2);  // the factory and the one object
  factory->LockServer(1);
  factory->Release();
  // The factory is released, but the LockServer lock and the sample keep the module loaded.
  EXPECT_EQ(module.canUnloadNow(), S_FALSE);  // the object and the lock

  LONG twice = 0;
  EXPECT_EQ(sample->Twice(21, &twice), S_OK);
  EXPECT_EQ(twice, 42);
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(sample->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  UINT count = 7;
  EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, 1, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  // The QueryInterface added a reference to the same object, so releasing it leaves the first one.
  EXPECT_EQ(dispatch->Release(), 1u);
  void* other = &count;
  EXPECT_EQ(sample->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // The last reference frees the object, but the LockServer lock from above remains.
  EXPECT_EQ(sample->Release(), 0u);
  EXPECT_EQ(module.canUnloadNow(), S_FALSE);  // still locked
  // Releasing that lock through the module lets it unload.
  module.lock(false);
  EXPECT_EQ(module.canUnloadNow(), S_OK);

  void* ppv = &count;
  // The interface IID is passed as the class id; no table row has it, and the out pointer is
  // cleared.
  EXPECT_EQ(getClassObject(module, kClasses, 1, kIidSample, IID_IClassFactory, &ppv),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(ppv, nullptr);
}

TEST(Server, RegistrationWritesAndRemovesEveryKey) {
  const std::string root = useFreshRegistry("registry-server");
  ASSERT_FALSE(root.empty()) << "run through tests/tools/run-test";

  // The expected table below shows where these fields land; the 102, for one, becomes the ", 102"
  // suffix after the module path in ToolboxBitmap32.
  const ClassRegistration reg[] = {{kClsidSample, "Sample Class", "Sample.Sample.1", "Sample.Sample",
                                    "Apartment", "{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}", "Sample",
                                    "Sample.DLL", "{0B5C8A6E-2D35-4F0E-9C1B-7A2E64D5F311}", "1.0",
                                    true, "1", 102}};
  ASSERT_EQ(registerServer(reinterpret_cast<const void*>(&getClassObject), reg, 1), S_OK);
  // The address of getClassObject locates the module that contains it; InprocServer32 must name
  // that module's absolute path.
  const std::string self = modulePath(reinterpret_cast<const void*>(&getClassObject));
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');

  const std::string bitmap = self + ", 102";
  using namespace brix::reg;
  struct Expect {
    const char* key;
    const char* value;
    const char* data;
  } expected[] = {
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}", "", "Sample Class"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}", "AppID",
       "{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\InprocServer32", "", self.c_str()},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\InprocServer32", "ThreadingModel",
       "Apartment"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\ProgID", "", "Sample.Sample.1"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\VersionIndependentProgID", "",
       "Sample.Sample"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\TypeLib", "",
       "{0B5C8A6E-2D35-4F0E-9C1B-7A2E64D5F311}"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\Version", "", "1.0"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\MiscStatus", "", "0"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\MiscStatus\\1", "", "1"},
      {"CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\ToolboxBitmap32", "",
       bitmap.c_str()},
      {"Sample.Sample.1", "", "Sample Class"},
      {"Sample.Sample.1\\CLSID", "", "{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}"},
      {"Sample.Sample\\CurVer", "", "Sample.Sample.1"},
      {"AppID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}", "", "Sample"},
      {"AppID\\Sample.DLL", "AppID", "{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}"},
  };
  // Each key is opened through HKEY_CLASSES_ROOT and its named value read; an empty name reads the
  // default value.
  for (const auto& e : expected) {
    RegKey key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, e.key, key.out()), ERROR_SUCCESS) << e.key;
    std::string data;
    ASSERT_EQ(RegGetString(key.get(), e.value, &data), ERROR_SUCCESS) << e.key << " " << e.value;
    EXPECT_EQ(data, e.data) << e.key;
  }
  // These two keys only need to exist.
  for (const char* empty : {"Programmable", "Control"}) {
    RegKey key;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT,
                           std::string("CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\") + empty,
                           key.out()),
              ERROR_SUCCESS);
  }

  ASSERT_EQ(unregisterServer(reg, 1), S_OK);
  ASSERT_EQ(unregisterServer(reg, 1), S_OK);  // twice is harmless
  // Only the hive's lock file stays; no key folder and no values.
  for (const auto& e : fs::directory_iterator(root + "/machine")) {
    if (e.path().filename() != ".lock") ADD_FAILURE() << "left behind: " << e.path();
  }
}

// An unregistration that could not remove the keys says so: the installer
// must not report a component as gone while its class still loads.
TEST(Server, UnregistrationThatRemovesNothingFails) {
  const std::string root = useFreshRegistry("registry-unregister");
  ASSERT_FALSE(root.empty()) << "run through tests/tools/run-test";

  // Only the CLSID, name, ProgID and threading model are given; the rest is null, false or 0.
  const ClassRegistration reg[] = {{kClsidSample, "Sample Class", "Sample.Sample.1", nullptr,
                                    "Apartment", nullptr, nullptr, nullptr, nullptr, nullptr,
                                    false, nullptr, 0}};
  ASSERT_EQ(registerServer(reinterpret_cast<const void*>(&getClassObject), reg, 1), S_OK);

  // No writer can take the hive's lock: every removal is refused.
  const std::string lock = root + "/machine/.lock";
  // A directory where the lock file belongs, so no writer can take the lock.
  ASSERT_TRUE(fs::remove(lock));
  ASSERT_TRUE(fs::create_directory(lock));
  // The class is still registered, so the call must fail rather than report success.
  EXPECT_EQ(unregisterServer(reg, 1), SELFREG_E_CLASS);
  using namespace brix::reg;
  RegKey key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT,
                         "CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}\\InprocServer32",
                         key.out()),
            ERROR_SUCCESS)
      << "still registered";

  // With the directory gone the lock can be taken again, and the removal goes through.
  ASSERT_TRUE(fs::remove(lock));
  EXPECT_EQ(unregisterServer(reg, 1), S_OK);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{5D1E7C42-8B3A-4C69-A0F4-19E7B2C3D480}",
                         key.out()),
            ERROR_FILE_NOT_FOUND);
}
