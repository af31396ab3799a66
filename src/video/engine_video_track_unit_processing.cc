// Video track unit: the processing switches, the external source with its
// pushed frames, and snapshots.
#include <atomic>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include "api/video/i420_buffer.h"
#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/pushed_video/external_video_source_impl.h"
#include "sdk/base/runtime/video_frame.h"
#include "sdk/base/video_processing/video_processing.h"
#include "src/video/engine_video_track_unit.h"
#include "src/video/engine_video_track_unit_internal.h"
#include "src/logging/log_file_utils.h"
#include "src/video/jpeg_writer.h"

namespace vela::rtc {

namespace {

// The block's first path is read by no module; it only must not be null.
constexpr char kBeautyPlaceholder[] = "unused_by_engine";
constexpr char kBackgroundPlaceholder[] = "unused by engine";
constexpr int32_t kSnapshotI420 = 1;

// Where the planes of a pushed frame are and how many bytes they span.
struct PushedPlanes {
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int stride[3] = {0, 0, 0};
  // Counted from frame.data to the last picture byte of the plane that ends furthest; padding
  // after that row is not included.
  int64_t needed = 0;
};

// Gives the bytes per pixel of the first plane, so the planar formats answer 1 for their Y plane.
// Unknown formats also answer 1, so callers check IsRawFormat first.
int BytesPerPixel(int32_t format) {
  switch (format) {
    case RtcEngineVideoPixelFormatBGRA:
    case RtcEngineVideoPixelFormatARGB:
    case RtcEngineVideoPixelFormatRGBA:
    case RtcEngineVideoPixelFormatABGR:
      return 4;
    default:
      return 1;
  }
}

// The planes of a raw pushed frame (formats 0-6), or false with `why`.
// Contiguous frames (count ≤ 1) use stride[0] (0: the row) for Y; chroma
// rows follow at half the Y stride (I420) or the Y stride rounded up to an
// even size (NV12, NV21). With count > 1 every plane has its own offset
// and stride.
bool LocatePlanes(const RtcEngineVideoFrame& frame, PushedPlanes* out, const char** why) {
  const int32_t format = frame.pixelFormat;
  const int64_t width = frame.width;
  const int64_t height = frame.height;
  const int64_t chroma_rows = (height + 1) / 2;
  const int64_t chroma_width = (width + 1) / 2;
  // Only a count above 1 makes the frame's offsets matter. A four-byte frame with count 1 is read
  // from data itself, whatever offset[0] says.
  const bool planar = frame.count > 1;
  int planes = 1;
  int64_t rows[3] = {height, chroma_rows, chroma_rows};
  int64_t row_bytes[3] = {width * BytesPerPixel(format), chroma_width, chroma_width};
  if (format == RtcEngineVideoPixelFormatI420) {
    planes = 3;
  } else if (format == RtcEngineVideoPixelFormatNV12 || format == RtcEngineVideoPixelFormatNV21) {
    planes = 2;
    row_bytes[1] = chroma_width * 2;
  }
  // A zero stride means tight rows, but only for contiguous frames: the branch for separate planes
  // overwrites this value, and a zero there is refused as shorter than the row. A 641 wide NV12
  // frame without stride gets 641, an ARGB one 2564.
  int64_t stride[3] = {frame.stride[0] ? frame.stride[0] : row_bytes[0], 0, 0};
  int64_t offset[3] = {0, 0, 0};
  if (planar) {
    // A larger count than the format needs is accepted and the extra planes are ignored.
    if (frame.count < planes) {
      *why = "too few planes";
      return false;
    }
    for (int i = 0; i < planes; ++i) {
      stride[i] = frame.stride[i];
      offset[i] = frame.offset[i];
    }
  } else {
    if (planes == 3) {
      // Rounding up keeps the half stride long enough for odd widths: 641 gives 321, exactly the
      // chroma row. At 641x481 U then starts at 308321 and V at 308321 + 321 * 241 = 385682.
      stride[1] = stride[2] = (stride[0] + 1) / 2;
      offset[1] = stride[0] * height;
      offset[2] = offset[1] + stride[1] * chroma_rows;
    } else if (planes == 2) {
      // Each interleaved row holds whole U and V pairs, so an odd Y stride of 641 becomes 642 for
      // the second plane.
      stride[1] = (stride[0] + 1) / 2 * 2;
      offset[1] = stride[0] * height;
    }
  }
  int64_t needed = 0;
  for (int i = 0; i < planes; ++i) {
    // The upper bound protects the narrowing to int below. Negative strides fall under the lower
    // bound, so bottom-up pictures are refused as well.
    if (stride[i] < row_bytes[i] || stride[i] > std::numeric_limits<int>::max()) {
      *why = "stride below the row";
      return false;
    }
    if (offset[i] < 0) {
      *why = "negative plane offset";
      return false;
    }
    // The last row counts only its picture bytes, as callers may end the buffer there. I420 at
    // 64x48 with stride 104 has V at 6240 with stride 52, so it needs 6240 + 52 * 23 + 32 = 7468
    // bytes, not 7488. The maximum is taken over the planes because they may be stored in any
    // order.
    needed = std::max(needed, offset[i] + stride[i] * (rows[i] - 1) + row_bytes[i]);
  }
  // Filled only once each plane has passed, so a refused frame leaves out untouched. Nothing is
  // read through these pointers here, and whether the buffer is long enough is left to the caller,
  // which compares needed.
  const uint8_t* data = static_cast<const uint8_t*>(frame.data);
  for (int i = 0; i < planes; ++i) {
    out->plane[i] = data + offset[i];
    out->stride[i] = static_cast<int>(stride[i]);
  }
  out->needed = needed;
  return true;
}

// Besides refusing empty pictures, the upper limit keeps the plane arithmetic far inside 64 bits,
// as no plane has more than 16384 rows.
bool FrameSidesValid(const RtcEngineVideoFrame& frame) {
  return frame.width >= 1 && frame.height >= 1 && frame.width <= RtcEngineVideoTrackUnit::kMaxPushedSide &&
         frame.height <= RtcEngineVideoTrackUnit::kMaxPushedSide;
}

// A range test, so it relies on the raw formats staying consecutive from I420 to ABGR. A format
// added between them would be accepted here and then be treated as one byte per pixel.
bool IsRawFormat(int32_t format) {
  return format >= RtcEngineVideoPixelFormatI420 && format <= RtcEngineVideoPixelFormatABGR;
}

// libyuv's conversion of a located raw frame (any format but I420) into
// `out`, of the frame's size: its result, negative on failure.
int ConvertToI420(int32_t format, const PushedPlanes& in, int width, int height, webrtc::I420Buffer& out) {
  uint8_t* y = out.MutableDataY();
  uint8_t* u = out.MutableDataU();
  uint8_t* v = out.MutableDataV();
  const int sy = out.StrideY();
  const int su = out.StrideU();
  const int sv = out.StrideV();
  switch (format) {
    case RtcEngineVideoPixelFormatNV12:
      return libyuv::NV12ToI420(in.plane[0], in.stride[0], in.plane[1], in.stride[1], y, sy, u, su, v, sv, width,
                                height);
    case RtcEngineVideoPixelFormatNV21:
      return libyuv::NV21ToI420(in.plane[0], in.stride[0], in.plane[1], in.stride[1], y, sy, u, su, v, sv, width,
                                height);
    case RtcEngineVideoPixelFormatBGRA:
      return libyuv::BGRAToI420(in.plane[0], in.stride[0], y, sy, u, su, v, sv, width, height);
    case RtcEngineVideoPixelFormatARGB:
      return libyuv::ARGBToI420(in.plane[0], in.stride[0], y, sy, u, su, v, sv, width, height);
    case RtcEngineVideoPixelFormatRGBA:
      return libyuv::RGBAToI420(in.plane[0], in.stride[0], y, sy, u, su, v, sv, width, height);
    case RtcEngineVideoPixelFormatABGR:
      return libyuv::ABGRToI420(in.plane[0], in.stride[0], y, sy, u, su, v, sv, width, height);
    default:
      return -1;
  }
}

}  // namespace

int64_t PushedFrameNeededBytes(const RtcEngineVideoFrame& frame) {
  if (!IsRawFormat(frame.pixelFormat) || !FrameSidesValid(frame)) return 0;
  PushedPlanes planes;
  const char* why = nullptr;
  // LocatePlanes computes addresses without reading them, so a frame that has no data yet can be
  // measured. The change is made on a copy and the caller's frame stays as it is.
  RtcEngineVideoFrame located = frame;
  if (!located.data) located.data = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
  return LocatePlanes(located, &planes, &why) ? planes.needed : 0;
}

// ---- Processing --------------------------------------------------------------------------------

zuv::base::VideoProcessing* RtcEngineVideoTrackUnit::EnsureProcessing() {
  // Created at first use and then kept until DestroyVideoProcessing. When the host is missing or
  // returns null, nothing is remembered and the next call tries again. The callers hold the unit
  // lock, so two of them cannot both create one.
  if (!processing_ && host_) processing_ = host_->CreateVideoProcessing();
  return processing_;
}

// Common end of the processing switches. The blocks passed in are members, so they and their
// pointers stay in place after the call returns.
int RtcEngineVideoTrackUnit::AddOrUpdateProcessing(int type, const void* block) {
  zuv::base::VideoProcessing* processing = EnsureProcessing();
  if (!processing) return -1;
  const int result = processing->AddOrUpdate(type, block);
  // Bound after every change, so the device unit in use now has the processing object even if it
  // was set later than the first effect. The binding does not depend on the result, which is still
  // returned to the caller.
  if (device_unit_) device_unit_->BindVideoProcessing(processing);
  return result;
}

// Beauty and virtual background share one block and one processing type. This call therefore
// changes only the beauty fields and sends the whole block, which leaves a running background
// effect as it was.
int RtcEngineVideoTrackUnit::EnableBeautyFace(bool enable, const RtcEngineBeautyFaceOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "EnableBeautyFace:" << enable << ", trackId:" << track_id_;
  // The block stores a bare pointer, so the text is copied into a member that outlives the call.
  // Assigning the string can move its storage, which is why the pointer is taken again further
  // down after each assignment.
  beauty_resource_path_ = options.filterPath ? options.filterPath : "";
  beauty_block_.resource_path = kBeautyPlaceholder;
  beauty_block_.value3 = options.skinBuffingFactor;
  beauty_block_.value4 = options.skinSharpenFactor;
  beauty_block_.value12 = options.skinWhitingFactor;
  beauty_block_.value14 = options.skinRuddyFactor;
  // The strengths above are stored even when enable is false; only these switches are gated by it.
  // With enable true and enableSkinRuddy false, value14 is still passed on but flag13 stays off.
  beauty_block_.beauty = enable && options.enableSkinBuffing;
  beauty_block_.flag11 = enable && options.enableSkinWhitening;
  beauty_block_.flag13 = enable && options.enableSkinRuddy;
  beauty_block_.flag19 = enable && options.enableFilter;
  beauty_block_.value21 = 1.0f;
  beauty_block_.beauty_resource_path = beauty_resource_path_.c_str();
  const int result = AddOrUpdateProcessing(kProcessingBeautyAndBackground, &beauty_block_);
  VELA_LOG(INFO) << "face beauty use v2";
  return result;
}

int RtcEngineVideoTrackUnit::EnableBeautyFace(bool enable, const VideoBeautyPrivateOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "EnableBeautyFace:" << enable << ", trackId:" << track_id_;
  const VideoBeautyBackgroundBlock& in = options.fields;
  // The first version gets no block, and beauty_block_ is left alone, so settings made for the
  // second version survive this call.
  if (!in.resource_path || !*in.resource_path) {
    const int result = AddOrUpdateProcessing(kProcessingBeautyV1, nullptr);
    VELA_LOG(INFO) << "face beauty use v1";
    return result;
  }
  // Fields 15-18 belong to the virtual background and keep their values.
  VideoBeautyBackgroundBlock block = in;
  // The incoming block is a complete one, so its background fields would otherwise replace the
  // current ones. If blur was on before the call, it is still on after it, whatever the options
  // carry.
  block.flag15 = beauty_block_.flag15;
  block.background_blur = beauty_block_.background_blur;
  block.background_replace = beauty_block_.background_replace;
  block.background_image = beauty_block_.background_image;
  beauty_block_ = block;
  const int result = AddOrUpdateProcessing(kProcessingBeautyAndBackground, &beauty_block_);
  VELA_LOG(INFO) << "face beauty use v2";
  return result;
}

int RtcEngineVideoTrackUnit::EnableVirtualBackground(bool enable, const RtcEngineVirtualBackgroundOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "EnableVirtualBackground:" << enable << ", mode:" << static_cast<int>(options.mode)
                 << ", bgPath:" << (options.bgFilePath ? options.bgFilePath : "") << ", trackId:" << track_id_;
  // Copied for the same reason as the beauty path: the block keeps only a pointer, taken below
  // once the string has its new value.
  background_image_path_ = options.bgFilePath ? options.bgFilePath : "";
  beauty_block_.resource_path = kBackgroundPlaceholder;
  // The mode has a single value, so blur and replace are never both on, and a call with enable
  // false clears both whatever mode it names.
  beauty_block_.background_blur = enable && options.mode == RtcEngineVirtualBackgroundBlur;
  beauty_block_.background_replace = enable && options.mode == RtcEngineVirtualBackgroundImage;
  if (options.mode == RtcEngineVirtualBackgroundBlur) beauty_block_.background_image = nullptr;
  if (options.mode == RtcEngineVirtualBackgroundImage) beauty_block_.background_image = background_image_path_.c_str();
  const int result = AddOrUpdateProcessing(kProcessingBeautyAndBackground, &beauty_block_);
  VELA_LOG(INFO) << "virtualbg use v2";
  return result;
}

int RtcEngineVideoTrackUnit::SetVideoEnhance(const RtcEngineVideoEnhanceOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "SetVideoEnhance:" << static_cast<int>(options.mode) << ", trackId:" << track_id_;
  // Only the level changes. Denoise lives in the same block and is sent again with its current
  // value, so the two settings can be changed independently.
  enhance_block_.enhance_level = options.mode == RtcEngineVideoEnhanceAuto ? 1 : 0;
  return AddOrUpdateProcessing(kProcessingEnhance, &enhance_block_);
}

int RtcEngineVideoTrackUnit::SetVideoDenoise(const RtcEngineVideoDenoiseOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "SetVideoDenoise:" << static_cast<int>(options.mode) << ", trackId:" << track_id_;
  enhance_block_.denoise = options.mode == RtcEngineVideoDenoiseAuto;
  return AddOrUpdateProcessing(kProcessingEnhance, &enhance_block_);
}

int RtcEngineVideoTrackUnit::EnableVideoEnhance(bool enable, const VideoEnhancePrivateOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "EnableVideoEnhance:" << enable << ", trackId:" << track_id_;
  // Both values are stored even when disabling, where just the level goes to 0. SetVideoEnhance
  // writes the same level, so whichever of the two calls comes last decides it.
  enhance_block_.value1 = options.value1;
  enhance_block_.value2 = options.value2;
  enhance_block_.enhance_level = enable ? options.enhance_level : 0;
  return AddOrUpdateProcessing(kProcessingEnhance, &enhance_block_);
}

int RtcEngineVideoTrackUnit::EnableVideoAutoFraming(bool enable, double value) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "EnableVideoAutoFraming:" << enable << ", trackId:" << track_id_;
  // Auto framing is switched off by removing its type, not by sending a block with enable false.
  // Without a processing object there is nothing to remove, and making one just for that is
  // avoided.
  if (!enable) return processing_ ? processing_->Remove(kProcessingAutoFraming) : 0;
  auto_framing_block_ = {true, value};
  return AddOrUpdateProcessing(kProcessingAutoFraming, &auto_framing_block_);
}

int RtcEngineVideoTrackUnit::RegisterProcessingFrameObserver(zuv::base::VideoProcessingFrameObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "RegisterProcessingFrameObserver:" << (observer ? "set" : "null") << ", trackId:" << track_id_;
  zuv::base::VideoProcessing* processing = EnsureProcessing();
  if (!processing) return -1;
  processing->RegisterFrameObserver(observer);
  // Binding here as well means an observer can be registered before any effect is switched on.
  if (device_unit_) device_unit_->BindVideoProcessing(processing);
  return 0;
}

int RtcEngineVideoTrackUnit::GetVideoProcessPerformance(int type) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return processing_ ? processing_->GetVideoProcessPerformance(type) : 0;
}

zuv::base::VideoProcessing* RtcEngineVideoTrackUnit::GetVideoProcessing() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  // The lock covers only reading the pointer. The object goes away with DestroyVideoProcessing, so
  // callers must not keep the pointer beyond that.
  return processing_;
}

VideoBeautyBackgroundBlock RtcEngineVideoTrackUnit::GetBeautyBackgroundBlock() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  // The copy is shallow: its path fields are copied as pointers, not as text, so a later call that
  // changes a path can invalidate them.
  return beauty_block_;
}

VideoEnhanceBlock RtcEngineVideoTrackUnit::GetEnhanceBlock() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return enhance_block_;
}

void RtcEngineVideoTrackUnit::DestroyVideoProcessing() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (!processing_) return;
  // The device unit has to let go first, while the object still exists; clearing and destroying
  // follow. Setting the member to null afterwards lets EnsureProcessing make a new one on the next
  // switch.
  if (device_unit_) device_unit_->UnbindVideoProcessing(processing_);
  processing_->Clear();
  if (host_) {
    host_->DestroyVideoProcessing(processing_);
    processing_ = nullptr;
  }
  VELA_LOG(INFO) << "destroy video processing, trackId:" << track_id_;
}

// ---- External source ---------------------------------------------------------------------------------

int RtcEngineVideoTrackUnit::EnableExternalSource(std::shared_ptr<RtcEngineVideoDeviceUnit> unit) {
  // Taken before the unit lock, as in DisableExternalSourceImpl; the opposite order in one of them
  // could deadlock. Pushes take the same lock, so they see either no source or a completely set up
  // one.
  std::lock_guard<std::mutex> external_lock(external_mutex_);
  VELA_LOG(INFO) << "EnableExternalSource, trackId:" << track_id_ << ", origin enable:" << external_enabled_;
  if (!unit) return -1;
  // A second call while enabled is answered with 0 and changes nothing: the unit passed in is
  // dropped and the first one stays bound.
  if (external_enabled_) return 0;
  zuv::base::ExternalVideoSource* source =
      host_ ? host_->CreateExternalVideoSource(kind_ == kTrackKindScreen ? 2 : 1) : nullptr;
  if (!source) {
    VELA_LOG(ERROR) << "EnableExternalSource, no source, trackId:" << track_id_;
    return 0;
  }
  external_source_ = source;
  // Null when the source does not lend buffers, and pushes then use the conversion buffer. Both
  // pointers name the same object, so they are set and cleared together.
  external_in_place_ = dynamic_cast<zuv::base::InPlaceVideoFrameSource*>(source);
  external_enabled_ = true;
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  // Has to be read before the next line replaces device_unit_. The Impl variant is called because
  // SetVideoDeviceUnit takes the external lock, which is held here and is not recursive.
  saved_device_unit_ = device_unit_;
  SetVideoDeviceUnitImpl(unit);
  unit->SetExternalVideoSource(true, source);
  return 0;
}

int RtcEngineVideoTrackUnit::DisableExternalSource() {
  DisableExternalSourceImpl(true);
  return 0;
}

// With need_reset false the device unit bound now stays in place and the saved one is merely
// released.
void RtcEngineVideoTrackUnit::DisableExternalSourceImpl(bool need_reset) {
  std::lock_guard<std::mutex> external_lock(external_mutex_);
  VELA_LOG(INFO) << "DisableExternalSourceImpl, trackId:" << track_id_ << ", origin enable:" << external_enabled_
                 << ", needReset:" << need_reset;
  if (!external_enabled_) return;
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  // The device unit drops the source before the host destroys it. The external lock is held
  // throughout, so no push can be inside the source at that moment.
  if (device_unit_) device_unit_->SetExternalVideoSource(false, nullptr);
  if (host_) host_->DestroyExternalVideoSource(external_source_);
  external_source_ = nullptr;
  external_in_place_ = nullptr;
  external_enabled_ = false;
  // The saved unit goes through the normal binding path, after external_enabled_ is cleared, so
  // the track is already out of external mode when the unit returns.
  if (need_reset && saved_device_unit_) SetVideoDeviceUnitImpl(saved_device_unit_);
  saved_device_unit_.reset();
}

bool RtcEngineVideoTrackUnit::IsExternalSourceEnabled() {
  std::lock_guard<std::mutex> external_lock(external_mutex_);
  return external_enabled_;
}

::rtc::scoped_refptr<webrtc::I420Buffer> RtcEngineVideoTrackUnit::GetConversionBuffer() {
  // Waits for a running raw push, which holds this lock until delivery is done. The returned
  // reference keeps the buffer alive but does not freeze it: the next converted push of the same
  // size overwrites its pixels.
  std::lock_guard<std::mutex> lock(conversion_mutex_);
  return conversion_buffer_;
}

int RtcEngineVideoTrackUnit::PushExternalVideoFrame(const RtcEngineVideoFrame* frame) {
  if (!frame) {
    VELA_LOG(ERROR) << "invalid frame, trackId:" << track_id_;
    return -1;
  }
  // The checks from here to the data size use only the frame, so they run without a lock and a
  // refused frame never holds up another push.
  const int32_t format = frame->pixelFormat;
  auto refuse = [&](const char* why) {
    VELA_LOG(ERROR) << "invalid input video frame, pixelFormat:" << format << ", width:" << frame->width
                    << ", height:" << frame->height << ", trackId:" << track_id_ << ", reason:" << why;
    return -1;
  };
  if (!frame->data) return refuse("no data");
  // Comes before the format and side checks because compressed data is passed on by size alone.
  // The conversion lock is not needed either, as no pixels are converted.
  if (format == RtcEngineVideoPixelFormatMJPEG) {
    // The size is passed on as an int, so a larger value is refused instead of being cut off by
    // the cast.
    if (frame->dataSize <= 0 || frame->dataSize > std::numeric_limits<int>::max()) return refuse("data size");
    std::lock_guard<std::mutex> external_lock(external_mutex_);
    if (!external_source_) {
      VELA_LOG(ERROR) << "PushExternalVideoFrame, video source is null, trackId:" << track_id_;
      return -1;
    }
    const int result = external_source_->DeliverMjpegFrame(static_cast<const uint8_t*>(frame->data),
                                                           static_cast<int>(frame->dataSize), frame->rotation);
    VELA_LOG(VERBOSE) << "DeliverFrameMjpeg, ret: " << result;
    return result;
  }
  if (!IsRawFormat(format)) return refuse("format");
  if (!FrameSidesValid(*frame)) return refuse("size");
  PushedPlanes planes;
  const char* why = "";
  if (!LocatePlanes(*frame, &planes, &why)) return refuse(why);
  // A stated size must reach the last picture byte. For tight 64x48 I420 that is 4608, so 4607 is
  // refused.
  if (frame->dataSize > 0 && frame->dataSize < planes.needed) return refuse("data size below the need");

  const int width = frame->width;
  const int height = frame->height;
  // One push at a time per track: the conversion buffer is shared. The
  // source stays bound for the whole push.
  std::lock_guard<std::mutex> conversion_lock(conversion_mutex_);
  // Always taken after the conversion lock. GetConversionBuffer takes only that one and
  // DisableExternalSourceImpl only this one before the unit lock, so no cycle arises; keep this
  // order in new code.
  std::lock_guard<std::mutex> external_lock(external_mutex_);
  if (!external_source_) {
    VELA_LOG(ERROR) << "PushExternalVideoFrame, video source is null, trackId:" << track_id_;
    return -1;
  }
  // Already in the target format, so the source gets pointers straight into the application's
  // memory, also when it lends buffers. The conversion buffer stays untouched.
  if (format == RtcEngineVideoPixelFormatI420) {
    return external_source_->DeliverI420Frame(planes.plane[0], planes.stride[0], planes.plane[1], planes.stride[1],
                                              planes.plane[2], planes.stride[2], width, height, frame->rotation);
  }
  // A source that lends its pooled buffers gets the conversion written
  // straight into one; any other is handed the unit's buffer to copy.
  ::rtc::scoped_refptr<webrtc::I420Buffer> out;
  if (external_in_place_) {
    out = external_in_place_->CreateFrameBuffer(width, height);
    if (!out) return -1;
  } else {
    // Compared by picture size only, so a changed stride or format reuses the buffer: 320x240 NV12
    // after 320x240 ARGB does, 160x120 allocates a new one. Everything in it is overwritten by the
    // conversion.
    if (!conversion_buffer_ || conversion_buffer_->width() != width || conversion_buffer_->height() != height)
      conversion_buffer_ = webrtc::I420Buffer::Create(width, height);
    out = conversion_buffer_;
  }
  if (ConvertToI420(format, planes, width, height, *out) < 0) {
    VELA_LOG(ERROR) << "Failed to convert video frame from pixelFormat " << format << " to I420, trackId:" << track_id_;
    return -1;
  }
  // Rotation is handed on as a number and the pixels are not turned. The lent buffer goes back to
  // its source by move, so this function keeps no reference to it.
  if (external_in_place_) return external_in_place_->DeliverFrameBuffer(std::move(out), frame->rotation);
  return external_source_->DeliverI420Frame(out->DataY(), out->StrideY(), out->DataU(), out->StrideU(), out->DataV(),
                                            out->StrideV(), width, height, frame->rotation);
}

// ---- Snapshot -----------------------------------------------------------------------------------------------

int RtcEngineVideoTrackUnit::TakeSnapshot(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  zuv::base::SnapshotOptions options;
  // I420 keeps the colours; the stream's other formats are YV12 and BGRA.
  options.format = kSnapshotI420;
  // Only the track's own camera is mirrored; screen shares, custom tracks and external device
  // units give the picture as it is.
  options.mirror = kind_ == kTrackKindCamera && device_unit_ && !device_unit_->IsExternal();
  // Each of these failures returns before a callback is registered, so -1 is never followed by an
  // OnSnapshotComplete.
  if (!device_unit_ || !device_unit_->IsCapturing() || !stream_ || !host_) {
    VELA_LOG(ERROR) << "snapshot failed, trackId:" << track_id_;
    return -1;
  }
  VELA_LOG(INFO) << "start take snapshot uid:" << host_->LocalUserId() << ", trackId:" << track_id_;
  // Exactly one report, whichever outcome arrives first.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  // The callbacks hold the host weakly and take the rest by value, without this. A snapshot still
  // pending thus neither keeps the host alive nor touches a track unit that is already gone.
  std::weak_ptr<EngineTrackHost> weak_host = host_;
  const int32_t track_id = track_id_;
  stream_->TakeSnapshot(
      options,
      [weak_host, reported, path, track_id](std::shared_ptr<zuv::base::VideoFrame> image) {
        // exchange returns the earlier value, so the first callback sees false and carries on
        // while a later one of either kind sees true and leaves.
        if (reported->exchange(true)) return;
        auto host = weak_host.lock();
        bool written = false;
        int width = 0;
        int height = 0;
        // An image that is missing, in another format or out of range is not dropped silently:
        // written stays false and a failure is reported below. The side limit also bounds the
        // allocation to 16384 * 16384 * 4 bytes, or 1 GiB.
        if (image && image->data && image->format == zuv::base::VideoFrame::kFormatI420 && image->width > 0 &&
            image->height > 0 && image->width <= kMaxPushedSide && image->height <= kMaxPushedSide) {
          width = static_cast<int>(image->width);
          height = static_cast<int>(image->height);
          // The cast comes first so that the product is computed in size_t. A 1920x1080 picture
          // takes 8294400 bytes.
          std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
          // libyuv's ABGR is R, G, B, A in memory.
          const int converted = libyuv::I420ToABGR(
              image->data + image->y_offset, static_cast<int>(image->y_stride), image->data + image->u_offset,
              static_cast<int>(image->u_stride), image->data + image->v_offset, static_cast<int>(image->v_stride),
              rgba.data(), width * 4, width, height);
          // A bare file name has no parent folder, and creating one is skipped. The chain below
          // stops at its first failure, so no file is written after a failed conversion or when
          // the folder cannot be made.
          const std::string folder = std::filesystem::path(path).parent_path().string();
          written = converted == 0 && (folder.empty() || CreateDirectoryRecursively(folder.c_str()) == 0) &&
                    SaveRgbaAsJpeg(path, rgba.data(), width, height);
        }
        VELA_LOG(INFO) << "snapshot success write to file:" << written << ", uid:" << (host ? host->LocalUserId() : "")
                       << ", trackId:" << track_id;
        // The file is written even if the host has gone in the meantime; only the report is lost
        // then.
        if (!host) return;
        if (written)
          host->OnSnapshotComplete("", track_id, path, width, height);
        else
          host->OnSnapshotComplete("", track_id, "", 0, 0);
      },
      [weak_host, reported, track_id](std::shared_ptr<zuv::base::Exception> exception) {
        // The same flag as in the image callback, so an exception that arrives after an image has
        // been handled adds no second report.
        if (reported->exchange(true)) return;
        VELA_LOG(ERROR) << "snapshot failed, trackId:" << track_id
                        << ", msg:" << (exception ? exception->Message() : std::string());
        if (auto host = weak_host.lock()) host->OnSnapshotComplete("", track_id, "", 0, 0);
      });
  // Means only that the request was handed to the stream; whether a file exists is told by
  // OnSnapshotComplete.
  return 0;
}

}  // namespace vela::rtc
