// QuixRemoteChannel: the signalling-path remote channel. Sends through the
// conference client's RemoteChannelSender (which relays over the conference
// signalling) and takes what the client received for it. On the wire a
// "CursorPosition" carries its sequence as int32 little-endian in bytes 0-3,
// a "CursorStatus" as uint32 big-endian; other keys carry the payload alone.
// Positions leave at most once per 1000 / fps whole milliseconds (30 fps by
// default). As a child of a DualRemoteChannel it hands received messages to
// the dual link, which merges and orders them.
//
// Threads: sending on the session's thread, receiving on the signalling
// thread; Release and SetObserver may come from either (see remote_channel.h).
// Join, Leave and Close report to the observer on the caller's thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "sdk/base/rmcc/channel_timing.h"
#include "sdk/base/rmcc/remote_channel.h"

namespace zuv::base {

class QuixRemoteChannel : public RemoteChannel {
 public:
  static constexpr int32_t kDefaultMaxCursorPosFps = 30;

  // `sender` is not owned; it stays valid until Release.
  explicit QuixRemoteChannel(RemoteChannelSender* sender, ChannelClock clock = SteadyNowMs);
  ~QuixRemoteChannel() override;

  QuixRemoteChannel(const QuixRemoteChannel&) = delete;
  QuixRemoteChannel& operator=(const QuixRemoteChannel&) = delete;

  // RemoteChannel, the conference client's side.
  void Prepare(const std::string& participant_id) override;
  void OnReceiveBroadcastMessage(const std::string& key,
                                 const std::string& participant_id,
                                 const uint8_t* data,
                                 size_t length) override;
  void OnChannelEvent(const std::string& key, int32_t first, int32_t second) override;
  void OnRemoteDataMessage(const std::string& participant_id, const uint8_t* data, size_t length, bool binary) override;

  // RemoteChannel, the session's side.
  void SetObserver(RemoteChannelObserver* observer) override;
  int32_t Join(const std::string& id) override;
  int32_t Leave() override;
  int32_t Close() override;
  int32_t SendMessage(const std::string& to, const uint8_t* data, size_t size) override;
  int32_t BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override;
  int32_t Release() override;
  int32_t EnablePosFpsLimit(bool enabled) override;
  int32_t SetMaxCursorPosFps(int32_t fps) override;
  int32_t GetType() const override { return kRemoteChannelSignalling; }

  // Set by the dual channel that adopts this one; null detaches.
  void SetDualLink(RemoteChannelDualLink* link);
  // The dual channel's send, with its own sequence number: kOk, or
  // kRemoteChannelUnavailable without sender.
  int32_t SendWithSequence(const std::string& key, int32_t sequence, const uint8_t* data, size_t size);

  // Positions received (of at least 4 bytes), for the dual channel's statistics.
  uint64_t received_positions() const { return received_positions_.load(std::memory_order_relaxed); }
  std::string peer_id() const;

 private:
  // Under send_mutex_: false when the rate limit drops this position.
  bool TakePositionSlot();
  // Under send_mutex_.
  int32_t SendLocked(const std::string& key, int32_t sequence, const uint8_t* data, size_t size);
  void Deliver(const std::string& from, const uint8_t* data, size_t size);

  const ChannelClock clock_;

  // Lock order: receive_mutex_ before send_mutex_. Both are held while the
  // observer, dual link or sender is called, so that Release on another
  // thread returns only after the call; recursive for calls back into the
  // channel from inside one.
  mutable std::recursive_mutex receive_mutex_;
  // Written under receive_mutex_; Join and Leave read it without the lock.
  std::atomic<RemoteChannelObserver*> observer_{nullptr};
  RemoteChannelDualLink* dual_link_ = nullptr;  // guarded by receive_mutex_
  int32_t last_received_position_ = -1;         // guarded by receive_mutex_
  bool has_received_position_ = false;          // guarded by receive_mutex_
  int32_t last_received_status_ = -1;           // guarded by receive_mutex_
  std::string peer_id_;                         // guarded by receive_mutex_

  std::recursive_mutex send_mutex_;
  RemoteChannelSender* sender_;                           // guarded by send_mutex_
  int32_t position_sequence_ = 0;                         // guarded by send_mutex_
  int32_t status_sequence_ = 0;                           // guarded by send_mutex_
  int32_t max_cursor_pos_fps_ = kDefaultMaxCursorPosFps;  // guarded by send_mutex_
  bool rate_limit_enabled_ = true;                        // guarded by send_mutex_
  int64_t last_position_send_ms_;                         // guarded by send_mutex_
  // Set under receive_mutex_ too; read on the send path for the sequence choice.
  std::atomic<bool> linked_{false};

  std::atomic<uint64_t> received_positions_{0};
};

}  // namespace zuv::base
