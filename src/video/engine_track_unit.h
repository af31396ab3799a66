// RtcEngineTrackUnit: one local track of the engine and its publishing. By
// itself it is the engine's audio track (track 3, kind 0); the video track
// unit derives from it. It turns the application's wish to publish into
// publish and unpublish requests on the conference client, waits for the
// join, keeps and reports the publish state, sends the mute signal and owns
// the track's local stream, its observer and its publication.
//
// Threads: Publish, HandlePublishWhenJoined, SetPublishOptions and the
// republish run as tasks on the task thread given at construction, so the
// publish decisions of one unit are serialised; the conference client's
// outcomes arrive on its own threads. Every other operation may be called
// from any thread. The unit lock (recursive) guards the stream, the
// observer and the publication; the publish state record has its own mutex.
//
// Units must be owned by std::shared_ptr (std::make_shared): tasks and
// conference callbacks hold them weakly and do nothing once the unit is gone.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/rtc_base/location.h"
#include "src/video/engine_track_host.h"
#include "src/video/video_track_publish_state.h"

namespace zuv::base {
class LocalStream;
struct CustomizedStreamParameters;
}  // namespace zuv::base

namespace zuv::conference {
class ConferencePublication;
}  // namespace zuv::conference

namespace vela::rtc {

class ThreadWrapper;

// Track kinds.
inline constexpr int32_t kTrackKindAudio = 0;
inline constexpr int32_t kTrackKindCamera = 1;
inline constexpr int32_t kTrackKindScreen = 2;
// Kind codes towards the conference layer and the private interface.
inline constexpr int32_t kTrackKindCodeAudio = 1;
inline constexpr int32_t kTrackKindCodeVideo = 2;

inline constexpr int32_t kEngineAudioTrackId = 3;

// Engine errors of a failed publish, by kind.
inline constexpr int kErrAudioStreamInvalid = 0x1010450;
inline constexpr int kErrVideoStreamInvalid = 0x1010451;
inline constexpr int kErrScreenStreamInvalid = 0x1010453;
// Conference answers of a publish request: already published, cancelled;
// the code of an unpublish without stream.
inline constexpr int kPublishAlreadyPublished = 5001;
inline constexpr int kPublishCancelled = 5008;
inline constexpr int kUnpublishNotPublished = 5007;
// A failure callback without exception.
inline constexpr int kPublishUnknownFailure = 1000;

class RtcEngineTrackUnit : public std::enable_shared_from_this<RtcEngineTrackUnit> {
 public:
  // `host` may be null (then nothing is published); `task_thread` may be
  // null (then the posted operations do nothing).
  RtcEngineTrackUnit(std::shared_ptr<EngineTrackHost> host, std::shared_ptr<ThreadWrapper> task_thread,
                     int32_t track_id, int32_t kind, std::string custom_label);
  virtual ~RtcEngineTrackUnit();
  RtcEngineTrackUnit(const RtcEngineTrackUnit&) = delete;
  RtcEngineTrackUnit& operator=(const RtcEngineTrackUnit&) = delete;

  // ---- Overridden by the video unit -------------------------------------------------
  // Stops the publication, resets the publish state, releases the publish
  // reason; `from_destroy` (the unit is about to go) releases the rest too.
  virtual void UnInitStreamAndCapturer(bool from_destroy);
  // Stores the flag and sends the mute signal; always 0. A flag set while
  // nothing is published is applied after the next publish success.
  virtual int Mute(bool mute);
  virtual int GetBitrate();
  // Makes the stream ready for publishing: 0, or the failure.
  virtual int PreProcessionWhenDoPublish();
  virtual void ProcessionWhenDoUnpublish();

  // ---- Publishing (posted to the task thread) ----------------------------------------------
  // Always 0.
  int Publish(bool enable);
  // False (after a join): publishes when the wish is set. True: nothing.
  void HandlePublishWhenJoined(bool flag);
  // 0, or -1 without task thread.
  int SetPublishOptions(const TrackPublishOptions& options);
  // The wish, not the state.
  bool IsPublishEnabled();

  // ---- Task bodies (task thread) ----------------------------------------------------------------
  int HandlePublishTask();
  int DoPublishWork();
  int DoUnpublishWork();
  int DoRepublishWork();
  void HandleRepublishTask(const std::string& location);
  // Stores and reports a change (2 while published is not a change).
  void NotifyPublishState(int32_t state, const std::string& location);
  // The kind's engine error with `message` (the kind's text when empty).
  void ReportPublishFailure(const std::string& location, const std::string& message);

  // ---- Reads ----------------------------------------------------------------------------------
  int32_t GetTrackId() const { return track_id_; }
  int32_t GetTrackKind() const { return kind_; }
  const std::string& GetCustomLabel() const { return custom_label_; }
  std::shared_ptr<zuv::base::LocalStream> GetLocalStream();
  std::shared_ptr<zuv::conference::ConferencePublication> GetPublication();
  int32_t GetPublishState() const { return publish_state_.GetPublishState(); }
  bool IsMuted() const { return publish_state_.IsMute(); }
  // The stream parameters the current stream was made from (null without).
  std::shared_ptr<zuv::base::CustomizedStreamParameters> GetStreamParameters();

 protected:
  // 1 for the audio kind, 2 for the others.
  int32_t KindCode() const { return kind_ == kTrackKindAudio ? kTrackKindCodeAudio : kTrackKindCodeVideo; }
  // Local stream observer's source type: 1 camera, 2 screen, 5 other.
  int32_t SourceType() const;
  // The mute signal: 0, or kErrPublishNotExist without publication.
  int SendMuteSignal(bool mute);
  // Posts `task` with a weak reference; false without task thread.
  bool PostUnitTask(const ::rtc::Location& from, std::function<void(RtcEngineTrackUnit&)> task);
  // Removes and drops the observer of `stream_` (unit lock held).
  void DropStreamObserver();

  void OnPublishSuccess(std::shared_ptr<zuv::conference::ConferencePublication> publication);
  void OnPublishFailure(int code, const std::string& message);

  const std::shared_ptr<EngineTrackHost> host_;
  const std::shared_ptr<ThreadWrapper> task_thread_;
  const int32_t track_id_;
  const int32_t kind_;
  const std::string custom_label_;

  mutable std::recursive_mutex unit_mutex_;
  std::shared_ptr<zuv::base::LocalStream> stream_;
  std::shared_ptr<zuv::base::CustomizedStreamParameters> stream_params_;
  std::shared_ptr<EngineTrackStreamObserver> stream_observer_;
  VideoTrackPublishState publish_state_;
  std::shared_ptr<zuv::conference::ConferencePublication> publication_;
};

}  // namespace vela::rtc
