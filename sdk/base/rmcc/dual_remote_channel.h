// DualRemoteChannel: sends every remote-control message over both the
// signalling path (QuixRemoteChannel, path 1) and the data-sync path
// (DSRemoteChannel, path 2) with the same sequence number, and merges what
// arrives on the two into one stream for its observer: the first copy of a
// position or status wins, older or repeated ones are dropped (32-bit
// wrapping order; the first one received is taken whatever its number). Only
// the sharer's (the channel id's) records are merged: another sender's pass
// unmerged, so that they cannot hold back the sharer's.
// Logs a statistics report every five seconds of positions and the delay
// between the paths for every hundredth position.
//
// Threads: sending on the session's thread; the two paths deliver on their
// own threads, serialised by the merge lock, which is held while the
// observer is called. Release may come from any thread (see
// remote_channel.h); the children are released and destroyed with the
// channel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/base/rmcc/channel_timing.h"
#include "sdk/base/rmcc/ds_remote_channel.h"
#include "sdk/base/rmcc/quix_remote_channel.h"
#include "sdk/base/rmcc/remote_channel.h"

namespace zuv::base {

class DualRemoteChannel : public RemoteChannel {
 public:
  static constexpr int kSignallingPath = 1;
  static constexpr int kDataSyncPath = 2;
  static constexpr int64_t kStatsPeriodMs = 5000;

  DualRemoteChannel(std::unique_ptr<QuixRemoteChannel> quix,
                    std::unique_ptr<DSRemoteChannel> ds,
                    ChannelClock clock = SteadyNowMs);
  ~DualRemoteChannel() override;

  DualRemoteChannel(const DualRemoteChannel&) = delete;
  DualRemoteChannel& operator=(const DualRemoteChannel&) = delete;

  // RemoteChannel, the conference client's side: to the signalling child.
  void Prepare(const std::string& participant_id) override;
  void OnReceiveBroadcastMessage(const std::string& key,
                                 const std::string& participant_id,
                                 const uint8_t* data,
                                 size_t length) override;
  void OnChannelEvent(const std::string& key, int32_t first, int32_t second) override;
  void OnRemoteDataMessage(const std::string& participant_id, const uint8_t* data, size_t length, bool binary) override;

  // RemoteChannel, the session's side. Broadcasts always answer kOk.
  void SetObserver(RemoteChannelObserver* observer) override;
  int32_t Join(const std::string& id) override;
  int32_t Leave() override;
  int32_t Close() override;
  int32_t SendMessage(const std::string& to, const uint8_t* data, size_t size) override;
  int32_t BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override;
  int32_t Release() override;
  int32_t EnablePosFpsLimit(bool enabled) override;
  int32_t SetMaxCursorPosFps(int32_t fps) override;
  int32_t GetType() const override { return kRemoteChannelDual; }

  QuixRemoteChannel* quix() const { return quix_.get(); }
  DSRemoteChannel* ds() const { return ds_.get(); }

 private:
  // The observer and dual link of one child.
  class Path : public RemoteChannelObserver, public RemoteChannelDualLink {
   public:
    Path(DualRemoteChannel* owner, int path) : owner_(owner), path_(path) {}
    void OnJoinResult(int32_t result) override { owner_->OnPathJoinResult(path_, result); }
    void OnLeave(int32_t reason) override { owner_->OnPathLeave(path_, reason); }
    void OnUserJoin(const std::string& user_id) override;
    void OnUserLeave(const std::string& user_id) override;
    void OnMessage(const std::string& from, const uint8_t* data, size_t size) override;
    void OnMessage(const std::string& from, const std::string& text) override;
    void OnChannelEvent(const std::string& key, int32_t first, int32_t second) override;
    void OnLinkMessage(const std::string& from,
                       const std::string& key,
                       int32_t sequence,
                       const uint8_t* data,
                       size_t size) override {
      owner_->Merge(path_, from, key, sequence, data, size, nullptr);
    }
    void OnLinkText(const std::string& from,
                    const std::string& key,
                    int32_t sequence,
                    const std::string& text) override {
      owner_->Merge(path_, from, key, sequence, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &text);
    }

   private:
    DualRemoteChannel* const owner_;
    const int path_;
  };

  void OnPathJoinResult(int path, int32_t result);
  void OnPathLeave(int path, int32_t reason);
  // `text` set: deliver as one text value.
  void Merge(int path,
             const std::string& from,
             const std::string& key,
             int32_t sequence,
             const uint8_t* data,
             size_t size,
             const std::string* text);
  // Under merge_mutex_.
  void ResetMergeLocked();
  void ProbeDelayLocked(int path, int32_t sequence);
  void StatsStepLocked(int path, int32_t sequence);
  void TakeSnapshotLocked();

  const ChannelClock clock_;
  Path signalling_path_{this, kSignallingPath};
  Path data_sync_path_{this, kDataSyncPath};
  std::unique_ptr<QuixRemoteChannel> quix_;
  std::unique_ptr<DSRemoteChannel> ds_;

  std::atomic<bool> quix_joined_{true};
  std::atomic<bool> ds_joined_{false};
  std::atomic<bool> join_reported_{false};
  std::atomic<int32_t> position_sequence_{0};
  std::atomic<int32_t> status_sequence_{0};

  // Serialises the merge and guards the observer; recursive for calls back
  // into the channel from the observer.
  std::recursive_mutex merge_mutex_;
  RemoteChannelObserver* observer_ = nullptr;  // guarded by merge_mutex_
  bool has_last_position_ = false;             // guarded by merge_mutex_
  int32_t last_position_ = -1;                 // guarded by merge_mutex_
  bool has_last_status_ = false;               // guarded by merge_mutex_
  int32_t last_status_ = -1;                   // guarded by merge_mutex_
  // Index 0 path 1, index 1 path 2.                 guarded by merge_mutex_
  uint64_t received_[2] = {0, 0};
  uint64_t accepted_[2] = {0, 0};
  struct Snapshot {
    uint64_t quix_total = 0, ds_total = 0;
    uint64_t received[2] = {0, 0};
    uint64_t accepted[2] = {0, 0};
  } snapshot_;                    // guarded by merge_mutex_
  bool report_running_ = false;   // guarded by merge_mutex_
  int64_t report_start_ms_ = 0;   // guarded by merge_mutex_
  bool has_probe_ = false;        // guarded by merge_mutex_
  int32_t probe_sequence_ = 0;    // guarded by merge_mutex_
  int64_t probe_arrival_ms_ = 0;  // guarded by merge_mutex_
};

}  // namespace zuv::base
