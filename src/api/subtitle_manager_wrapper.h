// The subtitle manager the application receives from the engine: forwards
// every call under the engine wrapper's lock to the engine's subtitle manager,
// or answers -1 (the enumerations: does nothing) while there is none. Not
// traced. Observer registration runs outside the lock: the manager may wait
// for its own thread while a subtitle callback calls into the engine.
#pragma once

#include <memory>
#include <mutex>

#include "include/vela/rtc_engine.h"
#include "src/api/engine_wrapper_target.h"

namespace vela::rtc {

class SubtitleManagerWrapper : public RtcEngineSubtitleManager {
 public:
  SubtitleManagerWrapper(RtcEngineSubtitleManager* target, std::recursive_mutex* mutex);
  ~SubtitleManagerWrapper() override;

  // `owner` keeps the target alive during an observer registration.
  void SetTarget(RtcEngineSubtitleManager* target, std::shared_ptr<void> owner = nullptr);
  RtcEngineSubtitleManager* target() const { return target_.Get(); }

  void EnumerateSpeakLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) override;
  int SetCurrentSpeakLanguage(const char* language) override;
  void EnumerateTranslateLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) override;
  int SetCurrentTranslateLanguages(const char** languages, int count) override;
  int RegisterSubtitleObserver(RtcEngineSubtitleObserver* observer) override;
  int EnableSubtitle(bool enable) override;

 private:
  WrappedTarget<RtcEngineSubtitleManager> target_;
};

}  // namespace vela::rtc
