/*
 * Turns the JSON text of statistics items into typed optional values, stores them on the channel
 * concerned or in the per-stream loss tracker, and then starts the checks that judge the network.
 * Both intake paths, OnNetworkEvent and OnStreamEvent, parse and type-check an item before they
 * store anything from it, and run the checks last so that these see the new values. The network
 * type and the fail-over status are different: they are aggregates over the whole channel map,
 * reported when the combined picture changes and not once per channel. Sampling runs beside this
 * as a repeating task, steered by a running flag and a generation number. The channel map, the
 * tracker and the cached results are shared by all these paths without a lock.
 */
#include "sdk/base/measurement/network_measurement.h"

#include <string.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <json/reader.h>
#include <json/value.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/measurement/network_measurement_internal.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "system_wrappers/include/clock.h"


namespace zuv::base {

using vela::media::StatsItem;
namespace code = measurement_code;

const char* NetworkTypeText(NetworkType type) {
  switch (type) {
    case NetworkType::kWifi:
      return "Wifi";
    case NetworkType::kCellular:
      return "Cellular";
    case NetworkType::kUnknown:
      // Breaks out to the common return, so a value outside the enumeration also reads "Unknown".
      // With no default label, a compiler can warn when a new enumerator is left out here.
      break;
  }
  return "Unknown";
}

// ---- WeakStreamTracker, PoorSampleWindow ------------------------------------

void WeakStreamTracker::Update(const std::string& index, uint32_t loss_rate, int64_t now_ms) {
  // Evicts by age alone: entries of the current millisecond go as well, so a
  // burst of new streams within one millisecond never waits for the clock.
  while (!entries_.empty() && entries_.size() >= max_entries_) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // The strict comparison keeps the earlier key when two entries have the same time, which
      // makes the choice of the evicted entry predictable.
      if (it->second.updated_ms < oldest->second.updated_ms) oldest = it;
    }
    entries_.erase(oldest);
  }
  entries_[index] = Entry{loss_rate, now_ms};
}

uint32_t WeakStreamTracker::MaxLoss(int64_t now_ms) {
  uint32_t max_loss = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly as old as the window is already out. With a window of 5000 ms, an entry of
    // time 1000 still counts at 5999 and is erased at 6000.
    if (now_ms - it->second.updated_ms >= static_cast<int64_t>(window_ms_)) {
      // erase returns the next iterator; the erased one must not be advanced, hence the continue
      // past the increment below.
      it = entries_.erase(it);
      continue;
    }
    max_loss = std::max(max_loss, it->second.loss_rate);
    ++it;
  }
  return max_loss;
}

// Keeps the sum in step with the samples, so Sum() needs no loop. With capacity 3 and samples 1,
// 0, 1 the sum is 2; pushing another 1 makes it 3, then the oldest 1 leaves and it is 2 again.
// With capacity 0 the new value is removed at once and the sum stays 0.
void PoorSampleWindow::Push(uint32_t value) {
  samples_.push_back(value);
  sum_ += value;
  while (samples_.size() > capacity_) {
    sum_ -= samples_.front();
    samples_.pop_front();
  }
}

// ---- Construction, channels -------------------------------------------------

NetworkMeasurement::NetworkMeasurement(std::shared_ptr<vela::media::MvxConfig> config,
                                       MeasurementEnvironment environment)
    : environment_(std::move(environment)),
      clock_(environment_.clock ? environment_.clock : webrtc::Clock::GetRealTimeClock()),
      mvx_config_(std::move(config)) {}

NetworkMeasurement::~NetworkMeasurement() = default;

std::shared_ptr<vela::media::MvxConfig> NetworkMeasurement::Config() const {
  // The process-wide object when none was given (read without the error
  // line GetMvxConfig(empty) writes, which would come once per event).
  return mvx_config_ ? mvx_config_ : vela::media::GetMvxConfig();
}

// Takes the monitor configuration and its trial part within a single WithLock call, so that both
// belong to the same moment.
NetworkMeasurement::Settings NetworkMeasurement::ReadSettings() const {
  return Config()->WithLock([](const vela::media::MvxConfig& c) {
    return Settings{c.network_quality_monitor_config_, c.network_quality_monitor_trial_config_};
  });
}

int64_t NetworkMeasurement::NowMs() const {
  return environment_.now_ms ? environment_.now_ms() : rtc::TimeMillis();
}

// A new channel starts as connected, receiving and writable, with network type Unknown, until
// events say otherwise. The aggregate type is not recomputed here; at the next check the new
// channel counts with its Unknown type.
void NetworkMeasurement::AddChannel(const std::string& channel_id, bool is_uplink) {
  if (channels_.count(channel_id)) return;
  channels_.emplace(channel_id, std::make_shared<MeasurementChannel>(is_uplink));
}

void NetworkMeasurement::AddStreamToChannel(const std::string& channel_id,
                                            const std::string& stream_id) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) {
    VELA_LOG(WARNING) << "NetworkMeasurement channel not found:" << MeasurementLogText(channel_id);
    return;
  }
  it->second->streams.insert(stream_id);
}

void NetworkMeasurement::RemoveChannel(const std::string& channel_id) {
  auto it = channels_.find(channel_id);
  if (it == channels_.end()) {
    VELA_LOG(WARNING) << "NetworkMeasurement channel not found:" << MeasurementLogText(channel_id);
    return;
  }
  // Drops the map's reference; a caller that got the channel from a lookup keeps a valid object
  // that no longer takes part in the aggregates.
  channels_.erase(it);
  // The removed channel may have decided the aggregate type. If a Cellular channel goes and one on
  // Wifi remains, the type changes to Wifi here, without waiting for another event.
  CheckNetworkType();
}

std::shared_ptr<MeasurementChannel> NetworkMeasurement::FindChannel(
    const std::string& channel_id) const {
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<MeasurementChannel> NetworkMeasurement::FindChannelOfStream(
    const std::string& stream_id) const {
  for (const auto& [id, channel] : channels_) {
    if (channel->HasStream(stream_id)) return channel;
  }
  return nullptr;
}

// ---- Sampling ----------------------------------------------------------------

void NetworkMeasurement::StartSampleNetwork() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__, "NetworkMeasurement::StartSampleNetwork");
  bool expected = false;
  // A start while already sampling ends here, so it neither posts a second task nor changes the
  // generation of the running one.
  if (!sampling_.compare_exchange_strong(expected, true)) return;
  // fetch_add returns the previous value, so adding 1 gives the number this start has just stored.
  // The task carries it to recognise later whether it still belongs to the latest start.
  const uint64_t generation = sampling_generation_.fetch_add(1) + 1;
  // The task holds a weak reference, so a queued tick does not keep the measurement alive. When
  // the object is gone, or SetWeakThis was not called, lock() yields nothing and the task returns
  // true, which ends the repetition.
  std::weak_ptr<NetworkMeasurement> weak = weak_this_;
  absl::AnyInvocable<bool()> task = [weak, generation] {
    std::shared_ptr<NetworkMeasurement> self = weak.lock();
    return self ? self->SampleTick(generation) : true;
  };
  const rtc::Location from = RTC_FROM_HERE;
  if (environment_.post_repeating) {
    environment_.post_repeating(from, std::move(task), environment_.sample_period_ms);
  } else {
    SdkThread::PostDelayedFunction(from, std::move(task), environment_.sample_period_ms);
  }
}

void NetworkMeasurement::StopSampleNetwork() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  rtc::TraceLogger trace(__FILE__, __LINE__, "NetworkMeasurement::StopSampleNetwork");
  bool expected = true;
  // Clears the flag and leaves the queued task alone; that task finds the flag down at its next
  // run and ends itself. A stop while not sampling changes nothing.
  sampling_.compare_exchange_strong(expected, false);
}

// The flag alone cannot tell chains apart. After start (generation 1), stop and start (generation
// 2) within one period, the flag is up again when the first task runs; its 1 no longer matches 2,
// so it ends and just one chain goes on sampling.
bool NetworkMeasurement::SampleTick(uint64_t generation) {
  // A chain left over from before a stop and a new start ends unrun: the
  // new start runs a chain of its own.
  if (sampling_generation_.load() != generation) return true;
  if (sampling_.load()) Sample();
  // The flag is read again after Sample(), so a stop made during the sample ends the chain now and
  // not one period later.
  return !sampling_.load();
}

// ---- Intake ------------------------------------------------------------------

bool NetworkMeasurement::IsQualityEvent(const StatsItem& event) {
  // Lists the codes whose values can change the quality verdict. The bandwidth statistics and
  // fail-over codes are absent on purpose of the flow in OnNetworkEvent: they lead to the uplink
  // TCP step and the fail-over status instead.
  switch (event.code) {
    case code::kIceConnectionFailed:
    case code::kIceSelected:
    case code::kIceReceiving:
    case code::kIceWritable:
    case code::kIceStats:
    case code::kNeteqLoss:
    case code::kNeteqLoss2:
    case code::kTransportLoss:
    case code::kTransportLoss2:
    case code::kBweLossRtt:
    case code::kBweLossRtt2:
    case code::kTurnPortStats:
    case code::kTurnPortStats2:
      return true;
    default:
      return false;
  }
}

bool NetworkMeasurement::IsStreamLossEvent(const StatsItem& event) {
  return event.code == code::kNeteqLoss || event.code == code::kNeteqLoss2;
}

bool NetworkMeasurement::ParseExtra(const std::string& text, Json::Value* out) {
  // Valid JSON that is not an object, such as an array or a number, is refused too, because the
  // readers look members up by name.
  return vela::base::ReadJsonText(text, out) && out->isObject();
}

// Member reads that never throw: the JSON library throws when a negative
// number is read unsigned, a text is read as a number, or a number does not
// fit. A member of the wrong type marks the whole event as mistyped.
class MeasurementMemberReader {
 public:
  explicit MeasurementMemberReader(const Json::Value& object) : object_(object) {}

  bool mistyped() const { return mistyped_; }

  void Unsigned(const char* key, std::optional<uint32_t>* out) { Integer(key, out); }
  void Signed(const char* key, std::optional<int32_t>* out) { Integer(key, out); }

  void Real(const char* key, std::optional<double>* out) {
    const Json::Value* v = Find(key);
    if (!v) return;
    // The type is compared explicitly because the library's asDouble would also turn a boolean
    // into 0 or 1.
    if (v->type() == Json::intValue || v->type() == Json::uintValue ||
        v->type() == Json::realValue) {
      *out = v->asDouble();
    } else {
      mistyped_ = true;
    }
  }

  void Text(const char* key, std::optional<std::string>* out) {
    const Json::Value* v = Find(key);
    if (!v) return;
    if (v->isString()) {
      *out = v->asString();
    } else {
      mistyped_ = true;
    }
  }

  void Bool(const char* key, std::optional<bool>* out) {
    const Json::Value* v = Find(key);
    if (!v) return;
    if (v->isBool()) {
      *out = v->asBool();
    } else {
      mistyped_ = true;
    }
  }

 private:
  // A number that fits T, whichever way the JSON library stored it.
  template <typename T>
  void Integer(const char* key, std::optional<T>* out) {
    const Json::Value* v = Find(key);
    if (!v) return;
    constexpr T kMin = std::numeric_limits<T>::min();
    constexpr T kMax = std::numeric_limits<T>::max();
    switch (v->type()) {
      case Json::intValue:
        // Comparing as 64-bit signed values works for both target types: -1 read as uint32_t is
        // below 0 and falls through to the mistyped mark, while the same -1 read as int32_t is
        // accepted.
        if (v->asInt64() >= int64_t{kMin} && v->asInt64() <= int64_t{kMax}) {
          *out = static_cast<T>(v->asInt64());
          return;
        }
        break;
      case Json::uintValue:
        // A value stored as unsigned cannot be below the minimum, so the upper bound is enough.
        // 5000000000 exceeds both 32-bit maxima and is refused, not wrapped.
        if (v->asUInt64() <= uint64_t{kMax}) {
          *out = static_cast<T>(v->asUInt64());
          return;
        }
        break;
      case Json::realValue:
        // The range is checked before the cast because converting an out-of-range double to an
        // integer is undefined. NaN fails both comparisons and is refused as well. 12.9 becomes
        // 12, but -0.5 read as unsigned is refused, since the check comes before the truncation.
        if (v->asDouble() >= double{kMin} && v->asDouble() <= double{kMax}) {
          *out = static_cast<T>(v->asDouble());
          return;
        }
        break;
      default:
        break;
    }
    // Reached by a wrong type and by a number that does not fit alike. The mark is never cleared,
    // so one check after the last read covers all reads of this reader.
    mistyped_ = true;
  }

  // An absent member gives a null pointer and leaves the output empty without marking the event. A
  // member present with the value null gives a pointer to that value and counts as mistyped.
  const Json::Value* Find(const char* key) const { return object_.find(key, key + strlen(key)); }

  // A reference, not a copy: the parsed object must outlive the reader.
  const Json::Value& object_;
  bool mistyped_ = false;
};

bool NetworkMeasurement::ReadEventMembers(int32_t event_code, const Json::Value& json,
                                          NetworkEventMembers* out) {
  if (!json.isObject()) return false;
  MeasurementMemberReader r(json);
  switch (event_code) {
    case code::kTurnPortStats:
    case code::kTurnPortStats2:
      // The round-trip time is read as signed here, so a negative one passes and is raised to 0 in
      // ApplyMembers. The bandwidth estimate's round-trip time below is read as unsigned, where a
      // negative one rejects the whole event.
      r.Real("rr", &out->rr);
      r.Signed("rtt", &out->rtt);
      r.Text("network_key", &out->network_key);
      break;
    case code::kNeteqLoss:
    case code::kNeteqLoss2:
    case code::kTransportLoss:
    case code::kTransportLoss2:
      r.Unsigned("loss_rate", &out->loss_rate);
      break;
    case code::kBweLossRtt:
    case code::kBweLossRtt2:
      r.Unsigned("loss_rate", &out->loss_rate);
      r.Unsigned("rtt", &out->rtt_unsigned);
      break;
    case code::kIceStats:
      r.Real("rr", &out->rr);
      r.Signed("rtt", &out->rtt);
      break;
    case code::kIceReceiving:
    case code::kIceWritable:
      r.Bool("avilable", &out->available);
      break;
    case code::kIceSelected:
      r.Bool("writable", &out->writable);
      r.Bool("receiving", &out->receiving);
      r.Text("network", &out->network);
      r.Text("network_key", &out->network_key);
      break;
    case code::kBweStats:
      r.Unsigned("reported_bitrate", &out->reported_bitrate);
      r.Unsigned("lossrate", &out->lossrate);
      break;
    // Codes that need no members, such as a failed ICE connection or a fail-over, pass with
    // everything left empty.
    default:
      break;
  }
  return !r.mistyped();
}

std::optional<std::string> NetworkMeasurement::ReadIndex(const Json::Value& json) {
  if (!json.isObject()) return std::nullopt;
  static constexpr char kIndex[] = "index";
  // The end pointer excludes the terminating zero that sizeof counts.
  const Json::Value* v = json.find(kIndex, kIndex + sizeof(kIndex) - 1);
  if (!v) return std::nullopt;
  if (v->isString()) return v->asString();
  // An integer becomes its decimal text, so index 3 and index "3" name the same stream in the
  // tracker. Reals and booleans are refused although the library could turn them into text.
  if (v->type() == Json::intValue || v->type() == Json::uintValue) return v->asString();
  return std::nullopt;
}

// (1 - rr) x 100 truncated, kept within 0..100: a receive ratio outside 0..1
// (bad input) must not turn into an out-of-range conversion.
static int32_t MeasurementLossFromRatio(double rr) {
  // A ratio of 0.875 gives 12.5 and returns 12; a ratio of 1.5 gives -50 and returns 0; a ratio of
  // -1 gives 200 and returns 100.
  double loss = (1.0 - rr) * 100.0;
  // Written as a negated comparison so that NaN, for which every ordering test is false, also ends
  // up as 0.
  if (!(loss > 0)) return 0;
  if (loss > 100) return 100;
  return static_cast<int32_t>(loss);
}

void NetworkMeasurement::OnNetworkEvent(const StatsItem& event,
                                        const std::shared_ptr<MeasurementChannel>& channel) {
  Json::Value json;
  if (!ParseExtra(event.extra, &json)) return;
  OnNetworkEvent(event, channel, json);
}

void NetworkMeasurement::OnNetworkEvent(const StatsItem& event,
                                        const std::shared_ptr<MeasurementChannel>& channel,
                                        const Json::Value& json) {
  NetworkEventMembers members;
  // Reads all members before any is applied: one mistyped member leaves the channel exactly as it
  // was, and no check runs for the event.
  if (!ReadEventMembers(event.code, json, &members)) {
    VELA_LOG(WARNING) << "NetworkMeasurement drops event " << event.code
                      << " with a mistyped member: " << MeasurementLogText(event.extra);
    return;
  }
  // Without a channel nothing is stored, yet the quality checks and the uplink TCP step below
  // still run.
  if (channel) ApplyMembers(event.code, members, channel.get());

  if (IsQualityEvent(event)) {
    VELA_LOG(INFO) << "before CheckNetworkQuality, motivate by event: " << event.code << " "
                   << MeasurementLogText(event.extra) << " " << MeasurementLogText(event.name);
    CheckNetworkQuality();
    CheckHighLossRate();
  }
  if (event.code == code::kBweStats) CheckUplinkTcp(members);
  if (event.code == code::kFailOverStart || event.code == code::kFailOverFailed ||
      event.code == code::kFailOverSuccess) {
    OnIceFailOverEvent(event, channel.get());
  }
}

void NetworkMeasurement::ApplyMembers(int32_t event_code, const NetworkEventMembers& m,
                                      MeasurementChannel* channel) {
  switch (event_code) {
    case code::kIceConnectionFailed:
      channel->connected = false;
      break;
    case code::kTurnPortStats:
    case code::kTurnPortStats2:
      // Ratio and round-trip time are filed under the network key, each on its own: an event with
      // just one of them updates one map and keeps the older value in the other. Without a key
      // there is nowhere to file them.
      if (m.rr && m.network_key) {
        channel->loss_by_network_key[*m.network_key] = MeasurementLossFromRatio(*m.rr);
      }
      if (m.rtt && m.network_key) {
        channel->rtt_by_network_key[*m.network_key] = std::max(*m.rtt, 0);
      }
      break;
    case code::kNeteqLoss:
    case code::kNeteqLoss2:
      if (m.loss_rate) channel->neteq_loss_rate = *m.loss_rate;
      break;
    case code::kBweLossRtt:
    case code::kBweLossRtt2:
      if (m.loss_rate) channel->bwe_loss_rate = *m.loss_rate;
      if (m.rtt_unsigned) channel->bwe_rtt_ms = *m.rtt_unsigned;
      break;
    case code::kTransportLoss:
    case code::kTransportLoss2:
      if (m.loss_rate) channel->transport_loss_rate = *m.loss_rate;
      break;
    case code::kIceStats:
      if (m.rr) channel->ice_loss_rate = static_cast<uint32_t>(MeasurementLossFromRatio(*m.rr));
      if (m.rtt) channel->ice_rtt_ms = static_cast<uint32_t>(std::max(*m.rtt, 0));
      break;
    case code::kIceReceiving:
      // The receiving state of an uplink channel is not taken over, here or on selection, so these
      // events cannot make a channel that sends look broken for want of incoming data.
      if (m.available && !channel->is_uplink) channel->receiving = *m.available;
      break;
    case code::kIceWritable:
      if (m.available) channel->writable = *m.available;
      break;
    case code::kIceSelected: {
      if (m.writable) channel->writable = *m.writable;
      if (m.receiving && !channel->is_uplink) channel->receiving = *m.receiving;
      // A selected connection also undoes the disconnected state set by an earlier connection
      // failure.
      channel->connected = true;
      bool type_changed = false;
      if (m.network) {
        // Two names are recognised; other text, for example "Ethernet", counts as Wifi. An absent
        // member leaves the type as it was.
        NetworkType type = *m.network == "Cellular"  ? NetworkType::kCellular
                           : *m.network == "Unknown" ? NetworkType::kUnknown
                                                     : NetworkType::kWifi;
        type_changed = type != channel->network_type;
        channel->network_type = type;
      }
      if (m.network_key) channel->network_key = *m.network_key;
      // Must follow the assignment above, because the check reads the type from the channels in
      // the map.
      if (type_changed) CheckNetworkType();
      break;
    }
    default:
      break;
  }
}

void NetworkMeasurement::OnStreamEvent(const StatsItem& event) {
  Json::Value json;
  if (!ParseExtra(event.extra, &json)) return;
  // Created at the first stream event that parses, for six streams and with the window configured
  // at that moment; a later change of the configured window does not reach an existing tracker.
  if (!weak_stream_tracker_) {
    weak_stream_tracker_ = std::make_unique<WeakStreamTracker>(
        6, ReadSettings().config.weak_stream_lossrate_window);
  }
  if (IsStreamLossEvent(event)) {
    MeasurementMemberReader reader(json);
    std::optional<uint32_t> loss_rate;
    reader.Unsigned("loss_rate", &loss_rate);
    std::optional<std::string> index = ReadIndex(json);
    // Separates an absent index, which is allowed and merely records nothing, from one of an
    // unusable type, which drops the event.
    const bool index_mistyped = json.isMember("index") && !index;
    if (reader.mistyped() || index_mistyped) {
      VELA_LOG(WARNING) << "NetworkMeasurement drops stream event " << event.code
                        << " with a mistyped member: " << MeasurementLogText(event.extra);
      return;
    }
    if (loss_rate && index) weak_stream_tracker_->Update(*index, *loss_rate, NowMs());
  }
  // Recomputed for stream events of other codes too, so that old losses age out even when no new
  // loss arrives. It has to precede the checks below, which run after the stored maximum is up to
  // date.
  weak_stream_loss_rate_ = weak_stream_tracker_->MaxLoss(NowMs());
  if (IsQualityEvent(event)) {
    VELA_LOG(INFO) << "before CheckNetworkQuality, motivate by stream event: " << event.code << " "
                   << MeasurementLogText(event.extra) << " " << MeasurementLogText(event.name);
    CheckNetworkQuality();
    CheckHighLossRate();
  }
}

// ---- Network type, fail-over ----------------------------------------------------

void NetworkMeasurement::CheckNetworkType() {
  // No channels gives Unknown, and channels that are all on Wifi give Wifi. Otherwise the first
  // channel in identifier order that is not on Wifi decides: with a on Wifi, b on Cellular and c
  // Unknown the result is Cellular.
  NetworkType aggregate = NetworkType::kUnknown;
  if (!channels_.empty()) {
    aggregate = NetworkType::kWifi;
    for (const auto& [id, channel] : channels_) {
      if (channel->network_type != NetworkType::kWifi) {
        aggregate = channel->network_type;
        break;
      }
    }
  }
  if (aggregate == network_type_) return;
  VELA_LOG(INFO) << "check network type " << NetworkTypeText(aggregate);
  // Stored before the observer is looked at, so the type stays correct without one. An observer
  // set later hears of the next change, not of the current type.
  network_type_ = aggregate;
  if (!observer_) return;
  Json::Value extra(Json::objectValue);
  extra["network"] = NetworkTypeText(aggregate);
  observer_->OnMvxEvent(
      StatsItem("network_status", 1, code::kSelectNetwork, "select_network",
                CompactJson(extra)));
}

void NetworkMeasurement::OnIceFailOverEvent(const StatsItem& event, MeasurementChannel* channel) {
  // Without a channel there is no state to keep: the event is not reported.
  if (!channel) return;
  // Leaves out the event's own channel, whose state has already been set, so that its own new
  // state does not suppress its report.
  auto any_other = [&](auto&& pred) {
    for (const auto& [id, other] : channels_) {
      if (other.get() != channel && pred(other->fail_over_state)) return true;
    }
    return false;
  };
  switch (event.code) {
    case code::kFailOverStart:
      channel->fail_over_state = 1;
      // Reported for the first channel of a fail-over round. While another channel has a state
      // other than 0, be it started, failed or already succeeded, the round is under way and this
      // start stays silent.
      if (any_other([](int32_t s) { return s != 0; })) return;
      break;
    case code::kFailOverFailed:
      channel->fail_over_state = 2;
      // One failure per round is reported; a second channel that fails while another is still
      // marked failed adds nothing.
      if (any_other([](int32_t s) { return s == 2; })) return;
      break;
    case code::kFailOverSuccess:
      channel->fail_over_state = 3;
      // Success is reported once no channel is left started or failed. If A and B have both
      // started, A's success sets A to 3 and returns because B is still 1; B's success then finds
      // no 1 or 2 and is reported.
      for (const auto& [id, other] : channels_) {
        if (other->fail_over_state == 1 || other->fail_over_state == 2) return;
      }
      // Closes the round: without this reset the states of 3 would make the next start look like
      // part of the old round and silence it.
      for (const auto& [id, other] : channels_) other->fail_over_state = 0;
      break;
    default:
      return;
  }
  Json::Value extra(Json::objectValue);
  // The original code travels as "status", while the item itself carries the common status code.
  // That code matches no branch of OnNetworkEvent, so an item handed back to it would not raise
  // another status.
  extra["status"] = event.code;
  OnMvxEvent(StatsItem(event.module, event.type, code::kFailOverStatus, event.name,
                       CompactJson(extra)));
}

}  // namespace zuv::base
