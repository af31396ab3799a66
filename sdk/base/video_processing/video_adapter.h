// VideoAdapter: decides frame by frame whether a captured frame is passed on
// and, if so, which centred region of it is kept (the cropped size) and the
// size that region is scaled to (the output size).
//
// It combines an output format (size and frame interval) set by the
// capturer's owner, an external resolution and frame-rate request (the
// sinks' wants, or the owner's) and an internal one, which takes the sinks'
// wants instead when the configuration's auto-flow flag is set and is then
// combined with the external request. The frame rate is limited by
// timestamps; the scale is chosen from a small family of fractions; the frame
// is cropped to the requested aspect ratio (or fitted without cropping in
// keep-aspect mode); output sizes stay multiples of the alignment.
//
// Configuration is read through the adapter's MvxConfig at every call (an
// empty handle: the process-wide object, after an error line), except
// "enable_projection_fixed_resolution", read once at construction.
//
// Threads: every operation may be called from any thread; one re-entrant lock
// serialises them and is held while the configuration is read (adapter lock
// before the configuration's locks).
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "absl/types/optional.h"
#include "media/base/video_common.h"

namespace vela::media {

class MvxConfig;

struct ScaleFraction {
  int32_t numerator = 1;
  int32_t denominator = 1;
  bool operator==(const ScaleFraction&) const = default;
};

// The settings one adaptation reads, taken together.
struct VideoAdapterSettings {
  bool auto_flow = false;           // "enableBugfix0512", else "enable_auto_flowed_screen_on_encode_stage"
  bool origin_picture = false;      // "enable_origin_picture"
  bool exact = false;               // origin_picture or "bugfix0415"
  bool more_scale = false;          // "moreScale"
  bool scale_refine = false;        // "scaleRefine"
  bool new_frame_adapt = false;     // "enableNewFrameAdapt"
  bool force_landscape = false;     // "projection_force_landscape"
  bool p2p_screen_opt = false;      // "enableP2pScreenOpt"
  bool align_width_16 = false;      // "alignWidthToMultiplesOf16"

  // Reads them from `config` (an empty handle: the process-wide object).
  static VideoAdapterSettings Read(const std::shared_ptr<MvxConfig>& config);
};

// The scale fraction for a cropped size of width x height: the step series
// from 1/1 down to the first fraction at or below `target` pixels, the one
// nearest `target` among those at most `max_pixels` (1/1 when the frame
// is not above the target). Counts in 64 bits; the search ends once the
// denominator passes 65 536.
ScaleFraction FindScale(int32_t width, int32_t height, int32_t target, int32_t max_pixels, int32_t alignment,
                        const std::shared_ptr<MvxConfig>& config);
ScaleFraction FindScale(int32_t width, int32_t height, int32_t target, int32_t max_pixels, int32_t alignment,
                        const VideoAdapterSettings& settings);

class VideoAdapter {
 public:
  // `alignment`: the output sizes' required multiple (the capturers use 2).
  VideoAdapter(int32_t alignment, std::shared_ptr<MvxConfig> config);
  virtual ~VideoAdapter();
  VideoAdapter(const VideoAdapter&) = delete;
  VideoAdapter& operator=(const VideoAdapter&) = delete;

  // The output format (absent: none). Intervals of 30 fps or faster are
  // capped to 30 fps under "camera_mediafoundation_cap_enable". Restarts the
  // frame-rate limiter.
  void OnOutputFormatRequest(const absl::optional<cricket::VideoFormat>& format);
  // The external request: target (absent: the maximum), maximum pixel count
  // and maximum frame rate.
  void OnResolutionFramerateRequest(const absl::optional<int32_t>& target_pixel_count, int32_t max_pixel_count,
                                    int32_t max_framerate_fps);
  // The internal request, combined with the external one in auto-flow mode.
  void OnResolutionFramerateRequestInternal(const absl::optional<int32_t>& target_pixel_count,
                                            int32_t max_pixel_count, int32_t max_framerate_fps);

  // True when the frame is to be passed on, with the four sizes written (in
  // the input's unrotated orientation); false when it is dropped. `rotation`
  // is the frame's pending rotation in degrees.
  bool AdaptFrameResolution(int32_t in_width, int32_t in_height, int32_t rotation, int64_t timestamp_ns,
                            int32_t* cropped_width, int32_t* cropped_height, int32_t* out_width,
                            int32_t* out_height, bool bypass_rate_limit = false, bool keep_aspect = false);
  // The frame-rate limiter alone.
  bool KeepFrame(int64_t timestamp_ns);

  // 0 follow the input, 1 force landscape, 2 force portrait, other values
  // leave the requested format as it is.
  void set_orientation_mode(int32_t mode);
  int32_t orientation_mode() const;

  // State (tests and logs).
  int32_t target_pixel_count() const;
  int32_t max_pixel_count() const;
  int32_t max_framerate() const;
  absl::optional<cricket::VideoFormat> requested_format() const;
  bool projection_fixed() const { return projection_fixed_; }

 private:
  bool KeepFrameLocked(int64_t timestamp_ns, bool auto_flow);
  std::shared_ptr<MvxConfig> Config() const;

  int32_t frames_in_ = 0;
  int32_t frames_out_ = 0;
  int32_t frames_scaled_ = 0;
  int32_t adaptation_changes_ = 0;
  int32_t previous_width_ = 0;
  int32_t previous_height_ = 0;
  const int32_t alignment_;
  absl::optional<int64_t> next_frame_timestamp_ns_;
  absl::optional<cricket::VideoFormat> requested_format_;
  int32_t target_pixel_count_ = 2147483647;
  int32_t max_pixel_count_ = 2147483647;
  int32_t max_framerate_ = 2147483647;
  int32_t internal_target_pixel_count_ = 2147483647;
  int32_t internal_max_pixel_count_ = 2147483647;
  int32_t internal_max_framerate_ = 2147483647;
  mutable std::recursive_mutex mutex_;
  const std::shared_ptr<MvxConfig> config_;
  const bool projection_fixed_;
  int32_t orientation_mode_ = 0;
};

}  // namespace vela::media
