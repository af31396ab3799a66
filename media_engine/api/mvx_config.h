// MvxConfig: the process-wide media-service configuration.
//
// One object holds every tuning value and feature switch of the media,
// signalling and device layers as plain section records (mvx_config_sections.h),
// plus a store of named boolean switches and the simulcast layer helper.
//
// Concurrency: one recursive configuration lock guards every section. Every
// update path (UpdateConfig, UpdatePreloadConfig, UpdateMutablePublishConfig,
// ParseToken, the client updates, Reset, the simulcast rules) holds it for its
// whole run, and every getter copies its section out under it, so a reader on
// another thread sees a section either before or after an update, never half
// of it. Code that needs a section in place (several fields at once, or a
// write) runs under the same lock through WithLock(). The switch store has its
// own reader/writer lock; GetSwitchValue takes only its shared side.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <json/value.h>

#include "media_engine/api/mvx_config_keys.h"
#include "media_engine/api/mvx_config_sections.h"

namespace vela::media {

class SimulcastConfigHelper;

// The store of named boolean switches (member gray_config_).
class GrayConfig {
 public:
  GrayConfig() = default;
  GrayConfig(const GrayConfig&) = delete;
  GrayConfig& operator=(const GrayConfig&) = delete;

  // Stored value of |name|, or |default_value|. Shared lock only; allocates nothing.
  bool Get(std::string_view name, bool default_value) const;
  void Set(const std::string& name, bool value);
  // Sets every entry under one writer lock, logging each with |owner|.
  void SetAll(const std::map<std::string, bool>& switches, const void* owner);
  void Clear();
  // Body of "gray_config_" in the dump: "switch_config":{...}, names in byte order.
  std::string ToString() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, bool, std::less<>> switches_;
};

class MvxConfig {
 public:
  MvxConfig();
  virtual ~MvxConfig();
  MvxConfig(const MvxConfig&) = delete;
  MvxConfig& operator=(const MvxConfig&) = delete;

  // Returns every section to its built-in value, except the sections kept
  // across a reset (simulcast and publish hot fixes, the two product-family
  // audio sections, link client, product-family algorithms, log file,
  // simultaneous interpretation, one-PC default codec, RTMP). Empties the
  // switch store; the simulcast helper keeps its SSRC maps.
  void Reset();

  // ---- Update paths -------------------------------------------------------
  // Applies one server configuration text (the 134 section keys in a fixed order).
  void UpdateConfig(const std::string& text);
  // Replaces the camera/screencast publish specifications ("publishConfig",
  // else "publishConfigV2") and brings derived values up to date.
  void UpdateMutablePublishConfig(const std::string& text);
  // Applies the preload text (a null pointer counts as empty).
  void UpdatePreloadConfig(const char* text);
  // Takes the TURN credentials out of the base64 JSON join token.
  void ParseToken(const char* token, size_t length);
  void ParseToken(const std::string& token) { ParseToken(token.data(), token.size()); }
  void UpdateAudioTransportConfigForArcRTC(const std::string& text);
  void UpdateClientAudioConfig(const std::string& text);
  // The application's own video processing text: the only source of "libPath".
  void UpdateClientVideoConfig(const std::string& text);
  // The engine's creation extras: the only source of "dummyCodecConfig" (its
  // files are read and sent as video, so no server text may name them). A
  // text without the member leaves the section.
  void UpdateDummyCodecConfig(const std::string& extras);

  // ---- Steps of the updates (public for the callers that need them) ------
  void UpdateCameraBitrateLevels();
  void UpdateAv1BitrateRatios();
  void InitDevicePerformanceConfig();
  void SetDefaultDevicePerformanceConfig();
  void UpdateArcRTCOverallAudioConfig(const Json::Value& value);
  void ParseArcRTCAudioAdaptConfig(const Json::Value& value, ArcRTCAudioAdaptConfig* config) const;
  void UpdateAudioDeviceAdaptConfig();
  void ParseAudioDeviceAdaptConfig(const Json::Value& value, AudioDeviceAdaptConfig* config,
                                   bool reset_missing) const;
  void UpdateConnectionSwitchConfig(const Json::Value& value);
  void UpdateProjectionConfig(const Json::Value& value);
  void UpdateP2pCalleeConfig(const Json::Value& value);

  // ---- Simulcast rules ----------------------------------------------------
  void GenerateSimulcastConfig();
  void VerifySimulcastConfig();
  // The three rules below change the section they are given; the overloads
  // without a section apply the rule to this object's own section under the lock.
  void CheckSimulcastSourceResolution(SimulcastConfig& config, int32_t width, int32_t height,
                                      bool screen) const;
  void CheckSimulcastSourceResolution(int32_t width, int32_t height, bool screen);
  void CheckSimulcastSupport(SimulcastConfig& config, bool one_pc,
                             bool encoder_supports_simulcast) const;
  void CheckSimulcastSupport(bool one_pc, bool encoder_supports_simulcast);
  void DisableAv1ForMultiPc(Av1Config& config, bool one_pc) const;
  void DisableAv1ForMultiPc(bool one_pc);

  bool IsTurnEnabled() const;

  // ---- Switches -----------------------------------------------------------
  bool GetSwitchValue(std::string_view name, bool default_value) const {
    return gray_config_.Get(name, default_value);
  }
  void UpdateGrayConfig(const std::map<std::string, bool>& switches);
  void UpdateGrayConfig(const std::string& name, bool value);

  // ---- Dump ---------------------------------------------------------------
  // One line of JSON text for the log, followed by "(read cost N ms)".
  std::string ToString() const;

  // ---- Access -------------------------------------------------------------
  // Runs |f(*this)| under the configuration lock: the way to read several
  // fields consistently or to change a section in place.
  template <class F>
  decltype(auto) WithLock(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(config_mutex_);
    return std::forward<F>(f)(*this);
  }
  template <class F>
  decltype(auto) WithLock(F&& f) const {
    std::lock_guard<std::recursive_mutex> lock(config_mutex_);
    return std::forward<F>(f)(*this);
  }
  // Runs |f(*this)| under the configuration lock only when it is free at
  // once; false (|f| not run) while an update or another reader holds it.
  // For real-time threads, which must not wait on an update.
  template <class F>
  bool TryWithLock(F&& f) const {
    std::unique_lock<std::recursive_mutex> lock(config_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)(*this);
    return true;
  }
  // Moves at the end of every section update (UpdateConfig,
  // UpdatePreloadConfig, UpdateClientAudioConfig), so that a reader re-reads
  // sections only after one.
  uint64_t update_generation() const { return update_generation_.load(std::memory_order_acquire); }

  // Changes the product audio section in place under the configuration lock
  // (the audio engine's setters; readers take copies under the same lock).
  template <class F>
  void ChangeArcRTCAudioConfig(F&& f) {
    std::lock_guard<std::recursive_mutex> lock(config_mutex_);
    std::forward<F>(f)(arc_rtc_audio_config_);
  }
  // Copy of any section, taken under the configuration lock.
  template <class T>
  T Snapshot(T MvxConfig::*member) const {
    std::lock_guard<std::recursive_mutex> lock(config_mutex_);
    return this->*member;
  }

#define VELA_MVX_GETTER(Type, Name, member) \
  Type Name() const { return Snapshot(&MvxConfig::member); }
  VELA_MVX_GETTER(AecConfig, GetAecConfig, aec_config_)
  VELA_MVX_GETTER(NsConfigV3, GetNsConfigV3, ns_config_)
  VELA_MVX_GETTER(NsProxyConfig, GetNsProxyConfig, ns_proxy_config_)
  VELA_MVX_GETTER(NsDspConfig, GetNsDspConfig, ns_dsp_config_)
  VELA_MVX_GETTER(MusicDetectConfig, GetMusicDetectConfig, music_detect_config_)
  VELA_MVX_GETTER(BqdConfig, GetBqdConfig, bqd_config_)
  VELA_MVX_GETTER(QrvAuxConfig, GetQrvAuxConfig, qrv_aux_config_)
  VELA_MVX_GETTER(QrvAux2Config, GetQrvAux2Config, qrv_aux2_config_)
  VELA_MVX_GETTER(QrvAux3Config, GetQrvAux3Config, qrv_aux3_config_)
  VELA_MVX_GETTER(QrvAux4ConfigV2, GetQrvAux4ConfigV2, qrv_aux4_config_v2_)
  VELA_MVX_GETTER(QrvAecConfigV2, GetQrvAecConfig, qrv_aec_config_v2_)
  VELA_MVX_GETTER(QrvGConfigV2, GetQrvGConfigV2, qrv_g_config_v2_)
  VELA_MVX_GETTER(QrvG2Config, GetQrvG2Config, qrv_g2_config_)
  VELA_MVX_GETTER(H264Config, GetH264Config, h264_config_)
  VELA_MVX_GETTER(H264ExtConfig, GetH264ExtConfig, h264_ext_config_)
  VELA_MVX_GETTER(Av1Config, GetAv1Config, av1_config_)
  VELA_MVX_GETTER(Av1DebugConfig, GetAv1DebugConfig, av1_debug_config_)
  VELA_MVX_GETTER(Open264DebugConfig, GetOpenH264DebugConfig, openh264_debug_config_)
  VELA_MVX_GETTER(ScreenShareConfig, GetScreenShareConfig, screen_share_config_)
  VELA_MVX_GETTER(ScreenShareTrialConfig, GetScreenShareTrialConfig, screen_share_trial_config_)
  VELA_MVX_GETTER(AutoFlowedScreenConfig, GetAutoFlowedScreenConfig, auto_flowed_screen_config_)
  VELA_MVX_GETTER(CameraVideoConfig, GetCameraVideoConfig, camera_video_config_)
  VELA_MVX_GETTER(VideoFecConfig, GetVideoFecConfig, video_fec_config_)
  VELA_MVX_GETTER(VideoFecConfigV2, GetVideoFecConfigV2, video_fec_config_v2_)
  VELA_MVX_GETTER(VideoSimExpConfig, GetVideoSimExpConfig, video_simulcast_experiment_config_)
  VELA_MVX_GETTER(CpuOveruseConfig, GetCpuOveruseConfig, cpu_overuse_config_)
  VELA_MVX_GETTER(DynPerformanceConfig, GetDynPerformanceConfig, dyn_performance_config_)
  VELA_MVX_GETTER(CameraCapturerConfig, GetCameraCapturerConfig, camera_capturer_config_)
  VELA_MVX_GETTER(VideoCapturerConfig, GetVideoCapturerConfig, video_capturer_config_)
  VELA_MVX_GETTER(VideoPipelineConfig, GetVideoPipelineConfig, video_pipeline_config_)
  VELA_MVX_GETTER(BweConfig, GetBweConfig, bwe_config_)
  VELA_MVX_GETTER(BweTrialConfig, GetBweTrialConfig, bwe_trial_config_)
  VELA_MVX_GETTER(BbrConfig, GetBbrConfig, bbr_config_)
  VELA_MVX_GETTER(BweConfigP2, GetBweConfigP2, bwe_config_p2_)
  VELA_MVX_GETTER(PacingConfig, GetPacingConfig, pacing_config_)
  VELA_MVX_GETTER(AudioTransportConfig, GetAudioTransportConfig, audio_transport_config_)
  VELA_MVX_GETTER(StatsConfig, GetStatsConfig, stats_config_)
  VELA_MVX_GETTER(StatsTrialConfig, GetStatsTrialConfig, stats_trial_config_)
  VELA_MVX_GETTER(ConnectionConfig, GetConnectionConfig, connection_config_)
  VELA_MVX_GETTER(ConnectionTrialConfig, GetConnectionTrialConfig, connection_trial_config_)
  VELA_MVX_GETTER(TurnAuthConfig, GetTurnAuthConfig, turn_auth_config_)
  VELA_MVX_GETTER(UserIceConfig, GetUserIceConfig, user_ice_config_)
  VELA_MVX_GETTER(SocketConfig, GetSocketConfig, socket_config_)
  VELA_MVX_GETTER(ClientAudioConfig, GetClientAudioConfig, client_audio_config_)
  VELA_MVX_GETTER(ClientVideoConfig, GetClientVideoConfig, client_video_config_)
  VELA_MVX_GETTER(RecorderConfig, GetRecorderConfig, recorder_config_)
  VELA_MVX_GETTER(ProxyConfig, GetProxyConfig, proxy_config_)
  VELA_MVX_GETTER(AudioiOSConfig, GetAudioIosConfig, audio_ios_config_)
  VELA_MVX_GETTER(AgcConfig, GetAgcConfig, agc_config_)
  VELA_MVX_GETTER(AgcConfig2, GetAgcConfig2, agc_config2_)
  VELA_MVX_GETTER(AudioDumpConfig, GetAudioDumpConfig, audio_dump_config_)
  VELA_MVX_GETTER(AudioPreGainConfig, GetAudioPreGainConfig, audio_pre_gain_config_)
  VELA_MVX_GETTER(AudioVelaMosConfig, GetVelaMosConfig, vela_mos_config_)
  VELA_MVX_GETTER(AudioVelaMosConfig, GetVelaMosConfigV2, vela_mos_config_v2_)
  VELA_MVX_GETTER(OptArcrtcPathConfig, GetOptArcrtcPathConfig, opt_arcrtc_path_config_)
  VELA_MVX_GETTER(AudioCbLogRefConfig, GetAudioCbLogRefConfig, audio_cb_log_ref_config_)
  VELA_MVX_GETTER(OpusConfig, GetOpusConfig, opus_config_)
  VELA_MVX_GETTER(AudioVolumeConfig, GetAudioVolumeConfig, audio_volume_config_)
  VELA_MVX_GETTER(VpConfig, GetVpConfig, voice_presence_config_)
  VELA_MVX_GETTER(NetworkMonitorConfig, GetNetworkMonitorConfig, network_quality_monitor_config_)
  VELA_MVX_GETTER(NetworkMonitorTrialConfig, GetNetworkMonitorTrialConfig,
                  network_quality_monitor_trial_config_)
  VELA_MVX_GETTER(AudiogroupConfig, GetAudioGroupConfig, audiogroup_config_)
  VELA_MVX_GETTER(ScreenSrConfig, GetScreenSrConfig, screen_sr_config_)
  VELA_MVX_GETTER(P2pConfig, GetP2pConfig, p2p_config_)
  VELA_MVX_GETTER(P2pSignalingConfig, GetP2pSignalingConfig, p2p_signaling_config_)
  VELA_MVX_GETTER(P2pCalleeConfig, GetP2pCalleeConfig, p2p_callee_config_)
  VELA_MVX_GETTER(P2pStatsConfig, GetP2pStatsConfig, p2p_stats_config_)
  VELA_MVX_GETTER(P2pRecordConfig, GetP2pRecordConfig, p2p_record_config_)
  VELA_MVX_GETTER(AudioPreloadConfig, GetAudioPreloadConfig, audio_preload_config_)
  VELA_MVX_GETTER(PublishConfig, GetPublishConfig, kPublishConfig)
  VELA_MVX_GETTER(NetworkDiagConfig, GetNetworkDiagConfig, network_diag_config_)
  VELA_MVX_GETTER(AudioDeviceParameters, GetAudioDeviceParameters, audio_device_parameters_)
  VELA_MVX_GETTER(NeteqConfigv2, GetNeteqConfig, neteq_config_)
  VELA_MVX_GETTER(CaptureOutputUsageConfigv2, GetCaptureOutputUsageConfig,
                  capture_output_used_config_)
  VELA_MVX_GETTER(UltrasonicConfig, GetUltrasonicConfig, ultrasonic_config_)
  VELA_MVX_GETTER(AudioLoopbackConfig, GetAudioLoopbackConfig, audio_loopback_config_)
  VELA_MVX_GETTER(ExAudioProcessingConfig, GetExAudioProcessingConfig, ex_audio_processing_config_)
  VELA_MVX_GETTER(EndToEnd3Config, GetEndToEndDelayConfig, end_to_end_delay_config_)
  VELA_MVX_GETTER(ProjectionConfig, GetProjectionConfig, projection_config_)
  VELA_MVX_GETTER(AudioSFUConfigV1, GetAudioSfuConfig, audio_sfu_config_)
  VELA_MVX_GETTER(OnePCConfigV1, GetOnePcConfig, one_pc_config_v1_)
  VELA_MVX_GETTER(SimulcastConfig, GetSimulcastConfig, simulcast_config_)
  VELA_MVX_GETTER(GeneralSimulcastConfig, GetGeneralSimulcastConfig, general_sim_config_)
  VELA_MVX_GETTER(GeneralSimConfigP2, GetGeneralSimConfigP2, general_sim_config_p2_)
  VELA_MVX_GETTER(SimHotFixConfig, GetSimHotFixConfig, sim_hot_fix_config_)
  VELA_MVX_GETTER(PublishHotFixConfig, GetPublishHotFixConfig, publish_hot_fix_config_)
  VELA_MVX_GETTER(ArcRTCAudioConfig, GetArcRTCAudioConfig, arc_rtc_audio_config_)
  VELA_MVX_GETTER(VideoCodecConfig, GetVideoCodecConfig, video_codec_config_)
  VELA_MVX_GETTER(HardwareInfoConfig, GetHardwareInfoConfig, hardware_info_config_)
  VELA_MVX_GETTER(VideoAdapterConfig, GetVideoAdapterConfig, video_adapter_config_)
  VELA_MVX_GETTER(LinkClientConfig, GetLinkClientConfig, link_client_config_)
  VELA_MVX_GETTER(ArcRTCVideoConfig, GetArcRTCVideoConfig, arc_rtc_video_config_)
  VELA_MVX_GETTER(ArcRTCAlgoConfig, GetArcRTCAlgoConfig, arc_rtc_algo_config_)
  VELA_MVX_GETTER(ArcRTCFailoverConfig, GetArcRTCFailoverConfig, arc_rtc_failover_config_)
  VELA_MVX_GETTER(ArcRTCSdkConfig, GetArcRTCSdkConfig, arc_rtc_sdk_config_)
  VELA_MVX_GETTER(VideoRenderAPIConfig, GetVideoRenderApiConfig, video_render_api_config_)
  VELA_MVX_GETTER(DevicePerformanceConfig, GetDevicePerformanceConfig, device_performance_config_)
  VELA_MVX_GETTER(SrtpConfig, GetSrtpConfig, srtp_config_)
  VELA_MVX_GETTER(FrameBufferConfig, GetFrameBufferConfig, frame_buffer_config_)
  VELA_MVX_GETTER(VideoDumpConfig, GetVideoDumpConfig, video_dump_config_)
  VELA_MVX_GETTER(DplcConfigV3, GetDplcConfig, dplc_config_v3_)
  VELA_MVX_GETTER(TurnRequestConfig, GetTurnRequestConfig, turn_request_config_)
  VELA_MVX_GETTER(TurnSelectConfig, GetTurnSelectConfig, turn_select_config_)
  VELA_MVX_GETTER(ServerBWEConfig, GetServerBweConfig, server_bwe_config_)
  VELA_MVX_GETTER(DegradationConfig, GetDegradationConfig, degradation_config_)
  VELA_MVX_GETTER(RmccConfig, GetRmccConfig, rmcc_config_)
  VELA_MVX_GETTER(SimultaneousInterpretationConfig, GetSimultaneousInterpretationConfig,
                  simultaneous_interpretation_config_)
  VELA_MVX_GETTER(OnepcDefaultCodecConfig, GetOnepcDefaultCodecConfig, onepc_default_codec_config_)
  VELA_MVX_GETTER(SdpConfig, GetSdpConfig, sdp_config_)
  VELA_MVX_GETTER(ConnectionSwitchConfig, GetConnectionSwitchConfig, connection_switch_config_)
  VELA_MVX_GETTER(DummyCodecConfig, GetDummyCodecConfig, dummy_codec_config_)
  VELA_MVX_GETTER(RepubConfig, GetRepubConfig, repub_config_)
#undef VELA_MVX_GETTER

  bool GetScreenUpdateConfig() const {
    return WithLock([](const MvxConfig& c) { return c.screen_update_config_.enable_v2; });
  }
  // Whether the camera list puts virtual cameras after every other camera.
  bool GetVirtualCameraLast() const {
    return WithLock([](const MvxConfig& c) { return c.virtual_camera_last_; });
  }
  void SetVirtualCameraLast(bool last) {
    WithLock([last](MvxConfig& c) { c.virtual_camera_last_ = last; });
  }
  // The flags are atomic; users read and set them through this pointer.
  RuntimeFallbackConfig* GetRuntimeFallbackConfig() { return &runtime_fallback_config_; }
  std::shared_ptr<SimulcastConfigHelper> GetSimulcastConfigHelper() const {
    return simulcast_config_helper_;
  }

 private:
  void ApplyServerConfig(const Json::Value& root);
  void ResetSectionsLocked();

  // The configuration lock.
  mutable std::recursive_mutex config_mutex_;
  // Moved while config_mutex_ is still held, so that a reader that sees the
  // new value and then takes the lock reads the updated sections.
  struct GenerationStep {
    explicit GenerationStep(MvxConfig* config) : config(config) {}
    ~GenerationStep() { config->update_generation_.fetch_add(1, std::memory_order_release); }
    MvxConfig* const config;
  };
  std::atomic<uint64_t> update_generation_{0};

 public:
  // Sections, in catalogue order. Touch them directly only inside WithLock().
  AecConfig aec_config_;
  AudioDeviceConfig audio_device_config_;
  NsConfigV3 ns_config_;
  NsProxyConfig ns_proxy_config_;
  NsDspConfig ns_dsp_config_;
  NsTcnnv2Config ns_tcnnv2_config_;
  MusicDetectConfig music_detect_config_;
  HowlingConfigV4 howling_config_;
  BqdConfig bqd_config_;
  QrvAuxConfig qrv_aux_config_;
  QrvAux2Config qrv_aux2_config_;
  QrvAux3Config qrv_aux3_config_;
  QrvAux4ConfigV2 qrv_aux4_config_v2_;
  QrvAecConfigV2 qrv_aec_config_v2_;
  QrvGConfigV2 qrv_g_config_v2_;
  QrvG2Config qrv_g2_config_;
  H264Config h264_config_;
  H264ExtConfig h264_ext_config_;
  Av1Config av1_config_;
  Av1DebugConfig av1_debug_config_;
  Open264DebugConfig openh264_debug_config_;
  ScreenShareConfig screen_share_config_;
  ScreenShareTrialConfig screen_share_trial_config_;
  ScreenUpdateConfig screen_update_config_;
  AutoFlowedScreenConfig auto_flowed_screen_config_;
  CameraVideoConfig camera_video_config_;
  VideoFecConfig video_fec_config_;
  VideoFecConfigV2 video_fec_config_v2_;
  VideoSimExpConfig video_simulcast_experiment_config_;
  CpuOveruseConfig cpu_overuse_config_;
  DynPerformanceConfig dyn_performance_config_;
  CameraCapturerConfig camera_capturer_config_;
  VideoCapturerConfig video_capturer_config_;
  VideoDeviceConfig video_device_config_;
  VideoPipelineConfig video_pipeline_config_;
  BweConfig bwe_config_;
  BweTrialConfig bwe_trial_config_;
  BbrConfig bbr_config_;
  BweConfigP2 bwe_config_p2_;
  PacingConfig pacing_config_;
  VideoMediaCodecConfig video_media_codec_config_;
  AudioTransportConfig audio_transport_config_;
  StatsConfig stats_config_;
  StatsTrialConfig stats_trial_config_;
  StatsOptConfig stats_opt_config_;
  ConnectionConfig connection_config_;
  ConnectionTrialConfig connection_trial_config_;
  TurnAuthConfig turn_auth_config_;
  UserIceConfig user_ice_config_;
  SocketConfig socket_config_;
  GrayConfig gray_config_;
  ClientAudioConfig client_audio_config_;
  ClientVideoConfig client_video_config_;
  RecorderConfig recorder_config_;
  ProxyConfig proxy_config_;
  MacAudioConfig mac_audio_config_;
  AudioiOSConfig audio_ios_config_;
  AudioOhosConfig audio_ohos_config_;
  AudioOhosBugfixConfig audio_ohos_bugfix_config_;
  AgcConfig agc_config_;
  AgcConfig2 agc_config2_;
  AudioDumpConfig audio_dump_config_;
  AudioLogicRefineConfig audio_logic_refine_config_;
  AudioPreGainConfig audio_pre_gain_config_;
  AudioVelaMosConfig vela_mos_config_;
  AudioVelaMosConfig vela_mos_config_v2_{false, 200, 15, 30, 20};
  OptArcrtcPathConfig opt_arcrtc_path_config_;
  AudioCbLogRefConfig audio_cb_log_ref_config_;
  AudioSpkCapConfig audio_speaker_capture_config_;
  OpusConfig opus_config_;
  AudioVolumeConfig audio_volume_config_;
  VpConfig voice_presence_config_;
  NetworkMonitorConfig network_quality_monitor_config_;
  NetworkMonitorTrialConfig network_quality_monitor_trial_config_;
  RoiConfig roi_config_;
  VelabeautyConfig velabeauty_config_;
  AudiogroupConfig audiogroup_config_;
  VideodenoiseConfig videodenoise_config_;
  OptimpreprocessConfig optimpreprocess_config_;
  VideoSR5Config video_sr_config_;
  ScreenSrConfig screen_sr_config_;
  RuntimeFallbackConfig runtime_fallback_config_;
  P2pConfig p2p_config_;
  P2pSignalingConfig p2p_signaling_config_;
  P2pCalleeConfig p2p_callee_config_;
  P2pStatsConfig p2p_stats_config_;
  P2pRecordConfig p2p_record_config_;
  AudioPreloadConfig audio_preload_config_;
  SdkConfig kSdkConfig;
  SdkTrialConfig kSdkTrialConfig;
  SignalConfig kSignalConfig;
  SignalTrialConfig kSignalTrialConfig;
  SignalBigConferenceOptimizeConfig kSignalBigConferenceOptimizeConfig;
  PublishConfig kPublishConfig;
  SubscribeConfig kSubscribeConfig;
  BaseConfig kBaseConfig;
  SignalTransportPoolConfig signal_transport_pool_config_;
  NetworkDiagConfig network_diag_config_;
  AudioDeviceParameters audio_device_parameters_;
  AudioDeviceBuiltInConfig audio_device_built_in_config_;
  NeteqConfigv2 neteq_config_;
  CaptureOutputUsageConfigv2 capture_output_used_config_;
  UltrasonicConfig ultrasonic_config_;
  AudioLoopbackConfig audio_loopback_config_;
  ExAudioProcessingConfig ex_audio_processing_config_;
  ExQrvS3d0Config ex_qrv_s3d0_config_;
  ExQrvEvstProcessingConfig ex_qrv_evst_processing_config_;
  LogConfig kLogConfig;
  GpuEncoderInfoConfig gpu_encoder_info_config_;
  WinArrayConfig win_array_config_;
  AndroidHwDeviceConfig android_rooms_config_;
  BluetoothConfig bluetooth_config_;
  EndToEnd3Config end_to_end_delay_config_;
  ProjectionConfig projection_config_;
  AudioSFUConfigV1 audio_sfu_config_;
  OnePCConfigV1 one_pc_config_v1_;
  ZanConfig zan_config_;
  SimulcastConfig simulcast_config_;
  GeneralSimulcastConfig general_sim_config_;
  GeneralSimConfigP2 general_sim_config_p2_;
  SimHotFixConfig sim_hot_fix_config_;
  PublishHotFixConfig publish_hot_fix_config_;
  bool virtual_camera_last_ = true;

 private:
  std::shared_ptr<SimulcastConfigHelper> simulcast_config_helper_;

 public:
  ArcRTCAudioConfig arc_rtc_audio_config_;
  ArcRTCOverallAudioConfig arc_rtc_overall_audio_config_;
  VideoCodecConfig video_codec_config_;
  HardwareInfoConfig hardware_info_config_;
  VideoAdapterConfig video_adapter_config_;
  LinkClientConfig link_client_config_;
  ArcRTCVideoConfig arc_rtc_video_config_;
  ArcRTCAlgoConfig arc_rtc_algo_config_;
  ArcRTCFailoverConfig arc_rtc_failover_config_;
  ArcRTCSdkConfig arc_rtc_sdk_config_;
  VideoOhosConfig video_ohos_config_;
  VideoRenderConfig video_render_config_;
  VideoRenderOptConfig video_render_opt_config_;
  VideoRenderAPIConfig video_render_api_config_;
  LogFileConfig log_file_config_;
  DevicePerformanceConfig device_performance_config_;
  SrtpConfig srtp_config_;
  FrameBufferConfig frame_buffer_config_;
  VideoDumpConfig video_dump_config_;
  VfiConfig video_interpolation_config_;
  DplcConfigV3 dplc_config_v3_;
  VideoEnhancementConfig video_enhance_config_;
  TurnRequestConfig turn_request_config_;
  TurnSelectConfig turn_select_config_;
  ServerBWEConfig server_bwe_config_;
  DegradationConfig degradation_config_;
  RmccConfig rmcc_config_;
  SimultaneousInterpretationConfig simultaneous_interpretation_config_;
  OnepcDefaultCodecConfig onepc_default_codec_config_;
  SdpConfig sdp_config_;
  ConnectionSwitchConfig connection_switch_config_;
  RtmpConfig rtmp_config_;
  DummyCodecConfig dummy_codec_config_;
  RepubConfig repub_config_;
};

// The process instance: created on first use, never empty.
std::shared_ptr<MvxConfig> GetMvxConfig();
// |config| when not null; otherwise logs an error and returns the process instance.
MvxConfig* GetMvxConfig(MvxConfig* config);
std::shared_ptr<MvxConfig> GetMvxConfig(const std::shared_ptr<MvxConfig>& config);
// A fresh object, not installed anywhere.
std::shared_ptr<MvxConfig> CreateNewMvxConfig();
// Makes |config| the process instance (an empty handle or the current one changes nothing).
std::shared_ptr<MvxConfig> SetStaticMvxConfig(const std::shared_ptr<MvxConfig>& config);

}  // namespace vela::media
