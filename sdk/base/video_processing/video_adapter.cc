/*
 * Turns the stored limits and one frame's size and timestamp into a keep-or-drop decision, a crop
 * size and an output size. The request methods only store limits; AdaptFrameResolution combines
 * them for each frame, asks the frame-rate limiter, shapes the crop to the requested format, lets
 * FindScale pick a fraction for that crop and aligns the result. The limiter's schedule and the
 * requested format outlive a frame, and adapting can change both, so one frame's handling affects
 * the next. Settings are read once per frame and passed down, so one decision never mixes two
 * configurations.
 */
#include "sdk/base/video_processing/video_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

namespace {

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kMediaFoundationInterval = 33333333;
// Finer fractions than this give no picture worth the search.
constexpr int32_t kMaxScaleDenominator = 65536;

// Saturates instead of wrapping, so a large 64-bit product cannot turn into a small or negative
// limit or multiple.
int32_t Clamp32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), kMaxInt));
}

// Euclid's algorithm on a copy, then both parts divided by the common divisor: 6/8 has divisor 2
// and becomes 3/4.
void Reduce(ScaleFraction* f) {
  int32_t a = f->numerator;
  int32_t b = f->denominator;
  while (b != 0) {
    const int32_t r = a % b;
    a = b;
    b = r;
  }
  if (a > 1) {
    f->numerator /= a;
    f->denominator /= a;
  }
}

// Pixels of `input` scaled by `f` in both dimensions.
int64_t ScaledPixels(int64_t input, const ScaleFraction& f, bool exact) {
  const int64_t n = f.numerator;
  const int64_t d = f.denominator;
  if (exact) {
    return static_cast<int64_t>(static_cast<double>(n * n) / static_cast<double>(d * d) *
                                static_cast<double>(input));
  }
  // 128 bits are needed because the pixel count times n squared can pass 64 bits; multiplying
  // before dividing loses less than one pixel.
  return static_cast<int64_t>(static_cast<__int128>(input) * n * n / (d * d));
}

// The smallest multiple of `multiple` not below `value`, or, when that
// passes `limit`, the largest not above it.
int32_t RoundUp(int32_t value, int32_t multiple, int32_t limit) {
  // With multiple 8, a value of 1366 and limit 1366 give 1368, which is too large, so the result
  // is 1360. A multiple above the limit can give 0, which AdaptFrameResolution then reports as a
  // dropped frame.
  multiple = std::max(multiple, 1);
  const int64_t up = (int64_t{value} + multiple - 1) / multiple * multiple;
  if (up <= limit) return static_cast<int32_t>(up);
  return limit / multiple * multiple;
}

}  // namespace

VideoAdapterSettings VideoAdapterSettings::Read(const std::shared_ptr<MvxConfig>& handle) {
  const std::shared_ptr<MvxConfig> config = GetMvxConfig(handle);
  VideoAdapterSettings s;
  config->WithLock([&s](const MvxConfig& c) {
    s.auto_flow = c.auto_flowed_screen_config_.enable_bugfix0512;
    s.exact = c.camera_video_config_.bugfix0415;
    s.more_scale = c.camera_video_config_.use_more_scale_param;
    s.scale_refine = c.camera_video_config_.scale_refine;
    s.new_frame_adapt = c.arc_rtc_video_config_.enableNewFrameAdapt;
    s.p2p_screen_opt = c.projection_config_.enable_p2p_screen_opt;
    s.align_width_16 = c.video_adapter_config_.alignWidthToMultiplesOf16;
  });
  // The configuration field wins when set; the switch can turn auto-flow on but not off.
  if (!s.auto_flow) s.auto_flow = config->GetSwitchValue("enable_auto_flowed_screen_on_encode_stage", false);
  s.origin_picture = config->GetSwitchValue("enable_origin_picture", false);
  // The origin-picture path starts from an arbitrary ratio such as box width over frame width, so
  // it brings the exact arithmetic with it.
  s.exact = s.origin_picture || s.exact;
  // Left false under new_frame_adapt, whose branch in AdaptFrameResolution uses the orientation
  // mode alone.
  if (!s.new_frame_adapt) s.force_landscape = config->GetSwitchValue("projection_force_landscape", false);
  return s;
}

ScaleFraction FindScale(int32_t width, int32_t height, int32_t target, int32_t max_pixels, int32_t alignment,
                        const std::shared_ptr<MvxConfig>& config) {
  return FindScale(width, height, target, max_pixels, alignment, VideoAdapterSettings::Read(config));
}

// Walks down from 1/1 and remembers the step nearest the target that fits max_pixels, so a step
// above the target can win. For 1920x1080 with target 900000 and maximum 1200000, the default
// series tries 3/4 (1166400 pixels, 266400 away) and 1/2 (518400, 381600 away) and returns 3/4.
ScaleFraction FindScale(int32_t width, int32_t height, int32_t target, int32_t max_pixels, int32_t alignment,
                        const VideoAdapterSettings& s) {
  const int64_t input = int64_t{width} * height;
  if (target >= input) return {};
  // If the unscaled frame already fits the maximum, 1/1 is the candidate to beat; otherwise the
  // first fitting step replaces it. The comparison below is strict, so a tie keeps the earlier,
  // larger step.
  int64_t best_difference = input <= max_pixels ? input - target : kMaxInt;
  ScaleFraction best;
  ScaleFraction current;
  VELA_LOG(VERBOSE) << "FindScale ++, input:" << input << ", target:" << target << ", exp:" << (s.more_scale ? 1 : 0);
  // The four factors multiply to 1/2, so the reduced series runs 7/8, 3/4, 2/3, 1/2, then 7/16,
  // 3/8, 1/3, 1/4 and so on.
  static constexpr ScaleFraction kMoreScaleCycle[4] = {{7, 8}, {6, 7}, {8, 9}, {3, 4}};
  int cycle = 0;
  while (target < ScaledPixels(input, current, s.exact)) {
    int64_t n = current.numerator;
    int64_t d = current.denominator;
    bool reduce = false;
    if (s.more_scale) {
      n *= kMoreScaleCycle[cycle].numerator;
      d *= kMoreScaleCycle[cycle].denominator;
      cycle = (cycle + 1) % 4;
      reduce = true;
    } else if (s.origin_picture && n == 1 && d == 1) {
      // Into a 16:9 box of about `target` pixels.
      const double root = std::sqrt(static_cast<double>(target / 144));
      // 144 is 16 times 9, so a target of 921600 gives a root of 80 and a box of 1280x720. The
      // side with the smaller ratio sets the scale, which keeps the whole frame inside the box;
      // 1920x1080 gives 1280/1920, reduced to 2/3. Later steps use the branches below.
      const int64_t box_width = static_cast<int64_t>(16 * root);
      const int64_t box_height = static_cast<int64_t>(9 * root);
      if (static_cast<double>(box_width) / width > static_cast<double>(box_height) / height) {
        n = box_height;
        d = height;
      } else {
        n = box_width;
        d = width;
      }
      reduce = true;
    } else if (n % 3 == 0 && d % 2 == 0) {
      // Multiplies the scale by 2/3, taking 3/4 to 1/2. Alternating with the 3/4 step keeps the
      // terms small, and so the crop multiple derived from the denominator.
      n /= 3;
      d /= 2;
    } else if (!s.scale_refine) {
      n *= 3;
      d *= 4;
    } else if (n % 2 == 0 && d % 3 == 0) {
      // Multiplies by 3/4 without growing the numerator: 2/3 becomes 1/2.
      n /= 2;
      d = d / 3 * 2;
    } else if (const int64_t step = int64_t{alignment} * d * 3;
               step > 0 && width % step == 0 && height % step == 0) {
      // Taken only if both sides divide evenly by the new denominator times the alignment, so this
      // step costs no extra cropping. For 1920x1080 with alignment 2 the divisor is 6, and 2/3
      // yields 1280x720, where the unrefined series would go through 3/4 to 1/2.
      n *= 2;  // left unreduced: the next steps test its factors
      d *= 3;
    } else {
      n *= 3;
      d *= 4;
    }
    if (d <= 0 || d > kMaxScaleDenominator) break;
    current = {static_cast<int32_t>(n), static_cast<int32_t>(d)};
    if (reduce) Reduce(&current);
    if (s.more_scale) VELA_LOG(VERBOSE) << "FindScale, each:" << current.numerator << "|" << current.denominator;
    const int64_t count = ScaledPixels(input, current, s.exact);
    if (count <= max_pixels && std::llabs(target - count) < best_difference) {
      best_difference = std::llabs(target - count);
      best = current;
    }
  }
  VELA_LOG(VERBOSE) << "FindScale --, best:" << best.numerator << "|" << best.denominator;
  return best;
}

// projection_fixed_ reads config_, not the moved-from parameter, and therefore relies on config_
// being declared before it in the class.
VideoAdapter::VideoAdapter(int32_t alignment, std::shared_ptr<MvxConfig> config)
    : alignment_(std::max(alignment, 1)),
      config_(std::move(config)),
      projection_fixed_(GetMvxConfig(config_)->GetSwitchValue("enable_projection_fixed_resolution", false)) {}

VideoAdapter::~VideoAdapter() = default;

std::shared_ptr<MvxConfig> VideoAdapter::Config() const {
  return GetMvxConfig(config_);
}

void VideoAdapter::OnOutputFormatRequest(const absl::optional<cricket::VideoFormat>& format) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  requested_format_ = format;
  if (format && format->interval <= kMediaFoundationInterval - 1 &&
      Config()->GetSwitchValue("camera_mediafoundation_cap_enable", false)) {
    // Changes the stored copy alone; the log below still shows the rate the caller asked for. An
    // interval of 0 is raised too.
    requested_format_->interval = kMediaFoundationInterval;
  }
  // Without this, the next frame would be judged against a schedule built from the old interval.
  next_frame_timestamp_ns_.reset();
  if (format) {
    VELA_LOG_T(INFO) << "VideoAdapter::OnOutputFormatRequest, w:" << format->width << ", h:" << format->height
                     << ", fps:" << (format->interval != 0 ? kNanosPerSecond / format->interval : 0);
  }
}

void VideoAdapter::OnResolutionFramerateRequest(const absl::optional<int32_t>& target_pixel_count,
                                                int32_t max_pixel_count, int32_t max_framerate_fps) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  max_pixel_count_ = max_pixel_count;
  // An absent target means aiming for the maximum itself, although the log prints it as 0.
  target_pixel_count_ = target_pixel_count.value_or(max_pixel_count);
  max_framerate_ = max_framerate_fps;
  VELA_LOG_T(INFO) << "VideoAdapter::OnResolutionFramerateRequest, max:" << max_pixel_count
                   << ", target:" << target_pixel_count.value_or(0) << ", fps:" << max_framerate_fps;
}

void VideoAdapter::OnResolutionFramerateRequestInternal(const absl::optional<int32_t>& target_pixel_count,
                                                        int32_t max_pixel_count, int32_t max_framerate_fps) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Stored whatever the mode, but these three values take part only while auto-flow is on.
  internal_max_pixel_count_ = max_pixel_count;
  internal_target_pixel_count_ = target_pixel_count.value_or(max_pixel_count);
  internal_max_framerate_ = max_framerate_fps;
  VELA_LOG_T(INFO) << "VideoAdapter::OnResolutionFramerateRequestInternal, max:" << max_pixel_count
                   << ", target:" << target_pixel_count.value_or(0) << ", fps:" << max_framerate_fps;
}

// Advances the same schedule as AdaptFrameResolution, so running both on one frame can make the
// second call refuse it.
bool VideoAdapter::KeepFrame(int64_t timestamp_ns) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return KeepFrameLocked(timestamp_ns, VideoAdapterSettings::Read(config_).auto_flow);
}

// The caller must hold mutex_. Keeps a schedule of the earliest time for the next frame. With an
// interval of 66666666 ns and frames 33333333 ns apart from 0, frame 0 sets the schedule to
// 33333333, the next frame meets it and moves it to 99999999, the third is dropped and the fourth
// is kept; from there on every second frame passes.
bool VideoAdapter::KeepFrameLocked(int64_t timestamp_ns, bool auto_flow) {
  int32_t rate = max_framerate_;
  if (rate < 1) return false;
  if (auto_flow) {
    rate = std::min(rate, internal_max_framerate_);
    if (rate == 0) return false;
  }
  int64_t interval = requested_format_ ? requested_format_->interval : 0;
  interval = std::max(interval, kNanosPerSecond / rate);
  // The default rate of 2147483647 divides to 0, so without a format interval there is no
  // limiting.
  if (interval <= 0) return true;
  // A timestamp two intervals or more from the schedule, in either direction, counts as a jump and
  // restarts it; otherwise a clock that stepped back would have its frames dropped until it caught
  // up.
  if (next_frame_timestamp_ns_ && std::llabs(*next_frame_timestamp_ns_ - timestamp_ns) < 2 * interval) {
    if (*next_frame_timestamp_ns_ - timestamp_ns > 0) return false;
    *next_frame_timestamp_ns_ += interval;
    return true;
  }
  // The half interval of slack lets later frames arrive somewhat early without being dropped.
  next_frame_timestamp_ns_ = timestamp_ns + (interval >> 1);
  return true;
}

bool VideoAdapter::AdaptFrameResolution(int32_t in_width, int32_t in_height, int32_t rotation,
                                        int64_t timestamp_ns, int32_t* cropped_width, int32_t* cropped_height,
                                        int32_t* out_width, int32_t* out_height, bool bypass_rate_limit,
                                        bool keep_aspect) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const VideoAdapterSettings s = VideoAdapterSettings::Read(config_);
  ++frames_in_;
  int32_t max = max_pixel_count_;
  if (requested_format_) {
    // A format with a zero side makes the maximum 0, so its frames are dropped below.
    max = Clamp32(std::min<int64_t>(max, int64_t{requested_format_->width} * requested_format_->height));
  }
  int32_t target = std::min(target_pixel_count_, max);
  if (s.auto_flow) {
    max = std::min(max, internal_max_pixel_count_);
    target = std::min({target, max, internal_target_pixel_count_});
  }
  // A target of 0 or less has no scale that meets it: dropped like a
  // maximum of 0.
  if (max <= 0 || target <= 0 || in_width <= 0 || in_height <= 0 ||
      (!bypass_rate_limit && !KeepFrameLocked(timestamp_ns, s.auto_flow))) {
    // The limiter is the last test in the condition, so a frame refused for its size does not use
    // up a slot in the schedule. The difference counts dropped frames, this one included, and the
    // output parameters stay unwritten.
    if ((frames_in_ - frames_out_) % 90 == 0) {
      VELA_LOG_T(INFO) << "VAdapt Drop Frame: scaled " << frames_scaled_ << " / out " << frames_out_ << " / in "
                       << frames_in_ << " Changes: " << adaptation_changes_ << " Input: " << in_width << "x"
                       << in_height << " timestamp: " << timestamp_ns
                       << " Output: i" << (requested_format_ ? requested_format_->interval : 0);
    }
    return false;
  }

  int32_t crop_w = in_width;
  int32_t crop_h = in_height;
  const bool has_request = requested_format_ && requested_format_->width != 0 && requested_format_->height != 0;
  if (has_request) {
    // A reference on purpose: swapping sides below changes the stored format for later frames as
    // well. The area stays the same, so the maximum computed above still holds.
    cricket::VideoFormat& request = *requested_format_;
    int32_t u = in_width;
    int32_t v = in_height;
    bool rotated = false;
    if (s.new_frame_adapt) {
      if (rotation % 180 != 0) {
        // From here u and v are the sides as seen after rotation. A 1920x1080 frame at 90 degrees
        // counts as 1080x1920, so in mode 0 a 1280x720 request becomes 720x1280.
        std::swap(u, v);
        rotated = true;
      }
      bool swap = false;
      switch (orientation_mode_) {
        case 0:
          swap = (v < u) != (request.height < request.width);
          break;
        case 1:
          swap = request.height > request.width;
          break;
        case 2:
          swap = request.height < request.width;
          break;
        default:
          break;
      }
      if (swap) std::swap(request.width, request.height);
    } else if ((in_height < in_width) != (request.height < request.width) && !s.force_landscape &&
               (orientation_mode_ != 2 || request.width > request.height)) {
      // In mode 2 this is reached only with a landscape format, so a portrait one is not turned
      // back. This branch compares the unrotated input.
      std::swap(request.width, request.height);
    }
    const int32_t rw = request.width;
    const int32_t rh = request.height;
    int32_t cu = 0;
    int32_t cv = 0;
    if (!keep_aspect || projection_fixed_) {
      // One side stays whole and the other is trimmed to the requested shape: 640x480 for a
      // 1280x720 request gives 640x360.
      const float aspect = static_cast<float>(rw) / static_cast<float>(rh);
      cu = std::min(u, static_cast<int32_t>(static_cast<float>(v) * aspect));
      cv = std::min(v, static_cast<int32_t>(static_cast<float>(u) / aspect));
    } else if (u <= rw && v <= rh) {
      cu = u;
      cv = v;
    } else if (static_cast<float>(u) / static_cast<float>(rw) >= static_cast<float>(v) / static_cast<float>(rh)) {
      // The side that exceeds the request by the larger factor is set to it and the other follows
      // the input's shape: 1920x1200 against 1280x720 gives 1152x720. The products are 64-bit to
      // avoid overflow.
      cu = rw;
      cv = static_cast<int32_t>(static_cast<float>(int64_t{v} * rw) / static_cast<float>(u));
    } else {
      cu = static_cast<int32_t>(static_cast<float>(int64_t{u} * rh) / static_cast<float>(v));
      cv = rh;
    }
    // Undoes the swap of u and v, since the results are given in the input's own orientation.
    crop_w = rotated ? cv : cu;
    crop_h = rotated ? cu : cv;
    if (s.p2p_screen_opt || projection_fixed_) {
      const bool sixteen_by_ten = static_cast<double>(in_width) == static_cast<double>(in_height) * 1.6;
      // A 16:10 input keeps the crop computed above unless both its sides exceed the request;
      // other shapes take the requested size directly.
      if (!sixteen_by_ten || (crop_w > rw && crop_h > rh)) {
        // Never larger than the input: the crop offsets would be negative.
        crop_w = std::min(rw, in_width);
        crop_h = std::min(rh, in_height);
      }
    }
  }

  const ScaleFraction scale = FindScale(crop_w, crop_h, target, max, alignment_, s);
  const int32_t n = scale.numerator;
  const int32_t d = scale.denominator;
  int32_t width = 0;
  int32_t height = 0;
  if (s.exact) {
    if (!projection_fixed_) {
      // The exact path aligns the crop and the output separately. At 3/4 and alignment 2, 1366x768
      // keeps its full crop and gives 1024x576.
      crop_w = RoundUp(crop_w, alignment_, in_width);
      crop_h = RoundUp(crop_h, alignment_, in_height);
    }
    width = static_cast<int32_t>(int64_t{crop_w} * n / d);
    height = static_cast<int32_t>(int64_t{crop_h} * n / d);
    if (!projection_fixed_) {
      width = RoundUp(width, alignment_, in_width);
      height = RoundUp(height, alignment_, in_height);
    }
  } else {
    if (!projection_fixed_) {
      // Rounding the crop to the denominator times the alignment makes the division below leave no
      // remainder and the output a multiple of the alignment. At 3/4 and alignment 2 the multiple
      // is 8, so 1366x768 is cropped to 1360x768 and gives 1020x576.
      crop_w = RoundUp(crop_w, Clamp32(int64_t{d} * alignment_), in_width);
      crop_h = RoundUp(crop_h, Clamp32(int64_t{d} * alignment_), in_height);
    }
    width = crop_w / d * n;
    height = crop_h / d * n;
  }
  // Widens the output alone, for example 1020 to 1024; the crop stays, so the horizontal scale
  // then differs slightly from the fraction.
  if (s.align_width_16) width = Clamp32((int64_t{width} + 15) / 16 * 16);

  const int32_t rw = requested_format_ ? requested_format_->width : 0;
  const int32_t rh = requested_format_ ? requested_format_->height : 0;
  const int64_t interval = requested_format_ ? requested_format_->interval : 0;
  VELA_LOG_T(VERBOSE) << "VideoAdapter::AdaptFrameResolution, in:" << in_width << "x" << in_height << ", out:" << width
                      << "x" << height << ", request:" << rw << "x" << rh << ", scale:" << n << "|" << d;
  ++frames_out_;
  if (n != d) ++frames_scaled_;
  if (width != previous_width_ || height != previous_height_) {
    ++adaptation_changes_;
    VELA_LOG_T(INFO) << "Frame size changed: scaled " << frames_scaled_ << " / out " << frames_out_ << " / in "
                     << frames_in_ << " Changes: " << adaptation_changes_ << " RequestedFormat: " << rw << "x" << rh
                     << " Input: " << in_width << "x" << in_height << " Rotation: " << rotation << " Scale: " << n
                     << "/" << d << " Output: " << width << "x" << height << " i" << interval;
  }
  if (width == 0 || height == 0) {
    VELA_LOG_T(WARNING) << "Invalid frame size, going to ignore future frames.";
  }
  // A zero size is also remembered, written out and counted as out; just the return value marks
  // the frame as dropped. No flag is kept, so the next frame is adapted afresh.
  previous_width_ = width;
  previous_height_ = height;
  *cropped_width = crop_w;
  *cropped_height = crop_h;
  *out_width = width;
  *out_height = height;
  return width != 0 && height != 0;
}

void VideoAdapter::set_orientation_mode(int32_t mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Takes effect at the next adapted frame; a format whose sides were already swapped is not
  // restored by changing the mode.
  orientation_mode_ = mode;
}

int32_t VideoAdapter::orientation_mode() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return orientation_mode_;
}

// Returns the external request's value, without the format or internal limits that
// AdaptFrameResolution adds.
int32_t VideoAdapter::target_pixel_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return target_pixel_count_;
}

int32_t VideoAdapter::max_pixel_count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return max_pixel_count_;
}

int32_t VideoAdapter::max_framerate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return max_framerate_;
}

// A copy of the format in its current state, including a raised interval and swapped sides.
absl::optional<cricket::VideoFormat> VideoAdapter::requested_format() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return requested_format_;
}

}  // namespace vela::media
