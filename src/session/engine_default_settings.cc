/*
 * Holds the built-in settings as one JSON text with a marker where the probe hosts go, and the
 * default feature switches as a name and boolean table. BuildDefaultSettingsText copies the
 * template and puts the escaped hosts in place of the marker; DefaultSettingsText does this once
 * for the default hosts and keeps the result. BuildFeatureSwitches fills a map from the table
 * first and then lays the application's extras over it, so an extra wins over a default of the
 * same name. Extras that cannot be read leave the map as it was.
 */
#include "src/session/engine_default_settings.h"

#include <json/json.h>

#include <memory>
#include <utility>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"

namespace vela::rtc {
namespace {

// "@NET_DET_HOSTS@" is replaced by the probe host pair.
constexpr std::string_view kDefaultSettingsTemplate = R"json({
  "audioSFUConfigV1": {"enable": true, "enableAPDInRecorder": true, "fixSfuFailoverSsrc": false},
  "cameraVideoConfig": {"adaptProtectFps": 10, "captureFrameLimiter": true, "highQPth": 39,
                        "limitRate": true, "lowQPth": 27, "moreScale": false,
                        "scaleRefine": true, "videoRateLimiter": true},
  "connectionConfig": {"flags": 49199, "flags1": 4653120, "v6Flags": 102},
  "h264Config": {"enable": true, "forceHighProfile": true, "forceHighProfile4Camera": true,
                 "forceHighProfile4Screen": false, "pocType": 2, "wscale": 100},
  "hardwareInfoConfig": {"enablInstructionSet": true, "enableExtraInfoStats": true,
                         "enableGPUInfoStats": true, "enableHaredwareInfoStats": true,
                         "enableMachStatistics": true, "enableThreadCpuMonitor": true,
                         "fixSyncStopStats": true, "systemPerformanceMonitor": true},
  "qrvAecConfigV1": {"dvR": true, "shVer": 3, "ver": 5},
  "qrvAecConfigV2": {"dvR": true, "mSv": true, "shVer": 5, "ver": 5},
  "qrvAux2Config": {"ob": true},
  "qrvAuxConfig": {"dk2": true, "init": true, "mPh": true, "omsp": true, "sMd": true, "uspt": true},
  "neteqConfigv2": {"nFadeIn": false, "sfAttenuate": true, "sfuOpt": true, "umExpand": true,
                    "umExpandInterval": 4, "umExpandMax": 4},
  "networkMonitorConfig": {"alarmThreshold": 10, "alarmWindow": 20, "badLossrateEnable": false,
                           "bweUplinkLossThreshold": 40, "enableNetworkQualityOpt": true,
                           "enableReportNetworkQualityApp": true,
                           "enableTransportDownlinkLr": true,
                           "enablebadtransportLossrate": true, "frozenWarningThreshold": 1500,
                           "nackThreshold": 30, "neteqThreshold": 50,
                           "transportHigherThreshold": 95, "transportThreshold": 60},
  "networkMonitorTrialConfig": {"callmeAlarmThreshold": 15, "enableBweStatsQualityEvent": true,
                                "enableCallmePoorNetwork": true},
  "nsProxyConfig": {"proxy": true, "tcnn": true},
  "onePCConfigV1": {"enable": true},
  "roiConfig": {"refineLumiLoader": 1, "enableVideoProcessV2": true, "localBuffing": 0,
                "mfg": "zephs", "roiEnalbe": true, "skinBuffing": 1.5, "skinWhitening": 1.5},
  "screenShareConfig": {"applyNew": true, "enableBlackFrameCheck": true, "macEnableSckAPI": false},
  "screenShareTrialConfig": {"keepScreenAspect": true},
  "statsTrialConfig": {"audioFecStats": true, "enableAudioJitter": true, "enableP2pStatsUid": true,
                       "enableRecvTransportLrStats": true, "fixVideoUploadQm": true,
                       "fneqCng": true, "fneqCngv2": true},
  "videoPipelineConfig": {"renderBufferQueueTimeMs": 2000},
  "videoRenderAPIConfig": {"enableAsyncRenderApi": true, "enableAsyncUnsub": true,
                           "lockWinAsyncRenderApi": true},
  "arcRTCAudioConfig": {"audioDeviceManagerAndroid": true, "enableAudioCodecSetting": true,
                        "audioSessionMixWithOthers": true, "enableGeneralAudioOpt": true,
                        "audioSessionSupportRestriction": true, "enableAudioRouteOpt": true,
                        "enableAudioStereo": true},
  "arcRTCVideoConfig": {"enableArcRTCRenderer": true, "enableFirstPacketObserver": true,
                        "isArcrtcVideo": true, "enableNewFrameAdapt": true,
                        "enableSignalMirror": true},
  "arcRTCAlgoConfig": {"aRtcPath": true},
  "arcRTCFailoverConfig": {"resub": true},
  "arcRTCSdkConfig": {"enableMediaExtension": true, "enableAudioRSApi": true,
                      "enableScreenCapObs": true},
  "sdkConfig": {"enhanceStreamMute": false, "fixBufferOverflowRenderThread": true,
                "needPersonalityAudioStream": false, "skipOldD3dRender": true,
                "useRtcCameraCaptureMac": true, "videoPipelineOptimize": true,
                "videoPipelineOptimizeV3": true, "fixIOSRendererCrash": true,
                "arcrtc_fast_quality_callback_on": true, "enableAudioOptionForCodec": true,
                "enableAudioOptionForStereo": true, "arcrtc_report_no_video_frame": true,
                "arcrtc_general": true},
  "audioVolumeConfig": {"remoteAudioVolIndicationIntervalMs": 50},
  "linkClientConfig": {"enable": true, "enable_ds": true, "enable_reliable": true,
                       "enable_websocket": true, "enable_quic": true, "log_level": 1,
                       "noTransaction": true},
  "lumibeautybaseConfig": {"enable": true},
  "velabeautyConfig": {"vela_beauty_enable_v1": true},
  "audiogroupConfig": {"enable": true},
  "arcrtcLog": {"outputToQls": true, "pauseAfterLeave": false, "maxDiskUsageMb": 150,
                "maxSingleFolderMb": 50, "level": "info"},
  "statsConfig": {"iceStats": false, "level": 1, "statsIntervalMs": 4000, "uploadIntervalMs": 30000},
  "signalTranpsortPoolConfig": {"ackDelayMs": 6000, "ackTimeoutMs": 8000,
                                "connectingDelayMs": 8000, "connectingTimeoutMs": 10000,
                                "maxAvailableTransportCount": 4,
                                "maxConnectingTransportCount": 4},
  "optimpreprocessConfig": {"enable": true},
  "arcrtcConfig": {"netDetEnable": true, "netDetFullrange": true, "netDetHosts": "@NET_DET_HOSTS@",
                   "statusSyncInterval": 2000, "gslbConcurrencyRequestCount": 2},
  "videoRenderConfig": {"enable_d3d11_v1": true, "enable_render_stats": true,
                        "reuse_d3d11_renderer": true, "use_gdi": false,
                        "disable_d3d_on_vmware": true, "win_disable_d3d_on_skylet": true,
                        "share_d3d11_device": false, "only_use_d3d11_feature_level": true,
                        "d3d9_use_compiled_shader": true, "d3d9_sampler_mode_opt": true},
  "audioDumpConfig": {"asdump": true},
  "videoDumpConfig": {"dumpType": 15},
  "h264ExtConfig": {"encMain": true},
  "av1Config": {"asymmetric": true},
  "sdpConfig": {"videoCapsNegotiateSep": true},
  "videoFecConfigV2": {"enableFec": true},
  "bbrConfig": {"congestionDetectLevel": 2, "degradeStrategy": 7, "exitStartupRttMs": 1000,
                "debugLogs": false, "congestionEncRateGain": 100, "fecSeparation": false,
                "inherentLossDetectMs": 3000, "minPacingGainOffset": 10, "enableDegrade": true,
                "enable": false, "lossEncRateGain": 100, "encRateGain": 95, "strategy": 127,
                "maxPacingGainOffset": 25},
  "repubConfig": {"camera": false},
  "sdkTrialConfig": {"bugfix_250728": true, "optRegularConf": true, "optConfReport": true,
                     "optAndNetworkMonitor": true, "optsiolog": true}
})json";

// Must match the marker inside the template character for character, and the template must contain
// it. BuildDefaultSettingsText replaces the first match and does not test for a missing one: find
// would give npos, and std::string::replace throws std::out_of_range for that position.
constexpr std::string_view kHostsPlaceholder = "@NET_DET_HOSTS@";

// Order matters only for the log; every entry is set.
constexpr std::pair<const char*, bool> kDefaultSwitches[] = {
    {"multiple_portal_connectivity_detect_enable", true},
    {"enable_simulcast_encoder_adapter", true},
    {"enable_one_pc_webrtc", true},
    {"enable_one_pc_v1", true},
    {"enable_remote_auido_volume_indication", true},
    {"audio_state_device_decoupling", true},
    {"audioUnitDeferredStart", true},
    {"enable_audio_session_error_code_report", true},
    {"fix_memory_leak_ios", true},
    {"enable_socketio_recycle_ios", true},
    {"support_signaling_migration", true},
    {"fix_signal_ack_parse_issue", true},
    {"enable_audio_options_refine", true},
    {"local_preview_upgrade_20230307", false},
    {"enable_audio_bugfix_57311098", true},
    {"enable_optimize_audio_device", true},
    {"enable_video_dump", true},
    {"enable_audio_config_refine", true},
    {"enable_audio_device_test", true},
    {"enable_audio_ear_monitor_buffer_clear", true},
    {"enable_quality_monitor", true},
    {"enable_audio_mode_set_opt", true},
    {"enable_audio_processing_multi_channel_bugfix", true},
    {"audio_oryx_vad", true},
};

// Escapes `text` as the inside of a JSON string.
std::string JsonEscaped(std::string_view text) {
  // The copy into a std::string is needed because valueToQuotedString reads up to a terminating
  // NUL, which a string_view does not promise.
  std::string quoted = Json::valueToQuotedString(std::string(text).c_str());
  // jsoncpp returns the text with its surrounding quotes, and the template already has a pair
  // around the marker, so the outer two characters are dropped. For example a"b comes back as the
  // six characters "a\"b", and the middle four, a\"b, are returned.
  return quoted.substr(1, quoted.size() - 2);
}

// Maps whatever JSON type an application used for a switch to on or off. The type is tested before
// each conversion, so no conversion is applied to a value that does not support it.
bool SwitchValue(const Json::Value& v) {
  if (v.isBool())
    return v.asBool();
  // Integers and reals both go through double, so 0 and 0.0 are off while 1, -1 and 0.5 are on.
  if (v.isNumeric())
    return v.asDouble() != 0;
  // Only the exact lower-case text counts as on: "True", "1" and "yes" are all off.
  if (v.isString())
    return v.asString() == "true";
  // Null, arrays and objects end here. The caller still stores the result, so
  // {"switches":{"enable_video_dump":null}} turns that default off instead of leaving it alone.
  return false;
}

}  // namespace

// Works on a fresh copy, so the constant template is untouched and every call starts from the
// marker again. Hosts are escaped before insertion because a raw quote or backslash would end the
// string early or form another escape, and the whole settings text would stop parsing.
std::string BuildDefaultSettingsText(std::string_view net_det_hosts) {
  std::string text(kDefaultSettingsTemplate);
  size_t at = text.find(kHostsPlaceholder);
  text.replace(at, kHostsPlaceholder.size(), JsonEscaped(net_det_hosts));
  return text;
}

// The string is allocated on first use and deliberately has no delete, so the returned reference
// stays valid until the process ends, even in destructors of other static objects. The language
// runs the initialiser once even when several threads make the first call together.
const std::string& DefaultSettingsText() {
  static const std::string* text = new std::string(BuildDefaultSettingsText(kDefaultNetDetHosts));
  return *text;
}

// Assigns through operator[], which overwrites an existing entry. Run it before any overrides are
// applied, since running it afterwards would put the defaults back.
void FillDefaultSwitches(FeatureSwitches& switches) {
  for (const auto& [name, on] : kDefaultSwitches)
    switches[name] = on;
}

int ApplyExtrasSwitches(const std::string& extras_text, FeatureSwitches& switches) {
  // Having no extras is an ordinary case, so it returns before the parser and logs no warning.
  if (extras_text.empty())
    return 0;
  Json::Value root;
  // Both tests are needed: "[1,2]" parses well but is not an object, and looking up a member by
  // name on an array is an error in jsoncpp.
  if (!vela::base::ReadJsonText(extras_text, &root) || !root.isObject()) {
    VELA_LOG(WARNING) << "extras are not a JSON object, switches unchanged";
    return 0;
  }
  // On a non-const value this lookup adds a null member when "switches" is absent. That only
  // alters the local root, and the null then fails the isObject test below.
  const Json::Value& extra = root["switches"];
  if (!extra.isObject())
    return 0;
  // Counts the members applied, not the entries added or changed. With the 24 defaults in place,
  // {"enable_video_dump":false,"brand_new":true} returns 2 while the map grows to 25.
  int count = 0;
  for (const std::string& name : extra.getMemberNames()) {
    bool on = SwitchValue(extra[name]);
    // Names are not checked against the default table, so an unknown name becomes a new entry.
    switches[name] = on;
    VELA_LOG(INFO) << "switch from extras: " << name << "=" << (on ? "true" : "false");
    ++count;
  }
  return count;
}

// The order of the two steps gives the extras their priority. The count from the second step is
// dropped, because the caller gets the finished map in either case.
FeatureSwitches BuildFeatureSwitches(const std::string& extras_text) {
  FeatureSwitches switches;
  FillDefaultSwitches(switches);
  ApplyExtrasSwitches(extras_text, switches);
  return switches;
}

}  // namespace vela::rtc
