#include "sdk/base/camera_capture/camera_capturer.h"

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

namespace zuv::base {

template <class R, class F>
R CameraCapturerImpl::OnThread(const char* name, F&& body) {
  if (thread_->IsCurrent()) return body();
  return thread_->Invoke<R>(rtc::Location(name, __FILE__), std::forward<F>(body));
}

CameraCapturerImpl::CameraCapturerImpl(rtc::MessageThread* thread, CaptureObserver* owner, MvxConfigPtr config)
    : thread_(thread), owner_(owner), config_(std::move(config)), source_(GetCameraModuleSource()) {
  VELA_LOG(INFO) << Tag() << "zuv::base::CameraCapturerImpl::ctor";
}

CameraCapturerImpl::~CameraCapturerImpl() {
  VELA_LOG(INFO) << Tag() << "zuv::base::CameraCapturerImpl::~dtor";
  const bool from_delivery = WebRtcVideoCapturer::InDelivery();
  OnThread<void>("Close", [this, from_delivery] {
    CloseBody(from_delivery);
    // Adapters of sinks that were never removed go with the capturer.
    adapters_.clear();
  });
}

std::string CameraCapturerImpl::Tag() const {
  return vela::base::AddressText(this) + ": ";
}

std::string CameraCapturerImpl::GetId() {
  return OnThread<std::string>("GetId", [this] { return device_id_; });
}

// ---- Open and close -----------------------------------------------------------

int CameraCapturerImpl::Open(int type, const std::string& id) {
  return OnThread<int>("Open", [this, id] { return OpenBody(id); });
}

int CameraCapturerImpl::OpenBody(const std::string& id) {
  VELA_LOG(INFO) << Tag() << "open video capturer, id=" << id;
  ReleaseCaptureObject(false);
  auto object = std::make_shared<WebRtcVideoCapturer>(config_, source_);
  object->SetCaptureObserver(this);
  if (!object->Init(id, id)) {
    VELA_LOG(ERROR) << Tag() << "init video capturer failed, id=" << id;
    // A capture object that could not open stays out: IsOpened answers false.
    return -1;
  }
  capture_object_ = std::move(object);
  device_id_ = id;
  return 0;
}

void CameraCapturerImpl::Close() {
  const bool from_delivery = WebRtcVideoCapturer::InDelivery();
  OnThread<void>("Close", [this, from_delivery] { CloseBody(from_delivery); });
}

void CameraCapturerImpl::CloseBody(bool from_delivery) {
  VELA_LOG(INFO) << Tag() << "close video capturer, id=" << device_id_;
  std::vector<CaptureFrameSink*> sinks;
  for (const auto& entry : broadcaster_.Sinks()) sinks.push_back(entry.sink);
  for (CaptureFrameSink* sink : sinks) RemoveSinkBody(sink, from_delivery);
  if (capture_object_ && capture_object_->IsRunning() && !from_delivery) StopBody(false);
  ReleaseCaptureObject(from_delivery);
}

void CameraCapturerImpl::ReleaseCaptureObject(bool from_delivery) {
  if (!capture_object_) return;
  std::shared_ptr<WebRtcVideoCapturer> object = std::move(capture_object_);
  if (!from_delivery) {
    object->Stop();
    return;
  }
  // The module's capture thread is the caller's own: stop and release the
  // module on the capture thread once the delivery has returned.
  object->Detach();
  thread_->PostTask([object = std::move(object)]() mutable {
    object->Stop();
    object.reset();
  });
}

// ---- Start and stop -----------------------------------------------------------

int CameraCapturerImpl::Start(int width, int height, int fps) {
  const bool from_delivery = WebRtcVideoCapturer::InDelivery();
  return OnThread<int>("Start", [this, width, height, fps, from_delivery] {
    if (from_delivery && capture_object_ && capture_object_->IsRunning()) {
      // A restart would join the thread the call runs on.
      VELA_LOG(INFO) << Tag() << "start video capturer failed, id=" << device_id_;
      return -1;
    }
    return StartBody(width, height, fps);
  });
}

int CameraCapturerImpl::StartBody(int width, int height, int fps) {
  VELA_LOG(INFO) << Tag() << "start video capturer, id=" << device_id_ << ", width=" << width << ", height=" << height
                 << ", fps=" << fps;
  desired_format_ = cricket::VideoFormat(width, height, FrameIntervalOf(fps), kAnyFourcc);
  if (!capture_object_) {
    VELA_LOG(INFO) << Tag() << "start video capturer failed, id=" << device_id_;
    return -1;
  }
  cricket::VideoFormat best;
  if (format_selector_) {
    if (!CameraFormatSelector(format_selector_->Formats()).GetBestCaptureFormat(desired_format_, &best)) {
      best = cricket::VideoFormat(width, height, desired_format_.interval, cricket::FOURCC_I420);
    }
  } else {
    capture_object_->GetBestCaptureFormat(desired_format_, &best);
  }
  if (capture_object_->Start(best) == CS_STARTING) {
    capture_format_ = best;
    return 0;
  }
  VELA_LOG(INFO) << Tag() << "start video capturer failed, id=" << device_id_;
  return -1;
}

void CameraCapturerImpl::Stop() {
  const bool from_delivery = WebRtcVideoCapturer::InDelivery();
  OnThread<void>("Stop", [this, from_delivery] { StopBody(from_delivery); });
}

void CameraCapturerImpl::StopBody(bool from_delivery) {
  VELA_LOG(INFO) << Tag() << "stop video capturer, id=" << device_id_;
  if (capture_object_) {
    if (from_delivery) {
      // Stopping the module joins the caller's thread: detach now, and drop
      // the capture object (closed) so nothing restarts a module still
      // waiting to stop.
      ReleaseCaptureObject(true);
    } else {
      capture_object_->Stop();
    }
  }
  const MvxConfigPtr config = config_ ? config_ : vela::media::GetMvxConfig();
  if (config->WithLock([](const vela::media::MvxConfig& c) { return c.kSdkTrialConfig.fix_camera_format_invalid; })) {
    desired_format_ = cricket::VideoFormat(0, 0, 0, 0);
  }
}

bool CameraCapturerImpl::IsOpened() {
  return OnThread<bool>("IsOpened", [this] { return capture_object_ != nullptr; });
}

bool CameraCapturerImpl::IsStarting() {
  return OnThread<bool>("IsStarting", [this] { return capture_object_ && capture_object_->IsStarting(); });
}

bool CameraCapturerImpl::IsCapturing() {
  return OnThread<bool>("IsCapturing", [this] { return capture_object_ && capture_object_->IsRunning(); });
}

bool CameraCapturerImpl::IsFormatSupport(int width, int height, int fps) {
  return OnThread<bool>("IsFormatSupport", [this, width, height, fps] {
    if (!capture_object_) return false;
    const cricket::VideoFormat desired(width, height, FrameIntervalOf(fps), kAnyFourcc);
    cricket::VideoFormat best(0, 0, 0, 0);
    capture_object_->GetBestCaptureFormat(desired, &best);
    return best.width >= width && best.height >= height && best.interval <= desired.interval;
  });
}

void CameraCapturerImpl::SetCameraDeviceSource(std::shared_ptr<CameraDeviceSource> source) {
  OnThread<void>("SetCameraDeviceSource", [this, &source] { format_selector_ = std::move(source); });
}

const cricket::VideoFormat* CameraCapturerImpl::GetCaptureFormat() {
  return OnThread<const cricket::VideoFormat*>("GetCaptureFormat", [this]() -> const cricket::VideoFormat* {
    return capture_object_ && capture_object_->IsRunning() ? &capture_format_ : nullptr;
  });
}

std::vector<cricket::VideoFormat> CameraCapturerImpl::GetSupportedFormats() {
  return OnThread<std::vector<cricket::VideoFormat>>("GetSupportedFormats", [this] {
    const std::vector<cricket::VideoFormat>* formats =
        capture_object_ ? capture_object_->GetSupportedFormats() : nullptr;
    return formats ? *formats : std::vector<cricket::VideoFormat>();
  });
}

// ---- Sinks --------------------------------------------------------------------

void CameraCapturerImpl::AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) {
  OnThread<void>("AddOrUpdateSink", [this, sink, setting] { AddOrUpdateSinkBody(sink, setting); });
}

void CameraCapturerImpl::AddOrUpdateSinkBody(CaptureFrameSink* sink, const SinkSetting& setting) {
  if (!sink) return;
  auto* adapter = static_cast<VideoSinkAdapter*>(broadcaster_.FindSinkAdapter(sink));
  if (!adapter) {
    adapters_.push_back(std::make_unique<VideoSinkAdapter>(sink, config_));
    adapter = adapters_.back().get();
  }
  // The caller's setting stays with the broadcaster; the engine gets defaults.
  if (capture_object_) capture_object_->AddOrUpdateSink(adapter, rtc::VideoSinkWants());
  broadcaster_.AddSinkAdapter(adapter);
  broadcaster_.AddOrUpdateSink(sink, setting);
}

void CameraCapturerImpl::RemoveSink(CaptureFrameSink* sink) {
  const bool from_delivery = WebRtcVideoCapturer::InDelivery();
  OnThread<void>("RemoveSink", [this, sink, from_delivery] { RemoveSinkBody(sink, from_delivery); });
}

void CameraCapturerImpl::RemoveSinkBody(CaptureFrameSink* sink, bool from_delivery) {
  CaptureSinkAdapter* adapter = broadcaster_.FindSinkAdapter(sink);
  if (!adapter) {
    VELA_LOG(WARNING) << Tag() << "it's not found sink adapter by sink";
    return;
  }
  // Waits for a delivery in progress unless the caller is that delivery.
  if (capture_object_) capture_object_->RemoveSink(adapter, !from_delivery);
  broadcaster_.RemoveSinkAdapter(adapter);
  broadcaster_.RemoveSink(sink);
  std::erase_if(adapters_, [adapter](const std::unique_ptr<VideoSinkAdapter>& a) { return a.get() == adapter; });
}

std::map<CaptureFrameSink*, SinkSetting> CameraCapturerImpl::GetSinks() {
  return OnThread<std::map<CaptureFrameSink*, SinkSetting>>("GetSinks", [this] {
    std::map<CaptureFrameSink*, SinkSetting> sinks;
    for (const auto& entry : broadcaster_.Sinks()) sinks.emplace(entry.sink, entry.setting);
    return sinks;
  });
}

// ---- Events -------------------------------------------------------------------

void CameraCapturerImpl::OnCaptureError(int code, int64_t detail, const std::string& message) {
  if (owner_) owner_->OnCaptureError(code, detail, message);
}

void CameraCapturerImpl::SetCaptureType(const std::string& name) {
  if (owner_) owner_->SetCaptureType(name);
}

std::unique_ptr<DeviceCapturer> CreateCameraCapturer(rtc::MessageThread* thread,
                                                     CaptureObserver* owner,
                                                     const MvxConfigPtr& config) {
  if (!thread) return nullptr;
  return std::make_unique<CameraCapturerImpl>(thread, owner, config);
}

}  // namespace zuv::base
