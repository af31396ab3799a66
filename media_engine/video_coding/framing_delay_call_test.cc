// The framing delay on a real call: two dependency factories on 127.0.0.1,
// the caller sending 1280x720 synthetic video at 30 fps, the callee reaching
// it only through testing/udp_relay, whose jitter (a clamped normal delay per
// datagram, caller to callee) changes while the call runs. The callee's
// frame buffer controller (patched member) hands each released unit to the
// framing-delay registry; the test sees what it handed and was answered
// beside the registry's log lines and the "video_recv_stream" source's
// per-second jitter-buffer delay ("jbm_delay", the controller's delays), and
// the RTP timestamp of each released unit and each assembled frame, by which
// it holds a unit against its own frame's span and the arrival figures
// against the relay's record of the frames released.
#include <gtest/gtest.h>
#include <json/json.h>

#include <stdint.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/video_recv_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "media_engine/video_coding/framing_delay_registry.h"
#include "testing/common/loopback_util.h"
#include "testing/common/sanitized_build.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace framing_delay_call_test {
namespace {

using vela::testing::UdpRelay;
using namespace std::chrono_literals;

// What the receive side hands the hooks, kept on the worker queue that
// calls them before the registry and the statistics get them: each released
// unit's figures and answer, the span of every frame the stream receiver
// assembled (the callee receives one video stream), and while `recording`
// each released unit by RTP timestamp with the figures handed for it.
struct Recorded {
  struct Unit {
    int64_t assembly_ms, arrival_ms, larger_ms;
  };
  struct Released {
    uint32_t rtp_timestamp;
    bool figures = false;  // the framing hook was handed them
    int64_t assembly_ms = -1, arrival_ms = -1;
  };
  // Each controller's unit released last, until the framing hook takes its
  // figures: its place in `released` if kept.
  struct Named {
    bool waiting = false;
    std::optional<size_t> kept;
  };
  std::mutex mutex;
  std::vector<Unit> units;         // since the last TakeUnits
  std::vector<int64_t> assembly;   // every unit's assembly time, in order
  std::vector<int64_t> spans;      // every assembled frame's span, in order
  std::atomic<bool> recording{false};
  std::vector<Released> released;  // in order
  std::map<const void*, Named> named;
  // Figures handed with no unit released before them.
  size_t unnamed = 0;
  // Every assembled frame's span by its RTP timestamp (a timestamp whose
  // frame was assembled again has more than one), the timestamp each stream
  // named last until its frame's span came, and the spans that came with
  // none named.
  std::map<uint32_t, std::vector<int64_t>> spans_by_timestamp;
  std::map<uint32_t, std::optional<uint32_t>> assembling;
  size_t unstamped = 0;
  // While not negative, the controllers are answered at least this (ms).
  std::atomic<int64_t> floor_ms{-1};

  std::vector<Unit> TakeUnits() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(units, {});
  }
};

Recorded* recorded = nullptr;
int64_t (*framing_next)(const void*, int64_t, int64_t) = nullptr;
void (*assembled_next)(uint32_t, int, int, int, int64_t, int) = nullptr;

int64_t RecordFraming(const void* controller, int64_t assembly_ms, int64_t arrival_ms) {
  const int64_t larger = std::max(framing_next(controller, assembly_ms, arrival_ms), recorded->floor_ms.load());
  std::lock_guard<std::mutex> lock(recorded->mutex);
  recorded->units.push_back({assembly_ms, arrival_ms, larger});
  if (assembly_ms >= 0) recorded->assembly.push_back(assembly_ms);
  Recorded::Named& named = recorded->named[controller];
  if (!named.waiting) {
    ++recorded->unnamed;
  } else if (named.kept) {
    Recorded::Released& unit = recorded->released[*named.kept];
    unit.figures = true;
    unit.assembly_ms = assembly_ms;
    unit.arrival_ms = arrival_ms;
  }
  named.waiting = false;
  return larger;
}

void RecordReleased(const void* controller, uint32_t rtp_timestamp) {
  std::lock_guard<std::mutex> lock(recorded->mutex);
  Recorded::Named& named = recorded->named[controller];
  named.waiting = true;
  named.kept.reset();
  if (recorded->recording.load()) {
    named.kept = recorded->released.size();
    recorded->released.push_back({rtp_timestamp});
  }
}

void RecordAssembledTimestamp(uint32_t ssrc, uint32_t rtp_timestamp) {
  std::lock_guard<std::mutex> lock(recorded->mutex);
  recorded->assembling[ssrc] = rtp_timestamp;
}

void RecordAssembled(uint32_t ssrc, int temporal_id, int independent, int rotation, int64_t span_ms,
                     int times_nacked) {
  assembled_next(ssrc, temporal_id, independent, rotation, span_ms, times_nacked);
  std::lock_guard<std::mutex> lock(recorded->mutex);
  recorded->spans.push_back(span_ms);
  std::optional<uint32_t>& timestamp = recorded->assembling[ssrc];
  if (timestamp) {
    recorded->spans_by_timestamp[*timestamp].push_back(span_ms);
  } else {
    ++recorded->unstamped;
  }
  timestamp.reset();
}

// Puts the recorders in front of the registry's and the statistics' hooks
// for its lifetime; made before and gone after the call.
class Hooks {
 public:
  Hooks() {
    VideoRecvStatsRouter::Instance();
    FramingDelayRegistry::Instance();
    saved_stream_ = vela_video_framing_delay_stream;
    saved_framing_ = vela_video_framing_delay;
    saved_assembled_ = vela_video_frame_assembled;
    saved_released_ = vela_video_unit_released;
    saved_assembled_timestamp_ = vela_video_frame_assembled_timestamp;
    recorded = &recorded_;
    framing_next = saved_framing_;
    assembled_next = saved_assembled_;
    vela_video_frame_assembled = &RecordAssembled;
    vela_video_framing_delay = &RecordFraming;
    vela_video_unit_released = &RecordReleased;
    vela_video_frame_assembled_timestamp = &RecordAssembledTimestamp;
  }
  // Off: the controllers' units go by the hook, the release's path.
  void SetFraming(bool on) { vela_video_framing_delay = on ? &RecordFraming : nullptr; }
  ~Hooks() {
    vela_video_framing_delay_stream = saved_stream_;
    vela_video_framing_delay = saved_framing_;
    vela_video_frame_assembled = saved_assembled_;
    vela_video_unit_released = saved_released_;
    vela_video_frame_assembled_timestamp = saved_assembled_timestamp_;
    recorded = nullptr;
  }
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;
  Recorded& recorded_units() { return recorded_; }

 private:
  Recorded recorded_;
  void (*saved_stream_)(const void*, void*);
  int64_t (*saved_framing_)(const void*, int64_t, int64_t);
  void (*saved_assembled_)(uint32_t, int, int, int, int64_t, int);
  void (*saved_released_)(const void*, uint32_t);
  void (*saved_assembled_timestamp_)(uint32_t, uint32_t);
};

struct Phase {
  double jitter_ms;  // the relay's deviation; its mean is the same
  int seconds;
  bool framing = true;  // the framing hook set
  // The sender is asked for a key frame each second: the synthetic
  // picture's delta frames are of one packet, a key frame of tens.
  bool key_frames = false;
  // Not negative: the hook answers at least this (ms).
  int64_t floor_ms = -1;
};

// One second of a phase: the source's jitter-buffer delay and the mean of
// the answers of the units that set the jitter delay (those with an arrival
// figure) in it.
struct Second {
  size_t phase;
  double jbm_ms;
  double larger_ms;
  size_t units;
  int64_t largest_assembly_ms;
  int64_t arrival_sum_ms;  // of the units' arrival figures
};

// What the relay did to the caller's datagrams in one phase: how long it
// held each one (sent less arrived).
struct Applied {
  size_t datagrams = 0;
  double mean_ms = 0;
  double deviation_ms = 0;
};

// A video frame (an RTP timestamp of the sent stream) as the relay carried
// it: when its last packet reached the relay and when the relay sent it on,
// and whether a retransmission delayed it: a packet of another stream (a
// retransmission) carried its timestamp, or one of its packets went on
// after a later one (the callee saw a gap and asked for it).
struct CarriedFrame {
  uint64_t arrived_ns = 0;
  uint64_t sent_ns = 0;
  bool retransmitted = false;
  // Every packet of its timestamp sent on, retransmissions included.
  struct Datagram {
    bool media;  // of the video stream (else a retransmission)
    uint16_t sequence;
    uint64_t arrived_ns, sent_ns;
  };
  std::vector<Datagram> datagrams;
  // The sequence number of its media packet with the marker bit (its last).
  std::optional<uint16_t> marker_sequence;
};

// When a frame's last media packet reached the relay and when it went on:
// unless `media_only`, of every packet of its timestamp sent on the video
// stream, else of those up to the one with the marker bit (its last). The
// packets of its timestamp after the marker, in the media's sequence, are
// not its media but the stream's FEC, seen going on hundreds of ms after the
// frame; the callee's controller times a frame by its media packets.
std::pair<uint64_t, uint64_t> LastMediaTimes(const CarriedFrame& frame, bool media_only) {
  if (!media_only) return {frame.arrived_ns, frame.sent_ns};
  uint64_t arrived_ns = 0, sent_ns = 0;
  for (const CarriedFrame::Datagram& g : frame.datagrams) {
    if (!g.media) continue;
    if (frame.marker_sequence && int16_t(g.sequence - *frame.marker_sequence) > 0) continue;
    arrived_ns = std::max(arrived_ns, g.arrived_ns);
    sent_ns = std::max(sent_ns, g.sent_ns);
  }
  return {arrived_ns, sent_ns};
}

// The arrival figure the callee's controller computes (a unit's last packet
// receive time less the previous unit's, less their RTP spacing, in whole
// ms, negative as 0, for units no retransmission delayed, each against the
// last such unit before it), averaged over one phase's frames from the
// relay's own times: as it sent them on (what the callee was given) and as
// they reached it (what the sender and the machine gave before the relay's
// jitter).
struct Carried {
  size_t frames = 0;
  double sent_ms = 0;
  double arrived_ms = 0;
};

// `frames` by RTP timestamp, relative to the stream's first, timed by
// LastMediaTimes; unless null, only those in `released` (the units the
// controller released) count, as the controller holds each unit against the
// last it released.
Carried InterFrameDelays(const std::map<int64_t, CarriedFrame>& frames, const std::set<int64_t>* released,
                         bool media_only) {
  Carried c;
  std::optional<std::pair<int64_t, std::pair<uint64_t, uint64_t>>> last;  // timestamp, times
  for (const auto& frame : frames) {
    if (frame.second.retransmitted || (released && !released->count(frame.first))) continue;
    const std::pair<uint64_t, uint64_t> times = LastMediaTimes(frame.second, media_only);
    if (last) {
      const double spacing_ms = double(frame.first - last->first) / 90.0;
      const auto figure = [&](uint64_t now_ns, uint64_t before_ns) {
        return double(std::max<int64_t>(
            0, std::llround(double(int64_t(now_ns - before_ns)) / 1e6 - spacing_ms)));
      };
      c.sent_ms += figure(times.second, last->second.second);
      c.arrived_ms += figure(times.first, last->second.first);
      ++c.frames;
    }
    last = {frame.first, times};
  }
  if (c.frames) {
    c.sent_ms /= double(c.frames);
    c.arrived_ms /= double(c.frames);
  }
  return c;
}

struct CallRun {
  std::vector<Second> seconds;
  std::vector<Applied> applied;  // per phase
  std::vector<Carried> carried;  // per phase
  // The registry's log lines, per phase.
  std::vector<std::vector<std::string>> lines;
  int frames_received = 0;
  std::vector<int> counters;
  std::vector<std::map<int64_t, CarriedFrame>> frames;  // per phase, by RTP timestamp
  std::optional<uint32_t> first_timestamp;              // theirs
};

// A call through a relay running `phases` one after another, read once a
// second. Fails the test when the call does not connect.
void RunCall(const std::vector<Phase>& phases, Hooks& hooks, CallRun* run) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  struct Held {
    std::atomic<int> phase{-1};
    std::atomic<uint32_t> video_ssrc{0};
    std::mutex mutex;
    std::vector<std::vector<double>> ms;
    std::optional<uint32_t> first_timestamp;
    std::optional<uint16_t> highest_sequence;  // of the video packets sent on
    std::vector<std::map<int64_t, CarriedFrame>> frames;
  };
  auto held = std::make_shared<Held>();
  held->ms.resize(phases.size());
  held->frames.resize(phases.size());
  relay->SetForwardObserver([held](const UdpRelay::Forwarded& f) {
    const int p = held->phase.load();
    if (f.direction != UdpRelay::kToServer || p < 0) return;
    std::lock_guard<std::mutex> lock(held->mutex);
    held->ms[p].push_back(double(f.sent_ns - f.arrived_ns) / 1e6);
    const std::optional<uint32_t> ssrc = UplinkRtpSsrc(f.direction, f.data, f.size);
    if (!ssrc) return;
    const uint8_t* d = f.data;
    const uint32_t timestamp = (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
    if (*ssrc == held->video_ssrc.load()) {
      if (!held->first_timestamp) held->first_timestamp = timestamp;
      CarriedFrame& frame = held->frames[p][int32_t(timestamp - *held->first_timestamp)];
      frame.arrived_ns = std::max(frame.arrived_ns, f.arrived_ns);
      frame.sent_ns = std::max(frame.sent_ns, f.sent_ns);
      // Sent on after a later packet.
      const uint16_t sequence = uint16_t((d[2] << 8) | d[3]);
      if (held->highest_sequence && int16_t(sequence - *held->highest_sequence) < 0) {
        frame.retransmitted = true;
      } else {
        held->highest_sequence = sequence;
      }
      frame.datagrams.push_back({true, sequence, f.arrived_ns, f.sent_ns});
      if (d[1] & 0x80) frame.marker_sequence = sequence;
    } else if (held->first_timestamp) {
      // A retransmission keeps its frame's timestamp.
      auto it = held->frames[p].find(int32_t(timestamp - *held->first_timestamp));
      if (it != held->frames[p].end()) {
        it->second.retransmitted = true;
        it->second.datagrams.push_back({false, uint16_t((d[2] << 8) | d[3]), f.arrived_ns, f.sent_ns});
      }
    }
  });
  rig.AddVideoStream("framing-delay", 1280, 720, 30);
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.start_bitrate_bps = 1500000;
  base::CapturingLogSink log;
  base::ScopedLogSink scoped_log(&log, base::LogSeverity::kInfo);
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindVideoSender(*pc, &video, &ssrc));
  webrtc::RtpParameters parameters = video->GetParameters();
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  ASSERT_TRUE(video->SetParameters(parameters).ok());
  const std::string id = std::to_string(ssrc);
  held->video_ssrc.store(ssrc);

  WebrtcStatistics registry;
  auto sources = std::make_unique<VideoReceiverSources>(&registry, &rig.callee->receive_stats_routes()->video);
  sources->Ensure(ssrc);
  CollectEvents(registry, VideoRecvStreamStatsSource::kModule, id);
  hooks.recorded_units().TakeUnits();

  size_t lines_before = 0;
  for (size_t p = 0; p < phases.size(); ++p) {
    relay->Set(UdpRelay::kToServer, {.jitter_mean_ms = phases[p].jitter_ms, .jitter_ms = phases[p].jitter_ms});
    held->phase.store(static_cast<int>(p));
    hooks.recorded_units().recording.store(true);
    hooks.SetFraming(phases[p].framing);
    hooks.recorded_units().floor_ms.store(phases[p].floor_ms);
    for (int s = 0; s < phases[p].seconds; ++s) {
      if (phases[p].key_frames) {
        EXPECT_EQ(RequestSentKeyFrame(pc.get(), ssrc), KeyFrameRequest::kSent);
      }
      std::this_thread::sleep_for(1s);
      registry.TickSources(VideoRecvStreamStatsSource::kModule, id);
      Second second{p, -1, 0, 0, -1, 0};
      for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, id)) {
        if (e.event == "stats") second.jbm_ms = e.attributes["attr_jbm_delay"].asDouble();
      }
      int64_t sum = 0;
      for (const Recorded::Unit& u : hooks.recorded_units().TakeUnits()) {
        second.largest_assembly_ms = std::max(second.largest_assembly_ms, u.assembly_ms);
        if (u.arrival_ms < 0) continue;
        second.arrival_sum_ms += u.arrival_ms;
        sum += u.larger_ms;
        ++second.units;
      }
      if (second.units) second.larger_ms = double(sum) / double(second.units);
      std::printf("second %zu: deviation %.0f ms, framing hook %s, jitter-buffer delay %.1f ms, larger average %.1f ms "
                  "(%zu units), largest assembly %lld ms\n",
                  run->seconds.size() + 1, phases[p].jitter_ms, phases[p].framing ? "set" : "unset", second.jbm_ms,
                  second.larger_ms, second.units, static_cast<long long>(second.largest_assembly_ms));
      run->seconds.push_back(second);
    }
    const std::vector<std::string> lines = log.LinesContaining("framing delay averages, assembly: ");
    run->lines.emplace_back(lines.begin() + std::min(lines_before, lines.size()), lines.end());
    lines_before = lines.size();
    if (!run->lines.back().empty()) std::printf("%s\n", run->lines.back().back().c_str());
    Applied applied;
    {
      std::lock_guard<std::mutex> lock(held->mutex);
      const std::vector<double>& ms = held->ms[p];
      applied.datagrams = ms.size();
      for (double v : ms) applied.mean_ms += v;
      if (!ms.empty()) applied.mean_ms /= double(ms.size());
      for (double v : ms) applied.deviation_ms += (v - applied.mean_ms) * (v - applied.mean_ms);
      if (ms.size() > 1) applied.deviation_ms = std::sqrt(applied.deviation_ms / double(ms.size() - 1));
    }
    std::printf("phase %zu: the relay held %zu datagrams %.1f ms on average, deviation %.1f ms\n", p + 1,
                applied.datagrams, applied.mean_ms, applied.deviation_ms);
    run->applied.push_back(applied);
  }
  // Units are no longer named before the relay stops keeping their frames,
  // so that each named unit's frame passed it whole while it kept them.
  hooks.recorded_units().recording.store(false);
  held->phase.store(-1);
  {
    std::lock_guard<std::mutex> lock(held->mutex);
    run->frames = held->frames;
    run->first_timestamp = held->first_timestamp;
  }
  std::set<int64_t> released;
  {
    std::lock_guard<std::mutex> lock(hooks.recorded_units().mutex);
    for (const Recorded::Released& u : hooks.recorded_units().released) {
      if (run->first_timestamp) released.insert(int32_t(u.rtp_timestamp - *run->first_timestamp));
    }
  }
  for (size_t p = 0; p < phases.size(); ++p) {
    const Carried carried = InterFrameDelays(run->frames[p], &released, true);
    // Beside it, as sent: of every frame the relay carried, released or not,
    // by every packet of its timestamp; of the released by every packet; of
    // all by their media packets.
    const Carried all = InterFrameDelays(run->frames[p], nullptr, false);
    const Carried released_all_packets = InterFrameDelays(run->frames[p], &released, false);
    const Carried all_media = InterFrameDelays(run->frames[p], nullptr, true);
    std::printf("phase %zu: arrival figures of %zu released frames by their media packets %.2f ms as the relay sent "
                "them, %.2f ms as they reached it; every frame and packet %.2f ms (%zu frames), the released by "
                "every packet %.2f ms, every frame by its media %.2f ms\n",
                p + 1, carried.frames, carried.sent_ms, carried.arrived_ms, all.sent_ms, all.frames,
                released_all_packets.sent_ms, all_media.sent_ms);
    run->carried.push_back(carried);
  }
  run->frames_received = rig.call->received().frames();
  run->counters = rig.call->received().counters();
  sources.reset();
  pc = nullptr;
  video = nullptr;
  rig.call.reset();
}

// "... arrival: N ms" of a registry line; -1 when it has none.
int64_t ArrivalOf(const std::string& line) {
  const std::string key = "arrival: ";
  const size_t at = line.find(key);
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size()));
}

// The released units whose assembly time is not the span the stream
// receiver gave their frame (by RTP timestamp) when it assembled it.
struct Mismatch {
  size_t unit;  // of the named units
  uint32_t timestamp;
  int64_t assembly_ms;
  std::vector<int64_t> spans;  // of the frames of its timestamp; none: never assembled
};

std::vector<Mismatch> UnitsNotTheirFramesSpan(const std::vector<Recorded::Released>& units,
                                              const std::map<uint32_t, std::vector<int64_t>>& spans) {
  std::vector<Mismatch> m;
  for (size_t i = 0; i < units.size(); ++i) {
    const Recorded::Released& u = units[i];
    if (!u.figures || u.assembly_ms < 0) continue;
    const auto it = spans.find(u.rtp_timestamp);
    if (it != spans.end() && std::find(it->second.begin(), it->second.end(), u.assembly_ms) != it->second.end()) {
      continue;
    }
    m.push_back({i, u.rtp_timestamp, u.assembly_ms, it == spans.end() ? std::vector<int64_t>{} : it->second});
  }
  return m;
}

void ExpectCounterIntact(const CallRun& run, int min_frames) {
  EXPECT_GE(run.frames_received, min_frames);
  ASSERT_FALSE(run.counters.empty());
  for (size_t i = 1; i < run.counters.size(); ++i) {
    const int step = SyntheticVideoSource::CounterStep(run.counters[i - 1], run.counters[i]);
    ASSERT_TRUE(step > 0 && step < 30) << "frame " << i << ": counter " << run.counters[i - 1] << " then "
                                       << run.counters[i];
  }
}

// The relay's reference for the arrival figures: frames at 30 fps (3000
// RTP ticks), each a packet that reached the relay at the ms given and went on
// 1 ms later; FEC after a frame's marker and frames the controller never
// released leave the reference as the controller's own figures are.
TEST(FramingDelayReferenceTest, ArrivalFiguresOfTheReleasedFramesByTheirMediaPackets) {
  struct Frame {
    double arrived_ms;
    bool released = true;
    double fec_ms = -1;  // a FEC packet after its marker, reaching the relay then
    bool retransmitted = false;
  };
  const struct {
    const char* name;
    std::vector<Frame> frames;
    // Every frame by every packet; the released by every packet; the
    // released by their media packets.
    double every_ms, released_ms, released_media_ms;
  } cases[] = {
      // Figures 0, 2 (35.3 less 33.3), 0.
      {"in time, one late", {{0}, {35.3}, {68.0}, {100.0}}, 2.0 / 3, 2.0 / 3, 2.0 / 3},
      // The second frame's FEC went 400 ms after it: by every packet its
      // figure is 400, the next ones' 0.
      {"FEC after a marker", {{0}, {33.3, true, 433.3}, {66.7}, {100.0}}, 400.0 / 3, 400.0 / 3, 0},
      // The sender stalled and sent three frames at once, of which the
      // controller released the newest: its figure against the frame before
      // the stall is 33 (133.4 less 100), the next one's 0. Every frame
      // counted gives the stalled frame's 100 and three 0.
      {"a burst of which the newest was released",
       {{0}, {133.3, false}, {133.35, false}, {133.4}, {166.8}},
       25,
       16.5,
       16.5},
      // Counted, 40 ms would give 7 and 0.
      {"a retransmitted frame left out", {{0}, {40.0, true, -1, true}, {66.7}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int64_t, CarriedFrame> frames;
    std::set<int64_t> released;
    uint16_t sequence = 100;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      const auto ns = [](double ms) { return uint64_t(std::llround(ms * 1e6)) + 1000000000u; };
      CarriedFrame& frame = frames[int64_t(i) * 3000];
      frame.retransmitted = f.retransmitted;
      frame.arrived_ns = ns(std::max(f.arrived_ms, f.fec_ms));
      frame.sent_ns = ns(std::max(f.arrived_ms, f.fec_ms) + 1);
      frame.datagrams.push_back({true, sequence, ns(f.arrived_ms), ns(f.arrived_ms + 1)});
      frame.marker_sequence = sequence++;
      if (f.fec_ms >= 0) frame.datagrams.push_back({true, sequence++, ns(f.fec_ms), ns(f.fec_ms + 1)});
      if (f.released) released.insert(int64_t(i) * 3000);
    }
    const struct {
      Carried carried;
      double expected_ms;
    } references[] = {{InterFrameDelays(frames, nullptr, false), c.every_ms},
                      {InterFrameDelays(frames, &released, false), c.released_ms},
                      {InterFrameDelays(frames, &released, true), c.released_media_ms}};
    for (const auto& reference : references) {
      SCOPED_TRACE(::testing::Message() << "reference of " << reference.expected_ms << " ms");
      EXPECT_NEAR(reference.carried.sent_ms, reference.expected_ms, 1e-9);
      EXPECT_NEAR(reference.carried.arrived_ms, reference.expected_ms, 1e-9);
    }
  }
}

// Jitter of deviation 0, 10 and 30 ms, 7 s each (a window of 201 units is
// 6.7 s at 30 units a second), after 3 s of the call's start, with a key
// frame each second under jitter: the registry logs both averages each
// second; the arrival figures it is handed are, up to 10 ms, those of the
// frames as the relay sent them on (its own times) and rise from 10 to 30
// ms, and so does its logged average; the assembly figures are the
// stream receiver's spans of the same frames; from 5 s on each second's
// jitter-buffer delay is at least the larger average less 1 ms.
TEST(FramingDelayCallTest, AveragesFollowTheRelaysJitterAndHoldTheJitterBufferDelay) {
  Hooks hooks;
  CallRun run;
  const std::vector<Phase> phases = {{0, 3}, {0, 7}, {10, 7, true, true}, {30, 7, true, true}};
  ASSERT_NO_FATAL_FAILURE(RunCall(phases, hooks, &run));
  ExpectCounterIntact(run, 24 * 20);

  ASSERT_EQ(run.lines.size(), phases.size());
  std::vector<int64_t> arrival;
  for (size_t p = 0; p < phases.size(); ++p) {
    SCOPED_TRACE(::testing::Message() << "deviation " << phases[p].jitter_ms << " ms");
    EXPECT_GE(run.lines[p].size(), size_t(phases[p].seconds - 1)) << "a line each second";
    EXPECT_LE(run.lines[p].size(), size_t(phases[p].seconds + 1)) << "a line each second";
    ASSERT_FALSE(run.lines[p].empty());
    arrival.push_back(ArrivalOf(run.lines[p].back()));
  }
  // The relay applied each phase's jitter to the video it carried (a
  // normal deviate of mean and deviation d clamped at 0 deviates 0.87 d), so
  // that what follows judges the callee on the jitter it was given.
  ASSERT_EQ(run.applied.size(), phases.size());
  for (size_t p = 0; p < phases.size(); ++p) {
    SCOPED_TRACE(::testing::Message() << "deviation " << phases[p].jitter_ms << " ms");
    EXPECT_GE(run.applied[p].datagrams, size_t(10 * phases[p].seconds)) << "the video went on through the relay";
    if (phases[p].jitter_ms > 0) {
      EXPECT_GE(run.applied[p].deviation_ms, 0.7 * phases[p].jitter_ms);
      EXPECT_GE(run.applied[p].mean_ms, 0.8 * phases[p].jitter_ms);
    }
  }
  // The arrival figures the registry was handed, each phase's own mean: its
  // window of 201 units still holds the phase before while units come slower
  // than 30 a second (a loaded sender drops frames, and a unit a
  // retransmission held gives none), so its log lags a step of 10 ms.
  std::vector<double> handed(phases.size(), 0);
  std::vector<size_t> counted(phases.size(), 0);
  for (const Second& s : run.seconds) {
    handed[s.phase] += double(s.arrival_sum_ms);
    counted[s.phase] += s.units;
  }
  for (size_t p = 0; p < phases.size(); ++p) {
    ASSERT_GT(counted[p], 0u) << "no arrival figure at a deviation of " << phases[p].jitter_ms << " ms";
    handed[p] /= double(counted[p]);
    std::printf("deviation %.0f ms: arrival figures %.2f ms on average (%zu units), logged %lld ms at the end\n",
                phases[p].jitter_ms, handed[p], counted[p], static_cast<long long>(arrival[p]));
  }
  // Up to a deviation of 10 ms most units reach the controller without a
  // retransmission: their figures are those of the frames as the relay sent
  // them on, which carry the relay's jitter and, on a loaded machine, the
  // sender's late encodes and sends (as they reached the relay) besides.
  ASSERT_EQ(run.carried.size(), phases.size());
  // The first phase is the call's first three seconds. The packets' times
  // are the callee's worker's (when it handles them, not when the socket
  // got them): under ThreadSanitizer that worker, setting the call up, took
  // the first packets ~1 ms late on average (1.51 against the relay's 0.39,
  // twice in two sessions, always this phase), which the relay cannot see.
  // There its figures are printed, and judged from the second phase on.
  for (size_t p = vela::testing::kThreadSanitizedBuild ? 1 : 0; p < phases.size(); ++p) {
    if (phases[p].jitter_ms > 10) continue;
    SCOPED_TRACE(::testing::Message() << "phase " << p + 1 << ", deviation " << phases[p].jitter_ms << " ms");
    ASSERT_GE(run.carried[p].frames, counted[p] / 2) << "frames the relay carried without a retransmission";
    EXPECT_NEAR(handed[p], run.carried[p].sent_ms, 1 + 0.1 * run.carried[p].sent_ms)
        << "the arrival figures of the frames as the relay sent them; " << run.carried[p].arrived_ms
        << " ms as they reached it";
  }
  EXPECT_LT(handed[2], handed[3]) << "deviation 10, then 30";
  EXPECT_LT(arrival[2], arrival[3]) << "the logged average, deviation 10, then 30";

  // The seconds after the first five (at a deviation of 30 ms most frames
  // wait for a retransmission, and only the others set the jitter delay).
  int compared = 0;
  for (size_t i = 5; i < run.seconds.size(); ++i) {
    const Second& s = run.seconds[i];
    SCOPED_TRACE(::testing::Message() << "second " << i + 1 << " (deviation " << phases[s.phase].jitter_ms << ")");
    ASSERT_GE(s.jbm_ms, 0) << "no statistics";
    if (s.units == 0) continue;
    ++compared;
    EXPECT_GE(s.jbm_ms, s.larger_ms - 1);
  }
  EXPECT_GE(compared, 10);

  std::lock_guard<std::mutex> lock(hooks.recorded_units().mutex);
  const Recorded& r = hooks.recorded_units();
  EXPECT_GT(r.assembly.size(), r.spans.size() * 9 / 10) << "units released of the frames assembled";
  // Each unit is named by its RTP timestamp, each assembled frame too, and a
  // unit's assembly time is the span the stream receiver gave the frame of
  // its timestamp.
  EXPECT_EQ(r.unnamed, 0u) << "figures of no unit released";
  EXPECT_EQ(r.unstamped, 0u) << "spans of no frame assembled";
  size_t named = 0;
  for (const Recorded::Released& u : r.released) named += u.figures && u.assembly_ms >= 0;
  EXPECT_GT(named, r.assembly.size() * 9 / 10) << "units named while the phases ran";
  const std::vector<Mismatch> mismatches = UnitsNotTheirFramesSpan(r.released, r.spans_by_timestamp);
  size_t again = 0;
  for (const auto& [timestamp, spans] : r.spans_by_timestamp) again += spans.size() > 1;
  std::printf("%zu units, %zu named, %zu frames assembled, %zu timestamps assembled more than once\n",
              r.assembly.size(), named, r.spans.size(), again);
  EXPECT_EQ(mismatches.size(), 0u) << "every unit's assembly time is its frame's span";
  for (size_t i = 0; i < std::min<size_t>(mismatches.size(), 5); ++i) {
    const Mismatch& m = mismatches[i];
    std::string spans;
    for (int64_t span : m.spans) spans += " " + std::to_string(span);
    std::printf("unit %zu: timestamp %u, assembly %lld ms; its frame's spans:%s\n", m.unit, m.timestamp,
                static_cast<long long>(m.assembly_ms), m.spans.empty() ? " none" : spans.c_str());
  }
  EXPECT_GT(*std::max_element(r.assembly.begin(), r.assembly.end()), 30) << "key frames at a deviation of 30 ms";
}

// At no jitter the framing delay stays under the release's estimate: in one
// call, after 8 s of its start, seconds with the framing hook unset (the
// release's path) and set, in the order unset, set, set, unset three times
// (so that a drift of the release's estimate falls on both alike), give
// jitter-buffer delays that agree within 2 ms. Answered 150 ms at the end,
// the controller holds its jitter delay there.
TEST(FramingDelayCallTest, WithoutJitterTheJitterBufferDelayIsTheReleasesHookSetOrNot) {
  Hooks hooks;
  CallRun run;
  std::vector<Phase> phases = {{0, 8, true}};
  for (int i = 0; i < 3; ++i) {
    for (bool framing : {false, true, true, false}) phases.push_back({0, 1, framing});
  }
  phases.push_back({0, 2, true, false, 150});
  ASSERT_NO_FATAL_FAILURE(RunCall(phases, hooks, &run));
  ExpectCounterIntact(run, 22 * 20);
  ASSERT_EQ(run.seconds.size(), 22u);
  EXPECT_GE(run.seconds.back().jbm_ms, 149) << "the second second answered 150 ms";
  run.seconds.pop_back();
  run.seconds.pop_back();
  double sum[2] = {0, 0};
  int n[2] = {0, 0};
  for (size_t i = 8; i < run.seconds.size(); ++i) {
    const Second& s = run.seconds[i];
    ASSERT_GE(s.jbm_ms, 0) << "no statistics in second " << i + 1;
    const int framing = phases[s.phase].framing ? 1 : 0;
    sum[framing] += s.jbm_ms;
    ++n[framing];
  }
  ASSERT_EQ(n[0], 6);
  ASSERT_EQ(n[1], 6);
  EXPECT_NEAR(sum[1] / n[1], sum[0] / n[0], 2.0)
      << "hook unset " << sum[0] / n[0] << " ms, set " << sum[1] / n[1] << " ms";
  for (size_t p = 1; p < phases.size(); ++p) {
    if (!phases[p].framing) {
      EXPECT_TRUE(run.lines[p].empty()) << "the registry logs only the units it is handed";
    }
  }
}

}  // namespace
}  // namespace framing_delay_call_test
}  // namespace vela::media
