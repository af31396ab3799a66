#include "sdk/base/audio_engine/remote_audio_source_control.h"

#include <cmath>
#include <utility>

#include "audio/utility/audio_frame_operations.h"
#include "common_audio/vad/include/vad.h"
#include "common_audio/vad/include/webrtc_vad.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_neteq.h"
#include "rtc_base/checks.h"

namespace zuv::base {

static_assert(sizeof(RemoteAudioSourceConfig) == 8, "muted in the first word, the gain in the second");

bool IsValidStreamVolumeGain(float gain) {
  return std::isfinite(gain) && gain >= 0.0f && gain <= kMaxStreamVolumeGain;
}

bool IsValidSourceVolumeGain(float gain) {
  return std::isfinite(gain) && gain >= 0.0f && gain <= kMaxSourceVolumeGain;
}

// One SSRC's state: its gains (written on the worker thread, read on the
// playout thread) and its voice-activity notifier (under vad_mutex_).
class RemoteAudioSourceControl::Stream : public RemoteAudioStreamControl {
 public:
  using AudioFrameInfo = webrtc::AudioMixer::Source::AudioFrameInfo;

  Stream(RemoteAudioSourceControl* owner, uint32_t ssrc) : owner_(owner), ssrc_(ssrc) {}

  void SetVolumeGain(uint32_t, float gain) override {
    if (!IsValidStreamVolumeGain(gain)) {
      VELA_LOG(WARNING) << "RemoteAudioSourceControl: stream gain refused, ssrc: " << ssrc_ << ", gain: " << gain;
      return;
    }
    VELA_LOG(INFO) << "RemoteAudioSourceControl: stream gain, ssrc: " << ssrc_ << ", gain: " << gain;
    stream_gain_.store(gain);
  }

  void EnableVadChangedNotifier(const std::string& session_id, bool enable) override {
    VELA_LOG(INFO) << "RemoteAudioSourceControl: VAD notifier, ssrc: " << ssrc_ << ", session id: " << session_id
                   << ", enable: " << (enable ? 1 : 0);
    std::lock_guard<std::mutex> lock(vad_mutex_);
    session_id_ = session_id;
    // A notifier switched on again starts from silence.
    active_ = false;
    voiced_frames_ = 0;
    silent_ms_ = 0;
    if (enable && !vad_) vad_ = webrtc::CreateVad(webrtc::Vad::kVadNormal);
    if (vad_) vad_->Reset();
    vad_enabled_.store(enable);
    // The stream's decoding quality source reports voice start and end.
    vela::media::AudioRecvStatsRouter::Instance().SetVadNotifier(ssrc_, session_id, enable);
  }

  void ApplyConfig(const std::optional<RemoteAudioSourceConfig>& config) {
    muted_.store(config && config->muted);
    source_gain_.store(config ? config->volume_gain : 1.0f);
  }

  // Playout thread: the decoded block of the stream, before it is mixed.
  AudioFrameInfo Process(webrtc::AudioFrame* frame, AudioFrameInfo info) {
    if (vad_enabled_.load(std::memory_order_relaxed)) Detect(*frame, info);
    if (info != AudioFrameInfo::kNormal) return info;
    const float gain = muted_.load(std::memory_order_relaxed)
                           ? 0.0f
                           : stream_gain_.load(std::memory_order_relaxed) * source_gain_.load(std::memory_order_relaxed);
    if (gain == 1.0f) return info;
    if (gain <= 0.0f) {
      frame->Mute();
      return AudioFrameInfo::kMuted;
    }
    webrtc::AudioFrameOperations::ScaleWithSat(gain, frame);
    return info;
  }

 private:
  void Detect(const webrtc::AudioFrame& frame, AudioFrameInfo info) {
    const VadTiming timing = owner_->vad_timing();
    std::string session_id;
    bool changed = false;
    bool active = false;
    {
      std::lock_guard<std::mutex> lock(vad_mutex_);
      if (!vad_enabled_.load() || !vad_) return;
      const int rate = frame.sample_rate_hz_;
      const size_t samples = frame.samples_per_channel_;
      const size_t channels = frame.num_channels_;
      bool voiced = false;
      // The engine's VAD stops the process on a rate or length it does not
      // take: those blocks count as silence.
      if (info == AudioFrameInfo::kNormal && !frame.muted() && channels > 0 &&
          WebRtcVad_ValidRateAndFrameLength(rate, samples) == 0) {
        mono_.resize(samples);
        const int16_t* data = frame.data();
        for (size_t i = 0; i < samples; ++i) {
          int32_t sum = 0;
          for (size_t c = 0; c < channels; ++c) sum += data[i * channels + c];
          mono_[i] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
        }
        voiced = vad_->VoiceActivity(mono_.data(), samples, rate) == webrtc::Vad::kActive;
      }
      if (voiced) {
        silent_ms_ = 0;
        if (!active_ && ++voiced_frames_ >= timing.active_frames) changed = active_ = true;
      } else {
        voiced_frames_ = 0;
        if (active_ && rate > 0) {
          silent_ms_ += static_cast<int>(samples * 1000 / static_cast<size_t>(rate));
          if (silent_ms_ >= timing.inactive_ms) {
            active_ = false;
            changed = true;
          }
        }
      }
      active = active_;
      if (changed) session_id = session_id_;
    }
    if (changed) owner_->ReportVad(session_id, ssrc_, active);
  }

  // Lives as long as the mixer that pulls this stream, which holds it.
  RemoteAudioSourceControl* const owner_;
  const uint32_t ssrc_;
  std::atomic<float> stream_gain_{1.0f};
  std::atomic<float> source_gain_{1.0f};
  std::atomic<bool> muted_{false};
  std::atomic<bool> vad_enabled_{false};

  std::mutex vad_mutex_;
  std::unique_ptr<webrtc::Vad> vad_;  // guarded by vad_mutex_, as the members below
  std::string session_id_;
  bool active_ = false;
  int voiced_frames_ = 0;
  int silent_ms_ = 0;
  std::vector<int16_t> mono_;
};

RemoteAudioSourceControl::RemoteAudioSourceControl(rtc::Thread* worker, VadTiming timing)
    : worker_(worker), vad_active_frames_(timing.active_frames), vad_inactive_ms_(timing.inactive_ms) {}

RemoteAudioSourceControl::~RemoteAudioSourceControl() = default;

rtc::Thread* RemoteAudioSourceControl::WorkerThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker_;
}

RemoteAudioStreamControl* RemoteAudioSourceControl::FindSendingStream(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  RTC_DCHECK(!worker_ || worker_->IsCurrent());
  auto it = streams_.find(ssrc);
  return it == streams_.end() ? nullptr : it->second.stream.get();
}

bool RemoteAudioSourceControl::SetSourceConfig(uint32_t ssrc, const RemoteAudioSourceConfig& config) {
  if (!IsValidSourceVolumeGain(config.volume_gain)) {
    VELA_LOG(WARNING) << "RemoteAudioSourceControl: record refused, ssrc: " << ssrc
                      << ", volume gain: " << config.volume_gain;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  configs_[ssrc] = config;
  auto it = streams_.find(ssrc);
  VELA_LOG(INFO) << "RemoteAudioSourceControl: record, ssrc: " << ssrc << ", muted: " << (config.muted ? 1 : 0)
                 << ", volume gain: " << config.volume_gain << (it == streams_.end() ? " (no stream yet)" : "");
  if (it != streams_.end()) it->second.stream->ApplyConfig(config);
  return true;
}

void RemoteAudioSourceControl::RemoveSourceConfig(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (configs_.erase(ssrc) == 0) return;
  VELA_LOG(INFO) << "RemoteAudioSourceControl: record removed, ssrc: " << ssrc;
  auto it = streams_.find(ssrc);
  if (it != streams_.end()) it->second.stream->ApplyConfig(std::nullopt);
}

void RemoteAudioSourceControl::ClearSourceConfigs() {
  std::lock_guard<std::mutex> lock(mutex_);
  VELA_LOG(INFO) << "RemoteAudioSourceControl: records cleared, count: " << configs_.size();
  configs_.clear();
  for (auto& [ssrc, entry] : streams_) entry.stream->ApplyConfig(std::nullopt);
}

std::optional<RemoteAudioSourceConfig> RemoteAudioSourceControl::SourceConfig(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = configs_.find(ssrc);
  if (it == configs_.end()) return std::nullopt;
  return it->second;
}

std::vector<uint32_t> RemoteAudioSourceControl::ReceivingSsrcs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> ssrcs;
  for (const auto& [ssrc, entry] : streams_) ssrcs.push_back(ssrc);
  return ssrcs;
}

void RemoteAudioSourceControl::SetVadObserver(std::weak_ptr<RemoteAudioVadObserver> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void RemoteAudioSourceControl::SetVadTiming(VadTiming timing) {
  vad_active_frames_.store(timing.active_frames);
  vad_inactive_ms_.store(timing.inactive_ms);
}

RemoteAudioSourceControl::VadTiming RemoteAudioSourceControl::vad_timing() const {
  return {vad_active_frames_.load(std::memory_order_relaxed), vad_inactive_ms_.load(std::memory_order_relaxed)};
}

void RemoteAudioSourceControl::DetachWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  worker_ = nullptr;
}

std::shared_ptr<RemoteAudioSourceControl::Stream> RemoteAudioSourceControl::Attach(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = streams_[ssrc];
  if (!entry.stream) {
    entry.stream = std::make_shared<Stream>(this, ssrc);
    auto config = configs_.find(ssrc);
    if (config != configs_.end()) {
      VELA_LOG(INFO) << "RemoteAudioSourceControl: stream arrived with a record, ssrc: " << ssrc;
      entry.stream->ApplyConfig(config->second);
    }
  }
  ++entry.sources;
  return entry.stream;
}

void RemoteAudioSourceControl::Detach(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = streams_.find(ssrc);
  if (it != streams_.end() && --it->second.sources <= 0) streams_.erase(it);
}

void RemoteAudioSourceControl::ReportVad(const std::string& session_id, uint32_t ssrc, bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!worker_ || observer_.expired()) return;
  // The playout thread never runs the observer nor waits for it.
  worker_->PostTask([observer = observer_, session_id, ssrc, active] {
    if (std::shared_ptr<RemoteAudioVadObserver> o = observer.lock()) o->OnRemoteAudioVadChanged(session_id, ssrc, active);
  });
}

// ---- The mixer layer -------------------------------------------------------------

// Stands for one engine source in the inner mixer: pulls it, then hands the
// block to the stream of its SSRC.
class RemoteAudioSourceMixer::ControlledSource : public webrtc::AudioMixer::Source {
 public:
  ControlledSource(Source* source, uint32_t ssrc, std::shared_ptr<RemoteAudioSourceControl::Stream> stream)
      : source_(source), ssrc_(ssrc), stream_(std::move(stream)) {}
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
    return stream_->Process(frame, source_->GetAudioFrameWithInfo(sample_rate_hz, frame));
  }
  int Ssrc() const override { return source_->Ssrc(); }
  int PreferredSampleRate() const override { return source_->PreferredSampleRate(); }
  uint32_t ssrc() const { return ssrc_; }

 private:
  Source* const source_;
  const uint32_t ssrc_;  // the source's at its arrival
  const std::shared_ptr<RemoteAudioSourceControl::Stream> stream_;
};

RemoteAudioSourceMixer::RemoteAudioSourceMixer(rtc::scoped_refptr<webrtc::AudioMixer> inner,
                                               std::shared_ptr<RemoteAudioSourceControl> control)
    : inner_(std::move(inner)), control_(std::move(control)) {}

RemoteAudioSourceMixer::~RemoteAudioSourceMixer() = default;

bool RemoteAudioSourceMixer::AddSource(Source* audio_source) {
  if (!audio_source) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (sources_.count(audio_source)) return false;
  const auto ssrc = static_cast<uint32_t>(audio_source->Ssrc());
  auto controlled = std::make_unique<ControlledSource>(audio_source, ssrc, control_->Attach(ssrc));
  if (!inner_->AddSource(controlled.get())) {
    control_->Detach(ssrc);
    return false;
  }
  sources_.emplace(audio_source, std::move(controlled));
  return true;
}

void RemoteAudioSourceMixer::RemoveSource(Source* audio_source) {
  std::unique_ptr<ControlledSource> controlled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(audio_source);
    if (it == sources_.end()) return;
    controlled = std::move(it->second);
    sources_.erase(it);
    // The inner mixer pulls under its own lock: once this returns it never
    // pulls the stand-in again.
    inner_->RemoveSource(controlled.get());
  }
  control_->Detach(controlled->ssrc());
}

void RemoteAudioSourceMixer::Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) {
  inner_->Mix(number_of_channels, audio_frame_for_mixing);
}

}  // namespace zuv::base
