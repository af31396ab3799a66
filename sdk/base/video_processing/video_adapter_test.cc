/*
 * Checks VideoAdapter and FindScale against tables of worked cases, then against sequences of
 * frames where state matters. The size tests turn each row into a fresh configuration and a single
 * call, so rows do not affect one another. The rate tests feed one adapter frames at fixed time
 * steps and compare a string of kept and dropped frames, because the limiter carries its anchor
 * from frame to frame. The remaining tests follow a single adapter through successive requests and
 * match its log text literally, so rewording a log line in the adapter breaks them.
 */
#include "sdk/base/video_processing/video_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"

namespace vela::media {
namespace {

using testing::LogCapture;

// Stands for "no limit" wherever a pixel count or frame rate is passed. Zero cannot play that
// part: the cases below expect a target, maximum or rate of 0 to drop frames.
constexpr int32_t kNone = std::numeric_limits<int32_t>::max();
constexpr int64_t k30FpsNs = 33333333;
// Rounded up on purpose of the arithmetic: two steps make 33333334 ns, 1 ns more than k30FpsNs,
// and one step is 1 ns more than the 16666666 interval used below. Rounding down would put frames
// just short of their due time and change the expected patterns.
constexpr int64_t k60FpsStepNs = 16666667;

using Configure = std::function<void(MvxConfig&)>;

// Each name in `switches` is turned on as a gray switch, then `sections` edits the typed sections
// under the configuration's lock. A null `sections` is skipped, since calling an empty
// std::function throws. Every call builds a new object, so no setting leaks into another case.
std::shared_ptr<MvxConfig> MakeConfig(const std::vector<std::string>& switches, const Configure& sections = nullptr) {
  auto config = std::make_shared<MvxConfig>();
  for (const std::string& name : switches) config->UpdateGrayConfig(name, true);
  if (sections) config->WithLock(sections);
  return config;
}

const Configure kMoreScale = [](MvxConfig& c) { c.camera_video_config_.use_more_scale_param = true; };
const Configure kScaleRefine = [](MvxConfig& c) { c.camera_video_config_.scale_refine = true; };
const Configure kNewFrameAdapt = [](MvxConfig& c) { c.arc_rtc_video_config_.enableNewFrameAdapt = true; };
const Configure kP2pScreenOpt = [](MvxConfig& c) { c.projection_config_.enable_p2p_screen_opt = true; };
const Configure kAlign16 = [](MvxConfig& c) { c.video_adapter_config_.alignWidthToMultiplesOf16 = true; };
const Configure kBugfix0512 = [](MvxConfig& c) { c.auto_flowed_screen_config_.enable_bugfix0512 = true; };

// Rows are filled by position, so the order of the members is part of every row: reordering them
// would silently swap the integers. A null `sections` leaves the typed sections at their defaults.
struct ScaleCase {
  const char* name;
  std::vector<std::string> switches;
  Configure sections;
  int32_t width, height, target, max_pixels;
  ScaleFraction expected;
};

TEST(VideoAdapterTest, FindScaleSeries) {
  // The nearest pixel count wins, not the largest one below the target. From 1920x1080 with target
  // 230400, 3/8 gives 720x405 = 291600 (61200 away) and 1/4 gives 480x270 = 129600 (100800 away),
  // so 3/8 is expected. With moreScale, 1280x720 and target 307200, 1/2 is 76800 away and 2/3 is
  // 102400 away, so 1/2 wins. The 942-wide box is 1920 * 157 / 320. When no step fits under the
  // maximum the result is 1/1, so a caller cannot take the fraction as proof that the maximum was
  // met.
  const ScaleCase cases[] = {
      {"3/4 then 1/2 meets the target", {}, nullptr, 1280, 720, 230400, 921600, {1, 2}},
      {"3/8 beats 1/4", {}, nullptr, 1920, 1080, 230400, kNone, {3, 8}},
      {"scaleRefine steps 2/3, 1/2, 2/6 on the alignment grid", {}, kScaleRefine, 1920, 1080, 230400, kNone, {2, 6}},
      {"moreScale steps 7/8, 3/4, 2/3, 1/2", {}, kMoreScale, 1280, 720, 307200, kNone, {1, 2}},
      {"16:9 step of 720p from 1080p", {"enable_origin_picture"}, nullptr, 1920, 1080, 921600, kNone, {2, 3}},
      {"16:9 step into a 942x530 box", {"enable_origin_picture"}, nullptr, 1920, 1080, 500000, kNone, {157, 320}},
      {"16:9 step below 144 pixels", {"enable_origin_picture"}, nullptr, 1920, 1080, 100, kNone, {0, 1}},
      {"not above the target", {}, nullptr, 640, 360, 230400, kNone, {1, 1}},
      {"nothing under the maximum", {}, nullptr, 1280, 720, 230400, 1000, {1, 1}},
      // 4.3e9 pixels overflow 32 bits; the search ends at denominator 65 536.
      {"huge input, tiny target", {}, nullptr, 65535, 65535, 1, kNone, {1, 32768}},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScaleFraction scale =
        FindScale(c.width, c.height, c.target, c.max_pixels, 2, MakeConfig(c.switches, c.sections));
    // Both parts are compared as they stand, not as a ratio: the scaleRefine row needs 2/6, and a
    // reduced 1/3 would fail.
    EXPECT_EQ(scale.numerator, c.expected.numerator);
    EXPECT_EQ(scale.denominator, c.expected.denominator);
  }
}

// Rows use designated initializers, which must follow the order of declaration, and they lean on
// the defaults here for all they leave out. A new field needs a default that keeps the existing
// rows unchanged.
struct AdaptCase {
  const char* name;
  std::vector<std::string> switches;
  Configure sections;
  int32_t request_width = 0, request_height = 0;  // 0: no output format
  // Optional, because a target of 0 is a real request that drops the frame, while an absent one
  // makes the maximum serve as the target.
  absl::optional<int32_t> target;                  // external request, with max_pixels
  int32_t max_pixels = kNone;
  absl::optional<int32_t> internal_max;            // internal request (target = maximum)
  bool keep_aspect = false;
  int32_t orientation_mode = 0;
  int32_t in_width = 0, in_height = 0, rotation = 0;
  // Rows that set this to false give no sizes; the loop stops before comparing them.
  bool kept = true;
  int32_t crop_width = 0, crop_height = 0, out_width = 0, out_height = 0;
};

// Some requests act as a pixel limit and others as an exact size. A plain 1280x720 request on
// 1920x1080 allows 921600 pixels: 3/4 would give 1440x810 = 1166400, over the limit, so 1/2 and
// 960x540 follow. With keep_aspect the same frame is cropped to 1280x720 and not scaled. Its
// height rule turns 1024x768 into 960x720, as 720 * 4 / 3 = 960. The projection rows take the
// smaller of input and request on each side, so 1024x768 gives 1024x720.
TEST(VideoAdapterTest, AdaptedSizes) {
  // Crop sizes are rounded so that the scaled result is whole and aligned. At 3/8 with alignment 2
  // the height must divide by 8 * 2 = 16, so 1080 becomes 1072 and the output 1072 * 3 / 8 = 402.
  // At 2/6 the step is 12, which divides 1080, so nothing is cut. The forced landscape row works
  // out 720 * 720 / 1280 = 405 and expects 406, the next even number. The 16-aligned row raises
  // only the output width, 1000 to 1008, and leaves the crop at 1000.
  AdaptCase cases[] = {
      {.name = "no requests: odd width rounded to the alignment",
       .in_width = 641, .in_height = 480, .crop_width = 640, .crop_height = 480, .out_width = 640, .out_height = 480},
      {.name = "3/8: cropped height rounded down to 16",
       .target = 230400, .in_width = 1920, .in_height = 1080,
       .crop_width = 1920, .crop_height = 1072, .out_width = 720, .out_height = 402},
      {.name = "scaleRefine 2/6 keeps the whole frame", .sections = kScaleRefine, .target = 230400,
       .in_width = 1920, .in_height = 1080, .crop_width = 1920, .crop_height = 1080, .out_width = 640, .out_height = 360},
      {.name = "moreScale", .sections = kMoreScale, .target = 307200, .in_width = 1280, .in_height = 720,
       .crop_width = 1280, .crop_height = 720, .out_width = 640, .out_height = 360},
      {.name = "origin picture: exact 16:9 box, 529 rounded up", .switches = {"enable_origin_picture"},
       .target = 500000, .in_width = 1920, .in_height = 1080,
       .crop_width = 1920, .crop_height = 1080, .out_width = 942, .out_height = 530},
      {.name = "origin picture under 144 pixels: zero size dropped", .switches = {"enable_origin_picture"},
       .target = 100, .in_width = 1920, .in_height = 1080, .kept = false},
      {.name = "request crops to its aspect", .request_width = 1280, .request_height = 720,
       .in_width = 1024, .in_height = 768, .crop_width = 1024, .crop_height = 576, .out_width = 1024, .out_height = 576},
      {.name = "request below the input scales by the series", .request_width = 1280, .request_height = 720,
       .in_width = 1920, .in_height = 1080, .crop_width = 1920, .crop_height = 1080, .out_width = 960, .out_height = 540},
      {.name = "portrait input turns a landscape request", .request_width = 640, .request_height = 360,
       .in_width = 720, .in_height = 1280, .crop_width = 720, .crop_height = 1280, .out_width = 360, .out_height = 640},
      {.name = "keep aspect: width rule", .request_width = 1280, .request_height = 720, .keep_aspect = true,
       .in_width = 1920, .in_height = 1080, .crop_width = 1280, .crop_height = 720, .out_width = 1280, .out_height = 720},
      {.name = "keep aspect: fits, not cropped", .request_width = 1280, .request_height = 720, .keep_aspect = true,
       .in_width = 1024, .in_height = 576, .crop_width = 1024, .crop_height = 576, .out_width = 1024, .out_height = 576},
      {.name = "keep aspect: height rule", .request_width = 1280, .request_height = 720, .keep_aspect = true,
       .in_width = 1024, .in_height = 768, .crop_width = 960, .crop_height = 720, .out_width = 960, .out_height = 720},
      {.name = "enableNewFrameAdapt: rotated frame keeps a portrait request", .sections = kNewFrameAdapt,
       .request_width = 720, .request_height = 1280, .in_width = 1280, .in_height = 720, .rotation = 90,
       .crop_width = 1280, .crop_height = 720, .out_width = 1280, .out_height = 720},
      {.name = "enableNewFrameAdapt: forced landscape on a rotated frame", .sections = kNewFrameAdapt,
       .request_width = 720, .request_height = 1280, .orientation_mode = 1, .in_width = 1280, .in_height = 720,
       .rotation = 90, .crop_width = 406, .crop_height = 720, .out_width = 406, .out_height = 720},
      {.name = "rotation ignored without enableNewFrameAdapt", .request_width = 720, .request_height = 1280,
       .orientation_mode = 1, .in_width = 1280, .in_height = 720, .rotation = 90,
       .crop_width = 1280, .crop_height = 720, .out_width = 1280, .out_height = 720},
      {.name = "projection: cropped to the request", .sections = kP2pScreenOpt, .request_width = 1280,
       .request_height = 720, .in_width = 1920, .in_height = 1080,
       .crop_width = 1280, .crop_height = 720, .out_width = 1280, .out_height = 720},
      {.name = "projection: 16:10 aspect crop above the request is cut", .sections = kP2pScreenOpt,
       .request_width = 1280, .request_height = 720, .in_width = 1920, .in_height = 1200,
       .crop_width = 1280, .crop_height = 720, .out_width = 1280, .out_height = 720},
      {.name = "projection: 16:10 fit inside the request stays", .sections = kP2pScreenOpt, .request_width = 1280,
       .request_height = 720, .keep_aspect = true, .in_width = 1920, .in_height = 1200,
       .crop_width = 1152, .crop_height = 720, .out_width = 1152, .out_height = 720},
      {.name = "projection: request larger than the input is clamped", .sections = kP2pScreenOpt,
       .request_width = 1280, .request_height = 720, .in_width = 1024, .in_height = 768,
       .crop_width = 1024, .crop_height = 720, .out_width = 1024, .out_height = 720},
      {.name = "projection fixed: request size, not rounded", .switches = {"enable_projection_fixed_resolution"},
       .request_width = 641, .request_height = 361, .keep_aspect = true, .in_width = 1920, .in_height = 1080,
       .crop_width = 641, .crop_height = 361, .out_width = 641, .out_height = 361},
      {.name = "width aligned to 16, beyond the input", .sections = kAlign16, .in_width = 1000, .in_height = 562,
       .crop_width = 1000, .crop_height = 562, .out_width = 1008, .out_height = 562},
      {.name = "auto flow: internal request combined", .switches = {"enable_auto_flowed_screen_on_encode_stage"},
       .max_pixels = 921600, .internal_max = 230400, .in_width = 1280, .in_height = 720,
       .crop_width = 1280, .crop_height = 720, .out_width = 640, .out_height = 360},
      {.name = "auto flow by the section flag", .sections = kBugfix0512, .max_pixels = 921600,
       .internal_max = 230400, .in_width = 1280, .in_height = 720,
       .crop_width = 1280, .crop_height = 720, .out_width = 640, .out_height = 360},
      {.name = "no auto flow: internal request ignored", .max_pixels = 921600, .internal_max = 230400,
       .in_width = 1280, .in_height = 720, .crop_width = 1280, .crop_height = 720, .out_width = 1280, .out_height = 720},
      {.name = "target 0 dropped", .target = 0, .in_width = 1280, .in_height = 720, .kept = false},
      {.name = "maximum 0 dropped", .max_pixels = 0, .in_width = 1280, .in_height = 720, .kept = false},
      {.name = "empty input dropped", .in_width = 0, .in_height = 720, .kept = false},
  };
  for (const AdaptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter for each row: requests and counters live in the adapter and would otherwise
    // carry over to the next row.
    VideoAdapter adapter(2, MakeConfig(c.switches, c.sections));
    adapter.set_orientation_mode(c.orientation_mode);
    // Without this call the adapter has no output format at all, which differs from having one of
    // size 0. The interval 0 leaves the frame rate unlimited, so only sizes are under test.
    if (c.request_width != 0) {
      adapter.OnOutputFormatRequest(cricket::VideoFormat(c.request_width, c.request_height, 0, cricket::FOURCC_I420));
    }
    // One call carries both values, so a row that sets only `target` still sends kNone as its
    // maximum, and the other way round.
    if (c.target || c.max_pixels != kNone) adapter.OnResolutionFramerateRequest(c.target, c.max_pixels, kNone);
    if (c.internal_max) adapter.OnResolutionFramerateRequestInternal(absl::nullopt, *c.internal_max, kNone);
    // No case expects -1, so an output the adapter leaves unwritten on a kept frame shows up as a
    // mismatch below.
    int32_t crop_w = -1, crop_h = -1, out_w = -1, out_h = -1;
    // The assertion ends the whole test on a wrong keep or drop, so later rows do not run; the
    // size checks below only report and go on.
    ASSERT_EQ(adapter.AdaptFrameResolution(c.in_width, c.in_height, c.rotation, 1000, &crop_w, &crop_h, &out_w,
                                           &out_h, false, c.keep_aspect),
              c.kept);
    if (!c.kept) continue;
    EXPECT_EQ(crop_w, c.crop_width);
    EXPECT_EQ(crop_h, c.crop_height);
    EXPECT_EQ(out_w, c.out_width);
    EXPECT_EQ(out_h, c.out_height);
  }
}

// 'k' kept, 'd' dropped for frames `step_ns` apart.
std::string Pattern(VideoAdapter& adapter, int frames, int64_t step_ns, int64_t start_ns = 5000000000) {
  // One character is added per frame, so position i in the result is the frame at start_ns + i *
  // step_ns. The adapter comes in by reference and keeps its limiter state, so a second call on it
  // continues where the first ended.
  std::string out;
  int32_t w, h, cw, ch;
  for (int i = 0; i < frames; ++i) {
    // The fixed 640x360 input equals the format requested by the rate tests, so size requests
    // cannot be the cause of a 'd'.
    out += adapter.AdaptFrameResolution(640, 360, 0, start_ns + i * step_ns, &cw, &ch, &w, &h) ? 'k' : 'd';
  }
  return out;
}

TEST(VideoAdapterTest, FrameRateLimits) {
  const struct {
    const char* name;
    std::vector<std::string> switches;
    Configure sections;
    // The value 0 is different from -1: it does send a format, one without a rate limit.
    int64_t request_interval;  // -1: no output format
    int32_t max_fps, internal_fps;
    const char* pattern;  // of 60 fps frames
    // The interval read back from the adapter after the request. It differs from the requested one
    // when the MediaFoundation cap applies: both 16666666 and 0 are stored as 33333333. Rows
    // without a format do not check it.
    int64_t stored_interval;
  } cases[] = {
      // The second frame is 1 ns late for the anchor; then every other one.
      {"30 fps request", {}, nullptr, k30FpsNs, kNone, kNone, "kkdkdkdkdk", k30FpsNs},
      {"no limit", {}, nullptr, 0, kNone, kNone, "kkkkkkkkkk", 0},
      {"external 30 fps", {}, nullptr, -1, 30, kNone, "kkdkdkdkdk", 0},
      {"external rate 0 drops", {}, nullptr, -1, 0, kNone, "dddddddddd", 0},
      {"MediaFoundation cap to 30", {"camera_mediafoundation_cap_enable"}, nullptr, 16666666, kNone, kNone,
       "kkdkdkdkdk", k30FpsNs},
      {"MediaFoundation cap of an unlimited request", {"camera_mediafoundation_cap_enable"}, nullptr, 0, kNone, kNone,
       "kkdkdkdkdk", k30FpsNs},
      {"without the cap 60 fps passes", {}, nullptr, 16666666, kNone, kNone, "kkkkkkkkkk", 16666666},
      // Anchored half an interval ahead: the third frame, then every fourth.
      {"auto flow: internal 15 fps", {}, kBugfix0512, -1, 30, 15, "kdkdddkddd", 0},
      {"auto flow: internal rate 0 drops", {}, kBugfix0512, -1, 30, 0, "dddddddddd", 0},
      {"no auto flow: internal rate ignored", {}, nullptr, -1, 30, 0, "kkdkdkdkdk", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the adapter and inside the loop, so the request's line is captured and a
    // line from an earlier row cannot satisfy the check.
    LogCapture log;
    VideoAdapter adapter(2, MakeConfig(c.switches, c.sections));
    if (c.request_interval >= 0) {
      adapter.OnOutputFormatRequest(cricket::VideoFormat(640, 360, c.request_interval, cricket::FOURCC_I420));
      // An assertion, not an expectation, because the next line dereferences the optional.
      ASSERT_TRUE(adapter.requested_format());
      EXPECT_EQ(adapter.requested_format()->interval, c.stored_interval);
      // The line gives the request as asked.
      const int64_t asked_fps = c.request_interval ? 1000000000 / c.request_interval : 0;
      // For the capped row the logged value is 1000000000 / 16666666 = 60, although the stored
      // interval already stands for 30. An interval of 0 is logged as 0 and must not reach the
      // division.
      EXPECT_TRUE(log.Contains("VideoAdapter::OnOutputFormatRequest, w:640, h:360, fps:" + std::to_string(asked_fps)));
    }
    adapter.OnResolutionFramerateRequest(absl::nullopt, kNone, c.max_fps);
    // Sent in every row, also without auto flow, where the adapter is expected to take no notice
    // of it: the last row passes 0 and still keeps frames at the external 30 fps.
    adapter.OnResolutionFramerateRequestInternal(absl::nullopt, kNone, c.internal_fps);
    // At 15 fps the interval is 66666666 ns, and an anchor half of that ahead makes frames due
    // 33333333 and 99999999 ns after the first. Frame 2 arrives at 33333334 and frame 6 at
    // 100000002, the first to reach those times, which gives "kdkdddkddd".
    EXPECT_EQ(Pattern(adapter, 10, k60FpsStepNs), c.pattern);
  }
}

TEST(VideoAdapterTest, LimiterReanchorsAfterAGapAndOnANewRequest) {
  VideoAdapter adapter(2, MakeConfig({}));
  adapter.OnOutputFormatRequest(cricket::VideoFormat(640, 360, k30FpsNs, cricket::FOURCC_I420));
  // Starts at time 0, so a zero timestamp has to count as an ordinary first frame. The last frame
  // kept here lies at 50000001 ns, far enough before the next call to force a new anchor.
  EXPECT_EQ(Pattern(adapter, 4, k60FpsStepNs, 0), "kkdk");
  // Two intervals or more from the expected time: a fresh anchor, kept.
  EXPECT_TRUE(adapter.KeepFrame(10 * k30FpsNs));
  // Only 1000 ns after the kept frame, well short of the half interval (about 16.7 ms) that must
  // pass, so the new anchor is shown to be in force.
  EXPECT_FALSE(adapter.KeepFrame(10 * k30FpsNs + 1000));
  // A new request clears the anchor: the next frame passes.
  adapter.OnOutputFormatRequest(cricket::VideoFormat(640, 360, k30FpsNs, cricket::FOURCC_I420));
  // This frame is just 2000 ns after the last kept one and would be dropped if the old anchor had
  // survived the request.
  EXPECT_TRUE(adapter.KeepFrame(10 * k30FpsNs + 2000));
  // Bypassed: the limiter is not asked.
  int32_t w, h, cw, ch;
  // The final argument skips the rate check. Without it a frame 1000 ns after a kept one would be
  // refused.
  EXPECT_TRUE(adapter.AdaptFrameResolution(640, 360, 0, 10 * k30FpsNs + 3000, &cw, &ch, &w, &h, true));
}

TEST(VideoAdapterTest, RequestsAndLogLines) {
  LogCapture log;
  VideoAdapter adapter(2, MakeConfig({}));
  adapter.OnResolutionFramerateRequest(absl::nullopt, 230400, 15);
  EXPECT_EQ(adapter.target_pixel_count(), 230400);  // absent target: the maximum
  EXPECT_EQ(adapter.max_framerate(), 15);
  // The log shows an absent target as 0, while target_pixel_count() above already returns the
  // maximum put in its place.
  EXPECT_TRUE(log.Contains("VideoAdapter::OnResolutionFramerateRequest, max:230400, target:0, fps:15"));
  adapter.OnResolutionFramerateRequest(100000, 230400, 30);
  EXPECT_EQ(adapter.target_pixel_count(), 100000);
  // The external method's name is a prefix of the internal one's, so the longer text is checked to
  // be sure the external calls did not log it.
  EXPECT_FALSE(log.Contains("VideoAdapter::OnResolutionFramerateRequestInternal, max:"));
  // Three different values, so swapped arguments would show. The log line gives the maximum first,
  // unlike the parameter order.
  adapter.OnResolutionFramerateRequestInternal(5, 6, 7);
  EXPECT_TRUE(log.Contains("VideoAdapter::OnResolutionFramerateRequestInternal, max:6, target:5, fps:7"));
  // The internal request leaves the external one alone.
  EXPECT_EQ(adapter.target_pixel_count(), 100000);

  int32_t w, h, cw, ch;
  // Lifts the external limits only. The internal request of 5, 6 and 7 stays stored, but this
  // configuration has auto flow off, so the frames below are not reduced by it.
  adapter.OnResolutionFramerateRequest(absl::nullopt, kNone, kNone);
  // The counts below must cover only lines written by the frames that follow.
  log.Clear();
  ASSERT_TRUE(adapter.AdaptFrameResolution(641, 480, 0, 1000, &cw, &ch, &w, &h));
  ASSERT_TRUE(adapter.AdaptFrameResolution(641, 480, 0, 2000, &cw, &ch, &w, &h));
  // The first adapted frame is a change; the same size again is not.
  EXPECT_EQ(log.Count("Frame size changed: scaled 0 / out 1 / in 1 Changes: 1 RequestedFormat: 0x0 Input: 641x480 "
                      "Rotation: 0 Scale: 1/1 Output: 640x480 i0"),
            1u);
  EXPECT_EQ(log.Count("Frame size changed"), 1u);

  // Drops are logged on every 90th one.
  adapter.OnResolutionFramerateRequest(absl::nullopt, kNone, 0);
  for (int i = 0; i < 180; ++i) EXPECT_FALSE(adapter.AdaptFrameResolution(641, 480, 0, 3000 + i, &cw, &ch, &w, &h));
  // 180 drops give a line at the 90th and the 180th. The "out 2" in the text is the two frames
  // kept above, so adapting another frame before the loop would break this match.
  EXPECT_EQ(log.Count("VAdapt Drop Frame: scaled 0 / out 2 / in "), 2u);

  // A zero output size warns, and later frames still adapt.
  VideoAdapter origin(2, MakeConfig({"enable_origin_picture"}));
  origin.OnResolutionFramerateRequest(100, kNone, kNone);
  // A target of 100 pixels leads to the 0/1 scale, hence a zero output size, and the frame is
  // refused rather than passed on empty.
  EXPECT_FALSE(origin.AdaptFrameResolution(1920, 1080, 0, 1000, &cw, &ch, &w, &h));
  EXPECT_TRUE(log.Contains("Invalid frame size, going to ignore future frames."));
  origin.OnResolutionFramerateRequest(kNone, kNone, kNone);
  EXPECT_TRUE(origin.AdaptFrameResolution(1920, 1080, 0, 2000, &cw, &ch, &w, &h));
  // With the target at kNone nothing needs shrinking, so the full width comes back and the earlier
  // zero size leaves no trace.
  EXPECT_EQ(w, 1920);
}

// An empty handle reads the process-wide configuration, after an error line.
TEST(VideoAdapterTest, EmptyConfigurationUsesTheProcessObject) {
  // Set up before the adapter is built, so the error line is caught whether the empty handle is
  // first read in the constructor or with a frame.
  LogCapture log(rtc::LS_ERROR);
  VideoAdapter adapter(2, nullptr);
  int32_t w, h, cw, ch;
  adapter.OnResolutionFramerateRequest(230400, kNone, kNone);
  ASSERT_TRUE(adapter.AdaptFrameResolution(1280, 720, 0, 1000, &cw, &ch, &w, &h));
  // Half of 1280x720 is 640x360 = 230400 pixels, exactly the target, so the width shows that the
  // request took effect without a configuration of its own.
  EXPECT_EQ(w, 640);
  EXPECT_TRUE(log.Contains("get mvx_config with null_shared_ptr"));
}

}  // namespace
}  // namespace vela::media
