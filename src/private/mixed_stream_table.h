// The private interface's mixed-stream table: one McuStreamRecord per mixed
// (MCU) stream the server announced, keyed by stream id (byte-wise order),
// with the record's stream observer, subscription, attached views, speaker
// sink and integrator video sinks.
//
// Locking: one plain mutex guards the table and every record. Whatever
// leaves the table (an erased, replaced or reset record, a replaced speaker
// sink, a removed sink proxy) is handed back to the caller and destroyed
// after the lock is released: a speaker sink or a proxy removes its frame
// sink from the stream and waits for a delivery in progress, and a sink that
// calls a mixed-stream operation from that delivery would otherwise wait for
// the lock its destroyer holds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zuv::base {
class FrameCallbackSink;
class RemoteStream;
class StreamObserver;
struct VideoFrame;
}  // namespace zuv::base

namespace zuv::conference {
class ConferenceSubscription;
}  // namespace zuv::conference

namespace vela::rtc::priv {

class VideoSinkProxy;

// Watches the frames of a speaker-selection stream ("-vad_logic"): every
// change of the frames' source SSRC (frames without one, or with 0, change
// nothing) reaches `on_change` on the delivering thread. The source is the
// first CSRC the stream receiver recorded for the frame's RTP timestamp
// (zuv::base::FrameSourceTable), not read from the decoded frame.
class McuVideoSink {
 public:
  using OnChange = std::function<void(uint32_t ssrc)>;
  // The creator adds frame_sink() to the stream.
  McuVideoSink(std::weak_ptr<zuv::base::RemoteStream> stream, OnChange on_change);
  // Removes the frame sink from the stream when it still exists; a delivery
  // in progress on another thread is waited for.
  ~McuVideoSink();
  McuVideoSink(const McuVideoSink&) = delete;
  McuVideoSink& operator=(const McuVideoSink&) = delete;

  zuv::base::FrameCallbackSink* frame_sink() const { return frame_sink_.get(); }
  // The speaker watch behind the frame sink; public so that frames can be
  // fed without a stream.
  void OnFrame(const zuv::base::VideoFrame& frame);
  uint32_t last_ssrc() const { return last_ssrc_; }

 private:
  std::weak_ptr<zuv::base::RemoteStream> stream_;
  OnChange on_change_;
  std::unique_ptr<zuv::base::FrameCallbackSink> frame_sink_;
  // Only the delivering thread touches it.
  uint32_t last_ssrc_ = 0;
};

struct McuStreamRecord {
  McuStreamRecord();
  ~McuStreamRecord();
  McuStreamRecord(McuStreamRecord&&) noexcept;
  McuStreamRecord& operator=(McuStreamRecord&&) noexcept;

  std::shared_ptr<zuv::base::RemoteStream> stream;
  // Also registered (weakly) with the stream: ends with the record.
  std::shared_ptr<zuv::base::StreamObserver> observer;
  // Empty until a subscribe succeeds; taken out by an unsubscribe.
  std::shared_ptr<zuv::conference::ConferenceSubscription> subscription;
  std::unordered_set<void*> views;
  std::unique_ptr<McuVideoSink> speaker_sink;
  int32_t width = 640;
  int32_t height = 480;
  std::vector<std::shared_ptr<VideoSinkProxy>> video_sinks;
};

class MixedStreamTable {
 public:
  // A further announcement is logged and not recorded.
  static constexpr size_t kMaxRecords = 64;

  MixedStreamTable() = default;
  ~MixedStreamTable();
  MixedStreamTable(const MixedStreamTable&) = delete;
  MixedStreamTable& operator=(const MixedStreamTable&) = delete;

  // Stores `record` under `id`. A record already there is moved into
  // `*replaced`; false (nothing stored, `record` left as it was) when the
  // table is full and `id` is new.
  bool Put(const std::string& id, McuStreamRecord&& record, McuStreamRecord* replaced);
  // Moves the record out into `*erased`; false when there is none.
  bool Erase(const std::string& id, McuStreamRecord* erased);
  // Empties the table; the records come back in id order.
  std::vector<McuStreamRecord> TakeAll();

  // Runs `visit` on the record of `id` under the lock; false (nothing run)
  // when there is none. `visit` must not call the table and must move
  // anything it drops to a place the caller destroys after the call.
  template <class F>
  bool Visit(const std::string& id, F&& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    std::forward<F>(visit)(it->second);
    return true;
  }

  size_t size() const;
  std::vector<std::string> ids() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, McuStreamRecord> records_;
};

}  // namespace vela::rtc::priv
