// DSRemoteChannel: the data-sync-path remote channel. Sends over a data-sync
// message session (obtained from the DataSyncService at Join as session kind
// 1 under the channel id): positions as unkeyed data to all, statuses and
// other keys as keyed data (a session resource under the key), messages to
// one participant with Send. Once the cursor has rested for a second the
// last position goes once more as keyed data, so a receiver that lost
// updates ends on the right position. Keyed data is the owner's (the
// controlled party's) alone: the controlled side takes none in. Payloads
// above 1000 bytes are raw-deflated (ds_wire.h); inflating stops at 1 MiB.
// In this system it is the second child of a DualRemoteChannel, which takes
// its decoded messages.
//
// Threads: sending on the session's thread; the session calls back on the
// data-sync client's thread; the resend timer runs on the timer's thread
// (the manager's, through a ThreadProxy). Release may come from any thread
// (see remote_channel.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/base/rmcc/channel_timing.h"
#include "sdk/base/rmcc/data_sync_session.h"
#include "sdk/base/rmcc/remote_channel.h"

namespace zuv::base {

class DSRemoteChannel : public RemoteChannel, public DataSyncSessionListener {
 public:
  // The rest period after which the last position is sent again as keyed data.
  static constexpr int kPositionResendMs = 1000;

  // `timer` runs the position resend (none: no resend); production passes
  // MakeThreadChannelTimer(manager thread). `service` is the conference
  // client's data-sync proxy; `id` the channel id (the sharer's participant
  // id); `is_controlled` on the controlled party's side.
  DSRemoteChannel(std::unique_ptr<ChannelTimer> timer,
                  std::weak_ptr<DataSyncService> service,
                  std::string id,
                  bool is_controlled,
                  ChannelClock clock = SteadyNowMs);
  ~DSRemoteChannel() override;

  DSRemoteChannel(const DSRemoteChannel&) = delete;
  DSRemoteChannel& operator=(const DSRemoteChannel&) = delete;

  // RemoteChannel. Join answers kOk when joining started (the outcome comes
  // as OnJoinResult), kRemoteChannelUnavailable when the service is gone,
  // kRemoteChannelNoSession when it yields no session, kRemoteChannelFailed
  // when the session refuses.
  void SetObserver(RemoteChannelObserver* observer) override;
  int32_t Join(const std::string& id) override;
  int32_t Leave() override;
  int32_t Close() override;
  int32_t SendMessage(const std::string& to, const uint8_t* data, size_t size) override;
  int32_t BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override;
  int32_t Release() override;
  int32_t EnablePosFpsLimit(bool enabled) override { return kRemoteChannelOk; }
  int32_t SetMaxCursorPosFps(int32_t fps) override { return kRemoteChannelOk; }
  int32_t GetType() const override { return kRemoteChannelDataSync; }

  // Set by the dual channel that adopts this one; null detaches.
  void SetDualLink(RemoteChannelDualLink* link);
  // The dual channel's send with its own sequence number: kOk,
  // kRemoteChannelUnavailable without session, kRemoteChannelFailed when
  // the session refuses (or deflating fails).
  int32_t BroadcastWithSequence(const std::string& key, int32_t sequence, const uint8_t* data, size_t size);

  // DataSyncSessionListener.
  void OnJoinConfirm(int32_t result) override;
  void OnLeave(int32_t reason) override;
  void OnCloseConfirm(int32_t result) override;
  void OnReceive(const std::string& sender_id, bool to_all, const std::string& data) override;
  void OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) override;

  bool is_controlled() const { return is_controlled_; }
  bool joined() const { return joined_.load(); }
  const std::string& id() const { return id_; }
  // Positions received as unkeyed data, for the dual channel's statistics.
  uint64_t received_positions() const { return received_positions_.load(std::memory_order_relaxed); }

 private:
  struct Resend;

  std::shared_ptr<DataSyncSession> session() const;
  void StopResend();
  // Under receive_mutex_.
  void Decode(const std::string& key, const std::string& from, const std::string& data);

  const std::weak_ptr<DataSyncService> service_;
  const std::string id_;
  const bool is_controlled_;
  const ChannelClock clock_;
  std::unique_ptr<ChannelTimer> timer_;
  // Shared with the timer's tasks, which may outlive the channel.
  const std::shared_ptr<Resend> resend_;

  mutable std::mutex session_mutex_;
  std::shared_ptr<DataSyncSession> session_;  // guarded by session_mutex_

  // Held while the observer or dual link is called (recursive for calls
  // back from inside one). Never held while calling the session.
  std::recursive_mutex receive_mutex_;
  RemoteChannelObserver* observer_ = nullptr;   // guarded by receive_mutex_
  RemoteChannelDualLink* dual_link_ = nullptr;  // guarded by receive_mutex_

  std::atomic<bool> joined_{false};
  std::atomic<int32_t> position_sequence_{0};
  std::atomic<int32_t> status_sequence_{0};
  std::atomic<uint64_t> received_positions_{0};
};

}  // namespace zuv::base
