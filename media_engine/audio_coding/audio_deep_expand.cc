/*
 * Conceals lost audio through an outside library and falls back to plain webrtc::Expand behaviour
 * when that library cannot be used. The constructor loads the library, resolves its entry points
 * and initialises one handle. Process then draws 10 ms per call from that handle, while
 * MergeProcess and UpdateProcess feed decoded audio back to it. These three share out_buf_ as
 * scratch space, so they must not overlap. The first Process after a Reset also rewrites the end
 * of the sync buffer, to lead smoothly into the concealment.
 */
#include "media_engine/audio_coding/audio_deep_expand.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/audio_codecs/audio_decoder.h"
#include "media_engine/api/mvx_config_constants.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "modules/audio_coding/neteq/decoder_database.h"
#include "modules/audio_coding/neteq/sync_buffer.h"
#include "rtc_base/logging.h"

namespace vela::media {
namespace {

// Q15 weights of the history crossfade with the high-frequency option.
constexpr int16_t kCrossfadeWeights[kDplcCrossfadeSamples] = {
    2,     20,    55,    108,   178,   266,   372,   494,   635,   792,   966,   1157,  1365,  1590,  1831,
    2089,  2362,  2651,  2956,  3276,  3611,  3961,  4325,  4703,  5094,  5499,  5916,  6346,  6788,  7241,
    7705,  8179,  8663,  9156,  9657,  10167, 10684, 11207, 11736, 12271, 12810, 13353, 13899, 14447, 14997,
    15547, 16098, 16648, 17197, 17744, 18287, 18827, 19363, 19893, 20418, 20936, 21447, 21950, 22445, 22931,
    23407, 23874, 24330, 24774, 25208, 25629, 26039, 26435, 26819, 27190, 27548, 27893, 28224, 28541, 28845,
    29135, 29411, 29674, 29924, 30160, 30384, 30594, 30792, 30977, 31151, 31313, 31463, 31602, 31731, 31849,
    31958, 32057, 32148, 32229, 32303, 32370, 32429, 32481, 32528, 32568, 32604, 32634, 32661, 32683, 32701,
    32717, 32729, 32740, 32748, 32754, 32758, 32762, 32764, 32766, 32767, 32767, 32767, 32767, 32767, 32767};

// The 10-ms frame length is derived from the rate: 48000 / 100 = 480 samples per channel.
constexpr int kDeepRate = 48000;
constexpr int kMonitorWindow = 20;
// Compared with "greater than" after counting, so 14 concealments stay audible and the 15th sets
// long_expansion_.
constexpr uint64_t kLongExpansionAfter = 14;

// Clamps while the value is still 32 bits wide: 40000 becomes 32767, where a bare cast would wrap
// to -25536.
int16_t Saturated(int32_t value) {
  return static_cast<int16_t>(std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(),
                                                  std::numeric_limits<int16_t>::max()));
}

// Sample-wise saturating addition: the high-frequency share on top of the
// library's output may exceed the 16-bit range.
void AddSaturated(int16_t* into, const int16_t* add, size_t count) {
  for (size_t i = 0; i < count; ++i) into[i] = Saturated(int32_t(into[i]) + add[i]);
}

// stat() follows symbolic links, so a link to a regular file passes; a directory or a missing path
// does not.
bool IsRegularFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Adds the time since the latest Start. A call that returns early never gets here, and the next
// Start simply overwrites its start time.
void DeepExpandStopwatch::Stop() {
  const float ms = std::chrono::duration<float, std::milli>(Clock::now() - start_).count();
  ++count_;
  total_ms_ += ms;
  peak_ms_ = std::max(peak_ms_, ms);
}

// The reading is built before the object is overwritten with a fresh one, and a zero count yields
// 0 instead of a division by zero.
DeepExpandStopwatch::Reading DeepExpandStopwatch::TakeAndReset() {
  const Reading reading{count_ ? total_ms_ / count_ : 0.f, peak_ms_};
  *this = DeepExpandStopwatch();
  return reading;
}

// Members initialise in declaration order, and config_ is declared before monitor_enabled_ and
// dplc_at_construction_, so both may read through it here; moving it below them in the class would
// break that. The overlap works out as 48000 / 1600 * 8 = 240 samples.
AudioDeepExpand::AudioDeepExpand(webrtc::BackgroundNoise* background_noise, webrtc::SyncBuffer* sync_buffer,
                                 webrtc::RandomVector* random_vector, webrtc::StatisticsCalculator* statistics,
                                 int fs, size_t num_channels, std::shared_ptr<MvxConfig> config)
    : webrtc::Expand(background_noise, sync_buffer, random_vector, statistics, fs, num_channels),
      overlap_samples_(int64_t(fs / 1600) * 8),
      sample_rate_hz_(fs),
      channels_(num_channels),
      config_(config ? std::move(config) : GetMvxConfig()),
      monitor_enabled_(config_->GetDplcConfig().enableNeteqTimeMonitor > 0),
      dplc_at_construction_(config_->GetDplcConfig()) {
  RTC_LOG(LS_INFO) << this << ": AudioDeepExpand::Ctor";
  loader_ = std::make_unique<vela::base::DynamicLoadLib>();
  // Checked before Init, so at another rate the library is not even opened.
  if (fs != kDeepRate) {
    RTC_LOG(LS_WARNING) << this << ": Only supports 48000 sample rate, but got " << fs;
    HandleDegradeTask();
    return;
  }
  if (!Init()) {
    RTC_LOG(LS_ERROR) << this << ": Initialize failed";
    HandleDegradeTask();
    return;
  }
  Reset();
  if (monitor_enabled_) ResetTimeMonitor();
}

// The handle goes first because destroy_dplc_ points into the library that loader_ holds.
AudioDeepExpand::~AudioDeepExpand() {
  RTC_LOG(LS_INFO) << this << ": AudioDeepExpand::Dtor";
  DestroyHandle("~AudioDeepExpand");
  stopwatch_.reset();
  loader_.reset();
}

// Returns false at the first step that fails and leaves the cleanup to the constructor, whose
// HandleDegradeTask releases a handle that was already created.
bool AudioDeepExpand::Init() {
  // Runs before anything is loaded, so code for instructions the processor lacks is never entered.
  if (dplc_at_construction_.enCheckVI && !CheckValidInstruction()) return false;
  if (LoadLibrary() != 0) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::Init, failed to load library";
    return false;
  }
  // Installed before the handle exists, so that text the library writes while creating and
  // initialising it already reaches the log.
  set_log_callback_(&AudioDeepExpand::OnLibraryLog);
  handle_ = create_dplc_();
  if (!handle_) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::Init, failed to create dplc handle";
    return false;
  }
  const DplcConfigV3 dplc = config_->GetDplcConfig();
  // The first option is inverted: 0 when enHfOpt is on, 1 when it is off. The other two follow
  // their flags directly.
  const DplcOptions options{uint8_t(dplc.enHfOpt ? 0 : 1), uint8_t(dplc.enableLevelLimit ? 1 : 0),
                            uint8_t(dplc.enCorrOpt ? 1 : 0)};
  if (handle_->Init(&options) != 0) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::Init, failed to init dplc handle";
    return false;
  }
  // Sized once for the longest block, 5760 samples or 12 frames of 480; TakeChannel0 caps its
  // copies to this size.
  out_buf_.assign(kDeepExpandBufferSamples, 0);
  crossfade_buf_.assign(kDeepExpandBufferSamples, 0);
  hf_buf_.assign(kDeepExpandBufferSamples, 0);
  codec_plc_vector_ = std::make_unique<webrtc::AudioMultiVector>(channels_);
  float_buf_.assign(kDeepExpandBufferSamples, 0.f);
  apm::EqSection high_pass;
  apm::DesignEqSection({int32_t(apm::EqBandType::kHighPass), 8000.f, 0.707f, 0.f}, sample_rate_hz_, &high_pass);
  hp_filters_.assign(channels_, high_pass);
  // Set last, because the processing methods take it as proof that the handle and the buffers
  // exist.
  initialized_.store(true);
  RTC_LOG(LS_INFO) << this << ": AudioDeepExpand::Init success";
  return true;
}

// Returns 0 only with the library open and all four entry points resolved; Init may call through
// the pointers only after that.
int AudioDeepExpand::LoadLibrary() {
  std::string why;
  const std::string path = vela::base::DynamicLoadLib::FileInFolder(config_->GetClientAudioConfig().dplc_path,
                                                                    kDplcLibraryFileName, "dplcPath", &why);
  // The folder comes from the application only; an empty or relative one,
  // or anything but a regular file there, is never handed to the loader.
  if (path.empty() || !IsRegularFile(path)) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::LoadLibrary, failed to load: "
                      << (path.empty() ? "(" + why + ", nothing loaded)" : path + " (no such file)");
    return -1;
  }
  // A loader that already holds a library is replaced, so Load starts from an empty one.
  if (loader_->loaded()) loader_ = std::make_unique<vela::base::DynamicLoadLib>();
  if (!loader_->Load(path)) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::LoadLibrary, failed to load: " << path;
    return -1;
  }
  create_dplc_ = reinterpret_cast<CreateDplcFn>(loader_->GetFunctionPointer(kDplcCreateEntry));
  destroy_dplc_ = reinterpret_cast<DestroyDplcFn>(loader_->GetFunctionPointer(kDplcDestroyEntry));
  set_log_callback_ = reinterpret_cast<SetDplcLogCallbackFn>(loader_->GetFunctionPointer(kDplcSetLogCallbackEntry));
  set_log_level_ = reinterpret_cast<SetDplcLogLevelFn>(loader_->GetFunctionPointer(kDplcSetLogLevelEntry));
  if (!create_dplc_ || !destroy_dplc_ || !set_log_callback_ || !set_log_level_) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::LoadLibrary, failed to init function";
    return -1;
  }
  return 0;
}

// A zero mask counts as unsupported: with enCheckVI on and x86VI left at 0, the object degrades.
bool AudioDeepExpand::CheckValidInstruction() const {
  const int64_t mask = dplc_at_construction_.x86VI;
  vela::base::HardWareInfo* info = vela::base::HardWareInfo::GetInstance();
  if (info && mask != 0 && info->IsInstructionSupported(mask)) return true;
  RTC_LOG(LS_INFO) << this << ": CheckValidInstruction: instruction " << mask << " not support";
  return false;
}

void AudioDeepExpand::OnLibraryLog(const char* text) { RTC_LOG(LS_INFO) << (text ? text : ""); }

// On the deep path only the bookkeeping restarts and the handle is left alone. Setting
// deep_first_expand_ makes the next Process call ExpandFirst and blend into the history again.
void AudioDeepExpand::Reset() {
  if (degraded_.load()) {
    webrtc::Expand::Reset();
    return;
  }
  deep_first_expand_ = true;
  expand_count_ = 0;
  expand_samples_ = 0;
  long_expansion_ = false;
  uninit_logged_ = false;
}

// Logs one line until Reset clears the flag, so a call repeated every 10 ms does not flood the
// log.
bool AudioDeepExpand::LogUninitialisedOnce(const char* operation) {
  if (!uninit_logged_) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::" << operation << ", dplc handle uninit.";
    uninit_logged_ = true;
  }
  return false;
}

// Fills `output` with 10 ms per channel in three steps: the library's concealment, an optional
// high-frequency share from the codec, then the copy to each channel. The first call after Reset
// also rewrites the last kDplcCrossfadeSamples of the history.
int AudioDeepExpand::Process(webrtc::AudioMultiVector* output) {
  if (degraded_.load()) return webrtc::Expand::Process(output);
  if (!initialized_.load()) {
    LogUninitialisedOnce("Process");
    return -1;
  }
  const size_t n = size_t(sample_rate_hz_ / 100);
  if (monitor_enabled_ && stopwatch_) stopwatch_->Start();
  if (deep_first_expand_)
    handle_->ExpandFirst(out_buf_.data(), crossfade_buf_.data());
  else
    handle_->Expand(out_buf_.data());

  // One copy serves the whole call, so the high-frequency step and the crossfade below agree on
  // enHfOpt even if the configuration changes meanwhile.
  const DplcConfigV3 dplc = config_->GetDplcConfig();
  if (dplc.enHfOpt && decoder_database_) {
    if (webrtc::AudioDecoder* decoder = decoder_database_->GetActiveDecoder()) {
      // Cleared first because a decoder may append to the buffer instead of replacing its content.
      codec_plc_.Clear();
      decoder->GeneratePlc(n, &codec_plc_);
      // A decoder that gives less than a full 10 ms for every channel contributes nothing; the
      // library's output then stands alone.
      if (codec_plc_.size() >= n * channels_) {
        codec_plc_vector_->Clear();
        codec_plc_vector_->PushBackInterleaved(rtc::ArrayView<const int16_t>(codec_plc_.data(), n * channels_));
        const webrtc::AudioVector& history = (*sync_buffer_)[0];
        // The end of the history is filtered before the new samples, in time order, and its high
        // band is added to the crossfade so that it matches the frame that follows. hf_buf_ is
        // free for reuse once that sum is made.
        if (deep_first_expand_ && history.Size() >= kDplcCrossfadeSamples) {
          history.CopyTo(kDplcCrossfadeSamples, history.Size() - kDplcCrossfadeSamples, hf_buf_.data());
          HighPassFilterProcess(hf_buf_.data(), kDplcCrossfadeSamples, 0);
          AddSaturated(crossfade_buf_.data(), hf_buf_.data(), kDplcCrossfadeSamples);
        }
        (*codec_plc_vector_)[0].CopyTo(n, 0, hf_buf_.data());
        HighPassFilterProcess(hf_buf_.data(), n, 0);
        AddSaturated(out_buf_.data(), hf_buf_.data(), n);
      }
    }
  }

  // Makes room for n samples in each channel; the overwrites below rely on it.
  output->AssertSize(n);
  for (size_t c = 0; c < output->Channels(); ++c) {
    if (deep_first_expand_ && c < sync_buffer_->Channels()) {
      webrtc::AudioVector& history = (*sync_buffer_)[c];
      const size_t size = history.Size();
      // A history shorter than the crossfade is left as it is, since the start offset would drop
      // below zero.
      if (size >= kDplcCrossfadeSamples) {
        int16_t faded[kDplcCrossfadeSamples];
        if (dplc.enHfOpt) {
          history.CopyTo(kDplcCrossfadeSamples, size - kDplcCrossfadeSamples, faded);
          for (size_t j = 0; j < kDplcCrossfadeSamples; ++j) {
            // For example, at j = 47 the weight is 16648 / 32768, about 0.508, so history 8000 and
            // crossfade 100 give 3986. The weights stay between 0 and 1, so the blend cannot leave
            // the 16-bit range and needs no clamping.
            const float w = kCrossfadeWeights[j] / 32768.f;
            faded[j] = int16_t(std::floor((1 - w) * faded[j] + w * crossfade_buf_[j]));
          }
        } else {
          // Without the option the library's crossfade samples replace the end of the history
          // unchanged.
          std::copy_n(crossfade_buf_.begin(), kDplcCrossfadeSamples, faded);
        }
        history.OverwriteAt(faded, kDplcCrossfadeSamples, size - kDplcCrossfadeSamples);
      }
    }
    (*output)[c].OverwriteAt(out_buf_.data(), n, 0);
  }
  ++expand_count_;
  expand_samples_ += int32_t(n);
  // Cleared only here, after both blocks above have tested it.
  deep_first_expand_ = false;
  if (expand_count_ > kLongExpansionAfter) long_expansion_ = true;
  // Comes last because it may degrade the object and destroy the handle; the output of this call
  // is already complete.
  CheckTimeSpent();
  return 0;
}

// `length` counts the samples of all channels together. A stereo block of 1920 gives 960 per
// channel and 2 frames; a mono block of 720 gives 720 samples but 1 frame, so its last 240 are
// copied without reaching the library. Zero channels give zero samples.
size_t AudioDeepExpand::TakeChannel0(const int16_t* decoded, size_t length, size_t* whole_frames) {
  const size_t n = size_t(sample_rate_hz_ / 100);
  const size_t per_channel = channels_ ? length / channels_ : 0;
  // Whole frames only, and never more than the buffers hold.
  const size_t d = std::min(per_channel, kDeepExpandBufferSamples);
  if (channels_ == 1) {
    std::copy_n(decoded, d, out_buf_.data());
  } else {
    for (size_t i = 0; i < d; ++i) out_buf_[i] = decoded[i * channels_];
  }
  *whole_frames = d / n;
  return d;
}

// `output` is written only after every library call has succeeded, so on a negative result the
// caller can still run the release's merge on untouched data.
int AudioDeepExpand::MergeProcess(const int16_t* decoded, size_t length, webrtc::AudioMultiVector* output) {
  if (degraded_.load()) return -1;
  if (!initialized_.load()) {
    LogUninitialisedOnce("MergeProcess");
    return -1;
  }
  if (monitor_enabled_ && stopwatch_) stopwatch_->Start();
  const size_t n = size_t(sample_rate_hz_ / 100);
  size_t frames = 0;
  const size_t d = TakeChannel0(decoded, length, &frames);
  if (config_->GetDplcConfig().enHfOpt) {
    if (frames == 0) return -1;  // nothing whole to merge: the release's merge
    int r = handle_->Merge(out_buf_.data(), crossfade_buf_.data());
    if (r < 0) {
      RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::MergeProcess, dplc handle merge process failed.";
      return r;
    }
    // Starts at 1 because Merge has already consumed frame 0.
    for (size_t i = 1; i < frames; ++i) {
      r = handle_->Update(out_buf_.data() + i * n);
      if (r < 0) {
        RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::MergeProcess, dplc handle update process failed.";
        return r;
      }
    }
    for (size_t i = 0; i < kDplcMergeSamples; ++i) {
      // A raised cosine from 0 towards 1: the first sample is purely the library's merge, the
      // middle one is half of each, and from kDplcMergeSamples on the block stands alone. The
      // added 0.5 turns floor into rounding.
      const float ramp = float(0.5 - 0.5 * std::cos(double(i) * M_PI / double(kDplcMergeSamples)));
      out_buf_[i] = int16_t(std::floor(crossfade_buf_[i] * (1 - ramp) + out_buf_[i] * ramp + 0.5f));
    }
  } else {
    // The library only follows the signal here; the decoded samples pass through unchanged.
    for (size_t i = 0; i < frames; ++i) {
      const int r = handle_->Update(out_buf_.data() + i * n);
      if (r < 0) {
        RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::MergeProcess, dplc handle update process failed.";
        return r;
      }
    }
  }
  // Uses d rather than whole frames, so a trailing partial frame still reaches the output.
  output->AssertSize(d);
  for (size_t c = 0; c < output->Channels(); ++c) (*output)[c].OverwriteAt(out_buf_.data(), d, 0);
  CheckTimeSpent();
  return int(d);
}

// Keeps the library in step with normally decoded audio. It produces no output and is not timed.
int AudioDeepExpand::UpdateProcess(const int16_t* decoded, size_t length) {
  if (degraded_.load()) return 0;
  if (!initialized_.load()) {
    LogUninitialisedOnce("UpdateProcess");
    return -1;
  }
  const size_t n = size_t(sample_rate_hz_ / 100);
  size_t frames = 0;
  TakeChannel0(decoded, length, &frames);
  int r = 0;
  for (size_t i = 0; i < frames; ++i) {
    r = handle_->Update(out_buf_.data() + i * n);
    if (r < 0) {
      RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::UpdateProcess, dplc handle update process failed.";
      // Later frames are withheld after a failure, so the library is not fed past a gap.
      break;
    }
  }
  return r;
}

// Only the pointer is kept, so the database must outlive its use in Process.
void AudioDeepExpand::SetDecoderDatabase(const webrtc::DecoderDatabase* database) {
  if (database) decoder_database_ = database;
}

void AudioDeepExpand::HighPassFilterProcess(int16_t* samples, size_t count, size_t channel) {
  if (channel >= hp_filters_.size()) {
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::HighPassFilterProcess, cannot found channel idx: " << channel;
    return;
  }
  // The caller's count is cut to the scratch buffer; samples beyond it would stay unfiltered.
  count = std::min(count, float_buf_.size());
  for (size_t i = 0; i < count; ++i) float_buf_[i] = samples[i];
  hp_filters_[channel].Run(float_buf_.data(), count);
  for (size_t i = 0; i < count; ++i) samples[i] = Saturated(int32_t(std::lround(float_buf_[i])));
}

// The flag is raised before the handle goes, so calls that start afterwards take the base path. A
// second call finds no handle and merely resets the base again.
void AudioDeepExpand::HandleDegradeTask() {
  RTC_LOG(LS_WARNING) << this << ": AudioDeepExpand::HandleDegradeTask";
  degraded_.store(true);
  DestroyHandle("HandleDegradeTask");
  webrtc::Expand::Reset();
}

void AudioDeepExpand::DestroyHandle(const char* where) {
  if (!handle_) return;
  if (destroy_dplc_)
    destroy_dplc_(handle_);
  else
    RTC_LOG(LS_ERROR) << this << ": AudioDeepExpand::" << where << ", func_destroy_dplc_ is nullptr unexpected";
  // Nulling the pointer lets the destructor follow an earlier degrade without releasing the handle
  // twice.
  handle_ = nullptr;
}

bool AudioDeepExpand::Muted() const {
  if (degraded_.load()) return webrtc::Expand::Muted();
  return deep_first_expand_ ? false : long_expansion_;
}

size_t AudioDeepExpand::overlap_length() const {
  if (degraded_.load()) return webrtc::Expand::overlap_length();
  return size_t(overlap_samples_);
}

void AudioDeepExpand::ResetTimeMonitor() {
  stopwatch_ = std::make_unique<DeepExpandStopwatch>();
  monitor_degraded_ = false;
  monitor_count_ = 0;
}

// Closes the timing opened by Process or MergeProcess, which share one window of 20 calls. Each
// window is averaged alone: a single 30 ms call among 19 near-instant ones averages 1.5 ms and
// stays under a limit of 2.
void AudioDeepExpand::CheckTimeSpent() {
  if (!monitor_enabled_ || !stopwatch_) return;
  stopwatch_->Stop();
  if (++monitor_count_ < kMonitorWindow) return;
  monitor_count_ = 0;
  const DeepExpandStopwatch::Reading reading = stopwatch_->TakeAndReset();
  const float limit_ms = float(config_->GetDplcConfig().enableNeteqTimeMonitor);
  if (reading.average_ms > limit_ms && !monitor_degraded_) {
    monitor_degraded_ = true;
    HandleDegradeTask();
    RTC_LOG(LS_INFO) << this << ": High time spent plc is detected, "
                     << " peak ms: " << reading.peak_ms << " average ms: " << reading.average_ms;
  }
}

webrtc::Expand* AudioDeepExpandFactory::Create(webrtc::BackgroundNoise* background_noise,
                                               webrtc::SyncBuffer* sync_buffer, webrtc::RandomVector* random_vector,
                                               webrtc::StatisticsCalculator* statistics, int fs,
                                               size_t num_channels) const {
  // A null config_ is passed on, so the constructor looks up the process configuration at each
  // creation. The caller owns the returned object.
  return new AudioDeepExpand(background_noise, sync_buffer, random_vector, statistics, fs, num_channels, config_);
}

}  // namespace vela::media
