/*
 * A feedback's usable packets are turned into millisecond entries, grouped by send time in
 * InterArrival, and the differences between groups are fed to the trendline, whose state is copied
 * to state_ once per feedback. last_seen_ ties the calls together: it decides when Restart
 * replaces both helpers. The window size is fixed at construction and reaches each new trendline
 * through trials_.
 */
#include "media_engine/bbr/congestion_estimator.h"

#include <cmath>
#include <cstdio>

#include "media_engine/rtc_base/log.h"
#include "modules/congestion_controller/goog_cc/trendline_estimator.h"
#include "modules/remote_bitrate_estimator/inter_arrival.h"

namespace vela::media {

namespace {

constexpr char kWindowTrial[] = "WebRTC-BweWindowSizeInPackets";
constexpr size_t kDefaultWindow = 20;
constexpr int kAbsSendTimeFraction = 18;
constexpr int kInterArrivalShift = kAbsSendTimeFraction + 8;  // 26
// (5 << 26) / 1000 is 335544 ticks, and at 1000 / 2^26 ms per tick that is just under 5 ms.
constexpr uint32_t kGroupLengthTicks = (5 << kInterArrivalShift) / 1000;
constexpr double kTimestampToMs = 1000.0 / (1 << kInterArrivalShift);
constexpr webrtc::TimeDelta kStreamTimeout = webrtc::TimeDelta::Micros(2000000);

// Microseconds to milliseconds, 500 rounding up.
int64_t RoundedMs(int64_t us) { return static_cast<int64_t>(std::floor((us + 500) / 1000.0)); }

}  // namespace

size_t CongestionEstimator::ReadWindowSize(const webrtc::FieldTrialsView* trials) {
  const std::string value = trials ? trials->Lookup(kWindowTrial) : std::string();
  // A value that does not begin with "Enabled" selects the default without a warning, the empty
  // string included.
  if (value.find("Enabled") != 0) return kDefaultWindow;
  size_t window = 0;
  // "Enabled-1" parses but fails the range check and falls through, so it logs both warnings;
  // "Enabled-x" logs only the second.
  if (sscanf(value.c_str(), "Enabled-%zu", &window) == 1) {
    if (window > 1) return window;
    RTC_LOG(LS_WARNING) << "Window size must be greater than 1.";
  }
  RTC_LOG(LS_WARNING) << "Failed to parse parameters for BweWindowSizeInPackets experiment from field trial string. "
                         "Using default.";
  return kDefaultWindow;
}

CongestionEstimator::TrendlineTrials::TrendlineTrials(const webrtc::FieldTrialsView* base, size_t window)
    : base_(base), settings_("window_size:" + std::to_string(window)) {}

std::string CongestionEstimator::TrendlineTrials::Lookup(absl::string_view key) const {
  // The trendline would read the window trial itself: it gets the window
  // through its own settings only.
  if (key == webrtc::TrendlineEstimatorSettings::kKey) return settings_;
  if (key == kWindowTrial) return std::string();
  return base_ ? base_->Lookup(key) : std::string();
}

// Members are initialized in declaration order, so window_size_ must stay declared before trials_,
// which is built from it. inter_arrival_ stays null until Update meets its first usable entry.
CongestionEstimator::CongestionEstimator(const webrtc::FieldTrialsView* trials)
    : window_size_(ReadWindowSize(trials)), trials_(trials, window_size_) {
  RTC_LOG(LS_INFO) << "Using Trendline filter for delay change estimation with window size " << window_size_;
  trendline_ = std::make_unique<webrtc::TrendlineEstimator>(&trials_, nullptr);
}

CongestionEstimator::~CongestionEstimator() = default;

// state_ is left alone here; Update compares it with the new trendline's state at its end, so a
// return to normal is logged like any other change.
void CongestionEstimator::Restart() {
  inter_arrival_ = std::make_unique<webrtc::InterArrival>(kGroupLengthTicks, kTimestampToMs, true);
  trendline_ = std::make_unique<webrtc::TrendlineEstimator>(&trials_, nullptr);
}

std::vector<CongestionEstimator::Entry> CongestionEstimator::EntriesOf(const webrtc::TransportPacketsFeedback& f) {
  std::vector<Entry> entries;
  for (const webrtc::PacketResult& p : f.packet_feedbacks) {
    // Infinite times have no millisecond value, so lost packets and those with an unknown send
    // time are dropped before the conversion.
    if (!p.IsReceived() || p.receive_time.IsInfinite() || p.sent_packet.send_time.IsInfinite()) continue;
    entries.push_back({RoundedMs(p.receive_time.us()), RoundedMs(p.sent_packet.send_time.us()),
                       p.sent_packet.sequence_number, static_cast<size_t>(p.sent_packet.size.bytes())});
  }
  return entries;
}

void CongestionEstimator::OnTransportFeedback(const webrtc::TransportPacketsFeedback& feedback) {
  Update(EntriesOf(feedback), feedback.feedback_time);
}

void CongestionEstimator::Update(const std::vector<Entry>& entries, webrtc::Timestamp feedback_time) {
  if (entries.empty()) {
    RTC_LOG(LS_WARNING) << "Very late feedback received.";
    return;
  }
  bool used = false;
  for (const Entry& e : entries) {
    // Skipped before last_seen_ is touched: a feedback with nothing but negative send times
    // neither restarts the helpers nor counts as activity for the 2 s timeout.
    if (e.send_ms < 0) continue;
    used = true;
    // The infinity checks come before the subtraction, which needs finite times. The first usable
    // entry ever restarts because last_seen_ is minus infinity. With a finite feedback time, later
    // entries of the same feedback see a gap of 0 and do not restart again.
    if (last_seen_.IsInfinite() || feedback_time.IsInfinite() || feedback_time - last_seen_ > kStreamTimeout ||
        !inter_arrival_) {
      Restart();
    }
    last_seen_ = feedback_time;
    // Seconds with 18 fraction bits, cut to 24 bits, wrap every 64 s. The shift by 8 moves them to
    // the top of the 32-bit value, so both wrap together: a send time of 1000 ms gives 262144,
    // then 2^26 ticks, which is one second.
    const uint32_t send_time_24bits =
        static_cast<uint32_t>(((static_cast<uint64_t>(e.send_ms) << kAbsSendTimeFraction) + 500) / 1000) & 0x00FFFFFF;
    const uint32_t timestamp = send_time_24bits << 8;
    uint32_t timestamp_delta = 0;
    int64_t arrival_delta_ms = 0;
    int size_delta = 0;
    // Deltas come out only when a packet completes a group comparison, so the trendline is updated
    // per group and not per packet.
    if (inter_arrival_->ComputeDeltas(timestamp, e.arrival_ms, feedback_time.ms(), e.payload_size, &timestamp_delta,
                                      &arrival_delta_ms, &size_delta)) {
      trendline_->Update(static_cast<double>(arrival_delta_ms), timestamp_delta * kTimestampToMs, e.send_ms,
                         e.arrival_ms, e.payload_size, true);
    }
  }
  if (!used) return;
  const int32_t state = static_cast<int32_t>(trendline_->State());
  if (state != state_) {
    RTC_LOG(LS_INFO) << "[bbr] BandwidthUsage updated: curr=" << state << ", last=" << state_;
    state_ = state;
  }
}

}  // namespace vela::media
