/* Flat C API of libVelaRTC. */
#pragma once

#include "vela_rtc_export.h"

#include <stdbool.h>
#include <stdint.h>

/* ------------------------------------------------------------------------
 * Records handed to C callbacks and taken by C functions. Pointers passed to
 * a callback are valid only during that call. In C, an int carries the
 * enumeration values of the C++ API; a bool is a one-byte C boolean.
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
  bool mirror;
  int32_t count; /* planes in use */
  int32_t offset[3];
  int32_t stride[3];
  void* data;
  void* sharedContext;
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
  void (*OnUserAudioMuted)(VelaRtcEventHandler* self, const char* uid, bool isMute);
  void (*OnUserVideoMuted)(VelaRtcEventHandler* self, const char* uid, bool isMute, int videoTrack);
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
                             int width, int height, bool success);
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
  void (*OnMessage)(VelaRtmEventHandler* self, const char* sessionId, const char* fromUid, bool flag,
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
  bool (*OnCaptureVideoFrame)(VelaRtcVideoFrame* frame);
} VelaRtcVideoFrameObserver;

#ifdef __cplusplus
extern "C" {
#endif

/* Version text of the library, valid for the life of the process. */
VELA_RTC_API const char* VelaRtc_GetSDKVersion(void);

/* Description of an engine error code; "" (never NULL) for a code without
 * one. The text belongs to the library and lives as long as the process. */
VELA_RTC_API const char* VelaRtc_GetErrorDescription(int code);

#ifdef __cplusplus
}
#endif
