// The shared module as the web server sees it: loaded, asked for its
// version, sent requests, unloaded, and loaded again into a fresh room.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"
#include "host/extension.h"

namespace vesk::testing {
namespace {

struct Module {
  void* handle = nullptr;
  GetExtensionVersionFn getVersion = nullptr;
  HttpExtensionProcFn proc = nullptr;

  bool Load() {
    handle = dlopen(VESK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    getVersion = reinterpret_cast<GetExtensionVersionFn>(dlsym(handle, "GetExtensionVersion"));
    proc = reinterpret_cast<HttpExtensionProcFn>(dlsym(handle, "HttpExtensionProc"));
    return getVersion != nullptr && proc != nullptr;
  }
  std::string Get(const std::string& query) {
    FakeHost host("GET", query);
    host.Run(proc);
    return host.body();
  }
};

TEST(ModuleLoad, ExportsOnlyTheTwoEntryPoints) {
  Module module;
  ASSERT_TRUE(module.Load()) << dlerror();
  EXPECT_EQ(dlsym(module.handle, "_ZN4vesk10theServerE"), nullptr);
  EXPECT_EQ(dlsym(module.handle, "theServer"), nullptr);
  dlclose(module.handle);
}

TEST(ModuleLoad, LoadAnswerUnloadReload) {
  Module module;
  ASSERT_TRUE(module.Load()) << dlerror();

  HSE_VERSION_INFO version{};
  ASSERT_EQ(module.getVersion(&version), TRUE);
  EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
  EXPECT_STREQ(version.lpszExtensionDesc, "vesk Extension");

  // The entry gives a key; the first message-frame load with it adds the
  // user to the room.
  const std::string frameset = module.Get("Default?nick=abc&color=red");
  const size_t at = frameset.find("ODefault?nick=abc&wtorg=");
  ASSERT_NE(at, std::string::npos) << frameset;
  const size_t keyAt = at + 24;
  module.Get("ODefault?nick=abc&wtorg=" + frameset.substr(keyAt, frameset.find('"', keyAt) - keyAt));
  EXPECT_NE(module.Get("Whoin?name=room").find("room(1/40)"), std::string::npos);

  ASSERT_EQ(dlclose(module.handle), 0);
  EXPECT_EQ(dlopen(VESK_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded after dlclose";

  ASSERT_TRUE(module.Load()) << dlerror();
  EXPECT_NE(module.Get("Whoin?name=room").find("room(0/40)"), std::string::npos)
      << "a reloaded module starts with an empty room";
  dlclose(module.handle);
}

}  // namespace
}  // namespace vesk::testing
