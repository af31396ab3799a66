/*
 * Turns 16-bit audio frames into voice decisions: an engine class checks the format and owns the
 * vad record, and a detector around it adds locking, an on/off switch and stored settings.
 * Initialize must succeed and Enable must be on before frames have an effect. Capture buffers and
 * raw frames then pass through the same engine, so both advance one vad state. A change of frame
 * size or a switch to enabled goes back through Initialize, which also resets that state.
 */
#include "media_engine/audio_processing/detectors/voice_detection_impl2.h"

#include <new>

#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "rtc_base/logging.h"
#include "speech/periodicity_vad.h"

namespace vela::media::apm {
namespace {

// ProcessCaptureAudio feeds 10 ms of band 0 at 16 kHz.
constexpr size_t kBandFrames = 160;

}  // namespace

// Defined here, where PeriodicityVad is a complete type, because unique_ptr needs that to delete
// it.
OryxVadEngine::OryxVadEngine() = default;
OryxVadEngine::~OryxVadEngine() = default;

int OryxVadEngine::Init(int sample_rate_hz, int frame_length, int channels) {
  // The rate check comes first, so a rate of 0 never reaches the division. 960 samples at 48000 Hz
  // give 20 ms; 240 give 5 and are refused.
  if (sample_rate_hz != 48000 && sample_rate_hz != 16000) return kBadRate;
  const int frame_ms = frame_length * 1000 / sample_rate_hz;
  if (frame_ms != 10 && frame_ms != 20) return kBadFrameLength;
  if (channels != 1 && channels != 2) return kBadChannels;
  // A refused call returns before this point and leaves an earlier record in place. After a failed
  // allocation vad_ is null, which forces a new attempt on the next call.
  if (!vad_ || sample_rate_hz != sample_rate_hz_ || frame_length != frame_length_ || channels != channels_) {
    vad_.reset();
    vad_.reset(new (std::nothrow) speech::PeriodicityVad());
    if (!vad_) return kNoRecord;
    sample_rate_hz_ = sample_rate_hz;
    frame_length_ = frame_length;
    channels_ = channels;
    vad_->Init(sample_rate_hz, frame_ms);
  }
  vad_->Reset();
  return kOk;
}

int OryxVadEngine::Process(const int16_t* samples) {
  if (!samples || !vad_) return kNoRecord;
  const int16_t* mono = samples;
  if (channels_ == 2) {
    for (int i = 0; i < frame_length_; ++i) {
      // Summed in 32 bits: 30000 + 30000 = 60000 halves to 30000, where a 16-bit sum would
      // overflow.
      downmix_[i] = static_cast<int16_t>((int32_t{samples[2 * i]} + samples[2 * i + 1]) >> 1);
    }
    mono = downmix_;
  }
  // The mode goes in with each frame, so SetMode acts from the next frame without another Init.
  vad_->ProcessFrame(mono, mode_);
  return kOk;
}

int OryxVadEngine::GetDecision(bool* voice, int kind) const {
  if (!vad_ || !voice) return kNoRecord;
  // A 20 ms frame counts up to two voiced blocks: either is voice.
  *voice = vad_->VoiceCount(kind > 2 ? 2 : kind) >= 1;
  return kOk;
}

VoiceDetectionImpl2::VoiceDetectionImpl2(std::recursive_mutex* lock) : lock_(lock) {}
VoiceDetectionImpl2::~VoiceDetectionImpl2() = default;

int VoiceDetectionImpl2::Initialize(int sample_rate_hz) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  sample_rate_hz_ = sample_rate_hz;
  frame_length_ = sample_rate_hz * frame_size_ms_ / 1000;
  // Passes the stored likelihood to the engine, which has an effect only while enabled.
  set_likelihood(likelihood_);
  const int result = engine_.Init(sample_rate_hz, frame_length_, 1);
  if (result != 0) {
    // The engine may still hold a record from an earlier success; this flag is what keeps frames
    // away from it.
    initialized_ = false;
    RTC_LOG(LS_ERROR) << "oryx vad initialized fail, result: " << result;
    return -1;
  }
  initialized_ = true;
  RTC_LOG(LS_INFO) << "oryx vad Initialize succeed. sample_rate: " << sample_rate_hz;
  return 0;
}

void VoiceDetectionImpl2::ProcessCaptureAudio(AudioBufferExt* audio) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!enabled_ || !initialized_ || !audio) return;
  const size_t channels = audio->num_channels();
  if (channels == 0 || channels > 2 || audio->num_bands() < 1 || audio->num_frames_per_band() != kBandFrames) return;
  // Only a 10 ms engine frame takes one band's 160 samples; a 20 ms one
  // would read past them.
  if (frame_length_ != static_cast<int>(kBandFrames)) return;
  // Unknown activity and a true third decision are what remain if the engine fails below.
  audio->set_activity(kActivityUnknown);
  decisions_[2] = true;
  int16_t mono[kBandFrames];
  const int16_t* band = audio->band0_int16(0);
  if (channels == 2) {
    const int16_t* second = audio->band0_int16(1);
    // The engine is initialised for one channel, so stereo is averaged here, into a local array
    // that leaves the buffer's samples as they are.
    for (size_t i = 0; i < kBandFrames; ++i) mono[i] = static_cast<int16_t>((int32_t{band[i]} + second[i]) >> 1);
    band = mono;
  }
  if (engine_.Process(band) != 0) return;
  bool voice = false;
  if (engine_.GetDecision(&voice, 2) == 0) {
    audio->set_activity(voice ? kActivityActive : kActivityPassive);
    decisions_[2] = voice;
  }
  if (engine_.GetDecision(&voice, 1) == 0) audio->set_second_activity(voice ? kActivityActive : kActivityPassive);
}

// Answers 1 for any input, null included, without using the engine.
float VoiceDetectionImpl2::ProcessFrame(const int16_t*, size_t) { return 1.0f; }

void VoiceDetectionImpl2::ProcessRawFrame(const int16_t* samples, size_t count) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  if (!enabled_ || !initialized_ || !samples || count < static_cast<size_t>(frame_length_)) return;
  // Preset to voice, so a failed engine call reads as voice and not as silence.
  decisions_[0] = decisions_[1] = decisions_[2] = true;
  if (engine_.Process(samples) != 0) return;
  for (int kind = 0; kind < 3; ++kind) {
    bool voice = false;
    if (engine_.GetDecision(&voice, kind) == 0) decisions_[kind] = voice;
  }
}

int VoiceDetectionImpl2::Enable(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  RTC_LOG(LS_INFO) << "Enable, enable : " << enable;
  if (enable != enabled_) {
    enabled_ = enable;
    // enabled_ is already set, so the likelihood stored while disabled reaches the engine here.
    // The result is dropped: after a refusal the detector counts as enabled but ignores frames.
    if (enable) Initialize(sample_rate_hz_);
  }
  return 0;
}

bool VoiceDetectionImpl2::is_enabled() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return enabled_;
}

bool VoiceDetectionImpl2::stream_has_voice() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return decisions_[0];
}

VoiceDetection::VoiceFlags VoiceDetectionImpl2::voice_flags() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return {decisions_[0], decisions_[1], decisions_[2]};
}

int VoiceDetectionImpl2::set_stream_has_voice(bool has_voice) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Holds only until the next accepted raw frame overwrites it.
  decisions_[0] = has_voice;
  return 0;
}

int VoiceDetectionImpl2::set_likelihood(Likelihood likelihood) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  likelihood_ = likelihood;
  if (enabled_) {
    // Very low and low share mode 0; an unknown likelihood takes the
    // strictest mode.
    static constexpr int kModes[] = {0, 0, 1, 2};
    const int l = static_cast<int>(likelihood);
    engine_.SetMode(l >= 0 && l <= 3 ? kModes[l] : 2);
  }
  return 0;
}

VoiceDetection::Likelihood VoiceDetectionImpl2::likelihood() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return likelihood_;
}

int VoiceDetectionImpl2::set_frame_size_ms(int size) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  frame_size_ms_ = size;
  // Before the first Initialize the rate is 0, so this logs a refusal and still returns 0; the
  // size is kept for the next Initialize. A size of 20 at 16000 Hz makes frames of 320 samples,
  // and ProcessCaptureAudio then ignores its buffers.
  Initialize(sample_rate_hz_);
  return 0;
}

int VoiceDetectionImpl2::frame_size_ms() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return frame_size_ms_;
}

int VoiceDetectionImpl2::engine_mode() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return engine_.mode();
}

}  // namespace vela::media::apm
