// An application of the installed library through its C++ API, built out of
// tree as C++17 with every warning an error: the version, an error text, the
// exported value types, and an engine made from empty extras with a listener
// registered, then destroyed.
#include <cstdio>
#include <cstring>

#include <vela/vela_rtc.h>

#ifndef VELA_EXPECTED_VERSION
#error "VELA_EXPECTED_VERSION: the version the installed library must report"
#endif

namespace {

int failures = 0;

void ExpectText(const char* what, const char* got, const char* want) {
  if (got == nullptr || std::strcmp(got, want) != 0) {
    std::fprintf(stderr, "FAIL: %s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
    ++failures;
  }
}

// Overrides one callback; every other keeps the header's empty default body.
class Listener : public vela::rtc::RtcEngineEventListener {
 public:
  void OnOccurError(int error, const char* msg) override { std::fprintf(stderr, "engine error %d: %s\n", error, msg); }
};

}  // namespace

int main() {
  using vela::rtc::RtcEngine;

  ExpectText("RtcEngine::GetSDKVersion", RtcEngine::GetSDKVersion(), VELA_EXPECTED_VERSION);
  ExpectText("RtcEngine::GetErrorDescription(0x1020204)", RtcEngine::GetErrorDescription(0x1020204),
             "join timeout");
  ExpectText("RtcEngine::GetErrorDescription(0)", RtcEngine::GetErrorDescription(0), "");

  // Value types live in the library: construction, copy and concatenation
  // go through its exported members.
  vela::rtc::String text("vela");
  vela::rtc::String copy = text + vela::rtc::String("rtc");
  ExpectText("String operator+", copy.c_str(), "velartc");

  Listener listener;
  RtcEngine* engine = RtcEngine::Create("{}");
  if (engine == nullptr) {
    std::fprintf(stderr, "FAIL: RtcEngine::Create(\"{}\") gave no engine\n");
    return 1;
  }
  if (engine->SetEngineEventListener(&listener) != 0) {
    std::fprintf(stderr, "FAIL: SetEngineEventListener refused the listener\n");
    ++failures;
  }
  if (engine->GetCurrentConnectionStatus() != vela::rtc::RtcEngineConnectionStatusInit) {
    std::fprintf(stderr, "FAIL: a new engine's connection status is %d\n",
                 static_cast<int>(engine->GetCurrentConnectionStatus()));
    ++failures;
  }
  engine->SetEngineEventListener(nullptr);
  RtcEngine::Destroy(engine);

  if (failures != 0) return 1;
  std::printf("C++: version %s, 0x1020204 \"%s\", engine made and destroyed\n", RtcEngine::GetSDKVersion(),
              RtcEngine::GetErrorDescription(0x1020204));
  return 0;
}
