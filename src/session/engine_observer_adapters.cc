/*
 * Passes SDK callbacks on to the engine's event sinks, adding the identity stored in the adapter,
 * and measures the frames rendered for a stream. A stream event first asks Engine() for the sink,
 * which is null when the stream id is empty or the engine is gone; the local flag then picks the
 * sink method where local and remote differ. Apart from that path, OnFrameRendered appends a timed
 * sample while statistics are on, and GetRenderStats turns the samples of the last 5 s into rates.
 * Both work on the same sample deque and last-frame fields under mutex_.
 */
#include "src/session/engine_observer_adapters.h"

#include <math.h>

#include <chrono>
#include <random>

namespace vela::rtc {
namespace {

// Media kinds that the first-packet events tell apart; a kind that is neither of these is dropped
// there.
constexpr int32_t kKindAudio = 1;
constexpr int32_t kKindVideo = 2;

// Steady clock, not wall clock: a change of the system time must not empty the sample window or
// put its samples out of order.
int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Per-thread generator of the black-frame test's offsets (no shared state
// between render threads).
uint32_t ThreadRandom() {
  // Seeded once per thread, on the first call. A zero state would stay zero through the shifts and
  // yield 0 forever, hence the non-zero fallback.
  thread_local uint64_t state = [] {
    std::random_device device;
    uint64_t seed = (uint64_t{device()} << 32) ^ device();
    return seed ? seed : 0x9E3779B97F4A7C15ull;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  // The upper half of the product is returned, as the low bits of this generator are the weaker
  // ones.
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
}

// Exact match with full-range black (0) or limited-range black (16); a luma of 1 or 17 already
// counts as not black.
bool IsBlackLuma(uint8_t luma) { return luma == 0 || luma == 16; }

}  // namespace

// ---------------------------------------------------------------------------
// Participant adapter.

void EngineParticipantObserver::OnLeft() {
  if (user_id_.empty())
    return;
  // The locked pointer keeps the sink alive until the call returns, even if the engine lets go of
  // it meanwhile.
  if (auto engine = engine_.lock())
    engine->OnParticipantLeft(user_id_);
}

void EngineParticipantObserver::OnPropertiesUpdated(const std::map<std::string, std::string>& properties) {
  if (user_id_.empty())
    return;
  if (auto engine = engine_.lock())
    engine->OnParticipantPropertiesUpdated(user_id_, properties);
}

// The sink takes no keys: it learns only that some property of this user went away.
void EngineParticipantObserver::OnPropertiesRemoved(const std::set<std::string>& keys) {
  (void)keys;
  if (user_id_.empty())
    return;
  if (auto engine = engine_.lock())
    engine->OnParticipantPropertiesRemoved(user_id_);
}

// ---------------------------------------------------------------------------
// Black-frame test.

int32_t DetectBlackFrame(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_u,
                         int32_t stride_v, int32_t width, int32_t height, const std::function<uint32_t()>& random) {
  // Below 3 pixels a band would be 0 wide or high, and the modulo below would divide by zero.
  if (!y || !u || !v || stride_y == 0 || stride_u == 0 || stride_v == 0 || width < 3 || height < 3)
    return -1;
  // Rounded down, so up to two columns and rows at the far edge are never sampled: a width of 64
  // gives bands of 21, and x reaches at most 42 + 20 = 62.
  const int32_t band_w = width / 3;
  const int32_t band_h = height / 3;
  for (int32_t row = 0; row < 3; ++row) {
    for (int32_t col = 0; col < 3; ++col) {
      const int64_t x = int64_t{col} * band_w + random() % static_cast<uint32_t>(band_w);
      const int64_t yy = int64_t{row} * band_h + random() % static_cast<uint32_t>(band_h);
      // 64-bit offsets keep stride times row from overflowing.
      const uint8_t luma = y[x + int64_t{stride_y} * yy];
      // The chroma planes have half the luma resolution in both directions: luma pixel (61, 41)
      // uses chroma sample (30, 20).
      const uint8_t cb = u[x / 2 + int64_t{stride_u} * (yy / 2)];
      const uint8_t cr = v[x / 2 + int64_t{stride_v} * (yy / 2)];
      // The first pixel that is not black settles the result, so a bright frame usually costs one
      // probe and a black one all nine.
      if (!IsBlackLuma(luma) || cb != 128 || cr != 128)
        return 0;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Stream adapter.

EngineStreamObserver::EngineStreamObserver(Identity identity, std::weak_ptr<EngineStreamEventSink> engine)
    : identity_(std::move(identity)), engine_(std::move(engine)) {}

// Folds both reasons to drop an event into one null result, so callers need a single check. They
// keep the returned pointer for the length of their call.
std::shared_ptr<EngineStreamEventSink> EngineStreamObserver::Engine() const {
  if (identity_.stream_id.empty())
    return nullptr;
  return engine_.lock();
}

// The track id is the one part of the identity that can change after construction; later events
// carry the new value.
void EngineStreamObserver::set_track_id(int32_t track_id) { identity_.track_id = track_id; }

void EngineStreamObserver::OnStreamEnded() {
  if (auto engine = Engine())
    engine->OnStreamEnd(identity_.user_id, identity_.stream_id);
}

void EngineStreamObserver::OnStreamMuteOrUnmute(std::string stream_id, int32_t kind, std::string status) {
  // Events naming another stream are ignored; the kind and status of a matching one pass through
  // unchecked.
  if (stream_id != identity_.stream_id)
    return;
  if (auto engine = Engine())
    engine->OnStreamMuteOrUnMute(identity_.user_id, identity_.stream_id, kind, status);
}

void EngineStreamObserver::OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) {
  // Streams report no elapsed time with the first frame.
  const int64_t elapsed_ms = 0;
  auto engine = Engine();
  if (!engine)
    return;
  if (identity_.local) {
    engine->OnFirstLocalVideoFrameDrawn(identity_.track_id, identity_.video_source_type, width, height, elapsed_ms);
  } else {
    engine->OnFirstRemoteVideoFrameDrawn(identity_.user_id, identity_.stream_id, identity_.video_source_type, width,
                                         height);
  }
}

// The figures are the caller's own. They do not come from the samples kept here, so they are
// forwarded even while statistics are off.
void EngineStreamObserver::OnRenderStatsReport(int64_t duration_ms, int32_t frames, int32_t width, int32_t height) {
  auto engine = Engine();
  if (!engine)
    return;
  if (identity_.local) {
    engine->OnLocalRenderStatsReport(identity_.video_source_type, duration_ms, frames, width, height);
  } else {
    engine->OnRemoteRenderStatsReport(identity_.user_id, identity_.stream_id, identity_.video_source_type,
                                      duration_ms, frames, width, height);
  }
}

void EngineStreamObserver::OnRenderBlockChanged(int64_t view, bool blocked) {
  const int32_t value = static_cast<int32_t>(view);
  auto engine = Engine();
  if (!engine)
    return;
  if (identity_.local) {
    engine->OnLocalVideoRenderBlockChanged(identity_.track_id, identity_.video_source_type, value, blocked);
  } else {
    engine->OnRemoteVideoRenderBlockChanged(identity_.user_id, identity_.track_id, identity_.stream_id,
                                            identity_.video_source_type, value, blocked);
  }
}

void EngineStreamObserver::OnStreamSourceMirrorChanged(bool mirror) {
  auto engine = Engine();
  if (!engine)
    return;
  if (identity_.local)
    engine->OnLocalStreamSourceMirrorChanged(identity_.track_id, identity_.video_source_type, mirror);
  else
    engine->OnRemoteStreamSourceMirrorChanged(identity_.user_id, identity_.video_source_type, mirror);
}

void EngineStreamObserver::OnRenderedVideoSizeChanged(int32_t source_width, int32_t source_height, int32_t render_width,
                                                      int32_t render_height) {
  auto engine = Engine();
  if (!engine)
    return;
  if (identity_.local) {
    engine->OnRenderLocalVideoSizeChanged(identity_.track_id, identity_.video_source_type, source_width,
                                          source_height, render_width, render_height);
  } else {
    engine->OnRenderRemoteVideoSizeChanged(identity_.user_id, identity_.video_source_type, source_width,
                                           source_height, render_width, render_height);
  }
}

// Sent packets are reported by track and source type, without user or stream id, whether or not
// the stream is local. A kind such as 7 matches neither branch and reports nothing.
void EngineStreamObserver::OnFirstPacketSent(int32_t kind) {
  const int64_t elapsed_ms = 0;
  auto engine = Engine();
  if (!engine)
    return;
  if (kind == kKindVideo)
    engine->OnFirstVideoPacketSend(identity_.track_id, identity_.video_source_type, elapsed_ms);
  else if (kind == kKindAudio)
    engine->OnFirstAudioPacketSend(identity_.audio_source_type, elapsed_ms);
}

// Unlike the sent case, the report names the user and the stream, and again the local flag plays
// no part.
void EngineStreamObserver::OnFirstPacketReceived(int32_t kind) {
  const int64_t elapsed_ms = 0;
  auto engine = Engine();
  if (!engine)
    return;
  if (kind == kKindVideo) {
    engine->OnFirstVideoPacketReceived(identity_.user_id, identity_.stream_id, identity_.video_source_type,
                                       elapsed_ms);
  } else if (kind == kKindAudio) {
    engine->OnFirstAudioPacketReceived(identity_.user_id, identity_.stream_id, identity_.audio_source_type,
                                       elapsed_ms);
  }
}

void EngineStreamObserver::OnFirstRtpVideoFrameReceived() {
  const int64_t elapsed_ms = 0;
  if (auto engine = Engine())
    engine->OnFirstVideoFrameReceived(identity_.user_id, identity_.stream_id, identity_.video_source_type, elapsed_ms);
}

// ---------------------------------------------------------------------------
// Render statistics.

void EngineStreamObserver::SetClockForTesting(Clock clock) {
  // NowMs reads the clock with this mutex held, so replacing it needs the lock too.
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

// Both callers hold mutex_, so an installed clock must not call back into the statistics methods:
// the mutex is not recursive.
int64_t EngineStreamObserver::NowMs() const { return clock_ ? clock_() : MonotonicMs(); }

// For source type 5 the request is ignored before the flag is touched, so it keeps its initial
// false. Switching off leaves stored samples in place; they go by age once statistics are on
// again.
void EngineStreamObserver::SetRenderStatsEnabled(bool enabled) {
  if (identity_.video_source_type == kNoStatsSourceType)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  stats_enabled_ = enabled;
}

bool EngineStreamObserver::render_stats_enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_enabled_;
}

void EngineStreamObserver::DropOldSamples(int64_t now_ms) {
  // Stops at the first sample young enough, which relies on the deque being in time order. A
  // sample exactly 5000 ms old stays: at 10000, those before 5000 go.
  while (!samples_.empty() && samples_.front().time_ms < now_ms - kWindowMs)
    samples_.pop_front();
}

void EngineStreamObserver::OnFrameRendered(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                           int32_t stride_u, int32_t stride_v, int32_t width, int32_t height,
                                           bool frame_flag, int32_t attribute, uintptr_t frame_id) {
  int64_t now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stats_enabled_)
      return;
    // Taken before the pixel test, so the time that test needs does not shift the sample.
    now = NowMs();
    DropOldSamples(now);
    // A redraw of the latest frame is not counted again. Only the last recorded id is compared,
    // and the window has been trimmed by then.
    if (frame_id == last_frame_id_)
      return;
  }
  // Runs without the lock, so GetRenderStats need not wait while pixels are read.
  const int32_t black = DetectBlackFrame(y, u, v, stride_y, stride_u, stride_v, width, height, ThreadRandom);
  std::lock_guard<std::mutex> lock(mutex_);
  RenderFrameSample sample;
  sample.time_ms = now;
  sample.width = width;
  sample.height = height;
  sample.frame_flag = frame_flag;
  sample.attribute = attribute;
  sample.black = black;
  samples_.push_back(sample);
  last_width_ = width;
  last_height_ = height;
  last_attribute_ = attribute;
  last_frame_id_ = frame_id;
}

// Trims the window first, so the result is right even if no frame has arrived for a while. `stats`
// must not be null once statistics are on.
bool EngineStreamObserver::GetRenderStats(RenderStats* stats) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stats_enabled_)
    return false;
  DropOldSamples(NowMs());
  const size_t n = samples_.size();
  RenderStats out;
  // Size and attribute come from the last recorded frame and remain even when the window has run
  // empty.
  out.width = last_width_;
  out.height = last_height_;
  out.attribute = last_attribute_;
  out.jitter = -1;
  out.jitter_scale = 1;
  if (n == 0) {
    out.frames_x1000 = 0;
    // A denominator of 1 lets the reader divide without a check and get 0 fps.
    out.window_ms = 1;
    out.black = -1;
  } else {
    out.frames_x1000 = static_cast<int32_t>(n * 1000);
    // Always the full window, however short the samples' span: 150 frames give 150000 / 5000 = 30
    // fps, while 5 frames just after the start give 1 fps.
    out.window_ms = static_cast<int32_t>(kWindowMs);
    out.black = samples_.back().black;
    // Three samples make two intervals, the fewest that give a spread; with two, the divisor n - 2
    // would be 0. Below three, jitter stays -1.
    if (n >= 3) {
      // Signed: a clock step never turns an interval into a huge number.
      const int64_t mean = (samples_.back().time_ms - samples_.front().time_ms) / static_cast<int64_t>(n - 1);
      double sum = 0;
      for (size_t i = 1; i < n; ++i) {
        const double d = static_cast<double>(samples_[i].time_ms - samples_[i - 1].time_ms - mean);
        sum += d * d;
      }
      // Sample variance: n samples have n - 1 intervals, and the divisor is one less than that.
      const float variance = static_cast<float>(sum) / static_cast<float>(n - 2);
      // Hundredths of a millisecond, cut rather than rounded: 11.547 ms becomes 1154.
      out.jitter = static_cast<int32_t>(sqrtf(variance) * 100.f);
      out.jitter_scale = 100;
    }
  }
  *stats = out;
  return true;
}

}  // namespace vela::rtc
