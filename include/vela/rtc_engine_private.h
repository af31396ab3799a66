// The engine's private interface: a second, integrator-facing interface of
// one engine. It addresses every track of a call by (user id, track id),
// publishes and subscribes tracks one by one, attaches integrator video sinks,
// drives the audio devices directly, shapes the next join, and reports its
// events to one RtcPrivateEventListener on the engine's callback thread
// "kiso-rtc-message-cb".
//
// Reach it with VRTC_GetRtcPrivateInterface; the engine owns it: never free
// it, and never keep the pointer past VRTC_DestroyEngine of its engine.
//
// Conventions: operations answer 0 for success and -1 when the object they
// need is missing or a lookup fails. A null or empty user id, or the local
// user's own id, names the local user; track id -1 names a mixed stream,
// whose stream id is then passed in place of the user id. Texts are copied
// into caller buffers of 32, 64 or 128 bytes, cut to fit and always ended
// with a NUL. Texts, arrays and records handed to the listener or to sinks
// are valid only during the call.
//
// The order of the virtual operations is part of the binary interface.
#pragma once

#include <stdint.h>

#include "rtc_engine.h"
#include "rtc_engine_defines.h"
#include "vela_rtc_export.h"

namespace vela {
namespace rtc {
namespace priv {

// ---------------------------------------------------------------------------
// Video frames for integrator sinks.

// Pixel format codes of PrivateVideoFrame and GetVideoFormatPreference.
enum PrivatePixelFormat : int32_t {
  kPrivatePixelI420 = 1,
  kPrivatePixelNV12 = 2,
  kPrivatePixelNV21 = 3,
  kPrivatePixelBGRA = 4,
  kPrivatePixelARGB = 5,
  kPrivatePixelRGBA = 6,
  kPrivatePixelABGR = 7,
};

// Reference-counted owner of a frame's pixel memory. A sink that keeps the
// pixels past OnFrame calls AddRef and later Release (on any thread).
class FrameDataHolder {
 public:
  virtual ~FrameDataHolder() {}
  virtual void AddRef() = 0;
  virtual void Release() = 0;
};

// One frame for VideoSink::OnFrame or OnSnapshotResult. Plane i starts at
// data + plane_offset[i] (offsets may be negative when the planes are
// separate allocations); planes a format lacks have offset and stride 0.
struct PrivateVideoFrame {
  int32_t format;  // PrivatePixelFormat
  int32_t width;
  int32_t height;
  int32_t plane_count;
  int64_t plane_offset[3];
  int32_t plane_stride[3];
  int32_t reserved0;
  uint8_t* data;
  int32_t reserved1;
  int32_t rotation;        // first value of the source frame
  bool reserved_flag;      // false
  bool extra_flag;         // flag of the source frame
  int32_t extra_value;     // second value of the source frame
  int64_t timestamp_us;    // time of the source frame
  FrameDataHolder* holder;
};

// An integrator's video sink. OnFrame runs on the thread that delivers the
// track's frames, never on the callback thread.
class VideoSink {
 public:
  virtual ~VideoSink() {}
  virtual void OnFrame(const PrivateVideoFrame* frame) = 0;
  // A PrivatePixelFormat code; any other value gets no frames.
  virtual int32_t GetVideoFormatPreference() = 0;
};

// ---------------------------------------------------------------------------
// Records of the operations.

// One media-service event.
struct MvxEventInfo {
  const char* name;
  int32_t level;
  int32_t code;
  const char* message;
  const char* attributes;  // JSON object
};

struct IceServerEntry {
  const char* const* urls;
  int32_t url_count;
  const char* username;
  const char* password;
};

// Parameters of the next conference client. Without server entries (null or
// count below 1) only the modes and the flag are taken.
struct ConferenceClientParams {
  const IceServerEntry* servers;
  int32_t server_count;
  int32_t first_mode;
  int32_t second_mode;
  bool flag;
  const char* first_text;
  const char* second_text;
  uint16_t number;
  const char* third_text;
  const char* fourth_text;
};

struct VideoTrackPublishOptions {
  uint32_t publish_timeout_ms;  // replaces the track's default of 120000
  uint64_t max_bitrate;         // 0 keeps the track's first encoding's
  bool publish_flag;
  bool reserved;
};

struct VideoTrackScreenSource {
  int32_t kind;  // 0 a whole screen, otherwise a window
  uint64_t source_id;
};

struct VideoTrackSubscribeOptions {
  int32_t first;
  int32_t stream_type;  // 1..4
  int32_t third;
  int32_t fourth;
};

struct McuSubscribeQuality {
  int32_t quality_level;       // 1..4
  int32_t key_frame_interval;  // 0 leaves it out
};

struct McuStreamSubscribeConfig {
  bool flag;
  int32_t quality_level;
  int32_t key_frame_interval;
  int32_t option_value;
};

struct McuStreamViewConfig {
  void* view;
  uint32_t background_color;  // 0xRRGGBB
  int32_t render_mode;        // RtcEngineRenderMode 0..3
  int32_t mirror_mode;        // 1 mirrored
  int32_t reserved0;
  int32_t rotation;
  int32_t reserved1[4];
  bool detach;  // true detaches the view
};

struct SnapshotFormat {
  int32_t pixel_format;  // PrivatePixelFormat
  bool flag;
};

struct VirtualBackgroundOptions {
  const void* first;
  const void* second;
};

// A task for RunOnDispatcherThread: run(user_data) on the callback thread,
// then release(user_data) when set.
struct DispatcherClosure {
  void* user_data;
  void (*run)(void* user_data);
  void (*release)(void* user_data);
};

// The engine utilities' load figures: CPU usage in percent (process, system),
// the configured CPU high threshold, process and system memory in bytes, and
// in performance_level the last figure of the utilities' record, the
// device's total memory in bytes, which nothing supplies on Linux (0): the
// device has no single performance level, each video feature gets its own
// from the device performance section and the processor's instruction
// sets. All 0 without a factory.
struct PerformanceInfo {
  double process_cpu_usage;
  double system_cpu_usage;
  double third_measurement;
  uint64_t first_memory;
  uint64_t second_memory;
  intptr_t performance_level;
};

struct HardwareInfoView {
  const char* device_texts[3];
  int32_t device_number;
  const char* further_texts[4];
  int32_t cpu_first;
  int32_t cpu_second;
  int64_t cpu_third;
  int32_t cpu_fourth;
  const char* cpu_texts[3];
  int32_t final_number;
};

typedef void (*HardwareInfoCallback)(void* user_data, const HardwareInfoView* view);
// Called per video capture device until it returns false.
typedef bool (*VideoDeviceCallback)(void* user_data, const char* first, const char* second, int32_t number);
// Called per attribute until it returns false.
typedef bool (*AttributeVisitor)(void* user_data, const char* name, const char* value);

// ---------------------------------------------------------------------------
// Objects handed out by the interface.

// PCM source of the integrator for capture or playout; from
// ADM_CreateExternalAudioSource until Release.
class ExternalAudioSourceHandle {
 public:
  // Interleaved 16-bit samples: 0 taken, -2 no room, -1 refused.
  virtual int32_t PushAudioFrame(const int16_t* data, int32_t samples_per_channel, int32_t ignored,
                                 int32_t channels, int32_t sample_rate_hz, uint16_t timestamp) = 0;
  virtual bool WouldOverflow(int32_t frames) = 0;
  virtual void Release() = 0;

 protected:
  virtual ~ExternalAudioSourceHandle() {}
};

// The engine's screen source for video track 2; owned by the engine.
class ScreenSourceControl {
 public:
  virtual void Reserved0() = 0;
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual int32_t SetFirstFlag(bool flag) = 0;
  virtual int32_t SetSecondFlag(bool flag) = 0;
  virtual int32_t Reserved3() = 0;
  virtual int32_t Reserved4() = 0;
  virtual int32_t SetScreenSource(int32_t kind, uint64_t source_id) = 0;
  virtual int32_t Reserved5() = 0;
  virtual int32_t Reserved6() = 0;
  virtual int32_t Reserved7() = 0;
  virtual int32_t Reserved8() = 0;
  virtual int32_t Reserved9() = 0;
  virtual int32_t Reserved10() = 0;
  virtual int32_t Reserved11() = 0;
  virtual int32_t Reserved12() = 0;
  virtual int32_t Reserved13() = 0;
  virtual int32_t Reserved14() = 0;
  virtual int32_t Reserved15() = 0;

 protected:
  virtual ~ScreenSourceControl() {}
};

// ---------------------------------------------------------------------------
// The integrator's listener. Every operation runs on "kiso-rtc-message-cb"
// with the interface's listener lock held; it may call the interface,
// SetPrivateEventListener included. The engine never deletes it.
class RtcPrivateEventListener {
 public:
  virtual void OnMcuStreamAdded(const char* /*stream_id*/, bool /*has_audio*/, bool /*has_video*/) {}
  virtual void OnMcuStreamRemoved(const char* /*stream_id*/) {}
  virtual void OnGetParticipantsAndStreams(int32_t /*request_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnAudioTrackPublishResult(int32_t /*code*/, const char* /*message*/) {}
  virtual void OnAudioTrackUnPublishResult(int32_t /*code*/, const char* /*message*/) {}
  virtual void OnVideoTrackPublishResult(int32_t /*track_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnVideoTrackUnPublishResult(int32_t /*track_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnAudioTrackSubscribeResult(const char* /*user_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnAudioTrackUnSubscribeResult(const char* /*user_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnVideoTrackSubscribeResult(const char* /*user_id*/, int32_t /*track_id*/, int32_t /*code*/,
                                           const char* /*message*/) {}
  virtual void OnVideoTrackUnSubscribeResult(const char* /*user_id*/, int32_t /*track_id*/, int32_t /*code*/,
                                             const char* /*message*/) {}
  virtual void OnMcuStreamSubscribeResult(const char* /*stream_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnMcuStreamUnSubscribeResult(const char* /*stream_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnSnapshotResult(int32_t /*request_id*/, const PrivateVideoFrame* /*frame*/) {}
  virtual void OnSnapshotFailure(int32_t /*request_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnMcuStreamAudioMuted(const char* /*stream_id*/, bool /*muted*/) {}
  virtual void OnMcuStreamVideoMuted(const char* /*stream_id*/, bool /*muted*/) {}
  virtual void OnMcuFirstAudioPacketReceived(const char* /*stream_id*/, int32_t /*zero*/) {}
  virtual void OnMcuFirstVideoPacketReceived(const char* /*stream_id*/, int32_t /*zero*/) {}
  virtual void OnMcuFirstRtpVideoFrameReceived(const char* /*stream_id*/, int32_t /*zero*/) {}
  virtual void OnMcuFirstVideoFrameRendered(const char* /*stream_id*/, int32_t /*width*/, int32_t /*height*/,
                                            void* /*view*/, int32_t /*zero*/) {}
  virtual void OnMcuRenderBlockChanged(const char* /*stream_id*/, void* /*view*/, bool /*blocked*/) {}
  // Both arrays are null when count is 0.
  virtual void OnActiveAudioInputUsers(const char* /*stream_id*/, const char* const* /*participant_ids*/,
                                       const char* const* /*user_ids*/, int32_t /*count*/) {}
  virtual void OnActiveAudioInputStreams(const char* /*stream_id*/, const char* const* /*input_stream_ids*/,
                                         int32_t /*count*/) {}
  virtual void OnVadSpeakerParticipant(const char* /*participant_id*/) {}
  virtual void OnVadSpeakerSsrc(uint32_t /*ssrc*/) {}
  virtual void OnLocalVideoRenderBlockChanged(int32_t /*track_id*/, void* /*view*/, bool /*blocked*/) {}
  virtual void OnRemoteVideoRenderBlockChanged(const char* /*user_id*/, int32_t /*track_id*/, void* /*view*/,
                                               bool /*blocked*/) {}
  virtual void OnMvxEvent(const MvxEventInfo* /*event*/) {}
  virtual void OnLeaveChannelWrongState() {}
  virtual void OnAudioDefaultDeviceChanged(int32_t /*device_type*/, const char* /*device_id*/) {}
  virtual void OnAudioDeviceException(int32_t /*device_type*/, const char* /*device_id*/, const char* /*message*/) {}
  virtual void OnAudioMicMute(bool /*mute*/) {}
  virtual void OnAudioMicVol(int32_t /*volume*/) {}
  virtual void OnAudioSpeakerMute(bool /*mute*/) {}
  virtual void OnAudioSpeakerVol(int32_t /*volume*/) {}
  virtual void OnAudioLoopbackMute(bool /*mute*/) {}
  virtual void OnAudioLoopbackVol(int32_t /*volume*/) {}
  virtual void OnAudioPlayEnded(int32_t /*play_id*/) {}
  virtual void OnReservedEvent() {}
  // kind is always 2 (video); state 0 or 1.
  virtual void OnVideoDeviceStateChanged(int32_t /*kind*/, const char* /*device_id*/, int32_t /*state*/) {}
  virtual void OnVideoDeviceException(int32_t /*kind*/, const char* /*first*/, const char* /*second*/) {}
  virtual void OnVideoDeviceEventTracking(const char* /*module*/, int32_t /*code*/, const char* /*event*/,
                                          const char* /*value*/) {}
  virtual void OnInviteRemoteControlSuccess(int32_t /*request_id*/, const char* /*result*/) {}
  virtual void OnInviteRemoteControlFailure(int32_t /*request_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnRequestRemoteControlSuccess(int32_t /*request_id*/, const char* /*result*/) {}
  virtual void OnRequestRemoteControlFailure(int32_t /*request_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnAcceptRemoteControlSuccess(int32_t /*request_id*/, const char* /*result*/) {}
  virtual void OnAcceptRemoteControlFailure(int32_t /*request_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnRemoteControlStarted(const char* /*controlled_user_id*/, const char* /*controlling_user_id*/) {}
  virtual void OnRemoteControlStopped() {}
  virtual void OnRemoteControlLocalCandidateUpdated(const char* /*candidate*/) {}
  virtual void OnElevateRemoteControlPrivilegeSuccess(int32_t /*request_id*/) {}
  virtual void OnElevateRemoteControlPrivilegeFailure(int32_t /*request_id*/, int32_t /*code*/,
                                                      const char* /*message*/) {}
  virtual void OnChannelBroadcastMessage(const char* /*participant_id*/, const uint8_t* /*data*/,
                                         int64_t /*length*/) {}
  virtual void OnReservedRemoteControlSuccess(int32_t /*request_id*/) {}
  virtual void OnReservedRemoteControlFailure(int32_t /*request_id*/, int32_t /*code*/, const char* /*message*/) {}
  virtual void OnMouseCursorStarted(const char* /*user_id*/) {}
  virtual void OnMouseCursorStopped(const char* /*user_id*/) {}

 protected:
  // Not deleted through this interface: the integrator owns the object.
  ~RtcPrivateEventListener() {}
};

// ---------------------------------------------------------------------------
// The private interface of one engine.
class RtcPrivateInterface {
 public:
  // Registers the listener (null clears it) and so enables the interface;
  // a listener also switches the audio device changes to the caller's
  // thread. From another thread it returns after a listener call in
  // progress ended; from inside a listener call it returns at once.
  virtual void SetPrivateEventListener(RtcPrivateEventListener* listener) = 0;

  virtual int32_t GetUserParticipantId(const char* user_id, char* participant_id /*32*/) = 0;
  virtual int32_t GetRemoteAudioTrackStreamId(const char* user_id, int32_t track_id, char* stream_id /*64*/) = 0;
  virtual int32_t GetAudioTrackSessionId(const char* user_id, int32_t track_id, char* session_id /*32*/) = 0;
  virtual int32_t GetVideoTrackStreamId(const char* user_id, int32_t track_id, char* stream_id /*64*/) = 0;
  virtual int32_t GetVideoTrackSessionId(const char* user_id, int32_t track_id, char* session_id /*32*/) = 0;
  virtual int32_t GetUserParticipantInfo(const char* user_id, char* participant_id /*32*/,
                                         char* display_name /*128*/) = 0;

  // Carried by the next join's scheduling request; reset by a leave.
  virtual void SetRoleInfo(const char* role_info) = 0;

  virtual int32_t GetParticipantsAndStreams(const char* const* user_ids, int32_t count, int32_t request_id) = 0;
  virtual int32_t NotifyParticipantsLeft(const char* const* user_ids, int32_t count) = 0;
  virtual void UpdateGraySwitchConfig(const char* key, bool enable) = 0;

  // For the next conference client; reset by a leave.
  virtual void SetConferenceClientParams(const ConferenceClientParams* params) = 0;
  // JSON merged over the engine's settings at the next join while a
  // listener is registered; null clears it.
  virtual void SetPrivateConfig(const char* config_json) = 0;

  virtual void ClearRenderContent(const char* user_id, int32_t track_id, void* view) = 0;
  virtual void SetWatermark(const char* user_id, int32_t track_id, void* view, const uint8_t* rgba, int32_t width,
                            int32_t height) = 0;
  virtual int32_t PublishLocalAudioStreamWithOptions(int32_t ignored, const VideoTrackPublishOptions* options) = 0;
  virtual int32_t UnpublishLocalAudioStream() = 0;

  virtual int32_t PublishVideoTrack(int32_t track_id, const VideoTrackPublishOptions* options) = 0;
  virtual int32_t UnPublishVideoTrack(int32_t track_id) = 0;

  virtual int32_t SetVideoRuntimeMaxBitrate(int32_t track_id, int32_t bitrate) = 0;
  virtual int32_t ReservedTrackOperation() = 0;
  virtual int32_t SetVideoTrackEnabled(int32_t track_id, bool enabled) = 0;
  virtual int32_t PauseVideoTrackCapture(int32_t track_id, int32_t option) = 0;
  virtual int32_t ResumeVideoTrackCapture(int32_t track_id) = 0;

  virtual int32_t SetVideoTrackCamera(int32_t track_id, const char* camera_device_id) = 0;
  virtual int32_t SetVideoTrackScreen(int32_t track_id, const VideoTrackScreenSource* source) = 0;

  virtual int32_t StartPreview(int32_t track_id) = 0;
  virtual int32_t StopPreview(int32_t track_id) = 0;
  virtual int32_t StartCapture(int32_t track_id) = 0;
  virtual int32_t StopCapture(int32_t track_id) = 0;
  virtual bool IsCapturing(int32_t track_id) = 0;

  virtual void AddLocalAudioTrackAttribute(int32_t track_id, const char* name, const char* value) = 0;
  virtual void RemoveLocalAudioTrackAttribute(int32_t track_id, const char* name) = 0;
  virtual void AddLocalVideoTrackAttribute(int32_t track_id, const char* name, const char* value) = 0;
  virtual void RemoveLocalVideoTrackAttribute(int32_t track_id, const char* name) = 0;
  virtual void GetRemoteAudioTrackAttributes(const char* user_id, int32_t track_id, AttributeVisitor visitor,
                                             void* user_data) = 0;
  virtual void GetVideoTrackAttributes(const char* user_id, int32_t track_id, AttributeVisitor visitor,
                                       void* user_data) = 0;

  // track: 1 camera, 2 screen share.
  virtual int32_t SubscribeVideoTrack(const char* user_id, int32_t track, const VideoTrackSubscribeOptions* options) = 0;
  virtual int32_t UnSubscribeVideoTrack(const char* user_id, int32_t track) = 0;

  virtual int32_t SubscribeMcuStreamAudio(const char* stream_id, const McuStreamSubscribeConfig* config) = 0;
  virtual int32_t UnSubscribeMcuStream(const char* stream_id) = 0;
  virtual int32_t SubscribeMcuStreamVideo(const char* stream_id, const McuStreamSubscribeConfig* config) = 0;
  virtual int32_t StopMcuStream(const char* stream_id) = 0;

  virtual int32_t UpdateMcuStreamSubscription(const char* stream_id, const McuSubscribeQuality* quality) = 0;
  virtual int32_t MuteRemoteAudioTrack(const char* user_id, int32_t track_id, bool mute) = 0;
  virtual int32_t MuteRemoteVideoTrack(const char* user_id, int32_t track_id, bool mute) = 0;

  virtual int32_t SetMcuStreamViewConfig(const char* stream_id, const McuStreamViewConfig* config) = 0;

  virtual int32_t AddLocalVideoTrackSink(int32_t track_id, VideoSink* sink) = 0;
  virtual int32_t RemoveLocalVideoTrackSink(int32_t track_id, VideoSink* sink) = 0;
  virtual int32_t AddRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) = 0;
  virtual int32_t RemoveRemoteVideoTrackSink(const char* user_id, int32_t track_id, VideoSink* sink) = 0;
  virtual int32_t AddMcuStreamSink(const char* stream_id, VideoSink* sink) = 0;
  virtual int32_t RemoveMcuStreamSink(const char* stream_id, VideoSink* sink) = 0;
  virtual int32_t SnapshotVideoTrack(const char* user_id, int32_t track_id, SnapshotFormat format,
                                     int32_t request_id) = 0;
  virtual int32_t SnapshotMcuStream(const char* stream_id, SnapshotFormat format, int32_t request_id) = 0;

  virtual int32_t SetRemoteAudioTrackVolume(const char* user_id, int32_t track_id, float gain) = 0;
  virtual int32_t ReservedStreamOperation() = 0;
  // Width in the low 32 bits, height in the high 32 bits.
  virtual int32_t GetVideoTrackResolution(const char* user_id, int32_t track_id, uint64_t* resolution) = 0;

  // Audio devices. Device id buffers hold 128 bytes. Changes run on the
  // caller's thread while a listener is registered.
  virtual int32_t ADM_GetCurrentPlayoutDevice(char* device_id) = 0;
  virtual int32_t ADM_SetCurrentPlayoutDevice(const char* device_id) = 0;
  virtual int32_t ADM_GetCurSpeakerLevel() = 0;
  virtual int32_t ADM_SetDefaultPlayoutDevice() = 0;
  virtual int32_t ADM_GetDefaultPlayoutDevice(char* device_id) = 0;
  virtual bool ADM_IsDefaultPlayoutDevice() = 0;
  virtual int32_t ADM_ResetPlayoutDevice() = 0;
  virtual int32_t ADM_SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t ADM_SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t ADM_GetCurrentRecordingDevice(char* device_id) = 0;
  virtual int32_t ADM_SetCurrentRecordingDevice(const char* device_id) = 0;
  virtual int32_t ADM_GetCurMicLevel() = 0;
  virtual int32_t ADM_SetDefaultRecordingDevice() = 0;
  virtual int32_t ADM_GetDefaultRecordingDevice(char* device_id) = 0;
  virtual bool ADM_IsDefaultRecordingDevice() = 0;
  virtual int32_t ADM_ResetRecordingDevice() = 0;
  virtual int32_t ADM_MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t ADM_MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t ADM_SetPlayoutDevicePan(int32_t pan) = 0;
  virtual int32_t ADM_StartPlayingAudioFile(const char* path, int32_t file_format, int32_t channels,
                                            int32_t sample_rate_hz, float volume_scale) = 0;
  virtual int32_t ADM_StopPlayingAudioFile(int32_t play_id) = 0;
  virtual int32_t ADM_PlayTone(int32_t tone_type) = 0;
  virtual int32_t ADM_SetSystemRecordingDeviceVolume(int32_t volume) = 0;
  virtual int32_t ADM_GetSystemRecordingDeviceVolume(int32_t* volume) = 0;
  virtual int32_t ADM_SetSystemPlayoutDeviceVolume(int32_t volume) = 0;
  virtual int32_t ADM_GetSystemPlayoutDeviceVolume(int32_t* volume) = 0;
  virtual int32_t ADM_LoopbackDeviceVolumeIsAvailable(bool* available) = 0;
  virtual int32_t ADM_GetSystemLoopbackDeviceVolume(int32_t* percent) = 0;
  virtual int32_t ADM_SetSystemLoopbackDeviceVolume(uint32_t percent) = 0;
  virtual int32_t ADM_SetLoopbackDataScale(int32_t scale) = 0;
  virtual int32_t ADM_SetLoopbackDeviceMute(bool mute) = 0;
  virtual bool ADM_LoopbackDeviceMute() = 0;
  virtual int32_t ADM_AlterAudioLayer(int32_t audio_layer) = 0;
  virtual int32_t ADM_ActiveAudioLayer(int32_t* audio_layer) = 0;
  virtual bool ADM_RecordingPermission() = 0;
  virtual int32_t ADM_StereoPlayoutIsAvailable(bool* available) = 0;
  virtual int32_t ADM_SetStereoPlayout(bool enable) = 0;
  virtual int32_t ADM_StereoPlayout(bool* enabled) = 0;
  virtual int32_t ADM_StereoRecordingIsAvailable(bool* available) = 0;
  virtual int32_t ADM_SetStereoRecording(bool enable) = 0;
  virtual int32_t ADM_StereoRecording(bool* enabled) = 0;
  virtual int32_t ADM_PlayoutDelay(uint16_t* delay_ms) = 0;
  virtual bool ADM_BuiltInAECIsAvailable() = 0;
  virtual bool ADM_BuiltInAGCIsAvailable() = 0;
  virtual bool ADM_BuiltInNSIsAvailable() = 0;
  virtual int32_t ADM_EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t ADM_EnableBuiltInAGC(bool enable) = 0;
  virtual int32_t ADM_EnableBuiltInNS(bool enable) = 0;
  virtual int32_t ADM_EnableHardwareAec(bool enable) = 0;
  virtual int32_t ADM_SetBuiltInAudioProcessingConfig(int32_t config) = 0;
  virtual int32_t ADM_StartRecording() = 0;
  virtual int32_t ADM_StopRecording() = 0;
  virtual bool ADM_Recording() = 0;
  virtual int32_t ADM_StartPlayout() = 0;
  virtual int32_t ADM_StopPlayout() = 0;
  virtual bool ADM_Playing() = 0;
  virtual ExternalAudioSourceHandle* ADM_CreateExternalAudioSource(int32_t sample_rate_hz) = 0;
  virtual int32_t ADM_AddExternalAudioSource(ExternalAudioSourceHandle* handle) = 0;
  virtual int32_t ADM_RemoveExternalAudioSource(ExternalAudioSourceHandle* handle) = 0;
  virtual int32_t ADM_AddExternalAudioRenderSource(ExternalAudioSourceHandle* handle) = 0;
  virtual int32_t ADM_RemoveExternalAudioRenderSource(ExternalAudioSourceHandle* handle) = 0;
  virtual int32_t ADM_StartExternalSourceAudioCapture() = 0;
  virtual int32_t ADM_StopExternalSourceAudioCapture() = 0;
  virtual int32_t ADM_StartRecordingDeviceTest() = 0;
  virtual int32_t ADM_StopRecordingDeviceTest() = 0;

  virtual void EnumerateVideoDevices(VideoDeviceCallback callback, void* user_data) = 0;

  // Audio processing.
  virtual void UpdateAudioProcessingConfig(const char* config) = 0;
  virtual void SetAudioProcessingParameter(const char* key, bool value) = 0;
  // Sets the keyed switch to whether value is not null.
  virtual void SetAudioProcessingParameterPresent(const char* key, const void* value) = 0;
  virtual void EnableLighting(bool enable, const char* path) = 0;
  virtual void EnableNoiseSuppression(bool enable) = 0;
  virtual void EnableAutoGainControl(bool enable) = 0;
  virtual void EnableEchoCancellation(bool enable) = 0;
  virtual void EnableHowling(bool enable) = 0;
  virtual void EnableEhanceNoiseSuppression(bool enable) = 0;
  virtual void EnableMusicMode(bool enable) = 0;
  virtual void EnableMusicDetection(bool enable) = 0;
  virtual void EnableVadReport(bool enable) = 0;
  virtual void EnableRenderIntelligibility(bool enable) = 0;
  virtual void EnableAudioOption9(bool enable) = 0;
  virtual void EnableAudioOption10(bool enable) = 0;
  virtual void EnableMicVolAdjust(bool enable) = 0;
  virtual void EnableBeamforming(bool enable) = 0;
  virtual bool QueryAudioProcessingState() = 0;

  // Video processing of local video tracks.
  virtual int32_t EnableBeautyFace(int32_t track_id, bool enable, const void* options) = 0;
  virtual int32_t EnableVideoEnhance(int32_t track_id, bool enable, const void* options) = 0;
  virtual int32_t SetVideoDenoise(int32_t track_id, bool enable) = 0;
  virtual int32_t EnableVideoAutoFraming(int32_t track_id, bool enable, const void* value) = 0;
  virtual int32_t EnableVirtualBackground(int32_t track_id, bool enable, const VirtualBackgroundOptions* options) = 0;
  virtual int32_t GetVideoProcessPerformance(int32_t track_id, int32_t type) = 0;

  // Remote control, between participants named by user id.
  virtual int32_t InviteRemoteControl(int32_t request_id, const char* user_id) = 0;
  virtual int32_t RequestRemoteControl(int32_t request_id, const char* user_id) = 0;
  virtual int32_t AcceptRemoteControl(int32_t request_id, const char* user_id, const char* text) = 0;
  virtual int32_t RejectRemoteControl(const char* user_id) = 0;
  virtual int32_t CancelRemoteControl(const char* user_id) = 0;
  virtual int32_t HandleInviteRemoteControlResponse(const char* user_id, int32_t response, const char* text) = 0;
  virtual int32_t HandleRequestRemoteControlResponse(const char* user_id, int32_t response, const char* text) = 0;
  virtual int32_t HandleRemoteControlCandidate(const char* user_id, const char* candidate) = 0;
  virtual int32_t UpdateRemoteControllerView(const char* user_id, void* view) = 0;
  virtual int32_t ElevateRemoteControlPrivilege(int32_t request_id, bool elevate) = 0;
  virtual int32_t HandleChannelBroadcastMessage(const char* user_id, const char* message, const void* first,
                                                const void* second) = 0;
  virtual int32_t ReservedRemoteControlRequest(int32_t request_id) = 0;
  virtual int32_t ReservedRemoteControlCall(const void* first, const void* second) = 0;

  // Utilities of the engine's factory.
  virtual int32_t QueryUtilityValue(int32_t value) = 0;
  virtual int32_t QueryUtilityState() = 0;
  virtual int32_t SetUtilityValue(int32_t value) = 0;
  // Calls callback once, on the caller's thread.
  virtual int32_t GetHardwareInfo(HardwareInfoCallback callback, void* user_data) = 0;
  virtual PerformanceInfo GetPerformanceInfos() = 0;

  // Owned by the engine; the same object on every call.
  virtual ScreenSourceControl* GetScreenSourceControl() = 0;

  // Posts closure->run to the callback thread: 1 posted (the closure's
  // fields are taken and nulled), 0 not. Release runs once, after the run
  // or when the task is dropped; at once when the callback thread stopped.
  // A null run, or no callback thread, leaves the closure untouched.
  virtual int32_t RunOnDispatcherThread(DispatcherClosure* closure) = 0;

 protected:
  // Last in the operation order; the engine owns the object.
  virtual ~RtcPrivateInterface() {}
};

// The first frame of a video file, filled by UTIL_GetFirstFrameOfVideo.
struct FirstFrameBuffer {
  uint8_t data[1048576];
  int32_t size;
};

}  // namespace priv
}  // namespace rtc
}  // namespace vela

// ---------------------------------------------------------------------------
// Flat functions for integrators. The VRTC_ engine functions are the
// RtcEngine statics of the same name.
extern "C" {

VELA_RTC_API vela::rtc::RtcEngine* VRTC_CreateEngine(const char* extras);
VELA_RTC_API void VRTC_DestroyEngine(vela::rtc::RtcEngine* engine);
VELA_RTC_API const char* VRTC_GetSDKVersion();
VELA_RTC_API const char* VRTC_GetSDKBuild();
VELA_RTC_API int VRTC_SetLogDirPath(const char* log_dir_path);
VELA_RTC_API int VRTC_GetLogDirPath(char* buffer, int32_t length);
VELA_RTC_API void VRTC_SetLogLevel(vela::rtc::RtcEngineLogLevel level);
VELA_RTC_API const char* VRTC_GetErrorDescription(int32_t code);
// The engine's private interface; null for null or an engine already
// released. Valid until VRTC_DestroyEngine.
VELA_RTC_API vela::rtc::priv::RtcPrivateInterface* VRTC_GetRtcPrivateInterface(vela::rtc::RtcEngine* engine);
// One line of the engine's log: level 5 error, 4 warning, 6 nothing, any
// other information, each while the log's minimum severity admits it.
VELA_RTC_API void VRTC_WriteLog(const char* message, const void* ignored, int32_t level);

// libyuv's functions of the same name, with the checks of the Rtc* image
// helpers (rtc_image_helpers.h): 0 done, -1 refused.
VELA_RTC_API int UTIL_ARGBToNV12(const uint8_t* src_argb, int src_stride_argb, uint8_t* dst_y, int dst_stride_y,
                                 uint8_t* dst_uv, int dst_stride_uv, int width, int height);
VELA_RTC_API int UTIL_I420ToNV21(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                                 const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
                                 uint8_t* dst_vu, int dst_stride_vu, int width, int height);
VELA_RTC_API int UTIL_I420Rotate(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                                 const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
                                 uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                                 int height, int mode);
VELA_RTC_API int UTIL_I420Copy(const uint8_t* src_y, int src_stride_y, const uint8_t* src_u, int src_stride_u,
                               const uint8_t* src_v, int src_stride_v, uint8_t* dst_y, int dst_stride_y,
                               uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v, int dst_stride_v, int width,
                               int height);
// 0 and the frame's bytes and size when a first frame was decoded; -1 with
// the buffer untouched otherwise (always on Linux).
VELA_RTC_API int32_t UTIL_GetFirstFrameOfVideo(const char* path, vela::rtc::priv::FirstFrameBuffer* buffer);

}  // extern "C"
