/*
 * Carries blocks of engine audio to application observers in the channel count and rate they asked
 * for, and copies a read-write observer's changes back into the engine's block.
 * AudioDataObserverImpl registers its proxies with the transport on the worker thread. Blocks
 * enter a proxy through OnData or OnDataWithSsrc and both end in Deliver, which converts where the
 * formats differ. Separate mutexes guard the direct observer, the SSRC names, and the ordinary
 * observer with its format; the observer mutex stays held during the callback, so an observer must
 * not change its own registration or format from there.
 */
#include "sdk/base/audio_transport/audio_data_observer.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "audio/remix_resample.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/thread.h"

namespace zuv::base {
namespace {

constexpr int32_t kObserverRates[] = {48000, 44100, 16000, 96000, 32000, 8000, 192000};
constexpr int32_t kMaxObserverChannels = 8;

// voe::RemixAndResample remixes only between 1, 2 (and from 4) channels; any
// other pair is remixed here around the resampler: a mono source is copied
// to every channel, channel c of a wider target takes source channel
// c % source channels, and a narrower target averages the source channels
// that map onto it.
void Remix(const int16_t* src, size_t frames, size_t src_ch, size_t dst_ch, int16_t* dst) {
  if (dst_ch >= src_ch) {
    // With two source channels and six wanted, the modulo yields source channels 0, 1, 0, 1, 0, 1.
    for (size_t i = 0; i < frames; ++i)
      for (size_t c = 0; c < dst_ch; ++c) dst[i * dst_ch + c] = src[i * src_ch + c % src_ch];
    return;
  }
  for (size_t i = 0; i < frames; ++i) {
    for (size_t c = 0; c < dst_ch; ++c) {
      int32_t sum = 0;
      int32_t count = 0;
      // Going from 6 to 4 channels, target 0 averages sources 0 and 4, target 1 averages 1 and 5,
      // and targets 2 and 3 take theirs unchanged. The sum is 32 bits wide because two loud
      // samples overflow 16.
      for (size_t s = c; s < src_ch; s += dst_ch, ++count) sum += src[i * src_ch + s];
      dst[i * dst_ch + c] = static_cast<int16_t>(sum / std::max(count, 1));
    }
  }
}

// Converts |src| into |dst| at dst's rate and channel count (set by the
// caller); |dst| ends with rate / 100 samples per channel.
void Convert(const int16_t* src,
             size_t samples_per_channel,
             size_t channels,
             int rate,
             webrtc::PushResampler<int16_t>* resampler,
             webrtc::AudioFrame* dst) {
  const size_t dst_ch = dst->num_channels_;
  // The engine's own helper covers every pairing of mono and stereo; only wider layouts go on to
  // the steps below.
  if (channels <= 2 && dst_ch <= 2) {
    webrtc::voe::RemixAndResample(src, samples_per_channel, channels, rate, resampler, dst);
    return;
  }
  // Resample at the narrower channel count, remix on the narrow side.
  int16_t remixed[webrtc::AudioFrame::kMaxDataSizeSamples];
  // Resampling the smaller count saves work. Six channels to two are remixed first and then
  // resampled as two; one to eight is resampled as mono and then spread out.
  const size_t mid_ch = std::min(channels, dst_ch);
  const int16_t* in = src;
  if (channels > mid_ch) {
    Remix(src, samples_per_channel, channels, mid_ch, remixed);
    in = remixed;
  }
  // Rebuilds the resampler only when a rate or the channel count differs from the last call, so
  // its filter state carries over between blocks of one stream.
  resampler->InitializeIfNeeded(rate, dst->sample_rate_hz_, mid_ch);
  int16_t resampled[webrtc::AudioFrame::kMaxDataSizeSamples];
  const int out = resampler->Resample(in, samples_per_channel * mid_ch, resampled,
                                      webrtc::AudioFrame::kMaxDataSizeSamples);
  // Resample returns the total over all channels, or a negative value on failure. Dividing by the
  // channel count gives samples per channel; a failure leaves the target with 0.
  const size_t frames = out > 0 ? static_cast<size_t>(out) / mid_ch : 0;
  Remix(resampled, frames, mid_ch, dst_ch, dst->mutable_data());
  dst->samples_per_channel_ = frames;
}

}  // namespace

bool IsSupportedObserverRate(int32_t sample_rate) {
  return std::find(std::begin(kObserverRates), std::end(kObserverRates), sample_rate) !=
         std::end(kObserverRates);
}

// Besides the single limits, 10 ms of audio has to fit an AudioFrame, which holds 7680 samples. At
// 192 kHz a channel takes 1920, so four channels fit and five (9600) do not.
bool IsSupportedObserverFormat(int32_t channels, int32_t sample_rate) {
  return channels >= 1 && channels <= kMaxObserverChannels && IsSupportedObserverRate(sample_rate) &&
         static_cast<int64_t>(channels) * (sample_rate / 100) <=
             static_cast<int64_t>(webrtc::AudioFrame::kMaxDataSizeSamples);
}

// ---- AudioDataObserverProxy -------------------------------------------------

AudioDataObserverProxy::AudioDataObserverProxy(int32_t type) : type_(type) {}

AudioDataObserverProxy::~AudioDataObserverProxy() {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observer_ = nullptr;
}

// Deliver calls the observer under this same mutex. Once SetObserver returns, no callback to the
// previous observer is running or will start from this proxy, so its owner may then destroy it.
void AudioDataObserverProxy::SetObserver(RawAudioDataObserver* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observer_ = observer;
}

void AudioDataObserverProxy::SetDirectObserver(RawAudioDataObserver* observer) {
  std::lock_guard<std::mutex> lock(direct_mutex_);
  direct_observer_ = observer;
}

bool AudioDataObserverProxy::enabled() {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  return enabled_;
}

int64_t AudioDataObserverProxy::format() {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  return MakeAudioDataFormat(channels_, sample_rate_);
}

// A refused format switches delivery off but keeps the previous channels, rate and mode, so
// format() goes on reporting the last accepted one. The mode is stored unchecked; Deliver ignores
// blocks under a mode it does not know.
int32_t AudioDataObserverProxy::UpdateConfig(int64_t format, int32_t mode) {
  const int32_t channels = AudioDataFormatChannels(format);
  const int32_t rate = AudioDataFormatRate(format);
  std::lock_guard<std::mutex> lock(observer_mutex_);
  if (!IsSupportedObserverRate(rate)) {
    enabled_ = false;
    VELA_LOG_T(ERROR) << "UpdateAudioDataObserverConfig: sample rate : " << rate
                      << "not supported";
    return -1;
  }
  if (!IsSupportedObserverFormat(channels, rate)) {
    enabled_ = false;
    VELA_LOG_T(ERROR) << "UpdateAudioDataObserverConfig: channels : " << channels
                      << "not supported";
    return -1;
  }
  enabled_ = true;
  channels_ = channels;
  sample_rate_ = rate;
  mode_ = mode;
  return 0;
}

void AudioDataObserverProxy::AddSsrcUid(uint32_t ssrc, const std::string& uid) {
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  ssrc_uids_[ssrc] = uid;
}

void AudioDataObserverProxy::RemoveSsrcUid(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(ssrc_mutex_);
  ssrc_uids_.erase(ssrc);
}

void AudioDataObserverProxy::OnData(int16_t* samples,
                                    size_t samples_per_channel,
                                    size_t bytes_per_sample,
                                    size_t channels,
                                    int sample_rate) {
  {
    // The direct observer gets the engine's block as it is, whatever format is configured and even
    // while delivery is disabled. It runs first, so samples it changes are what the ordinary
    // observer sees.
    std::lock_guard<std::mutex> lock(direct_mutex_);
    if (direct_observer_ && samples)
      direct_observer_->OnAudioData(type_, samples, samples_per_channel, bytes_per_sample,
                                    channels, sample_rate);
  }
  std::lock_guard<std::mutex> lock(observer_mutex_);
  Deliver(samples, samples_per_channel, bytes_per_sample, channels, sample_rate, nullptr);
}

void AudioDataObserverProxy::OnDataWithSsrc(int16_t* samples,
                                            size_t samples_per_channel,
                                            size_t bytes_per_sample,
                                            size_t channels,
                                            int sample_rate,
                                            uint32_t ssrc) {
  // The name is copied out so that ssrc_mutex_ is free again before the observer runs; the
  // callback may take long, and names can be added or removed meanwhile.
  std::string uid;
  {
    std::lock_guard<std::mutex> lock(ssrc_mutex_);
    auto it = ssrc_uids_.find(ssrc);
    if (it != ssrc_uids_.end()) uid = it->second;
  }
  // A block whose SSRC has no name, or an empty one, is dropped.
  if (uid.empty()) return;
  std::lock_guard<std::mutex> lock(observer_mutex_);
  Deliver(samples, samples_per_channel, bytes_per_sample, channels, sample_rate, &uid);
}

void AudioDataObserverProxy::Deliver(int16_t* samples,
                                     size_t samples_per_channel,
                                     size_t bytes_per_sample,
                                     size_t channels,
                                     int sample_rate,
                                     const std::string* uid) {
  // The size check comes before any conversion because the frames and the scratch buffers hold at
  // most kMaxDataSizeSamples.
  if (!observer_ || !enabled_ || !samples || channels == 0 || sample_rate <= 0 ||
      samples_per_channel * channels > webrtc::AudioFrame::kMaxDataSizeSamples)
    return;
  auto call = [&](int16_t* data, size_t spc, size_t ch, int rate) {
    if (uid)
      observer_->OnAudioDataWithUid(type_, data, spc, bytes_per_sample, ch, rate, *uid);
    else
      observer_->OnAudioData(type_, data, spc, bytes_per_sample, ch, rate);
  };
  const bool same_format =
      static_cast<int32_t>(channels) == channels_ && sample_rate == sample_rate_;
  // With equal formats a read-write observer works directly on the engine's block, so nothing
  // needs copying back. A read-only observer always gets a converted copy, which keeps its writes
  // out of the engine's audio.
  if (mode_ == kAudioDataReadWrite && same_format) {
    call(samples, static_cast<size_t>(sample_rate_ / 100), channels, sample_rate);
    return;
  }
  if (mode_ != kAudioDataReadOnly && mode_ != kAudioDataReadWrite) return;
  frame_.sample_rate_hz_ = sample_rate_;
  frame_.num_channels_ = static_cast<size_t>(channels_);
  // Stereo at 48 kHz for an observer wanting 16 kHz mono turns 480 samples per channel into 160.
  // Each direction has its own resampler, since sharing one would reinitialize it twice per block
  // and lose its filter state.
  Convert(samples, samples_per_channel, channels, sample_rate, &to_observer_, &frame_);
  call(frame_.mutable_data(), frame_.samples_per_channel_, static_cast<size_t>(channels_),
       sample_rate_);
  if (mode_ != kAudioDataReadWrite) return;
  back_frame_.sample_rate_hz_ = sample_rate;
  back_frame_.num_channels_ = channels;
  Convert(frame_.data(), frame_.samples_per_channel_, frame_.num_channels_, sample_rate_,
          &from_observer_, &back_frame_);
  // Copies no more than the engine's block holds, even if the way back produced more; if it
  // produced less, the end of the block keeps its original samples.
  const size_t n = std::min(samples_per_channel, back_frame_.samples_per_channel_) * channels;
  memcpy(samples, back_frame_.data(), n * sizeof(int16_t));
}

// ---- AudioDataObserverImpl --------------------------------------------------

AudioDataObserverImpl::AudioDataObserverImpl(std::shared_ptr<AudioTransportImpl2> transport,
                                             rtc::Thread* worker_thread)
    : transport_(std::move(transport)), worker_thread_(worker_thread) {
  // All five proxies exist even without a transport, so observers and formats can still be set on
  // them.
  for (int32_t type = 0; type < 5; ++type)
    proxies_[type] = std::make_shared<AudioDataObserverProxy>(type);
  if (!transport_) return;
  // Remote audio is left out here: its proxy is handed to the transport only when an observer for
  // it is registered.
  OnWorker([this] {
    for (int32_t type = kAudioDataCaptured; type <= kAudioDataPlayback; ++type)
      transport_->RegistAudioDataObserver(static_cast<uint32_t>(type), proxies_[type].get());
  });
}

AudioDataObserverImpl::~AudioDataObserverImpl() {
  if (transport_) {
    // The transport is shared and was given raw proxy pointers, so it may outlive them. They are
    // withdrawn, and the blocking call finished, before the proxies are released.
    OnWorker([this] {
      for (int32_t type = kAudioDataCaptured; type <= kAudioDataRemote; ++type)
        transport_->UnRegistAudioDataObserver(static_cast<uint32_t>(type));
    });
  }
}

void AudioDataObserverImpl::OnWorker(const std::function<void()>& task) {
  // Runs the task inline when there is no worker thread or the caller is already on it; otherwise
  // it blocks until the worker has run it, so tasks may use the caller's locals.
  if (!worker_thread_ || worker_thread_->IsCurrent()) {
    task();
    return;
  }
  worker_thread_->BlockingCall([&] { task(); });
}

AudioDataObserverProxy* AudioDataObserverImpl::proxy(int32_t type) const {
  return type >= 0 && type < 5 ? proxies_[type].get() : nullptr;
}

int32_t AudioDataObserverImpl::RegisterAudioDataObserver(int32_t type,
                                                         RawAudioDataObserver* observer) {
  VELA_LOG_T(INFO) << "RegisterAudioDataObserver, type: " << type
                   << ", observer: " << vela::base::AddressText(observer);
  AudioDataObserverProxy* target = proxy(type);
  // An unknown type is ignored and still answered with 0, here as in the two methods that follow.
  if (!target) return 0;
  // The observer is in place before the remote proxy reaches the transport, so the first remote
  // block already finds it.
  target->SetObserver(observer);
  if (type == kAudioDataRemote && transport_) {
    OnWorker([this] {
      transport_->RegistAudioDataObserver(kAudioDataRemote, proxies_[kAudioDataRemote].get());
    });
  }
  return 0;
}

int32_t AudioDataObserverImpl::UnRegisterAudioDataObserver(int32_t type) {
  VELA_LOG_T(INFO) << "UnRegisterAudioDataObserver, type: " << type;
  AudioDataObserverProxy* target = proxy(type);
  if (!target) return 0;
  // Clearing the observer waits for a callback in progress, so the application may release it once
  // this method returns, even for types whose proxy stays registered.
  target->SetObserver(nullptr);
  if (type == kAudioDataRemote && transport_)
    OnWorker([this] { transport_->UnRegistAudioDataObserver(kAudioDataRemote); });
  return 0;
}

int32_t AudioDataObserverImpl::UpdateAudioDataObserverConfig(int32_t type,
                                                             int64_t format,
                                                             int32_t mode) {
  VELA_LOG_T(INFO) << "UpdateAudioDataObserverConfig, type: " << type
                   << ", sample rate: " << AudioDataFormatRate(format)
                   << ", num channels: " << AudioDataFormatChannels(format);
  AudioDataObserverProxy* target = proxy(type);
  if (!target) return 0;
  return target->UpdateConfig(format, mode);
}

void AudioDataObserverImpl::AddRemoteAudioSourceSsrcUid(uint32_t ssrc, const std::string& uid) {
  VELA_LOG_T(INFO) << "AddRemoteAudioSourceSsrcUid, ssrc: " << ssrc << ", uid: " << uid;
  // Names are kept by the remote proxy whether or not it is registered with the transport, so they
  // can be added before an observer is.
  proxies_[kAudioDataRemote]->AddSsrcUid(ssrc, uid);
}

void AudioDataObserverImpl::RemoveRemoteAudioSourceSsrcUid(uint32_t ssrc) {
  VELA_LOG_T(INFO) << "RemoveRemoteAudioSourceSsrcUid, ssrc: " << ssrc;
  proxies_[kAudioDataRemote]->RemoveSsrcUid(ssrc);
}

}  // namespace zuv::base
