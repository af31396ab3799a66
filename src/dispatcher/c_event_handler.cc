#include "src/dispatcher/c_event_handler.h"

#include <stddef.h>

namespace vela::rtc {

// The C records mirror the C++ records member for member, so that the
// adapters pass the engine's own records to C code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"  // records holding a String
#define SAME_FIELD(C, Cpp, field)                                                  \
  static_assert(offsetof(C, field) == offsetof(Cpp, field) &&                      \
                    sizeof(C::field) == sizeof(Cpp::field),                        \
                #C "::" #field " does not match " #Cpp)
static_assert(sizeof(VelaRtcString) == sizeof(String) && alignof(VelaRtcString) == alignof(String));
static_assert(sizeof(VelaRtcEngineStats) == sizeof(RtcEngineStats) && alignof(VelaRtcEngineStats) == alignof(RtcEngineStats));
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, duration);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, sentBytes);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, sentAudioBytes);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, sentVideoBytes);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, sentBitrate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, sentAudioBitrate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, sentVideoBitrate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, sendLossRate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receivedBytes);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receivedPackets);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receivedAudioBytes);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receivedVideoBytes);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receivedBitrate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receivedAudioBitrate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receivedVideoBitrate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, receiveLossRate);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, lostPackets);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, lastmileDelay);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, joinTimeOffset);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, systemCpu);
SAME_FIELD(VelaRtcEngineStats, RtcEngineStats, appCpu);
static_assert(sizeof(VelaRtcLocalAudioStats) == sizeof(LocalAudioStats) && alignof(VelaRtcLocalAudioStats) == alignof(LocalAudioStats));
SAME_FIELD(VelaRtcLocalAudioStats, LocalAudioStats, audioTrack);
SAME_FIELD(VelaRtcLocalAudioStats, LocalAudioStats, sentBitrate);
SAME_FIELD(VelaRtcLocalAudioStats, LocalAudioStats, sentSampleRate);
SAME_FIELD(VelaRtcLocalAudioStats, LocalAudioStats, numChannels);
SAME_FIELD(VelaRtcLocalAudioStats, LocalAudioStats, averageVolume);
static_assert(sizeof(VelaRtcLocalVideoStats) == sizeof(LocalVideoStats) && alignof(VelaRtcLocalVideoStats) == alignof(LocalVideoStats));
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, videoTrack);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, targetBitrate);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, encoderBitrate);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, sentBitrate);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, sentFrameRate);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, encodeFrameRate);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, captureFrameRate);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, renderFrameRate);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, encodeQp);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, encodeWidth);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, encodeHeight);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, captureWidth);
SAME_FIELD(VelaRtcLocalVideoStats, LocalVideoStats, captureHeight);
static_assert(sizeof(VelaRtcRemoteAudioStats) == sizeof(RemoteAudioStats) && alignof(VelaRtcRemoteAudioStats) == alignof(RemoteAudioStats));
SAME_FIELD(VelaRtcRemoteAudioStats, RemoteAudioStats, userId);
SAME_FIELD(VelaRtcRemoteAudioStats, RemoteAudioStats, audioLossRate);
SAME_FIELD(VelaRtcRemoteAudioStats, RemoteAudioStats, receivedBitrate);
SAME_FIELD(VelaRtcRemoteAudioStats, RemoteAudioStats, totalFrozenTime);
SAME_FIELD(VelaRtcRemoteAudioStats, RemoteAudioStats, speechExpandRate);
static_assert(sizeof(VelaRtcRemoteVideoStats) == sizeof(RemoteVideoStats) && alignof(VelaRtcRemoteVideoStats) == alignof(RemoteVideoStats));
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, userId);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, videoTrack);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, width);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, height);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, receivedBitrate);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, decoderOutputFrameRate);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, rendererOutputFrameRate);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, packetLossRate);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, totalFrozenTime);
SAME_FIELD(VelaRtcRemoteVideoStats, RemoteVideoStats, fecRecoveredPackets);
static_assert(sizeof(VelaRtcQualityReport) == sizeof(tagQualityReport) && alignof(VelaRtcQualityReport) == alignof(tagQualityReport));
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, processCpu);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, logicalCpus);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, batteryFull);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cpuClock);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, otherCpuClock);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, totalMemory);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, consumedMemory);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, otherMemory);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, lossRate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, rtt);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, receiveBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, sendBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, signalLevel);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, networkType);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, audioUpBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, audioUpLevel);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, audioDownBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, audioDownLevel);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraUpBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraUpCaptureFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraUpDropFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraUpFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraUpHardware);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraUpWidth);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraUpHeight);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenUpBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenUpCaptureFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenUpDropFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenUpFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenUpHardware);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenUpWidth);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenUpHeight);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraDownBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraDownFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraDownRenderFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraDownHardware);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraDownWidth);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, cameraDownHeight);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenDownBitrate);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenDownFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenDownRenderFps);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenDownHardware);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenDownWidth);
SAME_FIELD(VelaRtcQualityReport, tagQualityReport, screenDownHeight);
static_assert(sizeof(VelaRtcAudioVolumeInfo) == sizeof(AudioVolumeInfo) && alignof(VelaRtcAudioVolumeInfo) == alignof(AudioVolumeInfo));
SAME_FIELD(VelaRtcAudioVolumeInfo, AudioVolumeInfo, uid);
SAME_FIELD(VelaRtcAudioVolumeInfo, AudioVolumeInfo, volume);
SAME_FIELD(VelaRtcAudioVolumeInfo, AudioVolumeInfo, vad);
static_assert(sizeof(VelaRtcAudioFrame) == sizeof(RtcEngineAudioFrame) && alignof(VelaRtcAudioFrame) == alignof(RtcEngineAudioFrame));
SAME_FIELD(VelaRtcAudioFrame, RtcEngineAudioFrame, type);
SAME_FIELD(VelaRtcAudioFrame, RtcEngineAudioFrame, bytesPerSample);
SAME_FIELD(VelaRtcAudioFrame, RtcEngineAudioFrame, samplesPerSec);
SAME_FIELD(VelaRtcAudioFrame, RtcEngineAudioFrame, channels);
SAME_FIELD(VelaRtcAudioFrame, RtcEngineAudioFrame, samples);
SAME_FIELD(VelaRtcAudioFrame, RtcEngineAudioFrame, buffer);
SAME_FIELD(VelaRtcAudioFrame, RtcEngineAudioFrame, timestamp);
static_assert(sizeof(VelaRtcVideoFrame) == sizeof(RtcEngineVideoFrame) && alignof(VelaRtcVideoFrame) == alignof(RtcEngineVideoFrame));
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, frameType);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, pixelFormat);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, timestamp);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, width);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, height);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, rotation);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, mirror);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, count);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, offset);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, stride);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, data);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, dataSize);
SAME_FIELD(VelaRtcVideoFrame, RtcEngineVideoFrame, textureId);
static_assert(sizeof(VelaRtmData) == sizeof(RtmData));
static_assert(offsetof(VelaRtmData, data) == offsetof(RtmData, data));
static_assert(offsetof(VelaRtmData, length) == offsetof(RtmData, size));
#undef SAME_FIELD
#pragma GCC diagnostic pop

// One function pointer per entry, no padding.
static_assert(sizeof(VelaRtcEventHandler) == 41 * sizeof(void (*)()));
static_assert(sizeof(VelaRtmEventHandler) == 12 * sizeof(void (*)()));
static_assert(sizeof(VelaRtcAudioFrameObserver) == 5 * sizeof(void (*)()));
static_assert(sizeof(VelaRtcVideoFrameObserver) == 2 * sizeof(void (*)()));

namespace {

const VelaRtcEngineStats* C(const RtcEngineStats& r) { return reinterpret_cast<const VelaRtcEngineStats*>(&r); }
const VelaRtcQualityReport* C(const tagQualityReport& r) {
  return reinterpret_cast<const VelaRtcQualityReport*>(&r);
}
const VelaRtcLocalAudioStats* C(const LocalAudioStats& r) {
  return reinterpret_cast<const VelaRtcLocalAudioStats*>(&r);
}
const VelaRtcLocalVideoStats* C(const LocalVideoStats& r) {
  return reinterpret_cast<const VelaRtcLocalVideoStats*>(&r);
}
const VelaRtcRemoteAudioStats* C(const RemoteAudioStats& r) {
  return reinterpret_cast<const VelaRtcRemoteAudioStats*>(&r);
}
const VelaRtcRemoteVideoStats* C(const RemoteVideoStats& r) {
  return reinterpret_cast<const VelaRtcRemoteVideoStats*>(&r);
}
VelaRtcAudioFrame* C(RtcEngineAudioFrame& f) { return reinterpret_cast<VelaRtcAudioFrame*>(&f); }
VelaRtcVideoFrame* C(RtcEngineVideoFrame& f) { return reinterpret_cast<VelaRtcVideoFrame*>(&f); }

}  // namespace

// Calls `entry` of `table` with the table first, when both are set.
#define FORWARD(table, entry, ...)                                 \
  do {                                                             \
    if ((table) != nullptr && (table)->entry != nullptr)           \
      (table)->entry((table) __VA_OPT__(, ) __VA_ARGS__);          \
  } while (0)

// ---- CApiEventListener -----------------------------------------------------

void CApiEventListener::OnJoinChannelResult(int result, const char* channel, const char* userId, int elapsed) {
  FORWARD(handler_, OnJoinChannelResult, result, channel, userId, elapsed);
}
void CApiEventListener::OnLeaveChannelResult(int result, RtcEngineStats stats) {
  FORWARD(handler_, OnLeaveChannelResult, result, C(stats));
}
void CApiEventListener::OnRemoteUserOnLineNotify(const char* uid, int elapsed) {
  FORWARD(handler_, OnRemoteUserOnLineNotify, uid, elapsed);
}
void CApiEventListener::OnRemoteUserOffLineNotify(const char* uid, RtcEngineUserOfflineReason reason) {
  FORWARD(handler_, OnRemoteUserOffLineNotify, uid, reason);
}
void CApiEventListener::OnBye(RtcEngineOnByeType code) { FORWARD(handler_, OnBye, code); }
void CApiEventListener::OnConnectionStatusChanged(RtcEngineConnectionStatus status,
                                                  RtcEngineConnectionStatusChangeReason reason) {
  FORWARD(handler_, OnConnectionStatusChanged, status, reason);
}
void CApiEventListener::OnNetworkQualityChanged(const char* uid, RtcEngineNetworkQuality upQuality,
                                                RtcEngineNetworkQuality downQuality) {
  FORWARD(handler_, OnNetworkQualityChanged, uid, upQuality, downQuality);
}
void CApiEventListener::OnStatisticsLog(const String& log) { FORWARD(handler_, OnStatisticsLog, log.c_str()); }
void CApiEventListener::OnOccurWarning(int warn, const char* msg) { FORWARD(handler_, OnOccurWarning, warn, msg); }
void CApiEventListener::OnOccurError(int error, const char* msg) { FORWARD(handler_, OnOccurError, error, msg); }
void CApiEventListener::OnStatisticsLevelLog(int level, const String& log) {
  FORWARD(handler_, OnStatisticsLevelLog, level, log.c_str());
}
void CApiEventListener::OnQualityReport(const tagQualityReport& report) {
  FORWARD(handler_, OnQualityReport, C(report));
}
void CApiEventListener::OnLocalAudioStats(const LocalAudioStats& stats) {
  FORWARD(handler_, OnLocalAudioStats, C(stats));
}
void CApiEventListener::OnLocalVideoStats(const LocalVideoStats& stats) {
  FORWARD(handler_, OnLocalVideoStats, C(stats));
}
void CApiEventListener::OnRemoteAudioStats(const RemoteAudioStats& stats) {
  FORWARD(handler_, OnRemoteAudioStats, C(stats));
}
void CApiEventListener::OnRemoteVideoStats(const RemoteVideoStats& stats) {
  FORWARD(handler_, OnRemoteVideoStats, C(stats));
}
void CApiEventListener::OnStats(const RtcEngineStats& stats) { FORWARD(handler_, OnStats, C(stats)); }
void CApiEventListener::OnAudioPublishStateChanged(RtcEnginePublishState oldState, RtcEnginePublishState newState,
                                                   int elapseSinceLastState, const char* channel) {
  FORWARD(handler_, OnAudioPublishStateChanged, oldState, newState, elapseSinceLastState, channel);
}
void CApiEventListener::OnVideoPublishStateChanged(RtcEnginePublishState oldState, RtcEnginePublishState newState,
                                                   int elapseSinceLastState, const char* channel) {
  FORWARD(handler_, OnVideoPublishStateChanged, oldState, newState, elapseSinceLastState, channel);
}
void CApiEventListener::OnScreenSharePublishStateChanged(RtcEnginePublishState oldState,
                                                         RtcEnginePublishState newState, int elapseSinceLastState,
                                                         const char* channel) {
  FORWARD(handler_, OnScreenSharePublishStateChanged, oldState, newState, elapseSinceLastState, channel);
}
void CApiEventListener::OnRemoteTrackAvailableNotify(const char* uid, RtcEngineAudioTrack audioTrack,
                                                     RtcEngineVideoTrack videoTrack) {
  FORWARD(handler_, OnRemoteTrackAvailableNotify, uid, audioTrack, videoTrack);
}
void CApiEventListener::OnUserAudioMuted(const char* uid, bool isMute) {
  FORWARD(handler_, OnUserAudioMuted, uid, isMute);
}
void CApiEventListener::OnUserVideoMuted(const char* uid, bool isMute, RtcEngineVideoTrack videoTrack) {
  FORWARD(handler_, OnUserVideoMuted, uid, isMute, videoTrack);
}
void CApiEventListener::OnFirstRemoteVideoFrameDrawn(const char* uid, RtcEngineVideoTrack videoTrack, int width,
                                                     int height, int elapsed) {
  FORWARD(handler_, OnFirstRemoteVideoFrameDrawn, uid, videoTrack, width, height, elapsed);
}
void CApiEventListener::OnFirstLocalVideoFrameDrawn(int width, int height, int elapsed) {
  FORWARD(handler_, OnFirstLocalVideoFrameDrawn, width, height, elapsed);
}
void CApiEventListener::OnFirstVideoPacketSend(RtcEngineVideoTrack videoTrack, int timeCost) {
  FORWARD(handler_, OnFirstVideoPacketSend, videoTrack, timeCost);
}
void CApiEventListener::OnFirstVideoPacketReceived(const char* uid, RtcEngineVideoTrack videoTrack, int timeCost) {
  FORWARD(handler_, OnFirstVideoPacketReceived, uid, videoTrack, timeCost);
}
void CApiEventListener::OnFirstVideoFrameReceived(const char* uid, RtcEngineVideoTrack videoTrack, int timeCost) {
  FORWARD(handler_, OnFirstVideoFrameReceived, uid, videoTrack, timeCost);
}
void CApiEventListener::OnFirstAudioPacketSend(int timeCost) { FORWARD(handler_, OnFirstAudioPacketSend, timeCost); }
void CApiEventListener::OnFirstAudioPacketReceived(const char* uid, int timeCost) {
  FORWARD(handler_, OnFirstAudioPacketReceived, uid, timeCost);
}
void CApiEventListener::OnAudioSubscribeStateChanged(const char* uid, RtcEngineSubscribeState oldState,
                                                     RtcEngineSubscribeState newState, int elapseSinceLastState,
                                                     const char* channel) {
  FORWARD(handler_, OnAudioSubscribeStateChanged, uid, oldState, newState, elapseSinceLastState, channel);
}
void CApiEventListener::OnVideoSubscribeStateChanged(const char* uid, RtcEngineSubscribeState oldState,
                                                     RtcEngineSubscribeState newState, int elapseSinceLastState,
                                                     const char* channel) {
  FORWARD(handler_, OnVideoSubscribeStateChanged, uid, oldState, newState, elapseSinceLastState, channel);
}
void CApiEventListener::OnScreenShareSubscribeStateChanged(const char* uid, RtcEngineSubscribeState oldState,
                                                           RtcEngineSubscribeState newState,
                                                           int elapseSinceLastState, const char* channel) {
  FORWARD(handler_, OnScreenShareSubscribeStateChanged, uid, oldState, newState, elapseSinceLastState, channel);
}
void CApiEventListener::OnSubscribeStreamTypeChanged(const char* uid, RtcEngineVideoStreamType oldStreamType,
                                                     RtcEngineVideoStreamType newStreamType,
                                                     int elapseSinceLastState, const char* channel) {
  FORWARD(handler_, OnSubscribeStreamTypeChanged, uid, oldStreamType, newStreamType, elapseSinceLastState,
          channel);
}
void CApiEventListener::OnRecordingDeviceAudioLevel(int level) {
  FORWARD(handler_, OnRecordingDeviceAudioLevel, level);
}
void CApiEventListener::OnPlayoutDeviceAudioLevel(int level) { FORWARD(handler_, OnPlayoutDeviceAudioLevel, level); }
void CApiEventListener::OnAudioVolumeIndication(const AudioVolumeInfo* speakers, unsigned int speakerNumber) {
  FORWARD(handler_, OnAudioVolumeIndication, reinterpret_cast<const VelaRtcAudioVolumeInfo*>(speakers),
          speakerNumber);
}
void CApiEventListener::OnAudioDeviceStateChanged(const char* deviceId, RtcEngineDeviceType deviceType,
                                                  RtcEngineDeviceState deviceState) {
  FORWARD(handler_, OnAudioDeviceStateChanged, deviceId, deviceType, deviceState);
}
void CApiEventListener::OnApiCalledExecuted(int error, const char* api, const char* result) {
  FORWARD(handler_, OnApiCalledExecuted, error, api, result);
}
void CApiEventListener::OnSnapshotComplete(const char* userId, RtcEngineVideoTrack videoTrack, const char* filePath,
                                           int width, int height, bool success) {
  FORWARD(handler_, OnSnapshotComplete, userId, videoTrack, filePath, width, height, success);
}

void CApiEventListenerExt::OnRemoteUserAudioSubscribeStateChanged(const char* uid, int state) {
  FORWARD(handler_, OnRemoteUserAudioSubscribeStateChanged, uid, state);
}

// ---- CApiRtmEventListener --------------------------------------------------

void CApiRtmEventListener::OnRtmServerStateChanged(RtmServerState state, int reason) {
  FORWARD(handler_, OnRtmServerStateChanged, state, reason);
}
void CApiRtmEventListener::OnJoinSessionResult(const String& sessionId, int result) {
  FORWARD(handler_, OnJoinSessionResult, sessionId.c_str(), result);
}
void CApiRtmEventListener::OnLeaveSessionResult(const String& sessionId, int result) {
  FORWARD(handler_, OnLeaveSessionResult, sessionId.c_str(), result);
}
void CApiRtmEventListener::OnCloseSessionResult(const String& sessionId, int result) {
  FORWARD(handler_, OnCloseSessionResult, sessionId.c_str(), result);
}
void CApiRtmEventListener::OnRemovedFromSession(const String& sessionId, int reason) {
  FORWARD(handler_, OnRemovedFromSession, sessionId.c_str(), reason);
}
void CApiRtmEventListener::OnSessionCreate(const String& sessionId) {
  FORWARD(handler_, OnSessionCreate, sessionId.c_str());
}
void CApiRtmEventListener::OnSessionClose(const String& sessionId) {
  FORWARD(handler_, OnSessionClose, sessionId.c_str());
}
void CApiRtmEventListener::OnSessionRemoteUserJoin(const String& sessionId, const String& uid) {
  FORWARD(handler_, OnSessionRemoteUserJoin, sessionId.c_str(), uid.c_str());
}
void CApiRtmEventListener::OnSessionRemoteUserLeave(const String& sessionId, const String& uid) {
  FORWARD(handler_, OnSessionRemoteUserLeave, sessionId.c_str(), uid.c_str());
}
void CApiRtmEventListener::OnSessionPropertySettingResult(const String& sessionId, const String& key, int result) {
  FORWARD(handler_, OnSessionPropertySettingResult, sessionId.c_str(), key.c_str(), result);
}
void CApiRtmEventListener::OnSessionPropertyUpdate(const String& sessionId, const SessionPropertyData& property) {
  if (handler_ == nullptr || handler_->OnSessionPropertyUpdate == nullptr) return;
  VelaRtmSessionPropertyData data;
  data.action = property.action;
  data.key = property.key.c_str();
  data.value = property.value.c_str();
  handler_->OnSessionPropertyUpdate(handler_, sessionId.c_str(), &data);
}
void CApiRtmEventListener::OnMessage(const String& sessionId, const String& uid, bool broadcast, const RtmData& message) {
  if (handler_ == nullptr || handler_->OnMessage == nullptr) return;
  VelaRtmData data;
  data.data = message.data;
  data.length = message.size;
  handler_->OnMessage(handler_, sessionId.c_str(), uid.c_str(), broadcast, &data);
}

// ---- Frame observers -------------------------------------------------------

void CApiAudioFrameObserver::OnRemoteUserAudioFrame(const char* uid, RtcEngineAudioFrame& frame) {
  FORWARD(observer_, OnRemoteUserAudioFrame, uid, C(frame));
}
void CApiAudioFrameObserver::OnPlaybackAudioFrame(RtcEngineAudioFrame& frame) {
  FORWARD(observer_, OnPlaybackAudioFrame, C(frame));
}
void CApiAudioFrameObserver::OnCapturedAudioFrame(RtcEngineAudioFrame& frame) {
  FORWARD(observer_, OnCapturedAudioFrame, C(frame));
}
void CApiAudioFrameObserver::OnProcessCapturedAudioFrame(RtcEngineAudioFrame& frame) {
  FORWARD(observer_, OnProcessCapturedAudioFrame, C(frame));
}
void CApiAudioFrameObserver::OnPublishAudioFrame(RtcEngineAudioFrame& frame) {
  FORWARD(observer_, OnPublishAudioFrame, C(frame));
}

int CApiVideoFrameObserver::GetVideoFormatPreference() {
  if (observer_ == nullptr || observer_->GetVideoFormatPreference == nullptr) return 0;
  return observer_->GetVideoFormatPreference();
}
bool CApiVideoFrameObserver::OnCaptureVideoFrame(RtcEngineVideoFrame& frame) {
  if (observer_ == nullptr || observer_->OnCaptureVideoFrame == nullptr) return false;
  return observer_->OnCaptureVideoFrame(C(frame));
}
bool CApiVideoFrameObserver::OnRemoteVideoFrame(String, RtcEngineVideoTrack, RtcEngineVideoFrame&) { return false; }
bool CApiVideoFrameObserver::OnPreEncodeVideoFrame(RtcEngineVideoTrack, RtcEngineVideoFrame&) { return false; }

#undef FORWARD

}  // namespace vela::rtc
