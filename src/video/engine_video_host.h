// EngineVideoHost: what the engine's local video features and the video
// track manager need of the engine: the "api" statistics reports, the
// listener events they raise, the engine's device thread, the device
// control's camera and screen lists (as the device units' host), the remote
// user registry's stream lookup for snapshots, the remote sink registry's
// frame observer hook-up and the private interface.
//
// Threads: any. Implementations must not call back into the video features
// or the track manager from inside these calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "include/vela/rtc_engine_defines.h"
#include "src/video/engine_track_host.h"
#include "src/video/video_device_unit.h"

namespace zuv::base {
class Stream;
}

namespace vela::rtc {

// Results of EngineVideoHost::FindRemoteVideoStream.
inline constexpr int kRemoteStreamFound = 0;
inline constexpr int kRemoteUserMissing = 1;
inline constexpr int kRemoteStreamMissing = 2;

// Remote frames, and local ones before encoding, for the application's
// frame observer; the stream taps call it on their delivery threads.
class RemoteVideoFrameObserver {
 public:
  virtual bool OnRemoteVideoFrame(const std::string& uid, RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) = 0;
  // A local track's frame on its way to the encoder.
  virtual bool OnPreEncodeVideoFrame(RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) {
    (void)track, (void)frame;
    return false;
  }
  virtual uint32_t GetObservedFramePosition() = 0;

 protected:
  virtual ~RemoteVideoFrameObserver() = default;
};

// Extends what a track unit needs of the engine, so one adapter serves the
// units, the manager and the features.
class EngineVideoHost : public EngineTrackHost {
 public:
  ~EngineVideoHost() override = default;

  // Operational "api" event (name and parameter text).
  virtual void ReportApiEvent(const std::string& name, const std::string& params) = 0;

  // Listener event, posted by the engine's dispatcher; state: 1 plugged, 0
  // unplugged (device type video).
  virtual void OnVideoDeviceStateChanged(const std::string& device_id, int state) = 0;

  // Runs `task` on "kiso-rtc-device-thread"; false (task dropped) when the
  // engine has no device thread.
  virtual bool PostToDeviceThread(std::function<void()> task) = 0;

  // Capturers and the device control's camera and screen lists.
  virtual std::shared_ptr<VideoDeviceHost> DeviceHost() = 0;

  // The remote user's stream of `track` (1 camera, 2 screen share); a
  // kRemote* result.
  virtual int FindRemoteVideoStream(const std::string& uid, int track, std::shared_ptr<zuv::base::Stream>* stream) = 0;

  // Hands the remote sink registry the observer of remote frames (null
  // detaches it).
  virtual void SetRemoteFrameObserver(RemoteVideoFrameObserver* observer) = 0;

  // The engine's video-device observation switch (on from construction).
  virtual bool VideoDeviceObservationEnabled() = 0;
};

}  // namespace vela::rtc
