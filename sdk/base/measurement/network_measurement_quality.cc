// Quality evaluation, high loss, poor-network alarms, callme states and the
// uplink TCP requests of NetworkMeasurement.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/measurement/network_measurement.h"
#include "sdk/base/measurement/network_measurement_internal.h"
#include "system_wrappers/include/clock.h"

namespace zuv::base {

using vela::media::StatsItem;

// ---- Helpers -------------------------------------------------------------------

std::string NetworkMeasurement::CompactJson(const Json::Value& value) {
  // The fast writer is the form these texts have always had; it is only
  // marked deprecated in favour of the stream writer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
#pragma GCC diagnostic pop
}

std::string MeasurementLogText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

void NetworkMeasurement::Emit(int32_t type, int32_t code, const std::string& name,
                              const std::string& extra) {
  OnMvxEvent(StatsItem("network_status", type, code, name, extra));
}

// ---- Channel and overall quality ----------------------------------------------

bool NetworkMeasurement::IsMediaHealthy(const MeasurementChannel& channel) const {
  return IsMediaHealthy(channel, ReadSettings());
}

bool NetworkMeasurement::IsMediaHealthy(const MeasurementChannel& channel,
                                        const Settings& settings) const {
  const vela::media::NetworkMonitorConfig& c = settings.config;
  const vela::media::NetworkMonitorTrialConfig& t = settings.trial;
  const bool bwe_ok = !channel.is_uplink || (channel.bwe_loss_rate < c.bwe_uplink_loss_threshold &&
                                             channel.bwe_rtt_ms < c.bwe_rtt_threshold);
  if (channel.is_uplink && c.enable_report_network_quality_app) return bwe_ok;
  const bool nack_ok =
      channel.nack_rates[0] < c.nack_threshold && channel.nack_rates[1] < c.nack_threshold;
  const bool neteq_ok = channel.neteq_loss_rate < c.neteq_threshold;
  const bool stream_ok =
      !c.enable_weak_stream_lossrate || weak_stream_loss_rate_ < c.weak_stream_lossrate_threshold;
  const bool transport_ok =
      !c.enable_bad_transport_lossrate || channel.transport_loss_rate < c.transport_loss_threshold;
  const bool ice_ok = (c.enable_bad_transport_lossrate && t.p2p_fix_66129188) ||
                      !c.enable_network_quality_opt || channel.ice_rtt_ms < c.ice_rtt_threshold;
  bool healthy = nack_ok && neteq_ok && stream_ok && transport_ok && ice_ok;
  if (t.p2p_report_peer_network_quality || t.enable_bwe_network_quality_monitor) {
    healthy = healthy && bwe_ok;
  }
  return healthy;
}

int32_t NetworkMeasurement::ChannelQuality(
    const std::shared_ptr<MeasurementChannel>& channel) const {
  return ChannelQuality(channel.get(), ReadSettings());
}

int32_t NetworkMeasurement::ChannelQuality(const MeasurementChannel* channel,
                                           const Settings& settings) const {
  if (!channel) return kQualityUnknown;
  if (!channel->writable) return kQualityBad;
  if (!channel->connected) return kQualityPoor;
  return IsMediaHealthy(*channel, settings) ? kQualityGood : kQualityPoor;
}

// Folds channel levels: good when all are good (also when there are none),
// bad when all are bad, poor otherwise.
class MeasurementQualityFold {
 public:
  void Add(int32_t q) {
    ++count_;
    all_good_ = all_good_ && q == kQualityGood;
    all_bad_ = all_bad_ && q == kQualityBad;
  }
  int32_t Overall() const {
    return all_good_ ? kQualityGood : all_bad_ ? kQualityBad : kQualityPoor;
  }
  // Unknown without any channel.
  int32_t Directional() const { return count_ == 0 ? kQualityUnknown : Overall(); }

 private:
  int count_ = 0;
  bool all_good_ = true;
  bool all_bad_ = true;
};

void NetworkMeasurement::CheckNetworkQuality() {
  const Settings settings = ReadSettings();
  MeasurementQualityFold overall;
  MeasurementQualityFold up;
  MeasurementQualityFold down;
  for (const auto& [id, channel] : channels_) {
    const int32_t q = ChannelQuality(channel.get(), settings);
    overall.Add(q);
    (channel->is_uplink ? up : down).Add(q);
  }
  const int32_t level = overall.Overall();
  if (level != network_quality_) {
    VELA_LOG(INFO) << "network quality is " << level;
    network_quality_ = level;
    NotifyNetworkQuality(level, settings);
  }
  const int32_t up_level = up.Directional();
  const int32_t down_level = down.Directional();
  if (up_level != up_quality_ || down_level != down_quality_) {
    VELA_LOG(INFO) << "network quality up is:" << up_level << ", down is:" << down_level;
    up_quality_ = up_level;
    down_quality_ = down_level;
    NotifyUpDownQuality(up_level, down_level);
  }
}

void NetworkMeasurement::NotifyNetworkQuality(int32_t level, const Settings& settings) {
  namespace code = measurement_code;
  Json::Value vpn(Json::objectValue);
  vpn["enable_vpn"] = enable_vpn_;
  switch (level) {
    case kQualityGood:
      Emit(1, code::kGoodNetwork, "good_network", CompactJson(vpn));
      break;
    case kQualityPoor:
      Emit(1, code::kPoorNetwork, "poor_network", CompactJson(vpn));
      break;
    case kQualityBad:
      Emit(3, code::kBadNetwork, "bad_network", CompactJson(vpn));
      break;
    default:
      break;
  }
  const vela::media::NetworkMonitorConfig& c = settings.config;
  if (!c.enable_report_network_quality_app || participant_count_ < 0 ||
      static_cast<uint32_t>(participant_count_) > c.report_network_quality_max_participant_num) {
    return;
  }
  VELA_LOG(INFO) << "network quality changed, current quality is:" << level;
  const int64_t now = NowMs();
  if (now - last_up_quality_report_ms_ >= int64_t{c.report_network_quality_min_interval_ms}) {
    Json::Value extra(Json::objectValue);
    extra["network_up_quality"] = level;
    Emit(1, code::kUpQuality, "network_up_quality", CompactJson(extra));
    last_up_quality_report_ms_ = now;
  }
}

void NetworkMeasurement::NotifyUpDownQuality(int32_t up, int32_t down) {
  Json::Value extra(Json::objectValue);
  extra["enable_vpn"] = enable_vpn_;
  extra["up"] = up;
  extra["down"] = down;
  Emit(1, measurement_code::kUpDownQuality, "network_up_down_quality",
       CompactJson(extra));
}

// ---- High loss ------------------------------------------------------------------

void NetworkMeasurement::CheckHighLossRate() {
  const vela::media::NetworkMonitorConfig c = ReadSettings().config;
  for (const auto& [id, channel] : channels_) {
    if (channel->ice_loss_rate < c.ice_lossrate_threshold) continue;
    const bool neteq_high = uint64_t{channel->neteq_loss_rate} >= 2 * uint64_t{c.neteq_threshold};
    const bool stream_high =
        c.enable_weak_stream_lossrate &&
        uint64_t{weak_stream_loss_rate_} >= 2 * uint64_t{c.weak_stream_lossrate_threshold};
    const bool transport_high = c.enable_bad_transport_lossrate &&
                                channel->transport_loss_rate >= c.transport_higher_loss_threshold;
    if (!neteq_high && !stream_high && !transport_high) continue;
    VELA_LOG(INFO) << "neteq " << channel->neteq_loss_rate << " "
                   << "ice " << channel->ice_loss_rate << " weak stream lossrate "
                   << weak_stream_loss_rate_ << " transport " << channel->transport_loss_rate << " "
                   << MeasurementLogText(channel->name);
    if (!high_loss_rate_) {
      high_loss_rate_ = true;
      VELA_LOG(INFO) << "high_lossrate? " << 1;
      Emit(1, measurement_code::kHighLossBegin, "", "");
    }
    return;
  }
  if (high_loss_rate_) {
    high_loss_rate_ = false;
    VELA_LOG(INFO) << "high_lossrate? " << 0;
    Emit(1, measurement_code::kHighLossEnd, "", "");
  }
}

// ---- Sampling tick ------------------------------------------------------------------

int32_t NetworkMeasurement::ConnectionState() const {
  if (channels_.empty()) return 3;
  for (const auto& [id, channel] : channels_) {
    if (!(channel->writable && channel->connected)) return 1;
  }
  return 0;
}

int32_t NetworkMeasurement::MediaState() const {
  if (channels_.empty()) return 3;
  const Settings settings = ReadSettings();
  for (const auto& [id, channel] : channels_) {
    if (!IsMediaHealthy(*channel, settings)) return 1;
  }
  return 0;
}

int32_t NetworkMeasurement::PathQuality(const MeasurementChannel& channel) const {
  auto rtt = channel.rtt_by_network_key.find(channel.network_key);
  auto loss = channel.loss_by_network_key.find(channel.network_key);
  if (rtt == channel.rtt_by_network_key.end() || loss == channel.loss_by_network_key.end()) {
    return 3;
  }
  const vela::media::NetworkMonitorTrialConfig t = ReadSettings().trial;
  // Both maps hold no negatives (stored as 0), so the unsigned limits compare as intended.
  if (static_cast<uint32_t>(rtt->second) >= t.p2p_ping_turn_rtt_threshold ||
      static_cast<uint32_t>(loss->second) >= t.p2p_ping_turn_lossrate_threshold) {
    return 1;
  }
  return 0;
}

int32_t NetworkMeasurement::PathState() const {
  bool some_good = false;
  for (const auto& [id, channel] : channels_) {
    const int32_t q = PathQuality(*channel);
    if (q == 1) return 1;
    some_good = some_good || q == 0;
  }
  return some_good ? 0 : 3;
}

void NetworkMeasurement::Sample() {
  const Settings settings = ReadSettings();
  const vela::media::NetworkMonitorConfig& c = settings.config;
  const vela::media::NetworkMonitorTrialConfig& t = settings.trial;
  if (t.p2p_report_peer_network_quality) {
    uint32_t local = 0;
    uint32_t peer = 0;
    if (network_quality_ == kQualityPoor || network_quality_ == kQualityBad) {
      const int32_t path = PathState();
      local = path == 1 ? 1 : 0;
      peer = path == 0 ? 1 : 0;
    }
    SampleInto(Window::kLocal, local, t.p2p_peer_network_alarm_threshold, settings);
    SampleInto(Window::kPeer, peer, t.p2p_peer_network_alarm_threshold, settings);
    return;
  }
  SampleInto(Window::kMedia, MediaState() == 1 ? 1 : 0, c.alarm_threshold, settings);
  SampleInto(Window::kConnection, ConnectionState() == 1 ? 1 : 0, c.alarm_threshold, settings);
}

void NetworkMeasurement::SampleInto(Window which, uint32_t value, uint32_t threshold,
                                    const Settings& settings) {
  std::unique_ptr<PoorSampleWindow>& window = windows_[static_cast<size_t>(which)];
  if (!window) window = std::make_unique<PoorSampleWindow>(settings.config.alarm_window);
  window->Push(value);
  AlarmPoorNetwork(which, threshold, settings);
}

void NetworkMeasurement::AlarmPoorNetwork(Window which, uint32_t threshold,
                                          const Settings& settings) {
  namespace code = measurement_code;
  const uint32_t sum = windows_[static_cast<size_t>(which)]->Sum();
  if (sum >= threshold) {
    int32_t alarm_code = code::kConnectionPoor;
    const char* key = "Connection_poor_rate";
    const char* line = "Alarm Poor Network , result : Connection";
    switch (which) {
      case Window::kConnection:
        break;
      case Window::kMedia:
        alarm_code = code::kMediaPoor;
        key = "Media_poor_rate";
        line = "Alarm Poor Network , result : Media";
        break;
      case Window::kLocal:
        alarm_code = code::kLocalNetworkPoor;
        key = "Local_network_poor_rate";
        line = "Poor Local Network , result : Media or Connection";
        break;
      case Window::kPeer:
        alarm_code = code::kPeerNetworkPoor;
        key = "Peer_network_poor_rate";
        line = "Poor Peer Network , result : Media or Connection";
        break;
    }
    VELA_LOG(WARNING) << line;
    Json::Value extra(Json::objectValue);
    extra[key] = std::to_string(sum) + "/" + std::to_string(settings.config.alarm_window);
    Emit(2, alarm_code, "continue_poor_network", CompactJson(extra));
  }
  if (settings.trial.enable_callme_network_event) {
    NotifyCallmeNetwork(which, sum, settings.trial.callme_alarm_threshold);
  }
}

void NetworkMeasurement::NotifyCallmeNetwork(Window which, uint32_t sum, uint32_t threshold) {
  if (which == Window::kConnection) callme_connection_poor_ = sum >= threshold ? 1 : 0;
  if (which == Window::kMedia) callme_media_poor_ = sum >= threshold ? 1 : 0;
  if (callme_connection_poor_ == 1 || callme_media_poor_ == 1) {
    if (callme_state_ != 1) {
      Emit(2, measurement_code::kCallmePoor, "callme_poor_network", "");
      callme_state_ = 1;
    }
  } else if (callme_state_ != 0) {
    Emit(2, measurement_code::kCallmeGood, "callme_good_network", "");
    callme_state_ = 0;
  }
}

// ---- Uplink TCP --------------------------------------------------------------------

void NetworkMeasurement::CheckUplinkTcp(const NetworkEventMembers& members) {
  const vela::media::NetworkMonitorConfig c = ReadSettings().config;
  if (!c.enable_notify_request_to_pause_uplink_tcp || !members.reported_bitrate ||
      !members.lossrate) {
    return;
  }
  const float allowance_f = static_cast<float>(c.uplink_tcp_base_bitrate) *
                            (static_cast<float>(*members.lossrate) / 100.0f + 1.0f);
  // Truncated toward zero; a huge loss rate (bad input) saturates instead of
  // overflowing the conversion.
  const uint64_t allowance = allowance_f >= 1.8e19f ? std::numeric_limits<uint64_t>::max()
                                                    : static_cast<uint64_t>(allowance_f);
  const uint64_t reported = *members.reported_bitrate;
  const uint64_t spare = reported > allowance ? reported - allowance : 0;

  if (spare < c.pause_uplink_tcp_max_bitrate && !uplink_tcp_paused_) {
    const int64_t now = clock_->CurrentNtpInMilliseconds();
    if (pause_uplink_tcp_since_ms_ == 0) {
      pause_uplink_tcp_since_ms_ = now;
    } else if (static_cast<uint64_t>(now - pause_uplink_tcp_since_ms_) > c.pause_uplink_tcp_min_ms) {
      uplink_tcp_paused_ = true;
      pause_uplink_tcp_since_ms_ = 0;
      VELA_LOG(INFO) << "notify to pause uplink tcp";
      Emit(1, measurement_code::kPauseUplinkTcp, "request to pause uplink tcp", "");
    }
  } else {
    pause_uplink_tcp_since_ms_ = 0;
  }

  if (spare > c.resume_uplink_tcp_min_bitrate && uplink_tcp_paused_) {
    const int64_t now = clock_->CurrentNtpInMilliseconds();
    if (resume_uplink_tcp_since_ms_ == 0) {
      resume_uplink_tcp_since_ms_ = now;
    } else if (static_cast<uint64_t>(now - resume_uplink_tcp_since_ms_) >
               c.resume_uplink_tcp_min_ms) {
      uplink_tcp_paused_ = false;
      resume_uplink_tcp_since_ms_ = 0;
      VELA_LOG(INFO) << "notify to resume uplink tcp";
      Emit(1, measurement_code::kResumeUplinkTcp, "request to resume uplink tcp", "");
    }
  } else {
    resume_uplink_tcp_since_ms_ = 0;
  }
}

}  // namespace zuv::base
