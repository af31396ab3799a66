/*
 * Routes video frames from sinks on streams to one observer. Each tap passes its frames to
 * Deliver, which reads the observer from a Gate shared by all taps and picks the callback by uid
 * and position bits. The gate's mutex guards the observer and the list of delivering threads;
 * taps_mutex_ guards the taps and the kept local streams. Where both are held, taps_mutex_ is
 * taken first.
 */
#include "src/video/remote_frame_taps.h"

#include <algorithm>
#include <utility>

#include "include/vela/rtc_engine_video_sink.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/streams/stream.h"
#include "src/video/engine_video_host.h"

namespace vela::rtc {

// Shares ownership of the gate, so a delivery needs no pointer to the RemoteFrameTaps itself.
class RemoteFrameTaps::Tap : public RtcEngineVideoStreamSink {
 public:
  Tap(std::shared_ptr<Gate> gate, std::string uid, int track)
      : gate_(std::move(gate)), uid_(std::move(uid)), track_(track) {}
  void OnFrame(RtcEngineVideoFrame& frame) override { Deliver(*gate_, uid_, track_, frame); }

 private:
  const std::shared_ptr<Gate> gate_;
  const std::string uid_;
  const int track_;
};

RemoteFrameTaps::RemoteFrameTaps() : gate_(std::make_shared<Gate>()) {}

RemoteFrameTaps::~RemoteFrameTaps() {
  // Cleared first, so deliveries on other threads have left the observer before the taps are
  // destroyed.
  SetObserver(nullptr);
  Clear();
}

void RemoteFrameTaps::Deliver(Gate& gate, const std::string& uid, int track, RtcEngineVideoFrame& frame) {
  RemoteVideoFrameObserver* observer;
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    observer = gate.observer;
    if (!observer)
      return;
    // Recorded under the same lock that read the observer, so SetObserver either sees this
    // delivery or has already changed the pointer. The callbacks then run unlocked and may call
    // SetObserver themselves.
    gate.in_flight.push_back(std::this_thread::get_id());
  }
  const uint32_t positions = observer->GetObservedFramePosition();
  if (uid == kLocalFrameUser) {
    if (positions & kObservePreEncodeFrames) {
      // Fields the callback reassigns change this copy, not the caller's frame.
      RtcEngineVideoFrame copy = frame;
      observer->OnPreEncodeVideoFrame(static_cast<RtcEngineVideoTrack>(track), copy);
    }
  } else if (positions & kObserveRemoteFrames) {
    observer->OnRemoteVideoFrame(uid, static_cast<RtcEngineVideoTrack>(track), frame);
  }
  std::lock_guard<std::mutex> lock(gate.mutex);
  // Erases a single entry, so a nested delivery on this thread leaves the outer one recorded.
  auto it = std::find(gate.in_flight.begin(), gate.in_flight.end(), std::this_thread::get_id());
  if (it != gate.in_flight.end())
    gate.in_flight.erase(it);
  gate.idle.notify_all();
}

void RemoteFrameTaps::SetObserver(RemoteVideoFrameObserver* observer) {
  std::unique_lock<std::mutex> lock(gate_->mutex);
  gate_->observer = observer;
  const auto self = std::this_thread::get_id();
  // With threads A and B in flight, a call from A waits until B's entry is gone and returns with
  // A's still listed.
  gate_->idle.wait(lock, [&] {
    return std::all_of(gate_->in_flight.begin(), gate_->in_flight.end(),
                       [&](const std::thread::id& id) { return id == self; });
  });
}

bool RemoteFrameTaps::HasObserver() {
  std::lock_guard<std::mutex> lock(gate_->mutex);
  return gate_->observer != nullptr;
}

void RemoteFrameTaps::Attach(const std::string& stream_id, const std::shared_ptr<zuv::base::RemoteStream>& stream,
                             const std::string& uid, int track) {
  if (!stream || stream_id.empty())
    return;
  std::lock_guard<std::mutex> lock(taps_mutex_);
  AttachStream(stream_id, stream, uid, track);
}

void RemoteFrameTaps::AttachStream(const std::string& key, const std::shared_ptr<zuv::base::Stream>& stream,
                                   const std::string& uid, int track) {
  auto found = taps_.find(key);
  if (found != taps_.end()) {
    // The same live stream keeps its tap; an expired or different stream under this key has its
    // entry replaced.
    if (found->second.stream.lock() == stream)
      return;
    Remove(found->second);
    taps_.erase(found);
  }
  Entry entry;
  entry.stream = stream;
  entry.tap = std::make_unique<Tap>(gate_, uid, track);
  // Nothing is stored in this case, so a later attach can try again.
  if (!entry.tap->GetSinkImpl())
    return;
  stream->AddVideoSink(entry.tap->GetSinkImpl());
  VELA_LOG(INFO) << "frame tap added, uid:" << uid << ", track:" << track << ", key:" << key;
  taps_.emplace(key, std::move(entry));
}

std::string RemoteFrameTaps::LocalKey(int track) {
  return std::string(kLocalFrameUser) + (track == 1 ? "#camera" : "#screen");
}

void RemoteFrameTaps::SetLocalStream(int track, const std::shared_ptr<zuv::base::Stream>& stream) {
  if (track != 1 && track != 2)
    return;
  {
    std::lock_guard<std::mutex> lock(taps_mutex_);
    // Kept even without an observer, so that AttachLocalStreams can tap it later.
    local_[track] = stream;
    if (stream) {
      if (HasObserver())
        AttachStream(LocalKey(track), stream, kLocalFrameUser, track);
      return;
    }
  }
  // Runs after the block has released taps_mutex_, because Detach locks that non-recursive mutex
  // itself.
  Detach(LocalKey(track));
}

void RemoteFrameTaps::AttachLocalStreams() {
  if (!HasObserver())
    return;
  std::lock_guard<std::mutex> lock(taps_mutex_);
  for (int track : {1, 2}) {
    if (auto stream = local_[track].lock())
      AttachStream(LocalKey(track), stream, kLocalFrameUser, track);
  }
}

void RemoteFrameTaps::Remove(Entry& entry) {
  // The sink belongs to the tap, so it comes off a live stream before the tap is destroyed.
  if (auto stream = entry.stream.lock())
    stream->RemoveVideoSink(entry.tap->GetSinkImpl());
  entry.tap.reset();
}

void RemoteFrameTaps::Detach(const std::string& stream_id) {
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(taps_mutex_);
    auto found = taps_.find(stream_id);
    if (found == taps_.end())
      return;
    // Moved out under the lock, so that RemoveVideoSink runs without taps_mutex_ held.
    entry = std::move(found->second);
    taps_.erase(found);
  }
  Remove(entry);
}

void RemoteFrameTaps::Clear() {
  std::map<std::string, Entry> taps;
  {
    std::lock_guard<std::mutex> lock(taps_mutex_);
    // The swap empties the map in one step; the sinks are then removed outside the lock, as in
    // Detach.
    taps.swap(taps_);
  }
  for (auto& [id, entry] : taps)
    Remove(entry);
}

size_t RemoteFrameTaps::size() {
  std::lock_guard<std::mutex> lock(taps_mutex_);
  return taps_.size();
}

}  // namespace vela::rtc
