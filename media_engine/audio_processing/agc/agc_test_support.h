// Test support of media_agc_test: an analyser with a steady error, and a
// configuration of given sections.
#ifndef MEDIA_ENGINE_AUDIO_PROCESSING_AGC_AGC_TEST_SUPPORT_H_
#define MEDIA_ENGINE_AUDIO_PROCESSING_AGC_AGC_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "api/array_view.h"
#include "media_engine/api/mvx_config.h"

namespace vela::media::apm {

// A loudness analyser (webrtc::Agc or one derived from it) that reports
// `error` on every 100th frame, from the first on, whatever the audio.
template <typename Analyser>
class SteadyErrorAnalyser : public Analyser {
 public:
  explicit SteadyErrorAnalyser(int error) : error_(error) {}
  void Process(rtc::ArrayView<const int16_t>) override { ++frames_; }
  bool GetRmsErrorDb(int* error) override {
    if ((frames_ - 1) % 100 != 0) return false;
    *error = error_;
    return true;
  }
  void Reset() override {}

 private:
  const int error_;
  int frames_ = 0;
};

// A configuration of its own with `sections` (JSON members, without the
// braces) over the defaults, as a server's text and as a preload text (some
// sections are read from the one, some from the other).
inline std::shared_ptr<MvxConfig> ConfigWith(const std::string& sections) {
  auto config = CreateNewMvxConfig();
  if (!sections.empty()) {
    const std::string text = "{" + sections + "}";
    config->UpdateConfig(text);
    config->UpdatePreloadConfig(text.c_str());
  }
  return config;
}

}  // namespace vela::media::apm

#endif  // MEDIA_ENGINE_AUDIO_PROCESSING_AGC_AGC_TEST_SUPPORT_H_
