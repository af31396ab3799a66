/*
 * Runs capture audio through engines that the process's music provider creates, and raises an
 * event when one hears music. A frame is copied to the detector's own buffer, merged to full band
 * if asked, turned into 16-bit samples, resampled to 48 kHz and handed to the engine. Initialize
 * builds all of this once and afterwards only resets it. Enable and SetCaptureUsed call Initialize
 * again with the stored rate when they switch on, so a supported rate has to be given to
 * Initialize before they can start the engines. A frame is taken only when both switches are on
 * and the report limit is not reached.
 */
#include "media_engine/audio_processing/detectors/music_detection_impl.h"

#include <utility>

#include "common_audio/include/audio_util.h"
#include "common_audio/resampler/include/resampler.h"
#include "media_engine/audio_processing/apm/audio_buffer_ext.h"
#include "media_engine/audio_processing/detectors/detector_events.h"
#include "rtc_base/logging.h"
#include "system_wrappers/include/cpu_features_wrapper.h"

namespace vela::media::apm {
namespace {

constexpr int kEngineRate = 48000;
constexpr int kEngineFrame = kEngineRate / 100;

// The release's resampler converts these 10 ms frames to 48 kHz; nothing
// else may reach it.
bool RateSupported(int rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

}  // namespace

MusicDetectionImpl::MusicDetectionImpl(std::shared_ptr<MvxConfig> config,
                                       DetectorEventSink statistics)
    : config_(std::move(config)), statistics_(std::move(statistics)) {
  RTC_LOG(LS_INFO) << "ctor: " << this;
  // The provider is linked into the application: only the process's own
  // symbols are searched, never a file a path names.
  if (loader_.LoadSelf()) {
    entries_.create = reinterpret_cast<CreateMusicDetectorFn>(loader_.GetFunctionPointer("CreateMusicDetector"));
    entries_.destroy = reinterpret_cast<DestoryMusicDetectorFn>(loader_.GetFunctionPointer("DestoryMusicDetector"));
  }
  // A missing entry is no more than a warning here: the object stays usable, Initialize returns
  // kFailed and frames are skipped.
  if (!entries_.create || !entries_.destroy) RTC_LOG(LS_WARNING) << "music detecotr library load error,lib path:";
}

MusicDetectionImpl::MusicDetectionImpl(std::shared_ptr<MvxConfig> config,
                                       DetectorEventSink statistics,
                                       MusicProviderEntries entries)
    : config_(std::move(config)), statistics_(std::move(statistics)), entries_(entries) {
  RTC_LOG(LS_INFO) << "ctor: " << this;
  if (!entries_.create || !entries_.destroy) RTC_LOG(LS_WARNING) << "music detecotr library load error,lib path:";
}

MusicDetectionImpl::~MusicDetectionImpl() { DestroyEngines(); }

// Engines go back through the provider's own destroy entry, since the provider allocated them.
// Null slots are left by a failed create.
void MusicDetectionImpl::DestroyEngines() {
  for (MusicDetectorEngine* engine : engines_) {
    if (engine && entries_.destroy) entries_.destroy(engine);
  }
  engines_.clear();
}

int MusicDetectionImpl::Initialize(size_t num_channels, int sample_rate_hz) {
  // A refused rate keeps the engines but clears initialized_, so the next call with a supported
  // rate takes the full path below and creates them anew.
  if (!RateSupported(sample_rate_hz)) {
    initialized_ = false;
    RTC_LOG(LS_ERROR) << "music detector unsupported sample rate: " << sample_rate_hz;
    return kFailed;
  }
  if (initialized_) {
    // Only the buffer depends on the capture rate. The engines hear 48 kHz whatever comes in, and
    // the resamplers are set to the frame's rate on each frame, so both are kept.
    if (sample_rate_hz != sample_rate_hz_) {
      buffer_ = std::make_unique<AudioBufferExt>(sample_rate_hz, num_channels_, sample_rate_hz, num_channels_,
                                                 sample_rate_hz, num_channels_);
      sample_rate_hz_ = sample_rate_hz;
    }
    return Reset();
  }
  (void)num_channels;  // the engines take one channel
  num_channels_ = 1;
  sample_rate_hz_ = sample_rate_hz;
  if (webrtc::GetCPUInfo(webrtc::kSSE2) == 0) {
    RTC_LOG(LS_ERROR) << "sse2 is not supported";
    return kFailed;
  }
  if (!entries_.create || !entries_.destroy) {
    RTC_LOG(LS_ERROR) << "music detector func load error";
    return kFailed;
  }
  // An earlier attempt that failed part way can have left engines in the list; they are destroyed
  // before the slots are overwritten.
  DestroyEngines();
  engines_.assign(num_channels_, nullptr);
  const MusicDetectConfig section = GetMvxConfig(config_)->GetMusicDetectConfig();
  // The two values are taken together or not at all: a threshold of 0.9 with a window of 200
  // leaves both params_ fields as they were. The threshold 0.5 itself is refused and 1.0 accepted;
  // 300 is the smallest window.
  if (section.thres > 0.5f && section.thres <= 1.0f && section.window > 299) {
    params_.threshold = section.thres;
    params_.window = section.window;
  }
  model_folder_ = GetMvxConfig(config_)->GetClientAudioConfig().model_path + "/qorv/";
  for (MusicDetectorEngine*& engine : engines_) {
    if (entries_.create(&engine) != 0 || !engine) {
      // A failed create may have written the pointer, so the slot is cleared to keep
      // DestroyEngines from handing it back.
      engine = nullptr;
      RTC_LOG(LS_ERROR) << "music detector create error.";
      return kFailed;
    }
    // Zero means failure here, the opposite of the create entry. The engine stays in its slot and
    // is destroyed by the next full Initialize or the destructor.
    if (engine->Init(model_folder_.c_str(), kEngineRate, &params_) == 0) {
      RTC_LOG(LS_ERROR) << "music detector initialize error, model path: " << model_folder_ << ".";
      return kFailed;
    }
  }
  resamplers_.clear();
  for (size_t ch = 0; ch < num_channels_; ++ch) resamplers_.push_back(std::make_unique<webrtc::Resampler>());
  buffer_ = std::make_unique<AudioBufferExt>(sample_rate_hz, num_channels_, sample_rate_hz, num_channels_,
                                             sample_rate_hz, num_channels_);
  initialized_ = true;
  first_work_logged_ = false;
  RTC_LOG(LS_INFO) << "Initialize"
                   << " music detector is initialized. sample_rate: " << sample_rate_hz_
                   << ", thres: " << params_.threshold << ", window size: " << params_.window << ".";
  return kOk;
}

// Runs Init again on the existing engines with the same folder and parameters. initialized_ is
// cleared first, so a failure leaves the detector skipping frames until an Initialize succeeds,
// and that one rebuilds everything. reports_ is kept, so a reset does not allow another event.
int MusicDetectionImpl::Reset() {
  initialized_ = false;
  bool complete = engines_.size() == num_channels_ && resamplers_.size() == num_channels_;
  for (size_t ch = 0; complete && ch < num_channels_; ++ch) complete = engines_[ch] && resamplers_[ch];
  if (!complete) {
    RTC_LOG(LS_ERROR) << "music detector reset error.";
    return kFailed;
  }
  for (MusicDetectorEngine* engine : engines_) {
    if (engine->Init(model_folder_.c_str(), kEngineRate, &params_) == 0) {
      RTC_LOG(LS_ERROR) << "music detector reset error, model path: " << model_folder_ << ".";
      return kFailed;
    }
  }
  initialized_ = true;
  RTC_LOG(LS_INFO) << "Reset"
                   << " music detector reset. sample_rate: " << sample_rate_hz_ << ", thres: " << params_.threshold
                   << ", window size: " << params_.window << ".";
  return kOk;
}

int MusicDetectionImpl::ProcessCaptureAudio(AudioBufferExt* audio) {
  if (!initialized_ || !enabled_ || !capture_used_ || reports_ >= report_limit_ || !audio || !buffer_ ||
      engines_.size() < num_channels_ || resamplers_.size() < num_channels_) {
    return kSkipped;
  }
  audio->CopyToBuffer(buffer_.get());
  // The merge works on the detector's copy, so the capture frame keeps its bands as the module
  // passed them.
  if (merge_before_) buffer_->MergeFrequencyBands2();
  const size_t frames = buffer_->num_frames();
  frame16_.resize(frames);
  for (size_t ch = 0; ch < num_channels_; ++ch) {
    // The input rate is worked out from the 10 ms frame length: 320 samples times 100 is 32000 Hz.
    if (resamplers_[ch]->ResetIfNeeded(static_cast<int>(frames * 100), kEngineRate, 1) != 0) continue;
    webrtc::FloatS16ToS16(buffer_->channels_const()[ch], frames, frame16_.data());
    size_t out_length = 0;
    // A 10 ms frame at 48 kHz is 480 samples, exactly what frame48_ holds; at 16 kHz, 160 samples
    // go in for those 480.
    resamplers_[ch]->Push(frame16_.data(), frames, frame48_, kEngineFrame, out_length);
    if (engines_[ch]->Process(frame48_, kEngineFrame) == 1) {
      ReportDetectorEvent(statistics_, kEventMusicOnce, "detected music");
      RTC_LOG(LS_INFO) << "music detector report.";
      ++reports_;
    }
  }
  if (!first_work_logged_) {
    first_work_logged_ = true;
    RTC_LOG(LS_INFO) << "music detector work.";
  }
  return kOk;
}

float MusicDetectionImpl::ProcessFrame(const int16_t*, size_t) { return 0.0f; }

int MusicDetectionImpl::Enable(bool enable) {
  RTC_LOG(LS_INFO) << "Enable: " << enable;
  // Only the change from off to on initialises again; a repeated Enable(true) leaves the engines
  // as they are.
  if (enable != enabled_ && enable) Initialize(num_channels_, sample_rate_hz_);
  enabled_ = enable;
  return kOk;
}

// The first argument is ignored because the detector never writes to the capture frame, so there
// is nothing to split afterwards.
int MusicDetectionImpl::SetBandConversion(bool, bool merge_before) {
  merge_before_ = merge_before;
  return kOk;
}

void MusicDetectionImpl::SetCaptureUsed(bool used) {
  if (used == capture_used_) return;
  if (used) Initialize(num_channels_, sample_rate_hz_);
  RTC_LOG(LS_INFO) << "capture used: " << used;
  capture_used_ = used;
}

}  // namespace vela::media::apm
