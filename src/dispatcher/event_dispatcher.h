// EventDispatcher: the one place where the engine calls the application's
// listeners. Engine components on any thread call a posting operation (named
// after its callback); it copies the arguments into a task and queues it on
// the dispatcher's own thread "kiso-rtc-message-cb" without waiting. There the
// task takes the target listener's lock, traces the callback (unless it is one
// of the untraced high-rate ones) and calls the listener. Callbacks therefore
// run one at a time, in posting order, never on an engine thread.
//
// Listeners are not owned: keep one alive until it has been replaced or the
// dispatcher stopped. Re-entrancy: a callback may register listeners, stop or
// even delete the dispatcher; none of these waits for the callback itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "include/vela/rtc_engine_defines.h"
#include "include/vela/rtc_engine_listeners.h"
#include "include/vela/rtc_engine_types.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/thread_proxy.h"

namespace vela::rtc {

// A text argument of a posting operation: a C text (null reads as empty), a
// std::string or a view. It is copied only when the post goes ahead.
class CallbackText {
 public:
  CallbackText(const char* text) : view_(text ? std::string_view(text) : std::string_view()) {}
  CallbackText(const std::string& text) : view_(text) {}
  CallbackText(std::string_view text) : view_(text) {}

  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }

 private:
  std::string_view view_;
};

class EventDispatcher {
 public:
  // Name of the dispatcher thread.
  static constexpr const char* kThreadName = "kiso-rtc-message-cb";

  // Proxy switches from the process configuration.
  EventDispatcher();
  explicit EventDispatcher(const zuv::base::ThreadProxySwitches& switches);
  // Runs the steps of Stop() still due. On the dispatcher thread (a callback
  // deleting its dispatcher) the running callback completes normally and the
  // thread is joined and freed by a helper thread afterwards.
  ~EventDispatcher();

  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // Synchronous: returns once the listener is in place. Replacing the event
  // listener discards the event-listener callbacks still queued (callbacks
  // for the other listeners and other registrations stay queued); setting
  // the same listener again discards nothing. Null unregisters. From inside
  // a callback, or after Stop(), the listener is stored at once.
  void SetEventListener(RtcEngineEventListener* listener);
  // As SetEventListener, without discarding anything.
  void SetVideoTrackEventListener(RtcEngineVideoTrackEventListener* listener);
  // Stored at once on the caller's thread; a delivery to the listener that
  // is in progress finishes first.
  void SetEventListenerExt(RtcEngineEventListenerExt* listener);
  void SetRtmEventListener(RtmEventListener* listener);

  // Stops delivery for good: later posts are ignored, queued callbacks are
  // destroyed undelivered, the event listener is emptied (the three others
  // keep their values). A callback that is running completes first; from
  // another thread Stop() returns after it. From inside a callback it does
  // not wait.
  void Stop();
  bool stopped() const;
  // True on the dispatcher thread.
  bool IsDispatcherThread() const;
  // Messages waiting on the dispatcher thread (0 once stopped).
  size_t PendingCount() const;

  // ---- RtcEngineEventListener -------------------------------------------
  void OnJoinChannelResult(const ::rtc::Location& from, int result, CallbackText channel,
                           CallbackText userId, int elapsed);
  void OnLeaveChannelResult(const ::rtc::Location& from, int result, const RtcEngineStats& stats);
  void OnChannelRemainingTimeNotify(const ::rtc::Location& from, int remainingTimeInSec);
  void OnRemoteUserOnLineNotify(const ::rtc::Location& from, CallbackText uid, int elapsed);
  void OnRemoteUserOffLineNotify(const ::rtc::Location& from, CallbackText uid,
                                 RtcEngineUserOfflineReason reason);
  void OnBye(const ::rtc::Location& from, RtcEngineOnByeType code);
  void OnConnectionStatusChanged(const ::rtc::Location& from, RtcEngineConnectionStatus status,
                                 RtcEngineConnectionStatusChangeReason reason);
  // An empty user reaches the listener as a null pointer.
  void OnNetworkQualityChanged(const ::rtc::Location& from, CallbackText uid,
                               RtcEngineNetworkQuality upQuality, RtcEngineNetworkQuality downQuality);
  void OnStatisticsLog(const ::rtc::Location& from, CallbackText log);
  void OnOccurWarning(const ::rtc::Location& from, int warning, CallbackText msg);
  void OnOccurError(const ::rtc::Location& from, int error, CallbackText msg);
  // The task shares the description until it is destroyed. Null is ignored.
  void OnOccurErrorDetail(const ::rtc::Location& from, std::shared_ptr<RtcEngineErrorDescription> error);
  void OnStatisticsLevelLog(const ::rtc::Location& from, int level, CallbackText log);
  void OnQualityReport(const ::rtc::Location& from, const tagQualityReport& report);
  void OnLocalAudioStats(const ::rtc::Location& from, const LocalAudioStats& stats);
  void OnLocalVideoStats(const ::rtc::Location& from, const LocalVideoStats& stats);
  void OnRemoteAudioStats(const ::rtc::Location& from, const RemoteAudioStats& stats);
  void OnRemoteVideoStats(const ::rtc::Location& from, const RemoteVideoStats& stats);
  void OnStats(const ::rtc::Location& from, const RtcEngineStats& stats);
  // Track ids from 4 up go to the video-track listener; below, `kind` picks
  // the callback: 0 audio, 1 video, 2 screen share (other kinds: nothing).
  void OnPublishStateChanged(int trackId, int kind, const ::rtc::Location& from,
                             RtcEnginePublishState oldState, RtcEnginePublishState newState,
                             int elapseSinceLastState, CallbackText channel);
  void OnRemoteTrackAvailableNotify(const ::rtc::Location& from, CallbackText uid,
                                    RtcEngineAudioTrack audioTrack, RtcEngineVideoTrack videoTrack);
  void OnUserAudioMuted(const ::rtc::Location& from, CallbackText uid, bool isMute);
  void OnUserVideoMuted(const ::rtc::Location& from, CallbackText uid, bool isMute,
                        RtcEngineVideoTrack videoTrack);
  void OnUserVideoEnabled(const ::rtc::Location& from, CallbackText uid, bool enabled);
  void OnUserWillResignActive(const ::rtc::Location& from, CallbackText uid);
  void OnUserWillBecomeActive(const ::rtc::Location& from, CallbackText uid);
  void OnFirstRemoteVideoFrameDrawn(const ::rtc::Location& from, CallbackText uid,
                                    RtcEngineVideoTrack videoTrack, int width, int height, int elapsed);
  // Track ids from 4 up go to the video-track listener; below, only track 1
  // is delivered.
  void OnFirstLocalVideoFrameDrawn(const ::rtc::Location& from, int trackId, int width, int height,
                                   int elapsed);
  // Track ids from 4 up go to the video-track listener.
  void OnFirstVideoPacketSend(int trackId, const ::rtc::Location& from, int timeCost);
  void OnFirstVideoPacketReceived(const ::rtc::Location& from, CallbackText uid,
                                  RtcEngineVideoTrack videoTrack, int timeCost);
  void OnFirstVideoFrameReceived(const ::rtc::Location& from, CallbackText uid,
                                 RtcEngineVideoTrack videoTrack, int timeCost);
  void OnFirstAudioPacketSend(const ::rtc::Location& from, int timeCost);
  void OnFirstAudioPacketReceived(const ::rtc::Location& from, CallbackText uid, int timeCost);
  void OnRenderRemoteVideoSizeChanged(const ::rtc::Location& from, CallbackText uid,
                                      RtcEngineVideoTrack videoTrack, int newWidth, int newHeight,
                                      int oldWidth, int oldHeight);
  void OnRenderLocalVideoSizeChanged(const ::rtc::Location& from, RtcEngineVideoTrack videoTrack,
                                     int newWidth, int newHeight, int oldWidth, int oldHeight);
  void OnAudioSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid,
                                    RtcEngineSubscribeState oldState, RtcEngineSubscribeState newState,
                                    int elapseSinceLastState, CallbackText channel);
  void OnVideoSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid,
                                    RtcEngineSubscribeState oldState, RtcEngineSubscribeState newState,
                                    int elapseSinceLastState, CallbackText channel);
  void OnScreenShareSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid,
                                          RtcEngineSubscribeState oldState,
                                          RtcEngineSubscribeState newState, int elapseSinceLastState,
                                          CallbackText channel);
  void OnSubscribeStreamTypeChanged(const ::rtc::Location& from, CallbackText uid,
                                    RtcEngineVideoStreamType oldStreamType,
                                    RtcEngineVideoStreamType newStreamType, int elapseSinceLastState,
                                    CallbackText channel);
  void OnRecordingDeviceAudioLevel(const ::rtc::Location& from, int level);
  void OnPlayoutDeviceAudioLevel(const ::rtc::Location& from, int level);
  void OnAudioPlayoutEnded(const ::rtc::Location& from);
  // Copies `speakerNumber` entries (none when `speakers` is null).
  void OnAudioVolumeIndication(const ::rtc::Location& from, const AudioVolumeInfo* speakers,
                               unsigned int speakerNumber);
  void OnAudioDeviceStateChanged(const ::rtc::Location& from, CallbackText deviceId,
                                 RtcEngineDeviceType deviceType, RtcEngineDeviceState deviceState);
  void OnVideoDeviceStateChanged(const ::rtc::Location& from, CallbackText deviceId,
                                 RtcEngineDeviceType deviceType, RtcEngineDeviceState deviceState);
  void OnUserAudioInterruptedBegin(const ::rtc::Location& from, CallbackText uid);
  void OnUserAudioInterruptedEnded(const ::rtc::Location& from, CallbackText uid);
  void OnApiCalledExecuted(const ::rtc::Location& from, int error, CallbackText api, CallbackText result);
  // Success exactly when the path is not empty; a failure delivers a null
  // path and 0 x 0. Track ids from 4 up go to the video-track listener.
  void OnSnapshotComplete(const ::rtc::Location& from, CallbackText userId, int trackId,
                          CallbackText filePath, int width, int height);
  void OnMediaExtensionMsgReceived(const ::rtc::Location& from, const uint8_t* message, size_t size,
                                   CallbackText uid);
  void OnAudioMixingStateChanged(const ::rtc::Location& from, const RtcEngineAudioMixingStatusConfig& status);

  // ---- Audio groups (RtcEngineEventListener) -----------------------------
  void OnListAllAudioGroups(const ::rtc::Location& from, const std::vector<std::string>& groups);
  void OnAudioGroupJoinResult(const ::rtc::Location& from, int result, CallbackText reason,
                              CallbackText groupId, const std::vector<RtcEngineAudioGroupMember>& members);
  void OnAudioGroupLeaveResult(const ::rtc::Location& from, int result, CallbackText reason,
                               CallbackText groupId);
  void OnAudioGroupDismissResult(const ::rtc::Location& from, int result, CallbackText reason,
                                 CallbackText groupId);
  void OnAudioGroupMixResult(const ::rtc::Location& from, CallbackText groupId, bool mix, int result,
                             CallbackText reason);
  // OnAudioGroupMemberUpdate (1 when `joined`, else -1; skipped for an empty
  // member list), then always OnAudioGroupHallMembers with one member per
  // hall user id.
  void OnAudioGroupMemberChange(const ::rtc::Location& from, bool joined, CallbackText groupId,
                                const std::vector<RtcEngineAudioGroupMember>& members,
                                const std::vector<std::string>& hallUserIds);
  // Delivers 1 when `added`, else -1.
  void OnAudioGroupListUpdate(const ::rtc::Location& from, bool added, CallbackText groupId);
  void OnGroupNameChanged(const ::rtc::Location& from, CallbackText groupId, CallbackText name);
  void OnSetGroupNameResult(const ::rtc::Location& from, int result, CallbackText reason,
                            CallbackText groupId, CallbackText name);

  // ---- RtmEventListener --------------------------------------------------
  void OnRtmServerStateChanged(const ::rtc::Location& from, RtmServerState state, int reason);
  void OnJoinSessionResult(const ::rtc::Location& from, CallbackText sessionId, int result);
  void OnLeaveSessionResult(const ::rtc::Location& from, CallbackText sessionId, int result);
  void OnCloseSessionResult(const ::rtc::Location& from, CallbackText sessionId, int result);
  void OnRemovedFromSession(const ::rtc::Location& from, CallbackText sessionId, int reason);
  // Without a messaging listener at delivery, writes the trace
  // "Not set rtm event listener yet.".
  void OnSessionCreate(const ::rtc::Location& from, CallbackText sessionId);
  void OnSessionClose(const ::rtc::Location& from, CallbackText sessionId);
  void OnSessionRemoteUserJoin(const ::rtc::Location& from, CallbackText sessionId, CallbackText uid);
  void OnSessionRemoteUserLeave(const ::rtc::Location& from, CallbackText sessionId, CallbackText uid);
  void OnSessionPropertySettingResult(const ::rtc::Location& from, CallbackText sessionId,
                                      CallbackText key, int result);
  void OnSessionPropertyUpdate(const ::rtc::Location& from, CallbackText sessionId,
                               const SessionPropertyData& property);
  // The payload is moved into the task (left untouched when the dispatcher
  // is already stopped).
  void OnMessage(const ::rtc::Location& from, CallbackText sessionId, CallbackText uid, bool broadcast,
                 std::string&& payload);

  // ---- Closures of the messaging features -------------------------------
  // Runs `task` once on the dispatcher thread, in posting order with the
  // callbacks, whatever listeners are set; a listener change never discards
  // it. False, and the task destroyed unrun, once the dispatcher is stopped;
  // a queued task is destroyed unrun when it stops later.
  bool PostTask(const ::rtc::Location& from, std::function<void()> task);

  // ---- RtcEngineEventListenerExt -----------------------------------------
  void OnRemoteUserAudioSubscribeStateChanged(const ::rtc::Location& from, CallbackText uid, int state);

  class Core;

 private:
  template <class Listener, class Deliver>
  void Post(const ::rtc::Location& from, Deliver&& deliver);
  // Cheap early test of the stopped flag, so that nothing is copied for a
  // stopped dispatcher.
  bool Refused() const;

  std::unique_ptr<Core> core_;
};

}  // namespace vela::rtc
