// CapturerSinkBroadcaster: the sink registry that every capturer and external
// video source holds. It keeps three lists: the media engine sinks with
// their rtc::VideoSinkWants (through rtc::VideoSourceBase), the SDK's own
// capture-frame sinks with their SinkSetting (rotation wish and mirror flag),
// and the sink adapters a capturer puts in front of an application sink. The
// capturer registers and removes sinks through it, walks its lists while it
// delivers a frame, and asks it for the lowest frame rate a sink requests; it
// delivers nothing itself and never deletes sinks or adapters.
//
// Threads: no lock. The owner serialises every call (the capturers on their
// capture thread, posting or invoking calls from elsewhere there).
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "media/base/video_source_base.h"
#include "sdk/base/capture/video_capture_frame.h"

namespace zuv::base {

// A consumer of the capture path's frames. The broadcaster only asks it for
// the frame rate it wants; the capture path hands it frames through OnFrame.
class CaptureFrameSink {
 public:
  virtual ~CaptureFrameSink() = default;
  // One captured frame (a sink that takes none leaves this empty).
  virtual void OnFrame(const VideoCaptureFrame& frame) {}
  virtual bool SupportsNativeFrame() { return false; }
  // Highest frame rate the sink wants; -1 (or any value <= 0): no preference.
  virtual int32_t GetMaxFramerate() { return -1; }
};

struct SinkSetting {
  int32_t want_rotation = 0;  // passed through unchanged to the capturers
  bool mirror = false;
};

// A media engine sink that wraps exactly one capture-frame sink.
class CaptureSinkAdapter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  virtual CaptureFrameSink* sink() const = 0;
};

// Registration of capture-frame sinks with their settings.
class SinkSettingInterface {
 public:
  virtual ~SinkSettingInterface() = default;
  virtual void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) = 0;
  virtual void RemoveSink(CaptureFrameSink* sink) = 0;
};

class CapturerSinkBroadcaster : public SinkSettingInterface, public rtc::VideoSourceBase {
 public:
  struct SinkEntry {
    CaptureFrameSink* sink;
    SinkSetting setting;
  };
  using WebrtcSink = rtc::VideoSinkInterface<webrtc::VideoFrame>;
  using SinkWantsList = std::vector<std::pair<WebrtcSink*, rtc::VideoSinkWants>>;

  CapturerSinkBroadcaster() = default;
  ~CapturerSinkBroadcaster() override = default;

  // Replaces the setting of the sink's entry in place, or appends an entry.
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting& setting) override;
  // Removes every entry of the sink, keeping the order of the others.
  void RemoveSink(CaptureFrameSink* sink) override;
  // The media engine forms, as rtc::VideoSourceBase has them.
  using rtc::VideoSourceBase::AddOrUpdateSink;
  using rtc::VideoSourceBase::RemoveSink;

  // The entry list itself, for the capturer to walk while delivering.
  std::vector<SinkEntry>& Sinks() { return sinks_; }

  // rtc::VideoSourceBase's add/update and removal; a null sink is ignored.
  virtual void BroadcasterAddOrUpdateSink(WebrtcSink* sink, const rtc::VideoSinkWants& wants);
  virtual void BroadcasterRemoveSink(WebrtcSink* sink);

  // Appends the adapter unless it is listed already.
  void AddSinkAdapter(CaptureSinkAdapter* adapter);
  // Removes the adapter; an absent one changes nothing.
  void RemoveSinkAdapter(CaptureSinkAdapter* adapter);
  // The first adapter that wraps `sink`, or null.
  CaptureSinkAdapter* FindSinkAdapter(const CaptureFrameSink* sink) const;
  const std::vector<CaptureSinkAdapter*>& SinkAdapters() const { return adapters_; }

  // The smallest positive frame rate the capture-frame sinks want, or
  // 2147483647 when none wants one.
  int32_t MinRequestedFrameRate() const;

  // A copy of every (media engine sink, wants) pair, in registration order.
  friend SinkWantsList CollectSinkWants(const CapturerSinkBroadcaster& broadcaster);

 private:
  std::vector<SinkEntry> sinks_;
  std::vector<CaptureSinkAdapter*> adapters_;
};

CapturerSinkBroadcaster::SinkWantsList CollectSinkWants(const CapturerSinkBroadcaster& broadcaster);

}  // namespace zuv::base
