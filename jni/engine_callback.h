// Engine events to a Java listener: 31 events of the engine's listener
// become calls of the listener's methods on the engine's callback thread.
#pragma once

#include <jni.h>

#include <memory>

#include "include/vela/rtc_engine.h"

namespace vela::jni {

class EngineCallback : public vela::rtc::RtcEngineEventListener,
                       public std::enable_shared_from_this<EngineCallback> {
 public:
  // The Java methods, in lookup order.
  enum Method {
    kOnError,
    kOnWarning,
    kOnJoinChannelResult,
    kOnLeaveChannelResult,
    kOnChannelRemainingTimeNotify,
    kOnRemoteUserOnLineNotify,
    kOnRemoteUserOffLineNotify,
    kOnAudioPublishStateChanged,
    kOnVideoPublishStateChanged,
    kOnFirstAudioPacketSend,
    kOnFirstVideoPacketSend,
    kOnConnectionStatusChanged,
    kOnBye,
    kOnNetworkQualityChanged,
    kOnRemoteTrackAvailableNotify,
    kOnUserAudioMuted,
    kOnUserVideoMuted,
    kOnFirstVideoPacketReceived,
    kOnFirstVideoFrameReceived,
    kOnFirstAudioPacketReceived,
    kOnAudioSubscribeStateChanged,
    kOnVideoSubscribeStateChanged,
    kOnScreenShareSubscribeStateChanged,
    kOnSubscribeStreamTypeChanged,
    kOnLocalAudioStats,
    kOnRemoteAudioStats,
    kOnLocalVideoStats,
    kOnRemoteVideoStats,
    kOnStats,
    kOnSnapshotComplete,
    kOnAudioVolumeIndication,
    kMethodCount
  };
  struct MethodSpec {
    const char* name;
    const char* signature;
  };
  static const MethodSpec kMethods[kMethodCount];

  // Null when the listener is null or no global reference can be made. A
  // method the listener lacks (or has with another signature) is skipped.
  static std::shared_ptr<EngineCallback> Create(JNIEnv* env, jobject listener);
  ~EngineCallback() override;

  bool has_method(Method m) const { return methods_[m] != nullptr; }

  void OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) override;
  void OnLeaveChannelResult(int result, vela::rtc::RtcEngineStats stats) override;
  void OnChannelRemainingTimeNotify(int remainingTimeInSec) override;
  void OnRemoteUserOnLineNotify(const char* uid, int elapsed) override;
  void OnRemoteUserOffLineNotify(const char* uid, vela::rtc::RtcEngineUserOfflineReason reason) override;
  void OnBye(vela::rtc::RtcEngineOnByeType code) override;
  void OnConnectionStatusChanged(vela::rtc::RtcEngineConnectionStatus status,
                                 vela::rtc::RtcEngineConnectionStatusChangeReason reason) override;
  void OnNetworkQualityChanged(const char* uid, vela::rtc::RtcEngineNetworkQuality upQuality,
                               vela::rtc::RtcEngineNetworkQuality downQuality) override;
  void OnOccurWarning(int warn, const char* msg) override;
  void OnOccurError(int error, const char* msg) override;
  void OnLocalAudioStats(const vela::rtc::LocalAudioStats& stats) override;
  void OnLocalVideoStats(const vela::rtc::LocalVideoStats& stats) override;
  void OnRemoteAudioStats(const vela::rtc::RemoteAudioStats& stats) override;
  void OnRemoteVideoStats(const vela::rtc::RemoteVideoStats& stats) override;
  void OnStats(const vela::rtc::RtcEngineStats& stats) override;
  void OnAudioPublishStateChanged(vela::rtc::RtcEnginePublishState oldState, vela::rtc::RtcEnginePublishState newState,
                                  int elapseSinceLastState, const char* channel) override;
  void OnVideoPublishStateChanged(vela::rtc::RtcEnginePublishState oldState, vela::rtc::RtcEnginePublishState newState,
                                  int elapseSinceLastState, const char* channel) override;
  void OnRemoteTrackAvailableNotify(const char* uid, vela::rtc::RtcEngineAudioTrack audioTrack,
                                    vela::rtc::RtcEngineVideoTrack videoTrack) override;
  void OnUserAudioMuted(const char* uid, bool isMute) override;
  void OnUserVideoMuted(const char* uid, bool isMute, vela::rtc::RtcEngineVideoTrack videoTrack) override;
  void OnFirstVideoPacketSend(vela::rtc::RtcEngineVideoTrack videoTrack, int timeCost) override;
  void OnFirstVideoPacketReceived(const char* uid, vela::rtc::RtcEngineVideoTrack videoTrack, int timeCost) override;
  void OnFirstVideoFrameReceived(const char* uid, vela::rtc::RtcEngineVideoTrack videoTrack, int timeCost) override;
  void OnFirstAudioPacketSend(int timeCost) override;
  void OnFirstAudioPacketReceived(const char* uid, int timeCost) override;
  void OnAudioSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState oldState,
                                    vela::rtc::RtcEngineSubscribeState newState, int elapseSinceLastState,
                                    const char* channel) override;
  void OnVideoSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState oldState,
                                    vela::rtc::RtcEngineSubscribeState newState, int elapseSinceLastState,
                                    const char* channel) override;
  void OnScreenShareSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState oldState,
                                          vela::rtc::RtcEngineSubscribeState newState, int elapseSinceLastState,
                                          const char* channel) override;
  void OnSubscribeStreamTypeChanged(const char* uid, vela::rtc::RtcEngineVideoStreamType oldStreamType,
                                    vela::rtc::RtcEngineVideoStreamType newStreamType, int elapseSinceLastState,
                                    const char* channel) override;
  void OnAudioVolumeIndication(const vela::rtc::AudioVolumeInfo* speakers, unsigned int speakerNumber) override;
  void OnSnapshotComplete(const char* userId, vela::rtc::RtcEngineVideoTrack videoTrack, const char* filePath,
                          int width, int height, bool success) override;

 private:
  EngineCallback() = default;
  // Runs one event: holds this adapter for the call, gives `body` an
  // environment inside its own local frame, and clears what the listener
  // threw. Skipped when the listener lacks the method.
  template <typename F>
  void Deliver(Method m, F&& body);
  // The subscription events alike in shape: a user's old and new value, the
  // time since the last change, and the channel.
  void UserStateChanged(Method m, const char* uid, int oldValue, int newValue, int elapse, const char* channel);

  jobject listener_ = nullptr;
  jmethodID methods_[kMethodCount] = {};
};

}  // namespace vela::jni
