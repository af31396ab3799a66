// RtcEngineVideoTrackUnit: one local video track of the engine (the camera
// track 1, the screen-share track 2, custom tracks from 100 up), bound to a
// video device unit that owns the capturer. It keeps the local stream alive
// while any of three reasons holds it ("capture", "preview", "publish"),
// configures capture from the encoder configuration, attaches the renderer
// views, republishes track 1 when its pixel count changes, and carries the
// processing switches, the application's external source with its pushed
// frames, and snapshots of the local stream.
//
// Threads: application calls come through the track manager on any thread;
// publish hooks run on the task thread; pushed frames on the application's
// thread (one at a time per track: the conversion buffer has its own lock).
// Lock order: the external source lock, then the unit lock (recursive),
// then the device unit's own lock.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/scoped_refptr.h"
#include "include/vela/rtc_engine_defines.h"
#include "src/video/engine_track_unit.h"
#include "src/video/video_device_unit.h"

namespace webrtc {
class I420Buffer;
}  // namespace webrtc

namespace zuv::base {
class ExternalVideoSource;
class InPlaceVideoFrameSource;
class FrameCallbackSink;
class VideoProcessing;
class VideoProcessingFrameObserver;
}  // namespace zuv::base

namespace vela::rtc {

// Processing types of the parameter blocks.
inline constexpr int kProcessingBeautyV1 = 1;
inline constexpr int kProcessingBeautyAndBackground = 2;
inline constexpr int kProcessingEnhance = 3;
inline constexpr int kProcessingAutoFraming = 4;

// The block of the beauty and virtual background processing; the unnamed
// values are the processing module's.
struct VideoBeautyBackgroundBlock {
  const char* resource_path = nullptr;
  bool beauty = false;
  float value3 = 0.2f;
  float value4 = 0.0f;
  float value5 = 0.0f;
  bool flag6 = false;
  float value7 = 0.0f;
  float value8 = 0.0f;
  float value9 = 0.0f;
  float value10 = 0.0f;
  bool flag11 = false;
  float value12 = 0.2f;
  bool flag13 = false;
  float value14 = 0.0f;
  bool flag15 = false;
  bool background_blur = false;
  bool background_replace = false;
  const char* background_image = nullptr;
  bool flag19 = false;
  const char* beauty_resource_path = nullptr;
  float value21 = 0.5f;
};

struct VideoEnhanceBlock {
  int32_t value1 = 130;
  int32_t value2 = 20;
  int32_t enhance_level = 1;
  bool denoise = false;
};

struct VideoAutoFramingBlock {
  bool enable = false;
  double value = 0.0;
};

// The private interface's beauty options: the block's fields 1-14 and 19-21
// in order; a null or empty resource path selects the first version.
struct VideoBeautyPrivateOptions {
  VideoBeautyBackgroundBlock fields;
};

// The private interface's enhance options.
struct VideoEnhancePrivateOptions {
  int32_t value1 = 0;
  int32_t value2 = 0;
  int32_t enhance_level = 0;
};

// Byte sizes a pushed frame of `format` must describe, or 0 when the format
// is refused (MJPEG needs its data size, also 0 here). Sides must be 1-16384.
int64_t PushedFrameNeededBytes(const RtcEngineVideoFrame& frame);

class RtcEngineVideoTrackUnit : public RtcEngineTrackUnit {
 public:
  static constexpr int32_t kMaxPushedSide = 16384;
  // The pixel limit of camera and custom streams.
  static constexpr int32_t kMaxStreamPixels = 9437184;

  RtcEngineVideoTrackUnit(std::shared_ptr<EngineTrackHost> host, std::shared_ptr<ThreadWrapper> task_thread,
                          int32_t track_id, int32_t kind, std::string custom_label);
  ~RtcEngineVideoTrackUnit() override;

  // ---- Overrides -----------------------------------------------------------------------------
  void UnInitStreamAndCapturer(bool from_destroy) override;
  int Mute(bool mute) override;
  int GetBitrate() override;
  int PreProcessionWhenDoPublish() override;
  void ProcessionWhenDoUnpublish() override;

  // ---- Device unit and capture (engine_video_track_unit.cc) -----------------------------------------
  // While the external source is on, only the unit restored at its end is
  // replaced. Takes the external source lock: not from inside a call that
  // holds the unit lock.
  void SetVideoDeviceUnit(std::shared_ptr<RtcEngineVideoDeviceUnit> unit);
  void SetVideoDeviceUnitImpl(std::shared_ptr<RtcEngineVideoDeviceUnit> unit);
  std::shared_ptr<RtcEngineVideoDeviceUnit> GetVideoDeviceUnit();
  // The "capture" and "preview" reasons: 0 or the capturer's start result.
  int StartCapture();
  int StopCapture();
  int StartPreview();
  int StopPreview();
  // Stops or restarts capturing; the reasons and the stream stay.
  int EnableCapture(bool enable);
  // -1 without device unit, else the device unit's answer.
  int PauseCapture(int option);
  int ResumeCapture();
  bool IsCapturing();
  void GetCaptureInfo(VideoCaptureInfo& info);
  // The reasons held now ("capture", "preview", "publish").
  std::set<std::string> GetRetainReasons();

  // ---- Views -----------------------------------------------------------------------------------------
  // Adds, replaces or removes a view (a null view: all of them); always 0.
  int SetViewConfig(const RtcEngineVideoCanvas& config);
  // Render settings of a stored view: 0, or -1 for a null or unknown view.
  int UpdateViewConfig(const RtcEngineVideoCanvas& config);
  // The identity transform on every stored record of the view: 0, or -1 for
  // a null view or without stream.
  int SetViewTransform(const RtcEngineVideoCanvas& config);
  std::list<RtcEngineVideoCanvas> GetViewConfigs();

  // ---- Stream -------------------------------------------------------------------------------------------
  // -1 without stream.
  int AddVideoSink(zuv::base::FrameCallbackSink* sink);
  int RemoveVideoSink(zuv::base::FrameCallbackSink* sink);
  void EnableStreamStats(bool enable);
  // 0 without observer or while statistics are off (then `stats` is
  // untouched), else 1.
  int GetStreamStats(TrackStreamStats* stats);

  // ---- Encoder configuration and mirror (engine_video_track_unit_publish.cc) ------------------------------
  void SetEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config);
  void GetEncoderConfiguration(RtcEngineVideoEncoderConfiguration& config);
  void UpdateStreamMirrorProperties(bool mirror, bool second);

  // ---- Processing (engine_video_track_unit_processing.cc) -----------------------------------------------------
  // Each answers the processing object's result, or -1 when none can be made.
  int EnableBeautyFace(bool enable, const RtcEngineBeautyFaceOptions& options);
  int EnableBeautyFace(bool enable, const VideoBeautyPrivateOptions& options);
  int EnableVirtualBackground(bool enable, const RtcEngineVirtualBackgroundOptions& options);
  int SetVideoEnhance(const RtcEngineVideoEnhanceOptions& options);
  int SetVideoDenoise(const RtcEngineVideoDenoiseOptions& options);
  int EnableVideoEnhance(bool enable, const VideoEnhancePrivateOptions& options);
  // Disabling makes no processing object (0 without one).
  int EnableVideoAutoFraming(bool enable, double value);
  int RegisterProcessingFrameObserver(zuv::base::VideoProcessingFrameObserver* observer);
  // 0 without processing object.
  int GetVideoProcessPerformance(int type);
  zuv::base::VideoProcessing* GetVideoProcessing();
  VideoBeautyBackgroundBlock GetBeautyBackgroundBlock();
  VideoEnhanceBlock GetEnhanceBlock();

  // ---- External source ---------------------------------------------------------------------------------------
  // -1 for a null unit; 0 otherwise (also when no source could be made).
  int EnableExternalSource(std::shared_ptr<RtcEngineVideoDeviceUnit> unit);
  // Restores the camera chosen last; always 0.
  int DisableExternalSource();
  void DisableExternalSourceImpl(bool need_reset);
  bool IsExternalSourceEnabled();
  // The source's delivery result, or -1 for a refused frame (logged) or
  // without source.
  int PushExternalVideoFrame(const RtcEngineVideoFrame* frame);
  // The unit's conversion buffer (null before one): used only for a source
  // that does not lend its own buffers.
  ::rtc::scoped_refptr<webrtc::I420Buffer> GetConversionBuffer();

  // ---- Snapshot ------------------------------------------------------------------------------------------
  // 0 when started (exactly one OnSnapshotComplete follows), -1 without a
  // capturing device unit or a stream.
  int TakeSnapshot(const std::string& path);

 private:
  class StreamFrameSink;

  // Unit lock held by the callers of these.
  void CreateLocalVideoStream();
  void DeleteLocalVideoStream();
  int ApplyCaptureState();
  void ReapplyViews();
  void UpdateCaptureConfig();
  bool AddReason(const char* reason, const char* operation);
  bool RemoveReason(const char* reason, const char* operation);
  // The device unit capture questions go to: the saved one while the
  // external source's unit is bound.
  std::shared_ptr<RtcEngineVideoDeviceUnit> CaptureQuestionUnit();
  void AttachView(const RtcEngineVideoCanvas& view);
  void DetachFromDevice();
  std::string StreamId();
  zuv::base::VideoProcessing* EnsureProcessing();
  int AddOrUpdateProcessing(int type, const void* block);
  void DestroyVideoProcessing();

  bool capture_enabled_ = true;
  std::set<std::string> retain_reasons_;
  int32_t capture_width_ = 0;
  int32_t capture_height_ = 0;
  RtcEngineVideoEncoderConfiguration encoder_config_;
  std::shared_ptr<RtcEngineVideoDeviceUnit> device_unit_;
  std::list<RtcEngineVideoCanvas> views_;
  std::unique_ptr<StreamFrameSink> frame_sink_;

  std::mutex external_mutex_;
  bool external_enabled_ = false;
  zuv::base::ExternalVideoSource* external_source_ = nullptr;
  // The same source when it lends its buffers for in-place conversion.
  zuv::base::InPlaceVideoFrameSource* external_in_place_ = nullptr;
  std::shared_ptr<RtcEngineVideoDeviceUnit> saved_device_unit_;
  std::mutex conversion_mutex_;
  ::rtc::scoped_refptr<webrtc::I420Buffer> conversion_buffer_;

  zuv::base::VideoProcessing* processing_ = nullptr;
  VideoBeautyBackgroundBlock beauty_block_;
  std::string background_image_path_;
  std::string beauty_resource_path_;
  VideoEnhanceBlock enhance_block_;
  VideoAutoFramingBlock auto_framing_block_;
};

}  // namespace vela::rtc
