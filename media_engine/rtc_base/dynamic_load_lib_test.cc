/*
 * Runs DynamicLoadLib against a fake library and against the test program itself, checking both
 * the return values and the log lines. Whether the fake is really mapped is asked of the system
 * loader through OpenInProcess, independently of loaded(), so a handle left open shows up. Log
 * texts are matched literally, so rewording a message in the class needs the same change here.
 */
#include "media_engine/rtc_base/dynamic_load_lib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "media_engine/rtc_base/log.h"

// Found by LoadSelf in the test program's own symbols (linked -rdynamic).
extern "C" __attribute__((visibility("default"))) int VelaLoaderSelfProbe() { return 42; }

namespace vela::base {
namespace {

const std::string kFake = std::string(VELA_QORV_FAKE_DIR) + "/libqorv_se.so";

// RTLD_NOLOAD yields a handle only when the library is already mapped. That handle holds a
// reference of its own, so it is closed at once; otherwise the library would stay mapped and later
// checks would still find it.
bool OpenInProcess(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle)
    dlclose(handle);
  return handle != nullptr;
}

TEST(DynamicLoadLibTest, OpensOnlyAbsolutePaths) {
  struct Case {
    std::string path;
    bool loads;
    bool attempted;  // a "Load module: " line: the loader was asked
  } cases[] = {
      {kFake, true, true},
      {std::string(VELA_QORV_FAKE_DIR) + "/missing.so", false, true},
      {"", false, false},
      {"libqorv_se.so", false, false},       // the loader's search path
      {"lib/libqorv_se.so", false, false},   // the working folder
      {"./libqorv_se.so", false, false},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case, so the line count below covers this case's attempt alone.
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    {
      DynamicLoadLib loader;
      EXPECT_EQ(loader.Load(c.path), c.loads) << c.path;
      EXPECT_EQ(loader.loaded(), c.loads) << c.path;
      EXPECT_EQ(loader.path(), c.loads ? c.path : "") << c.path;
      EXPECT_EQ(sink.LinesContaining("DynamicLoadLib: Load module: ").size(), c.attempted ? 1u : 0u) << c.path;
      if (!c.loads && c.attempted) {
        EXPECT_TRUE(sink.Contains("DynamicLoadLib: Load module: " + c.path + " failed, error: ")) << c.path;
      }
      if (!c.attempted) {
        EXPECT_TRUE(sink.Contains("not absolute")) << c.path;
      }
      // Asks about kFake rather than c.path: a bare or relative name must not have brought in the
      // fake from some other folder.
      EXPECT_EQ(OpenInProcess(kFake), c.loads) << c.path;
    }
    // Destruction closes the library.
    EXPECT_FALSE(OpenInProcess(kFake)) << c.path;
  }
}

TEST(DynamicLoadLibTest, SymbolsAndReloads) {
  CapturingLogSink sink;
  ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
  DynamicLoadLib loader;
  EXPECT_EQ(loader.GetFunctionPointer("CreateDnnInference"), nullptr);
  EXPECT_TRUE(sink.Contains("GetFunctionPointer: current not load any library"));
  loader.Unload();
  EXPECT_TRUE(sink.Contains("Unload: not load any library now"));

  // The fake is really open from here on, which gives the failed reload below something to close.
  ASSERT_TRUE(loader.Load(kFake));
  EXPECT_NE(loader.GetFunctionPointer("CreateDnnInference"), nullptr);
  EXPECT_TRUE(sink.Contains("GetFunctionPointer: Load function : CreateDnnInference success"));
  EXPECT_EQ(loader.GetFunctionPointer("NoSuchEntry"), nullptr);
  EXPECT_TRUE(sink.Contains("GetFunctionPointer: Load function : NoSuchEntry failed"));

  // A failed reload leaves nothing open, not the old library.
  EXPECT_FALSE(loader.Load("/nonexistent/libqorv_se.so"));
  EXPECT_FALSE(loader.loaded());
  EXPECT_FALSE(OpenInProcess(kFake));
  EXPECT_EQ(loader.GetFunctionPointer("CreateDnnInference"), nullptr);

  ASSERT_TRUE(loader.LoadSelf());
  auto probe = reinterpret_cast<int (*)()>(loader.GetFunctionPointer("VelaLoaderSelfProbe"));
  ASSERT_NE(probe, nullptr);
  // The value shows that the address is this program's own function, not merely a non-null
  // pointer.
  EXPECT_EQ(probe(), 42);
  loader.Unload();
  EXPECT_FALSE(loader.loaded());
}

}  // namespace
}  // namespace vela::base
