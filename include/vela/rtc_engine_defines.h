// Enumerations and records of the public C++ API.
#pragma once

#include <stdint.h>

#include <string>

#include "rtc_engine_types.h"
#include "vela_rtc_export.h"

namespace vela {
namespace rtc {

// ---------------------------------------------------------------------------
// Enumerations. All travel as signed 32-bit values and have int32_t as their
// fixed underlying type: any such value an application passes is a value of
// the type (without a fixed type one outside the enumerators' range is not),
// and the engine refuses one that names no enumerator.

// 1 to 6; the log severity of the engine is the level minus one.
enum RtcEngineLogLevel : int32_t {
  RtcEngineLogLevelSensitive = 1,
  RtcEngineLogLevelVerbose = 2,
  RtcEngineLogLevelInfo = 3,
  RtcEngineLogLevelWarning = 4,
  RtcEngineLogLevelError = 5,
  RtcEngineLogLevelNone = 6,
};

enum RtcEngineVideoTrack : int32_t {
  RtcEngineVideoTrackNo = 0,
  RtcEngineVideoTrackCamera = 1,
  RtcEngineVideoTrackScreen = 2,
  RtcEngineVideoTrackBoth = 3,
};

enum RtcEngineAudioTrack : int32_t {
  RtcEngineAudioTrackNo = 0,
  RtcEngineAudioTrackMic = 1,
};

enum RtcEngineConnectionStatus : int32_t {
  RtcEngineConnectionStatusInit = 0,
  RtcEngineConnectionStatusDisconnected = 1,
  RtcEngineConnectionStatusConnecting = 2,
  RtcEngineConnectionStatusConnected = 3,
  RtcEngineConnectionStatusReconnecting = 4,
  RtcEngineConnectionStatusFailed = 5,
};

enum RtcEngineConnectionStatusChangeReason : int32_t {
  RtcEngineConnectionChangedUnknown = 0,
  RtcEngineConnectionChangedSignalHeartbeatTimeout = 1,
  RtcEngineConnectionChangedSignalHeartbeatAlive = 2,
  RtcEngineConnectionChangedJoinFailed = 3,
  RtcEngineConnectionChangedJoinSuccess = 4,
  RtcEngineConnectionChangedLeave = 5,
  RtcEngineConnectionChangedJoinStarted = 6,
  RtcEngineConnectionChangedMediaFailover = 7,
  RtcEngineConnectionChangedNetworkLost = 8,
  RtcEngineConnectionChangedNetworkAvailable = 9,
};

enum RtcEngineNetworkQuality : int32_t {
  RtcEngineNetworkQualityGood = 0,
  RtcEngineNetworkQualityPoor = 1,
  RtcEngineNetworkQualityBad = 2,
  RtcEngineNetworkQualityUnknown = 3,
};

enum RtcEngineUserOfflineReason : int32_t {
  RtcEngineUserOfflineQuit = 0,
  RtcEngineUserOfflineDropped = 1,
};

enum RtcEngineOnByeType : int32_t {
  RtcEngineOnByeKickedByServer = 1,
  RtcEngineOnByeChannelTerminated = 3,
  RtcEngineOnByeUserReplaced = 4,
};

enum RtcEnginePublishState : int32_t {
  RtcEnginePublishStateIdle = 0,
  RtcEnginePublishStateNoPublish = 1,
  RtcEnginePublishStatePublishing = 2,
  RtcEnginePublishStatePublished = 3,
};

enum RtcEngineSubscribeState : int32_t {
  RtcEngineSubscribeStateIdle = 0,
  RtcEngineSubscribeStateNoSubscribe = 1,
  RtcEngineSubscribeStateSubscribing = 2,
  RtcEngineSubscribeStateSubscribed = 3,
};

enum RtcEngineVideoStreamType : int32_t {
  RtcEngineVideoStreamTypeNone = 0,
  RtcEngineVideoStreamTypeFHD = 1,
  RtcEngineVideoStreamTypeHD = 2,
  RtcEngineVideoStreamTypeSD = 3,
  RtcEngineVideoStreamTypeLD = 4,
};

enum RtcEngineDeviceType : int32_t {
  RtcEngineDeviceTypeUnknown = 0,
  RtcEngineDeviceTypeRecording = 1,
  RtcEngineDeviceTypePlayout = 2,
  RtcEngineDeviceTypeCamera = 3,
};

enum RtcEngineDeviceState : int32_t {
  RtcEngineDeviceStateAdded = 0,
  RtcEngineDeviceStateRemoved = 1,
  RtcEngineDeviceStateDefaultChanged = 2,
};

enum RtmServerState : int32_t {
  RtmServerStateUnavailable = 0,
  RtmServerStateAvailable = 1,
};

// Results of the RtmClient requests and the VelaRtm_ functions. Ok means the
// request went to the data-sync service; its outcome comes later as an
// RtmEventListener callback. The callbacks' results and reasons use the same
// values: Ok, NotReady, ServiceFailed and NoSession.
enum RtmResult : int32_t {
  RtmResultOk = 0,
  // The service refused the request, there was no data-sync client or no
  // session could be made; with no engine bound, or a NULL argument of a C
  // function, the call fails with this too.
  RtmResultFailed = -1,
  // JoinSession: the id is empty, over 64 bytes or not plain ASCII.
  RtmResultInvalidSessionId = -2,
  // The data-sync service is not ready.
  RtmResultNotReady = -3,
  // Callbacks only: the service answered with a failure, or the service or
  // the session was lost.
  RtmResultServiceFailed = -4,
  // SendData, BroadcastData: the payload is over the configured maximum.
  RtmResultMessageTooLarge = -5,
  // SendData, BroadcastData: the client's send rate is used up.
  RtmResultRateLimited = -6,
  // No session with that id; SendData and BroadcastData also when it is not
  // joined.
  RtmResultNoSession = -7,
  // SendData: the destination user has no participant id in the call.
  RtmResultUserNotFound = -8,
};

enum RtcEngineRenderMode : int32_t {
  RtcEngineRenderModeAuto = 0,
  RtcEngineRenderModeStretch = 1,
  RtcEngineRenderModeFill = 2,
  RtcEngineRenderModeCrop = 3,
};

enum RtcEngineVideoMirrorMode : int32_t {
  RtcEngineVideoMirrorModeAuto = 0,
  RtcEngineVideoMirrorModeEnabled = 1,
  RtcEngineVideoMirrorModeDisabled = 2,
};

enum RtcEngineVideoScaleMode : int32_t {
  RtcEngineVideoScaleModeAuto = 0,
  RtcEngineVideoScaleModeStretch = 1,
  RtcEngineVideoScaleModeFill = 2,
};

enum RtcEngineVideoRotation : int32_t {
  RtcEngineVideoRotation0 = 0,
  RtcEngineVideoRotation90 = 90,
  RtcEngineVideoRotation180 = 180,
  RtcEngineVideoRotation270 = 270,
};

enum RtcEngineVideoEncoderOrientationMode : int32_t {
  RtcEngineVideoEncoderOrientationModeAdaptive = 0,
  RtcEngineVideoEncoderOrientationModeFixedLandscape = 1,
  RtcEngineVideoEncoderOrientationModeFixedPortrait = 2,
};

enum RtcEngineVirtualBackgroundMode : int32_t {
  RtcEngineVirtualBackgroundNone = 0,
  RtcEngineVirtualBackgroundImage = 1,
  RtcEngineVirtualBackgroundBlur = 2,
};

enum RtcEngineVideoEnhanceMode : int32_t {
  RtcEngineVideoEnhanceOff = 0,
  RtcEngineVideoEnhanceAuto = 1,
};

enum RtcEngineVideoDenoiseMode : int32_t {
  RtcEngineVideoDenoiseOff = 0,
  RtcEngineVideoDenoiseAuto = 1,
};

enum RtcEngineAudioDenoiseMode : int32_t {
  RtcEngineAudioDenoiseOff = 0,
  RtcEngineAudioDenoiseDefault = 1,
  RtcEngineAudioDenoiseIntelligent = 2,
};

enum RtcEngineAudioFrameType : int32_t {
  RtcEngineAudioFramePcm16 = 0,
};

enum RtcEngineVideoFrameType : int32_t {
  RtcEngineVideoFrameRawData = 0,
  RtcEngineVideoFrameTexture = 1,
};

// libyuv's FourCC names; the comment gives the byte order in memory.
enum RtcEngineVideoPixelFormat : int32_t {
  RtcEngineVideoPixelFormatI420 = 0,   // Y plane, U plane, V plane
  RtcEngineVideoPixelFormatNV12 = 1,   // Y plane, interleaved U V
  RtcEngineVideoPixelFormatNV21 = 2,   // Y plane, interleaved V U
  RtcEngineVideoPixelFormatBGRA = 3,   // bytes A R G B
  RtcEngineVideoPixelFormatARGB = 4,   // bytes B G R A
  RtcEngineVideoPixelFormatRGBA = 5,   // bytes A B G R
  RtcEngineVideoPixelFormatABGR = 6,   // bytes R G B A
  RtcEngineVideoPixelFormatMJPEG = 8,  // one JPEG picture of dataSize bytes
};

enum RtcEngineRecordMode : int32_t {
  RtcEngineRecordModeAudioVideo = 0,
  RtcEngineRecordModeAudioOnly = 1,
  RtcEngineRecordModeVideoOnly = 2,
};

// ---------------------------------------------------------------------------
// Configuration records handed to engine calls.

struct RtcEngineAuthInfo {
  String channelId;
  String userId;
  String appId;
  String token;
  String gslbServer;
};

struct RtcEngineVideoCanvas {
  void* displayView = nullptr;
  int32_t backgroundColor = 0;
  RtcEngineRenderMode renderMode = RtcEngineRenderModeAuto;
  RtcEngineVideoMirrorMode mirrorMode = RtcEngineVideoMirrorModeAuto;
  RtcEngineVideoScaleMode scaleMode = RtcEngineVideoScaleModeAuto;
  RtcEngineVideoRotation rotation = RtcEngineVideoRotation0;
  int64_t renderId = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool enableGL = false;
  bool toBeRemoved = false;
  bool visible = true;
  int32_t zOrder = 0;
};

struct RtcEngineVideoDimensions {
  int32_t width = 0;
  int32_t height = 0;
};

struct RtcEngineVideoEncoderConfiguration {
  RtcEngineVideoDimensions dimensions;
  int32_t frameRate = 0;
  RtcEngineVideoEncoderOrientationMode orientationMode = RtcEngineVideoEncoderOrientationModeAdaptive;
  int32_t rotation = 0;
  int32_t mirrorMode = 0;
  int32_t bitrate = 0;
  int32_t degradation = -1;
};

struct RtcEngineScreenShareEncoderConfiguration {
  RtcEngineVideoDimensions dimensions;
  int32_t frameRate = 0;
  int32_t bitrate = 0;
};

struct RtcEngineBeautyFaceOptions {
  const char* resourcePath = nullptr;
  bool enableSkinBuffing = false;
  float skinBuffingFactor = 0.0f;
  float skinSharpenFactor = 0.0f;
  bool enableSkinWhitening = false;
  float skinWhitingFactor = 0.0f;
  bool enableSkinRuddy = false;
  float skinRuddyFactor = 0.0f;
  const char* filterPath = nullptr;
  bool enableFilter = false;
};

struct RtcEngineVirtualBackgroundOptions {
  RtcEngineVirtualBackgroundMode mode = RtcEngineVirtualBackgroundNone;
  const char* bgFilePath = nullptr;
};

struct RtcEngineVideoEnhanceOptions {
  RtcEngineVideoEnhanceMode mode = RtcEngineVideoEnhanceOff;
};

struct RtcEngineVideoDenoiseOptions {
  RtcEngineVideoDenoiseMode mode = RtcEngineVideoDenoiseOff;
};

struct RtcEngineAudioDenoiseOptions {
  RtcEngineAudioDenoiseMode mode = RtcEngineAudioDenoiseOff;
};

struct RtcEngineScreenShareRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct RtcEngineScreenShareConfig {
  bool isShareByRegion = false;
  RtcEngineScreenShareRegion shareRegion;
};

// Interleaved samples pushed to or delivered by the engine.
struct RtcEngineAudioFrame {
  RtcEngineAudioFrameType type = RtcEngineAudioFramePcm16;
  int32_t bytesPerSample = 0;
  int32_t samplesPerSec = 0;
  int32_t channels = 0;
  int32_t samples = 0;  // per channel
  void* buffer = nullptr;
  int64_t timestamp = 0;
};

struct RtcEngineVideoFrame {
  RtcEngineVideoFrameType frameType = RtcEngineVideoFrameRawData;
  RtcEngineVideoPixelFormat pixelFormat = RtcEngineVideoPixelFormatI420;
  int64_t timestamp = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rotation = 0;
  bool mirror = false;
  int32_t count = 0;  // planes in use
  int32_t offset[3] = {0, 0, 0};
  int32_t stride[3] = {0, 0, 0};
  void* data = nullptr;
  // Bytes at data (pushed frames; 0 when not given).
  int64_t dataSize = 0;
  int32_t textureId = 0;
};

struct RtcEngineRecordResolution {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct RtcEngineRecordConfig {
  RtcEngineRecordResolution targetResolution;
  RtcEngineRecordMode recordMode = RtcEngineRecordModeAudioVideo;
  int32_t videoFps = 0;
  bool useHardwareAccelerate = false;
};

struct RtcEngineAudioFrameObserverConfig {
  int32_t sampleRate = 0;  // index: 0 8000, 1 16000, 2 32000, 3 44100, 4 48000 Hz
  int32_t channels = 0;
  int32_t mode = 0;  // 1: the observer may change the frames
};

// ---------------------------------------------------------------------------
// Records handed to listener callbacks.

struct RtcEngineStats {
  int64_t duration = 0;  // ms since the join
  uint64_t sentBytes = 0;
  uint64_t sentAudioBytes = 0;
  uint64_t sentVideoBytes = 0;
  uint16_t sentBitrate = 0;  // kbit/s
  uint16_t sentAudioBitrate = 0;
  uint16_t sentVideoBitrate = 0;
  int32_t sendLossRate = 0;
  uint64_t receivedBytes = 0;
  uint64_t receivedPackets = 0;
  uint64_t receivedAudioBytes = 0;
  uint64_t receivedVideoBytes = 0;
  uint16_t receivedBitrate = 0;
  uint16_t receivedAudioBitrate = 0;
  uint16_t receivedVideoBitrate = 0;
  int32_t receiveLossRate = 0;  // percent
  uint64_t lostPackets = 0;
  uint16_t lastmileDelay = 0;  // ms, half the round trip
  int32_t joinTimeOffset = 0;
  int32_t systemCpu = 0;  // percent
  int32_t appCpu = 0;     // percent
};

struct LocalAudioStats {
  int32_t audioTrack = 0;
  int32_t sentBitrate = 0;
  int32_t sentSampleRate = 0;
  int32_t numChannels = 0;
  int32_t averageVolume = 0;
};

struct LocalVideoStats {
  int32_t videoTrack = 0;  // 1 camera, 2 screen share
  int32_t targetBitrate = 0;
  int32_t encoderBitrate = 0;
  int32_t sentBitrate = 0;
  int32_t sentFrameRate = 0;
  int32_t encodeFrameRate = 0;
  int32_t captureFrameRate = 0;
  int32_t renderFrameRate = 0;
  int32_t encodeQp = 0;
  int32_t encodeWidth = 0;
  int32_t encodeHeight = 0;
  int32_t captureWidth = 0;
  int32_t captureHeight = 0;
};

struct RemoteAudioStats {
  String userId;
  int32_t audioLossRate = 0;  // percent
  int32_t receivedBitrate = 0;
  int32_t totalFrozenTime = 0;
  int32_t speechExpandRate = 0;
};

struct RemoteVideoStats {
  String userId;
  int32_t videoTrack = 0;  // 1 camera, 2 screen share
  int32_t width = 0;
  int32_t height = 0;
  int32_t receivedBitrate = 0;
  int32_t decoderOutputFrameRate = 0;
  int32_t rendererOutputFrameRate = 0;
  int32_t packetLossRate = 0;
  int32_t totalFrozenTime = 0;
  int32_t fecRecoveredPackets = 0;  // media packets FEC rebuilt in the period
};

// Periodic quality summary: system, network, audio and video figures.
struct tagQualityReport {
  int32_t processCpu = 0;
  int32_t logicalCpus = 0;
  int32_t batteryFull = 0;
  int32_t cpuClock = 0;
  int32_t otherCpuClock = 0;
  int32_t totalMemory = 0;
  int32_t consumedMemory = 0;
  int32_t otherMemory = 0;
  int32_t lossRate = 0;
  int32_t rtt = 0;
  int32_t receiveBitrate = 0;
  int32_t sendBitrate = 0;
  int32_t signalLevel = 0;
  char networkType[32] = {0};
  int32_t audioUpBitrate = 0;
  int32_t audioUpLevel = 0;
  int32_t audioDownBitrate = 0;
  int32_t audioDownLevel = 0;
  int32_t cameraUpBitrate = 0;
  int32_t cameraUpCaptureFps = 0;
  int32_t cameraUpDropFps = 0;
  int32_t cameraUpFps = 0;
  int32_t cameraUpHardware = 0;
  int32_t cameraUpWidth = 0;
  int32_t cameraUpHeight = 0;
  int32_t screenUpBitrate = 0;
  int32_t screenUpCaptureFps = 0;
  int32_t screenUpDropFps = 0;
  int32_t screenUpFps = 0;
  int32_t screenUpHardware = 0;
  int32_t screenUpWidth = 0;
  int32_t screenUpHeight = 0;
  int32_t cameraDownBitrate = 0;
  int32_t cameraDownFps = 0;
  int32_t cameraDownRenderFps = 0;
  int32_t cameraDownHardware = 0;
  int32_t cameraDownWidth = 0;
  int32_t cameraDownHeight = 0;
  int32_t screenDownBitrate = 0;
  int32_t screenDownFps = 0;
  int32_t screenDownRenderFps = 0;
  int32_t screenDownHardware = 0;
  int32_t screenDownWidth = 0;
  int32_t screenDownHeight = 0;
};

struct AudioVolumeInfo {
  String uid;  // "0" for the local user
  int32_t volume = 0;
  int32_t vad = 0;  // 1 while speaking
};

// Details of an error reported through OnOccurErrorDetail; valid during the
// callback.
class RtcEngineErrorDescription {
 public:
  virtual ~RtcEngineErrorDescription() {}
  virtual int GetErrorType() const = 0;
  virtual int32_t GetErrorCode() const = 0;
  virtual const char* GetErrorMessage() const = 0;
  virtual const char* GetUserId() const = 0;
};

struct RtcEngineAudioMixingStatusConfig {
  int32_t state = 0;
  int32_t errorCode = 0;
  std::string fileName;
  int32_t mixingId = 0;
  int64_t durationMs = -1;
};

struct RtcEngineAudioGroupMember {
  String userId;
  String userData;
};

// Bytes of one real-time message; not owned.
struct RtmData {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

struct SessionPropertyData {
  int32_t action = 0;
  String key;
  String value;
};

}  // namespace rtc
}  // namespace vela
