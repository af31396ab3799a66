/*
 * Turns the engine's audio requests (device start and stop, profile and scene, denoise, signal
 * volumes, dumps, JSON parameters, publish switches) into calls on the SDK factory's objects and
 * on the managers the host hands out, and passes audio notifications to the event dispatcher. Init
 * fetches the SDK objects and Release gives them up; between the two they are shared under
 * objects_mutex_. Processing settings take one path: a partial change goes through
 * ChangeAudioOptions, which keeps the noise suppression inputs under options_mutex_ and edits the
 * processing config. Both mutexes are plain std::mutex, so code holding objects_mutex_ must not
 * call factory(), which locks it again. The started and custom-audio flags and the scene are
 * atomics, read without either lock.
 */
#include "src/publish/engine_audio_controls.h"

#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/audio_engine/audio_engine_impl.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/shared_constants.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/linux/local_config_store.h"
#include "src/publish/engine_publish_host.h"
#include "src/publish/engine_remote_manager.h"

namespace vela::rtc {

namespace {

using ApmConfig = webrtc::AudioProcessing::Config;

// Track units of the publish switches.
constexpr int kTrackAudio = 0;
constexpr int kTrackCamera = 1;
constexpr int kTrackScreen = 2;

// Any other scene number is stored by SetAudioProfile but changes no processing setting, and
// ApplyDenoise treats it as not music.
constexpr int kSceneDefault = 0;
constexpr int kSceneMusic = 1;

constexpr int kMinSignalVolume = 0;
constexpr int kMaxSignalVolume = 200;

// Indexed by the profile number, with channels, sample rate, maximum bitrate and the stereo switch
// in each row. The last row doubles as the fallback for numbers outside the table, so a new
// profile has to go before it.
constexpr EngineAudioControls::AudioProfile kProfiles[] = {
    {1, 16000, 24000, false}, {1, 48000, 64000, false}, {1, 48000, 96000, false},
    {2, 48000, 80000, true},  {2, 48000, 128000, true}, {1, 48000, 64000, false},
};

// Adds one step for variant 1 and caps the sum at 3. Level 2 with variant 0 gives kHigh, level 2
// with variant 1 gives 3 and so kVeryHigh, and level 0 with variant 0 gives kLow.
ApmConfig::NoiseSuppression::Level NoiseSuppressionLevel(uint32_t level, uint32_t variant) {
  const uint32_t step = std::min<uint32_t>(3, level + (variant == 1 ? 1 : 0));
  switch (step) {
    case 0:
      return ApmConfig::NoiseSuppression::kLow;
    case 1:
      return ApmConfig::NoiseSuppression::kModerate;
    case 2:
      return ApmConfig::NoiseSuppression::kHigh;
    default:
      return ApmConfig::NoiseSuppression::kVeryHigh;
  }
}

// A copy of `value` with every secret member's value replaced by "******".
Json::Value MaskedJson(const Json::Value& value) {
  // Works on a copy because SetParameters still reads the real values from its own tree after
  // logging the masked one.
  Json::Value out = value;
  if (out.isObject()) {
    // getMemberNames returns its own list of names, so members can be assigned while looping. A
    // secret name masks its whole value, even an object or array, without descending into it;
    // other values are searched at deeper levels.
    for (const std::string& name : out.getMemberNames()) {
      if (IsSecretSettingsKey(name))
        out[name] = "******";
      else
        out[name] = MaskedJson(out[name]);
    }
  } else if (out.isArray()) {
    for (Json::ArrayIndex i = 0; i < out.size(); ++i)
      out[i] = MaskedJson(out[i]);
  }
  // Scalars come back unchanged: a secret is recognised by its member name, not by its content.
  return out;
}

std::string StyledJson(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

}  // namespace

// Members of the audio options this class writes; unset ones stay.
struct EngineAudioControls::AudioOptionChange {
  // An empty optional means "leave as it is", which differs from false or 0. This lets a scene
  // change set the level without touching the on/off switch of noise suppression.
  std::optional<bool> stereo;
  std::optional<bool> voice_processing;
  std::optional<bool> noise_suppression;
  std::optional<uint32_t> ns_variant;
  std::optional<uint32_t> ns_level;
};

// Maps any int to a usable row. Profile 4 gives stereo at 48000 Hz and 128000 bps; -1, 5 and 99
// all give the last row, mono at 48000 Hz and 64000 bps.
EngineAudioControls::AudioProfile EngineAudioControls::ProfileFor(int profile) {
  constexpr int kLast = static_cast<int>(sizeof(kProfiles) / sizeof(kProfiles[0])) - 1;
  if (profile < 0 || profile >= kLast)
    return kProfiles[kLast];
  return kProfiles[profile];
}

EngineAudioControls::EngineAudioControls(std::shared_ptr<EnginePublishHost> host) : host_(std::move(host)) {}

// Release may already have run; it then finds null pointers and does nothing more.
EngineAudioControls::~EngineAudioControls() { Release(); }

// Prefers the factory held since Init and otherwise asks the host, so settings can still reach a
// factory before Init and after Release. The inner block drops the lock before the host is called.
// The result may be null, so callers check it.
std::shared_ptr<zuv::base::ZuvFactory> EngineAudioControls::factory() const {
  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    if (factory_)
      return factory_;
  }
  return host_ ? host_->ZuvFactory() : nullptr;
}

// Without a factory this returns with nothing changed, so a later call can still succeed.
void EngineAudioControls::Init() {
  std::shared_ptr<zuv::base::ZuvFactory> factory = host_ ? host_->ZuvFactory() : nullptr;
  if (!factory)
    return;
  zuv::base::DeviceCtl* device = factory->GetDeviceCtl();
  zuv::base::CustomizedAudioDeviceImpl* custom = nullptr;
  if (device) {
    // The device is queried and set to mono before the lock is taken, which keeps device calls
    // outside objects_mutex_. Stereo is turned on later by SetAudioProfile if the profile asks for
    // it.
    custom = device->GetCustomizedAudioDevice();
    device->SetStereoRecording(false);
    device->SetStereoPlayout(false);
  }
  std::lock_guard<std::mutex> lock(objects_mutex_);
  factory_ = factory;
  if (!custom_audio_device_)
    custom_audio_device_ = custom;
  // The null checks let Init run again without creating a second engine or processing config and
  // losing the pointer to the first.
  if (!audio_engine_)
    audio_engine_ = factory->CreateAudioEngine();
  if (!audio_processing_config_)
    audio_processing_config_ = factory->CreateAudioProcessingConfig();
  if (!audio_data_observer_)
    audio_data_observer_ = factory->GetAudioDataObserver();
}

void EngineAudioControls::Release() {
  std::lock_guard<std::mutex> lock(objects_mutex_);
  // The engine and the processing config are destroyed through the factory, so this has to happen
  // before factory_ is reset. The lock keeps other methods from using them meanwhile.
  if (factory_) {
    if (audio_engine_)
      factory_->DestroyAudioEngine(audio_engine_);
    if (audio_processing_config_)
      factory_->DestroyAudioProcessingConfig(audio_processing_config_);
  }
  // The data observer and the customized device stay with the SDK.
  audio_engine_ = nullptr;
  audio_processing_config_ = nullptr;
  audio_data_observer_ = nullptr;
  custom_audio_device_ = nullptr;
  factory_.reset();
}

// The lock covers reading the pointer, not the caller's use of it. The pointer is not owned here
// and is null before Init and after Release.
zuv::base::CustomizedAudioDeviceImpl* EngineAudioControls::custom_audio_device() const {
  std::lock_guard<std::mutex> lock(objects_mutex_);
  return custom_audio_device_;
}

zuv::base::AudioDataObserver* EngineAudioControls::audio_data_observer() const {
  std::lock_guard<std::mutex> lock(objects_mutex_);
  return audio_data_observer_;
}

// Looks the device up late when Init did not get one. The lookup runs between two locked sections
// because factory() takes the same mutex.
zuv::base::CustomizedAudioDeviceImpl* EngineAudioControls::FetchCustomAudioDevice() {
  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    // A missing factory_ means Init has not succeeded or Release has run; the answer is then null
    // and the host is not asked.
    if (custom_audio_device_ || !factory_)
      return custom_audio_device_;
  }
  std::shared_ptr<zuv::base::ZuvFactory> factory = this->factory();
  zuv::base::DeviceCtl* device = factory ? factory->GetDeviceCtl() : nullptr;
  zuv::base::CustomizedAudioDeviceImpl* custom = device ? device->GetCustomizedAudioDevice() : nullptr;
  std::lock_guard<std::mutex> lock(objects_mutex_);
  // Only while the objects are held: after Release the device is not ours
  // to hand out.
  if (!custom_audio_device_ && factory_)
    custom_audio_device_ = custom;
  // Another thread may have filled the pointer during the lookup; the stored one wins, so callers
  // share one device.
  return custom_audio_device_;
}

// ---- Recording and playout ------------------------------------------------------

void EngineAudioControls::StartAudioRecording() {
  VELA_LOG(INFO) << "StartAudioRecording";
  // With custom capture on, the device is left alone but recording still counts as started. If the
  // flag is later cleared, MaybeNeedRestartAudioRecording then starts the real device.
  if (!custom_capture_.load()) {
    if (std::shared_ptr<EngineAudioDeviceManager> devices = host_->AudioDeviceManager())
      devices->StartAudioCapture();
  }
  recording_started_.store(true);
}

void EngineAudioControls::StopAudioRecording() {
  VELA_LOG(INFO) << "StopAudioRecording";
  // Stops the device whatever the custom capture flag says, so a device started before the flag
  // was set is stopped too.
  if (std::shared_ptr<EngineAudioDeviceManager> devices = host_->AudioDeviceManager())
    devices->StopAudioCapture();
  recording_started_.store(false);
}

void EngineAudioControls::StartAudioPlayout() {
  VELA_LOG(INFO) << "StartAudioPlayout";
  // Starting looks at the custom render flag, while stopping looks at the external render flag;
  // the two are set independently.
  if (!custom_render_.load()) {
    if (std::shared_ptr<EngineAudioDeviceManager> devices = host_->AudioDeviceManager())
      devices->StartAudioPlayer();
  }
  playout_started_.store(true);
}

void EngineAudioControls::StopAudioPlayout() {
  VELA_LOG(INFO) << "StopAudioPlayout";
  // The external renderer plays through the device.
  if (!external_render_.load()) {
    if (std::shared_ptr<EngineAudioDeviceManager> devices = host_->AudioDeviceManager())
      devices->StopAudioPlayer();
  }
  // Cleared even when the device is left running for the external renderer, so
  // MaybeNeedRestartAudioPlayout will not start it again.
  playout_started_.store(false);
}

void EngineAudioControls::MaybeNeedRestartAudioRecording() {
  VELA_LOG(INFO) << "MaybeNeedRestartAudioRecording";
  // Repeats the start without a stop first, and does nothing unless recording was requested and
  // not stopped since.
  if (recording_started_.load())
    StartAudioRecording();
}

void EngineAudioControls::MaybeNeedRestartAudioPlayout() {
  VELA_LOG(INFO) << "MaybeNeedRestartAudioPlayout";
  if (playout_started_.load())
    StartAudioPlayout();
}

// Only records the flags; no device is started or stopped here. They take effect at the next start
// or stop, so a caller that wants the change at once follows with the MaybeNeedRestart methods.
void EngineAudioControls::SetCustomAudioFlags(bool capture, bool render, bool external_render) {
  custom_capture_.store(capture);
  custom_render_.store(render);
  external_render_.store(external_render);
}

// ---- Audio settings ------------------------------------------------------------------

void EngineAudioControls::ChangeAudioOptions(const AudioOptionChange& change) {
  // Fetched before options_mutex_ is taken, so the two mutexes are never nested here.
  std::shared_ptr<zuv::base::ZuvFactory> factory = this->factory();
  if (!factory)
    return;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc = factory->GetPeerConnectionDependencyFactory();
  std::shared_ptr<zuv::base::AudioProcessingControl> control = pc ? pc->audio_processing_control() : nullptr;
  std::lock_guard<std::mutex> lock(options_mutex_);
  // The suppression level depends on both numbers, but a change may carry just one, so the last
  // values are kept. They are stored even when there is no control to apply them to. After denoise
  // mode 2 in the default scene (variant 1), a change that sends only level 2 still yields 2 + 1 =
  // 3, kVeryHigh.
  if (change.ns_variant)
    ns_variant_ = *change.ns_variant;
  if (change.ns_level)
    ns_level_ = *change.ns_level;
  if (!control)
    return;
  const uint32_t variant = ns_variant_;
  const uint32_t level = ns_level_;
  // Runs under options_mutex_, so concurrent changes reach the config in the same order as the
  // remembered values. The lambda captures by reference and so must have run by the time
  // ModifyAudioConfig returns.
  control->ModifyAudioConfig([&](ApmConfig& config) {
    if (change.stereo) {
      config.pipeline.multi_channel_capture = *change.stereo;
      config.pipeline.multi_channel_render = *change.stereo;
    }
    if (change.voice_processing) {
      config.gain_controller1.enabled = *change.voice_processing;
      config.high_pass_filter.enabled = *change.voice_processing;
    }
    if (change.noise_suppression)
      config.noise_suppression.enabled = *change.noise_suppression;
    // Skipped when neither number was sent, so a stereo change does not rewrite the suppression
    // level.
    if (change.ns_variant || change.ns_level)
      config.noise_suppression.level = NoiseSuppressionLevel(level, variant);
  });
}

int EngineAudioControls::SetAudioProfile(int audio_profile, int audio_scene) {
  VELA_LOG(INFO) << "SetAudioProfile, audioProfile: " << audio_profile << ", audioScene: " << audio_scene;
  // An unknown profile is not refused; it becomes the fallback row.
  const AudioProfile profile = ProfileFor(audio_profile);
  {
    // This block ends before factory() and ChangeAudioOptions are called, since both lock
    // objects_mutex_ and would deadlock inside it.
    std::lock_guard<std::mutex> lock(objects_mutex_);
    if (audio_engine_) {
      VELA_LOG(INFO) << "SetAudioProfile, channel: " << profile.channels << ", sampleRate: " << profile.sample_rate
                     << ", maxBitratebBps: " << profile.max_bitrate_bps;
      zuv::base::AudioCaptureFormat format;
      format.sample_rate = profile.sample_rate;
      format.channels = profile.channels;
      zuv::base::SetAudioCaptureFormat(format);
      audio_engine_->SetMaxEncodeBitrate(profile.max_bitrate_bps);
    }
  }
  std::shared_ptr<zuv::base::ZuvFactory> factory = this->factory();
  if (factory) {
    AudioOptionChange stereo;
    stereo.stereo = profile.stereo;
    ChangeAudioOptions(stereo);
    if (zuv::base::DeviceCtl* device = factory->GetDeviceCtl()) {
      if (profile.stereo) {
        bool available = false;
        // Stereo needs both a successful query and a positive answer. Otherwise the device keeps
        // its current setting, while a mono profile always switches both directions off.
        if (device->StereoRecordingIsAvailable(&available) == 0 && available)
          device->SetStereoRecording(true);
        // Reset so that the recording answer cannot stand in for the playout one if the second
        // query leaves the variable unwritten.
        available = false;
        if (device->StereoPlayoutIsAvailable(&available) == 0 && available)
          device->SetStereoPlayout(true);
      } else {
        device->SetStereoRecording(false);
        device->SetStereoPlayout(false);
      }
    }
  }
  // Stored for ApplyDenoise, which picks its level by scene.
  audio_scene_.store(audio_scene);
  if (audio_scene == kSceneDefault || audio_scene == kSceneMusic) {
    const bool music = audio_scene == kSceneMusic;
    if (factory) {
      AudioOptionChange scene;
      // Music lowers suppression to level 0 and turns gain control and the high-pass filter off;
      // the default scene uses level 2 and turns them on. Whether suppression is enabled stays as
      // SetAudioDenoise left it.
      scene.ns_level = music ? 0u : 2u;
      scene.voice_processing = !music;
      ChangeAudioOptions(scene);
    }
    std::lock_guard<std::mutex> lock(objects_mutex_);
    if (audio_engine_)
      audio_engine_->EnableMusicMode(music);
  }
  return kOk;
}

void EngineAudioControls::ApplyDenoise(int mode) {
  const bool music = audio_scene_.load() == kSceneMusic;
  AudioOptionChange change;
  // Mode 0 only disables suppression and keeps the remembered numbers. In the default scene mode 1
  // gives level 2, variant 0 (kHigh) and mode 2 gives level 2, variant 1 (kVeryHigh). In the music
  // scene both modes give level 0, variant 0 (kLow).
  change.noise_suppression = mode != 0;
  if (mode == 1) {
    change.ns_variant = 0u;
    change.ns_level = music ? 0u : 2u;
  } else if (mode == 2) {
    change.ns_variant = music ? 0u : 1u;
    change.ns_level = music ? 0u : 2u;
  }
  ChangeAudioOptions(change);
}

int EngineAudioControls::SetAudioDenoise(RtcEngineAudioDenoiseOptions options) {
  const int mode = static_cast<int>(options.mode);
  // Reported before the range check, so refused calls are reported as well.
  host_->ReportApiEvent("SetAudioDenoise", nullptr, nullptr);
  VELA_LOG(INFO) << "[API] SetAudioDenoise:" << mode;
  if (mode < 0 || mode > 2) {
    VELA_LOG(ERROR) << "SetAudioDenoise failed, mode out of range[0-2]";
    return kRefused;
  }
  // Without a factory a valid mode still returns kOk, but it is not kept for later.
  if (factory())
    ApplyDenoise(mode);
  return kOk;
}

int EngineAudioControls::SetPlayoutSignalVolume(int volume) {
  VELA_LOG(INFO) << "SetPlayoutSignalVolume, current volume: " << playout_signal_volume_.load()
                 << ", volume: " << volume;
  // Held through the engine call so that Release cannot destroy the engine in the middle of it.
  std::lock_guard<std::mutex> lock(objects_mutex_);
  if (!audio_engine_) {
    VELA_LOG(ERROR) << "SetPlayoutSignalVolume audio_engine_ null";
    return kRefused;
  }
  // Both ends are allowed: 0 and 200 pass, -1 and 201 are refused and leave the stored volume as
  // it was.
  if (volume < kMinSignalVolume || volume > kMaxSignalVolume) {
    VELA_LOG(ERROR) << "SetPlayoutSignalVolume failed, volume out of range[0-200]";
    return kRefused;
  }
  // Stored before the engine answers, so the value is the last one requested in range, whatever
  // the engine returns.
  playout_signal_volume_.store(volume);
  return audio_engine_->SetPlayoutSignalVolume(volume);
}

int EngineAudioControls::SetRecordingSignalVolume(int volume) {
  VELA_LOG(INFO) << "SetRecordingSignalVolume, current volume: " << recording_signal_volume_.load()
                 << ", volume: " << volume;
  std::lock_guard<std::mutex> lock(objects_mutex_);
  if (!audio_engine_) {
    VELA_LOG(ERROR) << "SetRecordingSignalVolume audio_engine_ null";
    return kRefused;
  }
  if (volume < kMinSignalVolume || volume > kMaxSignalVolume) {
    VELA_LOG(ERROR) << "SetRecordingSignalVolume failed, volume out of range[0-200]";
    return kRefused;
  }
  // Follows the same rules as the playout volume: engine required, range checked first, and the
  // engine's result returned to the caller.
  recording_signal_volume_.store(volume);
  return audio_engine_->SetRecordingSignalVolume(volume);
}

int EngineAudioControls::MuteRecordingData(bool mute) {
  // A missing factory or device is not an error here; the call still returns kOk.
  if (std::shared_ptr<zuv::base::ZuvFactory> factory = this->factory()) {
    if (zuv::base::DeviceCtl* device = factory->GetDeviceCtl())
      device->SetMicrophoneDataMute(mute);
  }
  return kOk;
}

// ---- Dumps and parameters -------------------------------------------------------------

std::string EngineAudioControls::AudioDumpFolderFor(const std::string& log_dir) {
  // A path such as "/a/logs/" has an empty filename, so its parent "/a/logs" is used; without this
  // step the prefix test below would look at an empty name.
  std::filesystem::path dir(log_dir);
  if (!dir.has_filename())
    dir = dir.parent_path();  // a trailing separator
  std::filesystem::path root = dir;
  // rfind with position 0 is a "starts with" test. A log directory whose last part starts with the
  // session prefix puts the dump folder beside it, under its parent; any other directory gets the
  // dump folder inside itself.
  if (dir.filename().string().rfind(kSessionFolderPrefix, 0) == 0 && dir.has_parent_path())
    root = dir.parent_path();
  return (root / kAudioDumpFolder).string();
}

bool EngineAudioControls::MakeAudioDumpFolder(std::string* folder, std::string* looked_up) {
  std::string log_dir;
  // On failure folder is left unwritten, while looked_up holds the path that was tried, or
  // nothing, for the caller's log line.
  if (!host_->GetLogDirPath(&log_dir) || log_dir.empty()) {
    looked_up->clear();
    return false;
  }
  *looked_up = AudioDumpFolderFor(log_dir);
  std::error_code error;
  // The error_code overload avoids an exception. Its return value is not used because it is false
  // when the folder already exists; the directory check below decides instead.
  std::filesystem::create_directories(*looked_up, error);
  if (!std::filesystem::is_directory(*looked_up, error))
    return false;
  *folder = *looked_up;
  return true;
}

void EngineAudioControls::SwitchAudioDump(bool enable, const std::string& folder) {
  // The transport's dumps: the sent audio ("asdump") and the playout mix
  // ("ardump"), each as its switch says.
  std::shared_ptr<zuv::base::ZuvFactory> factory = this->factory();
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> pc =
      factory ? factory->GetPeerConnectionDependencyFactory() : nullptr;
  if (pc && pc->audio_transport()) {
    // When switching off, the transport gets an empty folder, whatever the caller passed.
    const zuv::base::AudioDumpParams params{enable, enable ? folder : std::string()};
    pc->audio_transport()->SetSendStreamDumpConfig(params);
    pc->audio_transport()->SetAudioDumpConfig(params);
  }
  // Taken only now because factory() above locks the same mutex.
  std::lock_guard<std::mutex> lock(objects_mutex_);
  if (audio_processing_config_)
    audio_processing_config_->EnableLighting(enable, folder.c_str());
}

int EngineAudioControls::EnableAudioDump(bool enable) {
  VELA_LOG(INFO) << "EnableAudioDump, enable: " << enable;
  std::string folder;
  std::string looked_up;
  // The folder is prepared for both directions, but failing to make it matters only when enabling.
  // Switching off goes on with an empty folder, so dumps can be stopped even if the log directory
  // is gone.
  if (!MakeAudioDumpFolder(&folder, &looked_up) && enable) {
    VELA_LOG(INFO) << "EnableAudioDump, GetLogDirPath path failed, path: " << looked_up;
    return kRefused;
  }
  VELA_LOG(INFO) << "EnableAudioDump, audio dump path: " << folder;
  SwitchAudioDump(enable, folder);
  return kOk;
}

bool EngineAudioControls::ParseBoundedJson(const std::string& text, Json::Value* value) {
  vela::base::JsonReadOptions options;
  options.fail_if_extra = true;
  // The depth limit also bounds the recursion of MaskedJson, which walks the parsed tree.
  options.max_depth = kMaxJsonDepth;
  return vela::base::ReadJsonText(text, value, options);
}

int EngineAudioControls::SetParameters(const char* params) {
  // A null pointer is treated as empty text, because building a std::string from null is
  // undefined.
  const std::string text = params ? params : "";
  if (text.empty()) {
    VELA_LOG(INFO) << "SetParameters, params is empty.";
    return kRefused;
  }
  Json::Value root;
  if (!ParseBoundedJson(text, &root)) {
    // The text is not shown: it may hold secrets nobody can mask in it.
    VELA_LOG(INFO) << "Cannot parse params: <text of " << text.size() << " bytes>";
    return kRefused;
  }
  VELA_LOG(INFO) << "SetParameters, params json: " << StyledJson(MaskedJson(root));
  // Valid JSON that is not an object, such as [1] or 5, is accepted and ignored. Returning here
  // also matters for the lookups below, since JsonCpp allows access by name only on objects and
  // null.
  if (!root.isObject())
    return kOk;

  const Json::Value& route = root["default_audio_route_config"];
  // The object test comes first for the same reason: asking a string or number for a member is an
  // error in JsonCpp. A mode that is not an int is skipped without failing the call.
  if (route.isObject() && route["audio_route_mode"].isInt()) {
    const int mode = route["audio_route_mode"].asInt();
    VELA_LOG(INFO) << "SetParameters, audio route mode: " << mode;
    std::lock_guard<std::mutex> lock(objects_mutex_);
    if (audio_engine_)
      audio_engine_->SetAudioSessionRouteMode(mode);
  }

  const Json::Value& audio_dump = root["audio_dump_config"];
  if (audio_dump.isObject()) {
    // The section's presence alone triggers a switch: {"audio_dump_config":{}} or a non-bool
    // "enable" turns the dumps off.
    bool enable = false;
    if (audio_dump["enable"].isBool()) {
      enable = audio_dump["enable"].asBool();
      VELA_LOG(INFO) << "SetParameters, audio dump enable: " << enable;
    }
    std::string folder;
    std::string looked_up;
    if (!MakeAudioDumpFolder(&folder, &looked_up) && enable) {
      VELA_LOG(INFO) << "SetParameters, GetLogDirPath path failed, path: " << looked_up;
      // Leaves early: the route mode above has already been applied, and the video dump section
      // below is not read.
      return kRefused;
    }
    VELA_LOG(INFO) << "SetParameters, audio dump path: " << folder;
    SwitchAudioDump(enable, folder);
  }

  const Json::Value& video_dump = root["video_dump_config"];
  if (video_dump.isObject()) {
    bool enable = false;
    if (video_dump["enable"].isBool()) {
      enable = video_dump["enable"].asBool();
      VELA_LOG(INFO) << "SetParameters, video dump enable: " << enable;
    }
    // As with audio, a section without a bool "enable" switches the video dump off.
    host_->EnableVideoDump(enable);
  }
  return kOk;
}

// ---- Publish switches -----------------------------------------------------------------

int EngineAudioControls::PublishLocalAudioStream(bool enable) {
  VELA_LOG(INFO) << "[API] PublishLocalAudioStream:" << enable;
  std::shared_ptr<EngineVideoFeatures> video = host_->VideoFeatures();
  // The video features object handles the audio track as well, told apart by the track number.
  // Without that object the publish is refused.
  return video ? video->PublishLocalTrack(kTrackAudio, enable) : kRefused;
}

bool EngineAudioControls::IsLocalAudioStreamPublished() {
  std::shared_ptr<EngineVideoFeatures> video = host_->VideoFeatures();
  // Without the video features object the answer is false, the same as for an unpublished track.
  const bool published = video && video->IsLocalTrackPublished(kTrackAudio);
  VELA_LOG(INFO) << "[API] IsLocalAudioStreamPublished:" << published;
  return published;
}

int EngineAudioControls::PublishLocalVideoStream(bool enable) {
  VELA_LOG(INFO) << "[API] PublishLocalVideoStream, enable:" << enable;
  std::shared_ptr<EngineVideoFeatures> video = host_->VideoFeatures();
  return video ? video->PublishLocalTrack(kTrackCamera, enable) : kRefused;
}

bool EngineAudioControls::IsLocalVideoStreamPublished() {
  std::shared_ptr<EngineVideoFeatures> video = host_->VideoFeatures();
  const bool published = video && video->IsLocalTrackPublished(kTrackCamera);
  VELA_LOG(INFO) << "[API] IsLocalVideoStreamPublished:" << published;
  return published;
}

bool EngineAudioControls::IsScreenSharePublished() {
  std::shared_ptr<EngineVideoFeatures> video = host_->VideoFeatures();
  const bool published = video && video->IsLocalTrackPublished(kTrackScreen);
  VELA_LOG(INFO) << "[API] IsScreenSharePublished:" << published;
  return published;
}

// ---- Notifications -------------------------------------------------------------------

void EngineAudioControls::OnFirstAudioPacketSend(int source_type) {
  VELA_LOG(INFO) << "OnFirstAudioPacketSend, source_type: " << source_type;
  // The source type is only logged; the dispatcher is given 0. The local shared_ptr keeps the
  // dispatcher alive during the call.
  if (std::shared_ptr<EventDispatcher> dispatcher = host_->Dispatcher())
    dispatcher->OnFirstAudioPacketSend(RTC_FROM_HERE_WITH_FUNCTION("OnFirstAudioPacketSend"), 0);
}

void EngineAudioControls::OnFirstAudioPacketReceived(const std::string& uid, const std::string& stream_id,
                                                     int source_type) {
  VELA_LOG(INFO) << "OnFirstAudioPacketReceived, uid: " << uid << ", stream_id: " << stream_id
                 << ", source_type: " << source_type;
  if (std::shared_ptr<EventDispatcher> dispatcher = host_->Dispatcher())
    dispatcher->OnFirstAudioPacketReceived(RTC_FROM_HERE_WITH_FUNCTION("OnFirstAudioPacketReceived"), uid, 0);
}

void EngineAudioControls::HandleAudioRecvStreamFirstPacketEvent(const vela::media::StatsItem& item) {
  Json::Value payload;
  // Takes the uid from the JSON text in the stats item. Text that does not parse, is not an object
  // or has no non-empty string uid is dropped without a log line or an event.
  if (!ParseBoundedJson(item.extra, &payload) || !payload.isObject())
    return;
  const Json::Value& uid = payload["uid"];
  // The type is checked first because asString throws on arrays and objects; a missing uid reads
  // as null and fails this test too.
  if (!uid.isString() || uid.asString().empty())
    return;
  if (std::shared_ptr<EventDispatcher> dispatcher = host_->Dispatcher())
    dispatcher->OnFirstAudioPacketReceived(RTC_FROM_HERE_WITH_FUNCTION("HandleAudioRecvStreamFirstPacketEvent"),
                                           uid.asString(), 0);
}

void EngineAudioControls::OnAudioDeviceError(int code, const std::string& message) {
  VELA_LOG(INFO) << "OnAudioDeviceError code: " << code << ", msg: " << message;
  // Device errors reach the application through the general error event, with code and message
  // unchanged.
  if (std::shared_ptr<EventDispatcher> dispatcher = host_->Dispatcher())
    dispatcher->OnOccurError(RTC_FROM_HERE_WITH_FUNCTION("OnAudioDeviceError"), code, message);
}

void EngineAudioControls::OnAudioMixingStateChanged(const RtcEngineAudioMixingStatusConfig& status) {
  VELA_LOG(INFO) << "OnAudioMixingStateChanged...";
  if (std::shared_ptr<EventDispatcher> dispatcher = host_->Dispatcher())
    dispatcher->OnAudioMixingStateChanged(RTC_FROM_HERE_WITH_FUNCTION("OnAudioMixingStateChanged"), status);
}

}  // namespace vela::rtc
