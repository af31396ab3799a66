// The audio encoder's target on a real call on 127.0.0.1 whose network
// estimate is pinned (the estimate's minimum, start and maximum equal), so
// that the stream's allocation re-runs only when the stream's limits change
// or a round-trip time moves. A maximum the sender sets mid-call, and the
// smaller per-packet overhead once the callee's first receiver report ends
// the MID extension, must reach the encoder within a short time and hold:
// the allocation the stream re-runs on either must not be clamped to the
// stream's previous limits. Every target the stream hands its encoder is read
// through vela_audio_encoder_target, chained before the statistics router's.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "api/transport/bitrate_settings.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/audio_send_stats_router.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "rtc_base/ref_counted_object.h"

namespace vela::media {
namespace audio_send_target_call_test {
namespace {

using Clock = std::chrono::steady_clock;

// Each target handed to an encoder of one SSRC, with when. The hook is called
// on the worker thread and the transport queue; read from the test thread.
class TargetLog {
 public:
  struct Entry {
    Clock::time_point at;
    int bps;
  };

  // Chains the hook before the one in place (the router's).
  void Install(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    ssrc_ = ssrc;
    next_ = vela_audio_encoder_target;
    instance_ = this;
    vela_audio_encoder_target = &Hook;
  }
  void Uninstall() {
    vela_audio_encoder_target = next_;
    std::lock_guard<std::mutex> lock(mutex_);
    instance_ = nullptr;
  }

  std::vector<Entry> Since(Clock::time_point from) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    for (const Entry& e : entries_) {
      if (e.at >= from) out.push_back(e);
    }
    return out;
  }
  // The last target handed, 0 before any.
  int Last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.empty() ? 0 : entries_.back().bps;
  }

 private:
  static void Hook(const void* call, const void* stream, uint32_t ssrc, int target_bps) {
    decltype(vela_audio_encoder_target) next = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (instance_) {
        next = instance_->next_;
        if (ssrc == instance_->ssrc_ && target_bps > 0) instance_->entries_.push_back({Clock::now(), target_bps});
      }
    }
    if (next) next(call, stream, ssrc, target_bps);
  }

  static inline std::mutex mutex_;
  static inline TargetLog* instance_ = nullptr;
  uint32_t ssrc_ = 0;
  decltype(vela_audio_encoder_target) next_ = nullptr;
  std::vector<Entry> entries_;
};

// Within `settle` of `from` the encoder was handed `bps`, and from then until
// `from + watch` nothing else: "" when so, else what it was handed.
std::string HeldFrom(const TargetLog& log, Clock::time_point from, int bps, std::chrono::milliseconds settle,
                     std::chrono::milliseconds watch) {
  std::this_thread::sleep_until(from + watch);
  const std::vector<TargetLog::Entry> entries = log.Since(from);
  std::string seen;
  bool held = false;
  Clock::time_point first;
  for (const TargetLog::Entry& e : entries) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - from).count();
    seen += " " + std::to_string(e.bps) + "@" + std::to_string(ms) + "ms";
    if (e.bps == bps && !held) {
      held = true;
      first = e.at;
    } else if (e.bps != bps && held) {
      return "undone after it was handed:" + seen;
    }
  }
  if (!held) return "never handed:" + seen;
  if (first - from > settle) return "handed late:" + seen;
  if (log.Last() != bps) return "not held at the end:" + seen;
  return "";
}

// The encoder holds `bps` now and is handed nothing else for `watch`: ""
// when so, else what it held and was handed.
std::string StaysAt(const TargetLog& log, int bps, std::chrono::milliseconds watch) {
  const Clock::time_point from = Clock::now();
  std::string seen;
  int told = bps;
  for (Clock::time_point now = from; now < from + watch; now = Clock::now()) {
    const int last = log.Last();
    if (last != told) seen += " held " + std::to_string(last);
    told = last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const TargetLog::Entry& e : log.Since(from)) {
    if (e.bps != bps) seen += " handed " + std::to_string(e.bps);
  }
  return seen;
}

void SetMaxBitrate(webrtc::RtpSenderInterface& sender, int bps) {
  ChangeFirstEncoding(sender, [bps](webrtc::RtpEncodingParameters& e) { e.max_bitrate_bps = bps; });
}

// Re-runs the stream's allocation with its limits as they are (a priority
// change does): the start of the overhead case must not lean on the fix of
// the maximum's.
void Reallocate(webrtc::RtpSenderInterface& sender) {
  webrtc::RtpParameters parameters = sender.GetParameters();
  ASSERT_FALSE(parameters.encodings.empty());
  double& priority = parameters.encodings[0].bitrate_priority;
  priority = priority == 1.0 ? 2.0 : 1.0;
  ASSERT_TRUE(sender.SetParameters(parameters).ok());
}

bool ReportBlockCame(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  const rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  if (!report) return false;
  for (const auto* s : report->GetStatsOfType<webrtc::RTCRemoteInboundRtpStreamStats>()) {
    if (s->ssrc.is_defined() && *s->ssrc == ssrc) return true;
  }
  return false;
}

TEST(AudioSendTargetCallTest, NewMaximumAndOverheadHoldOnASteadyLink) {
  constexpr auto kSettle = std::chrono::milliseconds(300);
  constexpr auto kWatch = std::chrono::milliseconds(2000);
  constexpr int kFirst = 16000;
  AudioSendStatsRouter::Instance();  // its hooks in place before ours chain
  // The overhead case needs the maximum in place before the callee's first
  // receiver report on the stream; a loaded machine may connect after it, so
  // the call is made again then.
  std::unique_ptr<StatsCallRig> rig;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> audio;
  uint32_t ssrc = 0;
  for (int attempt = 0; attempt < 3 && !pc; ++attempt) {
    audio = nullptr;
    rig.reset();  // one rig at a time: each starts and ends the SDK thread
    rig = std::make_unique<StatsCallRig>();
    ASSERT_TRUE(rig->caller && rig->callee);
    rig->AddStream("send-target-held");
    ASSERT_NO_FATAL_FAILURE(rig->Connect({}, 15000));
    ASSERT_NO_FATAL_FAILURE(FindAudioSender(*rig->call->caller_connection(), &audio, &ssrc));
    if (!ReportBlockCame(*rig->call->caller_connection(), ssrc)) pc = rig->call->caller_connection();
  }
  ASSERT_TRUE(pc) << "each of 3 calls had the receiver report before it was set up";
  webrtc::BitrateSettings pinned;
  pinned.min_bitrate_bps = pinned.start_bitrate_bps = pinned.max_bitrate_bps = 600000;
  ASSERT_TRUE(pc->SetBitrate(pinned).ok());
  TargetLog log;
  log.Install(ssrc);

  // The overhead: a maximum in place, then the callee's first receiver report
  // on the stream, after which the caller sends no MID (16 bytes a packet
  // less). The encoder's target stays the maximum, not 6.4 kbit/s over it.
  ASSERT_NO_FATAL_FAILURE(SetMaxBitrate(*audio, kFirst));
  ASSERT_NO_FATAL_FAILURE(Reallocate(*audio));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  bool reported = false;
  while (!reported && Clock::now() < deadline) {
    reported = ReportBlockCame(*pc, ssrc);
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reported) << "no receiver report on the audio stream within 15 s";
  // The report came within the last 50 ms and the allocation it starts runs
  // at once: from `kSettle` on, the encoder holds the maximum.
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(StaysAt(log, kFirst, kWatch), "") << "after the MID extension stopped";

  // New maxima, each lower or higher than the one before.
  const struct {
    const char* what;
    int bps;
  } kCases[] = {
      {"raised", 24000},
      {"lowered", 12000},
      {"raised again", 20000},
      {"lowered a little", 19000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const Clock::time_point set_at = Clock::now();
    ASSERT_NO_FATAL_FAILURE(SetMaxBitrate(*audio, c.bps));
    EXPECT_EQ(HeldFrom(log, set_at, c.bps, kSettle, kWatch), "") << "maximum " << c.bps;
  }

  log.Uninstall();
  audio = nullptr;
  pc = nullptr;
  rig->call.reset();
}

}  // namespace
}  // namespace audio_send_target_call_test
}  // namespace vela::media
