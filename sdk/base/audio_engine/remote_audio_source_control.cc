/*
 * Applies per-SSRC gain and mute to decoded audio on its way into the inner mixer.
 * RemoteAudioSourceMixer wraps each engine source in a ControlledSource, whose pull runs the real
 * source and then Stream::Process. RemoteAudioSourceControl keeps records and live streams in two
 * maps under one lock; Attach joins them when a source arrives. Setters reach a stream through
 * atomics, so Process takes no lock. The mixer's lock may be held while the control's is taken,
 * and the control never calls back into the mixer, which keeps that order one-way.
 */
#include "sdk/base/audio_engine/remote_audio_source_control.h"

#include <cmath>
#include <utility>

#include "audio/utility/audio_frame_operations.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_neteq.h"
#include "rtc_base/checks.h"

namespace zuv::base {

// The bool is followed by three bytes of padding so that the float starts at offset 4.
static_assert(sizeof(RemoteAudioSourceConfig) == 8, "muted in the first word, the gain in the second");

// Both limits are accepted: 0 silences the stream and 1 leaves it unchanged, so this gain can only
// attenuate.
bool IsValidStreamVolumeGain(float gain) {
  return std::isfinite(gain) && gain >= 0.0f && gain <= kMaxStreamVolumeGain;
}

// Same test with the higher limit, so a by-user gain can also amplify.
bool IsValidSourceVolumeGain(float gain) {
  return std::isfinite(gain) && gain >= 0.0f && gain <= kMaxSourceVolumeGain;
}

// One SSRC's gains: written on the worker thread, read on the playout
// thread.
class RemoteAudioSourceControl::Stream : public RemoteAudioStreamControl {
 public:
  using AudioFrameInfo = webrtc::AudioMixer::Source::AudioFrameInfo;

  Stream(uint32_t ssrc, std::shared_ptr<vela::media::AudioRecvStatsRouter> router)
      : ssrc_(ssrc), router_(std::move(router)) {}

  // The SSRC argument is not used, as the object already belongs to one stream. A refused gain
  // leaves the previous one in force.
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
    // The stream's decoding quality source reports voice start and end.
    router_->SetVadNotifier(ssrc_, session_id, enable);
  }

  // Without a record the stream goes back to neutral: not muted, source gain 1. The stream's own
  // gain is left alone, so it survives records coming and going.
  void ApplyConfig(const std::optional<RemoteAudioSourceConfig>& config) {
    muted_.store(config && config->muted);
    source_gain_.store(config ? config->volume_gain : 1.0f);
  }

  // Playout thread: the decoded block of the stream, before it is mixed.
  AudioFrameInfo Process(webrtc::AudioFrame* frame, AudioFrameInfo info) {
    // Blocks the source reports as muted or failed are handed on with their status unchanged;
    // there is no audio in them to scale.
    if (info != AudioFrameInfo::kNormal) return info;
    // Mute wins over both gains, which otherwise multiply: a stream gain of 0.5 with a by-user
    // gain of 4 plays at 2.0, and 0.5 with 2 gives 1.0 and leaves the samples untouched.
    const float gain = muted_.load(std::memory_order_relaxed)
                           ? 0.0f
                           : stream_gain_.load(std::memory_order_relaxed) * source_gain_.load(std::memory_order_relaxed);
    if (gain == 1.0f) return info;
    if (gain <= 0.0f) {
      frame->Mute();
      // The status has to change along with the frame, so the inner mixer knows that this source
      // adds nothing.
      return AudioFrameInfo::kMuted;
    }
    webrtc::AudioFrameOperations::ScaleWithSat(gain, frame);
    return info;
  }

 private:
  const uint32_t ssrc_;
  const std::shared_ptr<vela::media::AudioRecvStatsRouter> router_;
  std::atomic<float> stream_gain_{1.0f};
  std::atomic<float> source_gain_{1.0f};
  std::atomic<bool> muted_{false};
};

// For a null `router` the process-wide instance is held through a shared_ptr with no owner: it
// points to the instance but never deletes it.
RemoteAudioSourceControl::RemoteAudioSourceControl(rtc::Thread* worker,
                                                   std::shared_ptr<vela::media::AudioRecvStatsRouter> router)
    : router_(router ? std::move(router)
                     : std::shared_ptr<vela::media::AudioRecvStatsRouter>(std::shared_ptr<void>(),
                                                                          &vela::media::AudioRecvStatsRouter::Instance())),
      worker_(worker) {}

RemoteAudioSourceControl::~RemoteAudioSourceControl() = default;

rtc::Thread* RemoteAudioSourceControl::WorkerThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  return worker_;
}

// Returns a borrowed pointer into the map's entry. It holds for the current worker task because
// sources are removed on that same thread. After DetachWorker the thread check no longer applies.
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
  // Storing the record and updating the stream happen under one lock, so a stream arriving at the
  // same time either finds the record in Attach or is found here.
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
  // With no record there is nothing to undo, so the stream is not touched.
  if (configs_.erase(ssrc) == 0) return;
  VELA_LOG(INFO) << "RemoteAudioSourceControl: record removed, ssrc: " << ssrc;
  auto it = streams_.find(ssrc);
  if (it != streams_.end()) it->second.stream->ApplyConfig(std::nullopt);
}

void RemoteAudioSourceControl::ClearSourceConfigs() {
  std::lock_guard<std::mutex> lock(mutex_);
  VELA_LOG(INFO) << "RemoteAudioSourceControl: records cleared, count: " << configs_.size();
  configs_.clear();
  // Streams that had no record are already neutral, so resetting them all changes nothing for
  // those.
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
  // An SSRC shared by several sources appears once, and the map yields them in ascending order.
  for (const auto& [ssrc, entry] : streams_) ssrcs.push_back(ssrc);
  return ssrcs;
}

// Clears just the thread pointer; records and streams stay and keep acting on the audio.
void RemoteAudioSourceControl::DetachWorker() {
  std::lock_guard<std::mutex> lock(mutex_);
  worker_ = nullptr;
}

std::shared_ptr<RemoteAudioSourceControl::Stream> RemoteAudioSourceControl::Attach(uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates an empty entry for a new SSRC. A second source with the same SSRC finds the stream
  // already there and shares it, gains included.
  Entry& entry = streams_[ssrc];
  if (!entry.stream) {
    entry.stream = std::make_shared<Stream>(ssrc, router_);
    // A waiting record is applied before the stream is handed out, so it already governs the first
    // block pulled.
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
  // With two sources on one SSRC the first Detach leaves a count of 1 and the stream stays; the
  // second erases it. The record in configs_ remains, but a later stream starts with its own gain
  // back at 1. Holders of the shared_ptr can still use the erased stream.
  if (it != streams_.end() && --it->second.sources <= 0) streams_.erase(it);
}


// ---- The mixer layer -------------------------------------------------------------

// Stands for one engine source in the inner mixer: pulls it, then hands the
// block to the stream of its SSRC.
class RemoteAudioSourceMixer::ControlledSource : public webrtc::AudioMixer::Source {
 public:
  ControlledSource(Source* source, uint32_t ssrc, std::shared_ptr<RemoteAudioSourceControl::Stream> stream)
      : source_(source), ssrc_(ssrc), stream_(std::move(stream)) {}
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
    // The inner call is an argument, so the source has filled the frame before Process sees it.
    return stream_->Process(frame, source_->GetAudioFrameWithInfo(sample_rate_hz, frame));
  }
  int Ssrc() const override { return source_->Ssrc(); }
  int PreferredSampleRate() const override { return source_->PreferredSampleRate(); }
  // Used for Detach instead of asking the source again, so the count that Attach raised is the one
  // lowered, whatever Ssrc() returns by then.
  uint32_t ssrc() const { return ssrc_; }

 private:
  // Not owned: the engine's source must stay valid until RemoveSource has returned.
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
  // A second wrapper for the same source would have it pulled twice per mix and could not be
  // stored under the same key.
  if (sources_.count(audio_source)) return false;
  // Ssrc() is a signed int, so SSRCs from 2^31 up arrive negative; the cast restores them, -1
  // becoming 4294967295.
  const auto ssrc = static_cast<uint32_t>(audio_source->Ssrc());
  auto controlled = std::make_unique<ControlledSource>(audio_source, ssrc, control_->Attach(ssrc));
  if (!inner_->AddSource(controlled.get())) {
    // Undoes the Attach above; otherwise the count would never reach zero and the SSRC would stay
    // listed as receiving.
    control_->Detach(ssrc);
    return false;
  }
  // Moving the unique_ptr does not move the wrapper, so the address the inner mixer holds stays
  // good.
  sources_.emplace(audio_source, std::move(controlled));
  return true;
}

void RemoteAudioSourceMixer::RemoveSource(Source* audio_source) {
  // Declared outside the locked block so that the wrapper outlives its removal from the inner
  // mixer and can still supply its SSRC to Detach; it is destroyed on return.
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

// Doesn't take mutex_, since sources_ is not read here; the gains act inside the inner mixer's
// pulls.
void RemoteAudioSourceMixer::Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) {
  inner_->Mix(number_of_channels, audio_frame_for_mixing);
}

}  // namespace zuv::base
