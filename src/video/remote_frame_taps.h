// RemoteFrameTaps: hands the frames of subscribed remote camera and screen
// streams to the engine's remote frame observer, with the owner's user id
// and the track, and those of the local camera and screen streams (before
// encoding) to its pre-encode callback. One tap (an exported video sink on
// the stream) per stream while an observer is set; a stream that ends takes
// its tap along. Remote frames go out only while the observer asks for
// position bit 2, local ones only while it asks for bit 4; a local frame
// never reaches the remote callback.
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
class Stream;
class RemoteStream;
}

namespace vela::rtc {

class RemoteVideoFrameObserver;

// Position bit of the engine's frame observer that asks for remote frames.
inline constexpr uint32_t kObserveRemoteFrames = 1u << 1;
// Position bit that asks for local frames before they are encoded.
inline constexpr uint32_t kObservePreEncodeFrames = 1u << 2;
// The user of the local streams' taps.
inline constexpr char kLocalFrameUser[] = "@local@";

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
  // The local stream of track 1 (camera) or 2 (screen), kept while it
  // lives; null: it ended. Tapped now when an observer is set.
  void SetLocalStream(int track, const std::shared_ptr<zuv::base::Stream>& stream);
  // Taps the kept local streams again (after Clear, for a new observer).
  void AttachLocalStreams();
  // Drops every tap (the local streams stay kept).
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
    std::weak_ptr<zuv::base::Stream> stream;
    std::unique_ptr<Tap> tap;
  };
  static void Deliver(Gate& gate, const std::string& uid, int track, RtcEngineVideoFrame& frame);
  static void Remove(Entry& entry);
  static std::string LocalKey(int track);
  void AttachStream(const std::string& key, const std::shared_ptr<zuv::base::Stream>& stream, const std::string& uid,
                    int track);

  const std::shared_ptr<Gate> gate_;
  std::mutex taps_mutex_;
  std::map<std::string, Entry> taps_;
  std::weak_ptr<zuv::base::Stream> local_[3];  // by track; guarded by taps_mutex_
};

}  // namespace vela::rtc
