// MvxConfig: construction, reset, the process instance and the switch store.
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/thread_mvx_config.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "media_engine/api/simulcast_config_helper.h"
#include "rtc_base/logging.h"

namespace vela::media {

namespace {

// The process instance and its lock; constant-initialised, so usable from any
// static initialiser.
std::shared_mutex& InstanceMutex() {
  static std::shared_mutex mutex;
  return mutex;
}
std::shared_ptr<MvxConfig>& InstanceSlot() {
  static std::shared_ptr<MvxConfig> instance;
  return instance;
}

// Writes exactly these five fields, so anything else held in the feature record keeps its earlier
// value.
void SetFeatureDefaults(FeaturePerformance& feature, uint32_t level) {
  feature.skip_performance_check = false;
  feature.force_unavailable = false;
  feature.performance_level = level;
  feature.x86_valid_instruction = kInstructionAvx2;
  feature.arm_valid_instruction = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// GrayConfig

bool GrayConfig::Get(std::string_view name, bool default_value) const {
  // Readers share the lock, so lookups do not block each other, only a writer does. The map's
  // std::less<> comparator lets find() take the string_view directly, without building a
  // std::string.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = switches_.find(name);
  // The default applies only to a name that is absent: a switch stored as false returns false even
  // when default_value is true.
  return it == switches_.end() ? default_value : it->second;
}

void GrayConfig::Set(const std::string& name, bool value) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  switches_[name] = value;
}

void GrayConfig::SetAll(const std::map<std::string, bool>& switches, const void* owner) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // This merges: names missing from the input keep their stored value. The writer lock spans the
  // whole loop, so a reader sees none or all of the batch, and it also waits for the logging.
  for (const auto& [name, value] : switches) {
    switches_[name] = value;
    RTC_LOG(LS_INFO) << owner << ": " << "Update Gray Config. Key = " << name
                     << " Value = " << (value ? 1 : 0);
  }
}

void GrayConfig::Clear() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  switches_.clear();
}

std::string GrayConfig::ToString() const {
  // The entries are copied under the shared lock and the text is built after its release, so
  // formatting a long list does not hold up writers.
  std::vector<std::pair<std::string, bool>> entries;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    entries.assign(switches_.begin(), switches_.end());  // already in byte order
  }
  std::string text = "\"switch_config\":{";
  for (const auto& [name, value] : entries) {
    text += "\"" + name + "\":" + (value ? "1" : "0") + ",";
  }
  // Drops the comma after the last entry. With a=true and b=false the result is
  // "switch_config":{"a":1,"b":0}, and with an empty store the text ends in an opening brace here,
  // nothing is popped and the result is "switch_config":{}, instead.
  if (text.back() == ',') text.pop_back();
  // The closing comma is part of the result, so the caller must append another member or strip it.
  text += "},";
  return text;
}

// ---------------------------------------------------------------------------
// MvxConfig

MvxConfig::MvxConfig() {
  RTC_LOG(LS_INFO) << this << ": " << "MvxConfig::ctor";
  // The helper receives a plain pointer to this object, which carries no ownership. All members
  // already have their initial values here, since they are initialised before the constructor body
  // runs.
  simulcast_config_helper_ = std::make_shared<SimulcastConfigHelper>(this);
  device_performance_config_.beauty_performance.performance_level = 3;
  device_performance_config_.virtual_background_performance.performance_level = 3;
}

MvxConfig::~MvxConfig() = default;

void MvxConfig::Reset() {
  // Waits for a running update or reader to finish. A reset alone does not step
  // update_generation_, so a reader that polls that counter is not told of it.
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  ResetSectionsLocked();
}

// The caller must hold config_mutex_. Sections are listed by hand, so a new section survives a
// reset until it gets its own line here. The simulcast helper and virtual_camera_last_ are not
// touched either.
void MvxConfig::ResetSectionsLocked() {
  aec_config_ = {};
  audio_device_config_ = {};
  ns_config_ = {};
  ns_proxy_config_ = {};
  ns_dsp_config_ = {};
  ns_tcnnv2_config_ = {};
  music_detect_config_ = {};
  howling_config_ = {};
  bqd_config_ = {};
  qrv_aux_config_ = {};
  qrv_aux2_config_ = {};
  qrv_aux3_config_ = {};
  qrv_aux4_config_v2_ = {};
  qrv_aec_config_v2_ = {};
  qrv_g_config_v2_ = {};
  qrv_g2_config_ = {};
  h264_config_ = {};
  h264_ext_config_ = {};
  av1_config_ = {};
  av1_debug_config_ = {};
  openh264_debug_config_ = {};
  screen_share_config_ = {};
  screen_share_trial_config_ = {};
  screen_update_config_ = {};
  auto_flowed_screen_config_ = {};
  camera_video_config_ = {};
  video_fec_config_ = {};
  video_fec_config_v2_ = {};
  video_simulcast_experiment_config_ = {};
  cpu_overuse_config_ = {};
  dyn_performance_config_ = {};
  camera_capturer_config_ = {};
  video_capturer_config_ = {};
  video_device_config_ = {};
  video_pipeline_config_ = {};
  bwe_config_ = {};
  bwe_trial_config_ = {};
  bbr_config_ = {};
  bwe_config_p2_ = {};
  pacing_config_ = {};
  video_media_codec_config_ = {};
  audio_transport_config_ = {};
  stats_config_ = {};
  stats_trial_config_ = {};
  stats_opt_config_ = {};
  connection_config_ = {};
  connection_trial_config_ = {};
  turn_auth_config_ = {};
  user_ice_config_ = {};
  socket_config_ = {};
  // The switch store contains a mutex and cannot be assigned, so it is emptied through its own
  // method. That takes the store's lock inside config_mutex_; the store calls nothing that takes
  // the two in the opposite order.
  gray_config_.Clear();
  client_audio_config_ = {};
  client_video_config_ = {};
  recorder_config_ = {};
  proxy_config_ = {};
  mac_audio_config_ = {};
  audio_ios_config_ = {};
  audio_ohos_config_ = {};
  audio_ohos_bugfix_config_ = {};
  agc_config_ = {};
  agc_config2_ = {};
  audio_dump_config_ = {};
  audio_logic_refine_config_ = {};
  audio_pre_gain_config_ = {};
  vela_mos_config_ = {};
  // Repeats the initialiser given to this member in the class, because an empty brace would yield
  // the record's own defaults instead. Change both places together.
  vela_mos_config_v2_ = {false, 200, 15, 30, 20};
  opt_arcrtc_path_config_ = {};
  audio_cb_log_ref_config_ = {};
  audio_speaker_capture_config_ = {};
  opus_config_ = {};
  audio_volume_config_ = {};
  voice_presence_config_ = {};
  network_quality_monitor_config_ = {};
  network_quality_monitor_trial_config_ = {};
  roi_config_ = {};
  velabeauty_config_ = {};
  audiogroup_config_ = {};
  videodenoise_config_ = {};
  optimpreprocess_config_ = {};
  video_sr_config_ = {};
  screen_sr_config_ = {};
  // These flags are atomic and are reached by pointer through GetRuntimeFallbackConfig without the
  // configuration lock, so each is stored separately, in place; a concurrent reader may see some
  // cleared before others.
  runtime_fallback_config_.b_frame_off.store(false);
  runtime_fallback_config_.h265_encoding_off.store(false);
  runtime_fallback_config_.high_profile_off.store(false);
  p2p_config_ = {};
  p2p_signaling_config_ = {};
  p2p_callee_config_ = {};
  p2p_stats_config_ = {};
  p2p_record_config_ = {};
  audio_preload_config_ = {};
  kSdkConfig = {};
  kSdkTrialConfig = {};
  kSignalConfig = {};
  kSignalTrialConfig = {};
  kSignalBigConferenceOptimizeConfig = {};
  kPublishConfig = {};
  kSubscribeConfig = {};
  kBaseConfig = {};
  signal_transport_pool_config_ = {};
  network_diag_config_ = {};
  audio_device_parameters_ = {};
  audio_device_built_in_config_ = {};
  neteq_config_ = {};
  capture_output_used_config_ = {};
  ultrasonic_config_ = {};
  audio_loopback_config_ = {};
  ex_audio_processing_config_ = {};
  ex_qrv_s3d0_config_ = {};
  ex_qrv_evst_processing_config_ = {};
  kLogConfig = {};
  gpu_encoder_info_config_ = {};
  win_array_config_ = {};
  android_rooms_config_ = {};
  bluetooth_config_ = {};
  end_to_end_delay_config_ = {};
  projection_config_ = {};
  audio_sfu_config_ = {};
  one_pc_config_v1_ = {};
  zan_config_ = {};
  simulcast_config_ = {};
  general_sim_config_ = {};
  general_sim_config_p2_ = {};
  // Kept: sim_hot_fix_config_, publish_hot_fix_config_, arc_rtc_audio_config_,
  // arc_rtc_overall_audio_config_, link_client_config_, arc_rtc_algo_config_,
  // log_file_config_, simultaneous_interpretation_config_,
  // onepc_default_codec_config_, rtmp_config_.
  video_codec_config_ = {};
  hardware_info_config_ = {};
  video_adapter_config_ = {};
  arc_rtc_video_config_ = {};
  arc_rtc_failover_config_ = {};
  arc_rtc_sdk_config_ = {};
  video_ohos_config_ = {};
  video_render_config_ = {};
  video_render_opt_config_ = {};
  video_render_api_config_ = {};
  // A reset object therefore differs from a new one, whose constructor raises beauty and virtual
  // background to 3; InitDevicePerformanceConfig or SetDefaultDevicePerformanceConfig raises them
  // again.
  device_performance_config_ = {};  // record defaults: every level 0
  srtp_config_ = {};
  frame_buffer_config_ = {};
  video_dump_config_ = {};
  video_interpolation_config_ = {};
  dplc_config_v3_ = {};
  video_enhance_config_ = {};
  turn_request_config_ = {};
  turn_select_config_ = {};
  server_bwe_config_ = {};
  degradation_config_ = {};
  rmcc_config_ = {};
  sdp_config_ = {};
  connection_switch_config_ = {};
  dummy_codec_config_ = {};
  repub_config_ = {};
}

void MvxConfig::UpdateGrayConfig(const std::map<std::string, bool>& switches) {
  // Only the store's own lock is taken, so this does not wait for a configuration update. The
  // pointer passed along serves as the log prefix.
  gray_config_.SetAll(switches, this);
}

void MvxConfig::UpdateGrayConfig(const std::string& name, bool value) {
  RTC_LOG(LS_INFO) << this << ": " << "Update Gray Config. Key = " << name
                   << " Value = " << (value ? 1 : 0);
  gray_config_.Set(name, value);
}

bool MvxConfig::IsTurnEnabled() const {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  // The answer draws on three sections, so one lock covers them all and an update cannot slip in
  // between. A missing key or URL gives false even with both flags on.
  return turn_request_config_.enable && user_ice_config_.enable_reselect_turn &&
         !turn_select_config_.privateKey.empty() && !turn_select_config_.url.empty();
}

void MvxConfig::UpdateAv1BitrateRatios() {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  // Writes the ratio only when both bitrates are positive, which rules out division by zero and
  // otherwise leaves the earlier ratio in place. For example, 1200 kbps for AV1 against 2000 kbps
  // gives 0.6.
  const auto ratio = [](const PublishConfig::StreamSpecs& spec, float& out) {
    if (spec.max_bitrate_av1_kbps > 0 && spec.max_bitrate_kpbs > 0) {
      out = static_cast<float>(spec.max_bitrate_av1_kbps) / static_cast<float>(spec.max_bitrate_kpbs);
    }
  };
  ratio(kPublishConfig.camera, av1_config_.camera_bitrate_ratio);
  ratio(kPublishConfig.screencast, av1_config_.screen_bitrate_ratio);
}

void MvxConfig::UpdateCameraBitrateLevels() {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  const auto& camera = kPublishConfig.camera;
  // Without parameters there is no resolution to classify, and front() on an empty container is
  // undefined, so the section stays as it was.
  if (camera.parameters.empty()) return;
  const auto& first = camera.parameters.front();
  // Widened: a width and height near the int32 limits must not overflow.
  const int64_t pixels = static_cast<int64_t>(first.resolution.width) * first.resolution.height;
  // 1280 x 720 gives 921600 and passes unchanged, while 65536 x 65536 gives 4294967296 and is held
  // at 2147483647 instead of wrapping to 0.
  const int32_t clamped = static_cast<int32_t>(std::clamp<int64_t>(pixels, INT32_MIN, INT32_MAX));
  const auto profile = static_cast<uint8_t>(simulcast_profile::GetVideoProfileForPixels(clamped));
  // The bitrate for this profile is overwritten on each call, whereas the frame rate below can
  // only rise: with 30 stored, a first entry of 15 leaves 30.
  camera_video_config_.history_bitrates[profile] = camera.max_bitrate_kpbs;
  camera_video_config_.max_publish_framerate =
      std::max(camera_video_config_.max_publish_framerate, first.framerate);
}

void MvxConfig::InitDevicePerformanceConfig() {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  auto& d = device_performance_config_;
  // The list holds pointers into the section, so the loop edits the records in place.
  // codec_performance is left out and keeps its level.
  for (FeaturePerformance* f : {&d.beauty_performance, &d.virtual_background_performance,
                                &d.video_enhance_performance, &d.video_denoise_performance,
                                &d.video_render_performance, &d.screen_enhance_performance}) {
    SetFeatureDefaults(*f, 3);
  }
  RTC_LOG(LS_INFO) << this << ": " << "InitDevicePerformanceConfig to 3 and AVX2";
}

void MvxConfig::SetDefaultDevicePerformanceConfig() {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  RTC_LOG(LS_INFO) << this << ": " << "SetDefaultDevicePerformanceConfig: High(miss match)";
  auto& d = device_performance_config_;
  for (FeaturePerformance* f : {&d.beauty_performance, &d.virtual_background_performance,
                                &d.video_enhance_performance, &d.video_denoise_performance,
                                &d.video_render_performance, &d.screen_enhance_performance}) {
    SetFeatureDefaults(*f, 3);
  }
  // The codec record gets the same instruction sets as the other six but level 0, not 3.
  SetFeatureDefaults(d.codec_performance, 0);
  RTC_LOG(LS_INFO) << this << ": " << "codec level = " << d.codec_performance.performance_level;
}

// ---------------------------------------------------------------------------
// The process instance

namespace {
// A weak reference, so a thread's binding does not keep a configuration alive after its owners
// drop it.
thread_local std::weak_ptr<MvxConfig> thread_config;
thread_local bool thread_config_bound = false;
}  // namespace

void BindMvxConfigToCurrentThread(const std::shared_ptr<MvxConfig>& config) {
  // Affects the calling thread only and replaces its earlier binding. Binding an empty handle
  // makes ThreadMvxConfig fall back to the process instance.
  thread_config = config;
  thread_config_bound = true;
}

std::shared_ptr<MvxConfig> ThreadMvxConfig() {
  if (thread_config_bound) {
    // lock() either yields an owning handle, which keeps the object alive for the caller, or null
    // once the object is gone; in that case the process instance is used.
    if (std::shared_ptr<MvxConfig> config = thread_config.lock()) return config;
  }
  return GetMvxConfig();
}

std::shared_ptr<MvxConfig> GetMvxConfig() {
  {
    // The usual path, once the instance exists, needs only the shared side. The returned handle is
    // copied before the lock is released.
    std::shared_lock<std::shared_mutex> lock(InstanceMutex());
    if (InstanceSlot()) return InstanceSlot();
  }
  std::unique_lock<std::shared_mutex> lock(InstanceMutex());
  // Checked again because another thread may have created the instance between the release of the
  // shared lock and this exclusive one.
  if (!InstanceSlot()) {
    // The constructor runs under the exclusive lock, which is not recursive, so nothing it calls
    // may come back to GetMvxConfig.
    InstanceSlot() = std::make_shared<MvxConfig>();
    RTC_LOG(LS_INFO) << "create static mvx_config:" << InstanceSlot().get();
  }
  return InstanceSlot();
}

MvxConfig* GetMvxConfig(MvxConfig* config) {
  if (config) return config;
  RTC_LOG(LS_ERROR) << "get mvx_config with nullptr";
  // The plain pointer owns nothing: it stays valid only while the instance slot or some other
  // handle holds the object. The overload below returns a handle that keeps it alive.
  return GetMvxConfig().get();
}

std::shared_ptr<MvxConfig> GetMvxConfig(const std::shared_ptr<MvxConfig>& config) {
  if (config) return config;
  RTC_LOG(LS_ERROR) << "get mvx_config with null_shared_ptr";
  return GetMvxConfig();
}

std::shared_ptr<MvxConfig> CreateNewMvxConfig() {
  auto config = std::make_shared<MvxConfig>();
  RTC_LOG(LS_INFO) << "create new mvx_config:" << config.get();
  return config;
}

std::shared_ptr<MvxConfig> SetStaticMvxConfig(const std::shared_ptr<MvxConfig>& config) {
  // Locals are destroyed in reverse order, so declaring this before the lock lets the old
  // configuration's destructor run with the lock already free. Swapping the two lines would run it
  // under the lock.
  std::shared_ptr<MvxConfig> previous;  // released after the lock
  std::unique_lock<std::shared_mutex> lock(InstanceMutex());
  if (config && config != InstanceSlot()) {
    RTC_LOG(LS_INFO) << "set static mvx_config:" << config.get();
    // Code that still holds a handle to the old object, or a thread bound to it while it lives,
    // goes on using it; only later GetMvxConfig calls see the new one.
    previous = std::exchange(InstanceSlot(), config);
  }
  // Returns whatever is installed now. This can be empty if an empty handle is passed before the
  // first GetMvxConfig, since nothing is created here.
  return InstanceSlot();
}

}  // namespace vela::media
