/*
 * Checks the path rules in two steps. The first test compares the paths computed from a
 * configuration, without opening anything. The second passes the library path to OpenQorvLibrary
 * and counts the loader's attempts in the captured log, so a path that should never be tried shows
 * up even if loading it would fail. Both fill the configuration through Configure, from the same
 * Folders rows.
 */
#include "media_engine/audio_processing/neural/qorv_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "media_engine/rtc_base/log.h"
#include "testing/qorv_se_fake/qorv_se_fake_handle.h"

namespace vela::media::apm {
namespace {

using vela::base::CapturingLogSink;
using vela::base::LogSeverity;
using vela::base::ScopedLogSink;

struct Folders {
  bool a_rtc_path;
  std::string lp, mp;  // platform folders (fixed settings)
  bool opt;            // "optArcrtcPath"
  std::string so, model;  // client keys
};

// Platform settings and client keys go in through separate update calls. The strings are pasted
// into the JSON unescaped, so folders in the tables must not contain quotes or backslashes.
void Configure(MvxConfig& config, const Folders& f) {
  config.UpdateConfig(std::string(R"({"arcRTCAlgoConfig":{"aRtcPath":)") + (f.a_rtc_path ? "true" : "false") +
                      R"(,"aRtcLp":")" + f.lp + R"(","aRtcMp":")" + f.mp +
                      R"("},"optArcrtcPathConfig":{"optArcrtcPath":)" + (f.opt ? "true" : "false") + "}}");
  config.UpdateClientAudioConfig(R"({"qorvSoPath":")" + f.so + R"(","modelPath":")" + f.model + R"("})");
}

TEST(QorvPathsTest, FoldersComeFromTheApplicationOrThePlatform) {
  // A platform folder that is set but relative is not replaced by the client's: "plat" gives an
  // empty path although "/app/lib" is there. Only an empty platform folder, aRtcPath off or
  // kClientOnly leads to the client keys.
  struct Case {
    const char* name;
    Folders folders;
    QorvPathRule rule;
    std::string library, models;  // empty: nothing to open
  } cases[] = {
      {"application folder", {true, "", "", false, "/app/lib", "/app/m"}, QorvPathRule::kCommon,
       "/app/lib/libqorv_se.so", "/app/m/qorv"},
      {"trailing slash", {false, "", "", false, "/app/lib/", "/app/m/"}, QorvPathRule::kCommon,
       "/app/lib/libqorv_se.so", "/app/m/qorv"},
      {"platform folders", {true, "/plat/lib", "/plat/m", false, "/app/lib", "/app/m"}, QorvPathRule::kCommon,
       "/plat/lib/libqorv_se.so", "/plat/m/qorv"},
      {"platform models as they are", {true, "/plat/lib", "/plat/m", true, "/app/lib", "/app/m"},
       QorvPathRule::kCommon, "/plat/lib/libqorv_se.so", "/plat/m"},
      {"optArcrtcPath without platform folders", {true, "", "", true, "/app/lib", "/app/m"}, QorvPathRule::kCommon,
       "/app/lib/libqorv_se.so", "/app/m/qorv"},
      {"aRtcPath off", {false, "/plat/lib", "/plat/m", true, "/app/lib", "/app/m"}, QorvPathRule::kCommon,
       "/app/lib/libqorv_se.so", "/app/m/qorv"},
      {"client keys only", {true, "/plat/lib", "/plat/m", true, "/app/lib", "/app/m"}, QorvPathRule::kClientOnly,
       "/app/lib/libqorv_se.so", "/app/m/qorv"},
      {"empty, aRtcPath on", {true, "", "", false, "", ""}, QorvPathRule::kCommon, "", ""},
      {"empty, aRtcPath off", {false, "", "", false, "", ""}, QorvPathRule::kCommon, "", ""},
      {"empty client keys, platform ignored", {true, "/plat/lib", "/plat/m", false, "", ""},
       QorvPathRule::kClientOnly, "", ""},
      {"relative folders", {true, "", "", false, "lib", "models"}, QorvPathRule::kCommon, "", ""},
      {"relative platform folders", {true, "plat", "plat", false, "/app/lib", "/app/m"}, QorvPathRule::kCommon, "",
       ""},
  };
  for (const Case& c : cases) {
    MvxConfig config;
    Configure(config, c.folders);
    const QorvPath library = QorvLibraryPath(config, c.rule);
    const QorvPath models = QorvModelFolder(config, c.rule);
    EXPECT_EQ(library.path, c.library) << c.name;
    EXPECT_EQ(models.path, c.models) << c.name;
    // `why` must be filled exactly when there is no path, since OpenQorvLibrary prints it as the
    // reason.
    EXPECT_EQ(library.why.empty(), !c.library.empty()) << c.name << ": " << library.why;
    EXPECT_EQ(models.why.empty(), !c.models.empty()) << c.name << ": " << models.why;
  }
}

// What a user of the library tries: the log's "Load module: " lines are
// the loader's attempts.
TEST(QorvPathsTest, BadPathsOpenNothingAndSayWhyOnce) {
  const std::string fake = VELA_QORV_FAKE_DIR;
  const std::string without_destroy = VELA_QORV_FAKE_WITHOUT_DESTROY_DIR;
  struct Case {
    const char* name;
    Folders folders;
    bool opens;
    // "/nonexistent" counts one attempt because an absolute folder is tried and fails in the
    // loader; an empty folder counts none, as it is refused before the loader is called.
    int attempts;
    const char* line;  // the one error line, or null
    bool destroy_entry;
  } cases[] = {
      {"application folder", {true, "", "", false, fake, "/m"}, true, 1, nullptr, true},
      {"empty folder, aRtcPath on", {true, "", "", false, "", ""}, false, 0,
       "qorv dll load error,lib path: (library folder not set", false},
      {"empty folder, aRtcPath off", {false, "", "", false, "", ""}, false, 0,
       "qorv dll load error,lib path: (library folder not set", false},
      {"missing library", {true, "", "", false, "/nonexistent", ""}, false, 1,
       "qorv dll load error,lib path:/nonexistent/libqorv_se.so", false},
      {"missing entry", {true, "", "", false, without_destroy, ""}, true, 1,
       "GetFunctionPointer: Load function : DestoryDnnInference failed", false},
  };
  for (const Case& c : cases) {
    vela::test::QorvFakeHandle held(fake);
    ASSERT_NE(held.state(), nullptr);
    MvxConfig config;
    Configure(config, c.folders);
    // Installed after Configure, so only lines from opening the library and looking up its entries
    // are captured.
    CapturingLogSink sink;
    ScopedLogSink scoped(&sink, LogSeverity::kVerbose);
    vela::base::DynamicLoadLib loader;
    // For an empty path the reason follows the error text in brackets, which is why the expected
    // lines read "lib path: (library folder not set".
    EXPECT_EQ(OpenQorvLibrary(loader, QorvLibraryPath(config, QorvPathRule::kCommon), "qorv dll load error,lib path:"),
              c.opens)
        << c.name;
    // With the library not opened, QorvEntry returns null without asking the loader, so no lookup
    // failure is logged in those cases.
    EXPECT_EQ(QorvEntry<CreateDnnInferenceFn>(loader, kCreateDnnInference) != nullptr, c.opens) << c.name;
    // In the missing entry case the library opens and the create function resolves, but this
    // lookup gives null and logs the failure. The line count below therefore has to come after it.
    EXPECT_EQ(QorvEntry<DestroyDnnInferenceFn>(loader, kDestroyDnnInference) != nullptr, c.destroy_entry) << c.name;
    EXPECT_EQ(sink.LinesContaining("DynamicLoadLib: Load module: ").size(), size_t(c.attempts)) << c.name;
    EXPECT_FALSE(sink.Contains("Load module: /libqorv_se.so")) << c.name;
    EXPECT_FALSE(sink.Contains("Load module: libqorv_se.so")) << c.name;
    if (c.line) {
      EXPECT_EQ(sink.LinesContaining(c.line).size(), 1u) << c.name;
    }
    // Resolving the entry points must not create any object.
    EXPECT_EQ(held.state()->creates, 0) << c.name;
  }
}

}  // namespace
}  // namespace vela::media::apm
