#include "sdk/base/rmcc/quix_remote_channel.h"

#include <string.h>

#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace zuv::base {

namespace {

constexpr size_t kSequenceBytes = 4;

int32_t ReadLittleEndian32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24));
}

int32_t ReadBigEndian32(const uint8_t* p) {
  return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]});
}

// Sequence header then payload.
std::vector<uint8_t> WithSequence(int32_t sequence, bool big_endian, const uint8_t* data, size_t size) {
  std::vector<uint8_t> message(kSequenceBytes + size);
  const uint32_t v = static_cast<uint32_t>(sequence);
  for (size_t i = 0; i < kSequenceBytes; ++i) {
    const size_t shift = big_endian ? 8 * (kSequenceBytes - 1 - i) : 8 * i;
    message[i] = static_cast<uint8_t>(v >> shift);
  }
  if (size > 0)
    memcpy(message.data() + kSequenceBytes, data, size);
  return message;
}

}  // namespace

QuixRemoteChannel::QuixRemoteChannel(RemoteChannelSender* sender, ChannelClock clock)
    : clock_(std::move(clock)), sender_(sender), last_position_send_ms_(clock_()) {}

QuixRemoteChannel::~QuixRemoteChannel() = default;

void QuixRemoteChannel::Prepare(const std::string& participant_id) {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  peer_id_ = participant_id;
}

std::string QuixRemoteChannel::peer_id() const {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  return peer_id_;
}

void QuixRemoteChannel::SetObserver(RemoteChannelObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  observer_ = observer;
}

void QuixRemoteChannel::SetDualLink(RemoteChannelDualLink* link) {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  dual_link_ = link;
  linked_.store(link != nullptr);
}

int32_t QuixRemoteChannel::Join(const std::string& id) {
  // The signalling needs no joining. Reported on the caller's thread without
  // the receive lock, which a delivery waiting for the dual channel's merge
  // lock may hold while the caller holds that.
  if (RemoteChannelObserver* observer = observer_.load())
    observer->OnJoinResult(kRemoteChannelOk);
  return kRemoteChannelOk;
}

int32_t QuixRemoteChannel::Leave() {
  if (RemoteChannelObserver* observer = observer_.load())
    observer->OnLeave(0);
  return kRemoteChannelOk;
}

int32_t QuixRemoteChannel::Close() {
  return Leave();
}

int32_t QuixRemoteChannel::SendMessage(const std::string& to, const uint8_t* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(send_mutex_);
  if (sender_)
    sender_->OnChannelSendUserMessage(to, data, size);
  return kRemoteChannelOk;
}

bool QuixRemoteChannel::TakePositionSlot() {
  const int64_t now = clock_();
  if (rate_limit_enabled_ && max_cursor_pos_fps_ > 0) {
    const int64_t min_interval_ms = 1000 / max_cursor_pos_fps_;
    if (now - last_position_send_ms_ < min_interval_ms)
      return false;
  }
  last_position_send_ms_ = now;
  return true;
}

int32_t QuixRemoteChannel::SendLocked(const std::string& key, int32_t sequence, const uint8_t* data, size_t size) {
  if (key == kCursorPositionKey) {
    if (!TakePositionSlot())
      return kRemoteChannelOk;
    const std::vector<uint8_t> message = WithSequence(sequence, false, data, size);
    sender_->OnChannelBroadcastMessage(key, message.data(), message.size());
  } else if (key == kCursorStatusKey) {
    const std::vector<uint8_t> message = WithSequence(sequence, true, data, size);
    VELA_LOG(INFO) << "QuixRemoteChannel::BroadcastMessage, cursor status, seq=" << sequence
                   << ", size=" << message.size();
    sender_->OnChannelBroadcastMessage(key, message.data(), message.size());
  } else {
    sender_->OnChannelBroadcastMessage(key, data, size);
  }
  return kRemoteChannelOk;
}

int32_t QuixRemoteChannel::BroadcastMessage(const std::string& key, const uint8_t* data, size_t size) {
  if (!data && size > 0)
    return kRemoteChannelFailed;
  std::lock_guard<std::recursive_mutex> lock(send_mutex_);
  if (linked_.load()) {
    // The dual channel's numbering: a position takes its number also when
    // the rate limit then drops it.
    int32_t sequence = 0;
    if (key == kCursorPositionKey) {
      sequence = position_sequence_;
      position_sequence_ = NextSequence(position_sequence_);
    } else if (key == kCursorStatusKey) {
      sequence = status_sequence_;
      status_sequence_ = NextSequence(status_sequence_);
    }
    return SendWithSequence(key, sequence, data, size);
  }
  if (!sender_)
    return kRemoteChannelOk;
  if (key == kCursorPositionKey) {
    if (!TakePositionSlot())
      return kRemoteChannelOk;
    const std::vector<uint8_t> message = WithSequence(position_sequence_, false, data, size);
    position_sequence_ = NextSequence(position_sequence_);
    sender_->OnChannelBroadcastMessage(key, message.data(), message.size());
    return kRemoteChannelOk;
  }
  if (key == kCursorStatusKey) {
    const int32_t sequence = status_sequence_;
    status_sequence_ = NextSequence(status_sequence_);
    return SendLocked(key, sequence, data, size);
  }
  return SendLocked(key, 0, data, size);
}

int32_t QuixRemoteChannel::SendWithSequence(const std::string& key,
                                            int32_t sequence,
                                            const uint8_t* data,
                                            size_t size) {
  if (!data && size > 0)
    return kRemoteChannelFailed;
  std::lock_guard<std::recursive_mutex> lock(send_mutex_);
  if (!sender_)
    return kRemoteChannelUnavailable;
  return SendLocked(key, sequence, data, size);
}

void QuixRemoteChannel::Deliver(const std::string& from, const uint8_t* data, size_t size) {
  if (RemoteChannelObserver* observer = observer_.load())
    observer->OnMessage(from, data, size);
}

void QuixRemoteChannel::OnReceiveBroadcastMessage(const std::string& key,
                                                  const std::string& participant_id,
                                                  const uint8_t* data,
                                                  size_t length) {
  if (!data && length > 0)
    return;
  const bool position = key == kCursorPositionKey;
  const bool status = key == kCursorStatusKey;
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  if ((position || status) && length < kSequenceBytes)
    return;
  if (position)
    received_positions_.fetch_add(1, std::memory_order_relaxed);

  if (dual_link_) {
    // The dual channel orders both paths: no check here.
    int32_t sequence = 0;
    if (position) {
      sequence = ReadLittleEndian32(data);
    } else if (status) {
      // A late joiner's first status has any number: it is taken.
      sequence = ReadBigEndian32(data);
      last_received_status_ = sequence;
    }
    const size_t header = position || status ? kSequenceBytes : 0;
    dual_link_->OnLinkMessage(participant_id, key, sequence, data + header, length - header);
    return;
  }

  if (position) {
    const int32_t sequence = ReadLittleEndian32(data);
    // Wrap-safe: a sender past 2^31 - 1 keeps its order.
    if (has_received_position_ && !SequenceNewer(sequence, last_received_position_)) {
      VELA_LOG(WARNING) << "QuixRemoteChannel::OnReceiveBroadcastMessage, drop CursorPosition message seq=" << sequence
                        << ", last_seq=" << last_received_position_;
      return;
    }
    has_received_position_ = true;
    last_received_position_ = sequence;
    Deliver(participant_id, data + kSequenceBytes, length - kSequenceBytes);
  } else if (status) {
    const int32_t sequence = ReadBigEndian32(data);
    VELA_LOG(INFO) << "QuixRemoteChannel::OnReceiveBroadcastMessage, cursor status, seq=" << sequence
                   << ", size=" << length;
    last_received_status_ = sequence;
    Deliver(participant_id, data + kSequenceBytes, length - kSequenceBytes);
  } else {
    Deliver(participant_id, data, length);
  }
}

void QuixRemoteChannel::OnChannelEvent(const std::string& key, int32_t first, int32_t second) {
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  if (RemoteChannelObserver* observer = observer_.load())
    observer->OnChannelEvent(key, first, second);
}

void QuixRemoteChannel::OnRemoteDataMessage(const std::string& participant_id,
                                            const uint8_t* data,
                                            size_t length,
                                            bool binary) {
  if (!data && length > 0)
    return;
  std::lock_guard<std::recursive_mutex> lock(receive_mutex_);
  if (RemoteChannelObserver* observer = observer_.load())
    observer->OnMessage(participant_id, data, length);
}

int32_t QuixRemoteChannel::Release() {
  std::lock_guard<std::recursive_mutex> receive_lock(receive_mutex_);
  std::lock_guard<std::recursive_mutex> send_lock(send_mutex_);
  observer_ = nullptr;
  dual_link_ = nullptr;
  linked_.store(false);
  sender_ = nullptr;
  position_sequence_ = 0;
  last_received_position_ = -1;
  has_received_position_ = false;
  last_position_send_ms_ = clock_();
  return kRemoteChannelOk;
}

int32_t QuixRemoteChannel::EnablePosFpsLimit(bool enabled) {
  VELA_LOG(WARNING) << "QuixRemoteChannel::EnablePosFpsLimit, enabled=" << enabled;
  std::lock_guard<std::recursive_mutex> lock(send_mutex_);
  rate_limit_enabled_ = enabled;
  return kRemoteChannelOk;
}

int32_t QuixRemoteChannel::SetMaxCursorPosFps(int32_t fps) {
  VELA_LOG(WARNING) << "QuixRemoteChannel::SetMaxCursorPosFps, fps=" << fps;
  std::lock_guard<std::recursive_mutex> lock(send_mutex_);
  if (fps <= 0) {
    rate_limit_enabled_ = false;
  } else {
    max_cursor_pos_fps_ = fps;
    rate_limit_enabled_ = true;
  }
  return kRemoteChannelOk;
}

}  // namespace zuv::base
