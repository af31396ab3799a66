#include "sdk/base/rmcc/dual_remote_channel.h"

#include <utility>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

DualRemoteChannel::DualRemoteChannel(std::unique_ptr<QuixRemoteChannel> quix,
                                     std::unique_ptr<DSRemoteChannel> ds,
                                     ChannelClock clock)
    : clock_(std::move(clock)), quix_(std::move(quix)), ds_(std::move(ds)) {
  VELA_LOG(INFO) << "DualRemoteChannel::ctor";
  quix_->SetObserver(&signalling_path_);
  quix_->SetDualLink(&signalling_path_);
  ds_->SetObserver(&data_sync_path_);
  ds_->SetDualLink(&data_sync_path_);
}

DualRemoteChannel::~DualRemoteChannel() {
  VELA_LOG(INFO) << "DualRemoteChannel::dtor, quix_total=" << quix_->received_positions()
                 << ", ds_total=" << ds_->received_positions();
  // Each waits for a delivery of its own in progress, which may still take
  // the merge lock (not held here).
  quix_->Release();
  ds_->Release();
  quix_.reset();
  ds_.reset();
}

void DualRemoteChannel::Prepare(const std::string& participant_id) {
  quix_->Prepare(participant_id);
}

void DualRemoteChannel::OnReceiveBroadcastMessage(const std::string& key,
                                                  const std::string& participant_id,
                                                  const uint8_t* data,
                                                  size_t length) {
  quix_->OnReceiveBroadcastMessage(key, participant_id, data, length);
}

void DualRemoteChannel::OnChannelEvent(const std::string& key, int32_t first, int32_t second) {
  quix_->OnChannelEvent(key, first, second);
}

void DualRemoteChannel::OnRemoteDataMessage(const std::string& participant_id,
                                            const uint8_t* data,
                                            size_t length,
                                            bool binary) {
  quix_->OnRemoteDataMessage(participant_id, data, length, binary);
}

void DualRemoteChannel::SetObserver(RemoteChannelObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(merge_mutex_);
  observer_ = observer;
}

int32_t DualRemoteChannel::Join(const std::string& id) {
  VELA_LOG(INFO) << "DualRemoteChannel::Join";
  ds_joined_.store(false);
  join_reported_.store(false);
  {
    std::lock_guard<std::recursive_mutex> lock(merge_mutex_);
    ResetMergeLocked();
  }
  ds_->Join(id);
  quix_->Join(id);
  return kRemoteChannelOk;
}

int32_t DualRemoteChannel::Leave() {
  VELA_LOG(INFO) << "DualRemoteChannel::Leave";
  ds_->Leave();
  quix_->Leave();
  return kRemoteChannelOk;
}

int32_t DualRemoteChannel::Close() {
  VELA_LOG(INFO) << "DualRemoteChannel::Close";
  ds_->Close();
  quix_->Close();
  return kRemoteChannelOk;
}

int32_t DualRemoteChannel::SendMessage(const std::string& to, const uint8_t* data, size_t size) {
  if (ds_joined_.load())
    ds_->SendMessage(to, data, size);
  quix_->SendMessage(to, data, size);
  return kRemoteChannelOk;
}

int32_t DualRemoteChannel::BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) {
  int32_t sequence = 0;
  if (key == kCursorPositionKey)
    sequence = position_sequence_.fetch_add(1);
  else if (key == kCursorStatusKey)
    sequence = status_sequence_.fetch_add(1);
  // Both paths carry the same number for the same message.
  if (ds_joined_.load())
    ds_->BroadcastWithSequence(key, sequence, data, size);
  quix_->SendWithSequence(key, sequence, data, size);
  return kRemoteChannelOk;
}

int32_t DualRemoteChannel::Release() {
  // The children stay linked until the destructor: what they still deliver
  // finds no observer.
  std::lock_guard<std::recursive_mutex> lock(merge_mutex_);
  observer_ = nullptr;
  return kRemoteChannelOk;
}

int32_t DualRemoteChannel::EnablePosFpsLimit(bool enabled) {
  return quix_->EnablePosFpsLimit(enabled);
}

int32_t DualRemoteChannel::SetMaxCursorPosFps(int32_t fps) {
  return quix_->SetMaxCursorPosFps(fps);
}

void DualRemoteChannel::OnPathJoinResult(int path, int32_t result) {
  std::atomic<bool>& joined = path == kSignallingPath ? quix_joined_ : ds_joined_;
  if (result == 0)
    joined.store(true);
  bool report = false;
  if (ds_->is_controlled()) {
    // The controlled party's session is the data-sync one: its answer counts,
    // and the signalling path is joined anyway.
    report = path == kDataSyncPath;
  } else {
    report = result == 0 && !join_reported_.exchange(true);
  }
  if (!report)
    return;
  std::lock_guard<std::recursive_mutex> lock(merge_mutex_);
  if (observer_)
    observer_->OnJoinResult(kRemoteChannelOk);
}

void DualRemoteChannel::OnPathLeave(int path, int32_t reason) {
  std::atomic<bool>& joined = path == kSignallingPath ? quix_joined_ : ds_joined_;
  std::atomic<bool>& other = path == kSignallingPath ? ds_joined_ : quix_joined_;
  joined.store(false);
  if (other.load())
    return;
  std::lock_guard<std::recursive_mutex> lock(merge_mutex_);
  if (observer_)
    observer_->OnLeave(reason);
}

void DualRemoteChannel::Path::OnUserJoin(const std::string& user_id) {
  std::lock_guard<std::recursive_mutex> lock(owner_->merge_mutex_);
  if (owner_->observer_)
    owner_->observer_->OnUserJoin(user_id);
}

void DualRemoteChannel::Path::OnUserLeave(const std::string& user_id) {
  std::lock_guard<std::recursive_mutex> lock(owner_->merge_mutex_);
  if (owner_->observer_)
    owner_->observer_->OnUserLeave(user_id);
}

void DualRemoteChannel::Path::OnMessage(const std::string& from, const uint8_t* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(owner_->merge_mutex_);
  if (owner_->observer_)
    owner_->observer_->OnMessage(from, data, size);
}

void DualRemoteChannel::Path::OnMessage(const std::string& from, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(owner_->merge_mutex_);
  if (owner_->observer_)
    owner_->observer_->OnMessage(from, text);
}

void DualRemoteChannel::Path::OnChannelEvent(const std::string& key, int32_t first, int32_t second) {
  std::lock_guard<std::recursive_mutex> lock(owner_->merge_mutex_);
  if (owner_->observer_)
    owner_->observer_->OnChannelEvent(key, first, second);
}

void DualRemoteChannel::ResetMergeLocked() {
  has_last_position_ = false;
  last_position_ = -1;
  has_last_status_ = false;
  last_status_ = -1;
  received_[0] = received_[1] = 0;
  accepted_[0] = accepted_[1] = 0;
  report_running_ = false;
  report_start_ms_ = 0;
  has_probe_ = false;
}

void DualRemoteChannel::Merge(int path,
                              const std::string& from,
                              const std::string& key,
                              int32_t sequence,
                              const uint8_t* data,
                              size_t size,
                              const std::string* text) {
  const bool position = key == kCursorPositionKey;
  if (!position) {
    VELA_LOG(INFO) << "DualRemoteChannel::OnBroadcastMessage, from=" << path << ", key=" << key << ", seq=" << sequence
                   << ", size=" << size;
  }
  std::lock_guard<std::recursive_mutex> lock(merge_mutex_);
  if ((position || key == kCursorStatusKey) && from != ds_->id()) {
    // Cursor records come from the sharer (the channel id) alone: another
    // sender's numbers must not move the merge past the sharer's. Passed on
    // unmerged, for the session to drop as foreign.
    if (observer_)
      observer_->OnMessage(from, data, size);
    return;
  }
  if (position) {
    ++received_[path - 1];
    ProbeDelayLocked(path, sequence);
    if (has_last_position_ && !SequenceNewer(sequence, last_position_)) {
      if (path == kDataSyncPath) {
        VELA_LOG(INFO) << "DualRemoteChannel, skip DS pos, seqnum=" << sequence << ", last_seq=" << last_position_;
      }
      return;
    }
    if (!has_last_position_) {
      VELA_LOG(INFO) << "DualRemoteChannel, first cursor pos, seqnum=" << sequence << ", from=" << path;
    }
    has_last_position_ = true;
    last_position_ = sequence;
    ++accepted_[path - 1];
    StatsStepLocked(path, sequence);
  } else if (key == kCursorStatusKey) {
    if (has_last_status_ && !SequenceNewer(sequence, last_status_)) {
      if (path == kDataSyncPath) {
        VELA_LOG(INFO) << "DualRemoteChannel, skip DS status, seqnum=" << sequence
                       << ", last_status_seq=" << last_status_;
      }
      return;
    }
    if (!has_last_status_)
      VELA_LOG(INFO) << "DualRemoteChannel, first cursor status, seqnum=" << sequence;
    has_last_status_ = true;
    last_status_ = sequence;
  }
  if (!observer_)
    return;
  if (text)
    observer_->OnMessage(from, *text);
  else
    observer_->OnMessage(from, data, size);
}

void DualRemoteChannel::ProbeDelayLocked(int path, int32_t sequence) {
  if (sequence == 0 || sequence % 100 != 0)
    return;
  const int64_t now = clock_();
  if (has_probe_ && sequence == probe_sequence_) {
    VELA_LOG(INFO) << "DualRemoteChannel, delay report, delay_ms=" << now - probe_arrival_ms_ << ", seq=" << sequence
                   << ", last_seq=" << probe_sequence_ << ", from=" << path;
  } else if (has_probe_ && !SequenceNewer(sequence, probe_sequence_)) {
    return;
  }
  has_probe_ = true;
  probe_sequence_ = sequence;
  probe_arrival_ms_ = now;
}

void DualRemoteChannel::TakeSnapshotLocked() {
  snapshot_.quix_total = quix_->received_positions();
  snapshot_.ds_total = ds_->received_positions();
  for (int i = 0; i < 2; ++i) {
    snapshot_.received[i] = received_[i];
    snapshot_.accepted[i] = accepted_[i];
  }
}

void DualRemoteChannel::StatsStepLocked(int path, int32_t sequence) {
  const int64_t now = clock_();
  if (!report_running_) {
    TakeSnapshotLocked();
    report_running_ = true;
    report_start_ms_ = now;
    return;
  }
  if (now - report_start_ms_ < kStatsPeriodMs)
    return;
  const uint64_t quix_total = quix_->received_positions();
  const uint64_t ds_total = ds_->received_positions();
  VELA_LOG(INFO) << "DualRemoteChannel, stats report"
                 << ", quix_valid0=" << received_[0] - snapshot_.received[0]
                 << ", ds_valid0=" << received_[1] - snapshot_.received[1]
                 << ", quix_valid1=" << accepted_[0] - snapshot_.accepted[0]
                 << ", ds_valid1=" << accepted_[1] - snapshot_.accepted[1]
                 << ", quix_recv=" << quix_total - snapshot_.quix_total << ", ds_recv=" << ds_total - snapshot_.ds_total
                 << ", quix_total=" << quix_total << ", ds_total=" << ds_total << ", seq=" << sequence
                 << ", from=" << path;
  TakeSnapshotLocked();
  report_start_ms_ = now;
}

}  // namespace zuv::base
