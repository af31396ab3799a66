// Audio under loss, ours against the release's, on real calls: per loss
// row three calls between dependency factories on 127.0.0.1, every row at
// once, each call through its own testing/udp_relay (50 ms each way) whose
// filter drops the caller's audio packets by one seeded script, indexed by
// their RTP sequence number from the moment the script starts, so that the
// calls of a row lose the same audio packets (the caller's other RTP
// packets by a chain of the same model, seeded apart). Rows: random loss of
// 1, 5 and 10 %, and Gilbert-Elliott loss of 5 % in bursts of 3 on average.
//  ours: RED offered, "red" and "sendSideBwe" on at both ends (the caller's
//      audio FEC controller sets the RED depth), the callee's deep
//      concealment through the stub library of testing/dplc_stub;
//  the release's NetEq: no RED, no deep concealment (so no hold for
//      copies), Opus with its in-band FEC as the engine negotiates it;
//  and the release's NetEq again with its jitter buffer's minimum delay
//      following ours' delay four times a second: the release
//      at the delay ours adds, the side ours is held against.
// The caller captures a 400 Hz tone; the callee's remote audio track hands
// over what its channel plays out. Per side, over 12 s after 8 s of loss:
// the concealed time (inbound-rtp concealedSamples), the audible gaps (runs
// of over 60 ms of 5-ms windows whose tone is below half of its level
// before the loss) and the jitter buffer's delay (jitterBufferDelay per
// emitted sample). A 400 ms outage after the window checks that the
// detector finds a gap on every side. Limits per row, at the same added
// delay: the release at ours' delay keeps a jitter buffer within 5 ms of
// ours, and ours' concealed time and gaps are at most its. The release's
// NetEq at its own delay is printed beside them (it adds 28-66 ms less and
// conceals 3-30 times more).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/common/loopback_util.h"
#include "testing/dplc_stub/dplc_stub_handle.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media::audio_loss_bench {
namespace {

using vela::testing::UdpRelay;
using zuv::base::testing::StreamCall;

constexpr int kToneHz = 400;
constexpr int kWindowMs = 5;  // two periods of the tone
constexpr int kGapOverMs = 60;
constexpr int kOneWayMs = 50;
constexpr int kLossySettleSeconds = 6;
constexpr int kMeasureSeconds = 12;
constexpr int kDelayToleranceMs = 5;

// Which packets of a stream are lost, packet by packet: random (mean_burst
// 0) or Gilbert-Elliott, staying bad `mean_burst` packets on average and
// entered so that `loss` of them are lost.
class LossScript {
 public:
  LossScript(double loss, double mean_burst, uint32_t seed) : loss_(loss), mean_burst_(mean_burst), rng_(seed) {}
  bool Next() {
    std::uniform_real_distribution<double> uniform(0, 1);
    if (mean_burst_ <= 0) return uniform(rng_) < loss_;
    const double leave = 1 / mean_burst_;
    const double enter = loss_ * leave / (1 - loss_);
    bad_ = bad_ ? uniform(rng_) >= leave : uniform(rng_) < enter;
    return bad_;
  }

 private:
  double loss_, mean_burst_;
  std::mt19937 rng_;
  bool bad_ = false;
};

// The relay's filter of one call: once started, drops the caller's audio
// packets by the script's verdict for their sequence number (counted from
// the first audio packet after the start) and its other RTP packets by a
// second chain, in order; counts the audio packets and those sent as RED.
class ScriptedLoss {
 public:
  ScriptedLoss(double loss, double mean_burst, uint32_t seed) {
    LossScript audio(loss, mean_burst, seed);
    for (bool& l : audio_lost_) l = audio.Next();
    other_ = std::make_unique<LossScript>(loss, mean_burst, seed + 1);
  }
  void SetAudio(uint32_t ssrc, int red_payload_type) {
    ssrc_ = ssrc;
    red_payload_type_ = red_payload_type;
  }
  void Start() { started_ = true; }
  // While on, every audio packet is dropped (not counted as the script's).
  void SetOutage(bool on) { outage_ = on; }

  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (d != UdpRelay::kToServer || n < 12 || (p[0] >> 6) != 2 || (p[1] >= 200 && p[1] <= 207)) {
      return UdpRelay::kPass;
    }
    const uint32_t ssrc = uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11];
    if (ssrc != ssrc_.load()) {
      return started_ && other_->Next() ? UdpRelay::kDrop : UdpRelay::kPass;
    }
    ++audio_packets_;
    if ((p[1] & 0x7F) == red_payload_type_.load()) ++red_packets_;
    if (outage_) return UdpRelay::kDrop;
    if (!started_) return UdpRelay::kPass;
    const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    if (first_seq_ < 0) first_seq_ = seq;
    const uint16_t index = static_cast<uint16_t>(seq - first_seq_);
    if (index >= audio_lost_.size() || !audio_lost_[index]) return UdpRelay::kPass;
    ++audio_dropped_;
    return UdpRelay::kDrop;
  }

  uint64_t audio_packets() const { return audio_packets_; }
  uint64_t red_packets() const { return red_packets_; }
  uint64_t audio_dropped() const { return audio_dropped_; }

 private:
  // Far more than the run's packets (50 a second).
  std::array<bool, 8000> audio_lost_{};
  std::unique_ptr<LossScript> other_;  // the relay thread's only
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<int> red_payload_type_{-1};
  std::atomic<bool> started_{false};
  std::atomic<bool> outage_{false};
  int first_seq_ = -1;  // the relay thread's only
  std::atomic<uint64_t> audio_packets_{0}, red_packets_{0}, audio_dropped_{0};
};

// The tone's amplitude in each 5-ms window of the first channel of what a
// remote audio track plays out, at the rate of each block (the channel
// plays out 48 kHz, and now and then a block at another rate).
class ToneMeter : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void* data, int bits_per_sample, int sample_rate, size_t channels, size_t frames) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const int window = sample_rate / (1000 / kWindowMs);
    if (bits_per_sample != 16 || channels == 0 || window <= 0 || frames % window != 0) {
      if (bad_format_.empty()) {
        bad_format_ = std::to_string(bits_per_sample) + " bits, " + std::to_string(sample_rate) + " Hz, " +
                      std::to_string(channels) + " channels, " + std::to_string(frames) + " frames";
      }
      return;
    }
    if (sample_rate != 48000) ++other_rate_blocks_;
    const int16_t* s = static_cast<const int16_t*>(data);
    for (size_t start = 0; start < frames; start += window) {
      double re = 0, im = 0;
      for (int i = 0; i < window; ++i) {
        const double phase = 2 * M_PI * kToneHz * double(i) / sample_rate;
        re += s[(start + i) * channels] * std::cos(phase);
        im += s[(start + i) * channels] * std::sin(phase);
      }
      amplitudes_.push_back(2 * std::hypot(re, im) / window / 32768);
    }
  }
  // The windows so far, and clears them.
  std::vector<double> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    out.swap(amplitudes_);
    return out;
  }
  // The first block the meter could not read (not 16-bit, or not whole
  // 5-ms windows), or empty.
  std::string bad_format() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bad_format_;
  }
  int other_rate_blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return other_rate_blocks_;
  }

 private:
  std::mutex mutex_;
  std::vector<double> amplitudes_;
  std::string bad_format_;
  int other_rate_blocks_ = 0;
};

struct Gaps {
  int count = 0;     // over kGapOverMs
  int total_ms = 0;  // of those
  int longest_ms = 0;
};

// Runs of windows whose tone is below half of `reference`, longer than 60 ms.
Gaps FindGaps(const std::vector<double>& windows, double reference) {
  Gaps g;
  int run = 0;
  auto close = [&] {
    const int ms = run * kWindowMs;
    if (ms > kGapOverMs) {
      ++g.count;
      g.total_ms += ms;
    }
    g.longest_ms = std::max(g.longest_ms, ms);
    run = 0;
  };
  for (double a : windows) {
    if (a < 0.5 * reference) {
      ++run;
    } else {
      close();
    }
  }
  close();
  return g;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

struct Received {
  uint64_t concealed = 0, emitted = 0;
  double delay_s = 0;
};

Received ReadReceived(webrtc::PeerConnectionInterface& pc) {
  Received r;
  const auto report = ReadStatsReport(pc);
  if (!report) return r;
  for (const auto* s : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!s->kind.is_defined() || *s->kind != "audio") continue;
    r.concealed = s->concealed_samples.ValueOrDefault(0);
    r.emitted = s->jitter_buffer_emitted_count.ValueOrDefault(0);
    r.delay_s = s->jitter_buffer_delay.ValueOrDefault(0);
  }
  return r;
}

int RedPayloadType(webrtc::PeerConnectionInterface& pc) {
  std::string sdp;
  pc.local_description()->ToString(&sdp);
  std::smatch m;
  static const std::regex kRed("a=rtpmap:(\\d+) red/48000/2");
  return std::regex_search(sdp, m, kRed) ? std::stoi(m[1]) : -1;
}

// One call of a row: its factories, the caller's stream (a small video,
// which the call needs to count as connected, and the tone), the relay.
struct LossCall {
  LossCall(bool ours, double loss, double mean_burst, uint32_t seed)
      : ours(ours), filter(std::make_shared<ScriptedLoss>(loss, mean_burst, seed)) {
    zuv::base::PcFactoryEnvironment env;
    env.loopback_only = true;
    env.audio_device = AudioDeviceChoice::kTest;
    env.tone_hz = kToneHz;
    env.tone_amplitude = 0.5;
    auto caller_config = std::make_shared<MvxConfig>();
    auto callee_config = std::make_shared<MvxConfig>();
    if (ours) {
      // One server text sets every section: both in one.
      caller_config->UpdateConfig(R"({"audioTransportConfig":{"red":true,"sendSideBwe":true}})");
      callee_config->UpdateConfig(
          R"({"audioTransportConfig":{"red":true,"sendSideBwe":true},"dplcConfigV3":{"enable":true}})");
      callee_config->UpdateClientAudioConfig(std::string(R"({"dplcPath":")") + test::kDplcStub + R"("})");
      EXPECT_TRUE(callee_config->GetAudioTransportConfig().red);
    }
    caller = zuv::base::PeerConnectionDependencyFactory::Create(0, false, caller_config, env);
    callee = zuv::base::PeerConnectionDependencyFactory::Create(0, false, callee_config, env);
    relay = StartFilteredRelay(filter, &callee_port);
    if (relay) relay->Set(UdpRelay::kBoth, {.delay_ms = kOneWayMs});
    video = SyntheticVideoSource::Create(160, 90, 10, SyntheticVideoSource::Texture::kFlat);
    video->Start();
    media = caller->CreateLocalMediaStream(ours ? "ours" : "release");
    media->AddTrack(caller->CreateLocalVideoTrack("v", video.get()));
    media->AddTrack(caller->CreateLocalAudioTrack("a", true));
  }
  ~LossCall() {
    // The remote track goes before the call and its threads.
    if (track) track->RemoveSink(&meter);
    track = nullptr;
    call.reset();
    video->Stop();
    media = nullptr;
    relay.reset();
    caller.reset();
    callee.reset();
  }

  void Connect() {
    ASSERT_TRUE(relay);
    StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
    options.audio_red = ours;
    call = std::make_unique<StreamCall>(*caller, *callee, options);
    ASSERT_TRUE(call->Start(*media));
    ASSERT_TRUE(call->WaitConnected(20000)) << call->error();
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
    uint32_t ssrc = 0;
    ASSERT_NO_FATAL_FAILURE(FindAudioSender(*call->caller_connection(), &sender, &ssrc));
    filter->SetAudio(ssrc, RedPayloadType(*call->caller_connection()));
    for (const auto& receiver : call->callee_connection()->GetReceivers()) {
      if (receiver->media_type() == cricket::MEDIA_TYPE_AUDIO) {
        track = rtc::scoped_refptr<webrtc::AudioTrackInterface>(
            static_cast<webrtc::AudioTrackInterface*>(receiver->track().get()));
      }
    }
    ASSERT_TRUE(track) << "the callee has no remote audio track";
    track->AddSink(&meter);
    std::string answer;
    call->callee_connection()->local_description()->ToString(&answer);
    inband_fec = answer.find("useinbandfec=1") != std::string::npos;
  }

  bool ours;
  std::shared_ptr<ScriptedLoss> filter;
  std::unique_ptr<zuv::base::PeerConnectionDependencyFactory> caller, callee;
  std::unique_ptr<UdpRelay> relay;
  uint16_t callee_port = 0;
  rtc::scoped_refptr<SyntheticVideoSource> video;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media;
  std::unique_ptr<StreamCall> call;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
  ToneMeter meter;
  bool inband_fec = false;
};

struct Side {
  double concealed_ms = 0;
  double delay_ms = 0;
  Gaps gaps;
  Gaps outage;  // in the outage after the window
  uint64_t dropped = 0, packets = 0, red = 0;
  double level = 0;
  int other_rate_blocks = 0;  // played out at another rate than 48 kHz
};

double MeanDelayMs(const Received& start, const Received& end) {
  const uint64_t emitted = end.emitted - start.emitted;
  return emitted ? 1000 * (end.delay_s - start.delay_s) / double(emitted) : 0;
}

// A row's calls: ours, the release's, and the release's again with its
// jitter buffer's minimum delay set to ours' (the side the limits compare
// ours with).
struct RowCalls {
  static constexpr int kSides = 3;
  static constexpr const char* kNames[kSides] = {"ours", "release NetEq", "release at ours' delay"};
  RowCalls(double loss, double mean_burst, uint32_t seed) {
    for (int i = 0; i < kSides; ++i) calls[i] = std::make_unique<LossCall>(i == 0, loss, mean_burst, seed);
  }
  std::unique_ptr<LossCall> calls[kSides];
  double reference[kSides] = {};
  Received start[kSides], end[kSides];
  std::vector<double> windows[kSides];
  Side sides[kSides];
};

// The hold for RED copies (one copy three packets back, and a packet) keeps
// ours' jitter buffer at 67-87 ms against the release's own 15-44 ms: the
// comparison is at the delay ours adds, the release given it as its
// jitter buffer's minimum.
TEST(AudioLossBench, OursConcealsNoMoreThanTheReleasesNetEqAtItsDelay) {
  struct Row {
    const char* name;
    double loss;
    double mean_burst;
    uint32_t seed;
  };
  const Row rows[] = {
      {"random 1 %", 0.01, 0, 1181},
      {"random 5 %", 0.05, 0, 1182},
      {"random 10 %", 0.10, 0, 1183},
      {"bursty 5 %, bursts of 3", 0.05, 3, 1184},
  };
  constexpr int kRows = std::size(rows);
  vela::test::DplcStubHandle held(test::kDplcStub);
  ASSERT_NE(held.state(), nullptr);
  struct SdkRunning {
    SdkRunning() { zuv::base::SdkThread::Init(); }
    ~SdkRunning() { zuv::base::SdkThread::Uninit(); }
  } sdk;
  auto for_each_call = [](std::vector<std::unique_ptr<RowCalls>>& runs, const std::function<void(LossCall&)>& f) {
    for (auto& run : runs)
      for (auto& c : run->calls) f(*c);
  };
  // Every row at once: each call keeps a small share of a core busy.
  std::vector<std::unique_ptr<RowCalls>> runs;
  {
    for (const Row& row : rows) runs.push_back(std::make_unique<RowCalls>(row.loss, row.mean_burst, row.seed));
    for (auto& run : runs) {
      for (auto& c : run->calls) ASSERT_NO_FATAL_FAILURE(c->Connect());
    }
    // The tone's level before any loss.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& run : runs) {
      for (int i = 0; i < RowCalls::kSides; ++i) run->reference[i] = Median(run->calls[i]->meter.Take());
    }
    for_each_call(runs, [](LossCall& c) { c.filter->Start(); });
    // Every 250 ms the matched reference's minimum is set to ours' jitter
    // buffer delay over the last 250 ms plus a correction by the two
    // buffers' delay over the last half second: 1.5 times the difference,
    // and the difference a second summed. A NetEq's delay stays anywhere in
    // a band some 20 ms wide below its target (time stretching acts only
    // outside it), and ours sits at 40 or at 70 ms under the same 80-ms
    // hold; a minimum led by ours' target needed the summed part to carry
    // the two bands' places, which it learnt in seconds (and wound up while
    // a buffer stayed put), and held the follower 6-10 ms below ours for
    // half the window under load (+5.3 ms against 5 in 1 of 10 runs).
    constexpr int kStepMs = 250;
    constexpr int kStepsASecond = 1000 / kStepMs;
    constexpr int kWindowSteps = 2;
    constexpr double kCorrectionPerSecond = 1.0;
    constexpr double kProportional = 1.5;
    constexpr double kMostCorrectionMs = 40;
    std::vector<double> correction_ms(kRows, 0.0);
    // Per row, the last half second's readings of ours and of the matched side.
    std::vector<std::deque<std::array<Received, 2>>> last(kRows);
    auto read_pair = [&](int r) {
      return std::array<Received, 2>{ReadReceived(*runs[r]->calls[0]->call->callee_connection()),
                                     ReadReceived(*runs[r]->calls[2]->call->callee_connection())};
    };
    for (int r = 0; r < kRows; ++r) last[r].push_back(read_pair(r));
    auto follow = [&](int seconds) {
      for (int t = 0; t < seconds * kStepsASecond; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        for (int r = 0; r < kRows; ++r) {
          const std::array<Received, 2> now = read_pair(r);
          const std::array<Received, 2> previous = last[r].back(), oldest = last[r].front();
          last[r].push_back(now);
          if (last[r].size() > kWindowSteps + 1) last[r].pop_front();
          const double ours_ms = MeanDelayMs(previous[0], now[0]);
          if (ours_ms <= 0) continue;
          double difference = 0;
          if (oldest[0].emitted > 0 && MeanDelayMs(oldest[1], now[1]) > 0) {
            difference = MeanDelayMs(oldest[0], now[0]) - MeanDelayMs(oldest[1], now[1]);
            correction_ms[r] = std::clamp(correction_ms[r] + kCorrectionPerSecond * kStepMs / 1000 * difference,
                                          -kMostCorrectionMs, kMostCorrectionMs);
          }
          const double minimum_ms = std::max(0.0, ours_ms + correction_ms[r] + kProportional * difference);
          for (const auto& receiver : runs[r]->calls[2]->call->callee_connection()->GetReceivers()) {
            if (receiver->media_type() == cricket::MEDIA_TYPE_AUDIO)
              receiver->SetJitterBufferMinimumDelay(minimum_ms / 1000);
          }
        }
      }
    };
    follow(kLossySettleSeconds + 2);
    for (auto& run : runs) {
      for (int i = 0; i < RowCalls::kSides; ++i) {
        run->start[i] = ReadReceived(*run->calls[i]->call->callee_connection());
        run->calls[i]->meter.Take();
      }
    }
    follow(kMeasureSeconds);
    for (auto& run : runs) {
      for (int i = 0; i < RowCalls::kSides; ++i) {
        run->end[i] = ReadReceived(*run->calls[i]->call->callee_connection());
        run->windows[i] = run->calls[i]->meter.Take();
      }
    }
    // The detector's own check: 400 ms without audio is a gap on every side,
    // played out once the deepest jitter buffer has let it through.
    double deepest_ms = 0;
    for (auto& run : runs) {
      for (int i = 0; i < RowCalls::kSides; ++i) deepest_ms = std::max(deepest_ms, MeanDelayMs(run->start[i], run->end[i]));
    }
    for_each_call(runs, [](LossCall& c) { c.filter->SetOutage(true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    for_each_call(runs, [](LossCall& c) { c.filter->SetOutage(false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600 + static_cast<int>(2 * deepest_ms)));
    for (int r = 0; r < kRows; ++r) {
      RowCalls& run = *runs[r];
      SCOPED_TRACE(rows[r].name);
      for (int i = 0; i < RowCalls::kSides; ++i) {
        SCOPED_TRACE(RowCalls::kNames[i]);
        LossCall& c = *run.calls[i];
        EXPECT_EQ(c.meter.bad_format(), "");
        EXPECT_GT(run.reference[i], 0.02) << "the tone played before the loss";
        EXPECT_GE(run.windows[i].size(), size_t(kMeasureSeconds * 1000 / kWindowMs * 9 / 10)) << "the window played out";
        Side& s = run.sides[i];
        s.concealed_ms = double(run.end[i].concealed - run.start[i].concealed) / 48.0;
        s.delay_ms = MeanDelayMs(run.start[i], run.end[i]);
        s.gaps = FindGaps(run.windows[i], run.reference[i]);
        s.outage = FindGaps(c.meter.Take(), run.reference[i]);
        s.dropped = c.filter->audio_dropped();
        s.packets = c.filter->audio_packets();
        s.red = c.filter->red_packets();
        s.level = run.reference[i];
        s.other_rate_blocks = c.meter.other_rate_blocks();
        EXPECT_GE(s.outage.count, 1) << "the 400 ms outage not found (longest run " << s.outage.longest_ms << " ms)";
        EXPECT_EQ(s.red, i == 0 ? s.packets : 0u) << "ours sends every audio packet as RED, the release none";
        if (i > 0) {
          EXPECT_TRUE(c.inband_fec) << "the release's Opus in-band FEC negotiated";
        }
      }
    }
    // The calls end here, their figures kept.
    for (auto& run : runs)
      for (auto& c : run->calls) c.reset();
  }
  EXPECT_GE(held.state()->creates, kRows) << "ours conceals through the library";
  EXPECT_GT(held.state()->updates, kRows * 1000) << "the library fed the decoded audio";

  for (int r = 0; r < kRows; ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    const Side* sides = runs[r]->sides;
    for (int i = 0; i < RowCalls::kSides; ++i) {
      const Side& s = sides[i];
      std::printf("%-24s %-22s concealed %7.1f ms, gaps over 60 ms %3d (%5d ms, longest %4d ms), jitter buffer "
                  "%6.1f ms; %llu of %llu audio packets dropped; tone %.3f, the outage's gap %d ms; %d blocks not at 48 kHz\n",
                  row.name, RowCalls::kNames[i], s.concealed_ms, s.gaps.count, s.gaps.total_ms, s.gaps.longest_ms,
                  s.delay_ms, (unsigned long long)s.dropped, (unsigned long long)s.packets, s.level,
                  s.outage.longest_ms, s.other_rate_blocks);
    }
    const Side& o = sides[0];
    const Side& b = sides[1];
    const Side& m = sides[2];
    // The script drops the same packets of each.
    for (int i = 1; i < RowCalls::kSides; ++i) EXPECT_NEAR(double(sides[i].dropped), double(o.dropped), 2.0);
    const double expected = row.loss * (kLossySettleSeconds + 2 + kMeasureSeconds) * 50;
    EXPECT_NEAR(double(o.dropped), expected, 0.5 * expected + 5) << "the script's loss";
    const double matched = m.delay_ms - o.delay_ms;
    const bool delay_ok = std::abs(matched) <= kDelayToleranceMs;
    std::printf("%s: ours' jitter buffer %+.1f ms against the release's NetEq at its own delay, %+.1f ms against "
                "it at ours' (limit +-%d ms)\n",
                row.name, o.delay_ms - b.delay_ms, -matched, kDelayToleranceMs);
    const bool ok = delay_ok && o.concealed_ms <= m.concealed_ms && o.gaps.count <= m.gaps.count;
    std::printf("%s: %s (ours concealed %.1f ms, gaps %d; the release at ours' delay %.1f ms, %d)\n", row.name,
                ok ? "within the limits" : "LIMIT FAILED", o.concealed_ms, o.gaps.count, m.concealed_ms,
                m.gaps.count);
    EXPECT_LE(std::abs(matched), kDelayToleranceMs) << "the release at ours' delay is not at the same delay";
    EXPECT_LE(o.concealed_ms, m.concealed_ms);
    EXPECT_LE(o.gaps.count, m.gaps.count);
  }
}

}  // namespace
}  // namespace vela::media::audio_loss_bench
