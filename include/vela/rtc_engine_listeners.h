// Listener and observer interfaces of the public C++ API. The order of the
// virtual functions is part of the interface. Every listener callback has an
// empty default body: override only what you need. The engine never deletes
// a listener or observer; keep it alive until it is unregistered.
#pragma once

#include <stdint.h>

#include "rtc_engine_defines.h"
#include "rtc_engine_types.h"
#include "vela_rtc_export.h"

namespace vela {
namespace rtc {

// Engine events, delivered one at a time on the engine's callback thread.
class RtcEngineEventListener {
 public:
  virtual ~RtcEngineEventListener() {}

  virtual void OnJoinChannelResult(int /*result*/, const char* /*channel*/, const char* /*userId*/,
                                   int /*elapsed*/) {}
  virtual void OnLeaveChannelResult(int /*result*/, RtcEngineStats /*stats*/) {}
  virtual void OnChannelRemainingTimeNotify(int /*remainingTimeInSec*/) {}
  virtual void OnRemoteUserOnLineNotify(const char* /*uid*/, int /*elapsed*/) {}
  virtual void OnRemoteUserOffLineNotify(const char* /*uid*/, RtcEngineUserOfflineReason /*reason*/) {}
  virtual void OnBye(RtcEngineOnByeType /*code*/) {}
  virtual void OnConnectionStatusChanged(RtcEngineConnectionStatus /*status*/,
                                         RtcEngineConnectionStatusChangeReason /*reason*/) {}
  virtual void OnNetworkQualityChanged(const char* /*uid*/, RtcEngineNetworkQuality /*upQuality*/,
                                       RtcEngineNetworkQuality /*downQuality*/) {}
  virtual void OnStatisticsLog(const String& /*log*/) {}
  virtual void OnOccurWarning(int /*warn*/, const char* /*msg*/) {}
  virtual void OnOccurError(int /*error*/, const char* /*msg*/) {}
  virtual void OnOccurErrorDetail(const RtcEngineErrorDescription* /*error*/) {}
  virtual void OnStatisticsLevelLog(int /*level*/, const String& /*log*/) {}
  virtual void OnQualityReport(const tagQualityReport& /*report*/) {}
  virtual void OnLocalAudioStats(const LocalAudioStats& /*stats*/) {}
  virtual void OnLocalVideoStats(const LocalVideoStats& /*stats*/) {}
  virtual void OnRemoteAudioStats(const RemoteAudioStats& /*stats*/) {}
  virtual void OnRemoteVideoStats(const RemoteVideoStats& /*stats*/) {}
  virtual void OnStats(const RtcEngineStats& /*stats*/) {}
  virtual void OnAudioPublishStateChanged(RtcEnginePublishState /*oldState*/,
                                          RtcEnginePublishState /*newState*/, int /*elapseSinceLastState*/,
                                          const char* /*channel*/) {}
  virtual void OnVideoPublishStateChanged(RtcEnginePublishState /*oldState*/,
                                          RtcEnginePublishState /*newState*/, int /*elapseSinceLastState*/,
                                          const char* /*channel*/) {}
  virtual void OnScreenSharePublishStateChanged(RtcEnginePublishState /*oldState*/,
                                                RtcEnginePublishState /*newState*/,
                                                int /*elapseSinceLastState*/, const char* /*channel*/) {}
  virtual void OnRemoteTrackAvailableNotify(const char* /*uid*/, RtcEngineAudioTrack /*audioTrack*/,
                                            RtcEngineVideoTrack /*videoTrack*/) {}
  virtual void OnUserAudioMuted(const char* /*uid*/, bool /*isMute*/) {}
  virtual void OnUserVideoMuted(const char* /*uid*/, bool /*isMute*/, RtcEngineVideoTrack /*videoTrack*/) {}
  virtual void OnUserVideoEnabled(const char* /*uid*/, bool /*enabled*/) {}
  virtual void OnUserWillResignActive(const char* /*uid*/) {}
  virtual void OnUserWillBecomeActive(const char* /*uid*/) {}
  virtual void OnFirstRemoteVideoFrameDrawn(const char* /*uid*/, RtcEngineVideoTrack /*videoTrack*/,
                                            int /*width*/, int /*height*/, int /*elapsed*/) {}
  virtual void OnFirstLocalVideoFrameDrawn(int /*width*/, int /*height*/, int /*elapsed*/) {}
  virtual void OnFirstVideoPacketSend(RtcEngineVideoTrack /*videoTrack*/, int /*timeCost*/) {}
  virtual void OnFirstVideoPacketReceived(const char* /*uid*/, RtcEngineVideoTrack /*videoTrack*/,
                                          int /*timeCost*/) {}
  virtual void OnFirstVideoFrameReceived(const char* /*uid*/, RtcEngineVideoTrack /*videoTrack*/,
                                         int /*timeCost*/) {}
  virtual void OnFirstAudioPacketSend(int /*timeCost*/) {}
  virtual void OnFirstAudioPacketReceived(const char* /*uid*/, int /*timeCost*/) {}
  virtual void OnRenderRemoteVideoSizeChanged(const char* /*uid*/, RtcEngineVideoTrack /*videoTrack*/,
                                              int /*newWidth*/, int /*newHeight*/, int /*oldWidth*/,
                                              int /*oldHeight*/) {}
  virtual void OnRenderLocalVideoSizeChanged(RtcEngineVideoTrack /*videoTrack*/, int /*newWidth*/,
                                             int /*newHeight*/, int /*oldWidth*/, int /*oldHeight*/) {}
  virtual void OnAudioSubscribeStateChanged(const char* /*uid*/, RtcEngineSubscribeState /*oldState*/,
                                            RtcEngineSubscribeState /*newState*/, int /*elapseSinceLastState*/,
                                            const char* /*channel*/) {}
  virtual void OnVideoSubscribeStateChanged(const char* /*uid*/, RtcEngineSubscribeState /*oldState*/,
                                            RtcEngineSubscribeState /*newState*/, int /*elapseSinceLastState*/,
                                            const char* /*channel*/) {}
  virtual void OnScreenShareSubscribeStateChanged(const char* /*uid*/, RtcEngineSubscribeState /*oldState*/,
                                                  RtcEngineSubscribeState /*newState*/,
                                                  int /*elapseSinceLastState*/, const char* /*channel*/) {}
  virtual void OnSubscribeStreamTypeChanged(const char* /*uid*/, RtcEngineVideoStreamType /*oldStreamType*/,
                                            RtcEngineVideoStreamType /*newStreamType*/,
                                            int /*elapseSinceLastState*/, const char* /*channel*/) {}
  virtual void OnRecordingDeviceAudioLevel(int /*level*/) {}
  virtual void OnPlayoutDeviceAudioLevel(int /*level*/) {}
  virtual void OnAudioPlayoutEnded() {}
  // The list is valid during the call only.
  virtual void OnAudioVolumeIndication(const AudioVolumeInfo* /*speakers*/, unsigned int /*speakerNumber*/) {}
  virtual void OnAudioDeviceStateChanged(const char* /*deviceId*/, RtcEngineDeviceType /*deviceType*/,
                                         RtcEngineDeviceState /*deviceState*/) {}
  virtual void OnVideoDeviceStateChanged(const char* /*deviceId*/, RtcEngineDeviceType /*deviceType*/,
                                         RtcEngineDeviceState /*deviceState*/) {}
  virtual void OnUserAudioInterruptedBegin(const char* /*uid*/) {}
  virtual void OnUserAudioInterruptedEnded(const char* /*uid*/) {}
  virtual void OnApiCalledExecuted(int /*error*/, const char* /*api*/, const char* /*result*/) {}
  virtual void OnSnapshotComplete(const char* /*userId*/, RtcEngineVideoTrack /*videoTrack*/,
                                  const char* /*filePath*/, int /*width*/, int /*height*/, bool /*success*/) {}
  virtual void OnMediaExtensionMsgReceived(const char* /*uid*/, unsigned char* /*message*/,
                                           unsigned int /*size*/) {}
  virtual void OnAudioMixingStateChanged(const RtcEngineAudioMixingStatusConfig& /*status*/) {}
  virtual void OnListAllAudioGroups(const StringArray& /*groups*/) {}
  virtual void OnAudioGroupJoinResult(int /*result*/, const String& /*reason*/, const String& /*groupId*/,
                                      RtcEngineAudioGroupMember* /*members*/, int /*memberCount*/) {}
  virtual void OnAudioGroupLeaveResult(int /*result*/, const String& /*reason*/, const String& /*groupId*/) {}
  virtual void OnAudioGroupDismissResult(int /*result*/, const String& /*reason*/, const String& /*groupId*/) {}
  virtual void OnAudioGroupMixResult(const String& /*groupId*/, bool /*mix*/, int /*result*/,
                                     const String& /*reason*/) {}
  virtual void OnAudioGroupMemberUpdate(int /*update*/, const String& /*groupId*/,
                                        RtcEngineAudioGroupMember* /*members*/, int /*memberCount*/) {}
  virtual void OnAudioGroupHallMembers(RtcEngineAudioGroupMember* /*hallMembers*/, int /*hallMemberCount*/) {}
  virtual void OnAudioGroupListUpdate(int /*update*/, const String& /*groupId*/) {}
  virtual void OnGroupNameChanged(const String& /*groupId*/, const String& /*name*/) {}
  virtual void OnSetGroupNameResult(int /*result*/, const String& /*reason*/, const String& /*groupId*/,
                                    const String& /*name*/) {}
};

// Real-time messaging events.
class RtmEventListener {
 public:
  virtual ~RtmEventListener() {}

  virtual void OnRtmServerStateChanged(RtmServerState /*state*/, int /*reason*/) {}
  virtual void OnJoinSessionResult(const String& /*sessionId*/, int /*result*/) {}
  virtual void OnLeaveSessionResult(const String& /*sessionId*/, int /*result*/) {}
  virtual void OnCloseSessionResult(const String& /*sessionId*/, int /*result*/) {}
  virtual void OnRemovedFromSession(const String& /*sessionId*/, int /*reason*/) {}
  virtual void OnSessionCreate(const String& /*sessionId*/) {}
  virtual void OnSessionClose(const String& /*sessionId*/) {}
  virtual void OnSessionRemoteUserJoin(const String& /*sessionId*/, const String& /*uid*/) {}
  virtual void OnSessionRemoteUserLeave(const String& /*sessionId*/, const String& /*uid*/) {}
  virtual void OnSessionPropertySettingResult(const String& /*sessionId*/, const String& /*key*/,
                                              int /*result*/) {}
  virtual void OnSessionPropertyUpdate(const String& /*sessionId*/, const SessionPropertyData& /*property*/) {}
  // `message` refers to the payload for the duration of the call.
  virtual void OnMessage(const String& /*sessionId*/, const String& /*uid*/, bool /*broadcast*/,
                         const RtmData& /*message*/) {}
};

// Events of local video tracks with identifiers from 4 up. Entries 0 to 2
// and 10 of the table of virtual functions are the ones the engine calls;
// their default bodies live in the library.
class VELA_RTC_API RtcEngineVideoTrackEventListener {
 public:
  virtual void OnLocalVideoTrackPublishStateChanged(int trackId, RtcEnginePublishState oldState,
                                                    RtcEnginePublishState newState, int elapseSinceLastState,
                                                    const char* channel);
  virtual void OnLocalVideoTrackFirstFrameDrawn(int trackId, int width, int height, int elapsed);
  virtual void OnLocalVideoTrackFirstPacketSend(int trackId, int timeCost);
  virtual ~RtcEngineVideoTrackEventListener();

 protected:
  // Entries 5 to 9: kept free for later events; never called.
  virtual void ReservedEvent5();
  virtual void ReservedEvent6();
  virtual void ReservedEvent7();
  virtual void ReservedEvent8();
  virtual void ReservedEvent9();

 public:
  virtual void OnSnapshotComplete(const char* userId, int trackId, const char* filePath, int width, int height,
                                  bool success);
};

// The one event of the extension listener.
class RtcEngineEventListenerExt {
 public:
  virtual ~RtcEngineEventListenerExt() {}
  // `state`: 0 to 3 as the remote participant reports its audio subscription.
  virtual void OnRemoteUserAudioSubscribeStateChanged(const char* /*uid*/, int /*state*/) {}
};

// Raw audio at the enabled observation points; frames may be changed in
// place. Called on the engine's audio threads.
class RtcEngineAudioFrameObserver {
 public:
  virtual ~RtcEngineAudioFrameObserver() {}
  virtual void OnRemoteUserAudioFrame(const char* uid, RtcEngineAudioFrame& frame) = 0;
  virtual void OnPlaybackAudioFrame(RtcEngineAudioFrame& frame) = 0;
  virtual void OnCapturedAudioFrame(RtcEngineAudioFrame& frame) = 0;
  virtual void OnProcessCapturedAudioFrame(RtcEngineAudioFrame& frame) = 0;
  virtual void OnPublishAudioFrame(RtcEngineAudioFrame& frame) = 0;
};

// Raw video at the enabled observation points. Called on the engine's video
// threads.
class RtcEngineVideoFrameObserver {
 public:
  virtual ~RtcEngineVideoFrameObserver() {}
  // The pixel format (RtcEngineVideoPixelFormat) the observer wants.
  virtual int GetVideoFormatPreference() = 0;
  virtual bool OnCaptureVideoFrame(RtcEngineVideoFrame& frame) = 0;
  // `uid` is a copy the observer may keep.
  virtual bool OnRemoteVideoFrame(String uid, RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) = 0;
  virtual bool OnPreEncodeVideoFrame(RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) = 0;
};

}  // namespace rtc
}  // namespace vela
