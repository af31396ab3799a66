/*
 * Sums the audio of several hubs into one block per listener every 10 ms. Audio comes in on the
 * hubs' threads: Input::OnData calls Feed, which converts it and pushes it into that source's
 * buffer. The thread running Run asks its clock how many blocks are due, pulls one block per
 * source, sums and limits them per listener, then hands the results to the listeners' hubs. Both
 * sides share the source and listener maps under mutex_, which is released before any call into a
 * hub, because a hub calls Feed with its own lock held.
 */
#include "testing/media_server/audio_mix.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

namespace vela::media_server {

// With a target of 1920, pushing 480 samples onto a full 14400 leaves 14880, so the oldest 12960
// go. The target never exceeds 5760, well under kMaxBuffered, so the subtraction cannot wrap.
void SourceBuffer::Push(const int16_t* samples, size_t count) {
  buffered_.insert(buffered_.end(), samples, samples + count);
  if (buffered_.size() <= kMaxBuffered) return;
  const size_t keep = figures_.target;
  figures_.dropped += static_cast<int64_t>(buffered_.size() - keep);
  buffered_.erase(buffered_.begin(), buffered_.end() - static_cast<long>(keep));
}

bool SourceBuffer::Pull(int16_t* block) {
  std::fill(block, block + kBlock, 0);
  // The target matters only for starting: once playing, blocks are pulled at any fill level until
  // one comes up short.
  if (!playing_ && buffered_.size() >= figures_.target) playing_ = true;
  if (!playing_) return false;
  // May be 0 when the previous pull emptied the buffer exactly; that block is all silence, yet
  // counts as played and dry and returns true.
  const size_t n = std::min(kBlock, buffered_.size());
  std::copy_n(buffered_.begin(), n, block);
  buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(n));
  ++figures_.blocks;
  if (n < kBlock) {
    // Ran dry: primed anew, a block deeper.
    ++figures_.dry;
    playing_ = false;
    figures_.target = std::min(kMaxTarget, figures_.target + kBlock);
  }
  return true;
}

SourceBuffer::Figures SourceBuffer::figures() const {
  Figures f = figures_;
  f.buffered = buffered_.size();
  return f;
}

void MixLimiter::Apply(const int* sum, int16_t* out, size_t n) {
  // Gain growth per 1 ms subframe: 6 dB/s is 0.006 dB, a factor of about 1.0007, so a halved gain
  // needs about a second to return to 1.
  static const double kRelease = std::pow(10.0, kReleaseDbPerSecond / 20 * kSubframe / 48000);
  for (size_t start = 0; start < n; start += kSubframe) {
    const size_t end = std::min(n, start + kSubframe);
    int peak = 0;
    for (size_t i = start; i < end; ++i) peak = std::max(peak, std::abs(sum[i]));
    double target = std::min(1.0, gain_ * kRelease);
    // A peak of 40000 at full gain gives 29163 / 40000, about 0.73. A silent subframe never gets
    // here, so peak is not 0 in the division.
    if (peak * target > kLimit) target = kLimit / peak;
    // From the last subframe's gain to this one's; a sample the ramp leaves
    // above the limit (the first of a loud onset) is held at it.
    const double from = gain_;
    for (size_t i = start; i < end; ++i) {
      const double g = from + (target - from) * static_cast<double>(i - start + 1) / static_cast<double>(end - start);
      out[i] = static_cast<int16_t>(std::lround(std::clamp(sum[i] * g, -kLimit, kLimit)));
    }
    // Carried into the next call, so a limiter must see one listener's blocks, in order.
    gain_ = target;
  }
}

int MixClock::Due(Clock::time_point now) {
  if (now < next_) return 0;
  // Exactly 200 ms late is still caught up, with 21 blocks: the one due at the old deadline and 20
  // after it.
  if (now - next_ > kMaxCatchUp) {
    ++skipped_;
    next_ = now + kBlock;
    return 1;
  }
  int due = 0;
  while (next_ <= now) {
    next_ += kBlock;
    ++due;
  }
  return due;
}

// Hands a source's audio to the mix under its key.
class AudioMix::Input : public webrtc::AudioTrackSinkInterface {
 public:
  Input(AudioMix* mix, std::string key) : mix_(mix), key_(std::move(key)) {}
  void OnData(const void* audio_data,
              int bits_per_sample,
              int sample_rate,
              size_t number_of_channels,
              size_t number_of_frames) override {
    // Feed divides by the rate and the channel count, so zeros must stop here.
    if (bits_per_sample != 16 || !audio_data || sample_rate <= 0 || number_of_channels == 0) return;
    mix_->Feed(key_, static_cast<const int16_t*>(audio_data), sample_rate, number_of_channels, number_of_frames);
  }

 private:
  AudioMix* const mix_;
  const std::string key_;
};

AudioMix::AudioMix(std::string id) : id_(std::move(id)) {
  thread_ = std::thread([this] { Run(); });
}

AudioMix::~AudioMix() {
  running_ = false;
  // Joined first, so no block is being mixed while the maps are emptied; the wait includes what is
  // left of the thread's sleep.
  if (thread_.joinable()) thread_.join();
  std::map<std::string, std::unique_ptr<Source>> sources;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources.swap(sources_);
    listeners_.clear();
  }
  for (auto& [key, source] : sources) Unhook(*source);
}

void AudioMix::AddSource(const std::string& key, const std::string& participant, std::shared_ptr<StreamHub> hub) {
  // Runs before the null check, so a null hub just removes the key.
  RemoveSource(key);
  if (!hub) return;
  auto source = std::make_unique<Source>();
  source->participant = participant;
  source->hub = std::move(hub);
  source->tap = PushedAudioSource::Create();
  source->input = std::make_unique<Input>(this, key);
  source->tap->AddSink(source->input.get());
  // Taken now because the move into the map empties `source`.
  StreamHub* tapped = source->hub.get();
  Outlet outlet{.video = nullptr, .audio = source->tap};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_[key] = std::move(source);
  }
  // Audio flows from here on; Feed finds the source in place.
  tapped->Attach("mix:" + id_, std::move(outlet));
}

void AudioMix::RemoveSource(const std::string& key) {
  std::unique_ptr<Source> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(key);
    if (it == sources_.end()) return;
    gone = std::move(it->second);
    sources_.erase(it);
  }
  // Outside mutex_: Detach needs the hub's lock, whose holder may be waiting for mutex_ in Feed.
  // Audio arriving meanwhile finds no key and is dropped.
  Unhook(*gone);
}

bool AudioMix::HasSource(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.count(key) > 0;
}

void AudioMix::Unhook(Source& source) {
  // The hub pushes into the tap under its own lock, and the tap into the
  // input under its: once both let go, no audio is on its way to the mix.
  source.hub->Detach("mix:" + id_);
  source.tap->RemoveSink(source.input.get());
}

void AudioMix::AddListener(const std::string& key, const std::string& participant, std::shared_ptr<StreamHub> out) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_[key] = Listener{participant, std::move(out)};
}

void AudioMix::RemoveListener(const std::string& key) {
  // Declared before the lock so it is destroyed after the unlock: if this is the last reference,
  // the hub is not torn down under mutex_.
  std::shared_ptr<StreamHub> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = listeners_.find(key);
  if (it == listeners_.end()) return;
  gone = std::move(it->second.out);
  listeners_.erase(it);
}

size_t AudioMix::sources() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sources_.size();
}

void AudioMix::Feed(const std::string& key, const int16_t* samples, int sample_rate, size_t channels,
                    size_t frames) {
  // Channels averaged, the rate taken to kRate by the nearest sample.
  const size_t out = frames * kRate / static_cast<size_t>(sample_rate);
  std::vector<int16_t> mono(out);
  for (size_t i = 0; i < out; ++i) {
    const size_t frame = std::min(frames - 1, i * static_cast<size_t>(sample_rate) / kRate);
    int sum = 0;
    for (size_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
    mono[i] = static_cast<int16_t>(sum / static_cast<int>(channels));
  }
  // Locked only after the conversion, to keep the mix's thread waiting as briefly as possible.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return;
  it->second->buffer.Push(mono.data(), mono.size());
}

void AudioMix::MixBlockLocked(std::vector<std::pair<std::shared_ptr<StreamHub>, std::vector<int16_t>>>* mixed) {
  // Pull consumes audio, so each source is pulled once here and its block shared by all listeners.
  // Sources drain at the same pace even with no listener.
  std::map<std::string, std::vector<int16_t>> taken;  // this block of each source
  for (auto& [key, source] : sources_) {
    std::vector<int16_t>& block = taken[key];
    block.resize(kBlock);
    source->buffer.Pull(block.data());
  }
  for (auto& [key, listener] : listeners_) {
    // Wider than the samples: two sources at 30000 add up to 60000, which the limiter then brings
    // into 16 bits.
    std::vector<int> sum(kBlock, 0);
    for (const auto& [source_key, source] : sources_) {
      if (!listener.participant.empty() && source->participant == listener.participant) continue;
      const std::vector<int16_t>& block = taken[source_key];
      for (size_t i = 0; i < kBlock; ++i) sum[i] += block[i];
    }
    std::vector<int16_t> out(kBlock);
    listener.limiter.Apply(sum.data(), out.data(), kBlock);
    // Copies the hub's reference, so a listener removed before the hand-over may still get this
    // block, and its hub stays alive for it.
    mixed->emplace_back(listener.out, std::move(out));
  }
}

void AudioMix::Run() {
  std::vector<std::pair<std::shared_ptr<StreamHub>, std::vector<int16_t>>> mixed;
  MixClock clock(MixClock::Clock::now());
  while (running_) {
    const int due = clock.Due(MixClock::Clock::now());
    // Checking running_ here too lets the destructor cut a long catch-up short.
    for (int i = 0; i < due && running_; ++i) {
      mixed.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        MixBlockLocked(&mixed);
      }
      // Outside the lock: a hub hands the block to its subscribers' encoders.
      for (auto& [hub, block] : mixed) hub->OnData(block.data(), 16, kRate, 1, kBlock);
      ++blocks_;
    }
    // Sleeping to a deadline rather than for a duration keeps the time spent mixing from adding up
    // as drift.
    std::this_thread::sleep_until(clock.next());
  }
}

}  // namespace vela::media_server
