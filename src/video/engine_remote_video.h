// EngineRemoteVideo: views and sinks bound to remote users' video, and the
// video events of local and remote streams passed on to the application.
//
// Two records are kept apart:
//  - the views the application stored per remote user (the camera and screen
//    lists of the user's EngineRemoteUser record): re-applied whenever the
//    user's stream becomes subscribed. They are written only on the
//    registry's "sub-task-thread", the single writer of user records, by the
//    view tasks and by the subscription path alike; a copy-modify-write from
//    another thread could replace a binding written meanwhile.
//  - the view registry: which views are bound to which remote stream now
//    (stream id -> canvases in binding order, own mutex). Keys are created by
//    the first binding on a stream and dropped when the stream ends.
//
// Threads: the public operations may be called from any thread; view binding
// and updates are posted to "sub-task-thread" and answer at once, sinks and
// transforms run on the caller's thread. SetRemoteViewConfigInternal,
// RemoveStaleRemoteViews and BindRemoteViews belong on "sub-task-thread"
// (BindRemoteViews moves itself there when called elsewhere). The events
// arrive on media and SDK threads; they read the host and post to the
// dispatcher. Hold the object by shared pointer: posted tasks hold it weakly.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_defines.h"
#include "src/session/engine_observer_adapters.h"
#include "src/video/remote_frame_taps.h"
#include "src/video/remote_video_views.h"

namespace zuv::base {
class RemoteStream;
}  // namespace zuv::base

namespace vela::rtc {

class EventDispatcher;
class EngineRemoteManager;
struct EngineRemoteUser;

// Result codes of the synchronous operations.
inline constexpr int kRemoteVideoOk = 0;
inline constexpr int kRemoteVideoRefused = -1;

// Track ids of a remote user's video.
inline constexpr int kRemoteVideoTrackCamera = 1;
inline constexpr int kRemoteVideoTrackScreen = 2;

// What the remote video needs of the engine. The engine implements it over
// its own members, holding itself weakly (answers null, empty or nothing once
// it is gone); tests fake it. Every operation may be called from any thread.
class EngineRemoteVideoHost {
 public:
  virtual ~EngineRemoteVideoHost() = default;

  // The remote user registry with its "sub-task-thread"; null when absent.
  virtual std::shared_ptr<EngineRemoteManager> RemoteManager() = 0;
  // The conference's remote stream with that id; null when none.
  virtual std::shared_ptr<zuv::base::RemoteStream> GetRemoteStream(const std::string& stream_id) = 0;
  // Null when the engine has none: events are then dropped after their
  // statistics step.
  virtual std::shared_ptr<EventDispatcher> Dispatcher() = 0;

  // Statistics. `remote_user_id` may be null.
  virtual void ReportApiEvent(const std::string& api, const char* remote_user_id, const char* params) = 0;
  virtual void UpdateVideoAspectRatio(const std::string& user_id, int width, int height) = 0;
  virtual void UpdateVideoMirror(const std::string& user_id, bool mirror) = 0;
  virtual void ReportFirstLocalVideoFrameDrawn(int width, int height) = 0;
  virtual void ReportFirstRemoteVideoFrameDrawn(const std::string& uid, const std::string& stream_id,
                                                const std::string& participant_id, int kind, int width,
                                                int height) = 0;

  // The private interface's render-block handlers.
  virtual void HandleLocalVideoRenderBlockChanged(int track_id, int value, bool blocked) = 0;
  virtual void HandleRemoteVideoRenderBlockChanged(const std::string& uid, int kind, int value, bool blocked) = 0;

  virtual std::string LocalUserId() = 0;
  // Wall-clock milliseconds of the current join's start (0 before any).
  virtual int64_t JoinStartMs() = 0;
  // Wall-clock milliseconds now; the events' elapsed times are NowMs() -
  // JoinStartMs().
  virtual int64_t NowMs();
};

// Public render mode (0 auto, 1 stretch, 2 fill, 3 crop) to the renderer's
// mode: 5, 2, 0, 1; anything else, negative values included, stretches (2).
int MapRenderMode(int render_mode);

// The user's view lists of a track: 1 camera, 2 screen share; null for other
// tracks.
std::vector<RtcEngineVideoCanvas>* RemoteViewList(EngineRemoteUser& user, int track);

// Stores `config` in the user's list of `track` (other tracks: nothing). A
// view overwrites the first entry with the same view, or is appended; a null
// view replaces the whole list.
void StoreRemoteViewConfig(EngineRemoteUser& user, int track, const RtcEngineVideoCanvas& config);

// Drops from the user's list of `track` every entry with a null view or set
// to be removed, keeping the others' order. Other tracks change nothing.
void RemoveStaleRemoteViews(EngineRemoteUser& user, int track);

class EngineRemoteVideo : public RemoteVideoViews,
                          public EngineStreamEventSink,
                          public std::enable_shared_from_this<EngineRemoteVideo> {
 public:
  explicit EngineRemoteVideo(std::shared_ptr<EngineRemoteVideoHost> host);
  ~EngineRemoteVideo() override;
  EngineRemoteVideo(const EngineRemoteVideo&) = delete;
  EngineRemoteVideo& operator=(const EngineRemoteVideo&) = delete;

  // ---- RemoteVideoViews --------------------------------------------------------
  // A null uid is refused (-1) by every operation below; so is a missing
  // registry where a task must be posted.
  // Stores the view in the user's record and binds it when the user's stream
  // of that track is subscribed, on "sub-task-thread"; 0 once posted.
  int SetRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, int track) override;
  // Changes mirror, mode, rotation and colour of a bound view, on
  // "sub-task-thread"; 0 once posted. A null view is refused.
  int UpdateRemoteViewConfig(const RtcEngineVideoCanvas& config, const char* uid, int track) override;
  // Identity transform on the view of the user's screen-share stream.
  int SetRemoteViewTransform(const RtcEngineVideoCanvas& config, const char* uid) override;
  // Track 1 or 2 and a sink with an adapter; -1 when the user's stream of
  // the track is missing.
  int AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track) override;
  // As adding, but a missing stream is success (0) after a warning.
  int RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track) override;
  // The stream ended: its registry entry goes, nothing is detached.
  void EraseRemoteView(const std::string& stream_id) override;

  // ---- Subscription path ("sub-task-thread") ---------------------------------------
  // Binds (or, for a null view or a removal, unbinds) the view on the user's
  // stream of the track and records it in the view registry. -1 when the
  // user has no such stream or the conference does not know it.
  int SetRemoteViewConfigInternal(const RtcEngineVideoCanvas& config, const std::string& uid, int track);
  // The user's stream of `kind` (1 camera, 2 screen share) became subscribed:
  // every stored view of that kind is applied in order, then the stale ones
  // are dropped from the user's record.
  void BindRemoteViews(const EngineRemoteUser& user, int kind) override;
  // The local camera (1) or screen (2) track's stream, or null when it
  // ended: its frames go to the observer's pre-encode callback.
  void SetLocalStream(int track, const std::shared_ptr<zuv::base::Stream>& stream) { taps_.SetLocalStream(track, stream); }
  // The engine's observer of remote frames (null stops the deliveries):
  // every subscribed camera and screen stream and the local ones are tapped, and each stream
  // subscribed later when its views are bound.
  void SetFrameObserver(RemoteVideoFrameObserver* observer);
  std::shared_ptr<EngineStreamEventSink> EventSink() override { return shared_from_this(); }

  // Views bound to the stream now, in binding order; empty when none.
  std::list<RtcEngineVideoCanvas> BoundViews(const std::string& stream_id) const;
  // Whether the registry has an entry for the stream (possibly empty).
  bool HasViewEntry(const std::string& stream_id) const;

  // ---- Stream events ---------------------------------------------------------------
  // The adapters pass no elapsed time; each event computes it from the join
  // start.
  void OnFirstRemoteVideoFrameDrawn(const std::string& user_id, const std::string& stream_id, int32_t source_type,
                                    int32_t width, int32_t height) override;
  void OnRemoteVideoRenderBlockChanged(const std::string& user_id, int32_t track_id, const std::string& stream_id,
                                       int32_t source_type, int32_t value, bool blocked) override;
  void OnFirstLocalVideoFrameDrawn(int32_t track_id, int32_t source_type, int32_t width, int32_t height,
                                   int64_t elapsed_ms) override;
  void OnLocalVideoRenderBlockChanged(int32_t track_id, int32_t source_type, int32_t value, bool blocked) override;
  void OnFirstVideoPacketSend(int32_t track_id, int32_t source_type, int64_t elapsed_ms) override;
  void OnFirstVideoPacketReceived(const std::string& user_id, const std::string& stream_id, int32_t source_type,
                                  int64_t elapsed_ms) override;
  void OnFirstVideoFrameReceived(const std::string& user_id, const std::string& stream_id, int32_t source_type,
                                 int64_t elapsed_ms) override;
  void OnRenderLocalVideoSizeChanged(int32_t track_id, int32_t source_type, int32_t width, int32_t height,
                                     int32_t previous_width, int32_t previous_height) override;
  void OnRenderRemoteVideoSizeChanged(const std::string& user_id, int32_t source_type, int32_t width, int32_t height,
                                      int32_t previous_width, int32_t previous_height) override;
  void OnLocalStreamSourceMirrorChanged(int32_t track_id, int32_t source_type, bool mirror) override;
  void OnRemoteStreamSourceMirrorChanged(const std::string& user_id, int32_t source_type, bool mirror) override;

 private:
  // The posted tasks.
  void ApplyRemoteViewConfig(const RtcEngineVideoCanvas& config, const std::string& uid, int track);
  void ApplyUpdatedRemoteView(const RtcEngineVideoCanvas& config, const std::string& uid, int track);
  // The conference stream of the user's first stream (stream-id order) of
  // that video kind; null with `*stream_id` empty when the user has none.
  std::shared_ptr<zuv::base::RemoteStream> FindUserStream(const std::string& uid, int track, std::string* stream_id);
  int ChangeRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, int track, bool add);
  // Milliseconds since the join started, within int32.
  int32_t ElapsedSinceJoin();

  const std::shared_ptr<EngineRemoteVideoHost> host_;

  mutable std::mutex views_mutex_;
  std::map<std::string, std::list<RtcEngineVideoCanvas>> views_;  // guarded by views_mutex_
  RemoteFrameTaps taps_;
};

}  // namespace vela::rtc
