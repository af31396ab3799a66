// NetworkMeasurement: the network view of a call, built from the media
// engine's statistics items. It keeps one MeasurementChannel per peer
// connection or transport that its owner registers, follows their ICE state,
// losses and round-trip times, the network type and ICE fail-over, and the
// per-stream audio loss; from that it derives the overall, uplink and downlink
// quality, the high-loss state, poor-network alarms over one-second samples,
// the "callme" states and the requests to pause and resume uplink TCP. Every
// conclusion leaves as a StatsItem of module "network_status" through the
// subclass's OnMvxEvent (which forwards it to the observer); the network type
// (22006 "select_network") goes to the observer directly.
//
// Abstract: a subclass (the conference or the peer-to-peer measurement)
// decides which items reach OnNetworkEvent and OnStreamEvent. The creator
// makes it under a shared pointer and calls SetWeakThis at once; sampling
// does not run without it.
//
// Threads: everything runs on the SDK thread "zuv-sdk-main" and nothing is
// locked. StartSampleNetwork and StopSampleNetwork check the thread (fatal,
// "base::sdk_thread::IsCurrent()"); the sampling task runs on the SDK thread's
// routine thread.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "absl/functional/any_invocable.h"
#include "media_engine/rtc_base/location.h"

namespace Json {
class CharReader;
class Value;
}  // namespace Json
namespace vela::media {
class MvxConfig;
struct NetworkMonitorConfig;
struct NetworkMonitorTrialConfig;
struct StatsItem;
class StatsEventObserver;
}  // namespace vela::media
namespace webrtc {
class Clock;
}  // namespace webrtc

namespace zuv::base {

// Receives the measurement's results (the conference or peer-to-peer client).
using MvxEventObserver = vela::media::StatsEventObserver;

enum class NetworkType : int32_t { kUnknown = 0, kWifi = 1, kCellular = 2 };
// "Unknown", "Wifi", "Cellular".
const char* NetworkTypeText(NetworkType type);

// Quality levels of channels and of the whole call.
inline constexpr int32_t kQualityGood = 0;
inline constexpr int32_t kQualityPoor = 1;
inline constexpr int32_t kQualityBad = 2;  // no usable connection
inline constexpr int32_t kQualityUnknown = 3;

// Codes the measurement reads and raises.
namespace measurement_code {
inline constexpr int32_t kIceConnectionFailed = 14001;
inline constexpr int32_t kIceSelected = 14004;
inline constexpr int32_t kIceReceiving = 14005;
inline constexpr int32_t kIceWritable = 14006;
inline constexpr int32_t kIceStats = 14007;
inline constexpr int32_t kFailOverStart = 14016;
inline constexpr int32_t kFailOverFailed = 14017;
inline constexpr int32_t kFailOverSuccess = 14018;
inline constexpr int32_t kFailOverStatus = 14019;
inline constexpr int32_t kNeteqLoss = 18008;
inline constexpr int32_t kNeteqLoss2 = 18010;
inline constexpr int32_t kTransportLoss = 18022;
inline constexpr int32_t kTransportLoss2 = 18023;
inline constexpr int32_t kBweLossRtt = 18024;
inline constexpr int32_t kBweLossRtt2 = 18025;
inline constexpr int32_t kTurnPortStats = 18026;
inline constexpr int32_t kTurnPortStats2 = 18027;
inline constexpr int32_t kBweStats = 20001;
inline constexpr int32_t kGoodNetwork = 22003;
inline constexpr int32_t kPoorNetwork = 22004;
inline constexpr int32_t kBadNetwork = 22005;
inline constexpr int32_t kSelectNetwork = 22006;
inline constexpr int32_t kConnectionPoor = 22007;
inline constexpr int32_t kMediaPoor = 22008;
inline constexpr int32_t kHighLossBegin = 22014;
inline constexpr int32_t kHighLossEnd = 22015;
inline constexpr int32_t kPauseUplinkTcp = 22017;
inline constexpr int32_t kResumeUplinkTcp = 22018;
inline constexpr int32_t kUpDownQuality = 22021;
inline constexpr int32_t kUpQuality = 22022;
inline constexpr int32_t kPeerNetworkPoor = 22023;
inline constexpr int32_t kLocalNetworkPoor = 22024;
inline constexpr int32_t kCallmePoor = 22025;
inline constexpr int32_t kCallmeGood = 22026;
}  // namespace measurement_code

// One registered channel. Shared by the measurement's map and whoever looked
// it up; fields are written by the measurement on the SDK thread.
struct MeasurementChannel {
  explicit MeasurementChannel(bool is_uplink) : is_uplink(is_uplink) {}

  bool HasStream(const std::string& stream_id) const { return streams.count(stream_id) > 0; }
  std::string GetName() const { return name; }
  void SetName(std::string text) { name = std::move(text); }

  const bool is_uplink;  // sends the local user's media
  std::string name;      // the conference measurement keeps the session id here
  std::set<std::string> streams;
  bool connected = true;
  bool receiving = true;
  bool writable = true;
  NetworkType network_type = NetworkType::kUnknown;
  std::string network_key;
  std::array<uint32_t, 2> nack_rates{0, 0};
  uint32_t neteq_loss_rate = 0;
  uint32_t ice_loss_rate = 0;
  uint32_t ice_rtt_ms = 0;
  uint32_t transport_loss_rate = 0;
  uint32_t bwe_loss_rate = 0;
  uint32_t bwe_rtt_ms = 0;
  std::map<std::string, int32_t> rtt_by_network_key;
  std::map<std::string, int32_t> loss_by_network_key;
  int32_t fail_over_state = 0;  // 0 none, 1 started, 2 failed, 3 succeeded
};

// Recent audio loss per stream: at most `max_entries` streams, samples older
// than `window_ms` no longer count.
class WeakStreamTracker {
 public:
  WeakStreamTracker(uint32_t max_entries, uint32_t window_ms)
      : max_entries_(max_entries), window_ms_(window_ms) {}

  // Makes room first (the entry updated longest ago goes, the first in key
  // order among equal times), also when `index` is already present, then
  // stores the loss at `now_ms`.
  void Update(const std::string& index, uint32_t loss_rate, int64_t now_ms);
  // Drops the entries `window_ms` old or older; the largest loss of the rest, 0 without any.
  uint32_t MaxLoss(int64_t now_ms);

  size_t size() const { return entries_.size(); }
  bool Has(const std::string& index) const { return entries_.count(index) > 0; }

 private:
  struct Entry {
    uint32_t loss_rate = 0;
    int64_t updated_ms = 0;
  };
  std::map<std::string, Entry> entries_;
  const uint32_t max_entries_;
  const uint32_t window_ms_;
};

// The last `capacity` one-second samples (1 poor, 0 not), oldest first.
class PoorSampleWindow {
 public:
  explicit PoorSampleWindow(uint32_t capacity) : capacity_(capacity) {}
  void Push(uint32_t value);
  uint32_t Sum() const { return sum_; }
  size_t size() const { return samples_.size(); }
  uint32_t capacity() const { return capacity_; }

 private:
  const uint32_t capacity_;
  std::deque<uint32_t> samples_;
  uint32_t sum_ = 0;
};

// What a measurement takes from its surroundings besides the configuration.
// Tests put manual clocks and a manual poster here; the defaults are those of
// the running SDK.
struct MeasurementEnvironment {
  // Real-time clock whose NTP milliseconds time the uplink TCP requests;
  // webrtc::Clock::GetRealTimeClock() when null.
  webrtc::Clock* clock = nullptr;
  // Monotonic milliseconds of the stream-loss ages and the quality report
  // interval; rtc::TimeMillis when empty.
  std::function<int64_t()> now_ms;
  // Runs the task after `delay_ms`, and again after the same delay while it
  // returns false; SdkThread::PostDelayedFunction when empty.
  std::function<void(const rtc::Location&, absl::AnyInvocable<bool()>, int delay_ms)> post_repeating;
  int sample_period_ms = 1000;
};

// The members of an event's JSON that the bookkeeping reads, after their type
// check. Unsigned members take non-negative numbers (reals truncated); signed
// ones any number in range; a member of another type rejects the event.
struct NetworkEventMembers {
  std::optional<double> rr;
  std::optional<int32_t> rtt;            // signed reads (14007, 18026, 18027)
  std::optional<uint32_t> rtt_unsigned;  // 18024, 18025
  std::optional<uint32_t> loss_rate;
  std::optional<std::string> network_key;
  std::optional<std::string> network;
  std::optional<bool> available;  // "avilable"
  std::optional<bool> writable;
  std::optional<bool> receiving;
  std::optional<uint32_t> reported_bitrate;
  std::optional<uint32_t> lossrate;
};

class NetworkMeasurement {
 public:
  enum class Window { kConnection = 0, kMedia = 1, kLocal = 2, kPeer = 3 };

  explicit NetworkMeasurement(std::shared_ptr<vela::media::MvxConfig> config,
                              MeasurementEnvironment environment = {});
  virtual ~NetworkMeasurement();
  NetworkMeasurement(const NetworkMeasurement&) = delete;
  NetworkMeasurement& operator=(const NetworkMeasurement&) = delete;

  // The one entry for items: the owner's statistics items and the
  // measurement's own results.
  virtual void OnMvxEvent(const vela::media::StatsItem& event) = 0;

  void SetObserver(MvxEventObserver* observer) { observer_ = observer; }
  // The creator's weak reference to this object, right after creating it.
  void SetWeakThis(std::weak_ptr<NetworkMeasurement> weak) { weak_this_ = std::move(weak); }

  // ---- Channels ----------------------------------------------------------
  // An existing channel stays as it is, its flag too.
  void AddChannel(const std::string& channel_id, bool is_uplink);
  // Unknown channels: warning "NetworkMeasurement channel not found:".
  void AddStreamToChannel(const std::string& channel_id, const std::string& stream_id);
  void RemoveChannel(const std::string& channel_id);
  std::shared_ptr<MeasurementChannel> FindChannel(const std::string& channel_id) const;
  // The first channel, in identifier order, that holds `stream_id`; empty without one.
  std::shared_ptr<MeasurementChannel> FindChannelOfStream(const std::string& stream_id) const;
  const std::map<std::string, std::shared_ptr<MeasurementChannel>>& channels() const {
    return channels_;
  }

  // ---- Sampling ------------------------------------------------------------
  // SDK thread only. One tick per sample period while started; a stop and a
  // start within one period leave one chain of ticks (the older one ends at
  // its next run).
  void StartSampleNetwork();
  void StopSampleNetwork();
  bool sampling() const { return sampling_.load(); }

  // ---- Intake ----------------------------------------------------------------
  // The bookkeeping of one network event on `channel` (may be empty), then
  // the quality checks, the uplink TCP step and the fail-over status. Events
  // whose extra is not a JSON object, or whose members have the wrong type,
  // are dropped.
  void OnNetworkEvent(const vela::media::StatsItem& event,
                      const std::shared_ptr<MeasurementChannel>& channel);
  // The same with the extra already parsed into `json` (an object).
  void OnNetworkEvent(const vela::media::StatsItem& event,
                      const std::shared_ptr<MeasurementChannel>& channel, const Json::Value& json);
  // Per-stream audio loss, then the quality checks.
  void OnStreamEvent(const vela::media::StatsItem& event);

  static bool IsQualityEvent(const vela::media::StatsItem& event);
  static bool IsStreamLossEvent(const vela::media::StatsItem& event);
  // Reads the members that `code` uses; false when one has the wrong type.
  static bool ReadEventMembers(int32_t code, const Json::Value& json, NetworkEventMembers* out);
  // Parses `text` as a JSON object; false otherwise (also past the depth limit).
  bool ParseExtra(const std::string& text, Json::Value* out);
  // "index" as text (a string or an integer); empty when absent or of another type.
  static std::optional<std::string> ReadIndex(const Json::Value& json);
  // The JSON library's compact text of `value`, without a trailing line feed.
  static std::string CompactJson(const Json::Value& value);

  // ---- Evaluation --------------------------------------------------------
  void CheckNetworkQuality();
  void CheckHighLossRate();
  void CheckNetworkType();
  void Sample();
  int32_t ChannelQuality(const std::shared_ptr<MeasurementChannel>& channel) const;
  bool IsMediaHealthy(const MeasurementChannel& channel) const;
  int32_t MediaState() const;
  int32_t ConnectionState() const;
  int32_t PathQuality(const MeasurementChannel& channel) const;
  int32_t PathState() const;

  // ---- State -------------------------------------------------------------
  int32_t network_quality() const { return network_quality_; }
  int32_t up_quality() const { return up_quality_; }
  int32_t down_quality() const { return down_quality_; }
  NetworkType network_type() const { return network_type_; }
  bool high_loss_rate() const { return high_loss_rate_; }
  bool uplink_tcp_paused() const { return uplink_tcp_paused_; }
  uint32_t weak_stream_loss_rate() const { return weak_stream_loss_rate_; }
  int32_t participant_count() const { return participant_count_; }
  int32_t callme_state() const { return callme_state_; }
  const PoorSampleWindow* window(Window which) const {
    return windows_[static_cast<size_t>(which)].get();
  }

 protected:
  MvxEventObserver* observer() const { return observer_; }
  std::shared_ptr<vela::media::MvxConfig> Config() const;
  int64_t NowMs() const;

  // Subclasses count the participants they track.
  int32_t participant_count_ = 0;
  // The last reported overall quality; 3 until the first check.
  int32_t network_quality_ = kQualityUnknown;

 private:
  struct Settings;
  Settings ReadSettings() const;

  void ApplyMembers(int32_t code, const NetworkEventMembers& members, MeasurementChannel* channel);
  void OnIceFailOverEvent(const vela::media::StatsItem& event, MeasurementChannel* channel);
  void CheckUplinkTcp(const NetworkEventMembers& members);
  bool IsMediaHealthy(const MeasurementChannel& channel, const Settings& settings) const;
  int32_t ChannelQuality(const MeasurementChannel* channel, const Settings& settings) const;
  void NotifyNetworkQuality(int32_t level, const Settings& settings);
  void NotifyUpDownQuality(int32_t up, int32_t down);
  void SampleInto(Window which, uint32_t value, uint32_t threshold, const Settings& settings);
  void AlarmPoorNetwork(Window which, uint32_t threshold, const Settings& settings);
  void NotifyCallmeNetwork(Window which, uint32_t sum, uint32_t threshold);
  void Emit(int32_t type, int32_t code, const std::string& name, const std::string& extra);
  // One run of the sampling task of `generation`; true when the chain ends.
  bool SampleTick(uint64_t generation);

  std::map<std::string, std::shared_ptr<MeasurementChannel>> channels_;
  MvxEventObserver* observer_ = nullptr;
  const MeasurementEnvironment environment_;
  webrtc::Clock* const clock_;
  bool enable_vpn_ = false;
  bool high_loss_rate_ = false;
  bool uplink_tcp_paused_ = false;
  int64_t resume_uplink_tcp_since_ms_ = 0;
  int64_t pause_uplink_tcp_since_ms_ = 0;
  NetworkType network_type_ = NetworkType::kUnknown;
  int32_t up_quality_ = kQualityUnknown;
  int32_t down_quality_ = kQualityUnknown;
  int32_t callme_connection_poor_ = 3;
  int32_t callme_media_poor_ = 3;
  int32_t callme_state_ = 3;
  std::atomic<bool> sampling_{false};
  // Bumped by every start: ticks of an earlier chain find it changed and end.
  std::atomic<uint64_t> sampling_generation_{0};
  std::array<std::unique_ptr<PoorSampleWindow>, 4> windows_;
  std::weak_ptr<NetworkMeasurement> weak_this_;
  std::unique_ptr<WeakStreamTracker> weak_stream_tracker_;
  int64_t last_up_quality_report_ms_ = 0;
  uint32_t weak_stream_loss_rate_ = 0;
  std::shared_ptr<vela::media::MvxConfig> mvx_config_;
};

}  // namespace zuv::base
