// The engine class of the public C++ API: its static entry points, the
// engine interface and the interfaces of the objects it hands out (audio
// device manager, camera manager, subtitle manager, audio mixing manager,
// real-time messaging client). The order of the virtual functions of every
// interface here is part of the binary interface.
#pragma once

#include <stdint.h>

#include "rtc_engine_defines.h"
#include "rtc_engine_listeners.h"
#include "rtc_engine_types.h"
#include "vela_rtc_export.h"

namespace vela {
namespace rtc {

// Base of application video sinks; declared with the video sink support.
class RtcEngineVideoStreamSink;

// ---------------------------------------------------------------------------
// Device lists. The caller owns a list it receives and ends it with Release()
// exactly once; the pointer is invalid afterwards.

struct RtcEngineDeviceInfo {
  String deviceName;
  String deviceId;
};

class RtcEngineDeviceInfoList {
 public:
  virtual int GetCount() = 0;
  // A copy of the entry; two empty texts for an index at or beyond the count.
  virtual RtcEngineDeviceInfo GetDeviceInfo(int index) = 0;
  // Frees the entries and the list itself.
  virtual void Release() = 0;

 protected:
  virtual ~RtcEngineDeviceInfoList() {}
};

// Pixels of a screen-share thumbnail or icon; `buffer` is allocated with the
// C allocator and belongs to the list.
struct RtcEngineScreenImage {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t* buffer = nullptr;
  int32_t length = 0;  // bytes in `buffer`
};

struct RtcEngineScreenDeviceInfo {
  String deviceName;  // the source's name
  String deviceId;    // the source's identifier text
  RtcEngineScreenImage thumbnail;
  RtcEngineScreenImage icon;
};

// Screens (source type 0) or windows (source type 1) that can be shared.
class RtcEngineScreenDeviceInfoList : public RtcEngineDeviceInfoList {
 public:
  // The entry itself (the list keeps it), or null for an index out of range.
  virtual RtcEngineScreenDeviceInfo* GetScreenDeviceInfo(int index, bool screen) = 0;
};

// Frame counts and sizes of one rendered video stream.
struct RtcEngineRendererDetail {
  int64_t durationMs = 0;  // time the renderer has run
  int32_t renderedFrames = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// ---------------------------------------------------------------------------
// Audio devices (microphones and speakers). Volumes are percentages 0 to 100.

class RtcEngineAudioDeviceManager {
 public:
  virtual RtcEngineDeviceInfoList* GetRecordingDeviceList() = 0;
  virtual String GetCurrentRecordingDeviceId() = 0;
  virtual int SetCurrentRecordingDeviceId(const char* deviceId) = 0;
  virtual RtcEngineDeviceInfoList* GetPlayoutDeviceList() = 0;
  virtual String GetCurrentPlayoutDeviceId() = 0;
  virtual int SetCurrentPlayoutDeviceId(const char* deviceId) = 0;
  virtual int SetRecordingDeviceVolume(int volume) = 0;
  virtual int GetRecordingDeviceVolume() = 0;
  virtual int SetPlayoutDeviceVolume(int volume) = 0;
  virtual int GetPlayoutDeviceVolume() = 0;
  virtual int SetRecordingDeviceMute(bool mute) = 0;
  // Mutes the recorded data, not the device.
  virtual int SetRecordingDataMute(bool mute) = 0;
  virtual bool GetRecordingDeviceMute() = 0;
  virtual int SetPlayoutDeviceMute(bool mute) = 0;
  virtual bool GetPlayoutDeviceMute() = 0;
  virtual int StartRecordingDeviceTest() = 0;
  virtual int StopRecordingDeviceTest() = 0;
  virtual int StartPlayoutDeviceTest(const char* waveFilePath) = 0;
  virtual int StopPlayoutDeviceTest() = 0;
  virtual int StartAudioCapture() = 0;
  virtual int StopAudioCapture() = 0;
  virtual int StartAudioPlayer() = 0;
  virtual int StopAudioPlayer() = 0;
  // deviceType 0: recording levels, 1: playout levels (OnRecordingDeviceAudioLevel,
  // OnPlayoutDeviceAudioLevel).
  virtual int EnableAudioLevelObserver(int deviceType, bool enable) = 0;
  virtual int StartCaptureSpeakerOutput() = 0;
  virtual int StopCaptureSpeakerOutput() = 0;
  virtual int EnableSystemAudio(bool enabled) = 0;
  virtual bool IsSystemAudioEnabled() = 0;
  virtual ~RtcEngineAudioDeviceManager() {}
};

// ---------------------------------------------------------------------------
// Cameras.

// Receives the camera list of the asynchronous GetCameraList on the engine's
// device thread; the receiver owns the list.
typedef void (*RtcEngineCameraListCallback)(RtcEngineDeviceInfoList* cameras);

class RtcEngineVideoDeviceManager {
 public:
  virtual RtcEngineDeviceInfoList* GetCameraList() = 0;
  // 0 when the enumeration was queued; the callback runs later.
  virtual int GetCameraList(RtcEngineCameraListCallback callback) = 0;
  virtual String GetCurrentCameraName() = 0;
  virtual String GetCurrentCameraID() = 0;
  virtual int SetCurrentCameraName(const char* cameraName) = 0;
  virtual int SetCurrentCameraID(const char* cameraID) = 0;
  virtual bool IsCameraOn() = 0;
  virtual ~RtcEngineVideoDeviceManager() {}
};

// ---------------------------------------------------------------------------
// Subtitles.

// One recognised or translated sentence; the texts are valid during the
// callback only.
struct SubtitleMessage {
  const char* userId = nullptr;
  const char* text = nullptr;
  uint64_t sentenceIndex = 0;
  bool sentenceEnd = false;
  bool isTranslation = false;
  const char* language = nullptr;
  uint64_t beginTime = 0;
  uint64_t endTime = 0;
};

class RtcEngineSubtitleObserver {
 public:
  virtual ~RtcEngineSubtitleObserver() {}
  virtual void OnSubtitleLanguagesUpdated() {}
  // 0, 1 or 2 as the subtitle service reports it.
  virtual void OnSubtitleServiceStatusChanged(int /*status*/) {}
  virtual void OnSubtitleMessage(const SubtitleMessage* /*message*/) {}
};

// Called once per language in list order until it returns false, on the
// thread that asked for the list (it may call into the engine).
typedef bool (*RtcEngineSubtitleLanguageCallback)(void* userData, const char* language);

class RtcEngineSubtitleManager {
 public:
  virtual void EnumerateSpeakLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) = 0;
  virtual int SetCurrentSpeakLanguage(const char* language) = 0;
  virtual void EnumerateTranslateLanguages(RtcEngineSubtitleLanguageCallback callback, void* userData) = 0;
  virtual int SetCurrentTranslateLanguages(const char** languages, int count) = 0;
  virtual int RegisterSubtitleObserver(RtcEngineSubtitleObserver* observer) = 0;
  virtual int EnableSubtitle(bool enable) = 0;
  virtual ~RtcEngineSubtitleManager() {}
};

// ---------------------------------------------------------------------------
// Audio file mixing.

struct RtcEngineAudioMixingConfig {
  bool publish = false;
  bool playout = false;
  int32_t publishVolume = 100;  // 0 to 100
  int32_t playoutVolume = 100;  // 0 to 100
  int32_t cycles = 1;           // at least 1
  int64_t startPosMs = 0;
};

class RtcEngineAudioMixingManager {
 public:
  virtual int CreateAudioMixing(int id, const String& filePath) = 0;
  virtual int DestroyAudioMixing(int id) = 0;
  virtual int StartAudioMixing(int id, const RtcEngineAudioMixingConfig& config) = 0;
  virtual int StopAudioMixing(int id) = 0;
  virtual int PauseAudioMixing(int id) = 0;
  virtual int ResumeAudioMixing(int id) = 0;
  virtual int64_t GetAudioMixingDuration(int id) = 0;
  virtual int64_t GetAudioMixingCurrentPosition(int id) = 0;
  virtual int SetAudioMixingPosition(int id, int64_t positionMs) = 0;
  virtual int SetAudioMixingVolume(int id, int volume) = 0;
  virtual int GetAudioMixingVolume(int id) = 0;
  virtual int SetAudioMixingPublishVolume(int id, int volume) = 0;
  virtual int GetAudioMixingPublishVolume(int id) = 0;
  virtual int SetAudioMixingPlayoutVolume(int id, int volume) = 0;
  virtual int GetAudioMixingPlayoutVolume(int id) = 0;
  virtual ~RtcEngineAudioMixingManager() {}
};

// ---------------------------------------------------------------------------
// Real-time messaging and AI agents.

enum RtmAgentState : int32_t {
  RtmAgentStateListening = 1,
  RtmAgentStateThinking = 2,
  RtmAgentStateResponding = 3,
};

enum RtmAgentPushToTalkAction : int32_t {
  RtmAgentPushToTalkStart = 1,
  RtmAgentPushToTalkSend = 2,
  RtmAgentPushToTalkCancel = 3,
};

struct RtmAgentTranscriptionData {
  String text;
  String reasoningText;
  bool end = false;
  int32_t speakerType = 0;
  String speakerId;
  int32_t roundId = 0;
  uint64_t beginTime = 0;  // 0: none
  String customAttribute;
};

class RtmAgentEventListener {
 public:
  virtual ~RtmAgentEventListener() {}
  virtual void OnAgentUserUpdate(const String& /*sessionId*/, const String& /*agentUserId*/) {}
  virtual void OnAgentStateChanged(const String& /*sessionId*/, const String& /*agentUserId*/,
                                   RtmAgentState /*state*/) {}
  virtual void OnAgentTranscription(const String& /*sessionId*/, const String& /*userId*/,
                                    const RtmAgentTranscriptionData& /*data*/) {}
};

class RtmAgentClient {
 public:
  virtual ~RtmAgentClient() {}
  virtual void SetListener(RtmAgentEventListener* listener) = 0;
  virtual int SendGreetingReady(const String& sessionId, const String& agentUserId) = 0;
  virtual int SendInterrupt(const String& sessionId, const String& agentUserId) = 0;
  virtual int SendPushToTalk(const String& sessionId, const String& agentUserId,
                             RtmAgentPushToTalkAction action) = 0;
};

class RtmClient {
 public:
  virtual ~RtmClient() {}
  virtual RtmAgentClient* GetAgentClient() = 0;
  // The client does not own the listener; null unregisters.
  virtual void SetListener(RtmEventListener* listener) = 0;
  virtual int JoinSession(const String& sessionId) = 0;
  virtual int LeaveSession(const String& sessionId) = 0;
  virtual int CloseSession(const String& sessionId) = 0;
  virtual int SetSessionProperty(const String& sessionId, const SessionPropertyData& property) = 0;
  virtual int SendData(const String& sessionId, const String& uid, const RtmData& data) = 0;
  virtual int BroadcastData(const String& sessionId, const RtmData& data) = 0;
};

// ---------------------------------------------------------------------------
// The engine. RtcEngine::Create returns an object that stays valid for the
// life of the process: after RtcEngine::Destroy every call on it returns a
// fixed value without effect (-1 for most int results), and a later Create
// may hand the same object out again for a new engine.

class VELA_RTC_API RtcEngine {
 protected:
  // Engines are released with RtcEngine::Destroy, never deleted by the caller.
  virtual ~RtcEngine() {}

 public:
  // The listener receives every engine event on the engine's callback thread;
  // null unregisters. Callbacks still queued when the listener changes are
  // dropped.
  virtual int SetEngineEventListener(RtcEngineEventListener* listener) = 0;
  // The objects below are owned by the engine and the same for its whole
  // life; they answer with fixed values once the engine is destroyed.
  virtual RtcEngineAudioMixingManager* GetAudioMixingManager() = 0;
  virtual RtcEngineAudioDeviceManager* GetAudioDeviceManager() = 0;
  virtual RtcEngineVideoDeviceManager* GetVideoDeviceManager() = 0;
  // Always null.
  virtual void* GetReservedManager() = 0;
  virtual RtcEngineSubtitleManager* GetSubtitleManager() = 0;
  virtual RtmClient* GetRtmClient() = 0;

  virtual RtcEngineConnectionStatus GetCurrentConnectionStatus() = 0;
  virtual int JoinChannel(const RtcEngineAuthInfo& authInfo, const char* userName) = 0;
  virtual int LeaveChannel() = 0;
  virtual void GetOnlineRemoteUsers(StringArray& uids) = 0;
  virtual int GetUserInfo(const char* uid, Dictionary& userInfo) = 0;
  virtual bool IsUserOnline(const char* uid) = 0;
  virtual bool IsInCall() = 0;

  virtual int PublishLocalVideoStream(bool enable) = 0;
  virtual int PublishLocalAudioStream(bool enable) = 0;
  virtual bool IsLocalVideoStreamPublished() = 0;
  virtual bool IsScreenSharePublished() = 0;
  virtual bool IsLocalAudioStreamPublished() = 0;
  virtual int MuteLocalVideo(bool mute, RtcEngineVideoTrack track) = 0;
  virtual int MuteLocalAudio(bool mute) = 0;
  virtual int MuteRemoteAudio(const char* uid, bool mute) = 0;

  virtual int StartScreenShareByDesktopId(const char* desktopId, const RtcEngineScreenShareConfig& config) = 0;
  virtual int StartScreenShareByWindowId(const char* windowId, const RtcEngineScreenShareConfig& config) = 0;
  virtual int UpdateScreenShareConfig(const RtcEngineScreenShareConfig& config) = 0;
  virtual int StopScreenShare() = 0;
  // sourceType 0: screens, 1: windows. The caller ends the list with Release().
  virtual RtcEngineScreenDeviceInfoList* GetScreenShareSourceInfo(int sourceType) = 0;
  virtual int GetCurrentScreenShareSourceId() = 0;
  virtual int GetCurrentScreenShareSourceType() = 0;

  virtual int SubscribeAllRemoteAudioStreams(bool sub) = 0;
  virtual int SubscribeAllRemoteVideoStreams(bool sub) = 0;
  virtual int SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) = 0;
  virtual int SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType streamType) = 0;
  virtual int SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType streamType) = 0;

  virtual int EnableLocalVideo(bool enabled) = 0;
  virtual int EnableBeautyFace(bool enable, RtcEngineBeautyFaceOptions options) = 0;
  virtual int EnableVirtualBackground(bool enable, RtcEngineVirtualBackgroundOptions options) = 0;
  virtual int SetVideoEnhance(RtcEngineVideoEnhanceOptions options) = 0;
  virtual int SetVideoDenoise(RtcEngineVideoDenoiseOptions options) = 0;
  virtual int SetAudioDenoise(RtcEngineAudioDenoiseOptions options) = 0;
  virtual void SetVideoEncoderConfiguration(const RtcEngineVideoEncoderConfiguration& config) = 0;
  virtual void SetScreenShareEncoderConfiguration(const RtcEngineScreenShareEncoderConfiguration& config) = 0;

  virtual int SetViewTransform(const RtcEngineVideoCanvas& canvas, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int SetLocalViewConfig(const RtcEngineVideoCanvas& renderConfig, RtcEngineVideoTrack track) = 0;
  virtual int SetRemoteViewConfig(const RtcEngineVideoCanvas& renderConfig, const char* uid,
                                  RtcEngineVideoTrack track) = 0;
  virtual int UpdateViewConfig(const RtcEngineVideoCanvas& renderConfig, const char* uid,
                               RtcEngineVideoTrack track) = 0;
  virtual int AddLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) = 0;
  virtual int RemoveLocalVideoSink(RtcEngineVideoStreamSink* sink, RtcEngineVideoTrack track) = 0;
  virtual int AddRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int RemoveRemoteVideoSink(RtcEngineVideoStreamSink* sink, const char* uid, RtcEngineVideoTrack track) = 0;
  virtual int StartPreview() = 0;
  virtual int StopPreview() = 0;
  virtual int RegisterVideoFrameObserver(RtcEngineVideoFrameObserver* observer) = 0;
  // position: 1 capture, 2 remote, 4 pre-encode.
  virtual int EnableVideoFrameObserver(bool enabled, unsigned int position) = 0;

  virtual int SetAudioProfile(int audioProfile, int audioScene) = 0;
  virtual int EnableAudioVolumeIndication(int interval, int smooth, int reportVad) = 0;
  virtual int RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) = 0;
  virtual int EnableAudioFrameObserver(bool enabled, unsigned int position) = 0;
  virtual int EnableAudioFrameObserver(bool enabled, unsigned int position,
                                       const RtcEngineAudioFrameObserverConfig& config) = 0;
  // A JSON text of engine parameters.
  virtual int SetParameters(const char* params) = 0;
  virtual void EnableDetailedStreamObserver(bool enable) = 0;
  virtual int GetRemoteStreamRendererDetail(const char* uid, RtcEngineVideoTrack track,
                                            RtcEngineRendererDetail& detail) = 0;
  virtual int GetLocalStreamRendererDetail(int trackId, RtcEngineRendererDetail& detail) = 0;

  virtual int SetExternalAudioSource(bool enable, int sampleRate, int channels) = 0;
  virtual int PushExternalAudioFrame(RtcEngineAudioFrame* frame) = 0;
  virtual int SetExternalAudioRender(bool enable, int sampleRate, int channels) = 0;
  virtual int PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) = 0;
  virtual int EnableCustomAudioCapture(bool enable) = 0;
  virtual int PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) = 0;
  virtual int EnableCustomAudioRender(bool enable) = 0;
  // Fills the frame's buffer with playout audio.
  virtual int PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) = 0;
  // Signal volumes 0 to 200; the getters return the last value set.
  virtual int SetPlayoutSignalVolume(int volume) = 0;
  virtual int GetPlayoutSignalVolume() = 0;
  virtual int SetRecordingSignalVolume(int volume) = 0;
  virtual int GetRecordingSignalVolume() = 0;
  virtual int SetDeviceControlFlag(bool flag) = 0;
  virtual int SetRemoteUserPlayoutSignalVolume(const char* uid, int volume) = 0;
  virtual int EnableAudioDump(bool enable) = 0;

  virtual int SetExternalVideoSource(bool enable, RtcEngineVideoTrack track) = 0;
  virtual int PushExternalVideoFrame(RtcEngineVideoFrame* frame, RtcEngineVideoTrack track) = 0;

  // Recording is accepted and does nothing.
  virtual int StartRecord(RtcEngineRecordConfig recordOption, const char* filePath, const char* name) = 0;
  virtual int UpdateRecordLayout(const RtcEngineRecordRegionArray& layout) = 0;
  virtual int PauseRecord() = 0;
  virtual int ResumeRecord() = 0;
  virtual void StopRecord() = 0;

  virtual int SnapshotVideo(const char* userId, const RtcEngineVideoTrack& track, const char* filePath) = 0;
  // Sends the bytes with the media, `repeatCount` times.
  virtual int SendMediaExtensionMsg(unsigned char* message, unsigned int length, int repeatCount) = 0;

  virtual int JoinGroup(const String& groupId, const String& usrData) = 0;
  virtual int LeaveGroup(const String& groupId) = 0;
  virtual int DismissGroup(const String& groupId) = 0;
  virtual int MixAudioToGroup(bool mix, const String& groupId) = 0;
  virtual int SwitchSubscriptionToGroup(const String& groupId) = 0;
  // The audio group the local user is in; empty when none.
  virtual String GetCurrentGroupName() = 0;
  virtual int SetGroupName(const String& groupId, const String& name) = 0;

  // The hall (the users in no audio group) where the group calls take a
  // group id: SwitchSubscriptionToGroup, MixAudioToGroup.
  static constexpr const char* HallID = "@Hall@";

  // Builds an engine from the creation extras (a JSON text, may be null).
  // Null when no engine can be made, for example when 11 engines are alive.
  static RtcEngine* Create(const char* extras);
  // Releases the engine of an object Create returned (null is ignored). The
  // object itself stays valid and answers every later call with its fixed
  // value.
  static void Destroy(RtcEngine* instance);

  // Version text, for example "3.9.0"; lives as long as the process.
  static const char* GetSDKVersion();
  // Version text, "." and the source revision; the same pointer every call.
  static const char* GetSDKBuild();
  // 0 when the directory (with its missing parents) exists now and receives
  // the log files; 16974086 for a null path or one that cannot be created;
  // -1 while the log level is 6 (logging off).
  static int SetLogDirPath(const char* logDirPath);
  // Copies the log directory into `buffer` (`length` bytes, at least 1) and
  // returns 1 when it is set and shorter than `length`; otherwise writes an
  // empty text and returns 0.
  static int GetLogDirPath(char* buffer, int length);
  // Level 6 switches logging off and forgets the log directory.
  static void SetLogLevel(RtcEngineLogLevel level);
  // Description of an engine error code; "" (never null) for a code without
  // one. The text belongs to the library and lives as long as the process.
  static const char* GetErrorDescription(int code);
};

}  // namespace rtc
}  // namespace vela
