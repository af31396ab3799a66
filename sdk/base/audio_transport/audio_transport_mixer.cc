#include "sdk/base/audio_transport/audio_transport_mixer.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "audio/utility/audio_frame_operations.h"
#include "sdk/base/audio_transport/audio_transport.h"

namespace zuv::base {

// Stands for one engine source in the inner mixer: forwards the pull and
// hands the decoded block with the source's SSRC to the type 4 tap.
class PlayoutSourceMixer::TappedSource : public webrtc::AudioMixer::Source {
 public:
  TappedSource(PlayoutSourceMixer* mixer, Source* source) : mixer_(mixer), source_(source) {}
  AudioFrameInfo GetAudioFrameWithInfo(int sample_rate_hz, webrtc::AudioFrame* frame) override {
    const AudioFrameInfo info = source_->GetAudioFrameWithInfo(sample_rate_hz, frame);
    // The flag is only a hint: the slot may be cleared between the load and the lock, hence the
    // second check inside. The lock is held through the callback, so the callback must not set
    // this slot itself.
    if (info == AudioFrameInfo::kNormal && mixer_->tap_set_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mixer_->tap_mutex_);
      if (mixer_->tap_)
        mixer_->tap_->OnDataWithSsrc(frame->mutable_data(), frame->samples_per_channel_, 2,
                                     frame->num_channels_, frame->sample_rate_hz_,
                                     static_cast<uint32_t>(source_->Ssrc()));
    }
    // Runs after the tap on the same writable frame, so samples changed by the tap arrive here
    // changed, and the inner mixer gets the result of both.
    if (info == AudioFrameInfo::kNormal && mixer_->receive_set_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mixer_->receive_mutex_);
      if (mixer_->receive_observer_)
        mixer_->receive_observer_->OnDataWithSsrc(frame->mutable_data(), frame->samples_per_channel_,
                                                  2, frame->num_channels_, frame->sample_rate_hz_,
                                                  static_cast<uint32_t>(source_->Ssrc()));
    }
    return info;
  }
  int Ssrc() const override { return source_->Ssrc(); }
  int PreferredSampleRate() const override { return source_->PreferredSampleRate(); }

 private:
  PlayoutSourceMixer* const mixer_;
  Source* const source_;
};

PlayoutSourceMixer::PlayoutSourceMixer(rtc::scoped_refptr<webrtc::AudioMixer> inner)
    : inner_(std::move(inner)) {}

PlayoutSourceMixer::~PlayoutSourceMixer() = default;

bool PlayoutSourceMixer::AddSource(Source* audio_source) {
  if (!audio_source) return false;
  std::lock_guard<std::mutex> lock(engine_sources_mutex_);
  if (engine_sources_.count(audio_source)) return false;
  auto tapped = std::make_unique<TappedSource>(this, audio_source);
  if (!inner_->AddSource(tapped.get())) return false;
  engine_sources_.emplace(audio_source, std::move(tapped));
  return true;
}

void PlayoutSourceMixer::RemoveSource(Source* audio_source) {
  std::unique_ptr<TappedSource> tapped;
  {
    std::lock_guard<std::mutex> lock(engine_sources_mutex_);
    auto it = engine_sources_.find(audio_source);
    if (it == engine_sources_.end()) return;
    tapped = std::move(it->second);
    engine_sources_.erase(it);
    // The inner mixer pulls under its own lock: once this returns it never
    // pulls the stand-in again.
    inner_->RemoveSource(tapped.get());
  }
}

void PlayoutSourceMixer::Mix(size_t number_of_channels, webrtc::AudioFrame* audio_frame_for_mixing) {
  inner_->Mix(number_of_channels, audio_frame_for_mixing);
  // Held until Mix returns, also during the listener calls below: a listener must not add, remove
  // or count playout sources from its callback. It also guards the two reused work frames.
  std::lock_guard<std::mutex> lock(playout_sources_mutex_);
  for (Source* source : playout_sources_) {
    // Pulled at the rate the inner mixer has just left in the frame, so the inner mix has to come
    // first.
    const auto info =
        source->GetAudioFrameWithInfo(audio_frame_for_mixing->sample_rate_hz_, &source_frame_);
    if (info != Source::AudioFrameInfo::kNormal) continue;
    AddFrame(source_frame_, &scratch_frame_, audio_frame_for_mixing);
  }
  if (sink_set_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> sink_lock(sink_mutex_);
    const webrtc::AudioFrame& mix = *audio_frame_for_mixing;
    if (sink_)
      sink_->OnData(mix.data(), 16, mix.sample_rate_hz_, mix.num_channels_,
                    mix.samples_per_channel_);
  }
  if (dump_set_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> dump_lock(dump_mutex_);
    const webrtc::AudioFrame& mix = *audio_frame_for_mixing;
    if (dump_) dump_->Write(mix.data(), mix.samples_per_channel_, mix.num_channels_, mix.sample_rate_hz_);
  }
  if (mix_observer_set_.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> observer_lock(mix_observer_mutex_);
    if (mix_observer_) mix_observer_->OnMix(*audio_frame_for_mixing);
  }
}

void PlayoutSourceMixer::SetMixObserver(MixObserver* observer) {
  std::lock_guard<std::mutex> lock(mix_observer_mutex_);
  mix_observer_ = observer;
  mix_observer_set_.store(observer != nullptr);
}

void PlayoutSourceMixer::AddFrame(const webrtc::AudioFrame& frame,
                                  webrtc::AudioFrame* scratch,
                                  webrtc::AudioFrame* mix) {
  // There is no resampling here: a 441-sample block against a 480-sample mix is dropped whole.
  if (frame.muted() || frame.samples_per_channel_ != mix->samples_per_channel_ ||
      frame.num_channels_ < 1 || mix->num_channels_ < 1)
    return;
  const webrtc::AudioFrame* add = &frame;
  if (frame.num_channels_ != mix->num_channels_) {
    // Remixing happens on a copy, which leaves the caller's frame as it was delivered.
    scratch->CopyFrom(frame);
    if (scratch->num_channels_ == 1) {
      webrtc::AudioFrameOperations::UpmixChannels(mix->num_channels_, scratch);
    } else if (mix->num_channels_ == 1) {
      webrtc::AudioFrameOperations::DownmixChannels(1, scratch);
    } else {
      return;  // no remix between two multi-channel layouts
    }
    if (scratch->num_channels_ != mix->num_channels_) return;
    add = scratch;
  }
  const size_t n = mix->samples_per_channel_ * mix->num_channels_;
  const int16_t* src = add->data();
  int16_t* dst = mix->mutable_data();  // a muted mix becomes zeros first
  for (size_t i = 0; i < n; ++i) {
    const int32_t sum = int32_t{dst[i]} + src[i];
    // Saturates instead of wrapping: 30000 + 10000 gives 32767. This happens at each addition, so
    // a third source at -10000 then yields 22767, not 30000.
    dst[i] = static_cast<int16_t>(std::clamp<int32_t>(sum, -32768, 32767));
  }
}

bool PlayoutSourceMixer::AddPlayoutSource(Source* source) {
  if (!source) return false;
  std::lock_guard<std::mutex> lock(playout_sources_mutex_);
  // A source listed twice would be pulled twice per mix and use up its audio at double speed.
  if (std::find(playout_sources_.begin(), playout_sources_.end(), source) !=
      playout_sources_.end())
    return false;
  playout_sources_.push_back(source);
  return true;
}

// Waits for a running Mix, so the source is no longer pulled once this returns and its owner may
// destroy it. An unknown source is ignored.
void PlayoutSourceMixer::RemovePlayoutSource(Source* source) {
  std::lock_guard<std::mutex> lock(playout_sources_mutex_);
  playout_sources_.erase(std::remove(playout_sources_.begin(), playout_sources_.end(), source),
                         playout_sources_.end());
}

size_t PlayoutSourceMixer::playout_source_count() const {
  std::lock_guard<std::mutex> lock(playout_sources_mutex_);
  return playout_sources_.size();
}

void PlayoutSourceMixer::SetReceiveObserver(std::shared_ptr<AudioTapObserver> observer) {
  std::lock_guard<std::mutex> lock(receive_mutex_);
  // The flag is set before the move, which leaves the parameter empty.
  receive_set_.store(observer != nullptr);
  receive_observer_ = std::move(observer);
}

void PlayoutSourceMixer::SetPlayoutDataSink(std::shared_ptr<webrtc::AudioTrackSinkInterface> sink) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  sink_set_.store(sink != nullptr);
  sink_ = std::move(sink);
}

std::unique_ptr<AudioDumpFile> PlayoutSourceMixer::SetAudioDump(std::unique_ptr<AudioDumpFile> dump) {
  std::lock_guard<std::mutex> lock(dump_mutex_);
  dump_set_.store(dump != nullptr);
  // The previous dump goes back to the caller, null if there was none, so it is not destroyed
  // while the audio path waits for the lock.
  std::swap(dump, dump_);
  return dump;
}

// The observer is not owned: it must live until another call replaces or clears it, which waits
// for a callback in progress.
void PlayoutSourceMixer::SetRemoteTap(AudioTapObserver* observer) {
  std::lock_guard<std::mutex> lock(tap_mutex_);
  tap_ = observer;
  tap_set_.store(observer != nullptr);
}

}  // namespace zuv::base
