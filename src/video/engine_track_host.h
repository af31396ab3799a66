// EngineTrackHost: everything a local track unit needs of the engine that
// owns it: the session, the conference client, the private interface, the
// listener callbacks, the error report, the SDK factory's streams, external
// sources and processing objects, the audio groups and recording, the local
// stream observers and the call statistics. The engine implements it over
// its members; tests implement it with fakes.
//
// Threads: every operation may be called from any thread (API threads, the
// units' task threads, conference SDK threads, the capture thread) and
// returns copies or shared handles, so no engine lock is held by a caller
// afterwards. A component that is absent answers null and the unit skips
// the step that needs it.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/streams/stream.h"
#include "src/session/engine_observer_adapters.h"
#include "src/engine/engine_collaborators.h"

namespace zuv::base {
class EngineVideoCapturer;
class ExternalVideoSource;
class VideoProcessing;
struct CustomizedStreamParameters;
}  // namespace zuv::base

namespace vela::rtc {

// Statistics of one local stream's rendering, as the engine's stream
// observer keeps them.
using TrackStreamStats = RenderStats;

// The engine's observer of one local stream, added to the stream by its unit.
class EngineTrackStreamObserver : public zuv::base::StreamObserver {
 public:
  virtual void SetStatsEnabled(bool enabled) = 0;
  // False (and `stats` untouched) while statistics are off.
  virtual bool GetStats(TrackStreamStats* stats) = 0;
};

class EngineTrackHost {
 public:
  virtual ~EngineTrackHost() = default;

  // ---- Session ----------------------------------------------------------------
  virtual bool IsInCall() = 0;
  virtual std::string ChannelId() = 0;
  virtual std::string LocalUserId() = 0;

  // ---- Components (null while absent) --------------------------------------------
  virtual std::shared_ptr<EngineConferenceClient> ConferenceClient() = 0;
  virtual std::shared_ptr<EnginePrivateInterface> PrivateInterface() = 0;

  // ---- Listener callbacks and errors ------------------------------------------------
  // The dispatcher's publish-state callback (tracks 1-3 by kind to the
  // engine listener, others to the video-track listener).
  virtual void OnTrackPublishStateChanged(int32_t track_id, int32_t kind, const std::string& location,
                                          int32_t old_state, int32_t new_state, int64_t elapsed_ms,
                                          const std::string& channel_id) = 0;
  // An empty path is the failure form (width and height 0).
  virtual void OnSnapshotComplete(const std::string& user_id, int32_t track_id, const std::string& path,
                                  int32_t width, int32_t height) = 0;
  virtual void NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message) = 0;

  // ---- SDK factory ---------------------------------------------------------------------
  // A local stream over `capturer` (null for an audio stream); null when
  // none can be made.
  virtual std::shared_ptr<zuv::base::LocalStream> CreateLocalStream(
      std::shared_ptr<zuv::base::CustomizedStreamParameters> parameters, zuv::base::EngineVideoCapturer* capturer) = 0;
  // Type 1 camera-like, 2 screen. Owned by the caller until the Destroy
  // call; null when none can be made.
  virtual zuv::base::ExternalVideoSource* CreateExternalVideoSource(int32_t type) = 0;
  virtual void DestroyExternalVideoSource(zuv::base::ExternalVideoSource* source) = 0;
  virtual zuv::base::VideoProcessing* CreateVideoProcessing() = 0;
  virtual void DestroyVideoProcessing(zuv::base::VideoProcessing* processing) = 0;

  // ---- Audio ---------------------------------------------------------------------------
  virtual bool IsLocalUserInAnyAudioGroup() = 0;
  // The published audio session of the local user, for the audio groups.
  virtual void SetAudioGroupLocalStreamId(const std::string& session_id) = 0;
  virtual void ClearAudioGroupLocalStreamId() = 0;
  virtual void StartAudioRecording() = 0;
  virtual void StopAudioRecording() = 0;

  // ---- Local streams ---------------------------------------------------------------------
  // The engine's observer of a local track's stream (user id "-1");
  // `source_type` 1 camera, 2 screen, 5 other. Null when none is made.
  virtual std::shared_ptr<EngineTrackStreamObserver> CreateLocalStreamObserver(int32_t track_id, int32_t source_type,
                                                                               const std::string& stream_id) = 0;
  // The engine's current render-statistics switch.
  virtual bool StreamStatsEnabled() = 0;
  // Call statistics: state 1 while the track's stream exists, 0 after.
  virtual void SetStreamState(int32_t state, int32_t track_id, const std::string& user_id) = 0;
  // The stream of a local camera (1) or screen (2) track was made, or ended
  // (null): its frames before encoding go to the frame observer.
  virtual void OnLocalVideoStream(int32_t track_id, const std::shared_ptr<zuv::base::LocalStream>& stream) {
    (void)track_id, (void)stream;
  }
};

}  // namespace vela::rtc
