// RemoteFrameTaps: hands the frames of subscribed remote camera and screen
// streams to the engine's remote frame observer, with the owner's user id
// and the track. One tap (an exported video sink on the stream) per remote
// stream while an observer is set; a stream that ends takes its tap along.
//
// Threads: Attach, Detach and Clear from any thread; frames arrive on the
// streams' delivery threads. SetObserver waits for deliveries in flight on
// other threads, never for one on its own thread, so an observer may be
// changed from inside a delivery.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine_defines.h"

namespace zuv::base {
class RemoteStream;
}

namespace vela::rtc {

class RemoteVideoFrameObserver;

// Position bit of the engine's frame observer that asks for remote frames.
inline constexpr uint32_t kObserveRemoteFrames = 1u << 1;

class RemoteFrameTaps {
 public:
  RemoteFrameTaps();
  ~RemoteFrameTaps();
  RemoteFrameTaps(const RemoteFrameTaps&) = delete;
  RemoteFrameTaps& operator=(const RemoteFrameTaps&) = delete;

  // Null stops the deliveries (the taps stay until Clear).
  void SetObserver(RemoteVideoFrameObserver* observer);
  bool HasObserver();

  // Taps `stream` (its id `stream_id`) for `uid`'s track 1 or 2; once per
  // stream id.
  void Attach(const std::string& stream_id, const std::shared_ptr<zuv::base::RemoteStream>& stream,
              const std::string& uid, int track);
  void Detach(const std::string& stream_id);
  void Clear();
  size_t size();

 private:
  class Tap;
  struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    RemoteVideoFrameObserver* observer = nullptr;
    std::vector<std::thread::id> in_flight;
  };
  struct Entry {
    std::weak_ptr<zuv::base::RemoteStream> stream;
    std::unique_ptr<Tap> tap;
  };
  static void Deliver(Gate& gate, const std::string& uid, int track, RtcEngineVideoFrame& frame);
  static void Remove(Entry& entry);

  const std::shared_ptr<Gate> gate_;
  std::mutex taps_mutex_;
  std::map<std::string, Entry> taps_;
};

}  // namespace vela::rtc
