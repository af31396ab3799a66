// A conference mix of the media server: the audio of every source (a
// publication's hub) summed for each listener (a subscription of the mixed
// stream), each listener hearing every source but those of its own
// participant, as a conference server's mixer leaves a speaker out of what
// it sends back to that speaker. The mix runs in 10 ms blocks of 48 kHz mono
// on a thread of its own, at real-time pace: blocks missed while the thread
// was held up are made at once (a listener's encoder counts samples as time,
// so a mix that fell behind for good would starve every receiver), up to
// kMaxCatchUp; a longer stall is skipped. A listener with no source hears
// silence: its stream keeps flowing. Each listener's sum goes through a
// MixLimiter of its own.
//
// Each source goes through a SourceBuffer: its audio comes on the clock and
// schedule of the server's audio device (decoded by its jitter buffer, so
// already concealed), and the buffer takes up the difference.
//
// Threads: any thread for every operation (internally locked); sources'
// audio arrives on the media engine's threads, listeners' hubs get theirs
// on the mix's thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {

// One source's audio on its way into the mix, 48 kHz mono. It plays once
// `target` samples are buffered; a source that runs dry (a late delivery
// from its device's schedule) leaves the rest of that block silent, waits
// to be primed again, and its target grows by a block (up to kMaxTarget),
// so a source whose deliveries come in bursts stops running dry. A source on
// a faster clock than the mix piles up: past kMaxBuffered, the oldest audio
// is dropped down to the target, in one step. Not locked: the mix's lock
// guards it.
class SourceBuffer {
 public:
  static constexpr size_t kBlock = 480;  // 10 ms
  static constexpr size_t kStartTarget = 4 * kBlock;
  static constexpr size_t kMaxTarget = 12 * kBlock;
  static constexpr size_t kMaxBuffered = 30 * kBlock;

  struct Figures {
    int64_t blocks = 0;     // pulled while playing
    int64_t dry = 0;        // of those, short of a whole block
    int64_t dropped = 0;    // samples dropped as too many
    size_t target = kStartTarget;
    size_t buffered = 0;
  };

  void Push(const int16_t* samples, size_t count);
  // The next block into `block` (kBlock samples; silence where there is no
  // audio). False when the source is not playing (priming).
  bool Pull(int16_t* block);
  bool playing() const { return playing_; }
  Figures figures() const;

 private:
  std::deque<int16_t> buffered_;
  bool playing_ = false;
  Figures figures_;
};

// When the mix's blocks are due: `Due` says how many to make at `now` and
// moves the deadline on by as many blocks; more than kMaxCatchUp behind, it
// makes one and starts again from `now`.
class MixClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kBlock{10};
  static constexpr std::chrono::milliseconds kMaxCatchUp{200};

  explicit MixClock(Clock::time_point start) : next_(start) {}
  int Due(Clock::time_point now);
  Clock::time_point next() const { return next_; }
  int64_t skipped() const { return skipped_; }  // stalls past kMaxCatchUp

 private:
  Clock::time_point next_;
  int64_t skipped_ = 0;
};

// Keeps a listener's mix under kLimit without clipping it: where the sum of
// the sources would pass it, the mix is turned down at once (within a
// subframe) and back up by kReleaseDbPerSecond once it would not. A sum
// clamped at full scale carries products of the sources' tones (660 and
// 1450 Hz clamped sound 3030 Hz, 3 x 1450 - 2 x 660) and spreads over the
// band. Below kLimit the mix passes as summed.
class MixLimiter {
 public:
  static constexpr size_t kSubframe = 48;         // 1 ms at 48 kHz
  static constexpr double kLimit = 0.89 * 32767;  // -1 dBFS
  static constexpr double kReleaseDbPerSecond = 6;

  // `n` samples of the sum of the sources into `out`.
  void Apply(const int* sum, int16_t* out, size_t n);
  double gain() const { return gain_; }

 private:
  double gain_ = 1;
};

class AudioMix {
 public:
  static constexpr int kRate = 48000;
  static constexpr size_t kBlock = SourceBuffer::kBlock;

  explicit AudioMix(std::string id);
  ~AudioMix();
  AudioMix(const AudioMix&) = delete;
  AudioMix& operator=(const AudioMix&) = delete;

  const std::string& id() const { return id_; }

  // The audio of `hub` joins the mix as source `key` of `participant`
  // (again under a known key: the old source leaves first).
  void AddSource(const std::string& key, const std::string& participant, std::shared_ptr<StreamHub> hub);
  void RemoveSource(const std::string& key);
  bool HasSource(const std::string& key) const;
  // `out` gets the mix without the sources of `participant` (empty: all of
  // them) from the next block on.
  void AddListener(const std::string& key, const std::string& participant, std::shared_ptr<StreamHub> out);
  void RemoveListener(const std::string& key);

  size_t sources() const;
  int64_t blocks() const { return blocks_; }

 private:
  class Input;
  struct Source {
    std::string participant;
    std::shared_ptr<StreamHub> hub;
    rtc::scoped_refptr<PushedAudioSource> tap;  // the hub's outlet, feeding `input`
    std::unique_ptr<Input> input;
    SourceBuffer buffer;
  };
  struct Listener {
    std::string participant;
    std::shared_ptr<StreamHub> out;
    MixLimiter limiter;
  };

  // Mono at kRate, appended to `key`'s buffer.
  void Feed(const std::string& key, const int16_t* samples, int sample_rate, size_t channels, size_t frames);
  // Detaches `source` from its hub; with mutex_ not held.
  void Unhook(Source& source);
  void Run();
  // One block for every listener; with mutex_ held. `mixed` gets them.
  void MixBlockLocked(std::vector<std::pair<std::shared_ptr<StreamHub>, std::vector<int16_t>>>* mixed);

  const std::string id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Source>> sources_;
  std::map<std::string, Listener> listeners_;
  std::atomic<int64_t> blocks_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace vela::media_server
