#include "sdk/base/delay/end_to_end_delay_stats.h"

#include <utility>

#include "media_engine/rtc_base/location.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {

namespace {

constexpr int64_t kDelayNtpUnixEpochOffsetMs = 2208988800000LL;
// Login times whose rtt or offset come out beyond this (about 285 years)
// are not from a clock; they are refused so that no later sum overflows.
constexpr int64_t kMaxPlausibleLoginClockMs = int64_t{1} << 53;

int64_t DelayRtpTimeMs(uint32_t rtp_timestamp, int32_t clock_rate) {
  return static_cast<int64_t>(rtp_timestamp) * 1000 / clock_rate;
}

const sio::message* LoginIntegerMember(const sio::message& object, const char* key) {
  const auto& members = object.get_map();
  auto it = members.find(key);
  if (it == members.end() || !it->second || it->second->get_flag() != sio::message::flag_integer) return nullptr;
  return it->second.get();
}

// Whether `ts` comes after `last` on the wrapping 32-bit RTP clock.
bool IsNewerDelayRtpTimestamp(uint32_t ts, uint32_t last) {
  const uint32_t diff = ts - last;
  if (diff == 0) return false;
  if (diff == 0x80000000u) return ts > last;
  return static_cast<int32_t>(diff) > 0;
}

}  // namespace

std::shared_ptr<EndToEndDelayStats> EndToEndDelayStats::Create(Clock clock) {
  return std::shared_ptr<EndToEndDelayStats>(new EndToEndDelayStats(std::move(clock)));
}

EndToEndDelayStats::EndToEndDelayStats(Clock clock) : clock_(std::move(clock)) {}

EndToEndDelayStats::~EndToEndDelayStats() = default;

int64_t EndToEndDelayStats::NtpNowMs() {
  return (rtc::TimeUTCMicros() + 500) / 1000 + kDelayNtpUnixEpochOffsetMs;
}

int64_t EndToEndDelayStats::Now() const { return clock_ ? clock_() : NtpNowMs(); }

void EndToEndDelayStats::SetSendCallback(SendCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  send_callback_ = std::move(callback);
}

void EndToEndDelayStats::OnLoginResponse(const sio::message::ptr& answer) {
  if (!answer || answer->get_flag() != sio::message::flag_object) return;
  const sio::message* client_send = LoginIntegerMember(*answer, "clientSendTime");
  if (!client_send) return;
  const sio::message* server_received = LoginIntegerMember(*answer, "serverReceivedTime");
  if (!server_received) return;
  const sio::message* server_send = LoginIntegerMember(*answer, "serverSendTime");
  if (!server_send) return;
  const int64_t tc = client_send->get_int();
  const int64_t tr = server_received->get_int();
  const int64_t ts = server_send->get_int();

  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto implausible = [](int64_t ms) { return ms >= kMaxPlausibleLoginClockMs || ms <= -kMaxPlausibleLoginClockMs; };
  // rtt = now - Tc - (Ts - Tr); offset = now - Ts - rtt / 2, now read again.
  int64_t server_hold = 0;
  int64_t rtt = 0;
  if (__builtin_sub_overflow(ts, tr, &server_hold) || __builtin_sub_overflow(Now(), tc, &rtt) ||
      __builtin_sub_overflow(rtt, server_hold, &rtt) || implausible(rtt)) {
    RTC_LOG(LS_WARNING) << "login times out of range, clientSendTime " << tc << " serverReceivedTime " << tr
                        << " serverSendTime " << ts;
    return;
  }
  int64_t offset = 0;
  if (__builtin_sub_overflow(Now(), ts, &offset) || __builtin_sub_overflow(offset, rtt / 2, &offset) ||
      implausible(offset)) {
    RTC_LOG(LS_WARNING) << "login times out of range, serverSendTime " << ts;
    return;
  }
  rtt_ = rtt;
  RTC_LOG(LS_INFO) << "rtt is " << rtt;
  time_sync_offset_ = offset;
  RTC_LOG(LS_INFO) << "time_sync_offset is " << offset;
}

// A fresh timing record per SSRC of a (re-)described stream.
template <typename Table>
static void DescribeStream(Table& table, const std::string& session_id,
                           const std::map<uint32_t, int32_t>& ssrc_kinds) {
  for (const auto& [ssrc, kind] : ssrc_kinds) {
    typename Table::mapped_type fresh;
    fresh.session_id = session_id;
    fresh.kind = kind;
    table[ssrc] = std::move(fresh);
  }
}

void EndToEndDelayStats::UpdateLocalStreamInfo(const std::string& session_id,
                                               const std::map<uint32_t, int32_t>& ssrc_kinds) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DescribeStream(local_media_, session_id, ssrc_kinds);
}

void EndToEndDelayStats::UpdateRemoteStreamInfo(const std::string& session_id,
                                                const std::map<uint32_t, int32_t>& ssrc_kinds) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  DescribeStream(remote_media_, session_id, ssrc_kinds);
}

void EndToEndDelayStats::UpdatePayloadTypes(const std::map<int32_t, CodecClockInfo>& payload_types, bool local) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto& codecs = local ? local_codecs_ : remote_codecs_;
  for (const auto& [payload_type, codec] : payload_types) codecs[payload_type] = codec;
}

// ---- Send side ----------------------------------------------------------------------

void EndToEndDelayStats::OnSendMediaInfo(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp) {
  ReportSend(ssrc, clock_rate, rtp_timestamp, false);
}

void EndToEndDelayStats::OnPeriodicallySendMediaInfo(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp) {
  ReportSend(ssrc, clock_rate, rtp_timestamp, true);
}

void EndToEndDelayStats::ReportSend(uint32_t ssrc, int32_t clock_rate, uint32_t rtp_timestamp, bool periodic) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!time_sync_offset_ || clock_rate == 0) return;
    auto it = local_media_.find(ssrc);
    if (it == local_media_.end()) return;
    MediaTimingInfo& info = it->second;
    const int64_t now = Now();
    const int64_t rtp_ms = DelayRtpTimeMs(rtp_timestamp, clock_rate);
    info.clock_rate = clock_rate;
    info.rtp_timestamp = rtp_timestamp;
    info.update_time = now;
    // An audio stream's first report is taken at the audio mark (when the
    // capture started); without a mark, at now.
    const int64_t reference =
        !periodic && info.kind == kDelayMediaAudio && audio_mark_time_ ? *audio_mark_time_ : now;
    info.reference_time = reference;
    info.timestamp_offset = rtp_ms - reference + *time_sync_offset_;
  }
  std::weak_ptr<EndToEndDelayStats> weak = weak_from_this();
  SdkThread::Post(periodic ? RTC_FROM_HERE_WITH_FUNCTION("OnPeriodicallySendMediaInfo")
                           : RTC_FROM_HERE_WITH_FUNCTION("OnSendMediaInfo"),
                  [weak, ssrc] {
                    if (auto self = weak.lock()) self->SendMediaInfo(ssrc);
                  });
}

void EndToEndDelayStats::SendMediaInfo(uint32_t ssrc) {
  SendCallback send;
  sio::message::ptr message;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!send_callback_) return;
    auto it = local_media_.find(ssrc);
    if (it == local_media_.end()) return;
    const MediaTimingInfo& info = it->second;
    // A record described again since the report has no offset to send.
    if (!info.timestamp_offset) return;
    sio::message::ptr entry = sio::object_message::create();
    entry->get_map()["ssrc"] = sio::int_message::create(static_cast<int64_t>(ssrc));
    entry->get_map()["timestampOffsets"] = sio::int_message::create(*info.timestamp_offset);
    sio::message::ptr offsets = sio::array_message::create();
    offsets->get_vector().push_back(std::move(entry));
    sio::message::ptr properties = sio::object_message::create();
    properties->get_map()["timestampOffsets"] = std::move(offsets);
    message = sio::object_message::create();
    message->get_map()["id"] = sio::string_message::create(info.session_id);
    message->get_map()["properties"] = std::move(properties);
    send = send_callback_;
  }
  send(std::move(message));
}

void EndToEndDelayStats::MarkMediaTime(int32_t kind) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (kind == kDelayMediaAudio) {
    audio_mark_time_ = Now();
  } else if (kind == kDelayMediaVideo) {
    video_mark_time_ = Now();
  }
}

// ---- Receive side -------------------------------------------------------------------

void EndToEndDelayStats::OnReceiveMediaInfo(uint32_t ssrc, int64_t sender_ntp_ms, uint32_t rtp_timestamp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = remote_media_.find(ssrc);
  if (it == remote_media_.end()) return;
  MediaTimingInfo& info = it->second;
  info.reference_time = sender_ntp_ms;
  info.rtp_timestamp = rtp_timestamp;
  info.update_time = Now();
  info.needs_recompute = true;
  if (info.clock_rate != 0 && time_sync_offset_ && !info.timestamp_offset) {
    info.timestamp_offset = DelayRtpTimeMs(rtp_timestamp, info.clock_rate) - sender_ntp_ms - *time_sync_offset_;
  }
}

void EndToEndDelayStats::OnReceivePayloadType(uint32_t ssrc, int32_t payload_type) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = remote_media_.find(ssrc);
  if (it == remote_media_.end()) return;
  auto codec = remote_codecs_.find(payload_type);
  if (codec == remote_codecs_.end()) return;
  MediaTimingInfo& info = it->second;
  info.payload_type = payload_type;
  info.clock_rate = codec->second.clock_rate;
  if (info.reference_time && info.rtp_timestamp && time_sync_offset_ && info.clock_rate != 0 &&
      !info.timestamp_offset) {
    info.timestamp_offset = static_cast<int64_t>(*info.rtp_timestamp) * 1000 / info.clock_rate -
                            *info.reference_time - *time_sync_offset_;
  }
}

int64_t EndToEndDelayStats::RecomputedOffset(const MediaTimingInfo& info, uint32_t rtp_timestamp) const {
  // Set together by OnReceiveMediaInfo whenever needs_recompute can be true
  // with an offset; a record without a sender report keeps its offset.
  const int64_t sender_now = *info.reference_time + Now() - *info.update_time;
  return DelayRtpTimeMs(rtp_timestamp, info.clock_rate) - sender_now - *time_sync_offset_;
}

void EndToEndDelayStats::OnReceiveRtpTimestamp(uint32_t ssrc, uint32_t rtp_timestamp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = remote_media_.find(ssrc);
  if (it == remote_media_.end()) return;
  MediaTimingInfo& info = it->second;
  if (!info.timestamp_offset || info.clock_rate == 0) return;
  if (!info.has_last) {
    info.last_rtp_timestamp = rtp_timestamp;
    info.has_last = true;
  } else {
    if (!IsNewerDelayRtpTimestamp(rtp_timestamp, info.last_rtp_timestamp)) return;
    info.last_rtp_timestamp = rtp_timestamp;
  }
  if (!info.needs_recompute || !info.reference_time || !info.update_time || !time_sync_offset_) return;
  info.timestamp_offset = RecomputedOffset(info, rtp_timestamp);
  info.needs_recompute = false;
  info.ready = true;
}

std::optional<int64_t> EndToEndDelayStats::GetEndToEndDelay(uint32_t ssrc, uint32_t rtp_timestamp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = remote_media_.find(ssrc);
  if (it == remote_media_.end()) return std::nullopt;
  MediaTimingInfo& info = it->second;
  if (!info.timestamp_offset || info.clock_rate == 0 || !info.ready) return std::nullopt;
  const int64_t delay = Now() - (DelayRtpTimeMs(rtp_timestamp, info.clock_rate) - *info.timestamp_offset);
  info.last_delay = delay;
  return delay;
}

std::optional<EndToEndDelayObserver::TimestampOffset> EndToEndDelayStats::GetTimestampOffset(uint32_t ssrc,
                                                                                           uint32_t rtp_timestamp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = remote_media_.find(ssrc);
  if (it == remote_media_.end()) return std::nullopt;
  MediaTimingInfo& info = it->second;
  if (!info.timestamp_offset || info.clock_rate == 0) return std::nullopt;
  if (info.needs_recompute && info.reference_time && info.update_time && time_sync_offset_) {
    info.timestamp_offset = RecomputedOffset(info, rtp_timestamp);
    info.needs_recompute = false;
  }
  return TimestampOffset{*info.timestamp_offset, info.clock_rate};
}

// ---- Readings -----------------------------------------------------------------------

std::optional<int64_t> EndToEndDelayStats::rtt() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return rtt_;
}

std::optional<int64_t> EndToEndDelayStats::time_sync_offset() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return time_sync_offset_;
}

std::optional<EndToEndDelayStats::MediaTimingInfo> EndToEndDelayStats::LocalMedia(uint32_t ssrc) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = local_media_.find(ssrc);
  if (it == local_media_.end()) return std::nullopt;
  return it->second;
}

std::optional<EndToEndDelayStats::MediaTimingInfo> EndToEndDelayStats::RemoteMedia(uint32_t ssrc) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = remote_media_.find(ssrc);
  if (it == remote_media_.end()) return std::nullopt;
  return it->second;
}

int32_t EndToEndDelayStats::LocalClockRate(int32_t payload_type) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = local_codecs_.find(payload_type);
  return it == local_codecs_.end() ? 0 : it->second.clock_rate;
}

std::optional<int64_t> EndToEndDelayStats::LastEndToEndDelay(uint32_t ssrc) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = remote_media_.find(ssrc);
  if (it == remote_media_.end()) return std::nullopt;
  return it->second.last_delay;
}

// ---- Frame taps ---------------------------------------------------------------------

EndToEndDelaySendTap::EndToEndDelaySendTap(std::shared_ptr<EndToEndDelayObserver> observer,
                                           ClockRateLookup clock_rate,
                                           MonotonicClock clock,
                                           int64_t interval_ms)
    : observer_(std::move(observer)),
      clock_rate_(std::move(clock_rate)),
      clock_(std::move(clock)),
      interval_ms_(interval_ms) {}

EndToEndDelaySendTap::EndToEndDelaySendTap(const std::shared_ptr<EndToEndDelayStats>& stats)
    : EndToEndDelaySendTap(stats,
                           [stats = stats.get()](int32_t pt) { return stats ? stats->LocalClockRate(pt) : 0; }) {}

void EndToEndDelaySendTap::OnFrame(uint32_t ssrc, int32_t payload_type, uint32_t rtp_timestamp) {
  if (!observer_ || !clock_rate_) return;
  const int32_t clock_rate = clock_rate_(payload_type);
  if (clock_rate == 0) return;
  const int64_t now = clock_ ? clock_() : rtc::TimeMillis();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_report_ms_.find(ssrc);
    if (it == last_report_ms_.end()) {
      last_report_ms_.emplace(ssrc, now);
      first = true;
    } else if (now - it->second > interval_ms_) {
      it->second = now;
    } else {
      return;
    }
  }
  if (first) {
    observer_->OnSendMediaInfo(ssrc, clock_rate, rtp_timestamp);
  } else {
    observer_->OnPeriodicallySendMediaInfo(ssrc, clock_rate, rtp_timestamp);
  }
}

std::optional<int64_t> FeedReceivedFrame(EndToEndDelayObserver& observer,
                                         uint32_t ssrc,
                                         int32_t payload_type,
                                         uint32_t rtp_timestamp) {
  observer.OnReceivePayloadType(ssrc, payload_type);
  observer.OnReceiveRtpTimestamp(ssrc, rtp_timestamp);
  return observer.GetEndToEndDelay(ssrc, rtp_timestamp);
}

}  // namespace zuv::base
