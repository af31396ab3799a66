// Video track unit: construction, the retain reasons, the local stream,
// the capture configuration, the device unit binding and the views.
#include "src/video/engine_video_track_unit.h"

#include <algorithm>
#include <array>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/video_processing/video_processing.h"
#include "src/video/engine_video_track_unit_internal.h"

namespace vela::rtc {

int32_t LocalRendererMode(int32_t render_mode) {
  switch (render_mode) {
    case 0:
      return 5;
    case 1:
      return 2;
    case 2:
      return 0;
    case 3:
      return 1;
    default:
      return 2;
  }
}

namespace {

zuv::base::NativeWindow WindowOf(const RtcEngineVideoCanvas& canvas) {
  return reinterpret_cast<zuv::base::NativeWindow>(canvas.displayView);
}

// 0xRRGGBB as red, green, blue.
std::array<uint8_t, 3> ColourBytes(const RtcEngineVideoCanvas& canvas) {
  const uint32_t colour = static_cast<uint32_t>(canvas.backgroundColor);
  return {static_cast<uint8_t>((colour >> 16) & 0xFF), static_cast<uint8_t>((colour >> 8) & 0xFF),
          static_cast<uint8_t>(colour & 0xFF)};
}

void SetColour(zuv::base::LocalStream& stream, const RtcEngineVideoCanvas& canvas) {
  const std::array<uint8_t, 3> rgb = ColourBytes(canvas);
  stream.SetBackgroundColor(canvas.displayView, rgb.data());
}

}  // namespace

RtcEngineVideoTrackUnit::RtcEngineVideoTrackUnit(std::shared_ptr<EngineTrackHost> host,
                                                 std::shared_ptr<ThreadWrapper> task_thread, int32_t track_id,
                                                 int32_t kind, std::string custom_label)
    : RtcEngineTrackUnit(std::move(host), std::move(task_thread), track_id, kind, std::move(custom_label)),
      frame_sink_(std::make_unique<StreamFrameSink>()) {
  VELA_LOG(INFO) << "RtcEngineVideoTrackUnit ctor, trackId:" << track_id_ << ", track kind:" << kind_
                 << ", custom label:" << custom_label_;
  if (kind_ == kTrackKindScreen) {
    encoder_config_.dimensions = {1920, 1080};
    encoder_config_.frameRate = 15;
  } else {
    encoder_config_.dimensions = {640, 480};
    encoder_config_.frameRate = 20;
  }
  encoder_config_.orientationMode = static_cast<RtcEngineVideoEncoderOrientationMode>(0);
  encoder_config_.rotation = 0;
  encoder_config_.mirrorMode = 0;
  encoder_config_.bitrate = 0;
  encoder_config_.degradation = -1;
}

RtcEngineVideoTrackUnit::~RtcEngineVideoTrackUnit() {
  VELA_LOG(INFO) << "RtcEngineVideoTrackUnit dtor, trackId:" << track_id_ << ", track kind:" << kind_;
  // The manager uninitialises first; whatever is left is released here
  // without any report.
  std::lock_guard<std::mutex> external_lock(external_mutex_);
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (device_unit_) {
    if (stream_) device_unit_->detachStream(StreamId(), frame_sink_.get());
    device_unit_->StopCapturer(track_id_);
    if (processing_) device_unit_->UnbindVideoProcessing(processing_);
    if (external_source_) device_unit_->SetExternalVideoSource(false, nullptr);
  }
  if (external_source_ && host_) host_->DestroyExternalVideoSource(external_source_);
  external_source_ = nullptr;
  if (processing_) {
    processing_->Clear();
    if (host_) host_->DestroyVideoProcessing(processing_);
    processing_ = nullptr;
  }
  frame_sink_->SetStream(nullptr);
  if (stream_ && stream_observer_) stream_->RemoveObserver(stream_observer_);
}

std::string RtcEngineVideoTrackUnit::StreamId() { return stream_ ? stream_->Id() : std::string(); }

int RtcEngineVideoTrackUnit::GetBitrate() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return encoder_config_.bitrate;
}

// ---- Reasons ----------------------------------------------------------------------------

bool RtcEngineVideoTrackUnit::AddReason(const char* reason, const char* operation) {
  const bool added = retain_reasons_.insert(reason).second;
  VELA_LOG(INFO) << operation << ", trackId:" << track_id_ << ", retain count:" << retain_reasons_.size();
  return added;
}

bool RtcEngineVideoTrackUnit::RemoveReason(const char* reason, const char* operation) {
  const bool removed = retain_reasons_.erase(reason) > 0;
  VELA_LOG(INFO) << operation << ", trackId:" << track_id_ << ", retain count:" << retain_reasons_.size();
  return removed;
}

std::set<std::string> RtcEngineVideoTrackUnit::GetRetainReasons() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return retain_reasons_;
}

int RtcEngineVideoTrackUnit::StartCapture() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  AddReason(kReasonCapture, "StartCapture");
  if (!stream_) CreateLocalVideoStream();
  const int result = ApplyCaptureState();
  ReapplyViews();
  return result;
}

int RtcEngineVideoTrackUnit::StartPreview() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  AddReason(kReasonPreview, "StartPreview");
  if (!stream_) CreateLocalVideoStream();
  const int result = ApplyCaptureState();
  ReapplyViews();
  return result;
}

int RtcEngineVideoTrackUnit::StopCapture() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  RemoveReason(kReasonCapture, "StopCapture");
  if (stream_) stream_->DetachAllVideoRenderer();
  // The device unit counts tracks itself: this track stops capturing even
  // while preview or publish still hold the stream.
  DetachFromDevice();
  if (retain_reasons_.empty()) DeleteLocalVideoStream();
  return 0;
}

int RtcEngineVideoTrackUnit::StopPreview() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  RemoveReason(kReasonPreview, "StopPreview");
  if (stream_) stream_->DetachAllVideoRenderer();
  if (retain_reasons_.empty()) {
    DetachFromDevice();
    DeleteLocalVideoStream();
  }
  return 0;
}

int RtcEngineVideoTrackUnit::PreProcessionWhenDoPublish() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  AddReason(kReasonPublish, "PreProcessionWhenDoPublish");
  if (!stream_) CreateLocalVideoStream();
  const int result = ApplyCaptureState();
  if (track_id_ == 2) ReapplyViews();
  if (stream_ && host_) {
    if (std::shared_ptr<EngineConferenceClient> client = host_->ConferenceClient())
      client->SetVideoDegradationPreference(stream_, encoder_config_.degradation);
  }
  return result;
}

void RtcEngineVideoTrackUnit::ProcessionWhenDoUnpublish() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  RemoveReason(kReasonPublish, "ProcessionWhenDoUnpublish");
  if (track_id_ == 2 && stream_) stream_->DetachAllVideoRenderer();
  if (retain_reasons_.empty()) {
    DetachFromDevice();
    DeleteLocalVideoStream();
  }
}

void RtcEngineVideoTrackUnit::DetachFromDevice() {
  if (!device_unit_) return;
  if (stream_) device_unit_->detachStream(StreamId(), frame_sink_.get());
  device_unit_->StopCapturer(track_id_);
}

int RtcEngineVideoTrackUnit::ApplyCaptureState() {
  if (!publish_state_.IsCaptureOnAnyRetain() && !retain_reasons_.count(kReasonCapture)) return 0;
  if (!capture_enabled_ || retain_reasons_.empty() || !device_unit_) return 0;
  const int result = device_unit_->StartCapturer(track_id_);
  if (stream_) device_unit_->attachStream(StreamId(), frame_sink_.get());
  return result;
}

// ---- Stream -------------------------------------------------------------------------------

void RtcEngineVideoTrackUnit::CreateLocalVideoStream() {
  UpdateCaptureConfig();
  auto params = std::make_shared<zuv::base::CustomizedStreamParameters>();
  params->video_enabled = true;
  params->audio_enabled = false;
  params->width = capture_width_;
  params->height = capture_height_;
  params->max_pixel_count = kind_ == kTrackKindScreen ? capture_width_ * capture_height_ : kMaxStreamPixels;
  params->fps = encoder_config_.frameRate;
  params->bitrate_kbps = 0;
  params->video_source_kind = SourceType();
  params->reserved = true;
  stream_params_ = params;
  if (!device_unit_) {
    VELA_LOG(ERROR) << "device unit is null, trackId:" << track_id_;
    return;
  }
  std::shared_ptr<zuv::base::LocalStream> stream =
      host_ ? host_->CreateLocalStream(params, device_unit_->GetCapturer()) : nullptr;
  if (!stream) {
    VELA_LOG(ERROR) << "create local video stream failed, trackId:" << track_id_;
    return;
  }
  stream->SetAttributes({{"client_track_id", std::to_string(track_id_)},
                         {"client_track_kind", std::to_string(kind_)},
                         {"client_custom_label", custom_label_},
                         {"mirror", encoder_config_.mirrorMode == 1 ? "1" : "0"}});
  stream->SetVideoResolutionAdaptMode(static_cast<int32_t>(encoder_config_.orientationMode));
  stream->EnableVideo();
  stream_ = stream;
  frame_sink_->SetStream(stream);
  if (!host_) return;
  stream_observer_ = host_->CreateLocalStreamObserver(track_id_, SourceType(), stream_->Id());
  if (stream_observer_) {
    stream_observer_->SetStatsEnabled(host_->StreamStatsEnabled());
    stream_->AddObserver(stream_observer_);
  }
  if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface())
    private_interface->AddLocalTrackStream(track_id_, kTrackKindCodeVideo, stream_);
  host_->SetStreamState(1, track_id_, kLocalStatsUser);
  host_->OnLocalVideoStream(track_id_, stream_);
}

void RtcEngineVideoTrackUnit::DeleteLocalVideoStream() {
  if (!stream_) return;
  stream_->DisableVideo();
  DropStreamObserver();
  frame_sink_->SetStream(nullptr);
  if (host_) {
    host_->OnLocalVideoStream(track_id_, nullptr);
    if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface())
      private_interface->RemoveLocalTrack(track_id_, kTrackKindCodeVideo);
    host_->SetStreamState(0, track_id_, kLocalStatsUser);
  }
  stream_.reset();
  VELA_LOG(INFO) << "delete stream, trackId:" << track_id_;
}

std::shared_ptr<RtcEngineVideoDeviceUnit> RtcEngineVideoTrackUnit::CaptureQuestionUnit() {
  if (device_unit_ && device_unit_->IsExternal() && saved_device_unit_) return saved_device_unit_;
  return device_unit_;
}

void RtcEngineVideoTrackUnit::UpdateCaptureConfig() {
  if (encoder_config_.dimensions.width != 0 && encoder_config_.dimensions.height != 0) {
    capture_width_ = encoder_config_.dimensions.width;
    capture_height_ = encoder_config_.dimensions.height;
  }
  if (device_unit_) device_unit_->SetCaptureConfig(capture_width_, capture_height_, encoder_config_.frameRate);
  if (stream_) {
    stream_->SetVideoResolutionAdaptMode(static_cast<int32_t>(encoder_config_.orientationMode));
    // The stream refuses sizes that are not positive.
    if (capture_width_ > 0 && capture_height_ > 0)
      stream_->UpdateVideoOutputFormat(capture_width_, capture_height_, encoder_config_.frameRate);
  }
  if (std::shared_ptr<RtcEngineVideoDeviceUnit> unit = CaptureQuestionUnit())
    unit->SetVideoRotationAndMirror(StreamId(), frame_sink_.get(), encoder_config_.rotation,
                                    encoder_config_.mirrorMode == 1);
}

// ---- Capture --------------------------------------------------------------------------------

int RtcEngineVideoTrackUnit::EnableCapture(bool enable) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "EnableCapture, trackId:" << track_id_ << ", enable:" << enable
                 << ", capture_enable_:" << capture_enabled_;
  if (enable == capture_enabled_) return 0;
  capture_enabled_ = enable;
  if (enable) return ApplyCaptureState();
  DetachFromDevice();
  return 0;
}

int RtcEngineVideoTrackUnit::PauseCapture(int option) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "PauseCapture, trackId:" << track_id_ << ", option:" << option;
  return device_unit_ ? device_unit_->PauseCapturer(option) : -1;
}

int RtcEngineVideoTrackUnit::ResumeCapture() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "ResumeCapture, trackId:" << track_id_;
  return device_unit_ ? device_unit_->ResumeCapturer() : -1;
}

bool RtcEngineVideoTrackUnit::IsCapturing() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  std::shared_ptr<RtcEngineVideoDeviceUnit> unit = CaptureQuestionUnit();
  return unit && unit->IsCapturing();
}

void RtcEngineVideoTrackUnit::GetCaptureInfo(VideoCaptureInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  std::shared_ptr<RtcEngineVideoDeviceUnit> unit = CaptureQuestionUnit();
  if (unit) {
    unit->GetCaptureInfo(info);
  } else {
    info = VideoCaptureInfo{};
  }
}

std::shared_ptr<RtcEngineVideoDeviceUnit> RtcEngineVideoTrackUnit::GetVideoDeviceUnit() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return device_unit_;
}

void RtcEngineVideoTrackUnit::SetVideoDeviceUnit(std::shared_ptr<RtcEngineVideoDeviceUnit> unit) {
  std::lock_guard<std::mutex> external_lock(external_mutex_);
  if (external_enabled_) {
    // Bound when the external source is disabled.
    std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
    if (unit) saved_device_unit_ = std::move(unit);
    return;
  }
  SetVideoDeviceUnitImpl(std::move(unit));
}

void RtcEngineVideoTrackUnit::SetVideoDeviceUnitImpl(std::shared_ptr<RtcEngineVideoDeviceUnit> unit) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (!unit || unit == device_unit_) return;
  VELA_LOG(INFO) << "SetVideoDeviceUnitImpl, trackId:" << track_id_ << ", uniqueId:" << unit->GetUniqueId();
  if (device_unit_) {
    DetachFromDevice();
    if (processing_) device_unit_->UnbindVideoProcessing(processing_);
  }
  device_unit_ = std::move(unit);
  UpdateCaptureConfig();
  ApplyCaptureState();
  if (kind_ == kTrackKindCamera && stream_) {
    // The new camera may need different mirroring.
    for (const RtcEngineVideoCanvas& view : views_)
      if (view.displayView) stream_->SetRenderMirror(view.displayView, CanvasMirrors(view));
  }
  if (processing_) device_unit_->BindVideoProcessing(processing_);
}

void RtcEngineVideoTrackUnit::UnInitStreamAndCapturer(bool from_destroy) {
  RtcEngineTrackUnit::UnInitStreamAndCapturer(from_destroy);
  if (!from_destroy) return;
  StopPreview();
  StopCapture();
  DisableExternalSourceImpl(false);
  DestroyVideoProcessing();
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  device_unit_.reset();
}

// ---- Views --------------------------------------------------------------------------------------

void RtcEngineVideoTrackUnit::AttachView(const RtcEngineVideoCanvas& view) {
  const int32_t mode = LocalRendererMode(static_cast<int32_t>(view.renderMode));
  // The camera runs already: the window's first frame must be drawn in the
  // view's mode and colour, so they go with the attach. The calls after it
  // keep the stream's view settings as before.
  const zuv::base::WindowRenderSettings settings{
      .mirror = CanvasMirrors(view), .render_mode = mode, .background_color = ColourBytes(view)};
  stream_->AttachVideoRenderer(WindowOf(view), settings);
  stream_->SetRenderMode(WindowOf(view), mode);
  stream_->SetRenderRotation(view.displayView, static_cast<int32_t>(view.rotation));
  SetColour(*stream_, view);
}

void RtcEngineVideoTrackUnit::ReapplyViews() {
  if (!stream_) return;
  for (const RtcEngineVideoCanvas& view : views_) {
    if (!view.displayView) continue;
    stream_->DetachVideoRenderer(WindowOf(view));
    AttachView(view);
  }
}

int RtcEngineVideoTrackUnit::SetViewConfig(const RtcEngineVideoCanvas& config) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "SetViewConfig, trackId:" << track_id_ << ", displayView:" << config.displayView
                 << ", toBeRemoved:" << config.toBeRemoved << ", mirror:" << static_cast<int>(config.mirrorMode)
                 << ", renderMode:" << static_cast<int>(config.renderMode) << ", bgColor:" << config.backgroundColor;
  views_.remove_if([&](const RtcEngineVideoCanvas& view) {
    return !config.displayView || view.displayView == config.displayView;
  });
  if (!config.toBeRemoved && config.displayView) views_.push_back(config);
  if (stream_) {
    if (config.displayView)
      stream_->DetachVideoRenderer(WindowOf(config));
    else
      stream_->DetachAllVideoRenderer();
    const bool can_preview =
        track_id_ == 2 || retain_reasons_.count(kReasonPreview) || retain_reasons_.count(kReasonCapture);
    VELA_LOG(INFO) << "SetViewConfig, renderConfig.displayView: " << config.displayView
                   << ", renderConfig.toBeRemoved: " << config.toBeRemoved << ", canPreview: " << can_preview;
    if (config.displayView && !config.toBeRemoved && can_preview) {
      VELA_LOG(INFO) << "SetViewConfig, AttachVideoRenderer";
      AttachView(config);
    }
  }
  VELA_LOG(INFO) << "SetViewConfig success, trackId:" << track_id_;
  return 0;
}

int RtcEngineVideoTrackUnit::UpdateViewConfig(const RtcEngineVideoCanvas& config) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "UpdateViewConfig, trackId:" << track_id_ << ", displayView:" << config.displayView
                 << ", toBeRemoved:" << config.toBeRemoved << ", mirror:" << static_cast<int>(config.mirrorMode)
                 << ", renderMode:" << static_cast<int>(config.renderMode) << ", bgColor:" << config.backgroundColor;
  if (!config.displayView) {
    VELA_LOG(ERROR) << "invalid display view, trackId:" << track_id_;
    return -1;
  }
  auto it = std::find_if(views_.begin(), views_.end(),
                         [&](const RtcEngineVideoCanvas& view) { return view.displayView == config.displayView; });
  if (it == views_.end()) {
    VELA_LOG(ERROR) << "not find matched displayView, trackId:" << track_id_;
    return -1;
  }
  *it = config;
  if (stream_) {
    stream_->SetRenderMirror(config.displayView, CanvasMirrors(config));
    stream_->SetRenderMode(config.displayView, LocalRendererMode(static_cast<int32_t>(config.renderMode)));
    stream_->SetRenderRotation(config.displayView, static_cast<int32_t>(config.rotation));
    SetColour(*stream_, config);
  }
  return 0;
}

int RtcEngineVideoTrackUnit::SetViewTransform(const RtcEngineVideoCanvas& config) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  VELA_LOG(INFO) << "SetViewTransform, trackId:" << track_id_ << ", displayView:" << config.displayView;
  if (!config.displayView) {
    VELA_LOG(ERROR) << "SetViewTransform failed, invalid view:" << config.displayView;
    return -1;
  }
  if (!stream_) {
    VELA_LOG(ERROR) << "SetViewTransform failed, stream nullptr view:" << config.displayView;
    return -1;
  }
  // No transform record exists: every matching view gets the identity
  // (scale 1, no offsets, centred).
  for (const RtcEngineVideoCanvas& view : views_)
    if (view.displayView == config.displayView) stream_->SetTransform(view.displayView, 1.0f, 0.0f, 0.0f, 0.5f, 0.5f);
  return 0;
}

std::list<RtcEngineVideoCanvas> RtcEngineVideoTrackUnit::GetViewConfigs() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return views_;
}

// ---- Stream sinks and statistics ---------------------------------------------------------------------

int RtcEngineVideoTrackUnit::AddVideoSink(zuv::base::FrameCallbackSink* sink) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (!stream_) return -1;
  stream_->AddVideoSink(sink);
  return 0;
}

int RtcEngineVideoTrackUnit::RemoveVideoSink(zuv::base::FrameCallbackSink* sink) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (stream_) stream_->RemoveVideoSink(sink);
  return 0;
}

void RtcEngineVideoTrackUnit::EnableStreamStats(bool enable) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (stream_observer_) stream_observer_->SetStatsEnabled(enable);
}

int RtcEngineVideoTrackUnit::GetStreamStats(TrackStreamStats* stats) {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (!stream_observer_ || !stats) return 0;
  return stream_observer_->GetStats(stats) ? 1 : 0;
}

}  // namespace vela::rtc
