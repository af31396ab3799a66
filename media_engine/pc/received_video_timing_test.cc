// The engine's mapping of received video RTP timestamps to local times
// (webrtc::TimestampExtrapolator, the source of every frame's render time)
// across pauses and jumps: a receiver that got no frame for more than ten
// seconds (a starved or suspended process, a paused sender) starts its
// mapping again, and the frames after it must map to their own arrival
// times; no timestamp maps to a time before the clock's zero, which aborts
// the process on the engine's unit checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "api/units/time_delta.h"
#include "api/units/timestamp.h"
#include "modules/video_coding/timing/timestamp_extrapolator.h"

namespace vela::media {
namespace {

constexpr int64_t kFrameMs = 50;      // 20 fps
constexpr uint32_t kTicksPerMs = 90;  // the video RTP clock
constexpr int64_t kNetworkMs = 30;    // capture to arrival, constant
constexpr int kFramesBefore = 40;     // 2 s of frames before the pause
constexpr int kFramesAfter = 6;
constexpr int64_t kToleranceMs = 5;

struct PauseCase {
  std::string name;
  int64_t clock_s;       // the receiver's clock at the first frame
  uint32_t first_rtp;    // the first frame's RTP timestamp
  int64_t pause_ms;      // from the last frame before to the first after
  bool new_base;         // the frames after start at `resumed_rtp`
  uint32_t resumed_rtp;  // (else they go on from the capture clock)
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class ReceivedVideoTimingTest : public ::testing::TestWithParam<PauseCase> {};

// Each frame after the pause maps to its own arrival time: not to one of
// before the pause, nor a whole wrap away.
TEST_P(ReceivedVideoTimingTest, FramesAfterAPauseMapToTheirArrival) {
  const PauseCase& c = GetParam();
  const webrtc::Timestamp origin = webrtc::Timestamp::Seconds(c.clock_s);
  webrtc::TimestampExtrapolator extrapolator(origin);
  int64_t capture_ms = 0;
  for (int i = 0; i < kFramesBefore; ++i, capture_ms += kFrameMs) {
    const uint32_t rtp = c.first_rtp + static_cast<uint32_t>(capture_ms) * kTicksPerMs;
    extrapolator.Update(origin + webrtc::TimeDelta::Millis(capture_ms + kNetworkMs), rtp);
  }
  capture_ms += c.pause_ms - kFrameMs;
  const int64_t resumed_ms = capture_ms;
  for (int i = 0; i < kFramesAfter; ++i, capture_ms += kFrameMs) {
    const uint32_t rtp = c.new_base ? c.resumed_rtp + static_cast<uint32_t>(capture_ms - resumed_ms) * kTicksPerMs
                                    : c.first_rtp + static_cast<uint32_t>(capture_ms) * kTicksPerMs;
    const webrtc::Timestamp arrival = origin + webrtc::TimeDelta::Millis(capture_ms + kNetworkMs);
    extrapolator.Update(arrival, rtp);
    const absl::optional<webrtc::Timestamp> mapped = extrapolator.ExtrapolateLocalTime(rtp);
    ASSERT_TRUE(mapped.has_value()) << "frame " << i << " after the pause";
    ASSERT_NEAR(mapped->ms(), arrival.ms(), kToleranceMs) << "frame " << i << " after the pause";
  }
}

// Clocks: 20 000 s is a host up for 5.6 hours (a mapping a whole wrap early
// lands before zero); 100 000 s one up for 28 hours (it lands 13.3 hours
// early). The wrap rows cross 2^32 one second into the first frames.
constexpr uint32_t kOneSecondBeforeWrap = 0u - 90000u;

INSTANTIATE_TEST_SUITE_P(
    Pauses, ReceivedVideoTimingTest,
    ::testing::Values(PauseCase{"WrappedThenElevenSecondsOnAFreshHost", 20000, kOneSecondBeforeWrap, 11000, false, 0},
                      PauseCase{"WrappedThenElevenSecondsOnAnOldHost", 100000, kOneSecondBeforeWrap, 11000, false, 0},
                      PauseCase{"LowerBaseAfterElevenSeconds", 100000, 3000000000u, 11000, true, 1000000},
                      PauseCase{"ElevenSecondsWithoutAWrap", 20000, 1000000, 11000, false, 0},
                      PauseCase{"WrappedThenFiveSeconds", 20000, kOneSecondBeforeWrap, 5000, false, 0}),
    [](const ::testing::TestParamInfo<PauseCase>& info) { return info.param.name; });

// A sender whose timestamps jump far back without a pause (a new base on the
// same SSRC): the mapping takes its frames as reordered and keeps its own, so
// they map far into the past; on a host up for less than the jump that is no
// time before the clock's zero, in the start-up mapping (a jump at the second
// frame) and in the filtered one.
TEST(ReceivedVideoTimingJumpTest, AJumpBackMapsToNoTimeBeforeZero) {
  const webrtc::Timestamp origin = webrtc::Timestamp::Seconds(20000);  // up 5.6 hours
  constexpr uint32_t kOldBase = 3000000000u;
  constexpr uint32_t kNewBase = 1000000000u;  // 22 222 s behind: less than half a wrap
  for (const int frames_before : {1, kFramesBefore}) {
    SCOPED_TRACE(::testing::Message() << frames_before << " frames before the jump");
    webrtc::TimestampExtrapolator extrapolator(origin);
    int64_t capture_ms = 0;
    for (int i = 0; i < frames_before; ++i, capture_ms += kFrameMs) {
      extrapolator.Update(origin + webrtc::TimeDelta::Millis(capture_ms + kNetworkMs),
                          kOldBase + static_cast<uint32_t>(capture_ms) * kTicksPerMs);
    }
    const int64_t jump_ms = capture_ms;
    for (int i = 0; i < kFramesAfter; ++i, capture_ms += kFrameMs) {
      const uint32_t rtp = kNewBase + static_cast<uint32_t>(capture_ms - jump_ms) * kTicksPerMs;
      extrapolator.Update(origin + webrtc::TimeDelta::Millis(capture_ms + kNetworkMs), rtp);
      const absl::optional<webrtc::Timestamp> mapped = extrapolator.ExtrapolateLocalTime(rtp);
      if (mapped) {
        ASSERT_GE(mapped->us(), 0) << "frame " << i << " after the jump";
      }
    }
  }
}

}  // namespace
}  // namespace vela::media
