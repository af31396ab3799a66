// The update paths of MvxConfig: the server configuration, the mutable
// publish update, the preload text, the join token, the client texts, the
// product-family audio updates and the simulcast rules.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <type_traits>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_internal.h"
#include "media_engine/api/mvx_config_json.h"
#include "media_engine/api/simulcast_config_helper.h"
#include "rtc_base/logging.h"
#include "rtc_base/third_party/base64/base64.h"

namespace vela::media {

namespace {

// Applying a member pointer to an lvalue yields a reference type, so the reference is stripped
// here; without that, SectionOf<Member>{} could not build a default section.
template <auto Member>
using SectionOf = std::remove_reference_t<decltype(std::declval<MvxConfig&>().*Member)>;

// Key present: run the reader; absent: leave the section.
template <auto Member>
void Plain(MvxConfig& c, const Json::Value* v) {
  // Nothing is reset first, so whatever the reader does not write keeps its value from before this
  // update.
  if (v) (c.*Member).FromJsonValue(*v);
}
// For sections that a server can withdraw: an update without the key puts the section back to its
// defaults. When the key is present the reader runs on top of the current values, without a reset.
template <auto Member>
void ResetWhenAbsent(MvxConfig& c, const Json::Value* v) {
  if (v) {
    (c.*Member).FromJsonValue(*v);
  } else {
    c.*Member = SectionOf<Member>{};
  }
}
// The mirror case of ResetWhenAbsent: a missing key keeps the old section, while a present one
// starts from defaults, so no value of an earlier update is mixed into the new one.
template <auto Member>
void ResetBeforeReading(MvxConfig& c, const Json::Value* v) {
  if (!v) return;
  c.*Member = SectionOf<Member>{};
  (c.*Member).FromJsonValue(*v);
}
// The section depends on the current update alone. If one update carries the key and the next one
// does not, the section is back at its defaults after the second.
template <auto Member>
void AlwaysReset(MvxConfig& c, const Json::Value* v) {
  c.*Member = SectionOf<Member>{};
  if (v) (c.*Member).FromJsonValue(*v);
}

// One row of the server table. The row, not the loop, decides what a missing key means, which is
// why apply also runs for absent keys and takes a pointer.
struct UpdateStep {
  // Points at the key constant instead of copying it. Taking an address does not read the string,
  // so the table does not depend on the constants being constructed before it.
  const std::string* key;
  // member is null when the key is absent. It points into the parsed document, so a step must not
  // keep it beyond the call.
  void (*apply)(MvxConfig& config, const Json::Value* member);
};

// The server update: 134 keys in this order.
const std::array<UpdateStep, 134> kServerUpdateSteps = {{
    {&kNetworkMonitorConfigKey,  // 1
     Plain<&MvxConfig::network_quality_monitor_config_>},
    {&kNetworkMonitorTrialConfigKey,  // 2
     Plain<&MvxConfig::network_quality_monitor_trial_config_>},
    {&kAecConfigKey,  // 3
     Plain<&MvxConfig::aec_config_>},
    {&kAudioDeviceConfigKey,  // 4
     [](MvxConfig& c, const Json::Value* v) { if (v) c.audio_device_config_.FromJsonValue(c, *v); }},
    {&kNsConfigV3Key,  // 5
     Plain<&MvxConfig::ns_config_>},
    {&kQrvAecConfigV2Key,  // 6
     Plain<&MvxConfig::qrv_aec_config_v2_>},
    {&kQrvG2ConfigKey,  // 7
     Plain<&MvxConfig::qrv_g2_config_>},
    {&kHowlingConfigV4Key,  // 8
     Plain<&MvxConfig::howling_config_>},
    {&kMacAudioConfigKey,  // 9
     Plain<&MvxConfig::mac_audio_config_>},
    {&kAudioPreloadConfigKey,  // 10
     [](MvxConfig& c, const Json::Value* v) { if (v) c.audio_preload_config_.FromServerJsonValue(*v); }},
    {&kRecorderConfigKey,  // 11
     Plain<&MvxConfig::recorder_config_>},
    {&kH264ConfigKey,  // 12
     [](MvxConfig& c, const Json::Value* v) { if (v) c.h264_config_.FromJsonValue(c, *v); }},
    {&kH264ExtConfigKey,  // 13
     Plain<&MvxConfig::h264_ext_config_>},
    {&kAv1ConfigKey,  // 14
     ResetWhenAbsent<&MvxConfig::av1_config_>},
    {&kAv1DebugConfigKey,  // 15
     ResetWhenAbsent<&MvxConfig::av1_debug_config_>},
    {&kOpen264DebugConfigKey,  // 16
     Plain<&MvxConfig::openh264_debug_config_>},
    {&kScreenShareConfigKey,  // 17
     Plain<&MvxConfig::screen_share_config_>},
    {&kScreenShareTrialConfigKey,  // 18
     Plain<&MvxConfig::screen_share_trial_config_>},
    {&kScreenUpdateConfigKey,  // 19
     ResetWhenAbsent<&MvxConfig::screen_update_config_>},
    {&kAutoFlowedScreenConfigKey,  // 20
     Plain<&MvxConfig::auto_flowed_screen_config_>},
    {&kCameraVideoConfigKey,  // 21
     Plain<&MvxConfig::camera_video_config_>},
    {&kVideoFecConfigKey,  // 22
     Plain<&MvxConfig::video_fec_config_>},
    {&kVideoFecConfigV2Key,  // 23
     ResetWhenAbsent<&MvxConfig::video_fec_config_v2_>},
    {&kVideoSimExpConfigKey,  // 24
     Plain<&MvxConfig::video_simulcast_experiment_config_>},
    {&kCameraCapturerConfigKey,  // 25
     Plain<&MvxConfig::camera_capturer_config_>},
    {&kVideoCapturerConfigKey,  // 26
     Plain<&MvxConfig::video_capturer_config_>},
    {&kVideoDeviceConfigKey,  // 27
     Plain<&MvxConfig::video_device_config_>},
    {&kVideoPipelineConfigKey,  // 28
     Plain<&MvxConfig::video_pipeline_config_>},
    {&kCpuOveruseConfigKey,  // 29
     Plain<&MvxConfig::cpu_overuse_config_>},
    {&kDynPerformanceConfigKey,  // 30
     Plain<&MvxConfig::dyn_performance_config_>},
    {&kBweConfigKey,  // 31
     Plain<&MvxConfig::bwe_config_>},
    {&kBweTrialConfigKey,  // 32
     ResetWhenAbsent<&MvxConfig::bwe_trial_config_>},
    {&kBbrConfigKey,  // 33
     Plain<&MvxConfig::bbr_config_>},
    {&kBweConfigP2Key,  // 34
     Plain<&MvxConfig::bwe_config_p2_>},
    {&kPacingConfigKey,  // 35
     ResetWhenAbsent<&MvxConfig::pacing_config_>},
    {&kVideoMediaCodecConfigKey,  // 36
     Plain<&MvxConfig::video_media_codec_config_>},
    {&kAudioTransportConfigKey,  // 37
     Plain<&MvxConfig::audio_transport_config_>},
    {&kStatsConfigKey,  // 38
     Plain<&MvxConfig::stats_config_>},
    {&kStatsTrialConfigKey,  // 39
     ResetWhenAbsent<&MvxConfig::stats_trial_config_>},
    {&kStatsOptConfigKey,  // 40
     ResetWhenAbsent<&MvxConfig::stats_opt_config_>},
    {&kConnectionConfigKey,  // 41
     Plain<&MvxConfig::connection_config_>},
    {&kConnectionTrialConfigKey,  // 42
     Plain<&MvxConfig::connection_trial_config_>},
    {&kUserIceConfigKey,  // 43
     Plain<&MvxConfig::user_ice_config_>},
    {&kSocketConfigKey,  // 44
     Plain<&MvxConfig::socket_config_>},
    {&kAudioiOSConfigKey,  // 45
     Plain<&MvxConfig::audio_ios_config_>},
    {&kAudioOhosConfigKey,  // 46
     Plain<&MvxConfig::audio_ohos_config_>},
    {&kAgcConfigKey,  // 47
     Plain<&MvxConfig::agc_config_>},
    {&kAgcConfig2Key,  // 48
     Plain<&MvxConfig::agc_config2_>},
    {&kAudioDumpConfigKey,  // 49
     Plain<&MvxConfig::audio_dump_config_>},
    {&kAudioLogicRefineConfigKey,  // 50
     Plain<&MvxConfig::audio_logic_refine_config_>},
    {&kAudioPreGainConfigKey,  // 51
     Plain<&MvxConfig::audio_pre_gain_config_>},
    {&kAudioVelaMosConfigKey,  // 52
     Plain<&MvxConfig::vela_mos_config_>},
    {&kAudioVelaMosConfigV2Key,  // 53
     [](MvxConfig& c, const Json::Value* v) { if (v) c.vela_mos_config_v2_.FromJsonValueV2(*v); }},
    {&kAudioOhosBugfixConfigKey,  // 54
     Plain<&MvxConfig::audio_ohos_bugfix_config_>},
    {&kOptArcrtcPathConfigKey,  // 55
     Plain<&MvxConfig::opt_arcrtc_path_config_>},
    {&kAudioCbLogRefConfigKey,  // 56
     Plain<&MvxConfig::audio_cb_log_ref_config_>},
    {&kAudioSpkCapConfigKey,  // 57
     Plain<&MvxConfig::audio_speaker_capture_config_>},
    {&kOpusConfigKey,  // 58
     Plain<&MvxConfig::opus_config_>},
    {&kAudioVolumeConfigKey,  // 59
     Plain<&MvxConfig::audio_volume_config_>},
    {&kVpConfigKey,  // 60
     Plain<&MvxConfig::voice_presence_config_>},
    {&kRoiConfigKey,  // 61
     Plain<&MvxConfig::roi_config_>},
    {&kClientVideoConfigKey,  // 62
     Plain<&MvxConfig::client_video_config_>},
    {&kVelabeautyConfigKey,  // 63
     Plain<&MvxConfig::velabeauty_config_>},
    {&kAudiogroupConfigKey,  // 64
     Plain<&MvxConfig::audiogroup_config_>},
    {&kVideodenoiseConfigKey,  // 65
     Plain<&MvxConfig::videodenoise_config_>},
    {&kOptimpreprocessConfigKey,  // 66
     Plain<&MvxConfig::optimpreprocess_config_>},
    {&kVideoSR5ConfigKey,  // 67
     Plain<&MvxConfig::video_sr_config_>},
    {&kScreenSrConfigKey,  // 68
     Plain<&MvxConfig::screen_sr_config_>},
    {&kP2pConfigKey,  // 69
     Plain<&MvxConfig::p2p_config_>},
    {&kP2pSignalingConfigKey,  // 70
     Plain<&MvxConfig::p2p_signaling_config_>},
    {&kP2pCalleeConfigKey,  // 71
     [](MvxConfig& c, const Json::Value* v) {
       // An absent key empties the peer list only; other fields of the section are left as they
       // are.
       if (v) c.UpdateP2pCalleeConfig(*v); else c.p2p_callee_config_.peers.clear();
     }},
    {&kP2pStatsConfigKey,  // 72
     Plain<&MvxConfig::p2p_stats_config_>},
    {&kP2pRecordConfigKey,  // 73
     ResetWhenAbsent<&MvxConfig::p2p_record_config_>},
    {&kSignalConfigKey,  // 74
     ResetBeforeReading<&MvxConfig::kSignalConfig>},
    {&kSignalTrialConfigKey,  // 75
     AlwaysReset<&MvxConfig::kSignalTrialConfig>},
    {&kSignalBigConferenceOptimizeConfigKey,  // 76
     AlwaysReset<&MvxConfig::kSignalBigConferenceOptimizeConfig>},
    {&kSdkConfigKey,  // 77
     ResetBeforeReading<&MvxConfig::kSdkConfig>},
    {&kSdkTrialConfigKey,  // 78
     AlwaysReset<&MvxConfig::kSdkTrialConfig>},
    {&kPublishConfigKey,  // 79
     [](MvxConfig& c, const Json::Value* v) {
       // Without the key, both the publish section and the camera bitrate levels stay as they
       // were.
       if (!v) return;
       // Reset, reading and the level update share one WithLock call, so other code that goes
       // through WithLock does not meet a section that is emptied but not yet filled.
       c.WithLock([v](MvxConfig& locked) {
         locked.kPublishConfig = {};
         locked.kPublishConfig.FromJsonValue(*v);
         // Has to follow the reader: UpdateMutablePublishConfig likewise calls it right after
         // replacing the camera part.
         locked.UpdateCameraBitrateLevels();
       });
     }},
    {&kNeteqConfigv2Key,  // 80
     Plain<&MvxConfig::neteq_config_>},
    {&kCaptureOutputUsageConfigv2Key,  // 81
     Plain<&MvxConfig::capture_output_used_config_>},
    {&kSubscribeConfigKey,  // 82
     ResetBeforeReading<&MvxConfig::kSubscribeConfig>},
    {&kBaseConfigKey,  // 83
     Plain<&MvxConfig::kBaseConfig>},
    {&kSignalTranpsortPoolConfigKey,  // 84
     Plain<&MvxConfig::signal_transport_pool_config_>},
    {&kNetworkDiagConfigKey,  // 85
     Plain<&MvxConfig::network_diag_config_>},
    {&kAudioDeviceParametersKey,  // 86
     Plain<&MvxConfig::audio_device_parameters_>},
    {&kAudioDeviceBuiltInConfigKey,  // 87
     Plain<&MvxConfig::audio_device_built_in_config_>},
    {&kLogConfigKey,  // 88
     Plain<&MvxConfig::kLogConfig>},
    {&kGpuEncoderInfoConfigKey,  // 89
     Plain<&MvxConfig::gpu_encoder_info_config_>},
    {&kWinArrayConfigKey,  // 90
     Plain<&MvxConfig::win_array_config_>},
    {&kBluetoothConfigKey,  // 91
     Plain<&MvxConfig::bluetooth_config_>},
    {&kEndToEnd3ConfigKey,  // 92
     Plain<&MvxConfig::end_to_end_delay_config_>},
    {&kAudioSFUConfigV1Key,  // 93
     Plain<&MvxConfig::audio_sfu_config_>},
    {&kOnePCConfigV1Key,  // 94
     ResetWhenAbsent<&MvxConfig::one_pc_config_v1_>},
    {&kZanConfigKey,  // 95
     Plain<&MvxConfig::zan_config_>},
    {&kProjectionConfigKey,  // 96
     [](MvxConfig& c, const Json::Value* v) { if (v) c.UpdateProjectionConfig(*v); }},
    {&kSimulcastConfigKey,  // 97
     [](MvxConfig& c, const Json::Value* v) {
       // The reader also receives the whole configuration, so its place in the table matters: the
       // steps above it, the publish section among them, have already been applied.
       if (v) c.simulcast_config_.FromJsonValue(c, *v); else c.simulcast_config_ = {};
     }},
    {&kGeneralSimConfigKey,  // 98
     ResetWhenAbsent<&MvxConfig::general_sim_config_>},
    {&kGeneralSimConfigP2Key,  // 99
     ResetWhenAbsent<&MvxConfig::general_sim_config_p2_>},
    {&kSimHotFixConfigKey,  // 100
     ResetWhenAbsent<&MvxConfig::sim_hot_fix_config_>},
    {&kPublishHotFixConfigKey,  // 101
     [](MvxConfig& c, const Json::Value* v) {
       // This row also carries the simulcast follow-up. It must stay behind the publish, simulcast
       // and general simulcast rows, because the two calls below compare and combine those
       // sections.
       ResetWhenAbsent<&MvxConfig::publish_hot_fix_config_>(c, v);
       // Runs before generation: it clears camera layers that no longer fit the publish section,
       // and GenerateSimulcastConfig does nothing while camera layers exist. In the reverse order,
       // mismatched layers would be closed but not rebuilt in the same update.
       c.VerifySimulcastConfig();  // on every update
       c.GenerateSimulcastConfig();
     }},
    {&kArcRTCAudioConfigKey,  // 102
     Plain<&MvxConfig::arc_rtc_audio_config_>},
    {&kArcRTCOverallAudioConfigKey,  // 103
     [](MvxConfig& c, const Json::Value* v) {
       // An absent key leaves both the overall audio record and the device adaptation derived from
       // it.
       if (!v) return;
       c.UpdateArcRTCOverallAudioConfig(*v);
       // Copies the overrides just stored into audio_device_config_.adapt. The audio device row
       // ran much earlier in the table, so these overrides land on top of what it read.
       c.UpdateAudioDeviceAdaptConfig();
     }},
    {&kVideoCodecConfigKey,  // 104
     Plain<&MvxConfig::video_codec_config_>},
    {&kHardwareInfoConfigKey,  // 105
     Plain<&MvxConfig::hardware_info_config_>},
    {&kVideoAdapterConfigKey,  // 106
     Plain<&MvxConfig::video_adapter_config_>},
    {&kLinkClientConfigKey,  // 107
     ResetWhenAbsent<&MvxConfig::link_client_config_>},
    {&kArcRTCVideoConfigKey,  // 108
     Plain<&MvxConfig::arc_rtc_video_config_>},
    {&kArcRTCAlgoConfigKey,  // 109
     Plain<&MvxConfig::arc_rtc_algo_config_>},
    {&kArcRTCFailoverConfigKey,  // 110
     Plain<&MvxConfig::arc_rtc_failover_config_>},
    {&kArcRTCSdkConfigKey,  // 111
     Plain<&MvxConfig::arc_rtc_sdk_config_>},
    {&kVideoOhosConfigKey,  // 112
     Plain<&MvxConfig::video_ohos_config_>},
    {&kVideoRenderConfigKey,  // 113
     Plain<&MvxConfig::video_render_config_>},
    {&kVideoRenderOptConfigKey,  // 114
     Plain<&MvxConfig::video_render_opt_config_>},
    {&kVideoRenderAPIConfigKey,  // 115
     Plain<&MvxConfig::video_render_api_config_>},
    {&kSrtpConfigKey,  // 116
     ResetWhenAbsent<&MvxConfig::srtp_config_>},
    {&kDevicePerformanceConfigKey,  // 117
     [](MvxConfig& c, const Json::Value* v) {
       // An absent key selects the default device performance settings rather than keeping the
       // previous ones; UpdatePreloadConfig treats this key the same way.
       if (v) c.device_performance_config_.FromJsonValue(*v); else c.SetDefaultDevicePerformanceConfig();
     }},
    {&kFrameBufferConfigKey,  // 118
     Plain<&MvxConfig::frame_buffer_config_>},
    {&kVideoDumpConfigKey,  // 119
     Plain<&MvxConfig::video_dump_config_>},
    {&kVfiConfigKey,  // 120
     Plain<&MvxConfig::video_interpolation_config_>},
    {&kDplcConfigV3Key,  // 121
     ResetWhenAbsent<&MvxConfig::dplc_config_v3_>},
    {&kVideoEnhancementConfigKey,  // 122
     Plain<&MvxConfig::video_enhance_config_>},
    {&kTurnRequestConfigKey,  // 123
     ResetWhenAbsent<&MvxConfig::turn_request_config_>},
    {&kTurnSelectConfigKey,  // 124
     ResetWhenAbsent<&MvxConfig::turn_select_config_>},
    {&kServerBWEConfigKey,  // 125
     Plain<&MvxConfig::server_bwe_config_>},
    {&kDegradationConfigKey,  // 126
     Plain<&MvxConfig::degradation_config_>},
    {&kRmccConfigKey,  // 127
     ResetWhenAbsent<&MvxConfig::rmcc_config_>},
    {&kSimultaneousInterpretationConfigKey,  // 128
     ResetWhenAbsent<&MvxConfig::simultaneous_interpretation_config_>},
    {&kOnepcDefaultCodecConfigKey,  // 129
     ResetWhenAbsent<&MvxConfig::onepc_default_codec_config_>},
    {&kSdpConfigKey,  // 130
     Plain<&MvxConfig::sdp_config_>},
    {&kConnectionSwitchConfigKey,  // 131
     [](MvxConfig& c, const Json::Value* v) {
       if (v) c.UpdateConnectionSwitchConfig(*v); else c.connection_switch_config_ = {};
     }},
    {&kDummyCodecConfigKey,  // 132: only from the creation extras
     [](MvxConfig& c, const Json::Value* v) {
       // The row writes nothing to the configuration. It exists so that a server text carrying
       // this key leaves a trace in the log; UpdateDummyCodecConfig is the method that fills the
       // section.
       if (v) RTC_LOG(LS_WARNING) << &c << ": " << "dummyCodecConfig dropped: only the engine's creation extras set it";
     }},
    {&kRtmpConfigKey,  // 133
     ResetWhenAbsent<&MvxConfig::rtmp_config_>},
    {&kRepubConfigKey,  // 134
     ResetWhenAbsent<&MvxConfig::repub_config_>},
}};

// Unlike UpdateStep, apply takes a reference: the preload loop calls it only for keys that are
// present and deals with absent ones itself.
struct PreloadStep {
  const std::string* key;
  void (*apply)(MvxConfig& config, const Json::Value& member);
};

// Reads on top of the current values without a reset. For the audio preload section this is
// FromJsonValue, while the server table uses FromServerJsonValue for the same member.
template <auto Member>
void PreloadRead(MvxConfig& c, const Json::Value& v) {
  (c.*Member).FromJsonValue(v);
}

// The preload update: 23 keys in this order.
const std::array<PreloadStep, 23> kPreloadSteps = {{
    {&kAudioPreloadConfigKey, PreloadRead<&MvxConfig::audio_preload_config_>},
    {&kNsProxyConfigKey, PreloadRead<&MvxConfig::ns_proxy_config_>},
    {&kNsDspConfigKey, PreloadRead<&MvxConfig::ns_dsp_config_>},
    {&kNsTcnnv2ConfigKey, PreloadRead<&MvxConfig::ns_tcnnv2_config_>},
    {&kMusicDetectConfigKey, PreloadRead<&MvxConfig::music_detect_config_>},
    {&kUltrasonicConfigKey, PreloadRead<&MvxConfig::ultrasonic_config_>},
    {&kAudioLoopbackConfigKey, PreloadRead<&MvxConfig::audio_loopback_config_>},
    {&kExAudioProcessingConfigKey, PreloadRead<&MvxConfig::ex_audio_processing_config_>},
    {&kExQrvS3d0ConfigKey, PreloadRead<&MvxConfig::ex_qrv_s3d0_config_>},
    {&kExQrvEvstProcessingConfigKey, PreloadRead<&MvxConfig::ex_qrv_evst_processing_config_>},
    {&kBqdConfigKey, PreloadRead<&MvxConfig::bqd_config_>},
    {&kQrvAuxConfigKey, PreloadRead<&MvxConfig::qrv_aux_config_>},
    {&kQrvAux2ConfigKey, PreloadRead<&MvxConfig::qrv_aux2_config_>},
    {&kQrvAux3ConfigKey, PreloadRead<&MvxConfig::qrv_aux3_config_>},
    {&kQrvAux4ConfigV2Key, PreloadRead<&MvxConfig::qrv_aux4_config_v2_>},
    {&kQrvAecConfigV2Key, PreloadRead<&MvxConfig::qrv_aec_config_v2_>},
    {&kQrvGConfigV2Key, PreloadRead<&MvxConfig::qrv_g_config_v2_>},
    {&kQrvG2ConfigKey, PreloadRead<&MvxConfig::qrv_g2_config_>},
    {&kLogFileConfigKey, PreloadRead<&MvxConfig::log_file_config_>},
    {&kDevicePerformanceConfigKey, PreloadRead<&MvxConfig::device_performance_config_>},
    {&kVfiConfigKey, PreloadRead<&MvxConfig::video_interpolation_config_>},
    {&kDplcConfigV3Key, PreloadRead<&MvxConfig::dplc_config_v3_>},
    {&kVideoEnhancementConfigKey, PreloadRead<&MvxConfig::video_enhance_config_>},
}};

// Returns null for an absent key, and also when root is not an object, where JsonCpp's find would
// fail its type assertion. A member whose value is JSON null is still found and so counts as
// present. The pointer refers into root and is valid only while root lives unchanged.
const Json::Value* FindMember(const Json::Value& root, const std::string& key) {
  if (!root.isObject()) return nullptr;
  return root.find(key.data(), key.data() + key.size());
}

// Member text of an adaptation record without its last comma.
std::string AdaptText(const ArcRTCAudioAdaptConfig& record) {
  std::string text = VELA_MVX_RECORD_TEXT(record);
  if (!text.empty() && text.back() == ',') text.pop_back();
  return text;
}

// Gives two members without enclosing braces, a fragment meant for log lines and not a complete
// JSON document.
std::string OverallAudioText(const ArcRTCOverallAudioConfig& config) {
  return "\"voip_adapt\":{" + AdaptText(config.voip) + "},\"music_adapt\":{" +
         AdaptText(config.music) + "}";
}

}  // namespace

// The result follows the order in which the steps run, since it is read from the same table that
// ApplyServerConfig walks. The strings are copies.
std::vector<std::string> MvxConfigServerUpdateKeys() {
  std::vector<std::string> keys;
  for (const auto& step : kServerUpdateSteps) keys.push_back(*step.key);
  return keys;
}

// Overlaps with the server list: the audio preload and device performance keys, for example, occur
// in both, so the same section can be written by either path.
std::vector<std::string> MvxConfigPreloadKeys() {
  std::vector<std::string> keys;
  for (const auto& step : kPreloadSteps) keys.push_back(*step.key);
  return keys;
}

// Works on the raw text instead of a parsed document, so UpdateConfig can log a text before
// knowing whether it parses. Example: {"password":"a\"b","n":1} becomes
// {"password":"******","n":1}.
std::string MaskSecrets(const std::string& text) {
  // The quotes belong to the patterns, so a key must match in full: "passwordHint" differs from
  // "password" at the place of the closing quote. The comparison is case-sensitive.
  static constexpr std::string_view kSecretKeys[] = {"\"password\"", "\"username\"",
                                                     "\"privateKey\"", "\"credential\""};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Copy up to the next quote in one piece: only a quoted key can match.
    const size_t quote = text.find('"', i);
    // No quote is left, so no further key can follow; the rest is copied in one go.
    if (quote == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, quote - i);
    i = quote;
    size_t matched = 0;
    for (std::string_view key : kSecretKeys) {
      // compare limits the range to the end of the text, so a key cut off there simply does not
      // match. i is below text.size() here, which keeps the call from throwing.
      if (text.compare(i, key.size(), key) == 0) {
        matched = key.size();
        break;
      }
    }
    // Copies just the one quote and searches on from the next character. Opening and closing
    // quotes are both tested this way, and the text between them is copied by the next round.
    if (matched == 0) {
      out += text[i++];
      continue;
    }
    out.append(text, i, matched);
    size_t j = i + matched;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // Without a colon the match is not a key but a value, as in {"kind":"password"}. It is kept,
    // and i moves past the match only, so whitespace that j skipped is still copied later.
    if (j >= text.size() || text[j] != ':') {
      i += matched;
      continue;
    }
    ++j;
    while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // Carries over the colon with the whitespace on both sides of it, so styled JSON keeps its
    // layout and only the value changes.
    out.append(text, i + matched, j - (i + matched));
    if (j < text.size() && text[j] == '"') {
      // Looks for the closing quote of the value. A backslash skips two characters, so an escaped
      // quote does not end the value early and leave its remainder in the output.
      size_t end = j + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      out += "\"******\"";
      // For a value without a closing quote, end stands at the end of the text or one beyond it;
      // the minimum keeps i within the text, and the outer loop then stops.
      i = std::min(end + 1, text.size());
    } else {
      // A value without quotes, such as a number or true, runs up to a comma, a closing bracket or
      // whitespace. It is replaced by a quoted mask, so 1234 becomes "******".
      size_t end = j;
      while (end < text.size() && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
             !std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      // Nothing stood between the colon and the delimiter, as in {"password":}, so no mask is
      // added. The delimiter itself is left for the next round.
      if (end > j) out += "\"******\"";
      i = end;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Server configuration

void MvxConfig::UpdateConfig(const std::string& text) {
  // The mutex must be recursive: steps of the table call methods such as GenerateSimulcastConfig
  // and UpdateArcRTCOverallAudioConfig, which lock it again on the same thread.
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  // Declared after the lock, so it is destroyed before the mutex is released, on the early returns
  // as well.
  const GenerationStep step(this);
  // Logged ahead of parsing, so a text that fails to parse can still be found in the log.
  RTC_LOG(LS_INFO) << this << ": " << "UpdateConfig: " << MaskSecrets(text);
  // An empty text does not count as a table update with all keys absent: no section is reset
  // through the table, and only the device performance setup runs.
  if (text.empty()) {
    InitDevicePerformanceConfig();
    return;
  }
  Json::Value root;
  // A text that cannot be parsed changes no section; the previous configuration stays in force.
  if (!ParseJsonText(text, &root)) {
    RTC_LOG(LS_WARNING) << this << ": " << "Cannot parse mvx config.";
    return;
  }
  ApplyServerConfig(root);
}

void MvxConfig::ApplyServerConfig(const Json::Value& root) {
  // Steps run for absent keys too, with a null member. If root is not an object, each lookup gives
  // null, so sections with a reset rule fall back to defaults and the others stay.
  for (const auto& step : kServerUpdateSteps) step.apply(*this, FindMember(root, *step.key));
  // Placed after the loop so that the AV1, publish and simulcast sections already hold the values
  // of this update.
  if (av1_config_.IsInUse()) UpdateAv1BitrateRatios();
}

// Replaces parts of the publish section without running the server table. Parsing and the key
// lookup touch only local data, so the lock is taken after them and a text that is rejected never
// takes it.
void MvxConfig::UpdateMutablePublishConfig(const std::string& text) {
  if (text.empty()) return;
  Json::Value root;
  if (!ParseJsonText(text, &root)) {
    RTC_LOG(LS_WARNING) << this << ": " << "UpdateMutablePublishConfig Cannot parse input";
    return;
  }
  const Json::Value* publish = FindMember(root, kPublishConfigKey);
  // The second key is a fallback only: when both are present, the first one is used and the other
  // is ignored.
  if (!publish) publish = FindMember(root, kPublishConfigV2Key);
  if (!publish) {
    RTC_LOG(LS_WARNING) << this << ": " << "found no valid config in publishConfig";
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  // Camera and screencast are replaced independently, and a part missing from the text keeps its
  // values. A part that is present is reset first, so fields from its earlier version do not
  // linger.
  if (const Json::Value* camera = FindMember(*publish, "camera")) {
    kPublishConfig.camera = {};
    kPublishConfig.camera.FromJsonValue(*camera);
    UpdateCameraBitrateLevels();
  }
  if (const Json::Value* screencast = FindMember(*publish, "screencast")) {
    kPublishConfig.screencast = {};
    kPublishConfig.screencast.FromJsonValue(*screencast);
  }
  // Chooses between rebuilding and checking. With layers active and simLayerNum at 3, the layers
  // are dropped and generated again for the new publish values. With simLayerNum at 1, they are
  // only checked and closed on a mismatch. With no active layers the check finds nothing to
  // compare, so this path does not switch simulcast on.
  if ((!simulcast_config_.camera_active_layers.empty() ||
       !simulcast_config_.screen_active_layers.empty()) &&
      general_sim_config_.simLayerNum > 1) {
    simulcast_config_.camera_bitrate_table.clear();
    simulcast_config_.screen_bitrate_table.clear();
    // Required before the call below, which returns at once while camera layers exist. If the
    // camera part then has no stream parameters, generation stops early and the cleared layers
    // stay empty.
    simulcast_config_.camera_active_layers.clear();
    simulcast_config_.screen_active_layers.clear();
    GenerateSimulcastConfig();
  } else {
    VerifySimulcastConfig();
  }
  // Repeated here because this path bypasses ApplyServerConfig, which does the same after its
  // table.
  if (av1_config_.IsInUse()) UpdateAv1BitrateRatios();
}

// ---------------------------------------------------------------------------
// Preload

void MvxConfig::UpdatePreloadConfig(const char* text) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  const GenerationStep step(this);
  // The null test comes first, so the second operand may read the first character. Null and empty
  // text are handled alike: only the device performance setup runs.
  if (text == nullptr || *text == '\0') {
    InitDevicePerformanceConfig();
    RTC_LOG(LS_INFO) << this << ": " << "preload config is empty.";
    return;
  }
  Json::Value root;
  if (!ParseJsonText(text, &root)) {
    RTC_LOG(LS_WARNING) << this << ": " << "Cannot parse mvx pre-load config.";
    return;
  }
  // Logs the parsed document written out again, so the layout in the log may differ from the text
  // that was passed in. A text that does not parse is not logged itself.
  RTC_LOG(LS_INFO) << this << ": " << "PreloadConfig: " << MaskSecrets(JsonToStyledString(root));
  for (const auto& step : kPreloadSteps) {
    // Absent keys leave their sections alone, with the single exception handled below.
    if (const Json::Value* member = FindMember(root, *step.key)) {
      step.apply(*this, *member);
    } else if (step.key == &kDevicePerformanceConfigKey) {
      SetDefaultDevicePerformanceConfig();
    }
  }
}

// ---------------------------------------------------------------------------
// Join token

void MvxConfig::ParseToken(const char* token, size_t length) {
  // The reset of the credentials happens under this lock and ahead of the first check, so a token
  // that fails at a later point leaves them empty, not at the values of the previous join.
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  // Credentials of an earlier join never outlive a new token.
  turn_auth_config_ = {};
  std::string decoded;
  size_t used = 0;
  // The null test short-circuits the decoder call. Strict decoding may stop before the end of the
  // input, so used is compared with length to refuse a token that was decoded only in part.
  if (token == nullptr ||
      !rtc::Base64::DecodeFromArray(token, length, rtc::Base64::DO_STRICT, &decoded, &used) ||
      used != length) {
    RTC_LOG(LS_WARNING) << this << ": " << "Cannot decode token..";
    return;
  }
  Json::Value root;
  if (!ParseJsonText(decoded, &root)) {
    RTC_LOG(LS_WARNING) << this << ": " << "Cannot parse token.";
    return;
  }
  // A token without "turnAuth" is accepted without a warning and leaves the credentials at their
  // defaults.
  if (const Json::Value* turn = FindMember(root, "turnAuth")) {
    GetJsonString(*turn, "username", &turn_auth_config_.username);
    GetJsonString(*turn, "password", &turn_auth_config_.password);
  }
}

// ---------------------------------------------------------------------------
// Client texts and product-family audio

void MvxConfig::UpdateAudioTransportConfigForArcRTC(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  RTC_LOG(LS_INFO) << this << ": " << "UpdateAudioTransportConfigForArcRTC: " << MaskSecrets(text);
  // Returns after the log line, so an empty text is still visible as a call but changes nothing.
  if (text.empty()) return;
  Json::Value root;
  if (!ParseJsonText(text, &root)) {
    RTC_LOG(LS_WARNING) << this << ": " << "Cannot parse mvx client audio config.";
    return;
  }
  int32_t bitrate = 0;
  // Both limits are inclusive: 6000 and 128000 are taken, while 5999 is dropped without a message
  // and the old value stays. The unit is bits per second, as the log line below says.
  if (ReadJson(root, "maxAnaBitrate", bitrate) && bitrate >= 6000 && bitrate <= 128000) {
    RTC_LOG(LS_INFO) << this << ": "
                     << "UpdateAudioTransportConfigForArcRTC: max_ana_bitrate_bps change from "
                     << audio_transport_config_.max_ana_bitrate << " to " << bitrate;
    // The server table writes the same section through its audio transport key, so a later server
    // update can change this value again.
    audio_transport_config_.max_ana_bitrate = bitrate;
  }
}

// Fills client_audio_config_ from the client's own text; neither the server table nor the preload
// table has a row for this section.
void MvxConfig::UpdateClientAudioConfig(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  const GenerationStep step(this);
  RTC_LOG(LS_INFO) << this << ": " << "UpdateClientAudioConfig: " << MaskSecrets(text);
  if (text.empty()) return;
  Json::Value root;
  if (!ParseJsonText(text, &root)) {
    RTC_LOG(LS_WARNING) << this << ": " << "Cannot parse mvx client audio config.";
    return;
  }
  ReadJson(root, "nsEnable", client_audio_config_.ns_enable);
  ReadJson(root, "vadNsEnable", client_audio_config_.vad_ns_enable);
  ReadJson(root, "modelPath", client_audio_config_.model_path);
  // The JSON names differ from the field names, here "qorvSoPath" and qorv_path, so renaming a
  // field must not change the string.
  ReadJson(root, "qorvSoPath", client_audio_config_.qorv_path);
  ReadJson(root, "dplcPath", client_audio_config_.dplc_path);
}

// Shares client_video_config_ with the client video key of the server table. Both write on top of
// what is there, so for a field that both set, the later call decides.
void MvxConfig::UpdateClientVideoConfig(const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  RTC_LOG(LS_INFO) << this << ": " << "UpdateClientVideoConfig: " << MaskSecrets(text);
  if (text.empty()) return;
  Json::Value root;
  if (!ParseJsonText(text, &root)) {
    RTC_LOG(LS_WARNING) << this << ": " << "Cannot parse mvx client video config.";
    return;
  }
  ReadJson(root, "vbEnable", client_video_config_.vbEnable);
  ReadJson(root, "libPath", client_video_config_.libPath);
}

// Empty extras, a text that does not parse and a missing section all end without a log line and
// leave the section unchanged.
void MvxConfig::UpdateDummyCodecConfig(const std::string& extras) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  if (extras.empty()) return;
  Json::Value root;
  if (!ParseJsonText(extras, &root)) return;
  if (const Json::Value* section = FindMember(root, kDummyCodecConfigKey)) {
    dummy_codec_config_.FromJsonValue(*section);
    RTC_LOG(LS_INFO) << this << ": " << "UpdateDummyCodecConfig: " << dummy_codec_config_.ToString();
  }
}

// Writes to the record it is given and to no member, so the caller can fill a local record and
// store it once complete. The keys are read from the JSON object of one mode, voip or music.
void MvxConfig::ParseArcRTCAudioAdaptConfig(const Json::Value& value,
                                            ArcRTCAudioAdaptConfig* config) const {
  ReadJson(value, "audioMode", config->audioMode);
  ReadJson(value, "ioApi", config->ioApi);
  ReadJson(value, "capMode", config->capMode);
  ReadJson(value, "capSampleRate", config->capSampleRate);
  ReadJson(value, "capChannel", config->capChannel);
  ReadJson(value, "plyMode", config->plyMode);
  ReadJson(value, "plySampleRate", config->plySampleRate);
  ReadJson(value, "plyChannel", config->plyChannel);
  ReadJson(value, "deviceAec", config->deviceAec);
  ReadJson(value, "deviceNs", config->deviceNs);
  ReadJson(value, "deviceAgc", config->deviceAgc);
  ReadJson(value, "aecType", config->aecType);
  ReadJson(value, "nsType", config->nsType);
  ReadJson(value, "nsLvl", config->nsLvl);
  ReadJson(value, "agcTarget", config->agcTarget);
  ReadJson(value, "agcDb", config->agcDb);
  RTC_LOG(LS_INFO) << this << ": " << "ParseArcRTCAudioAdaptConfig: " << AdaptText(*config);
}

// Builds the new record aside and stores it as a whole.
void MvxConfig::UpdateArcRTCOverallAudioConfig(const Json::Value& value) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  // Starts from defaults, so overrides do not add up over several updates: a value with only
  // "voip" puts the music record back to its defaults.
  ArcRTCOverallAudioConfig r;
  if (const Json::Value* voip = FindMember(value, "voip")) ParseArcRTCAudioAdaptConfig(*voip, &r.voip);
  if (const Json::Value* music = FindMember(value, "music")) {
    ParseArcRTCAudioAdaptConfig(*music, &r.music);
  }
  arc_rtc_overall_audio_config_ = r;
  RTC_LOG(LS_INFO) << this << ": " << "UpdateArcRTCOverallAudioConfig: " << OverallAudioText(r);
}

// Turns the voip overrides into device settings; the music record is logged but not applied here.
// A field at -1 means no override and leaves the matching device setting as it is.
void MvxConfig::UpdateAudioDeviceAdaptConfig() {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  auto& adapt = audio_device_config_.adapt;
  const auto& voip = arc_rtc_overall_audio_config_.voip;
  RTC_LOG(LS_INFO) << this << ": " << "UpdateAudioDeviceAdaptConfig, ArcRTCOverallAudioConfig: "
                   << OverallAudioText(arc_rtc_overall_audio_config_)
                   << ", AudioDeviceAdaptConfig: " << VELA_MVX_RECORD_TEXT(adapt);
  bool manual = false;
  if (voip.audioMode != -1) {
    adapt.audioMode = voip.audioMode;
    manual = true;
  }
  if (voip.ioApi != -1) {
    // The two numberings differ, so the value is mapped: 1 becomes 8 and 2 becomes 7. With another
    // value, such as 3, audioApi keeps its setting, yet the override still counts as manual.
    if (voip.ioApi == 1) adapt.audioApi = 8;
    if (voip.ioApi == 2) adapt.audioApi = 7;
    manual = true;
  }
  if (voip.capMode != -1) {
    // The capture mode goes in unchanged under another name, audioSource; further down, plyMode
    // becomes streamType in the same way.
    adapt.audioSource = voip.capMode;
    manual = true;
  }
  if (voip.capSampleRate != -1) {
    adapt.audioSampleRate = voip.capSampleRate;
    manual = true;
  }
  if (voip.plyMode != -1) {
    adapt.streamType = voip.plyMode;
    manual = true;
  }
  if (voip.deviceAec != -1) {
    // Converts a number to a flag: 0 turns the hardware echo canceller off, and other values
    // except -1 turn it on. The noise suppression field below follows the same rule.
    adapt.useHardwareAEC = voip.deviceAec != 0;
    manual = true;
  }
  if (voip.deviceNs != -1) {
    adapt.useHardwareNS = voip.deviceNs != 0;
    manual = true;
  }
  // The flag is only raised here, never lowered. When all the tested fields are -1, it keeps the
  // value it had, for instance from the audio device section.
  if (manual) adapt.manualConfigAudioClass = true;
  RTC_LOG(LS_INFO) << this << ": " << "UpdateAudioDeviceAdaptConfig, AudioDeviceAdaptConfig: "
                   << VELA_MVX_RECORD_TEXT(adapt);
}

// ---------------------------------------------------------------------------
// Simulcast rules

void MvxConfig::GenerateSimulcastConfig() {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  // Existing camera layers win over generated ones. A caller that wants new layers has to clear
  // these first, as UpdateMutablePublishConfig does.
  if (!simulcast_config_.camera_active_layers.empty()) return;
  const auto& general = general_sim_config_;
  // One layer or fewer is not simulcast, so there is nothing to generate.
  if (general.simLayerNum <= 1) return;
  const auto& camera = kPublishConfig.camera;
  // Guards the front() call below, which is undefined on an empty vector.
  if (camera.parameters.empty()) return;
  // Only the first stream parameter shapes the layers. VerifySimulcastConfig compares against this
  // same entry, so the two methods must keep using the same one.
  const auto& first = camera.parameters.front();
  if (SimulcastConfigHelper::GenerateLayers(
          simulcast_config_, general.simLayerNum, first.resolution.width, first.resolution.height,
          first.framerate, general.tLayerNum, camera.max_bitrate_kpbs, general.lowestProfile,
          general.lowestProfileKbps)) {
    // Set only when the helper reports success, so a failed attempt keeps the earlier version
    // limit.
    simulcast_config_.lowest_valid_version = general.lowestVersion;
  }
  // Written after a failed attempt too, so the layer count is what tells the result.
  RTC_LOG(LS_INFO) << this << ": " << "Generating Simulcast Config. Layer num: "
                   << simulcast_config_.camera_active_layers.size();
}

// Closes simulcast whose top layer no longer equals the published stream. Camera and screencast
// are judged separately, so one can be closed while the other continues.
void MvxConfig::VerifySimulcastConfig() {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  const auto mismatch = [](const std::vector<PublishConfig::StreamParameter>& parameters,
                           const std::vector<SimulcastLayer>& active) {
    // With no parameters or no active layers there is nothing to contradict, so this counts as a
    // match. It also guards back() and front() below.
    if (parameters.empty() || active.empty()) return false;
    // The last active layer is taken as the top one, so the layers must be ordered with the
    // largest at the end. Example: a top layer of 1280 x 720 at 30 against a first parameter of
    // 1920 x 1080 at 30 is a mismatch.
    const auto& top = active.back();
    const auto& first = parameters.front();
    return top.width != first.resolution.width || top.height != first.resolution.height ||
           top.max_framerate != first.framerate;
  };
  auto& s = simulcast_config_;
  if (mismatch(kPublishConfig.camera.parameters, s.camera_active_layers)) {
    RTC_LOG(LS_ERROR) << this << ": "
                      << "MvxConfig::VerifySimulcastConfig: camera config mismatch. Closing simulcast.";
    s.camera_active_layers.clear();
    s.camera_bitrate_table.clear();
  }
  if (mismatch(kPublishConfig.screencast.parameters, s.screen_active_layers)) {
    RTC_LOG(LS_ERROR)
        << this << ": "
        << "MvxConfig::VerifySimulcastConfig: screencast config mismatch. Closing simulcast.";
    s.screen_active_layers.clear();
    s.screen_bitrate_table.clear();
  }
}

// Changes only the configuration passed in and takes no lock, so it can also work on a caller's
// copy. The overload below applies it to the member under the lock.
void MvxConfig::CheckSimulcastSourceResolution(SimulcastConfig& config, int32_t width,
                                               int32_t height, bool screen) const {
  const auto profile_of = [](int32_t w, int32_t h) {
    // Multiplied in 64 bits because the product can exceed 32: 65536 x 65536 is 4294967296, which
    // the clamp turns into 2147483647 instead of letting it overflow.
    const int64_t pixels = int64_t{w} * h;
    return simulcast_profile::GetVideoProfileForPixels(
        static_cast<int32_t>(std::clamp<int64_t>(pixels, INT32_MIN, INT32_MAX)));
  };
  auto& active = screen ? config.screen_active_layers : config.camera_active_layers;
  if (active.empty()) return;
  const int32_t source_profile = profile_of(width, height);
  const int32_t top_profile = profile_of(active.back().width, active.back().height);
  // Compares profiles, not pixel counts, so a source slightly larger than the top layer is
  // accepted as long as both map to the same profile. A smaller source also keeps simulcast open.
  if (source_profile <= top_profile) return;
  RTC_LOG(LS_INFO) << this << ": "
                   << (screen ? "SimulcastConfig: closing screen simulcast config due to source "
                                "resolution not match: "
                              : "SimulcastConfig: closing camera simulcast config due to source "
                                "resolution not match: ")
                   << width << " x " << height;
  // The layers and their bitrate table are cleared together, as in the other methods that close
  // simulcast, so no table is left describing layers that are gone. The other source kind is not
  // touched.
  active.clear();
  (screen ? config.screen_bitrate_table : config.camera_bitrate_table).clear();
}

// Changes the stored configuration, so the closed layers stay closed until a later update reads or
// generates them again.
void MvxConfig::CheckSimulcastSourceResolution(int32_t width, int32_t height, bool screen) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  CheckSimulcastSourceResolution(simulcast_config_, width, height, screen);
}

void MvxConfig::CheckSimulcastSupport(SimulcastConfig& config, bool one_pc,
                                      bool encoder_supports_simulcast) const {
  // Simulcast stays only when both conditions hold; if either is false, camera and screen are
  // closed together. The log line below is written even if no layer was active.
  if (one_pc && encoder_supports_simulcast) return;
  RTC_LOG(LS_INFO) << this << ": " << "SimulcastConfig: closing simulcast config. one pc enable: "
                   << (one_pc ? 1 : 0)
                   << ", encoder support simulcast: " << (encoder_supports_simulcast ? 1 : 0);
  config.camera_active_layers.clear();
  config.camera_bitrate_table.clear();
  config.screen_active_layers.clear();
  config.screen_bitrate_table.clear();
}

// Takes the lock and hands the stored section to the overload above, which does not lock by
// itself.
void MvxConfig::CheckSimulcastSupport(bool one_pc, bool encoder_supports_simulcast) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  CheckSimulcastSupport(simulcast_config_, one_pc, encoder_supports_simulcast);
}

// With one_pc true nothing changes. Otherwise the encode, decode and asymmetric flags are turned
// off together, and the other fields of the section keep their values.
void MvxConfig::DisableAv1ForMultiPc(Av1Config& config, bool one_pc) const {
  if (one_pc) return;
  RTC_LOG(LS_INFO) << this << ": " << "Disabling AV1 for multi-pc conference";
  config.asymmetric_codecs = false;
  config.enable_camera_encode = false;
  config.enable_screen_encode = false;
  config.enable_decode = false;
}

// Acts on the stored section. The AV1 row of the server table reads or resets that section again,
// so this call's effect need not outlast a later server update.
void MvxConfig::DisableAv1ForMultiPc(bool one_pc) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  DisableAv1ForMultiPc(av1_config_, one_pc);
}

}  // namespace vela::media
