// Adapters between the C callback tables of the flat C API and the C++
// listener and observer interfaces. Each adapter holds only the address of
// the application's table (never copied, never freed) and forwards every
// callback that has a table entry to that entry, first argument the table's
// own address (not for the video observer). Null tables and null entries are
// skipped. The adapters keep no state and take no lock.
#pragma once

#include "include/vela/rtc_engine_listeners.h"
#include "include/vela/vela_rtc_c.h"

namespace vela::rtc {

// RtcEngineEventListener over VelaRtcEventHandler (its first 40 entries).
// Callbacks without an entry keep the listener's empty default bodies.
class CApiEventListener : public RtcEngineEventListener {
 public:
  explicit CApiEventListener(VelaRtcEventHandler* handler) : handler_(handler) {}

  void OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) override;
  void OnLeaveChannelResult(int result, RtcEngineStats stats) override;
  void OnRemoteUserOnLineNotify(const char* uid, int elapsed) override;
  void OnRemoteUserOffLineNotify(const char* uid, RtcEngineUserOfflineReason reason) override;
  void OnBye(RtcEngineOnByeType code) override;
  void OnConnectionStatusChanged(RtcEngineConnectionStatus status,
                                 RtcEngineConnectionStatusChangeReason reason) override;
  void OnNetworkQualityChanged(const char* uid, RtcEngineNetworkQuality upQuality,
                               RtcEngineNetworkQuality downQuality) override;
  void OnStatisticsLog(const String& log) override;
  void OnOccurWarning(int warn, const char* msg) override;
  void OnOccurError(int error, const char* msg) override;
  void OnStatisticsLevelLog(int level, const String& log) override;
  void OnQualityReport(const tagQualityReport& report) override;
  void OnLocalAudioStats(const LocalAudioStats& stats) override;
  void OnLocalVideoStats(const LocalVideoStats& stats) override;
  void OnRemoteAudioStats(const RemoteAudioStats& stats) override;
  void OnRemoteVideoStats(const RemoteVideoStats& stats) override;
  void OnStats(const RtcEngineStats& stats) override;
  void OnAudioPublishStateChanged(RtcEnginePublishState oldState, RtcEnginePublishState newState,
                                  int elapseSinceLastState, const char* channel) override;
  void OnVideoPublishStateChanged(RtcEnginePublishState oldState, RtcEnginePublishState newState,
                                  int elapseSinceLastState, const char* channel) override;
  void OnScreenSharePublishStateChanged(RtcEnginePublishState oldState, RtcEnginePublishState newState,
                                        int elapseSinceLastState, const char* channel) override;
  void OnRemoteTrackAvailableNotify(const char* uid, RtcEngineAudioTrack audioTrack,
                                    RtcEngineVideoTrack videoTrack) override;
  void OnUserAudioMuted(const char* uid, bool isMute) override;
  void OnUserVideoMuted(const char* uid, bool isMute, RtcEngineVideoTrack videoTrack) override;
  void OnFirstRemoteVideoFrameDrawn(const char* uid, RtcEngineVideoTrack videoTrack, int width, int height,
                                    int elapsed) override;
  void OnFirstLocalVideoFrameDrawn(int width, int height, int elapsed) override;
  void OnFirstVideoPacketSend(RtcEngineVideoTrack videoTrack, int timeCost) override;
  void OnFirstVideoPacketReceived(const char* uid, RtcEngineVideoTrack videoTrack, int timeCost) override;
  void OnFirstVideoFrameReceived(const char* uid, RtcEngineVideoTrack videoTrack, int timeCost) override;
  void OnFirstAudioPacketSend(int timeCost) override;
  void OnFirstAudioPacketReceived(const char* uid, int timeCost) override;
  void OnAudioSubscribeStateChanged(const char* uid, RtcEngineSubscribeState oldState,
                                    RtcEngineSubscribeState newState, int elapseSinceLastState,
                                    const char* channel) override;
  void OnVideoSubscribeStateChanged(const char* uid, RtcEngineSubscribeState oldState,
                                    RtcEngineSubscribeState newState, int elapseSinceLastState,
                                    const char* channel) override;
  void OnScreenShareSubscribeStateChanged(const char* uid, RtcEngineSubscribeState oldState,
                                          RtcEngineSubscribeState newState, int elapseSinceLastState,
                                          const char* channel) override;
  void OnSubscribeStreamTypeChanged(const char* uid, RtcEngineVideoStreamType oldStreamType,
                                    RtcEngineVideoStreamType newStreamType, int elapseSinceLastState,
                                    const char* channel) override;
  void OnRecordingDeviceAudioLevel(int level) override;
  void OnPlayoutDeviceAudioLevel(int level) override;
  void OnAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber) override;
  void OnAudioDeviceStateChanged(const char* deviceId, RtcEngineDeviceType deviceType,
                                 RtcEngineDeviceState deviceState) override;
  void OnApiCalledExecuted(int error, const char* api, const char* result) override;
  void OnSnapshotComplete(const char* userId, RtcEngineVideoTrack videoTrack, const char* filePath, int width,
                          int height, bool success) override;

 private:
  VelaRtcEventHandler* const handler_;
};

// RtcEngineEventListenerExt over the last entry of VelaRtcEventHandler.
class CApiEventListenerExt : public RtcEngineEventListenerExt {
 public:
  explicit CApiEventListenerExt(VelaRtcEventHandler* handler) : handler_(handler) {}
  void OnRemoteUserAudioSubscribeStateChanged(const char* uid, int state) override;

 private:
  VelaRtcEventHandler* const handler_;
};

class CApiRtmEventListener : public RtmEventListener {
 public:
  explicit CApiRtmEventListener(VelaRtmEventHandler* handler) : handler_(handler) {}

  void OnRtmServerStateChanged(RtmServerState state, int reason) override;
  void OnJoinSessionResult(const String& sessionId, int result) override;
  void OnLeaveSessionResult(const String& sessionId, int result) override;
  void OnCloseSessionResult(const String& sessionId, int result) override;
  void OnRemovedFromSession(const String& sessionId, int reason) override;
  void OnSessionCreate(const String& sessionId) override;
  void OnSessionClose(const String& sessionId) override;
  void OnSessionRemoteUserJoin(const String& sessionId, const String& uid) override;
  void OnSessionRemoteUserLeave(const String& sessionId, const String& uid) override;
  void OnSessionPropertySettingResult(const String& sessionId, const String& key, int result) override;
  void OnSessionPropertyUpdate(const String& sessionId, const SessionPropertyData& property) override;
  void OnMessage(const String& sessionId, const String& uid, bool broadcast, const RtmData& message) override;

 private:
  VelaRtmEventHandler* const handler_;
};

// The frame passed on is the engine's own.
class CApiAudioFrameObserver : public RtcEngineAudioFrameObserver {
 public:
  explicit CApiAudioFrameObserver(VelaRtcAudioFrameObserver* observer) : observer_(observer) {}

  void OnRemoteUserAudioFrame(const char* uid, RtcEngineAudioFrame& frame) override;
  void OnPlaybackAudioFrame(RtcEngineAudioFrame& frame) override;
  void OnCapturedAudioFrame(RtcEngineAudioFrame& frame) override;
  void OnProcessCapturedAudioFrame(RtcEngineAudioFrame& frame) override;
  void OnPublishAudioFrame(RtcEngineAudioFrame& frame) override;

 private:
  VelaRtcAudioFrameObserver* const observer_;
};

// Only captured frames reach the C table; remote and pre-encode frames are
// declined (false) at once.
class CApiVideoFrameObserver : public RtcEngineVideoFrameObserver {
 public:
  explicit CApiVideoFrameObserver(VelaRtcVideoFrameObserver* observer) : observer_(observer) {}

  int GetVideoFormatPreference() override;
  bool OnCaptureVideoFrame(RtcEngineVideoFrame& frame) override;
  bool OnRemoteVideoFrame(String uid, RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) override;
  bool OnPreEncodeVideoFrame(RtcEngineVideoTrack track, RtcEngineVideoFrame& frame) override;

 private:
  VelaRtcVideoFrameObserver* const observer_;
};

}  // namespace vela::rtc
