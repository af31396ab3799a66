/*
 * Turns sent packets and transport feedbacks into a target rate, pacer settings and a congestion
 * window. Each non-empty feedback runs one pipeline: loss figures and delay state first, then
 * round counting, bandwidth and RTT samples, the congestion verdict, recovery, the gain cycle,
 * probe states and mode changes, and last the rates and windows. Later steps read members that
 * earlier ones have just written, so their order matters. Two state machines run side by side, the
 * mode (STARTUP, DRAIN, PROBE_BW, PROBE_RTT) and the probe state (probing, checking, stable). They
 * meet in the pacing gain offset and the bandwidth filter.
 */
#include "media_engine/bbr/bbr_network_controller.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "api/field_trials_view.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "modules/congestion_controller/goog_cc/alr_detector.h"
#include "rtc_base/strings/string_builder.h"

namespace vela::media {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::NetworkControlUpdate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

namespace {

// Used as pacing and window gain in STARTUP. DRAIN paces at its inverse, about 0.347, to empty the
// queue that STARTUP built.
constexpr float kHighGain = 2.885f;  // 2 / ln 2
// A STARTUP round counts as growth when the bandwidth reaches this multiple of the last noted one,
// such as 1250 kbps after 1000 kbps.
constexpr double kStartupGrowthTarget = 1.25;
// Index 0 is the up phase, index 1 the down phase, and 2 to 7 run at gain 1.
constexpr int kGainCycleLength = 8;
constexpr TimeDelta kMinRttExpiry = TimeDelta::Seconds(10);
constexpr TimeDelta kProbeRttTime = TimeDelta::Millis(200);
// At gain 0.75 a 100-ms bottleneck queue drains in 400 ms: data in flight
// still above the probe window this long after PROBE_RTT began is the
// path's own delay, risen since the minimum RTT was taken.
constexpr TimeDelta kProbeRttDrainLimit = TimeDelta::Seconds(1);
// Applied where windows are computed, not to min_rtt_ itself: a path of 10 ms gets the window of a
// 50 ms one.
constexpr TimeDelta kRttFloor = TimeDelta::Millis(50);
constexpr DataSize kProbeRttMargin = DataSize::Bytes(1452);
constexpr size_t kQueueingHistory = 20;
constexpr size_t kRaisingHistory = 4;
// STARTUP's pacing gain with "slower_startup" once a loss was seen.
constexpr double kStartupAfterLossGain = 1.5;
// What the recovery window falls to when a feedback loses more bytes than the window holds.
constexpr DataSize kMaxSegmentSize = DataSize::Bytes(1460);

// The trial view pointer may be null, in which case the parser gets an empty text.
std::string TrialText(const webrtc::NetworkControllerConfig& config) {
  return config.key_value_config ? config.key_value_config->Lookup(kBbrTrialName) : std::string();
}

DataRate Scaled(DataRate rate, double gain) { return RoundedRate(static_cast<double>(rate.bps()) * gain); }

// Figures of the state line: bits per second, bytes and milliseconds,
// "inf" or "-inf" beyond them.
int64_t Figure(DataRate rate) { return rate.bps(); }
int64_t Figure(DataSize size) { return size.bytes(); }
int64_t Figure(TimeDelta delta) { return delta.ms(); }
// The finite check comes first because an infinite unit has no meaningful number to print. The
// overload of Figure then picks the scale for the type.
template <class Unit>
void PutUnit(rtc::StringBuilder& out, const char* label, Unit value) {
  out << label;
  if (value.IsFinite()) {
    out << Figure(value);
  } else {
    out << (value.IsPlusInfinity() ? "inf" : "-inf");
  }
}
// The overloads need exact argument types. A plain int converts equally well to bool, double and
// int64_t and would be ambiguous, which is why StateLine casts its enum and state values to
// int64_t.
void Put(rtc::StringBuilder& out, const char* label, DataRate rate) { PutUnit(out, label, rate); }
void Put(rtc::StringBuilder& out, const char* label, DataSize size) { PutUnit(out, label, size); }
void Put(rtc::StringBuilder& out, const char* label, TimeDelta delta) { PutUnit(out, label, delta); }
void Put(rtc::StringBuilder& out, const char* label, bool flag) { out << label << (flag ? "true" : "false"); }
void Put(rtc::StringBuilder& out, const char* label, double value) { out << label << value; }
void Put(rtc::StringBuilder& out, const char* label, int64_t value) { out << label << value; }

}  // namespace

// Members initialize in the order the class declares them: settings_ reads mvx_, and the detector,
// downlink, estimator and window members read settings_, so moving a declaration can make one read
// an unset member.
BbrNetworkController::BbrNetworkController(const webrtc::NetworkControllerConfig& config,
                                           std::shared_ptr<MvxConfig> mvx)
    : mvx_(GetMvxConfig(mvx)),
      settings_(MakeBbrSettings(BbrTrialConfig::Parse(TrialText(config)), mvx_->GetBbrConfig())),
      bugfix_250728_(mvx_->kSdkTrialConfig.bugfix_250728),
      detector_(settings_.congestion_detect_level),
      downlink_(settings_.downlink_delay_window),
      inherent_estimator_(settings_.Has(kBbrDelayDetector)),
      congestion_window_(settings_.trial.initial_congestion_window) {
  RTC_LOG(LS_INFO) << "Creating BBR controller";
  // The same settings bit enables the inherent-loss estimator. Without it this pointer stays null
  // and the feedback path uses the smoothed loss as the inherent loss.
  if (settings_.Has(kBbrDelayDetector))
    delay_estimator_ = std::make_unique<CongestionEstimator>(config.key_value_config);
  if (settings_.Has(kBbrAlrDetector)) {
    alr_ = std::make_unique<webrtc::AlrDetector>(webrtc::AlrDetectorConfig(), nullptr);
  }
  constraints_ = config.constraints;
  // An absent or infinite starting rate leaves the default bandwidth as it was.
  if (config.constraints.starting_rate && config.constraints.starting_rate->IsFinite()) {
    default_bandwidth_ = *config.constraints.starting_rate;
  }
  if (config.stream_based_config.pacing_factor) pacing_factor_ = *config.stream_based_config.pacing_factor;
  // Set before Reset, which may go straight to PROBE_BW and derive the first pacing gain from this
  // offset. EnterProbing sets it as well, but Reset calls that only when probe states are enabled.
  pacing_gain_offset_ = settings_.trial.min_probe_bw_pacing_gain_offset;
  const BbrTrialConfig& t = settings_.trial;
  RTC_LOG(LS_INFO) << "[bbr] Initialize starting_rate=" << default_bandwidth_.bps()
                   << ", max_data_rate=" << (constraints_->max_data_rate ? constraints_->max_data_rate->bps_or(0) : 0)
                   << ", min_data_rate=" << (constraints_->min_data_rate ? constraints_->min_data_rate->bps_or(0) : 0)
                   << ", encoder_rate_gain=" << t.encoder_rate_gain
                   << ", encoder_rate_gain_in_loss=" << t.encoder_rate_gain_in_loss
                   << ", encoder_rate_gain_in_congestion=" << t.encoder_rate_gain_in_congestion
                   << ", min_pacing_gain_offset=" << t.min_probe_bw_pacing_gain_offset
                   << ", max_pacing_gain_offset=" << t.max_probe_bw_pacing_gain_offset;
  // An infinite time is replaced by zero: if Reset enters PROBE_BW at once, an infinite cycle
  // start would keep the phase from ever being older than an RTT.
  Reset(config.constraints.at_time.IsFinite() ? config.constraints.at_time : Timestamp::Zero());
  (void)OnStreamsConfig(config.stream_based_config);
}

BbrNetworkController::~BbrNetworkController() = default;

// During recovery the smaller window applies: a model window of 60000 bytes and a recovery window
// of 40000 give 40000. A zero recovery window means it has not been calculated yet and is ignored,
// otherwise the first lossy feedback would close the window.
DataSize BbrNetworkController::congestion_window() const {
  if (recovery_state_ != BbrRecoveryState::kNotInRecovery && RecoveryWindowKept() && !recovery_window_.IsZero()) {
    return std::min(congestion_window_, recovery_window_);
  }
  return congestion_window_;
}

// False where the settings leave recovery to the pacing rate: in all modes with
// rate_based_recovery, in STARTUP alone with rate_based_startup. Both the window's calculation and
// its use ask here, so they agree.
bool BbrNetworkController::RecoveryWindowKept() const {
  const BbrTrialConfig& t = settings_.trial;
  return !t.rate_based_recovery && !(t.rate_based_startup && mode_ == BbrMode::kStartup);
}

// The stable bandwidth is a floor under the filter. EnterProbing zeroes it, while EnterChecking
// keeps it, so restarting the filter lower for a check does not lower the estimate.
DataRate BbrNetworkController::bandwidth() const { return std::max(max_bandwidth_.GetBest(), stable_bandwidth_); }

DataRate BbrNetworkController::MaxRate() const {
  return BbrRateCap(constraints_, loss_filter_.loss_1s(), allocated_max_);
}

// The rate a probe is expected to be sent at. Before any pacing rate exists it is derived from the
// initial window: 20000 bytes over an RTT of 100 ms give 57700 bytes per RTT, about 4.6 Mbps. The
// initial RTT must not be zero, since it is the divisor when no minimum has been measured.
DataRate BbrNetworkController::ProbeRate() const {
  DataRate rate = pacing_rate_;
  if (rate.IsZero()) {
    const TimeDelta rtt = min_rtt_.IsZero() ? initial_rtt_ : min_rtt_;
    const int64_t bytes = std::llround(kHighGain * settings_.trial.initial_congestion_window.bytes());
    rate = DataRate::BitsPerSec(bytes * 8000000 / rtt.us());
  }
  const DataRate max_rate = MaxRate();
  // A cap of zero means there is no cap. The minimum rate is applied after it and wins when the
  // two conflict.
  if (max_rate > DataRate::Zero()) rate = std::min(rate, max_rate);
  if (constraints_ && constraints_->min_data_rate) rate = std::max(rate, *constraints_->min_data_rate);
  return rate;
}

// The bandwidth-delay product times the gain, with the RTT raised to at least 50 ms: 1 Mbps at 20
// ms counts as about 6250 bytes, not 2500. Before a bandwidth is known the initial window stands
// in, so callers comparing data in flight never see a zero window just for lack of samples.
DataSize BbrNetworkController::target_window(double gain) const {
  const TimeDelta rtt = std::max(min_rtt_.IsZero() ? initial_rtt_ : min_rtt_, kRttFloor);
  const DataSize bdp = WindowBytes(bandwidth(), rtt);
  if (bdp.IsZero()) return DataSize::Bytes(std::llround(settings_.trial.initial_congestion_window.bytes() * gain));
  return DataSize::Bytes(std::max<int64_t>(std::llround(gain * bdp.bytes()), 0));
}

// True while the last judged round sample was absorbed and the estimate is still short of the
// working rate. At the working rate, in stable state or outside PROBE_BW there is nothing left to
// climb for, and the flag has no effect.
bool BbrNetworkController::ProbingAbsorbed() const {
  return probe_absorbed_ && mode_ == BbrMode::kProbeBw && probe_state_ != BbrProbeState::kStable &&
         bandwidth() < working_rate_;
}

bool BbrNetworkController::LossIsInherent() const {
  return BbrLossIsInherent(loss_filter_.smooth_loss(), inherent_loss_, heavy_random_loss_);
}

// Restarts the round counts, the probe state and the mode. The measured RTTs are not touched here,
// so callers that face a changed network clear them themselves. The inherent-loss estimate
// outlives the estimator's reset.
void BbrNetworkController::Reset(Timestamp now) {
  round_trip_count_ = 0;
  rounds_without_bandwidth_gain_ = 0;
  if (settings_.target_rate_as_bandwidth) recovery_state_ = BbrRecoveryState::kNotInRecovery;
  // Runs before the mode is entered, because the PROBE_BW entry computes its gain from the offset
  // chosen here.
  if (settings_.Has(kBbrProbeStates)) EnterProbing();
  // With fewer than one startup round configured, the bandwidth counts as full from the outset and
  // STARTUP and DRAIN are skipped.
  if (settings_.trial.num_startup_rtts < 1) {
    is_at_full_bandwidth_ = true;
    EnterProbeBandwidthMode(now, 0);
  } else {
    is_at_full_bandwidth_ = false;
    EnterStartupMode();
  }
  inherent_estimator_.Reset();
}

void BbrNetworkController::EnterStartupMode() {
  mode_ = BbrMode::kStartup;
  pacing_gain_ = kHighGain;
  congestion_window_gain_ = kHighGain;
  RTC_LOG(LS_INFO) << "[bbr] enter STARTUP mode, state=" << static_cast<int>(probe_state_);
}

// Zero extra rounds means a fresh entry with a random phase and a newly chosen probe state. A
// positive number means a return from PROBE_RTT, which resumes the cycle moved on by the rounds
// spent there and keeps the probe state.
void BbrNetworkController::EnterProbeBandwidthMode(Timestamp now, int64_t extra_rounds) {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = 2.0;
  if (extra_rounds == 0) {
    // Draws 0 to 6 and skips index 1: 0 stays 0, 1 becomes 2 and 6 becomes 7.
    const int draw = std::uniform_int_distribution<int>(0, kGainCycleLength - 2)(random_);
    cycle_index_ = draw == 0 ? 0 : draw + 1;  // never the draining phase first
    if (settings_.Has(kBbrProbeStates)) {
      const bool inherent = LossIsInherent();
      // Stable needs no congestion, loss that counts as inherent, and a bandwidth that covers the
      // working rate. A working rate of zero, meaning none is known, is met by any bandwidth.
      if (!in_congestion_ && inherent && bandwidth() >= working_rate_) {
        EnterStable();
      } else {
        EnterProbing();
      }
    }
  } else {
    // From index 3, two extra rounds lead to index 5. From index 5 the sum of 7 is not below 7, so
    // the cycle starts over at 0 with an up phase.
    cycle_index_ =
        cycle_index_ + extra_rounds < kGainCycleLength - 1 ? static_cast<int>(cycle_index_ + extra_rounds) : 0;
  }
  last_cycle_start_ = now;
  // Computed after EnterStable or EnterProbing, since both set the offset. An offset of 0.25 gives
  // 1.25 at index 0 and 0.75 at index 1.
  pacing_gain_ = cycle_index_ == 0 ? 1 + pacing_gain_offset_ : cycle_index_ == 1 ? 1 - pacing_gain_offset_ : 1.0;
  RTC_LOG(LS_INFO) << "[bbr] enter probe_bw mode, state=" << static_cast<int>(probe_state_);
}

void BbrNetworkController::EnterProbing() {
  RTC_LOG(LS_INFO) << "[bbr] enter probing state.";
  // Must come before stable_bandwidth_ is zeroed below, as bandwidth() loses that floor then. With
  // a working rate of 2 Mbps, a filter best of 1 and a stable bandwidth of 1.5, the filter
  // restarts at 1.5 and the estimate does not drop to 1.
  if (in_alr_ && probe_state_ == BbrProbeState::kStable && !in_congestion_) {
    RTC_LOG(LS_INFO) << "[bbr] enter probing state from stable and no congetion.";
    max_bandwidth_.Reset(std::min(std::max(working_rate_, max_bandwidth_.GetBest()), stable_bandwidth_), FilterTime());
  }
  probe_state_ = BbrProbeState::kProbing;
  pending_check_ = false;
  stable_bandwidth_ = DataRate::Zero();
  rounds_without_bandwidth_gain_ = 0;
  tracked_maximum_ = DataRate::Zero();
  // Reads the filter after the possible restart above. Short of the working rate, and with the
  // target rate used as bandwidth, probing begins with the largest offset instead of growing into
  // it.
  pacing_gain_offset_ = settings_.target_rate_as_bandwidth && max_bandwidth_.GetBest() < working_rate_
                            ? settings_.trial.max_probe_bw_pacing_gain_offset
                            : settings_.trial.min_probe_bw_pacing_gain_offset;
}

// Restarts the filter at the larger of its best and the working rate, but never above the stable
// bandwidth. New samples must then show whether the path carries more, while the retained stable
// bandwidth holds the estimate up.
void BbrNetworkController::EnterChecking() {
  probe_state_ = BbrProbeState::kChecking;
  pending_check_ = false;
  const DataRate start = std::min(std::max(max_bandwidth_.GetBest(), working_rate_), stable_bandwidth_);
  max_bandwidth_.Reset(start, FilterTime());
  rounds_without_bandwidth_gain_ = 0;
  tracked_maximum_ = DataRate::Zero();
  RTC_LOG(LS_INFO) << "[bbr] enter checking state, start_bw=" << start.bps();
  pacing_gain_offset_ = settings_.trial.min_probe_bw_pacing_gain_offset;
}

void BbrNetworkController::EnterStable() {
  RTC_LOG(LS_INFO) << "[bbr] enter stable state.";
  probe_state_ = BbrProbeState::kStable;
  // Freezes the filter's best as a floor, so samples that get smaller while the state is stable do
  // not pull the estimate down.
  stable_bandwidth_ = max_bandwidth_.GetBest();
  pacing_gain_offset_ = settings_.trial.min_probe_bw_pacing_gain_offset;
}

NetworkControlUpdate BbrNetworkController::OnNetworkAvailability(webrtc::NetworkAvailability msg) {
  RTC_LOG(LS_INFO) << "[bbr] on network availability=" << msg.network_available;
  network_available_ = msg.network_available;
  Reset(msg.at_time);
  // Zero stands for no measurement: calculations fall back to the initial RTT, and the next RTT
  // sample is taken whatever its size.
  min_rtt_ = TimeDelta::Zero();
  last_rtt_ = TimeDelta::Zero();
  return RateUpdate(msg.at_time);
}

NetworkControlUpdate BbrNetworkController::OnNetworkRouteChange(webrtc::NetworkRouteChange msg) {
  RTC_LOG(LS_INFO) << "[bbr] on network route change.";
  // Replaced before the rates are computed, so that the update returned below already obeys the
  // new route's limits.
  constraints_ = msg.constraints;
  Reset(msg.at_time);
  if (msg.constraints.starting_rate && msg.constraints.starting_rate->IsFinite()) {
    default_bandwidth_ = *msg.constraints.starting_rate;
  }
  min_rtt_ = TimeDelta::Zero();
  last_rtt_ = TimeDelta::Zero();
  return RateUpdate(msg.at_time);
}

NetworkControlUpdate BbrNetworkController::OnProcessInterval(webrtc::ProcessInterval msg) {
  return RateUpdate(msg.at_time);
}

NetworkControlUpdate BbrNetworkController::OnTargetRateConstraints(webrtc::TargetRateConstraints msg) {
  constraints_ = msg;
  return RateUpdate(msg.at_time);
}

// Stores the limits and returns an empty update; they reach the pacer and the target with the next
// RateUpdate.
NetworkControlUpdate BbrNetworkController::OnStreamsConfig(webrtc::StreamsConfig msg) {
  if (msg.pacing_factor) pacing_factor_ = *msg.pacing_factor;
  if (msg.max_total_allocated_bitrate) {
    allocated_max_ = *msg.max_total_allocated_bitrate;
    // The working rate is the smaller of the constraint's maximum and the allocated total, such as
    // 2 Mbps from 3 and 2. It stays zero while the constraints name no maximum.
    DataRate candidate = DataRate::Zero();
    if (constraints_ && constraints_->max_data_rate) {
      candidate = std::min(*constraints_->max_data_rate, *msg.max_total_allocated_bitrate);
    }
    if (candidate != working_rate_) {
      working_rate_ = candidate;
      // A stable estimate below the new working rate is no longer good enough. PROBE_BW starts
      // checking at once; PROBE_RTT notes it in pending_check_, which UpdateProbeStates hands to
      // the state choice.
      if (probe_state_ == BbrProbeState::kStable && max_bandwidth_.GetBest() < working_rate_) {
        if (mode_ == BbrMode::kProbeBw && settings_.Has(kBbrProbeStates)) {
          EnterChecking();
        } else if (mode_ == BbrMode::kProbeRtt) {
          pending_check_ = true;
        }
      }
    }
    RTC_LOG(LS_INFO) << "[bbr] OnStreamsConfig max_allocated_rate=" << msg.max_total_allocated_bitrate->bps_or(0)
                     << ", working_rate=" << working_rate_.bps();
  }
  if (msg.max_padding_rate) {
    max_padding_rate_ = *msg.max_padding_rate;
    RTC_LOG(LS_INFO) << "[bbr] OnStreamsConfig max_padding_rate=" << max_padding_rate_.bps_or(0);
  }
  return {};
}

NetworkControlUpdate BbrNetworkController::OnSentPacket(webrtc::SentPacket msg) {
  last_sent_packet_ = msg.sequence_number;
  has_sent_ = true;
  padding_stop_requested_ = false;
  // Sending again with nothing in flight after an application-limited spell. The flag keeps the
  // next feedback from entering PROBE_RTT on an RTT minimum that expired during the silence.
  if (msg.data_in_flight.IsZero() && sampler_.is_app_limited()) exiting_quiescence_ = true;
  RTC_LOG(LS_VERBOSE) << "[bbr] OnSentPacket seq=" << msg.sequence_number;

  const BbrRoundPacket packet{msg.sequence_number, msg.size, msg.send_time};
  // Records the padded probe of an up phase. Packets within 100 ms of the first one belong to it.
  // The first packet after that is recorded too and asks the pacer to stop padding; later ones are
  // left out until ProbePhaseBookkeeping opens a new probe.
  if (mode_ == BbrMode::kProbeBw && pacing_gain_ > 1 && padding_allowed_) {
    if (!padding_start_) {
      padding_start_ = msg.send_time;
      RTC_LOG(LS_VERBOSE) << "[bbr] OnSentPacket padding start.";
    }
    bool record = false;
    if (msg.send_time - *padding_start_ <= TimeDelta::Millis(100)) {
      record = true;
    } else if (!padding_stop_sent_) {
      padding_stop_sent_ = true;
      padding_stop_requested_ = true;
      record = true;
      RTC_LOG(LS_INFO) << "[bbr] OnSentPacket padding stop.";
    }
    if (record) {
      // Opening fixes the probe rate, bandwidth and probe state against which the sample is judged
      // later. The flag is cleared so that following packets extend this sample instead of opening
      // another.
      if (new_sample_) {
        new_sample_ = false;
        round_samples_.Open(packet, ProbeRate(), bandwidth(), probe_state_);
        RTC_LOG(LS_VERBOSE) << "[bbr] sample_bw, create round sample, sequence=" << msg.sequence_number
                            << ", samples=" << round_samples_.size();
      }
      round_samples_.OnSent(packet);
    }
    if (padding_stop_requested_ && !round_samples_.empty()) {
      const BbrRoundSample& s = round_samples_.newest();
      const TimeDelta span = s.last.send_time - s.first.send_time;
      // Spans that round to less than 11 ms are too short for a rate, and the test also keeps the
      // division below from a zero span.
      if (std::llround(span.us() / 1000.0) >= 11) {
        // Half of the last packet is left out, as the span ends when that packet is sent. For
        // 25000 bytes with a last packet of 1200 over 100 ms, the rate is 24400 bytes per 100 ms,
        // or 1.952 Mbps. At a probe rate of 2.2 Mbps the bar is 1.87, so the probe has reached its
        // rate; clearing padding_allowed_ lets UpdateGainCyclePhase end the up phase without
        // waiting for an RTT.
        const DataRate rate = DataRate::BitsPerSec((s.sent_bytes - s.last.size / 2).bytes() * 8000000 / span.us());
        if (rate >= Scaled(s.probe_rate, 0.85)) padding_allowed_ = false;
      }
    }
  }
  if (alr_) alr_->OnBytesSent(static_cast<size_t>(msg.size.bytes()), msg.send_time.ms());
  sampler_.OnPacketSent(msg.send_time, msg.sequence_number, msg.size, msg.data_in_flight);

  NetworkControlUpdate update;
  // Padding has to stop now, not at the next feedback, so the last pacer settings are repeated
  // with an empty padding window. Other packets return an empty update.
  if (padding_stop_requested_) {
    webrtc::PacerConfig pacer = last_pacer_;
    pacer.at_time = msg.send_time;
    pacer.pad_window = DataSize::Zero();
    update.pacer_config = pacer;
  }
  return update;
}

// A round ends when a packet sent after the round began is acknowledged. If 50 was the last packet
// sent at its start, an acknowledgement of 51 starts the next round, which ends past the last
// packet sent by then. Outside PROBE_BW phase_count_ counts rounds; inside, UpdateGainCyclePhase
// counts phases with it.
bool BbrNetworkController::UpdateRoundTripCounter(int64_t last_acked) {
  if (last_acked <= current_round_trip_end_) return false;
  ++round_trip_count_;
  current_round_trip_end_ = last_sent_packet_;
  if (mode_ != BbrMode::kProbeBw) ++phase_count_;
  return true;
}

// Judges one completed probe and feeds its value to the filter. A sample without an evaluation
// still counts as completed and clears the absorbed flag, but changes no bandwidth.
void BbrNetworkController::TakeRoundSample(const BbrRoundSample& sample) {
  BbrRoundContext ctx;
  ctx.loss_compensate_gain = loss_compensation_.gain();
  ctx.latest_round_bandwidth = latest_round_bandwidth_;
  ctx.bandwidth = bandwidth();
  ctx.in_alr = in_alr_;
  ctx.jitter_variant = settings_.Has(kBbrJitterVariant);
  ctx.probe_states = settings_.Has(kBbrProbeStates);
  if (constraints_ && constraints_->max_data_rate) ctx.max_rate = *constraints_->max_data_rate;
  ctx.current_probe_rate = ProbeRate();
  const std::optional<BbrRoundEvaluation> e = EvaluateBbrRoundSample(sample, ctx);
  RTC_LOG(LS_VERBOSE) << "[bbr] sample_bw, remove round sample, sequence=" << sample.first.sequence_number
                      << ", samples=" << round_samples_.size();
  round_sample_completed_ = true;
  probe_absorbed_ = e && BbrProbeAbsorbed(sample, *e);
  if (!e) return;
  if (probe_absorbed_) RTC_LOG(LS_INFO) << "[bbr] probe absorbed, delivery_rate=" << e->delivery_rate.bps();
  // The checking-state tracker.
  if (mode_ == BbrMode::kProbeBw && probe_state_ != BbrProbeState::kStable && settings_.Has(kBbrProbeStates)) {
    // Counts probes that fail to beat the best one so far, a figure the probe state choice uses.
    if (e->value < tracked_maximum_) {
      ++rounds_without_bandwidth_gain_;
    } else {
      tracked_maximum_ = e->value;
      rounds_without_bandwidth_gain_ = 0;
    }
    // A sharp drop starts the tracking over. With a maximum of 10 Mbps and a working rate of 5, a
    // probe of 9 counts as one round without gain, while a probe of 7 is below 80 % and becomes
    // the new maximum with the count at 0. Values under the working rate restart it as well, so
    // rounds do not add up there.
    if (e->value < Scaled(tracked_maximum_, 0.8) || e->value < working_rate_) {
      tracked_maximum_ = e->value;
      rounds_without_bandwidth_gain_ = 0;
    }
  }
  max_bandwidth_.Update(e->value, FilterTime());
  // This value caps the per-packet samples, so compressed probes are kept out of it. For a probe
  // opened in stable state, or under heavy random loss, a low value may not take it below the
  // filter's best.
  if (!e->compressed) {
    latest_round_bandwidth_ = sample.probe_state_at_opening == BbrProbeState::kStable || heavy_random_loss_
                                  ? std::max(max_bandwidth_.GetBest(), e->value)
                                  : e->value;
  }
  if (e->value > feedback_best_.bandwidth) feedback_best_ = {e->value, e->sending_rate, e->delivery_rate};
}

// Runs each acknowledged packet through the sampler, then closes the probes it completes, and
// lastly updates the RTT minimum. The out flag tells MaybeEnterOrExitProbeRtt that the minimum is
// too old.
void BbrNetworkController::UpdateBandwidthAndMinRtt(Timestamp now, const std::vector<webrtc::PacketResult>& acked,
                                                    Timestamp last_receive, bool* min_rtt_expired) {
  TimeDelta sample_min_rtt = TimeDelta::PlusInfinity();
  DataRate largest_sample = DataRate::Zero();
  feedback_best_ = {};
  round_sample_completed_ = false;
  const bool receive_times = settings_.congestion_detect_level == 2;
  for (const webrtc::PacketResult& p : acked) {
    const BandwidthSampler::Sample s = sampler_.OnPacketAcknowledged(
        {now, p.sent_packet.sequence_number, p.receive_time, last_receive, receive_times});
    last_sample_is_app_limited_ = s.is_app_limited;
    if (s.is_app_limited) app_limited_since_last_probe_rtt_ = true;
    if (!s.rtt.IsZero()) sample_min_rtt = std::min(sample_min_rtt, s.rtt);
    if (receive_times) {
      queueing_delays_.push_back(std::round(s.delay_increase.us() / 1000.0));
      while (queueing_delays_.size() > kQueueingHistory) queueing_delays_.pop_front();
    }
    // The loss gain is applied before the cap, so compensation cannot lift a sample past it. The
    // latest round's bandwidth and the estimate are read afresh for each packet, because a probe
    // completed by the packet before may have changed both.
    if (!s.bandwidth.IsZero()) {
      DataRate sample = Scaled(s.bandwidth, loss_compensation_.gain());
      const DataRate w = latest_round_bandwidth_;
      const DataRate b = bandwidth();
      DataRate cap = b;
      if (!w.IsZero()) {
        // With a small offset the cap follows the latest probe: at an estimate of 4 Mbps a probe
        // of 5 gives 5, and a probe of 3 with offset 0.1 gives 3.3. From 0.25 on it is the mean of
        // the estimate and the smaller of the two: a probe of 2 gives 3.
        cap = pacing_gain_offset_ < 0.25 ? (w >= b ? w : Scaled(w, 1 + pacing_gain_offset_)) : (std::min(w, b) + b) / 2;
      }
      // STARTUP must be free to grow quickly and checking has to rebuild the filter, so neither is
      // capped. A cap of zero means no bandwidth is known yet.
      if (mode_ != BbrMode::kStartup && probe_state_ != BbrProbeState::kChecking && !cap.IsZero()) {
        sample = std::min(sample, cap);
      }
      // An application-limited sample shows what was sent rather than what the path can carry, so
      // it counts only when it exceeds the current best.
      if (!s.is_app_limited || sample > max_bandwidth_.GetBest()) max_bandwidth_.Update(sample, FilterTime());
      largest_sample = std::max(largest_sample, sample);
    }
    for (const BbrRoundSample& done : round_samples_.OnAcked(
             {{p.sent_packet.sequence_number, p.sent_packet.size, p.sent_packet.send_time}, p.receive_time}, in_alr_)) {
      TakeRoundSample(done);
    }
  }
  // When no probe gave a value, the largest packet sample stands in, with zero sending and
  // delivery rates because no probe measured them.
  if (feedback_best_.bandwidth.IsZero()) feedback_best_ = {largest_sample, DataRate::Zero(), DataRate::Zero()};
  if (feedback_best_.bandwidth >= cycle_best_.bandwidth) cycle_best_ = feedback_best_;
  // One entry goes into the history for each feedback that completed a probe. Clearing cycle_best_
  // afterwards is also a signal: UpdateGainCyclePhase reads a zero there when deciding whether to
  // stay in the up phase.
  if (round_sample_completed_) {
    history_.push_back(cycle_best_);
    while (history_.size() > kRaisingHistory) history_.pop_front();
    RTC_LOG(LS_INFO) << "[bbr] Push last_cycle_bw:" << cycle_best_.bandwidth.bps();
    cycle_best_ = {};
  }

  *min_rtt_expired = false;
  // Without an RTT sample the RTT state stays as it is and no expiry is reported.
  if (sample_min_rtt.IsInfinite()) return;
  last_rtt_ = sample_min_rtt;
  min_rtt_since_last_probe_rtt_ = std::min(min_rtt_since_last_probe_rtt_, sample_min_rtt);
  // Taken before the timestamp may be renewed below. In PROBE_BW an expiry is passed on only with
  // a feedback that completed a probe, so PROBE_RTT does not cut one short; with bugfix_250728_
  // other modes need not wait for that.
  bool expired = !min_rtt_.IsZero() && now > min_rtt_timestamp_ + kMinRttExpiry;
  const BbrTrialConfig& t = settings_.trial;
  // Quiet stretches of the application let the queue drain by themselves, so PROBE_RTT can be put
  // off. The second rule also asks for an RTT within 12.5 % of the minimum: at 40 ms the smallest
  // since the last PROBE_RTT must be at most 45.
  const bool keep = (t.probe_rtt_disabled_if_app_limited && app_limited_since_last_probe_rtt_) ||
                    (t.probe_rtt_skipped_if_similar_rtt && app_limited_since_last_probe_rtt_ &&
                     min_rtt_since_last_probe_rtt_ <= min_rtt_ * 1.125);
  if (min_rtt_.IsZero() || sample_min_rtt < min_rtt_) {
    if (min_rtt_.IsZero() || !keep) min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
    expired = false;
    RTC_LOG(LS_INFO) << "[bbr] Update min_rtt:" << min_rtt_.ms();
  }
  *min_rtt_expired = expired && !keep && (round_sample_completed_ || (bugfix_250728_ && mode_ != BbrMode::kProbeBw));
}

void BbrNetworkController::EvaluateCongestion(Timestamp now, DataSize in_flight, DataRate feedback_best) {
  // In STARTUP and DRAIN the detector is not consulted and in_congestion_ keeps its last value.
  if (mode_ != BbrMode::kProbeBw && mode_ != BbrMode::kProbeRtt) return;
  BbrCongestionDetector::Input in;
  in.now = now;
  in.bandwidth = bandwidth();
  in.data_in_flight = in_flight;
  in.min_rtt = min_rtt_;
  in.initial_rtt = initial_rtt_;
  in.last_rtt = last_rtt_;
  in.congestion_window_gain = congestion_window_gain_;
  in.downlink_congestion_delay = downlink_.congestion_delay();
  in.overusing = bw_usage_state_ == 2;
  in.smooth_loss = loss_filter_.smooth_loss();
  in.inherent_loss = inherent_loss_;
  in.queueing_delays = &queueing_delays_;
  in.feedback_best = feedback_best;
  in_congestion_ = detector_.Update(in);
  if (!in_congestion_) return;
  RTC_LOG(LS_INFO) << "[bbr] mode:" << BbrModeName(mode_) << ", congestion sample_rtt=" << last_rtt_.ms()
                   << ", min_rtt=" << min_rtt_.ms();
  const DataRate fallback = detector_.rate_second_best();
  // Lets the estimate fall at once instead of waiting for old maxima to age out: from a best of 4
  // Mbps and a fallback of 2.5 the filter restarts at 2.5. A zero fallback means there is none.
  if (!fallback.IsZero() && fallback < max_bandwidth_.GetBest()) {
    RTC_LOG(LS_INFO) << "[bbr] congestion fast change bandwidth from=" << max_bandwidth_.GetBest().bps()
                     << ", to=" << fallback.bps();
    max_bandwidth_.Reset(fallback, FilterTime());
    if (!round_samples_.empty()) {
      // Probes still under way were opened against the old estimate, so their reference is moved
      // to the new one before they are judged.
      round_samples_.SetBandwidthAtOpening(fallback);
      latest_round_bandwidth_ = feedback_best;
      RTC_LOG(LS_INFO) << "[bbr] congestion reset upround max bw=" << feedback_best.bps();
    }
  }
}

void BbrNetworkController::UpdateProbeStates(Timestamp now) {
  if (mode_ != BbrMode::kProbeBw && mode_ != BbrMode::kProbeRtt) return;
  if (settings_.Has(kBbrProbeStates)) {
    BbrProbeInput in;
    in.state = probe_state_;
    in.mode = mode_;
    in.in_congestion = in_congestion_;
    in.loss_inherent = LossIsInherent();
    in.bandwidth = bandwidth();
    in.best_estimate = max_bandwidth_.GetBest();
    in.working_rate = working_rate_;
    in.max_rate = MaxRate();
    in.rounds_without_gain = rounds_without_bandwidth_gain_;
    in.pending_check = pending_check_;
    const BbrProbeState next = NextBbrProbeState(in);
    // The entry methods clear counters and may restart the filter, so they run on a change of
    // state and not on each feedback.
    if (next != probe_state_) {
      if (next == BbrProbeState::kProbing) {
        EnterProbing();
      } else if (next == BbrProbeState::kChecking) {
        EnterChecking();
      } else {
        EnterStable();
      }
    }
  }
  if (bw_usage_state_ == 2 || in_congestion_) probe_absorbed_ = false;
  // The offset is derived from raising_ as the previous feedback left it, and only then are the
  // raising flags computed anew. Stable keeps the minimum offset that EnterStable set.
  if (probe_state_ != BbrProbeState::kStable) {
    pacing_gain_offset_ = NextBbrPacingGainOffset(
        pacing_gain_offset_, settings_.trial.min_probe_bw_pacing_gain_offset,
        settings_.trial.max_probe_bw_pacing_gain_offset, bandwidth(), raising_ || ProbingAbsorbed(), in_alr_);
  }
  raising_ = false;
  bandwidth_raising_ = false;
  // Drops the history so that a rise cannot be read across a period of overuse or congestion.
  if (bw_usage_state_ == 2 || in_congestion_) history_.clear();
  if (probe_state_ == BbrProbeState::kStable) return;
  const BbrRaising r = CheckBbrRaising(history_, settings_.Has(kBbrAckRatioRaising), settings_.debug_logs);
  raising_ = r.raising;
  bandwidth_raising_ = r.bandwidth_raising;
}

// An up phase ends when its probe reached the rate or after one RTT, and phases at gain 1 last one
// RTT. A down phase lasts while more than one BDP was out, but no longer than an RTT: with 50000
// bytes against a BDP of 40000 it goes on at 30 ms of a 50 ms RTT and ends once the RTT has
// passed.
void BbrNetworkController::UpdateGainCyclePhase(Timestamp now, DataSize prior_in_flight, DataSize in_flight) {
  const TimeDelta rtt = min_rtt_.IsZero() ? initial_rtt_ : min_rtt_;
  const bool rtt_passed = now - last_cycle_start_ > rtt;
  bool advance = false;
  if (pacing_gain_ > 1 && !padding_allowed_) {
    advance = true;
  } else if (pacing_gain_ < 1) {
    advance = !(prior_in_flight > target_window(1) && !rtt_passed);
  } else {
    advance = rtt_passed;
  }
  if (!advance) return;
  ++phase_count_;
  last_cycle_start_ = now;
  const bool draining = pacing_gain_ < 1;
  const bool absorbed = ProbingAbsorbed();
  // Index 0 is held while the path absorbs probes, or when the bandwidth is raising and
  // cycle_best_ was just cleared by a completed probe. bandwidth_raising_ still comes from the
  // previous feedback, since UpdateProbeStates runs after this.
  const bool stay_up = absorbed || (bandwidth_raising_ && cycle_best_.bandwidth.IsZero());
  cycle_index_ = stay_up ? 0 : (cycle_index_ + 1) % kGainCycleLength;
  // Each up phase of an absorbed climb is a probe of its own, padded anew.
  if (absorbed) padding_allowed_ = true;
  // The index and the phase start have already moved when the return below keeps the down gain.
  // The hold is therefore bounded: at index 0 a positive offset gives a gain other than 1.0 and
  // the new gain is taken.
  const double gain = cycle_index_ == 0 ? 1 + pacing_gain_offset_ : cycle_index_ == 1 ? 1 - pacing_gain_offset_ : 1.0;
  // "fully_drain_queue" keeps the down gain until the queue is drained,
  // judged from the data in flight after this feedback's acknowledgements
  // and losses: a feedback covers a whole report interval of packets, so the
  // prior figure counts packets this very feedback reports delivered and
  // would stay above one BDP on most feedbacks. The rule above, a down phase
  // of at least one min RTT while more than a BDP was out, keeps the prior.
  if (settings_.trial.fully_drain_queue && draining && gain == 1.0 && in_flight > target_window(1)) return;
  pacing_gain_ = gain;
}

// Called once per round until the bandwidth counts as full. An application-limited sample says
// nothing about the path, so such a round is neither growth nor a lack of it.
void BbrNetworkController::CheckIfFullBandwidthReached(double round_loss) {
  if (last_sample_is_app_limited_) return;
  const BbrTrialConfig& t = settings_.trial;
  // Loss above 2 % of the round ends STARTUP at once when enabled, such as 1 packet in 40.
  if (t.exit_startup_on_loss && round_loss > 0.02) {
    is_at_full_bandwidth_ = true;
    return;
  }
  if (!min_rtt_.IsZero() && t.exit_startup_rtt_threshold.IsFinite() &&
      last_rtt_ - min_rtt_ > t.exit_startup_rtt_threshold) {
    RTC_LOG(LS_INFO) << "[bbr] Exiting startup due to rtt increase from: " << min_rtt_.ms() << " to:" << last_rtt_.ms()
                     << " > " << (min_rtt_ + t.exit_startup_rtt_threshold).ms();
    is_at_full_bandwidth_ = true;
    return;
  }
  // The reference moves only on success, so slow growth adds up: from 1000 kbps a round at 1200
  // counts as one without gain, and a later 1260 passes the 1250 mark and clears the count. With
  // no bandwidth noted yet the target is zero and the first round passes.
  const DataRate target = Scaled(bandwidth_at_last_round_, kStartupGrowthTarget);
  if (bandwidth() >= target) {
    bandwidth_at_last_round_ = bandwidth();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= t.num_startup_rtts) is_at_full_bandwidth_ = true;
}

// The two tests run in sequence, so a feedback can take the mode from STARTUP through DRAIN into
// PROBE_BW when no more than one BDP is in flight.
void BbrNetworkController::MaybeExitStartupOrDrain(Timestamp now, DataSize in_flight) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = 1 / kHighGain;
    congestion_window_gain_ = kHighGain;
    RTC_LOG(LS_INFO) << "[bbr] enter DRAIN mode, state=" << static_cast<int>(probe_state_);
  }
  if (mode_ == BbrMode::kDrain && in_flight <= target_window(1)) EnterProbeBandwidthMode(now, 0);
}

// PROBE_RTT has two stages: waiting for the data in flight to come down, then holding for 200 ms
// and a new round. An empty exit_probe_rtt_at_ marks the first stage.
void BbrNetworkController::MaybeEnterOrExitProbeRtt(Timestamp now, bool round_start, bool min_rtt_expired,
                                                    DataSize in_flight) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    exit_probe_rtt_at_.reset();
    probe_rtt_entered_ = now;
    // The expired minimum is replaced by the latest RTT on entry, so the window below is computed
    // from a current figure.
    if (!last_rtt_.IsZero()) min_rtt_ = last_rtt_;
    min_rtt_timestamp_ = now;
    pacing_gain_ = 0.75;
    // The difference at the exit tells EnterProbeBandwidthMode how far to move the gain cycle.
    probe_rtt_round_noted_ = round_trip_count_;
    app_limited_since_last_probe_rtt_ = false;
    min_rtt_since_last_probe_rtt_ = TimeDelta::PlusInfinity();
    RTC_LOG(LS_INFO) << "[bbr] PROBE_RTT enter";
  }
  if (mode_ == BbrMode::kProbeRtt) {
    // Samples taken while little is in flight must not pass for the path's capacity, so the
    // sampler is told again on each feedback.
    sampler_.OnAppLimited();
    if (!exit_probe_rtt_at_) {
      const BbrTrialConfig& t = settings_.trial;
      DataSize window = t.min_congestion_window;
      if (t.probe_rtt_based_on_bdp) {
        DataRate b = bandwidth();
        // A recent probe below the estimate gives the smaller window, since an estimate that is
        // too high would call the pipe drained too early.
        if (probe_state_ != BbrProbeState::kStable && !latest_round_bandwidth_.IsZero() &&
            latest_round_bandwidth_ < b) {
          b = latest_round_bandwidth_;
        }
        const TimeDelta rtt = std::max(min_rtt_.IsZero() ? initial_rtt_ : min_rtt_, kRttFloor);
        // The gain scales the RTT: 2 Mbps at 100 ms with a gain of 0.75 give about 18750 bytes.
        // Without a bandwidth the initial window is scaled instead.
        window = b.IsZero()
                     ? DataSize::Bytes(
                           std::llround(t.initial_congestion_window.bytes() * t.probe_rtt_congestion_window_gain))
                     : WindowBytes(b, TimeDelta::Micros(std::llround(rtt.us() * t.probe_rtt_congestion_window_gain)));
        RTC_LOG(LS_INFO) << "[bbr] probe_rtt cwnd=" << window.bytes() << ", max_bandwidth=" << b.bps();
      }
      // The pacer's window is infinite, so the data in flight comes down
      // with the queue only: after the path's delay rose it stays above a
      // window taken at the old minimum RTT, and the RTT of now is the floor.
      const bool drained = in_flight < window + kProbeRttMargin;
      const bool delay_rose = !drained && now - probe_rtt_entered_ >= kProbeRttDrainLimit;
      // While the delay detector reports overuse (2) the hold does not begin, whether the data has
      // drained or the time limit has passed.
      if ((drained || delay_rose) && bw_usage_state_ != 2) {
        if (delay_rose && !last_rtt_.IsZero()) {
          min_rtt_ = last_rtt_;
          RTC_LOG(LS_INFO) << "[bbr] PROBE_RTT inflight=" << in_flight.bytes() << " above cwnd=" << window.bytes()
                           << " for " << kProbeRttDrainLimit.ms() << " ms, min_rtt=" << min_rtt_.ms();
        }
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
        RTC_LOG(LS_INFO) << "[bbr] PROBE_RTT set exit time";
      } else {
        RTC_LOG(LS_INFO) << "[bbr] PROBE_RTT inflight=" << in_flight.bytes() << ", cwnd=" << window.bytes();
      }
    } else {
      // Not reached in the feedback that set the exit time, so the round has to start after the
      // hold began.
      if (round_start) probe_rtt_round_passed_ = true;
      if (now >= *exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        // The next expiry counts from the exit, which leaves at least 10 s before another
        // PROBE_RTT.
        min_rtt_timestamp_ = now;
        // PROBE_RTT may have interrupted STARTUP before the bandwidth was found full; the search
        // then goes on.
        if (!is_at_full_bandwidth_) {
          RTC_LOG(LS_INFO) << "[bbr] PROBE_RTT exit, enter startup.";
          EnterStartupMode();
        } else {
          const int64_t extra = round_trip_count_ - probe_rtt_round_noted_;
          RTC_LOG(LS_INFO) << "[bbr] PROBE_RTT exit, enter probe_bw, extra_rounds=" << extra;
          EnterProbeBandwidthMode(now, extra);
        }
      }
    }
  }
  // The exemption after a quiet spell covers one feedback.
  exiting_quiescence_ = false;
}

void BbrNetworkController::CalculatePacingRate() {
  const DataRate bw = bandwidth();
  // Without a bandwidth the pacing rate is left alone; while it is still zero ProbeRate derives
  // one from the initial window.
  if (bw.IsZero()) return;
  const DataRate target = Scaled(bw, pacing_gain_);
  // Once the bandwidth is full the rate follows the gain up and down. During STARTUP it can only
  // rise, so a low sample does not slow the search, except that after a loss slower_startup sets
  // it to 1.5 times the bandwidth directly.
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
  } else if (settings_.trial.slower_startup && end_recovery_at_ >= 0) {
    pacing_rate_ = Scaled(bw, kStartupAfterLossGain);
  } else {
    pacing_rate_ = std::max(pacing_rate_, target);
  }
}

// Bandwidth times RTT times the window gain: 2 Mbps at 80 ms and gain 2 give about 40000 bytes.
// The clamp needs a minimum that is not above the maximum.
void BbrNetworkController::CalculateCongestionWindow() {
  const BbrTrialConfig& t = settings_.trial;
  const DataRate bw = bandwidth();
  const TimeDelta rtt = std::max(min_rtt_.IsZero() ? initial_rtt_ : min_rtt_, kRttFloor);
  DataSize window = WindowBytes(bw, TimeDelta::Micros(std::llround(rtt.us() * congestion_window_gain_)));
  if (window.IsZero())
    window = DataSize::Bytes(std::llround(t.initial_congestion_window.bytes() * congestion_window_gain_));
  // Acknowledgements held up on the downlink keep packets counted as in flight longer; this adds
  // room for that time so sending does not stall.
  window += WindowBytes(bw, downlink_.congestion_delay());
  congestion_window_ = std::clamp(window, t.min_congestion_window, t.max_congestion_window);
}

// Each lossy feedback moves the end of recovery to the last packet sent. A loss with 200 as the
// last packet keeps conservation until 201 is acknowledged; another loss with 260 sent leaves
// growth running until a lossless feedback acknowledges past 260.
void BbrNetworkController::UpdateRecoveryState(int64_t last_acked, bool has_losses) {
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  const BbrRecoveryState before = recovery_state_;
  switch (recovery_state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (!has_losses) break;
      recovery_state_ = mode_ == BbrMode::kStartup ? settings_.trial.initial_conservation_in_startup
                                                   : BbrRecoveryState::kConservation;
      recovery_window_ = DataSize::Zero();  // set by the window's calculation of this feedback
      // Conservation lasts a whole round from here, whatever the model's
      // round in progress (its counter drives the filters and the modes).
      conservation_end_ = last_sent_packet_;
      break;
    case BbrRecoveryState::kConservation:
    case BbrRecoveryState::kMediumGrowth:
      if (last_acked > conservation_end_) recovery_state_ = BbrRecoveryState::kGrowth;
      // Falling through lets a feedback that ends conservation also end recovery, when it has no
      // losses and passes the recovery end.
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      if (!has_losses && last_acked > end_recovery_at_) recovery_state_ = BbrRecoveryState::kNotInRecovery;
      break;
  }
  if (recovery_state_ != before && settings_.debug_logs) {
    RTC_LOG(LS_INFO) << "[bbr] recovery " << BbrRecoveryStateName(before) << " -> "
                     << BbrRecoveryStateName(recovery_state_) << ", end_recovery_at=" << end_recovery_at_;
  }
}

// Runs after UpdateRecoveryState, which zeroes the window on entry so that it starts here from
// what is in flight plus what was just acknowledged.
void BbrNetworkController::CalculateRecoveryWindow(DataSize acked, DataSize lost, DataSize in_flight) {
  if (!RecoveryWindowKept() || recovery_state_ == BbrRecoveryState::kNotInRecovery) return;
  const DataSize floor = settings_.trial.min_congestion_window;
  if (recovery_window_.IsZero()) {
    recovery_window_ = std::max(floor, in_flight + acked);
    return;
  }
  // Tested before subtracting, so losses larger than the window leave one segment instead of a
  // negative size. From 40000 bytes with 3000 lost and 6000 acknowledged, growth gives 43000,
  // medium growth 40000 and conservation 37000.
  recovery_window_ = recovery_window_ >= lost ? recovery_window_ - lost : kMaxSegmentSize;
  if (recovery_state_ == BbrRecoveryState::kGrowth) {
    recovery_window_ += acked;
  } else if (recovery_state_ == BbrRecoveryState::kMediumGrowth) {
    recovery_window_ += acked / 2;
  }
  // At least the acknowledged amount may be sent again, so recovery does not stall the sender.
  recovery_window_ = std::max({recovery_window_, in_flight + acked, floor});
}

// Prepares the next probe while the gain is above 1; OnSentPacket then opens it with its first
// packet. It compares the gain from before the feedback with the present one to tell the start of
// an up phase from its continuation.
void BbrNetworkController::ProbePhaseBookkeeping(Timestamp now, double prior_gain) {
  if (pacing_gain_ <= 1) return;
  if (!padding_stop_sent_) {
    // A gain that was at most 1 means the up phase has just begun, so padding is allowed again.
    // Within a phase a fresh probe is opened once the current one is more than 50 ms old or has
    // not started.
    if (prior_gain <= 1) {
      new_sample_ = true;
      padding_start_.reset();
      padding_allowed_ = true;
    } else if (!padding_start_ || now - *padding_start_ > TimeDelta::Millis(50)) {
      new_sample_ = true;
      padding_start_.reset();
    }
  } else {
    // The previous probe was closed by a padding stop. A new one may follow in the same phase, but
    // padding_allowed_ is not restored there: a probe that reached its rate stays the last.
    new_sample_ = true;
    padding_start_.reset();
    padding_stop_sent_ = false;
    if (prior_gain <= 1) padding_allowed_ = true;
  }
}

NetworkControlUpdate BbrNetworkController::OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) {
  if (msg.packet_feedbacks.empty()) return {};
  const Timestamp now = msg.feedback_time;
  if (msg.packet_feedbacks.back().sent_packet.send_time.IsInfinite()) {
    RTC_LOG(LS_WARNING) << "Last ack packet not in history, no RTT update";
  }
  if (!has_sent_) RTC_LOG(LS_ERROR) << "Received feedback before information about sent packets.";
  // Saved before the phase and mode updates change the gain; ProbePhaseBookkeeping needs both
  // values.
  const double prior_gain = pacing_gain_;
  // The bytes acknowledged by this feedback are the growth of the sampler's total, taken after the
  // packets have been processed.
  const DataSize acked_before = sampler_.total_data_acked();
  const std::vector<webrtc::PacketResult> received = msg.ReceivedWithSendInfo();
  const std::vector<webrtc::PacketResult> lost = msg.LostWithSendInfo();
  FeedbackFigures figures;
  for (const webrtc::PacketResult& p : lost) {
    sampler_.OnPacketLost(p.sent_packet.sequence_number);
    figures.lost += p.sent_packet.size;
  }

  std::vector<int64_t> acked_seqs, lost_seqs;
  for (const webrtc::PacketResult& p : received) acked_seqs.push_back(p.sent_packet.sequence_number);
  for (const webrtc::PacketResult& p : lost) lost_seqs.push_back(p.sent_packet.sequence_number);
  const BbrLossCounts counts = CountSentAndLost(acked_seqs, lost_seqs);
  if (settings_.debug_logs) {
    RTC_LOG(LS_INFO) << "[bbr] packet sent=" << (acked_seqs.size() + lost_seqs.size()) << ", lost=" << lost_seqs.size()
                     << ", fixed_sent=" << counts.sent << ", fixed_lost=" << counts.lost;
  }
  // Saved before the filter moves on, because the loss compensation starts an episode on the rise
  // from this value to the new one.
  previous_smooth_loss_ = loss_filter_.smooth_loss();
  loss_filter_.Update(std::llround(now.us() / 1000.0), counts.sent, counts.lost);
  // The fallback when there is no delay estimator. It is negative until a feedback with packets
  // has arrived, as the smoothed loss is.
  inherent_loss_ = static_cast<float>(loss_filter_.smooth_loss());
  if (delay_estimator_) {
    // The estimator has to see the feedback first, because the usage state it yields decides
    // whether the inherent-loss estimate is halved below.
    delay_estimator_->OnTransportFeedback(msg);
    bw_usage_state_ = delay_estimator_->state();
    inherent_estimator_.SetSmoothedLoss(loss_filter_.smooth_loss());
    std::vector<BbrInherentLossEstimator::Packet> packets;
    for (const webrtc::PacketResult& p : msg.packet_feedbacks) {
      // A packet without a send time has no place in a loss window, and an infinite time has no
      // microsecond value.
      if (p.sent_packet.send_time.IsInfinite()) continue;
      packets.push_back({p.sent_packet.send_time.us(), p.sent_packet.size.bytes(), !p.IsReceived()});
    }
    inherent_estimator_.Update(packets);
    inherent_loss_ = inherent_estimator_.Estimate(bw_usage_state_);
  }
  if (alr_) in_alr_ = alr_->GetApplicationLimitedRegionStartTime().has_value();
  round_sent_ += counts.sent;
  round_lost_ += counts.lost;

  bool round_start = false;
  bool min_rtt_expired = false;
  // A feedback with losses alone brings no RTT or bandwidth, so rounds, samples, congestion and
  // recovery wait for an acknowledgement. The loss figures above and the phases and rates below
  // are still updated.
  if (!received.empty()) {
    Timestamp last_receive = received.front().receive_time;
    for (const webrtc::PacketResult& p : received) {
      // Feedback order need not be sequence order, so the maximum keeps this from going backwards.
      last_acked_packet_ = std::max(last_acked_packet_, p.sent_packet.sequence_number);
      last_receive = std::max(last_receive, p.receive_time);
    }
    // The excess delay must reach the sampler before the packets are sampled below.
    downlink_.Update(now, last_receive);
    sampler_.SetExcessDownlinkDelay(downlink_.excess());
    round_start = UpdateRoundTripCounter(last_acked_packet_);
    if (mode_ == BbrMode::kProbeBw || mode_ == BbrMode::kProbeRtt) {
      // Updated ahead of the samples, which are scaled by this gain in UpdateBandwidthAndMinRtt.
      loss_compensation_.Update({now, previous_smooth_loss_, loss_filter_.smooth_loss(), loss_filter_.instant_loss(),
                                 loss_filter_.loss_1s(), inherent_loss_, settings_.inherent_loss_detect_ms,
                                 BbrModeName(mode_)});
    }
    UpdateBandwidthAndMinRtt(now, received, last_receive, &min_rtt_expired);
    // More than 20 % loss without signs of a queue. An RTT of 130 ms over a minimum of 90 is a
    // rise of 40 and still qualifies; over a minimum of 70 the rise of 60 points to queueing. It
    // uses the RTT just measured, so it follows the sampling.
    heavy_random_loss_ = loss_filter_.instant_loss() > 0.2f &&
                         !(last_rtt_ > TimeDelta::Millis(100) && last_rtt_ - min_rtt_ >= TimeDelta::Millis(50)) &&
                         bw_usage_state_ != 2 && !loss_filter_.burst();
    // Restarting the filter at its own best renews that value's age, so the estimate does not
    // expire while random loss depresses the samples.
    if (heavy_random_loss_) max_bandwidth_.Reset(max_bandwidth_.GetBest(), FilterTime());
    EvaluateCongestion(now, msg.data_in_flight, feedback_best_.bandwidth);
    UpdateRecoveryState(last_acked_packet_, !lost.empty());
  }

  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(now, msg.prior_in_flight, msg.data_in_flight);
  UpdateProbeStates(now);
  if (round_start && !is_at_full_bandwidth_) {
    // Under 20 packets a single loss would look like 5 % or more, so the round counts as lossless.
    const double round_loss = round_sent_ >= 20 ? static_cast<double>(round_lost_) / round_sent_ : 0;
    CheckIfFullBandwidthReached(round_loss);
  }
  if (round_start) round_sent_ = round_lost_ = 0;
  MaybeExitStartupOrDrain(now, msg.data_in_flight);
  MaybeEnterOrExitProbeRtt(now, round_start, min_rtt_expired, msg.data_in_flight);
  if (settings_.debug_logs) RTC_LOG(LS_INFO) << "[bbr] data lost: " << counts.lost;

  // Rates and windows come after all mode and gain changes, so they reflect the state this
  // feedback ended in.
  const DataSize acked = sampler_.total_data_acked() - acked_before;
  CalculatePacingRate();
  CalculateCongestionWindow();
  CalculateRecoveryWindow(acked, figures.lost, msg.data_in_flight);
  // Done once the acknowledgements have been sampled, since the sampler needs the packets' send
  // records for that.
  if (last_acked_packet_ >= 0) sampler_.RemoveObsoletePackets(last_acked_packet_);
  ProbePhaseBookkeeping(now, prior_gain);
  NetworkControlUpdate update = RateUpdate(now);
  if (alr_ && update.target_rate) {
    // The detector takes an int, so larger rates are limited to the highest 32-bit value.
    alr_->SetEstimatedBitrate(static_cast<int>(std::min<int64_t>(update.target_rate->target_rate.bps(), INT32_MAX)));
  }
  if (!QuietFeedback(now, update, msg.data_in_flight)) {
    figures.round_start = round_start;
    figures.acked = acked;
    figures.in_flight = msg.data_in_flight;
    figures.prior_in_flight = msg.prior_in_flight;
    last_state_line_ = now;
    // The text is made only when the engine logs at info level.
    RTC_LOG(LS_INFO) << StateLine(update, figures);
  }
  return update;
}

// Decides when the state line can be left out: steady PROBE_BW with at least 300 kbps, an RTT at
// most 100 ms over the minimum and data within the window. Such a state is logged at most once a
// second in up and down phases and not at all at gain 1.
bool BbrNetworkController::QuietFeedback(Timestamp now, const NetworkControlUpdate& update,
                                         DataSize in_flight) const {
  if (settings_.debug_logs || mode_ != BbrMode::kProbeBw || in_congestion_) return false;
  if (!update.target_rate || !(update.target_rate->network_estimate.bandwidth >= DataRate::BitsPerSec(300000))) {
    return false;
  }
  if (last_rtt_ - min_rtt_ > TimeDelta::Millis(100) || congestion_window() < in_flight) return false;
  return now - last_state_line_ < TimeDelta::Seconds(1) || pacing_gain_ == 1.0;
}

std::string BbrNetworkController::StateLine(const NetworkControlUpdate& update, const FeedbackFigures& figures) const {
  const TimeDelta rtt_floor = std::max(min_rtt_.IsZero() ? initial_rtt_ : min_rtt_, kRttFloor);
  // How the next up phase goes: held at index 0 while the path takes each
  // padded probe (absorbed) or the round samples keep rising with their
  // acknowledgement ratios (bw_raising); at the maximum offset while they
  // only rise (raising).
  const char* up_mode = ProbingAbsorbed()    ? "absorbed"
                        : bandwidth_raising_ ? "bw_raising"
                        : raising_           ? "raising"
                                             : "none";
  const DataRate none = DataRate::Zero();
  rtc::StringBuilder out;
  out << "[bbr] mode=" << BbrModeName(mode_);
  Put(out, ", min_rtt=", min_rtt_);
  Put(out, ", last_rtt=", last_rtt_);
  Put(out, ", downlink_delay=", downlink_.accumulated());
  Put(out, ", loss_gain=", loss_compensation_.gain());
  Put(out, ", inherent_loss=", static_cast<double>(inherent_loss_));
  Put(out, ", smooth_loss=", loss_filter_.smooth_loss());
  Put(out, ", instant_loss=", loss_filter_.instant_loss());
  Put(out, ", loss_1s=", loss_filter_.loss_1s());
  Put(out, ", phase_count=", phase_count_);
  Put(out, ", is_round_start=", figures.round_start);
  Put(out, ", round_trip=", round_trip_count_);
  Put(out, ", last_acked=", last_acked_packet_);
  Put(out, ", last_sent=", last_sent_packet_);
  Put(out, ", data_lost=", figures.lost);
  Put(out, ", data_acked=", figures.acked);
  Put(out, ", inflight=", figures.in_flight);
  Put(out, ", prior_inflight=", figures.prior_in_flight);
  Put(out, ", congestion=", in_congestion_);
  // Fast drain is set by each congestion verdict and cleared without one:
  // the congestion flag itself.
  Put(out, ", fast_drain=", in_congestion_);
  Put(out, ", 1bdp=", WindowBytes(bandwidth(), rtt_floor));
  Put(out, ", c_last_cwnd=", detector_.threshold());
  Put(out, ", cwnd=", congestion_window());
  Put(out, ", last_up_bw=", latest_round_bandwidth_);
  Put(out, ", stable_bw=", stable_bandwidth_);
  Put(out, ", best_bw=", max_bandwidth_.GetBest());
  Put(out, ", real_pacer_rate=", update.pacer_config ? update.pacer_config->data_rate() : none);
  Put(out, ", padding_rate=", update.pacer_config ? update.pacer_config->pad_rate() : none);
  Put(out, ", pacing_rate=", pacing_rate_);
  Put(out, ", target_rate=", update.target_rate ? update.target_rate->target_rate : none);
  Put(out, ", bandwidth=", update.target_rate ? update.target_rate->network_estimate.bandwidth : none);
  Put(out, ", pacing_gain=", pacing_gain_);
  out << ", probe_up_mode=" << up_mode;
  Put(out, ", probe_bw_state=", static_cast<int64_t>(probe_state_));
  Put(out, ", in_alr=", in_alr_);
  Put(out, ", bw_usage_state=", static_cast<int64_t>(bw_usage_state_));
  Put(out, ", rounds_no_bw_gain=", rounds_without_bandwidth_gain_);
  Put(out, ", max_probe_bw_bw=", tracked_maximum_);
  out << ", recover_state=" << BbrRecoveryStateName(recovery_state_);
  Put(out, ", recovery_window=", recovery_window_);
  return out.Release();
}

// Copies the controller's state into one struct and leaves the arithmetic to ComputeBbrRateUpdate.
// Callers change their members first, because the result reflects whatever is set at this moment.
NetworkControlUpdate BbrNetworkController::RateUpdate(Timestamp at) {
  const std::shared_ptr<MvxConfig> config = mvx_;
  BbrRateState s;
  s.at = at;
  s.bandwidth = bandwidth();
  s.default_bandwidth = default_bandwidth_;
  s.best_estimate = max_bandwidth_.GetBest();
  s.constraints = constraints_;
  s.loss_1s = loss_filter_.loss_1s();
  s.min_rtt = min_rtt_;
  s.initial_rtt = initial_rtt_;
  s.pacing_rate = pacing_rate_;
  s.mode = mode_;
  s.probe_state = probe_state_;
  s.round_sample_bandwidth = latest_round_bandwidth_;
  s.in_congestion = in_congestion_;
  s.loss_compensate_gain = loss_compensation_.gain();
  s.pacing_gain = pacing_gain_;
  s.pacing_factor = pacing_factor_;
  // Read from the configuration on each update, whereas settings_ was built in the constructor.
  s.fix_pacing_factor = config->GetBbrConfig().fix_pacing_factor;
  s.max_padding_rate = max_padding_rate_;
  s.inherent_loss = inherent_loss_;
  s.bw_usage_state = bw_usage_state_;
  s.working_rate = working_rate_;
  s.allocated_max = allocated_max_;
  s.network_available = network_available_;
  const BbrRateUpdate u = ComputeBbrRateUpdate(s, settings_);
  NetworkControlUpdate update;
  update.target_rate = u.target;
  update.pacer_config = u.pacer;
  update.congestion_window = u.congestion_window;
  // OnSentPacket repeats these settings when it has to stop the padding between two updates.
  last_pacer_ = u.pacer;
  last_info_ = u.info;
  return update;
}

}  // namespace vela::media
