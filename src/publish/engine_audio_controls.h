// EngineAudioControls: the engine's control of local audio. Recording and
// playout wishes (through the engine's audio device manager), the audio
// profile and scene, noise suppression, the software signal volumes, the
// recorded-data mute, audio dumps and the JSON parameter call, the publish
// switches of the local audio, camera and screen tracks (through the video
// features' track units), and the audio notifications for the application
// (first packet sent or received, audio device errors, file mixing states).
//
// The audio objects of the SDK factory (audio engine, processing
// configuration, audio data observer, customized audio device) are made by
// Init and released by Release while the factory still exists.
//
// Audio options: the profile, scene and denoise calls write the SDK's audio
// options through the dependency factory's processing control, one
// read-modify-write per call: stereo switches the processing module's
// multi-channel capture and render; the voice-processing switches are gain
// control and the high-pass filter; noise suppression has an on/off flag, a
// level (0 low .. 3 very high) and a variant (1 raises the level one step).
//
// Audio dumps go to a folder of their own, "audio_dump" under the log root
// (beside the session folders, never inside the session folder the log
// directory query answers, which is zipped and uploaded with the logs).
//
// Threads: every operation may be called from any thread (API calls on the
// caller's, notifications on their source's). The started flags and volumes
// are atomic; the SDK objects are guarded by one lock held for each call
// into them, so Release never frees an object another call is using.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "include/vela/rtc_engine_defines.h"
#include "media_engine/stats/stats_registry_interface.h"

namespace zuv::base {
class AudioDataObserver;
class AudioEngine;
class AudioProcessingConfig;
class CustomizedAudioDeviceImpl;
class ZuvFactory;
}  // namespace zuv::base

namespace vela::rtc {

class EnginePublishHost;

class EngineAudioControls {
 public:
  // Results.
  static constexpr int kOk = 0;
  static constexpr int kRefused = -1;

  // Statistics item code of the first packet of a received audio stream.
  static constexpr int32_t kFirstAudioPacketReceivedCode = 18002;
  // Deepest JSON nesting SetParameters and the statistics payloads accept.
  static constexpr int kMaxJsonDepth = 64;
  // Folder of the audio dumps under the log root, and the prefix of the log
  // manager's session folders.
  static constexpr char kAudioDumpFolder[] = "audio_dump";
  static constexpr char kSessionFolderPrefix[] = "velartc_";

  // One row of the profile table; profiles outside 0..4 take the last row.
  struct AudioProfile {
    int channels;
    int sample_rate;
    int max_bitrate_bps;
    bool stereo;
  };
  static AudioProfile ProfileFor(int profile);

  explicit EngineAudioControls(std::shared_ptr<EnginePublishHost> host);
  ~EngineAudioControls();
  EngineAudioControls(const EngineAudioControls&) = delete;
  EngineAudioControls& operator=(const EngineAudioControls&) = delete;

  // Construction steps once the SDK factory exists: the customized audio
  // device, stereo recording and playout off, the audio engine, the
  // processing configuration and the audio data observer (each made once).
  void Init();
  // Releases the SDK objects through the factory that made them.
  void Release();

  // ---- Recording and playout (the wish; the device manager does the work) ----
  void StartAudioRecording();
  void StopAudioRecording();
  void StartAudioPlayout();
  void StopAudioPlayout();
  // After a system call: repeats the start while it is wished.
  void MaybeNeedRestartAudioRecording();
  void MaybeNeedRestartAudioPlayout();
  bool recording_started() const { return recording_started_.load(); }
  bool playout_started() const { return playout_started_.load(); }
  // Custom capture and render replace the devices; the external renderer
  // keeps the playout device running.
  void SetCustomAudioFlags(bool capture, bool render, bool external_render);
  void SetCustomCaptureFlag(bool enable) { custom_capture_.store(enable); }
  void SetCustomRenderFlag(bool enable) { custom_render_.store(enable); }
  void SetExternalRenderFlag(bool enable) { external_render_.store(enable); }
  bool custom_capture() const { return custom_capture_.load(); }
  bool custom_render() const { return custom_render_.load(); }
  bool external_render() const { return external_render_.load(); }

  // ---- Audio settings --------------------------------------------------------
  // 0.
  int SetAudioProfile(int audio_profile, int audio_scene);
  // Mode 0 off, 1 on, 2 on with the stronger variant; -1 for other modes.
  int SetAudioDenoise(RtcEngineAudioDenoiseOptions options);
  // 0..200 (100 unchanged): the audio engine's result; -1 out of range or
  // without an audio engine (the stored value then stays).
  int SetPlayoutSignalVolume(int volume);
  int GetPlayoutSignalVolume() const { return playout_signal_volume_.load(); }
  int SetRecordingSignalVolume(int volume);
  int GetRecordingSignalVolume() const { return recording_signal_volume_.load(); }
  // 0.
  int MuteRecordingData(bool mute);
  // -1 when enabling and the dump folder cannot be had; disabling always
  // switches the dump off.
  int EnableAudioDump(bool enable);
  // Keys "default_audio_route_config", "audio_dump_config",
  // "video_dump_config" (a member of the wrong type counts as absent). -1 for
  // a null or empty text, unparsable or too deeply nested JSON, and an audio
  // dump that cannot get its folder (later keys are then not applied).
  int SetParameters(const char* params);
  int audio_scene() const { return audio_scene_.load(); }

  // ---- Publish switches (the wish; the track units publish) -----------------
  int PublishLocalAudioStream(bool enable);
  bool IsLocalAudioStreamPublished();
  int PublishLocalVideoStream(bool enable);
  bool IsLocalVideoStreamPublished();
  bool IsScreenSharePublished();

  // ---- Notifications for the application -----------------------------------
  void OnFirstAudioPacketSend(int source_type);
  void OnFirstAudioPacketReceived(const std::string& uid, const std::string& stream_id, int source_type);
  // A first-packet item (code 18002): its payload is a JSON object whose
  // string "uid" names the sender. Anything else reports nothing.
  void HandleAudioRecvStreamFirstPacketEvent(const vela::media::StatsItem& item);
  void OnAudioDeviceError(int code, const std::string& message);
  void OnAudioMixingStateChanged(const RtcEngineAudioMixingStatusConfig& status);

  // ---- SDK objects (null before Init and after Release) ----------------------
  zuv::base::CustomizedAudioDeviceImpl* custom_audio_device() const;
  zuv::base::AudioDataObserver* audio_data_observer() const;
  // The customized device; asked of the device control when not known yet
  // (and kept). Null without one.
  zuv::base::CustomizedAudioDeviceImpl* FetchCustomAudioDevice();
  // The SDK factory of Init (or the host's before Init); null without one.
  std::shared_ptr<zuv::base::ZuvFactory> sdk_factory() const { return factory(); }

  // The dump folder for the log directory `log_dir` (a session folder or
  // the log root itself).
  static std::string AudioDumpFolderFor(const std::string& log_dir);
  // Parses `text` as one JSON document nested at most kMaxJsonDepth deep.
  static bool ParseBoundedJson(const std::string& text, Json::Value* value);

 private:
  // Changes of the audio options; unset members stay.
  struct AudioOptionChange;
  void ChangeAudioOptions(const AudioOptionChange& change);
  void ApplyDenoise(int mode);
  // The made dump folder, or false (`looked_up` then holds what was tried).
  bool MakeAudioDumpFolder(std::string* folder, std::string* looked_up);
  void SwitchAudioDump(bool enable, const std::string& folder);
  std::shared_ptr<zuv::base::ZuvFactory> factory() const;

  const std::shared_ptr<EnginePublishHost> host_;

  mutable std::mutex objects_mutex_;
  std::shared_ptr<zuv::base::ZuvFactory> factory_;                   // guarded by objects_mutex_
  zuv::base::AudioEngine* audio_engine_ = nullptr;                    // guarded by objects_mutex_
  zuv::base::AudioProcessingConfig* audio_processing_config_ = nullptr;  // guarded by objects_mutex_
  zuv::base::AudioDataObserver* audio_data_observer_ = nullptr;       // guarded by objects_mutex_
  zuv::base::CustomizedAudioDeviceImpl* custom_audio_device_ = nullptr;  // guarded by objects_mutex_

  // The noise-suppression words of the audio options (level 2 until set).
  std::mutex options_mutex_;
  uint32_t ns_variant_ = 0;  // guarded by options_mutex_
  uint32_t ns_level_ = 2;    // guarded by options_mutex_

  std::atomic<bool> recording_started_{false};
  std::atomic<bool> playout_started_{false};
  std::atomic<int> playout_signal_volume_{100};
  std::atomic<int> recording_signal_volume_{100};
  std::atomic<int> audio_scene_{0};
  std::atomic<bool> custom_capture_{false};
  std::atomic<bool> custom_render_{false};
  std::atomic<bool> external_render_{false};
};

}  // namespace vela::rtc
