#include "src/api/subtitle_manager_wrapper.h"

#include <string>
#include <utility>
#include <vector>

namespace vela::rtc {

namespace {

// The manager calls an enumeration's callback on its own thread while the
// caller waits, here under the shared lock: a callback calling into the
// engine there would wait for that lock for ever. The wrapper takes the list
// and calls the application's callback itself, on the caller's thread,
// outside the lock.
bool TakeLanguage(void* user_data, const char* language) {
  static_cast<std::vector<std::string>*>(user_data)->push_back(language ? language : "");
  return true;
}

void Visit(const std::vector<std::string>& languages, RtcEngineSubtitleLanguageCallback callback, void* userData) {
  for (const std::string& language : languages)
    if (!callback(userData, language.c_str()))
      return;
}

}  // namespace

SubtitleManagerWrapper::SubtitleManagerWrapper(RtcEngineSubtitleManager* target, std::recursive_mutex* mutex)
    : target_(mutex) {
  target_.Set(target);
}

SubtitleManagerWrapper::~SubtitleManagerWrapper() = default;

void SubtitleManagerWrapper::SetTarget(RtcEngineSubtitleManager* target, std::shared_ptr<void> owner) {
  target_.Set(target, std::move(owner));
}

void SubtitleManagerWrapper::EnumerateSpeakLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) {
  if (callback == nullptr)
    return;
  std::vector<std::string> languages;
  target_.CallVoid([&](auto& m) { m.EnumerateSpeakLanguages(&TakeLanguage, &languages); });
  Visit(languages, callback, userData);
}

int SubtitleManagerWrapper::SetCurrentSpeakLanguage(const char* language) {
  return target_.Call(-1, [&](auto& m) { return m.SetCurrentSpeakLanguage(language); });
}

void SubtitleManagerWrapper::EnumerateTranslateLanguages(RtcEngineSubtitleLanguageCallback callback,
                                                         void* userData) {
  if (callback == nullptr)
    return;
  std::vector<std::string> languages;
  target_.CallVoid([&](auto& m) { m.EnumerateTranslateLanguages(&TakeLanguage, &languages); });
  Visit(languages, callback, userData);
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
