/* Flat C API of libVelaRTC. */
#pragma once

#include "vela_rtc_export.h"

#include <stdbool.h>
#include <stdint.h>

/* The one-byte boolean of the records and functions below: bool in C++ and
 * in C99 and later. C90 has no boolean type; GCC and Clang give it C99's
 * _Bool as an extension, marked as one so that -Wpedantic stays quiet. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
typedef bool VelaRtcBool;
#else
__extension__ typedef _Bool VelaRtcBool;
#endif

/* ------------------------------------------------------------------------
 * Records handed to C callbacks and taken by C functions. Pointers passed to
 * a callback are valid only during that call. In C, an int carries the
 * enumeration values of the C++ API.
 * ---------------------------------------------------------------------- */

/* A library text held inside a record: read `text` (never NULL); the other
 * members belong to the library. */
typedef struct VelaRtcString {
  const void* reserved0;
  const char* text;
  int32_t capacity;
  char reserved1;
} VelaRtcString;

/* Call statistics (OnLeaveChannelResult, OnStats). */
typedef struct VelaRtcEngineStats {
  int64_t duration; /* ms since the join */
  uint64_t sentBytes;
  uint64_t sentAudioBytes;
  uint64_t sentVideoBytes;
  uint16_t sentBitrate; /* kbit/s */
  uint16_t sentAudioBitrate;
  uint16_t sentVideoBitrate;
  int32_t sendLossRate;
  uint64_t receivedBytes;
  uint64_t receivedPackets;
  uint64_t receivedAudioBytes;
  uint64_t receivedVideoBytes;
  uint16_t receivedBitrate;
  uint16_t receivedAudioBitrate;
  uint16_t receivedVideoBitrate;
  int32_t receiveLossRate; /* percent */
  uint64_t lostPackets;
  uint16_t lastmileDelay; /* ms */
  int32_t joinTimeOffset;
  int32_t systemCpu; /* percent */
  int32_t appCpu;    /* percent */
} VelaRtcEngineStats;

typedef struct VelaRtcLocalAudioStats {
  int32_t audioTrack;
  int32_t sentBitrate;
  int32_t sentSampleRate;
  int32_t numChannels;
  int32_t averageVolume;
} VelaRtcLocalAudioStats;

typedef struct VelaRtcLocalVideoStats {
  int32_t videoTrack; /* 1 camera, 2 screen share */
  int32_t targetBitrate;
  int32_t encoderBitrate;
  int32_t sentBitrate;
  int32_t sentFrameRate;
  int32_t encodeFrameRate;
  int32_t captureFrameRate;
  int32_t renderFrameRate;
  int32_t encodeQp;
  int32_t encodeWidth;
  int32_t encodeHeight;
  int32_t captureWidth;
  int32_t captureHeight;
} VelaRtcLocalVideoStats;

typedef struct VelaRtcRemoteAudioStats {
  VelaRtcString userId;
  int32_t audioLossRate; /* percent */
  int32_t receivedBitrate;
  int32_t totalFrozenTime;
  int32_t speechExpandRate;
} VelaRtcRemoteAudioStats;

typedef struct VelaRtcRemoteVideoStats {
  VelaRtcString userId;
  int32_t videoTrack; /* 1 camera, 2 screen share */
  int32_t width;
  int32_t height;
  int32_t receivedBitrate;
  int32_t decoderOutputFrameRate;
  int32_t rendererOutputFrameRate;
  int32_t packetLossRate;
  int32_t totalFrozenTime;
  int32_t fecRecoveredPackets; /* media packets FEC rebuilt in the period */
} VelaRtcRemoteVideoStats;

/* Periodic quality summary (OnQualityReport). */
typedef struct VelaRtcQualityReport {
  int32_t processCpu;
  int32_t logicalCpus;
  int32_t batteryFull;
  int32_t cpuClock;
  int32_t otherCpuClock;
  int32_t totalMemory;
  int32_t consumedMemory;
  int32_t otherMemory;
  int32_t lossRate;
  int32_t rtt;
  int32_t receiveBitrate;
  int32_t sendBitrate;
  int32_t signalLevel;
  char networkType[32];
  int32_t audioUpBitrate;
  int32_t audioUpLevel;
  int32_t audioDownBitrate;
  int32_t audioDownLevel;
  int32_t cameraUpBitrate;
  int32_t cameraUpCaptureFps;
  int32_t cameraUpDropFps;
  int32_t cameraUpFps;
  int32_t cameraUpHardware;
  int32_t cameraUpWidth;
  int32_t cameraUpHeight;
  int32_t screenUpBitrate;
  int32_t screenUpCaptureFps;
  int32_t screenUpDropFps;
  int32_t screenUpFps;
  int32_t screenUpHardware;
  int32_t screenUpWidth;
  int32_t screenUpHeight;
  int32_t cameraDownBitrate;
  int32_t cameraDownFps;
  int32_t cameraDownRenderFps;
  int32_t cameraDownHardware;
  int32_t cameraDownWidth;
  int32_t cameraDownHeight;
  int32_t screenDownBitrate;
  int32_t screenDownFps;
  int32_t screenDownRenderFps;
  int32_t screenDownHardware;
  int32_t screenDownWidth;
  int32_t screenDownHeight;
} VelaRtcQualityReport;

/* One speaker of OnAudioVolumeIndication (an array of `count` entries). */
typedef struct VelaRtcAudioVolumeInfo {
  VelaRtcString uid; /* "0" for the local user */
  int32_t volume;
  int32_t vad; /* 1 while speaking */
} VelaRtcAudioVolumeInfo;

/* Interleaved audio samples. */
typedef struct VelaRtcAudioFrame {
  int32_t type; /* RtcEngineAudioFrameType */
  int32_t bytesPerSample;
  int32_t samplesPerSec;
  int32_t channels;
  int32_t samples; /* per channel */
  void* buffer;
  int64_t timestamp;
} VelaRtcAudioFrame;

typedef struct VelaRtcVideoFrame {
  int32_t frameType;   /* RtcEngineVideoFrameType */
  int32_t pixelFormat; /* RtcEngineVideoPixelFormat */
  int64_t timestamp;
  int32_t width;
  int32_t height;
  int32_t rotation;
  VelaRtcBool mirror;
  int32_t count; /* planes in use */
  int32_t offset[3];
  int32_t stride[3];
  void* data;
  int64_t dataSize; /* bytes at data (pushed frames; 0 when not given) */
  int32_t textureId;
} VelaRtcVideoFrame;

/* Bytes of one real-time message; not owned. */
typedef struct VelaRtmData {
  const uint8_t* data;
  uint64_t length;
} VelaRtmData;

typedef struct VelaRtmSessionPropertyData {
  int32_t action;
  const char* key;
  const char* value;
} VelaRtmSessionPropertyData;

/* ------------------------------------------------------------------------
 * Callback tables. The application fills a table (any entry may be NULL),
 * keeps it alive and unchanged while it is registered, and gets the table's
 * own address as the first argument of every call (except in
 * VelaRtcVideoFrameObserver): place the table at the start of a context
 * structure to reach the context. Engine and messaging events arrive one at
 * a time on the engine's callback thread; from there, do not replace the
 * handler table or destroy the handle. Frame observers are called on media
 * threads and must return quickly.
 * ---------------------------------------------------------------------- */

typedef struct VelaRtcEventHandler VelaRtcEventHandler;
struct VelaRtcEventHandler {
  void (*OnJoinChannelResult)(VelaRtcEventHandler* self, int result, const char* channel, const char* userId,
                              int elapsed);
  void (*OnLeaveChannelResult)(VelaRtcEventHandler* self, int result, const VelaRtcEngineStats* stats);
  void (*OnRemoteUserOnLineNotify)(VelaRtcEventHandler* self, const char* uid, int elapsed);
  void (*OnRemoteUserOffLineNotify)(VelaRtcEventHandler* self, const char* uid, int reason);
  void (*OnBye)(VelaRtcEventHandler* self, int code);
  void (*OnConnectionStatusChanged)(VelaRtcEventHandler* self, int status, int reason);
  /* uid is NULL for the local user. */
  void (*OnNetworkQualityChanged)(VelaRtcEventHandler* self, const char* uid, int upQuality, int downQuality);
  void (*OnStatisticsLog)(VelaRtcEventHandler* self, const char* log);
  void (*OnOccurWarning)(VelaRtcEventHandler* self, int warning, const char* msg);
  void (*OnOccurError)(VelaRtcEventHandler* self, int error, const char* msg);
  void (*OnStatisticsLevelLog)(VelaRtcEventHandler* self, int level, const char* log);
  void (*OnQualityReport)(VelaRtcEventHandler* self, const VelaRtcQualityReport* report);
  void (*OnLocalAudioStats)(VelaRtcEventHandler* self, const VelaRtcLocalAudioStats* stats);
  void (*OnLocalVideoStats)(VelaRtcEventHandler* self, const VelaRtcLocalVideoStats* stats);
  void (*OnRemoteAudioStats)(VelaRtcEventHandler* self, const VelaRtcRemoteAudioStats* stats);
  void (*OnRemoteVideoStats)(VelaRtcEventHandler* self, const VelaRtcRemoteVideoStats* stats);
  void (*OnStats)(VelaRtcEventHandler* self, const VelaRtcEngineStats* stats);
  void (*OnAudioPublishStateChanged)(VelaRtcEventHandler* self, int oldState, int newState,
                                     int elapseSinceLastState, const char* channel);
  void (*OnVideoPublishStateChanged)(VelaRtcEventHandler* self, int oldState, int newState,
                                     int elapseSinceLastState, const char* channel);
  void (*OnScreenSharePublishStateChanged)(VelaRtcEventHandler* self, int oldState, int newState,
                                           int elapseSinceLastState, const char* channel);
  void (*OnRemoteTrackAvailableNotify)(VelaRtcEventHandler* self, const char* uid, int audioTrack,
                                       int videoTrack);
  void (*OnUserAudioMuted)(VelaRtcEventHandler* self, const char* uid, VelaRtcBool isMute);
  void (*OnUserVideoMuted)(VelaRtcEventHandler* self, const char* uid, VelaRtcBool isMute, int videoTrack);
  void (*OnFirstRemoteVideoFrameDrawn)(VelaRtcEventHandler* self, const char* uid, int videoTrack, int width,
                                       int height, int elapsed);
  void (*OnFirstLocalVideoFrameDrawn)(VelaRtcEventHandler* self, int width, int height, int elapsed);
  void (*OnFirstVideoPacketSend)(VelaRtcEventHandler* self, int videoTrack, int timeCost);
  void (*OnFirstVideoPacketReceived)(VelaRtcEventHandler* self, const char* uid, int videoTrack, int timeCost);
  void (*OnFirstVideoFrameReceived)(VelaRtcEventHandler* self, const char* uid, int videoTrack, int timeCost);
  void (*OnFirstAudioPacketSend)(VelaRtcEventHandler* self, int timeCost);
  void (*OnFirstAudioPacketReceived)(VelaRtcEventHandler* self, const char* uid, int timeCost);
  void (*OnAudioSubscribeStateChanged)(VelaRtcEventHandler* self, const char* uid, int oldState, int newState,
                                       int elapseSinceLastState, const char* channel);
  void (*OnVideoSubscribeStateChanged)(VelaRtcEventHandler* self, const char* uid, int oldState, int newState,
                                       int elapseSinceLastState, const char* channel);
  void (*OnScreenShareSubscribeStateChanged)(VelaRtcEventHandler* self, const char* uid, int oldState,
                                             int newState, int elapseSinceLastState, const char* channel);
  void (*OnSubscribeStreamTypeChanged)(VelaRtcEventHandler* self, const char* uid, int oldStreamType,
                                       int newStreamType, int elapseSinceLastState, const char* channel);
  void (*OnRecordingDeviceAudioLevel)(VelaRtcEventHandler* self, int level);
  void (*OnPlayoutDeviceAudioLevel)(VelaRtcEventHandler* self, int level);
  void (*OnAudioVolumeIndication)(VelaRtcEventHandler* self, const VelaRtcAudioVolumeInfo* speakers,
                                  uint32_t speakerNumber);
  void (*OnAudioDeviceStateChanged)(VelaRtcEventHandler* self, const char* deviceId, int deviceType,
                                    int deviceState);
  void (*OnApiCalledExecuted)(VelaRtcEventHandler* self, int error, const char* api, const char* result);
  /* filePath is NULL (and the size 0 x 0) when the snapshot failed. */
  void (*OnSnapshotComplete)(VelaRtcEventHandler* self, const char* userId, int videoTrack, const char* filePath,
                             int width, int height, VelaRtcBool success);
  void (*OnRemoteUserAudioSubscribeStateChanged)(VelaRtcEventHandler* self, const char* uid, int state);
};

typedef struct VelaRtmEventHandler VelaRtmEventHandler;
struct VelaRtmEventHandler {
  void (*OnRtmServerStateChanged)(VelaRtmEventHandler* self, int state, int reason);
  void (*OnJoinSessionResult)(VelaRtmEventHandler* self, const char* sessionId, int result);
  void (*OnLeaveSessionResult)(VelaRtmEventHandler* self, const char* sessionId, int result);
  void (*OnCloseSessionResult)(VelaRtmEventHandler* self, const char* sessionId, int result);
  void (*OnRemovedFromSession)(VelaRtmEventHandler* self, const char* sessionId, int reason);
  void (*OnSessionCreate)(VelaRtmEventHandler* self, const char* sessionId);
  void (*OnSessionClose)(VelaRtmEventHandler* self, const char* sessionId);
  void (*OnSessionRemoteUserJoin)(VelaRtmEventHandler* self, const char* sessionId, const char* uid);
  void (*OnSessionRemoteUserLeave)(VelaRtmEventHandler* self, const char* sessionId, const char* uid);
  void (*OnMessage)(VelaRtmEventHandler* self, const char* sessionId, const char* fromUid, VelaRtcBool broadcast,
                    const VelaRtmData* message);
  void (*OnSessionPropertySettingResult)(VelaRtmEventHandler* self, const char* sessionId, const char* key,
                                         int result);
  void (*OnSessionPropertyUpdate)(VelaRtmEventHandler* self, const char* sessionId,
                                  const VelaRtmSessionPropertyData* property);
};

/* The frame is the engine's own; changes to its samples reach the engine. */
typedef struct VelaRtcAudioFrameObserver VelaRtcAudioFrameObserver;
struct VelaRtcAudioFrameObserver {
  void (*OnPlaybackAudioFrame)(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame);
  void (*OnCapturedAudioFrame)(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame);
  void (*OnProcessCapturedAudioFrame)(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame);
  void (*OnPublishAudioFrame)(VelaRtcAudioFrameObserver* self, VelaRtcAudioFrame* frame);
  void (*OnRemoteUserAudioFrame)(VelaRtcAudioFrameObserver* self, const char* uid, VelaRtcAudioFrame* frame);
};

/* Only captured frames are offered to a C observer. */
typedef struct VelaRtcVideoFrameObserver {
  /* The wanted pixel format (RtcEngineVideoPixelFormat); 0 when NULL. */
  int (*GetVideoFormatPreference)(void);
  /* The result goes back to the engine unchanged; false when NULL. */
  VelaRtcBool (*OnCaptureVideoFrame)(VelaRtcVideoFrame* frame);
} VelaRtcVideoFrameObserver;

/* ------------------------------------------------------------------------
 * The engine handle and the records of the engine functions.
 * ---------------------------------------------------------------------- */

/* One engine: made by VelaRtc_Create, freed by VelaRtc_Destroy. */
typedef struct VelaRtcHandle VelaRtcHandle;

/* The join credentials; NULL texts read as empty. */
typedef struct VelaRtcAuthInfo {
  const char* channelId;
  const char* userId;
  const char* appId;
  const char* token;
  const char* gslbServer;
} VelaRtcAuthInfo;

typedef struct VelaRtcVideoCanvas {
  void* displayView;
  int32_t backgroundColor;
  int32_t renderMode;
  int32_t mirrorMode;
  int32_t scaleMode;
  int32_t rotation; /* 0, 90, 180, 270 */
  int64_t renderId;
  int32_t width;
  int32_t height;
  VelaRtcBool enableGL;
  VelaRtcBool toBeRemoved;
} VelaRtcVideoCanvas;

typedef struct VelaRtcVideoEncoderConfiguration {
  int32_t width;
  int32_t height;
  int32_t frameRate;
  int32_t orientationMode;
} VelaRtcVideoEncoderConfiguration;

typedef struct VelaRtcScreenShareEncoderConfiguration {
  int32_t width;
  int32_t height;
  int32_t frameRate;
} VelaRtcScreenShareEncoderConfiguration;

typedef struct VelaRtcScreenShareConfig {
  VelaRtcBool isShareByRegion;
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} VelaRtcScreenShareConfig;

typedef struct VelaRtcAudioFrameObserverConfig {
  int32_t sampleRate; /* index: 0 8000, 1 16000, 2 32000, 3 44100, 4 48000 Hz */
  int32_t channels;
  VelaRtcBool readOnly; /* false: the observer may change the frames */
} VelaRtcAudioFrameObserverConfig;

/* An element of a device, camera or screen-source array; the texts are the
 * library's heap copies, freed with the array by VelaRtc_DeviceInfo_Free. */
typedef struct VelaRtcDeviceInfo {
  char* deviceName;
  char* deviceId;
} VelaRtcDeviceInfo;

/* An element of a user array, freed by VelaRtc_UserInfo_Free. A flag is true
 * when the engine reports the text "true"; the camera types are "FHD", "HD",
 * "SD", "LD" or "NONE". */
typedef struct VelaRtcUserInfo {
  char* userId;
  char* displayName;
  VelaRtcBool isOnline;
  VelaRtcBool hasAudio;
  VelaRtcBool hasCamera;
  VelaRtcBool hasScreenSharing;
  VelaRtcBool requestAudio;
  VelaRtcBool requestCamera;
  VelaRtcBool requestScreenSharing;
  char* preferCameraType;
  VelaRtcBool subScribedAudio;
  char* subScribedCameraType;
  VelaRtcBool subScribedScreenSharing;
} VelaRtcUserInfo;

#ifdef __cplusplus
extern "C" {
#endif

/* Version text of the library, valid for the life of the process. */
VELA_RTC_API const char* VelaRtc_GetSDKVersion(void);

/* Description of an engine error code; "" (never NULL) for a code without
 * one. The text belongs to the library and lives as long as the process. */
VELA_RTC_API const char* VelaRtc_GetErrorDescription(int code);

/* ------------------------------------------------------------------------
 * Engine functions. Each checks its handle first: a NULL handle gives the
 * function's null result (-1 for status results, false for predicates, 0
 * for status and identifier getters, "" for texts; list getters write
 * nothing). The VelaRtm_ functions need VelaRtc_GetRtmClient first. No
 * function lets an error escape: failures are results.
 * ---------------------------------------------------------------------- */

/* 0, 16974086 (NULL or uncreatable path) or -1 (logging off). */
VELA_RTC_API int VelaRtc_SetLogDirPath(const char* path);
/* 1 to 6; 6 switches logging off. */
VELA_RTC_API void VelaRtc_SetLogLevel(int level);

/* A new engine from the creation extras (a JSON text, may be NULL); NULL when
 * no engine can be made (for example when 11 engines are alive). */
VELA_RTC_API VelaRtcHandle* VelaRtc_Create(const char* extras);
/* Unregisters the handlers, destroys the engine and frees the handle (NULL is
 * ignored). Arrays returned earlier stay valid until freed. */
VELA_RTC_API void VelaRtc_Destroy(VelaRtcHandle* handle);
/* Registers the table (NULL unregisters); the previous table receives nothing
 * once this returns. Do not call it from an engine callback. */
VELA_RTC_API void VelaRtc_SetEventHandler(VelaRtcHandle* handle, VelaRtcEventHandler* handler);
VELA_RTC_API int VelaRtc_RegisterVideoFrameObserver(VelaRtcHandle* handle, VelaRtcVideoFrameObserver* observer);
VELA_RTC_API int VelaRtc_RegisterAudioFrameObserver(VelaRtcHandle* handle, VelaRtcAudioFrameObserver* observer);
/* Makes the VelaRtm_ functions usable on this handle; returns the handle. */
VELA_RTC_API VelaRtcHandle* VelaRtc_GetRtmClient(VelaRtcHandle* handle);
VELA_RTC_API void VelaRtm_SetListener(VelaRtcHandle* handle, VelaRtmEventHandler* handler);

VELA_RTC_API int VelaRtc_JoinChannel(VelaRtcHandle* handle, VelaRtcAuthInfo authInfo, const char* userName);
VELA_RTC_API int VelaRtc_LeaveChannel(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_GetCurrentConnectionStatus(VelaRtcHandle* handle);
VELA_RTC_API VelaRtcBool VelaRtc_IsUserOnline(VelaRtcHandle* handle, const char* uid);
VELA_RTC_API VelaRtcBool VelaRtc_IsInCall(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_PublishLocalVideoStream(VelaRtcHandle* handle, VelaRtcBool enable);
VELA_RTC_API int VelaRtc_PublishLocalAudioStream(VelaRtcHandle* handle, VelaRtcBool enable);
VELA_RTC_API VelaRtcBool VelaRtc_IsLocalVideoStreamPublished(VelaRtcHandle* handle);
VELA_RTC_API VelaRtcBool VelaRtc_IsScreenSharePublished(VelaRtcHandle* handle);
VELA_RTC_API VelaRtcBool VelaRtc_IsLocalAudioStreamPublished(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_MuteLocalVideo(VelaRtcHandle* handle, VelaRtcBool mute, int track);
VELA_RTC_API int VelaRtc_MuteLocalAudio(VelaRtcHandle* handle, VelaRtcBool mute);
VELA_RTC_API int VelaRtc_StartScreenShareByDesktopId(VelaRtcHandle* handle, const char* desktopId,
                                                     VelaRtcScreenShareConfig config);
VELA_RTC_API int VelaRtc_StartScreenShareByWindowId(VelaRtcHandle* handle, const char* windowId,
                                                    VelaRtcScreenShareConfig config);
VELA_RTC_API int VelaRtc_UpdateScreenShareConfig(VelaRtcHandle* handle, VelaRtcScreenShareConfig config);
VELA_RTC_API int VelaRtc_StopScreenShare(VelaRtcHandle* handle);
/* sourceType 0: screens, 1: windows. Writes nothing unless both outputs are
 * given; an empty list gives NULL and 0. */
VELA_RTC_API void VelaRtc_GetScreenShareSourceInfo(VelaRtcHandle* handle, int sourceType,
                                                   VelaRtcDeviceInfo** sources, int* count);
VELA_RTC_API int VelaRtc_GetCurrentScreenShareSourceId(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_GetCurrentScreenShareSourceType(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_SubscribeAllRemoteAudioStreams(VelaRtcHandle* handle, VelaRtcBool sub);
VELA_RTC_API int VelaRtc_SubscribeAllRemoteVideoStreams(VelaRtcHandle* handle, VelaRtcBool sub);
VELA_RTC_API int VelaRtc_SubscribeRemoteVideoStream(VelaRtcHandle* handle, const char* uid, int track,
                                                    VelaRtcBool sub);
VELA_RTC_API int VelaRtc_SetRemoteVideoStreamType(VelaRtcHandle* handle, const char* uid, int streamType);
VELA_RTC_API int VelaRtc_SetRemoteDefaultVideoStreamType(VelaRtcHandle* handle, int streamType);
VELA_RTC_API int VelaRtc_EnableLocalVideo(VelaRtcHandle* handle, VelaRtcBool enabled);
VELA_RTC_API void VelaRtc_SetVideoEncoderConfiguration(VelaRtcHandle* handle, VelaRtcVideoEncoderConfiguration config);
VELA_RTC_API void VelaRtc_SetScreenShareEncoderConfiguration(VelaRtcHandle* handle,
                                                             VelaRtcScreenShareEncoderConfiguration config);
VELA_RTC_API int VelaRtc_SetLocalViewConfig(VelaRtcHandle* handle, const VelaRtcVideoCanvas* canvas, int track);
VELA_RTC_API int VelaRtc_SetRemoteViewConfig(VelaRtcHandle* handle, const VelaRtcVideoCanvas* canvas,
                                             const char* uid, int track);
VELA_RTC_API int VelaRtc_UpdateViewConfig(VelaRtcHandle* handle, const VelaRtcVideoCanvas* canvas, const char* uid,
                                          int track);
VELA_RTC_API int VelaRtc_StartPreview(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_StopPreview(VelaRtcHandle* handle);
/* position: exactly one of 1 (capture), 2 (remote), 4 (pre-encode). */
VELA_RTC_API int VelaRtc_EnableVideoFrameObserver(VelaRtcHandle* handle, VelaRtcBool enabled, int position);
VELA_RTC_API int VelaRtc_SetAudioProfile(VelaRtcHandle* handle, int audioProfile, int audioScene);
VELA_RTC_API int VelaRtc_EnableAudioVolumeIndication(VelaRtcHandle* handle, int interval, int smooth, int reportVad);
VELA_RTC_API int VelaRtc_EnableAudioFrameObserver(VelaRtcHandle* handle, VelaRtcBool enabled, int position);
VELA_RTC_API int VelaRtc_EnableAudioFrameObserverWithConfig(VelaRtcHandle* handle, VelaRtcBool enabled, int position,
                                                            VelaRtcAudioFrameObserverConfig config);
VELA_RTC_API int VelaRtc_SetExternalAudioSource(VelaRtcHandle* handle, VelaRtcBool enable, int sampleRate,
                                                int channels);
VELA_RTC_API int VelaRtc_PushExternalAudioFrame(VelaRtcHandle* handle, const VelaRtcAudioFrame* frame);
VELA_RTC_API int VelaRtc_SetExternalVideoSource(VelaRtcHandle* handle, VelaRtcBool enable, int track);
VELA_RTC_API int VelaRtc_PushExternalVideoFrame(VelaRtcHandle* handle, const VelaRtcVideoFrame* frame, int track);
VELA_RTC_API int VelaRtc_SnapshotVideo(VelaRtcHandle* handle, const char* userId, int track, const char* filePath);
/* Every online remote user; free with VelaRtc_UserInfo_Free. */
VELA_RTC_API void VelaRtc_GetOnlineRemoteUsers(VelaRtcHandle* handle, VelaRtcUserInfo** users, int* count);
/* One user (free with VelaRtc_UserInfo_Free and a count of 1); -1 for an
 * unknown user, `info` unchanged. */
VELA_RTC_API int VelaRtc_GetUserInfo(VelaRtcHandle* handle, const char* uid, VelaRtcUserInfo** info);

/* Audio devices. The current-device texts belong to the handle and stay valid
 * until the same function runs again or the handle is destroyed. */
VELA_RTC_API void VelaRtc_GetRecordingDeviceList(VelaRtcHandle* handle, VelaRtcDeviceInfo** devices, int* count);
VELA_RTC_API void VelaRtc_GetPlayoutDeviceList(VelaRtcHandle* handle, VelaRtcDeviceInfo** devices, int* count);
VELA_RTC_API const char* VelaRtc_GetCurrentRecordingDeviceId(VelaRtcHandle* handle);
VELA_RTC_API const char* VelaRtc_GetCurrentPlayoutDeviceId(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_SetCurrentRecordingDeviceId(VelaRtcHandle* handle, const char* deviceId);
VELA_RTC_API int VelaRtc_SetCurrentPlayoutDeviceId(VelaRtcHandle* handle, const char* deviceId);
VELA_RTC_API int VelaRtc_SetRecordingDeviceVolume(VelaRtcHandle* handle, int volume);
VELA_RTC_API int VelaRtc_GetRecordingDeviceVolume(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_SetPlayoutDeviceVolume(VelaRtcHandle* handle, int volume);
VELA_RTC_API int VelaRtc_GetPlayoutDeviceVolume(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_SetRecordingDeviceMute(VelaRtcHandle* handle, VelaRtcBool mute);
VELA_RTC_API int VelaRtc_SetRecordingDataMute(VelaRtcHandle* handle, VelaRtcBool mute);
VELA_RTC_API VelaRtcBool VelaRtc_GetRecordingDeviceMute(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_SetPlayoutDeviceMute(VelaRtcHandle* handle, VelaRtcBool mute);
VELA_RTC_API VelaRtcBool VelaRtc_GetPlayoutDeviceMute(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_StartRecordingDeviceTest(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_StopRecordingDeviceTest(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_StartPlayoutDeviceTest(VelaRtcHandle* handle, const char* waveFilePath);
VELA_RTC_API int VelaRtc_StopPlayoutDeviceTest(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_EnableAudioLevelObserver(VelaRtcHandle* handle, int deviceType, VelaRtcBool enable);

/* Cameras; the current-camera texts as the current-device ones. */
VELA_RTC_API void VelaRtc_GetCameraList(VelaRtcHandle* handle, VelaRtcDeviceInfo** cameras, int* count);
VELA_RTC_API const char* VelaRtc_GetCurrentCameraName(VelaRtcHandle* handle);
VELA_RTC_API const char* VelaRtc_GetCurrentCameraID(VelaRtcHandle* handle);
VELA_RTC_API int VelaRtc_SetCurrentCameraName(VelaRtcHandle* handle, const char* cameraName);
VELA_RTC_API int VelaRtc_SetCurrentCameraID(VelaRtcHandle* handle, const char* cameraID);
VELA_RTC_API VelaRtcBool VelaRtc_IsCameraOn(VelaRtcHandle* handle);

/* Real-time messaging. The request functions return a VelaRtmResult (the
 * values of the C++ API's RtmResult): 0 means the request went to the
 * data-sync service, its outcome comes as a VelaRtmEventHandler callback. */
typedef enum VelaRtmResult {
  VelaRtmResultOk = 0,
  VelaRtmResultFailed = -1,            /* refused; also a NULL handle or argument */
  VelaRtmResultInvalidSessionId = -2,  /* empty, over 64 bytes or not plain ASCII */
  VelaRtmResultNotReady = -3,          /* data-sync service not ready */
  VelaRtmResultServiceFailed = -4,     /* callbacks only */
  VelaRtmResultMessageTooLarge = -5,
  VelaRtmResultRateLimited = -6,
  VelaRtmResultNoSession = -7,         /* unknown or, to send, not joined */
  VelaRtmResultUserNotFound = -8       /* destination without a participant id */
} VelaRtmResult;
VELA_RTC_API int VelaRtm_JoinSession(VelaRtcHandle* handle, const char* sessionId);
VELA_RTC_API int VelaRtm_LeaveSession(VelaRtcHandle* handle, const char* sessionId);
VELA_RTC_API int VelaRtm_CloseSession(VelaRtcHandle* handle, const char* sessionId);
VELA_RTC_API int VelaRtm_SendData(VelaRtcHandle* handle, const char* sessionId, const char* targetUserId,
                                  const VelaRtmData* data);
VELA_RTC_API int VelaRtm_BroadcastData(VelaRtcHandle* handle, const char* sessionId, const VelaRtmData* data);
VELA_RTC_API int VelaRtm_SetSessionProperty(VelaRtcHandle* handle, const char* sessionId,
                                            const VelaRtmSessionPropertyData* property);

/* Free an array with all its texts and set the caller's pointer to NULL. */
VELA_RTC_API void VelaRtc_DeviceInfo_Free(VelaRtcDeviceInfo** devices, int count);
VELA_RTC_API void VelaRtc_UserInfo_Free(VelaRtcUserInfo** users, int count);

#ifdef __cplusplus
}
#endif
