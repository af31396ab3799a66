// Test support for the file-mixing tests: scripted pushed-audio sources, a
// backend that hands them out (with a real or scripted decoder) and an
// observer that records the states.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/audio_decoder/audio_decoder.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "src/publish/engine_audio_mixing_manager_impl.h"

namespace vela::rtc::test {

// Takes frames while not `full`; with `capacity` > 0 it also counts queued
// frames that `Drain` takes away, as a device pulling would.
class ScriptedSource : public zuv::base::ExternalAudioSource {
 public:
  // The copy length comes from samples_per_channel * channels in int16 values, so 480 samples of
  // stereo append 960 values to pcm_. bytes_per_sample is only recorded and does not affect the
  // copy. Every push is accepted, even while full_ is set, so holding back is up to the caller,
  // who asks IsBufferFull first.
  int PushAudio(const int16_t* samples, unsigned samples_per_channel, unsigned bytes_per_sample, unsigned channels,
                int sample_rate, uint16_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_;
    last_samples_ = static_cast<int>(samples_per_channel);
    last_channels_ = static_cast<int>(channels);
    last_rate_ = sample_rate;
    last_bytes_per_sample_ = static_cast<int>(bytes_per_sample);
    pcm_.insert(pcm_.end(), samples, samples + samples_per_channel * channels);
    // Counts pushes, not samples, and does so without a capacity too, so a capacity set later
    // already includes what was pushed before.
    ++queued_;
    return 0;
  }
  bool IsBufferFull(int frames) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (full_) return true;
    // Reaching the capacity already counts as full. With capacity_ 3 and frames 1, queued_ 0 and 1
    // give false and 2 gives true (2 + 1 >= 3), so a caller that asks before each push stops at
    // two queued frames.
    return capacity_ > 0 && queued_ + frames >= capacity_;
  }
  int SetParams(int low, int head_room, int max_level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the latest parameters are kept, in the order low, head_room, max_level, whereas
    // SetVolume keeps its whole history.
    params_ = {low, head_room, max_level};
    return 0;
  }
  int SetVolume(unsigned int volume) override {
    std::lock_guard<std::mutex> lock(mutex_);
    volumes_.push_back(static_cast<int>(volume));
    return 0;
  }
  webrtc::AudioMixer::Source::AudioFrameInfo GetAudioFrameWithInfo(int, webrtc::AudioFrame*) override {
    // Reports silence and leaves the frame untouched, so pulling from here never lowers queued_;
    // only Drain does.
    return webrtc::AudioMixer::Source::AudioFrameInfo::kMuted;
  }
  int GetSourceId() override { return 0; }
  // A fixed value, independent of the rate given to CreateSource or PushAudio; the pushed rate is
  // read through last_rate().
  int GetSampleRate() override { return 48000; }
  zuv::base::ExternalAudioMixerSource* mixer_source() override { return nullptr; }

  void SetFull(bool full) {
    std::lock_guard<std::mutex> lock(mutex_);
    full_ = full;
  }
  // Zero or less switches the capacity check off, leaving full_ as the only limit.
  void SetCapacity(int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = frames;
  }
  void Drain(int frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clamped at zero: draining 5 from a queue of 3 leaves 0, so an underrun gives no credit to
    // later pushes. frames_ and pcm_ keep the full history.
    queued_ = std::max(0, queued_ - frames);
  }
  int frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // Returns a copy made under the lock, so a test can examine it while another thread goes on
  // pushing.
  std::vector<int16_t> pcm() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pcm_;
  }
  std::vector<int> volumes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return volumes_;
  }
  // Empty until SetParams has been called, so check the size before indexing.
  std::vector<int> params() {
    std::lock_guard<std::mutex> lock(mutex_);
    return params_;
  }
  int last_samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_samples_;
  }
  int last_channels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_channels_;
  }
  int last_rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_rate_;
  }
  int last_bytes_per_sample() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_bytes_per_sample_;
  }

 private:
  std::mutex mutex_;
  bool full_ = false;
  int capacity_ = 0;
  int queued_ = 0;
  int frames_ = 0;
  int last_samples_ = 0;
  int last_channels_ = 0;
  int last_rate_ = 0;
  int last_bytes_per_sample_ = 0;
  std::vector<int16_t> pcm_;
  std::vector<int> volumes_;
  std::vector<int> params_;
};

// Hands out ScriptedSources (kept until the backend goes) and decoders from
// `make_decoder`; records attachments.
class ScriptedBackend : public AudioMixingBackend {
 public:
  // Both hooks are read without synchronisation against their assignment, so set them before the
  // mixing can call the backend. An unset make_decoder makes CreateDecoder return null.
  std::function<std::unique_ptr<zuv::base::AudioDecoder>()> make_decoder;
  // Applied to each new source before the mixing sees it.
  std::function<void(ScriptedSource*, int index)> on_source;

  std::unique_ptr<zuv::base::AudioDecoder> CreateDecoder() override { return make_decoder ? make_decoder() : nullptr; }
  zuv::base::ExternalAudioSource* CreateSource(int sample_rate) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back(std::make_unique<ScriptedSource>());
    rates_.push_back(sample_rate);
    // The hook runs with mutex_ held, so it must not call this backend's accessors, which would
    // lock the same non-recursive mutex again. It may use the source, which has its own mutex. The
    // index is zero-based: the first source gets 0.
    if (on_source) on_source(sources_.back().get(), static_cast<int>(sources_.size()) - 1);
    // The pointer stays valid as sources_ grows, because the vector moves only the owning
    // unique_ptr, not the source.
    return sources_.back().get();
  }
  void DestroySource(zuv::base::ExternalAudioSource*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only counts the call. The source stays alive in sources_, so a test can still read its
    // samples after the mixing has let go of it.
    ++destroyed_;
  }
  void AttachPublish(zuv::base::ExternalAudioSource* s) override { Record(s, &publish_, true); }
  void DetachPublish(zuv::base::ExternalAudioSource* s) override { Record(s, &publish_, false); }
  void AttachPlayout(zuv::base::ExternalAudioSource* s) override { Record(s, &playout_, true); }
  void DetachPlayout(zuv::base::ExternalAudioSource* s) override { Record(s, &playout_, false); }

  // The source last attached to that side (null when none ever was).
  ScriptedSource* publish() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publish_.last;
  }
  ScriptedSource* playout() {
    std::lock_guard<std::mutex> lock(mutex_);
    return playout_.last;
  }
  bool publish_attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publish_.attached;
  }
  bool playout_attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return playout_.attached;
  }
  int created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(sources_.size());
  }
  int destroyed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
  }

 private:
  // State of one side. `last` survives a detach, so a test can still inspect the source after the
  // mixing has stopped.
  struct SideRecord {
    ScriptedSource* last = nullptr;
    bool attached = false;
  };
  void Record(zuv::base::ExternalAudioSource* s, SideRecord* side, bool attach) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The downcast relies on s having come from CreateSource, which makes nothing but
    // ScriptedSource objects. A detach does not look at s: `attached` simply reflects the latest
    // call for that side.
    if (attach) side->last = static_cast<ScriptedSource*>(s);
    side->attached = attach;
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<ScriptedSource>> sources_;
  std::vector<int> rates_;
  SideRecord publish_;
  SideRecord playout_;
  int destroyed_ = 0;
};

// Stores a copy of each reported status in order of arrival. The callback may run on another
// thread than the test, so mutex_ guards the records and cv_ wakes WaitFor.
class RecordingObserver : public EngineAudioMixingObserver {
 public:
  void OnAudioMixingStateChanged(const RtcEngineAudioMixingStatusConfig& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(status);
    cv_.notify_all();
  }
  std::vector<RtcEngineAudioMixingStatusConfig> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const auto& r : records_) out.push_back(r.state);
    return out;
  }
  int Count(int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise: for recorded states 1, 2, 1, Count(1)
    // gives 2.
    for (const auto& r : records_) n += r.state == state;
    return n;
  }
  // Waits until `state` was reported `times` times.
  bool WaitFor(int state, int times = 1, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so reports that arrived before the call count as
    // well. It returns false if the timeout passes with too few. To wait for a new occurrence,
    // call Clear first or raise `times`.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      int n = 0;
      for (const auto& r : records_) n += r.state == state;
      return n >= times;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Count and WaitFor start again from zero after this, since both work from the stored records
    // alone.
    records_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RtcEngineAudioMixingStatusConfig> records_;
};

// Fast delays for tests.
inline AudioMixingTiming FastTiming() {
  // Fields not assigned below keep the defaults of AudioMixingTiming.
  AudioMixingTiming t;
  t.full_retry_ms = 5;
  t.idle_wait_ms = 2;
  t.busy_wait_ms = 0;
  t.side_drop_after_ms = 100;
  return t;
}

}  // namespace vela::rtc::test
