#include "sdk/base/rmcc/ds_remote_channel.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/rmcc/ds_wire.h"

namespace zuv::base {

// The last position and its resend timer. Tasks hold it weakly; the channel
// clears `timer` (under the lock) before the timer goes.
struct DSRemoteChannel::Resend {
  explicit Resend(ChannelClock clock) : clock(std::move(clock)) {}

  static void Run(const std::weak_ptr<Resend>& weak) {
    std::shared_ptr<Resend> self = weak.lock();
    if (!self)
      return;
    std::string message;
    std::shared_ptr<DataSyncSession> target;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (!self->timer)
        return;
      self->pending = false;
      if (self->clock() - self->last_position_ms < kPositionResendMs) {
        self->StartLocked(weak);
        return;
      }
      message.swap(self->message);
      target = self->session;
    }
    // Sent after the lock is released.
    if (!message.empty() && target)
      target->SetResource(kCursorPositionKey, kDsResourceUpdate, std::move(message));
  }

  void StartLocked(const std::weak_ptr<Resend>& weak) {
    if (pending || !timer)
      return;
    pending = true;
    timer->PostDelayed([weak] { Run(weak); }, kPositionResendMs);
  }

  const ChannelClock clock;
  std::mutex mutex;
  ChannelTimer* timer = nullptr;             // guarded by mutex
  bool pending = false;                      // guarded by mutex
  int64_t last_position_ms = 0;              // guarded by mutex
  std::string message;                       // guarded by mutex
  std::shared_ptr<DataSyncSession> session;  // guarded by mutex
};

DSRemoteChannel::DSRemoteChannel(std::unique_ptr<ChannelTimer> timer,
                                 std::weak_ptr<DataSyncService> service,
                                 std::string id,
                                 bool is_controlled,
                                 ChannelClock clock)
    : service_(std::move(service)),
      id_(std::move(id)),
      is_controlled_(is_controlled),
      clock_(std::move(clock)),
      timer_(std::move(timer)),
      resend_(std::make_shared<Resend>(clock_)) {
  resend_->timer = timer_.get();
  VELA_LOG(INFO) << "DSRemoteChannel::ctor";
}

DSRemoteChannel::~DSRemoteChannel() {
  VELA_LOG(INFO) << "DSRemoteChannel::dtor";
  StopResend();
  {
    std::lock_guard<std::mutex> lock(resend_->mutex);
    resend_->timer = nullptr;
    resend_->session.reset();
  }
  timer_.reset();
  if (std::shared_ptr<DataSyncSession> current = session())
    current->SetListener(nullptr);
}

std::shared_ptr<DataSyncSession> DSRemoteChannel::session() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_;
}

void DSRemoteChannel::StopResend() {
  // Cleared outside the lock: a clear that waits for the timer's thread must
  // not hold what a running resend takes.
  if (timer_)
    timer_->ClearAll();
  std::lock_guard<std::mutex> lock(resend_->mutex);
  resend_->pending = false;
}

void DSRemoteChannel::SetObserver(RemoteChannelObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  observer_ = observer;
}

void DSRemoteChannel::SetDualLink(RemoteChannelDualLink* link) {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  dual_link_ = link;
}

int32_t DSRemoteChannel::Join(const std::string& id) {
  VELA_LOG(INFO) << "DSRemoteChannel::Join, id=" << id;
  std::shared_ptr<DataSyncService> service = service_.lock();
  if (!service)
    return kRemoteChannelUnavailable;
  std::shared_ptr<DataSyncSession> created = service->CreateSession(kDsRemoteControlSessionKind, id, "");
  if (!created)
    return kRemoteChannelNoSession;
  created->SetListener(this);
  std::shared_ptr<DataSyncSession> previous;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    previous = std::exchange(session_, created);
  }
  if (previous && previous != created)
    previous->SetListener(nullptr);
  {
    std::lock_guard<std::mutex> lock(resend_->mutex);
    resend_->session = created;
  }
  return created->Join() == 0 ? kRemoteChannelOk : kRemoteChannelFailed;
}

int32_t DSRemoteChannel::Leave() {
  VELA_LOG(INFO) << "DSRemoteChannel::Leave, is_controlled=" << is_controlled_;
  std::shared_ptr<DataSyncSession> current = session();
  int32_t result = kRemoteChannelUnavailable;
  if (current) {
    // The controlled party owns the session: it closes it.
    const int32_t rc = is_controlled_ ? current->Close() : current->Leave();
    result = rc == 0 ? kRemoteChannelOk : kRemoteChannelFailed;
  }
  StopResend();
  return result;
}

int32_t DSRemoteChannel::Close() {
  VELA_LOG(INFO) << "DSRemoteChannel::Close";
  std::shared_ptr<DataSyncSession> current = session();
  int32_t result = kRemoteChannelUnavailable;
  if (current)
    result = current->Close() == 0 ? kRemoteChannelOk : kRemoteChannelFailed;
  StopResend();
  return result;
}

int32_t DSRemoteChannel::SendMessage(const std::string& to, const uint8_t* data, size_t size) {
  if (!data && size > 0)
    return kRemoteChannelFailed;
  std::shared_ptr<DataSyncSession> current = session();
  if (!current)
    return kRemoteChannelUnavailable;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  return current->Send(to, std::move(bytes)) == 0 ? kRemoteChannelOk : kRemoteChannelFailed;
}

int32_t DSRemoteChannel::BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) {
  int32_t sequence = 0;
  if (key == kCursorPositionKey)
    sequence = position_sequence_.fetch_add(1);
  else if (key == kCursorStatusKey)
    sequence = status_sequence_.fetch_add(1);
  return BroadcastWithSequence(key, sequence, data, size);
}

int32_t DSRemoteChannel::BroadcastWithSequence(const std::string& key,
                                               int32_t sequence,
                                               const uint8_t* data,
                                               size_t size) {
  if (!data && size > 0)
    return kRemoteChannelFailed;
  std::shared_ptr<DataSyncSession> current = session();
  if (!current)
    return kRemoteChannelUnavailable;
  std::string message;
  if (!EncodeDsMessage(key, sequence, data, size, &message))
    return kRemoteChannelFailed;
  int32_t rc;
  if (key == kCursorPositionKey) {
    {
      std::lock_guard<std::mutex> lock(resend_->mutex);
      resend_->message = message;
      resend_->last_position_ms = clock_();
      resend_->StartLocked(resend_);
    }
    rc = current->Broadcast(std::move(message));
  } else {
    VELA_LOG(INFO) << "DSRemoteChannel::BroadcastMessage, key=" << key << ", seq=" << sequence << ", size=" << size
                   << ", new_size=" << message.size();
    rc = current->SetResource(key, kDsResourceUpdate, std::move(message));
  }
  return rc == 0 ? kRemoteChannelOk : kRemoteChannelFailed;
}

int32_t DSRemoteChannel::Release() {
  // The session first, outside receive_mutex_: once SetListener returns it
  // calls no more, and a delivery it is making may still take the lock.
  if (std::shared_ptr<DataSyncSession> current = session())
    current->SetListener(nullptr);
  StopResend();
  {
    std::lock_guard<std::mutex> lock(resend_->mutex);
    resend_->timer = nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  observer_ = nullptr;
  dual_link_ = nullptr;
  return kRemoteChannelOk;
}

void DSRemoteChannel::OnJoinConfirm(int32_t result) {
  VELA_LOG(INFO) << "DSRemoteChannel::OnJoinConfirm, result=" << result;
  if (result == 0)
    joined_.store(true);
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  if (observer_)
    observer_->OnJoinResult(result == 0 ? kRemoteChannelOk : kRemoteChannelFailed);
}

void DSRemoteChannel::OnLeave(int32_t reason) {
  VELA_LOG(INFO) << "DSRemoteChannel::OnLeave, reason=" << reason;
  joined_.store(false);
  StopResend();
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  if (observer_)
    observer_->OnLeave(reason == 0 ? 0 : -1);
}

void DSRemoteChannel::OnCloseConfirm(int32_t result) {
  VELA_LOG(INFO) << "DSRemoteChannel::OnCloseConfirm, result=" << result;
}

void DSRemoteChannel::OnReceive(const std::string& sender_id, bool to_all, const std::string& data) {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  if (!to_all || !dual_link_) {
    if (observer_)
      observer_->OnMessage(sender_id, data);
    return;
  }
  // Unkeyed data to all carries positions only.
  if (data.size() > 5 && static_cast<uint8_t>(data[1]) == kDsPositionKind) {
    received_positions_.fetch_add(1, std::memory_order_relaxed);
    Decode(kCursorPositionKey, sender_id, data);
  }
}

void DSRemoteChannel::OnResourceUpdateNotify(const std::string& resource_id, int32_t action, const std::string& data) {
  if (action > kDsResourceUpdate)
    return;
  // Keyed data is the session owner's, and the controlled party owns it: what
  // reaches it is its own records handed back (the service's resources after
  // a lost link is recovered), never the peer's.
  if (is_controlled_)
    return;
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  if (!dual_link_) {
    if (observer_)
      observer_->OnMessage(id_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return;
  }
  if (resource_id == kCursorPositionKey && data.size() > 5) {
    DsMessageView view;
    ParseDsMessage(resource_id, reinterpret_cast<const uint8_t*>(data.data()), data.size(), &view);
    VELA_LOG(INFO) << "DSRemoteChannel, current cursor pos, seq=" << view.sequence;
  }
  // Keyed data comes from the session's owner: the channel id is the sender.
  Decode(resource_id, id_, data);
}

void DSRemoteChannel::Decode(const std::string& key, const std::string& from, const std::string& data) {
  DsMessageView view;
  if (!ParseDsMessage(key, reinterpret_cast<const uint8_t*>(data.data()), data.size(), &view))
    return;
  if (!view.compressed) {
    dual_link_->OnLinkMessage(from, key, view.sequence, view.body, view.body_size);
    return;
  }
  std::string text;
  switch (InflateRaw(view.body, view.body_size, kDsInflateLimit, &text)) {
    case InflateResult::kInitFailed:
      VELA_LOG(INFO) << "DSRemoteChannel::OnBroadcastMessage, failed to init decompressor, key=" << key;
      return;
    case InflateResult::kFailed:
      VELA_LOG(INFO) << "DSRemoteChannel::OnBroadcastMessage, failed to decompress data, key=" << key;
      return;
    case InflateResult::kOk:
      dual_link_->OnLinkText(from, key, view.sequence, text);
      return;
  }
}

}  // namespace zuv::base
