// The device side under VideoCapturerImpl:
//
// - DeviceCapturer: the common interface of the inner camera capturer
//   (CameraCapturerImpl) and screen capturer (ScreenCapturerImpl). The video
//   capturer owns one, drives it through open, start, stop and close and
//   takes its frames as a CaptureFrameSink.
// - CameraDeviceSource: the camera's frame source for a given format list,
//   installed into the camera capturer when a working format is known.
// - VideoCapturerWatcher: watches a camera start made without a known
//   format: a sink of the camera that reports the format that delivered
//   frames, or that none did.
// - CaptureDeviceFactory: the seam through which the video capturer and the
//   capture thread make those objects and external sources. The devices
//   layer installs its factory with SetCaptureDeviceFactory; tests install a
//   scripted one. Without a factory (or when it makes nothing) the video
//   capturer refuses Open with -104.
//
// Threads: DeviceCapturer, CameraDeviceSource and the watcher are used
// on the capture thread only. The factory is installed and read under a
// process-wide lock; its Create calls run on the capture thread (external
// sources: on the caller's thread).
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/base/video_common.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/capture/capture_event_sink.h"
#include "sdk/base/capture/external_video_source.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/media_helpers/capturer_sink_broadcaster.h"

namespace vela::media {
class WebrtcStatisticsInterface;
}

namespace zuv::base {

class VideoCapturerImpl;
class VideoCapturerObserver;

class DeviceCapturer {
 public:
  virtual ~DeviceCapturer() = default;

  // Frames go to every sink with its setting, from the capturer's thread.
  virtual void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) = 0;
  virtual void RemoveSink(CaptureFrameSink* sink) = 0;
  // 0 on success.
  virtual int Open(int type, const std::string& id) = 0;
  virtual void Close() = 0;
  // 0 on success; -102 is a start failure the owner does not record.
  virtual int Start(int width, int height, int fps) = 0;
  virtual void Stop() = 0;
  virtual bool IsOpened() = 0;
  virtual bool IsStarting() = 0;
  virtual bool IsCapturing() = 0;
  // Screen: stores (and answers) the options record; camera: none.
  virtual void SetCaptureOptions(const ScreenCaptureOptions* options) = 0;
  virtual const ScreenCaptureOptions* GetCaptureOptions() = 0;
  // Screen: applies the format; camera: ignores it.
  virtual void SetCaptureConfig(int width, int height, int fps) = 0;
  virtual bool IsFormatSupport(int width, int height, int fps) = 0;
  // Screen: forwards its own notifications to these observers.
  virtual void AddObserver(const std::weak_ptr<VideoCapturerObserver>& observer) = 0;
  virtual void RemoveObserver(const std::weak_ptr<VideoCapturerObserver>& observer) = 0;

  // Camera only: the format the camera was asked for (null for a screen or
  // before a start), and the shared device source the owner may replace.
  virtual const cricket::VideoFormat* GetDesiredFormat() { return nullptr; }
  virtual void SetCameraDeviceSource(std::shared_ptr<class CameraDeviceSource> source) {}
  // Camera only: the format the last successful start captured in (null
  // before one), the formats the opened device offers (empty for a screen),
  // and the registered sinks with their settings, first entry per sink.
  virtual const cricket::VideoFormat* GetCaptureFormat() { return nullptr; }
  virtual std::vector<cricket::VideoFormat> GetSupportedFormats() { return {}; }
  virtual std::map<CaptureFrameSink*, SinkSetting> GetSinks() { return {}; }
  // 1 camera, 2 screen, 3 window; 0 when the capturer does not say.
  virtual int GetType() { return 0; }
  // The id of the opened device, empty before a successful Open.
  virtual std::string GetId() { return std::string(); }
  // Screen: the owner's statistics registry, where each desktop capturer it
  // makes is reported (held weakly; set before Open); camera: ignored.
  virtual void SetStatisticsRegistry(std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry) {}
};

class CameraDeviceSource {
 public:
  virtual ~CameraDeviceSource() = default;
  // The formats this source captures in, exactly as it was made with.
  virtual std::vector<cricket::VideoFormat> Formats() const = 0;
};

// Format watcher's result: the request (width, height, frame interval in ns)
// and the capture format that delivered frames, or null.
using CaptureFormatResult =
    std::function<void(const cricket::VideoFormat& requested, const cricket::VideoFormat* captured)>;

class VideoCapturerWatcher : public CaptureFrameSink {
 public:
  ~VideoCapturerWatcher() override = default;
};

class CaptureDeviceFactory {
 public:
  virtual ~CaptureDeviceFactory() = default;
  // Inner capturers: (capture thread, the owner's event sink, configuration).
  virtual std::unique_ptr<DeviceCapturer> CreateCameraCapturer(rtc::MessageThread* thread,
                                                                    CaptureObserver* events,
                                                                    const MvxConfigPtr& config) {
    return nullptr;
  }
  virtual std::unique_ptr<DeviceCapturer> CreateScreenCapturer(rtc::MessageThread* thread,
                                                                    CaptureObserver* events,
                                                                    const MvxConfigPtr& config) {
    return nullptr;
  }
  // The camera source for exactly `formats`.
  virtual std::shared_ptr<CameraDeviceSource> CreateCameraDeviceSource(
      const std::vector<cricket::VideoFormat>& formats,
      const MvxConfigPtr& config) {
    return nullptr;
  }
  // A watcher of a camera start without a known format. It calls
  // `capturer`'s ResetStartTime before restarting the camera and its
  // ReportCaptureResult(false, true) when no frame arrives.
  virtual std::unique_ptr<VideoCapturerWatcher> CreateFormatWatcher(rtc::MessageThread* thread,
                                                                    VideoCapturerImpl* capturer,
                                                                    const cricket::VideoFormat* desired,
                                                                    CaptureFormatResult result,
                                                                    const MvxConfigPtr& config) {
    return nullptr;
  }
  // An external frame source of `type` bound to the capture thread.
  virtual std::unique_ptr<ExternalVideoSource> CreateExternalSource(rtc::MessageThread* thread, int32_t type) {
    return nullptr;
  }
};

// Installs (or, with an empty pointer, removes) the process's factory.
void SetCaptureDeviceFactory(std::shared_ptr<CaptureDeviceFactory> factory);
std::shared_ptr<CaptureDeviceFactory> GetCaptureDeviceFactory();

}  // namespace zuv::base
