// A conference mix of the media server: the audio of every source (a
// publication's hub) summed for each listener (a subscription of the mixed
// stream), each listener hearing every source but those of its own
// participant, as a conference server's mixer leaves a speaker out of what
// it sends back to that speaker. The mix runs in 10 ms blocks of 48 kHz mono
// at real-time pace on a thread of its own; each source is buffered (20 ms
// before it plays, at most 200 ms kept), so that sources on other clocks
// neither starve nor grow the mix's delay. A listener with no source hears
// silence: its stream keeps flowing.
//
// Threads: any thread for every operation (internally locked); sources'
// audio arrives on the media engine's threads, listeners' hubs get theirs
// on the mix's thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {

class AudioMix {
 public:
  static constexpr int kRate = 48000;
  static constexpr size_t kBlock = kRate / 100;
  static constexpr size_t kPrimeSamples = 2 * kBlock;
  static constexpr size_t kMaxBuffered = 20 * kBlock;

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
    std::deque<int16_t> buffered;  // mono, kRate
    bool playing = false;
  };
  struct Listener {
    std::string participant;
    std::shared_ptr<StreamHub> out;
  };

  // Mono at kRate, appended to `key`'s buffer.
  void Feed(const std::string& key, const int16_t* samples, int sample_rate, size_t channels, size_t frames);
  // Detaches `source` from its hub; with mutex_ not held.
  void Unhook(Source& source);
  void Run();

  const std::string id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Source>> sources_;
  std::map<std::string, Listener> listeners_;
  std::atomic<int64_t> blocks_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace vela::media_server
