#include "src/api/subtitle_manager_wrapper.h"

#include <utility>

namespace vela::rtc {

SubtitleManagerWrapper::SubtitleManagerWrapper(RtcEngineSubtitleManager* target, std::recursive_mutex* mutex)
    : target_(mutex) {
  target_.Set(target);
}

SubtitleManagerWrapper::~SubtitleManagerWrapper() = default;

void SubtitleManagerWrapper::SetTarget(RtcEngineSubtitleManager* target, std::shared_ptr<void> owner) {
  target_.Set(target, std::move(owner));
}

void SubtitleManagerWrapper::EnumerateSpeakLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) {
  target_.CallVoid([&](auto& m) { m.EnumerateSpeakLanguages(callback, userData); });
}

int SubtitleManagerWrapper::SetCurrentSpeakLanguage(const char* language) {
  return target_.Call(-1, [&](auto& m) { return m.SetCurrentSpeakLanguage(language); });
}

void SubtitleManagerWrapper::EnumerateTranslateLanguages(RtcEngineSubtitleLanguageCallback callback,
                                                         void* userData) {
  target_.CallVoid([&](auto& m) { m.EnumerateTranslateLanguages(callback, userData); });
}

int SubtitleManagerWrapper::SetCurrentTranslateLanguages(const char** languages, int count) {
  return target_.Call(-1, [&](auto& m) { return m.SetCurrentTranslateLanguages(languages, count); });
}

int SubtitleManagerWrapper::RegisterSubtitleObserver(RtcEngineSubtitleObserver* observer) {
  return target_.Unlocked(-1, [&](auto& m) { return m.RegisterSubtitleObserver(observer); });
}

int SubtitleManagerWrapper::EnableSubtitle(bool enable) {
  return target_.Call(-1, [&](auto& m) { return m.EnableSubtitle(enable); });
}

}  // namespace vela::rtc
