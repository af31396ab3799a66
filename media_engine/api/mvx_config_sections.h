// The section records of the media-service configuration (MvxConfig).
//
// One plain record per configuration area, named after its JSON key. Every
// field starts at its built-in default. FromJsonValue() is the section reader;
// ToString() renders the record's JSON member text for the configuration dump
// (the writers live in mvx_config_writers*.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "rtc_base/proxy_info.h"
#include "rtc_base/socket_address.h"

namespace vela::media {

class MvxConfig;

// Simulcast version of this build; servers that require a newer one close simulcast.
inline constexpr int32_t kLocalSimulcastVersion = 10;
// Local versions of the version-gated video features.
inline constexpr int32_t kLocalVfiVersion = 1;
inline constexpr int32_t kLocalVideoEnhancementVersion = 3;
// AVX2 bit of the x86 instruction-set mask of the hardware-information service.
inline constexpr int64_t kInstructionAvx2 = 512;

// ---------------------------------------------------------------------------
// Shared building blocks
// ---------------------------------------------------------------------------

// One simulcast layer; lists run from the lowest to the highest resolution.
struct SimulcastLayer {
  int32_t width = 0;
  int32_t height = 0;
  int32_t min_bitrate_kpbs = 0;
  int32_t max_bitrate_kpbs = 0;
  int32_t max_framerate = 0;
  int32_t num_temporal_layers = 0;
  bool start_at_beginning = false;
  bool enable = false;

  std::string ToString() const;
  bool operator==(const SimulcastLayer&) const = default;
};

// "simulcastConfig". Simulcast is on when an active list is non-empty.
struct SimulcastConfig {
  std::vector<SimulcastLayer> camera_bitrate_table;  // "camera", lowest area first
  std::vector<SimulcastLayer> screen_bitrate_table;  // "screen"
  std::vector<SimulcastLayer> camera_active_layers;  // enabled camera layers (not dumped)
  std::vector<SimulcastLayer> screen_active_layers;  // enabled screen layers (not dumped)
  int32_t hybrid_encode_type = 2;  // "hybridEncodeType"
  int32_t qos_version = 0;  // "qos"
  int32_t adapt_qp_offset = 3;  // "adaptQpOffset"
  float adapt_usage_threshold = 0.6f;  // "adaptUsageThres"
  int32_t lowest_valid_version = 2147483647;  // "lowestVersion"
  bool packet_buffer_check_keyframe = false;  // "packetBufferCheckKeyframe"
  int32_t failover_base_drift = 4;  // "failoverDrift"
  bool use_chp = false;  // "useCHP"
  int32_t reset_reference_gap = 60000;  // "resetReferenceGap"
  int32_t reset_reference_tl0_gap = 4000;  // "resetReferenceTl0Gap"
  bool enable_ExtBRC = false;  // "enableExtBRC"
  bool check_keyframe_order = true;  // "checkKeyframeOrder"
  bool packet_buffer_check_codec_change = true;  // "checkCodec"

  void FromJsonValue(const MvxConfig& config, const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SimulcastConfig&) const = default;
};

// Optional audio format of "record" / "playout" in "audioDeviceConfig".
struct AudioDeviceFormat {
  std::optional<int32_t> sample_rate;  // "sampleRate": 8000..48000 of a fixed set
  std::optional<int32_t> channels;     // "channels": 1 or 2
  std::optional<int32_t> volume;       // "volume": 0..255

  void FromJsonValue(const Json::Value& value);  // merges into the optionals
  std::string ToString() const;
  bool operator==(const AudioDeviceFormat&) const = default;
};

// Platform audio-layer setup; read by MvxConfig::ParseAudioDeviceAdaptConfig.
struct AudioDeviceAdaptConfig {
  bool manualConfigAudioClass = false;
  int32_t audioApi = 7;  // "useJavaAudioClass"
  bool useHardwareAEC = false;
  bool useHardwareNS = false;
  int32_t audioSource = 7;
  int32_t audioMode = 3;
  int32_t streamType = 0;
  int32_t audioSampleRate = 48000;

  std::string ToString() const;
  bool operator==(const AudioDeviceAdaptConfig&) const = default;
};

// One element of "recordOptions".
struct AudioRecordOption {
  bool force = false;
  bool hardware_aec = true;  // "hardwareAec"
  bool hardware_ns = true;  // never read
  int32_t audio_api = 7;  // "audioApi"
  int32_t audio_source = 7;  // "audioSource"
  int32_t sample_rate = -1;  // "audioSampleRate"
  int32_t audio_mode = -1;  // "audioMode"

  // Appends one option per array element to |out| (a non-array adds nothing).
  static void FromJsonValue(const Json::Value& value, std::vector<AudioRecordOption>* out);
  std::string ToString() const;
  bool operator==(const AudioRecordOption&) const = default;
};

// "audioDeviceConfig": rebuilt from defaults on every read; "common" holds software_aec, opensles, java_audio_source.
struct AudioDeviceConfig {
  AudioDeviceFormat record;
  AudioDeviceFormat playout;
  bool software_aec = true;  // "softwareAec" inside "common"
  bool opensles = false;  // "opensles" inside "common"
  int32_t java_audio_source = 7;  // "javaAudioSource" inside "common"
  AudioDeviceAdaptConfig adapt;  // "adaptV2", else "adapt"
  AudioDeviceAdaptConfig bluetooth_adapt;  // "bluetooth"
  AudioDeviceAdaptConfig music_mode_adapt;  // "musicMode"
  std::vector<AudioRecordOption> record_options;  // "recordOptions"

  void FromJsonValue(const MvxConfig& config, const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioDeviceConfig&) const = default;
};

// "cameraVideoConfig"
struct CameraVideoConfig {
  int32_t max_qp = 46;  // "maxQP"
  int32_t min_qp = 18;  // "minQP"
  bool use_more_scale_param = false;  // "moreScale"
  bool scale_refine = false;  // "scaleRefine"
  bool use_capture_dropper = true;  // "useDropper"
  int32_t min_encode_fps = 12;  // "minEncFps"
  int32_t high_qp_threshold = 45;  // "highQPth"
  int32_t low_qp_threshold = 35;  // "lowQPth"
  int32_t keyframe_response_interval = 300;  // "keyRspIntv"
  bool video_rate_limiter = false;  // "videoRateLimiter"
  bool capture_frame_limiter = false;  // "captureFrameLimiter"
  int32_t scaling_up_protection_fps = 0;  // "adaptProtectFps"
  bool limit_rate_of_unexpected_capturer = true;  // "limitRate"
  bool use_history_bitrates = true;  // "history"
  int32_t high_qp_threshold_av1 = 192;  // "highQPthAv1"
  int32_t low_qp_threshold_av1 = 88;  // "lowQPthAv1"
  std::map<uint8_t, int32_t> history_bitrates;  // video profile -> camera max bitrate (derived)
  int32_t max_publish_framerate = 0;  // derived
  bool bugfix0415 = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const CameraVideoConfig&) const = default;
};

// "clientTransactionOptions" of "signalConfig"; dumped as "R_intervals", "F", "T".
struct ClientTransactionOptions {
  std::vector<uint32_t> intervals{2000, 4000, 4000, 4000, 6000, 6000, 6000};
  int32_t life_time = 32000;  // "lifeTime"
  int32_t wait_finish_time = 5000;  // "waitFinishTime"

  // Reads "clientTransactionOptions" of the "signalConfig" value; true when complete.
  bool FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ClientTransactionOptions&) const = default;
};

// "signalConfig" (member kSignalConfig)
struct SignalConfig {
  bool reconnect_if_network_changed = true;  // "reconnectIfNetworkChanged"
  int32_t reconnect_delay_ms = 1000;  // "reconnectDelayMs"
  bool subscribe_logic_stream = true;  // "subscribeLogicStream"
  bool prune_connection = true;  // "pruneConnection"
  int32_t networks_monitor_freeze_ms = 500;  // "networksMonitorFreezeMs"
  bool reconnect_all = true;  // "reconnectAll"
  bool enable_bind_network = true;  // "enableBindNetworkV3"
  int32_t free_network_monitor_delay_ms = 1000;  // "freeNetworkMonitorDelayMs"
  bool enable_detect_out_of_network = true;  // "enableLifeIsOverDetect"
  int32_t detect_out_of_network_interval = 5000;  // "detectLifeIsOverInterval"
  int32_t max_out_of_network_time_ms = 120000;  // "maxOutOfNetworkTimeMs"
  bool enable_detect_heartbeat_timeout = true;  // "enableHeartbeatTimeoutDetect"
  int32_t detect_heartbeat_timeout_interval = 5000;  // "detectHeartbeatTimeoutInterval"
  int32_t max_heartbeat_timeout_time_ms = 35000;  // "maxHeartbeatTimeoutTimeMs"
  bool enable_sio_message_to_string = true;  // "enableSioMessageToString"
  bool create_transport_if_no_available = true;  // "createTransportIfNoAvailable"
  bool support_transaction = false;  // "supportTransactionV4"
  int32_t release_network_monitor_delay_ms = 1000;  // "releaseNetworkMonitorDelayMs"
  bool disable_socketio_reconnect = true;  // "disableSocketioReconnect"
  bool disable_transport_pool_send_list = true;  // "disableTransportPoolSendList"
  bool enable_transaction_config = true;  // "enableTransactionConfig"
  bool connect_util_success = false;  // "connectUtilSuccess"
  int32_t first_connect_timeout_ms = 15000;  // "firstConnectTimeoutMs"
  bool use_signaling_channel = true;  // "useSignalingChannel"
  bool use_self_client_builder = true;  // "useSelfClientBuilder"
  bool run_socketio_dtor_on_the_specified_thread = true;  // "runSocketioDtorOnTheSpecifiedThread"
  bool disable_android_socketio_callback_thread = false;  // "disableAndroidSocketioCallbackThread"
  bool enable_android_socketio_callback_lock = true;  // "enableAndroidSocketioCallbackLock"
  int32_t release_sio_client_delay_ms = 9000;  // "releaseSioClientDelayMsV2"
  bool check_need_remove_stream_id_in_big_conference = true;  // "checkNeedRemoveStreamIdInBigConference"
  bool enable_force_update_in_sub_control = false;  // "enableForceUpdateInSubControl"
  ClientTransactionOptions client_transaction_options;  // "clientTransactionOptions"
  int32_t attempt_connect_count = 3;  // "attemptConnectCount"
  bool enable_global_transport_clear_thread = true;  // "enableGlobalTransportClearThread"

  void FromJsonValue(const Json::Value& value);  // reads into the section in place
  std::string ToString() const;
  bool operator==(const SignalConfig&) const = default;
};

struct HardwareCodecInfo {
  std::string codec;
  std::string name;
  std::string version;

  std::string ToString() const;
  bool operator==(const HardwareCodecInfo&) const = default;
};

// "videoMediaCodecConfig"
struct VideoMediaCodecConfig {
  std::vector<HardwareCodecInfo> encoder_hardware_supported;  // "encoder"
  std::vector<HardwareCodecInfo> decoder_hardware_supported;  // "decoder"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoMediaCodecConfig&) const = default;
};

struct BluetoothAudioConfig {
  std::string name;         // "name"
  int32_t sample_rate = 0;  // "sampleRate"
  int32_t channel_num = 0;  // "channel"

  std::string ToString() const;
  bool operator==(const BluetoothAudioConfig&) const = default;
};

// "bluetoothConfig": the two built-in entries are never removed.
struct BluetoothConfig {
  bool enable = false;
  std::vector<BluetoothAudioConfig> audio_configs{{"94-DB-56-E6-16-B6:input", 16000, 1},
                                                  {"94-DB-56-E6-16-B6:output", 16000, 1}};

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const BluetoothConfig&) const = default;
};

struct DummyCodecFile {
  std::string id;
  std::string path;

  std::string ToString() const;
  bool operator==(const DummyCodecFile&) const = default;
};

// "dummyCodecConfig" (not dumped)
struct DummyCodecConfig {
  bool enable = false;
  std::map<std::string, std::vector<DummyCodecFile>> codecs;  // codec type -> files

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const DummyCodecConfig&) const = default;
};

// "publishConfig" / "publishConfigV2" (member kPublishConfig). Guarded by the
// configuration lock; read it through MvxConfig::GetPublishConfig.
struct PublishConfig {
  struct Format {
    std::string codec;    // "codec"
    std::string profile;  // "profile"
    bool bframe = false;  // "BFrame"

    std::string ToString() const;
    bool operator==(const Format&) const = default;
  };
  struct StreamParameter {
    struct Resolution {
      int32_t width = -1;
      int32_t height = -1;
      bool operator==(const Resolution&) const = default;
    };
    int32_t framerate = -1;  // "framerate"
    Resolution resolution;   // "resolution": {"width", "height"}

    std::string ToString() const;
    bool operator==(const StreamParameter&) const = default;
  };
  struct StreamSpecs {
    Format format;                                // "format"
    std::vector<StreamParameter> parameters;      // "parameters"
    std::vector<StreamParameter> parameters_av1;  // "parametersAV1"
    int32_t min_bitrate_kpbs = 0;                 // "minBitrate"
    int32_t max_bitrate_kpbs = 0;                 // "maxBitrate"
    int32_t max_bitrate_av1_kbps = 0;             // "maxBitrateAV1"

    // Changes only what the value carries; callers reset the record first.
    void FromJsonValue(const Json::Value& value);
    std::string ToString() const;
    bool operator==(const StreamSpecs&) const = default;
  };

  StreamSpecs camera;      // "camera"
  StreamSpecs screencast;  // "screencast"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const PublishConfig&) const = default;
};

// "generalSimConfig" (not dumped)
struct GeneralSimulcastConfig {
  int32_t simLayerNum = 0;
  int32_t tLayerNum = 1;
  int32_t tLayerNumScreen = 1;
  int32_t lowestVersion = 2147483647;
  bool allowNonRequest = true;
  bool ignoreNonUnsub = true;
  float screenRatio = 0.5f;
  int32_t lowestProfile = 0;
  int32_t lowestProfileKbps = 0;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const GeneralSimulcastConfig&) const = default;
};

// One expensive video feature of "devicePerformanceConfig".
struct FeaturePerformance {
  bool skip_performance_check = false;  // "skipPerformanceCheck"
  bool force_unavailable = false;       // "forceUnavailable"
  uint32_t performance_level = 0;       // "performanceLevel"
  int64_t x86_valid_instruction = 0;    // "x86ValidInstruction"
  int64_t arm_valid_instruction = 0;    // "armValidInstruction"

  // Changes a field only when its key is present and converts.
  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const FeaturePerformance&) const = default;
};

// "devicePerformanceConfig". The constructed MvxConfig raises the beauty and
// virtual-background levels to 3; the record default is 0.
struct DevicePerformanceConfig {
  FeaturePerformance beauty_performance;              // "beauty"
  FeaturePerformance virtual_background_performance;  // "virtualbg"
  FeaturePerformance video_enhance_performance;       // "enhance"
  FeaturePerformance video_denoise_performance;       // "denoise"
  FeaturePerformance video_render_performance;        // "render"
  FeaturePerformance codec_performance;               // "codec" (not dumped)
  FeaturePerformance screen_enhance_performance;      // "enhance_screen"
  double cpu_high_threshold = 95.0;                   // "cpuThreshold"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const DevicePerformanceConfig&) const = default;
};

// "h264Config": rebuilt on every read; the switch "enable_software_encode" forces the software encoder.
struct H264Config {
  bool is_enable = true;  // "enable"
  int32_t wscale = 100;
  bool force_high_profile_4_camera = true;  // "forceHighProfile4Camera"
  bool force_high_profile_4_screen = true;  // "forceHighProfile4Screen"
  int32_t b_frame_count = 0;  // "bFrameCountV2"
  bool use_fallback_codec = false;  // "useFallbackCodecV2"
  bool force_sw_encoder = false;  // "forceSWEncoder"
  bool force_sw_decoder = false;  // "forceSWDecoder"
  bool simple_sdp = true;  // "simpleSDP"
  bool sps_pps_idr_as_keyframe = true;  // "completeIDR"
  bool openh264_debug_log = false;  // "openh264Debug"
  bool force_low_delay_decoding = false;  // "lowDelayDec"
  bool enable_static_skip = false;  // "staticSkip"
  int32_t force_sw_decode_pixels = 60000;  // "forceSWDecodePixels"
  bool force_flush_source_pause = true;  // "forceFlushSourcePause"
  int32_t poc_type = 2;  // "pocType"
  bool end_mark_fix = true;  // "endMark"
  bool support_chp = false;  // "supportCHP"
  bool hw_fallback_cb = true;  // "hwFallbackCb"
  bool force_sw_encoder_screen = false;  // "forceSWEncoderScreen"

  void FromJsonValue(const MvxConfig& config, const Json::Value& value);
  std::string ToString() const;
  bool operator==(const H264Config&) const = default;
};

// "gpuEncoderInfoConfig"
struct GpuEncoderInfoConfig {
  bool enable = true;
  std::vector<std::string> driver_version_blacklist;  // "driver_version"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const GpuEncoderInfoConfig&) const = default;
};

// Product-family audio adaptation of one scene; every field -1 when not set.
struct ArcRTCAudioAdaptConfig {
  int32_t audioMode = -1;
  int32_t ioApi = -1;
  int32_t capMode = -1;
  int32_t capSampleRate = -1;
  int32_t capChannel = -1;
  int32_t plyMode = -1;
  int32_t plySampleRate = -1;
  int32_t plyChannel = -1;
  int32_t deviceAec = -1;
  int32_t deviceNs = -1;
  int32_t deviceAgc = -1;
  int32_t aecType = -1;
  int32_t nsType = -1;
  int32_t nsLvl = -1;
  int32_t agcTarget = -1;
  int32_t agcDb = -1;

  std::string ToString() const;
  bool operator==(const ArcRTCAudioAdaptConfig&) const = default;
};

// "arcRTCOverallAudioConfig" (not dumped; kept across Reset).
struct ArcRTCOverallAudioConfig {
  ArcRTCAudioAdaptConfig voip;   // "voip", logged as "voip_adapt"
  ArcRTCAudioAdaptConfig music;  // "music", logged as "music_adapt"

  std::string ToString() const;
  bool operator==(const ArcRTCOverallAudioConfig&) const = default;
};

// Client audio processing settings (no key; MvxConfig::UpdateClientAudioConfig).
struct ClientAudioConfig {
  bool ns_enable = false;  // "nsEnable"
  bool vad_ns_enable = false;  // "vadNsEnable"
  std::string model_path;  // "modelPath"
  std::string qorv_path;  // "qorvSoPath"
  std::string dplc_path;  // "dplcPath"

  std::string ToString() const;
  bool operator==(const ClientAudioConfig&) const = default;
};

// "clientVideoConfig": libPath is taken only from the application (MvxConfig::UpdateClientVideoConfig).
struct ClientVideoConfig {
  bool vbEnable = false;
  std::string libPath;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ClientVideoConfig&) const = default;
};

// "vfiConfig" (dump member video_interpolation_config_), version-gated.
struct VfiConfig {
  bool enable = false;
  int32_t model_size = 2;  // "modelSize"
  double low_ssim_threshold = 0.85;  // "lowSsim"
  double high_ssim_threshold = 0.995;  // "highSsim"
  bool convert_to_native_frame = false;  // "convertNativeFrame"
  int32_t warm_up_times = 1;  // "warmUpTimes"
  bool use_cpu_backend = false;  // "useCpuBackend"
  int32_t cpu_thread_num = 1;  // "cpuThreadNum"
  bool save_to_cache = true;  // "saveToCache"
  int32_t degrade_time_ms = 15;  // "degradeTime"
  int32_t max_width = 1280;  // "maxWidth"
  int32_t max_height = 720;  // "maxHeight"
  int32_t min_width = 320;
  int32_t min_height = 180;
  bool always_skip_key_frame = true;  // "alwaysSkipKeyFrame"
  int32_t valid_version = 2147483647;  // "validVersion"
  float frame_interval_confidence_coeff = 0.9f;  // "intervalCoeff"
  int32_t stats_frame_count = 30;  // "statsFrameCount"
  int32_t precision = 0;
  bool wrap_in_model = false;  // "wrapInModel"
  double dynamic_ssim_percent = 1.0;  // "dynamicSsimPercent"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VfiConfig&) const = default;
};

// "videoEnhancementConfig" (dump member video_enhance_config_), version-gated.
struct VideoEnhancementConfig {
  bool enable = false;
  int32_t valid_version = 2147483647;  // "validVersion"
  bool force_cpu_process = false;  // "forceCpu"
  bool degrade = false;
  bool output_native_frame = false;  // "outputNative"
  int32_t degrade_time_ms = 15;  // "degradeMS"
  int32_t max_queue_frame_count = 3;  // "maxFrameQueue"
  bool enable_screen_cast = false;  // "enableScreen"
  bool enable_ace = false;  // "ace"
  int32_t box_window = 5;  // "boxWnd"
  float contrast_strength = 1.0f;  // "CGStrength"
  float max_contrast_range = 2.0f;  // "maxCGRange"
  float min_contrast_range = 1.5f;  // "minCGRange"
  float nr_range = 200.0f;  // "nrRange"
  float nr_strength = 10.0f;  // "nrStrength"
  bool enable_vibrance = false;  // "vbr"
  bool enable_lookup_table = true;  // "vbrLut"
  float saturation_strength = 2.0f;
  float vibrance_strength = 0.16f;
  bool gray_range_protection = true;  // "grayProtection"
  bool skin_protection_with_uv_space = true;  // "skinProtection"
  bool elliptical_skin_color_mode = true;  // "ellipticalMode"
  float elliptical_skin_max_threshold = 12.0f;  // "skinMaxValue"
  float elliptical_skin_min_threshold = 3.0f;  // "skinMinValue"
  int32_t mah_dis_skin_threshold = 3500000;  // "skinThreshold"
  int32_t mah_dis_threshold_scale = 4;  // "skinScale"
  bool adaptive_vibrance_strength = false;  // "adtVbrStrength"
  bool enable_cdef = false;  // "cdef"
  float primary_strength = 15.0f;  // "priStr"
  float second_strength = 5.0f;  // "secStr"
  float damping = 5.0f;
  float scale_dir_strenth = 1.0f;  // "scaleDirStr"
  float min_scale_dir = 0.75f;  // "minScaleDir"
  float max_dir_strenth = 100.0f;  // "maxDirStr"
  float max_adj_strenth = 64.0f;  // "maxAdjStr"
  float min_strenth = 7.0f;  // "minStr"
  float min_grad = 10.0f;  // "minGrad"
  bool submean_filter = false;  // "submean"
  int32_t qp_threshold = 35;  // "qpThreshold"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoEnhancementConfig&) const = default;
};

// TURN credentials of the join token (not dumped).
struct TurnAuthConfig {
  std::string username;
  std::string password;

  std::string ToString() const;
  bool operator==(const TurnAuthConfig&) const = default;
};

// "userIceConfig"; "uis" holds the server block.
struct UserIceConfig {
  bool enable_relay_phase = true;  // "enableRelayPhase"
  int32_t relay_phase_delay = 1000;  // "relayPhaseDelay"
  int32_t level = 1;
  std::vector<std::string> ips;  // "iceServerList" in "uis"
  std::string pop_server_map;  // compact JSON text of "popServerMap" (not dumped)
  int32_t port = 3478;
  int32_t tls_port = 443;  // "tlsPort"
  int32_t relay_filter = 3;  // "filter"
  std::string username;
  std::string password;
  bool enable_reselect_turn = false;  // "enableReselectTurn"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const UserIceConfig&) const = default;
};

// "connectionSwitchConfig" (read by MvxConfig::UpdateConnectionSwitchConfig; not dumped).
struct ConnectionSwitchConfig {
  bool check_state_event = false;  // "checkStateEvent"
  float low_weak_state_loss_rate = 0.2f;  // "lowWeakLossRate"
  float high_weak_state_loss_rate = 0.5f;  // "highWeakLossRate"
  int32_t low_weak_state_rtt = 500;  // "lowWeakRtt"
  int32_t high_weak_state_rtt = 1000;  // "highWeakRtt"
  bool support_performance_flag = false;  // "performanceFlag"
  bool performance_compare_opt = false;  // "performanceCompareOpt"

  std::string ToString() const;
  bool operator==(const ConnectionSwitchConfig&) const = default;
};

// "projectionConfig" (read by MvxConfig::UpdateProjectionConfig).
struct ProjectionConfig {
  bool is_p2p_projection = false;  // "isP2pProjection"
  bool is_meeting_projection = false;  // "isMeetingProjection"
  bool android_force_hw_encoder = false;  // "androidForceHwEncoder"
  bool enable_p2p_bps_config_opt = false;  // "enableP2pBpsConfigOpt"
  uint32_t frame_size_sample_period_ms = 1500;  // "frameSizeSamplePeriodMs"
  uint32_t frame_size_max_jitter_ms = 30;  // "frameSizeMaxJitterMs"
  uint32_t video_max_jitter_delay = 1000;  // "videoMaxJitterDelay"
  float frame_size_sample_percent = 0.8f;  // "frameSizeSamplePercent"
  bool windows_perfer_hw_encoder = false;  // "windowsPerferHwEncoder"
  bool mac_perfer_hw_encoder = false;  // "macPerferHwEncoder"
  bool enable_p2p_screen_opt = false;  // "enableP2pScreenOpt"
  bool enable_resolution_scaling = false;  // "enableResolutionScaling"
  bool enable_frame_dropper_in_case = false;  // "enableFrameDropperInCase"
  bool enable_frame_drop_according_bitrate = false;  // "enableFrameDropAccordingBitrate"
  bool enable_p2p_screen_log = false;  // "enableP2pScreenLog"
  bool disable_m1_hw_encoder_with_content = false;  // "disableM1HwEncoderWithContent"
  uint32_t content_min_encode_fps = 5;  // "contentMinEncodeFps"
  uint32_t video_min_encode_fps = 15;  // "videoMinEncodeFps"
  bool enable_p2p_playout_delay = false;  // "enableP2pPlayoutDelay"
  bool enable_p2p_projection_avsync = false;  // "enableP2PProjectionAVSync"
  int32_t content_playout_min_ms = 0;  // "contentPlayoutMinMs"
  int32_t content_playout_max_ms = 10;  // "contentPlayoutMaxMs"
  int32_t video_playout_min_ms = 0;  // "videoPlayoutMinMs"
  int32_t video_playout_max_ms = 1000;  // "videoPlayoutMaxMs"
  bool enable_p2p_video_render_stats = false;  // "enableP2pVideoRenderStats"
  int32_t min_video_render_thrshold_ms = 1000;  // "minVideoRenderThrsholdMs"
  int32_t max_video_render_thrshold_ms = 3000;  // "maxVideoRenderThrsholdMs"
  bool enable_p2p_system_info_stats = false;  // "enableP2pSystemInfoStats"
  int32_t p2p_system_info_stats_interval_ms = 5000;  // "p2pSystemInfoStatsIntervalMs"

  std::string ToString() const;
  bool operator==(const ProjectionConfig&) const = default;
};

// "p2pSignalingConfig": field names are the JSON keys.
struct P2pSignalingConfig {
  int32_t timer_1_ms = 2000;
  int32_t timer_2_ms = 8000;
  int32_t timer_a_initial_ms = 2000;
  int32_t timer_b_ms = 96000;
  int32_t timer_d_ms = 48000;
  int32_t timer_e_initial_ms = 2000;
  int32_t timer_f_ms = 48000;
  int32_t timer_g_initial_ms = 2000;
  int32_t timer_h_ms = 48000;
  int32_t timer_i_ms = 8000;
  int32_t timer_j_ms = 48000;
  int32_t timer_k_ms = 8000;
  int32_t timer_m_ms = 48000;
  int32_t timer_n_ms = 144000;
  int32_t hangup_msg_ttl = 20000;
  std::vector<std::string> disabled_retransmit_methods;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const P2pSignalingConfig&) const = default;
};

// "p2pCalleeConfig" (read by MvxConfig::UpdateP2pCalleeConfig).
struct P2pCalleeConfig {
  struct Peer {
    std::string uid;
    std::string domain;
    std::string nick;
    std::string did;
    std::string ua;

    std::string ToString() const;
    bool operator==(const Peer&) const = default;
  };
  std::vector<Peer> peers;  // "peers"

  // Fills |peers| from the "peers" array of |value| (logs one line per peer).
  static void FromJsonValue(const Json::Value& value, std::vector<Peer>* peers);
  std::string ToString() const;
  bool operator==(const P2pCalleeConfig&) const = default;
};

// The proxy description (no key; no configuration text sets it). The dump
// never prints the password.
struct ProxyConfig {
  ::rtc::ProxyType type = ::rtc::PROXY_NONE;
  ::rtc::SocketAddress address;
  std::string autoconfig_url;
  bool autodetect = false;
  std::string bypass_list;
  std::string username;
  std::string password;

  std::string ToString() const;
};

// Run-time fallbacks set by the media threads (no key). Atomic flags.
struct RuntimeFallbackConfig {
  std::atomic<bool> b_frame_off{false};
  std::atomic<bool> h265_encoding_off{false};
  std::atomic<bool> high_profile_off{false};

  std::string ToString() const;
};

struct AecConfig {
  int32_t type = 2;  // "aecType"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AecConfig&) const = default;
};

struct NsConfigV3 {
  int32_t enhanced_type = 0;  // "enhancedType"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NsConfigV3&) const = default;
};

struct NsProxyConfig {
  bool proxy = true;
  bool tcnn = false;
  bool multi_sr = false;  // "multiSr"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NsProxyConfig&) const = default;
};

struct NsDspConfig {
  bool dspv2 = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NsDspConfig&) const = default;
};

struct NsTcnnv2Config {
  bool tcnnv2 = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NsTcnnv2Config&) const = default;
};

struct MusicDetectConfig {
  float thres = 0.98f;
  int32_t window = 500;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const MusicDetectConfig&) const = default;
};

struct HowlingConfigV4 {
  bool is_enable = false;  // "enable"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const HowlingConfigV4&) const = default;
};

struct BqdConfig {
  bool uf = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const BqdConfig&) const = default;
};

struct QrvAuxConfig {
  bool m_ph = true;  // "mPh"
  bool s_md = true;  // "sMd"
  bool dk2 = true;
  bool init = true;
  bool omsp = true;
  bool uspt = true;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const QrvAuxConfig&) const = default;
};

struct QrvAux2Config {
  int32_t bf = 200;
  int32_t ob = 1;
  bool rmnap = true;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const QrvAux2Config&) const = default;
};

struct QrvAux3Config {
  bool vad = false;
  bool ex = true;
  int32_t mopt = 1;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const QrvAux3Config&) const = default;
};

struct QrvAux4ConfigV2 {
  bool nn = false;
  bool bl = false;
  int32_t mdd = 2000;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const QrvAux4ConfigV2&) const = default;
};

struct QrvAecConfigV2 {
  int32_t ver = 3;
  int32_t sh_ver = 3;  // "shVer"
  bool dv_r = true;  // "dvR"
  bool d_lv = false;  // "dLv"
  bool a_lv = false;  // "aLv"
  bool cn = false;
  bool sat = true;
  bool rf = false;
  bool m_sv = true;  // "mSv"
  int32_t d_gv = 1;  // "dGv"
  int32_t r_gv = 1;  // "rGv"
  int32_t e_dib = 40;  // "eDib"
  int32_t m_aeb = 2;  // "mAeb"
  float v_er = 2.0f;  // "vEr"
  int32_t r_lf = 200;  // "rLf"
  int32_t r_lg = -6;  // "rLg"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const QrvAecConfigV2&) const = default;
};

struct QrvGConfigV2 {
  bool nm = false;
  bool vp = false;
  bool mv = true;
  int32_t mw = 20;
  bool rsv = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const QrvGConfigV2&) const = default;
};

struct QrvG2Config {
  bool en = false;
  bool nn = false;
  bool vp = false;
  bool dl = true;
  bool sa = false;
  int32_t vt = -1;
  int32_t fo = 18;
  int32_t ps = -15;
  int32_t put = -35;
  int32_t gut = 7;
  int32_t pm = -60;
  int32_t gm = 24;
  int32_t pdt = -70;
  int32_t pe = -80;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const QrvG2Config&) const = default;
};

struct H264ExtConfig {
  bool enable_bgd = true;
  bool enc_main = false;  // "encMain"
  float vtb_ratio = 1.5f;  // "vtbRatio"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const H264ExtConfig&) const = default;
};

struct Av1Config {
  bool asymmetric_codecs = false;  // "asymmetric"
  bool enable_camera_encode = false;  // "camera"
  bool enable_screen_encode = false;  // "screen_v2"
  bool enable_decode = false;  // "decode"
  std::string pomelo_whitelist;  // "pomeloWL"
  std::string dav1d_whitelist;  // "dav1dWL"
  float camera_bitrate_ratio = 0.7f;
  float screen_bitrate_ratio = 0.7f;
  float low_profile_enhance_ratio = 1.2f;  // "lowProfileRatio"
  uint32_t decode_level = 2;  // "decLevel"
  uint32_t encode_level = 3;  // "encLevel"
  bool android_multi_threads = false;  // "aosMt"
  uint32_t android_power_mode = 0;  // "aosPower"
  bool check_sim = true;  // "checkSim"

  // AV1 in use in any direction: decoding, camera or screen encoding.
  bool IsInUse() const { return enable_decode || enable_camera_encode || enable_screen_encode; }
  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const Av1Config&) const = default;
};

struct Av1DebugConfig {
  int32_t pomelo_log_level = 3;  // "pomelo"
  bool force_enable_encode = false;  // "forceEncode"
  bool force_enable_decode = false;  // "forceDecode"
  bool enable_adjust_qindex = false;
  int32_t min_camera_qindex = -1;
  int32_t max_camera_qindex = -1;
  int32_t min_screen_qindex = -1;
  int32_t max_screen_qindex = -1;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const Av1DebugConfig&) const = default;
};

struct Open264DebugConfig {
  bool is_enable = false;  // "enable"
  int32_t log_level = 0;  // "logLevel"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const Open264DebugConfig&) const = default;
};

struct ScreenShareConfig {
  bool apply_new = true;  // "applyNew"
  bool use_new_capture_api = true;  // "useNewCaptureAPI"
  int32_t max_qp = 34;  // "maxQP"
  int32_t min_qp = 22;  // "minQP"
  bool use_capture_dropper = true;  // "useDropper"
  int32_t min_encode_fps = 8;  // "minEncFps"
  bool fuzzy_non_builtin_device = true;  // "fuzzyNB"
  int32_t high_qp_threshold = 32;  // "highQPth"
  int32_t low_qp_threshold = 27;  // "lowQPth"
  int32_t fhd_max_bitrate = 2500;  // "fhdMaxBr"
  int32_t fhd_min_bitrate = 1300;  // "fhdMinBr"
  int32_t keyframe_response_interval = 1000;  // "keyRspIntv"
  int32_t capture_cpu_overuse_pxlive = 0;  // "pxliveCpuOveruse"
  int32_t capture_cpu_overuse_sys = 0;  // "sysCpuOveruse"
  int32_t capture_time_overuse = 0;  // "capTimeOveruse"
  bool enable_scc_scene_detect = false;  // "enableSccSceneDetect"
  bool always_compose_cursor = true;  // "alwaysComposeCursor"
  bool mac_enable_sck_api_ARM = true;  // "macEnableSckAPI_ARM"
  bool mac_enable_sck_api_x86 = false;  // "macEnableSckAPI_X86"
  bool enable_zan_capturer = true;  // "enableZanCapturer"
  bool prevent_disable_zan_for_win11 = false;  // "preventDisableZanWin11"
  bool win_force_wgc_zan_capture = false;  // "winForceWgcZanCap"
  int32_t win_zan_capture_mode = 0;  // "winZanCapMode"
  bool win_screen_dxgi_check_win8 = true;  // "winScreenDxgiForceWin8"
  bool enable_black_frame_check = true;  // "enableBlackFrameCheck"
  bool black_frame_debug = false;  // "blackFrameDebug"
  int32_t max_continuous_black_frame_skip = 1;  // "maxBlackFrameSkip"
  bool win_enable_zan_for_2nd_screen = false;  // "winZanFor2ndScreen"
  bool win_enable_zan_for_window_share = false;  // "winZanForWindowShare"
  bool win_enable_cut_border = true;  // "winCutBorder"
  bool enable_no_filter_zan_capturer = false;  // "noFilterZanCap"
  bool mac_enable_zan_for_window_share = false;  // "macZanForWindowShare"
  bool mac_enable_sck_window_capturer_ARM = true;  // "macEnableSckWindowCap_ARM"
  bool mac_enable_sck_window_capturer_x86 = false;  // "macEnableSckWindowCap_X86"
  int32_t auto_capture_fps_mode = 0;  // "autoCaptureFpsMode"
  int32_t auto_adapt_capture_fps_min_fps = 1;  // "autoAdaptCaptureFpsMinFps"
  int32_t auto_fps_capture_fps_min_limit = 5;  // "autoFpsCaptureFpsMinLimit"
  bool auto_fps_using_scc_detection = true;  // "sccBasedAutoFps"
  bool auto_fps_using_motion_score_based_fps = true;  // "motionScoreAsFps"
  bool auto_fps_keyboard_mouse_event = false;  // "autoFpsKeyboardMouseEvent"
  bool auto_fps_mouse_move_event = false;  // "autoFpsMouseMoveEvent"
  int32_t auto_fps_check_threshold = 3;  // "autoFpsCheckThreshold"
  bool auto_fps_enable_scc = false;  // "autoFpsEnableScc"
  bool auto_fps_enable_capturer_auto_callback = false;  // "autoFpsEnableCapturerAutoCallback"
  bool autofps_delay_opt = false;  // "autoFpsDelayOpt"
  bool webrtc_window_cap_before_annotation = false;  // "webrtcWindowCapBeforeAnnotation"
  bool webrtc_disable_dxgi = false;  // "disableDxgi"
  bool enable_sck_wrapper = false;  // "enableSckWrapper"
  bool force_zan_for_screen = false;  // "forceZanForScreen"
  bool dxgi_cursor = true;  // "dxgiCursor"
  bool dxgi_res_check1 = true;  // "dxgiResCheck1"
  int32_t high_qp_threshold_av1 = 200;  // "highQPthAv1"
  int32_t low_qp_threshold_av1 = 120;  // "lowQPthAv1"
  bool fix_dxgi_cursor = true;  // "fixDxgiCursor"
  bool fix_cursor_pos = false;  // "fixCursorPos"
  bool enable_win10_change_dpi_awareness = false;  // "enableWin10ChangeDpiAwareness"
  bool fix_focus = true;  // "fixFocus"
  bool enable_win11_change_dpi_awareness = false;  // "enableWin11ChangeDpiAwareness"
  bool use_cached_frame_as_keyframe = false;  // "cacheFrameForKey"
  bool auto_disable_filter_window = false;  // "autoDisableWindowFilter"
  bool flowed_sep_qp_threshold = false;  // "fldSepQPth"
  int32_t high_qp_threshold_flowed = 35;  // "highQPthFld"
  int32_t low_qp_threshold_flowed = 27;  // "lowQPthFld"
  bool screenshare_log = false;  // "screenshareLog"
  bool log_jitterbuffer_delay = false;  // "logJitterbufferDelay"
  bool screenshare_delay_opt_send = false;  // "screenshareDelayOptSnd"
  bool screenshare_delay_opt_receive = false;  // "screenshareDelayOptRec"
  int32_t screen_playout_min_ms = 0;  // "screenPlayoutMinMs"
  int32_t screen_playout_max_ms = 10;  // "screenPlayoutMaxMs"
  int32_t video_playout_min_ms = 0;  // "videoPlayoutMinMs"
  int32_t video_playout_max_ms = 1000;  // "videoPlayoutMaxMs"
  uint32_t frame_size_sample_period_ms = 1500;  // "frameSizeSamplePeriodMs"
  uint32_t frame_size_max_jitter_ms = 30;  // "frameSizeMaxJitterMs"
  uint32_t video_max_jitter_delay = 1000;  // "videoMaxJitterDelay"
  float frame_size_sample_percent = 0.8f;  // "frameSizeSamplePercent"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ScreenShareConfig&) const = default;
};

struct ScreenShareTrialConfig {
  bool win_annotation_single_window_check = true;  // "winAnnotationSingleWindowCheck"
  bool enable_update_framerate = true;  // "enableUpdateFps"
  int32_t win_dxgi_timeout_time = 500;  // "winDxgiTimeoutTime"
  bool dxgi_temp_error_no_fallback = false;  // "dxgiTempErrorNoFallback"
  bool win_donnot_disable_aero = true;  // "winNotDisableAero"
  bool use_new_routine_thread_api = true;  // "useNewRoutineTHreadApi"
  bool keep_screen_aspect = false;  // "keepScreenAspect"
  bool fix_mac_resolution_change_crash = true;  // "fixMacResolutionChangeCrash"
  bool enable_update_fps_from_qos = true;  // "enableUpdateFpsFromQos"
  bool fixbug202410 = true;
  std::string mac_sck_x86_ver;  // "sckX86Ver"
  bool mac_sck_new_getshareable_api = true;  // "sckNewGetShareableApi"
  bool report_first_frame_info = true;  // "reportFirstFrameInfo"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ScreenShareTrialConfig&) const = default;
};

struct ScreenUpdateConfig {
  bool enable_v2 = false;  // "enableV2"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ScreenUpdateConfig&) const = default;
};

struct AutoFlowedScreenConfig {
  bool auto_flowed_screen = false;  // "autoFlowedScreen"
  bool enable_scc_detect_log = false;  // "enableSccDetectLog"
  int32_t max_score = 10;  // "maxScore"
  int32_t min_score = -7;  // "minScore"
  int32_t static_points_threshold = 1;  // "staticPointsThreshold"
  int32_t dynamic_points_threshold = 0;  // "dynamicPointsThreshold"
  bool enable_jump = true;  // "enableJump"
  int32_t sensitivity_downgrad_mode = 2;  // "sensDownMode"
  bool stability_enhance = false;  // "stabilityEnhance"
  bool switch_weakflow_external = false;  // "switchExternal"
  bool scc_on_encode_stage = false;  // "sccOnEncode"
  bool enable_bugfix0512 = false;  // "enableBugfix0512"
  bool enable_bugfix0708 = true;  // "enableBugfix0708"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AutoFlowedScreenConfig&) const = default;
};

struct VideoFecConfig {
  int32_t method = 0;
  bool encodeFec = true;  // "encode"
  bool protectAll = true;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoFecConfig&) const = default;
};

struct VideoFecConfigV2 {
  bool enable_fec = false;  // "enableFec"
  int32_t fec_type = 1;  // "fecType"
  int32_t min_payload_length = 200;  // "minPayloadLength"
  bool support_screencast = false;  // "supportScreencast"
  bool disable_nack = false;  // "disableNack"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoFecConfigV2&) const = default;
};

struct VideoSimExpConfig {
  bool merge_layer_when_resolution_close = true;  // "merge1"
  bool report_simulcast_encoder_stats = true;  // "reportEncStats"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoSimExpConfig&) const = default;
};

struct CpuOveruseConfig {
  double min_encoder_queue_drop_ratio = 0.1;  // "minEncoderQueueDrop"
  double max_encoder_queue_drop_ratio = 0.6;  // "maxEncoderQueueDrop"
  int32_t high_encode_usage_threshold_percent = 80;  // "highEncodeUsagePercent"
  int32_t low_encode_usage_threshold_percent = 20;  // "lowEncodeUsagePercent"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const CpuOveruseConfig&) const = default;
};

struct DynPerformanceConfig {
  bool enable_encode_duration = false;  // "enableEncDuration"
  int32_t high_encode_duration_ms = 100;  // "highEncDurationMs"
  int32_t low_encode_duration_ms = 20;  // "lowEncDurationMs"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const DynPerformanceConfig&) const = default;
};

struct CameraCapturerConfig {
  bool proxy_v4 = false;  // "proxyV4"
  bool use_ds2 = true;  // "useDS2"
  bool use_mf = true;  // "useMF"
  int32_t init_width = 640;  // "initW"
  int32_t init_height = 480;  // "initH"
  bool retry_format = false;  // "retryFormat"
  bool opt_v1 = true;  // "optV1"
  int32_t skip_first_n = 0;  // "skipFirstN"
  bool use_camera2 = false;  // "useCamera2"
  bool kvo_suspend1 = false;  // "kvoSuspend1"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const CameraCapturerConfig&) const = default;
};

struct VideoCapturerConfig {
  bool use_frame_queue = true;  // "useFrameQueue"
  int32_t capture_interval = 20;  // "captureInterval"
  bool use_wrapper = true;  // "useWrapper"
  bool frame_dropper_log = false;  // "frameDropperLog"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoCapturerConfig&) const = default;
};

struct VideoDeviceConfig {
  bool use_device_thread = false;  // "useDeviceThread"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoDeviceConfig&) const = default;
};

struct VideoPipelineConfig {
  int32_t render_buffer_queue_time_ms = 2000;  // "renderBufferQueueTimeMs"
  bool cache_last_frame_v4 = false;
  bool support_full_range = false;  // "supportFullRange"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoPipelineConfig&) const = default;
};

struct BweConfig {
  bool loss_tracker_enabled = true;  // "lossTrackerEnabled"
  int32_t loss_tracker_max_window = 1000;  // "lossTrackerMaxWindow"
  int32_t loss_tracker_min_packets = 20;  // "lossTrackerMinPackets"
  int32_t loss_tracker_min_pairs = 16;  // "lossTrackerMinPairs"
  int32_t downlink_video_nack_max_retries = 60;  // "downlinkVideoNackMaxRetries"
  int32_t downlink_video_wait_for_frame_ms = 10000;  // "downlinkVideoWaitForFrameMs"
  bool adaptive_video_jbm_enabled = true;  // "adaptiveVideoJbmEnabledV2"
  double confidence_coeff = 0.9700000286102295;  // "confidenceCoeff"
  double nack_rtt_gain = 0.5;  // "nackRttGain"
  double interval_gain = 1.100000023841858;  // "intervalGain"
  double jitter_smooth = 0.15000000596046448;  // "jitterSmooth"
  int32_t nack_rtt_max_history = 20;  // "nackRttMaxHistory"
  int32_t interframe_max_history = 150;  // "interframeMaxHistory"
  bool reduced_jitter_delay = false;  // "reducedJitterDelay"
  int32_t gop_seq_max_history = 600;  // "gopSeqMaxHistory"
  int32_t qp_check_period = 5;  // "QpCheckPeriod"
  int32_t start_bitrate_kbps = 600;  // "startBitrate"
  bool skip_frame_dropper_in_case = false;  // "skipFrameDropperInCase"
  double leaky_bucket_threshold = 5.0;  // "leakyBucketThreshold"
  double leaky_bucket_base_alpha = 0.8999999761581421;  // "leakyBucketBaseAlpha"
  double leaky_bucket_special_alpha = 0.949999988079071;  // "leakyBucketSpecialAlpha"
  int32_t packet_buffer_max_size = 2048;  // "packetBufferMaxSize"
  int32_t max_frames_buffered = 600;  // "maxFramesBuffered"
  int32_t max_accept_queue_ms = 350;  // "maxAcceptQueueMs"
  int32_t pushback_window_min_bps = 50000;  // "pushbackWindowMinBps"
  int32_t max_jitter_delay = 1000;  // "maxJitterDelay"
  int32_t rott_ratio = 300;  // "rottRatio"
  bool enable_droprate_scaling = false;  // "dropRateScaling"
  bool opt_packet_jitter = false;  // "optPacketJitter"
  int32_t innerframe_max_history = 100;  // "innerframeMaxHistory"
  int32_t trendline_history_size = 20;  // "trendlineHistorySize"
  int32_t trendline_max_window_ms = 3000;  // "trendlineMaxWindowMs"
  int32_t ack_estimator_window_ms = 250;  // "ackEstimatorWindowMs"
  int32_t resend_rtt_max_ms = 800;  // "resendRttMaxMs"
  bool disable_alr_probing = false;  // "disableAlrProbing"
  bool disable_simulcast_probing = false;  // "disableSimulcastProbing"
  bool disable_padding = false;  // "disablePadding"
  bool limited_screencast = false;  // "limitedScreencast"
  int32_t min_screencast_bitrate_bps = 300000;  // "minScreenBps"
  int32_t min_max_screencast_bitrate_bps = 400000;  // "minMaxScreenBps"
  bool lossbase_ack_limited = true;  // "acklimited"
  bool opt_pushback_windows = true;  // "optPbWin"
  bool disable_paced_send = false;  // "disablePacedSend"
  bool disable_cwnd_push = false;  // "disableCwndPush"
  bool enable_p2p_proj_bps_config = false;  // "enableP2pProjBpsConfig"
  bool jdm_fec_delay_enabled = false;  // "adaptiveVideoFecJdmEnabled"
  double jdm_fec_delay_gain = 1.0;  // "adaptiveVideoFecJdmGain"
  bool enable_72_based_controller = false;  // "enable72BasedControl"
  double camera_padding_ratio = 0.0;  // "cameraPaddingRatio"
  int32_t camera_padding_max = 0;  // "cameraPaddingMax"
  double screen_padding_ratio = 0.0;  // "screenPaddingRatio"
  int32_t screen_padding_max = 0;  // "screenPaddingMax"
  bool twcc_feedback_only = false;  // "twccFeedbackOnly"
  bool allow_burst_recv = true;  // "allowBurstRecv"
  bool opt_video_jbm_max_frame_size = false;  // "optVideoJbmMaxFrameSize"
  int32_t max_frame_size_std_outlier = 15;  // "maxFrameSizeStdOutlier"
  int32_t start_bandwidth_bps = 0;  // "startBwBps"
  int32_t min_bandwidth_bps = 0;  // "minBwBps"
  int32_t max_bandwidth_bps = 0;  // "maxBwBps"
  bool skip_low_probing_send_rate = false;  // "skipLowProbingSendBitrate"
  double max_probe_bitrate_threshold = 0.0;  // "maxProbeBitrateThreshold"
  int32_t min_update_period_ms = 30000;  // "minUpdatePeriod"
  int32_t camera_max_queue_length_ms = 0;  // "cameraMaxQueueLengthMs"
  int32_t screen_max_queue_length_ms = 0;  // "screenMaxQueueLengthMs"
  double camera_pacing_factor = 0.0;  // "cameraPacingFactor"
  double screen_pacing_factor = 0.0;  // "screenPacingFactor"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const BweConfig&) const = default;
};

struct BweTrialConfig {
  bool ignore_same_network_description = true;  // "ignoreSameNetwork"
  bool up_network_weak_report = false;  // "upWeakReport"
  bool continue_report = false;  // "continueReport"
  int32_t state_check_period = 10;  // "stateCheckPeriod"
  double screen_check_ratio = 0.5;  // "screenCheckRatio"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const BweTrialConfig&) const = default;
};

struct BbrConfig {
  bool enable = false;
  bool debug_logs = false;  // "debugLogs"
  bool enable_degrade = true;  // "enableDegrade"
  double encoder_rate_gain = 0.95;  // "encRateGain"
  double loss_encoder_rate_gain = 1.0;  // "lossEncRateGain"
  double congestion_encoder_rate_gain = 1.0;  // "congestionEncRateGain"
  int32_t strategy = 127;
  int32_t inherent_loss_dectect_ms = 3000;  // "inherentLossDetectMs"
  double min_pacing_gain_offset = 0.1;  // "minPacingGainOffset"
  double max_pacing_gain_offset = 0.25;  // "maxPacingGainOffset"
  int32_t degrade_strategy = 7;  // "degradeStrategy"
  int32_t exit_startup_rtt_ms = 1000;  // "exitStartupRttMs"
  int32_t congestion_detect_level = 2;  // "congestionDetectLevel"
  bool fec_separation = false;  // "fecSeparation"
  bool enable_bbr_webrtc = false;
  bool fix_pacing_factor = false;  // "fixPacingFactor"
  bool target_rate_as_bandwidth = true;  // "targetRateAsBw"
  int32_t downlink_delay_window_ms = 3000;  // "downlinkWindow"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const BbrConfig&) const = default;
};

struct BweConfigP2 {
  bool correlation_based_loss_track = false;  // "correlationTrack"
  int32_t delay_based_max_increase_bps = 0;  // "delayMaxInc"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const BweConfigP2&) const = default;
};

struct PacingConfig {
  bool history = false;  // "history"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const PacingConfig&) const = default;
};

struct AudioTransportConfig {
  bool dtx = true;
  bool bwe = false;  // "bweV2"
  bool red = false;
  bool red_nack = false;  // "redNack"
  bool neteq_adjust = false;  // "adjust"
  int32_t max_ana_bitrate = 64000;  // "maxAnaBitrate"
  int32_t neteq_buffer_size = 300;  // "neteqBufferSize"
  int32_t min_red_depth = 2;  // "minRedDepth"
  int32_t max_red_depth = 15;  // "maxRedDepth"
  double best_match_rate = 0.9950000047683716;  // "bestMatchRate"
  int32_t nack_stop_rtt = 200;  // "nackStopRtt"
  int32_t peak_factor = 100;  // "peakFactor"
  int32_t iat_factor = 32745;  // "iatFractor"
  int32_t frozen_interval = 200;  // "frozenInterval"
  int32_t nack_threshold = 2;  // "nackThreshold"
  bool drop_pre_received_packets = true;  // "dropPreReceivedPackets"
  int32_t min_fec_number = 1;  // "minFecNumber"
  int32_t lossy_fec_number = 4;  // "lossyFecNumber"
  int32_t nack_ratio = 10;  // "nackRatio"
  bool pre_send_nack = false;  // "preSendNack"
  int32_t pre_send_bitrate_kbps = 6;  // "preSendBitrateKbps"
  float fec_smooth = 0.85f;  // "fecSmooth"
  bool red_check = true;  // "redCheck"
  bool music_mode = false;  // "musicMode"
  int32_t music_red_num = 1;  // "musicRedNum"
  int32_t music_bitrate_kbps = 64;  // "musicBrKbps"
  bool csrc_enable = false;  // "csrcEnable"
  bool round_trip_rtt_enable = false;  // "roundRTTEnable"
  int32_t delay_peak_level = 100;  // "peakLevel"
  bool neteq_packet_length_fix_enable = true;  // "neteqFixEnable"
  int32_t min_bitrate_kbps = 24;  // "minBitrateKbps"
  bool ack_enable = false;  // "ackEnable"
  int32_t nack_list_max_size = 20;  // "nlmSize"
  int32_t ack_period_ms = 300;  // "ackPeriod"
  bool enable_opus_inband_fec = true;  // "inbandFec"
  bool enable_opus_extend_inband_fec = true;  // "extendInbandFec"
  int32_t rtt_limit_ratio = 15;  // "rttLimitRatio"
  int32_t auto_nack_interval_min_ms = 200;  // "autoNackMin"
  int32_t auto_nack_interval_max_ms = 1000;  // "autoNackMax"
  bool enable_red_count = false;  // "redCount"
  bool enable_new_red_turning_logic = false;  // "newRedLogic"
  bool enable_new_red_nack_logic = false;  // "newRedNackLogic"
  bool enable_new_target_level_logic = false;  // "newTLLogic"
  int32_t max_extra_target_level = 75;  // "extraTLmax"
  bool accelerate_neteq = false;  // "acNeteq"
  bool enable_rtx = false;  // "rtx"
  bool enable_rr_lossrate_based_red = true;  // "errLRed"
  bool ext_loss_rate = false;  // "extLossRate"
  bool enable_neteq_waiting = false;  // "eneteqW"
  bool enable_nack = false;  // "nack"
  bool enable_neteq_buffer_level_fix = true;  // "neteqBufferFix"
  bool enable_neteq_target_level_fix = true;  // "neteqTargetLevelFix"
  bool send_side_bwe = false;  // "sendSideBwe"
  int32_t bwe_nack_max_rtt = 80;  // "bweNackMaxRtt"
  bool enhance_red_offset = true;  // "enhanceRedOffset"
  bool enable_neteq_padding_lossrate_fix = true;  // "neteqPaddingLossrateFix"
  bool enhance_red_bitrate = true;  // "enhanceRedBitrate"
  bool enable_alr_bitrate = true;  // "alrBitrateEnable"
  bool bind_fec_and_nack = false;  // "bindFecNack"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioTransportConfig&) const = default;
};

struct StatsConfig {
  int32_t stats_interval_ms = 20000;  // "statsIntervalMs"
  int32_t upload_interval_ms = 24000;  // "uploadIntervalMs"
  int32_t level = 2;
  int32_t inner_stats_interval_ms = 2000;  // "innerStatsIntervalMs"
  int32_t uplink_network_callback_count = 5;  // "uplinkNetworkCallbackCount"
  bool ice_stats = false;  // "iceStats"
  int32_t stats_data_process_interval_ms = 5000;  // "statsProcessIntervalMs"
  bool emodel_enable = false;  // "emodelEnable"
  int32_t ignore_stats_for_time_ms = 60000;  // "ignoreStatsForTimeMs"
  int32_t ignore_stats_if_consume_cost_ms = 2000;  // "ignoreStatesIfConsumCostMs"
  int32_t quality_monitor_stats_interval_ms = 2000;  // "qualityMonitorIntervalMs"
  int32_t metric_upload_duration_ms = 0;  // "metricUploadDuration"
  bool metric_upload_fix_enable = false;  // "metricUploadFixEnable"
  bool enable_audio_recv_jitter_stats = true;  // "enableAudioRecvJitterStats"
  bool audio_bwe_stats = true;  // "audioBweStats"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const StatsConfig&) const = default;
};

struct StatsTrialConfig {
  bool audio_fec_stats = true;  // "audioFecStats"
  bool enable_recv_transport_lossrate_stats = true;  // "enableRecvTransportLrStats"
  bool enable_p2p_stats_remote_uid = true;  // "enableP2pStatsUid"
  bool fix_video_upload_quality_metric = true;  // "fixVideoUploadQm"
  bool enable_audio_recv_jitter_quality_monitor = true;  // "enableAudioJitter"
  bool fix_quality_monitor_signal_level = false;  // "fixQmSignalLevel"
  bool enable_media_downlink_qm_lr = false;  // "enableMediaDownqmlr"
  bool enable_jitter_fix_59605171 = false;  // "Fix59605171"
  bool fix_neteq_continue_cng = false;  // "fneqCng"
  bool fix_neteq_continue_cng_v2 = false;  // "fneqCngv2"
  bool fix_network_stats_59297025 = false;  // "fixNS59297025"
  bool enable_smooth_level_stats_v2 = false;  // "enSmoothLevelV2"
  uint32_t poor_smooth_level_frozen_time_ms = 340;  // "poorSlFfms"
  uint32_t poor_smooth_level_active_accelerate = 60;  // "poorSlAa"
  uint32_t poor_smooth_level_max_continue_loss = 22;  // "poorSlMcl"
  uint32_t poor_smooth_level_max_continue_active_plc = 18;  // "poorSlMcap"
  uint32_t poor_smooth_level_continue_active_plc_count = 3;  // "poorSlCapc"
  bool event_overflow = false;  // "eventOverflow"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const StatsTrialConfig&) const = default;
};

struct StatsOptConfig {
  bool opt_stats_lock = true;  // "optStatsLock"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const StatsOptConfig&) const = default;
};

struct ConnectionConfig {
  int32_t regather_on_failed_networks_init_interval = 4000;  // "regather.interval"
  int32_t regather_on_failed_networks_quick_detect_min_interval = 4000;  // "regather.intervalMin"
  int32_t regather_on_failed_networks_quick_detect_max_interval = 32000;  // "regather.intervalMax"
  int32_t regather_on_failed_networks_times = 3;  // "regather.retryTimes"
  int32_t regather_on_failed_networks_p2p_init_interval = 4000;  // "regather.p2p"
  int32_t regather_on_all_networks_times = 9;  // "regather.allTimes"
  bool performance_orient_mode = false;  // "flags bit 0"
  bool prune_connection = false;  // "flags bit 1"
  bool aggressive_performance_orient_mode = false;  // "flags bit 5"
  bool force_ipv4_and_ipv6_any = false;  // "flags bit 7"
  bool continue_phase_allocate_when_stop_portallocator = false;  // "flags bit 8"
  bool disable_tcp_phase = false;  // "flags bit 15"
  bool allow_tcp_listen = false;  // "flags bit 16"
  bool prune_non_relay_relay_connection = false;  // "flags1 bit 2"
  bool enable_noninterference_connection = false;  // "flags1 bit 3"
  bool enable_mobility = false;  // "flags1 bit 13"
  bool prefer_ipv6 = false;  // "v6Flags bit 1"
  bool support_spec_relay_address_family = false;  // "v6Flags bit 2"
  bool spec_ipv6_relay_address_family = false;  // "v6Flags bit 3"
  bool enable_ipv6 = false;  // "v6Flags bit 4"
  bool force_enable_ipv6 = false;  // "v6Flags bit 5"
  int32_t max_ipv4_networks = 3;  // "parameters[0]"
  int32_t strong_selected_connection_ping_interval = 500;  // "parameters[6]"
  int32_t weak_selected_connection_ping_interval = 250;  // "parameters[7]"
  int32_t forget_after_ms = 30000;  // "parameters[9]"
  int32_t min_availiable_wifi_rssi = -67;  // "parameters[10]"
  double ice_performance_rr_switch_damper = 0.3;  // "icedamper_rr"
  double ice_performance_rtt_switch_damper = 0.5;  // "icedamper_rtt"
  int32_t stun_ping_peroid = 500;  // "parameters1[7]"
  int32_t short_forget_after_ms = 10000;  // "parameters1[8]"
  int32_t update_media_gray_switch_after_ms = 2000;  // "parameters1[9]"
  bool perfer_relay = true;  // "perferRelay"
  bool force_dual_channel_switch = false;  // "forceDualChannelSwitch"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ConnectionConfig&) const = default;
};

struct ConnectionTrialConfig {
  bool disable_spec_ios_network = false;  // "iosspecdis"
  bool dual_channel_nomination = true;  // "dualChannelNomination"
  bool enable_dscp = true;  // "dscp"
  int32_t networks_update_interval_ms = 5000;  // "netmnt_interval"
  bool optimize_regather_on_all_networks_times = true;  // "optimize_regather_times"
  int32_t regather_on_all_networks_times = 10;  // "regather_times"
  bool force_passive_role = true;  // "passiverole"
  bool use_ipv4_when_no_prefer_ipv6 = true;  // "v6opt"
  bool disable_win_netmonitor = false;  // "nowinmonitor"
  bool enable_ice_server_failover = true;  // "turnfailover"
  bool enable_port_limit = true;  // "portlimit"
  int32_t max_port = 50000;  // "maxport"
  int32_t min_port = 40000;  // "minport"
  bool p2p_mediaready_opt = false;  // "p2pmediaready"
  int32_t relay_filter = 7;  // "relayfilter"
  bool disable_linklocal_network = true;  // "linklocalopt"
  bool disable_android_network_bind = false;  // "androidbindopt"
  bool enable_turn_address_when_select = false;  // "turnip"
  bool mac_network_monitor_opt = false;  // "macnetopt"
  bool p2p_signaling_resend_opt = false;  // "p2psigopt"
  bool enable_query_netstate = false;  // "querystate"
  bool enable_signal_proto_stat = false;  // "signalproto"
  bool enable_all_relay = false;  // "allRelay"
  bool enable_dummy_connection = false;  // "dummyConn"
  bool log_dtls_record_info = true;  // "dtlsInfo"
  bool disable_unknown_network = false;  // "noUnknownNetwork"
  bool report_dtls_started = false;  // "dtlsStarted"
  bool optimize_check_connected = false;  // "optCheckConnected"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ConnectionTrialConfig&) const = default;
};

struct SocketConfig {
  bool enable_send_buff_size = false;  // "enableSendBuffSize"
  bool enable_recv_buff_size = false;  // "enableRecvBuffSize"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SocketConfig&) const = default;
};

struct RecorderConfig {
  int32_t fps = 20;
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t bitrate = 3000;
  bool enable_dynamic_video_fps = false;  // "enableDynamicVideoFps"
  bool disable_inner_sink = true;  // "disableInnerSink"
  bool use_fragmented_mp4 = true;  // "useFragmentedMp4"
  int32_t frag_duration_us = 5000000;  // "fragDurationUs"
  bool audio_data_running_optimize = true;  // "audioDataRunningOpt"
  int32_t key_frame_interval_ms = 10000;  // "keyFrameIntervalMs"
  int32_t fixed_scale_v1 = 0;  // "fixedScaleV1"
  int32_t profile = 0;
  bool use_x264 = false;  // "x264"
  int32_t crf = 28;
  int32_t vbv_rate = 3000;  // "vbv"
  bool opt_local_recorder = false;  // "optLocalRecorder"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const RecorderConfig&) const = default;
};

struct MacAudioConfig {
  bool enable_audio_unit = false;  // "audioUnitOn"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const MacAudioConfig&) const = default;
};

struct AudioiOSConfig {
  bool hardware_aec = true;  // "hardwareAec"
  bool agc_enable = false;  // "agcEnable"
  bool agc_config_enable = false;  // "agcConfigEnable"
  bool agc_limiter = true;  // "agcLimiter"
  int32_t agc_target = 3;  // "agcTarget"
  int32_t agc_gain = 9;  // "agcGain"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioiOSConfig&) const = default;
};

struct AudioOhosStreamConfig {
  int32_t sample_rate = 48000;
  int32_t channels = 1;
  int32_t frames_per_buffer = 240;
  int32_t sample_format = 1;
  int32_t latency_mode = 0;
  int32_t record_source_type = 7;
  int32_t play_usage = 2;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioOhosStreamConfig&) const = default;
};

struct AudioOhosConfig {
  AudioOhosStreamConfig record;
  AudioOhosStreamConfig playout;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioOhosConfig&) const = default;
};

struct AudioOhosBugfixConfig {
  bool enable_interrupt_bugfix = false;  // "bugfixInterrupt"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioOhosBugfixConfig&) const = default;
};

struct AgcConfig {
  bool enable = true;
  int32_t gain = 9;
  int32_t target = 6;
  int32_t manager_max_gain = 18;  // "mgG"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AgcConfig&) const = default;
};

struct AgcConfig2 {
  bool fix = false;
  bool cuv = false;
  int32_t t1 = -18;
  int32_t t2 = -24;
  int32_t r1 = 2;
  int32_t r2 = 4;
  int32_t min = 2;
  int32_t thr = 30;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AgcConfig2&) const = default;
};

struct AudioDumpConfig {
  bool audio_send_dump = false;  // "asdump"
  bool audio_recv_dump = false;  // "ardump"
  bool audio_neteq_debug = false;  // "andebug"
  bool audio_neteq_dump = false;  // "andump"
  bool audio_device_dump = false;  // "addump"
  bool audio_preg_dump = false;  // "pgdump"
  bool audio_nnvad_dump = false;  // "vaddump"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioDumpConfig&) const = default;
};

struct AudioLogicRefineConfig {
  bool audio_options_refine = false;  // "aOpRef"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioLogicRefineConfig&) const = default;
};

struct AudioPreGainConfig {
  bool pre_gain = false;  // "preGain"
  bool read_if = false;  // "readIf"
  bool nn_vad = false;  // "nnVad"
  int32_t snr_db = 15;  // "snrDb"
  int32_t vlt = 200;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioPreGainConfig&) const = default;
};

struct AudioVelaMosConfig {
  bool enable_velamos = false;  // "velaMos"
  int32_t bad_mos_thrs = 180;  // "badMosTh"
  int32_t bad_ratio_thrs = 10;  // "badRaTh"
  int32_t inter_ratio_thrs = 45;  // "inRaTh"
  int32_t inter_ratio_thrs_re = 15;  // "inRaThR"

  void FromJsonValue(const Json::Value& value);    // "audioVelaMosConfig" defaults
  void FromJsonValueV2(const Json::Value& value);  // "audioVelaMosConfigV2" defaults
  std::string ToString() const;
  bool operator==(const AudioVelaMosConfig&) const = default;
};

struct OptArcrtcPathConfig {
  bool opt_arcrtc_path = false;  // "optArcrtcPath"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const OptArcrtcPathConfig&) const = default;
};

struct AudioCbLogRefConfig {
  bool cbl_ref = false;  // "cblRef"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioCbLogRefConfig&) const = default;
};

struct AudioSpkCapConfig {
  bool extra_channels_num_disable = false;  // "exChDis"
  bool dt_transparent = false;  // "dt"
  int32_t capture_delay_ms = 40;  // "delay"
  int32_t allowed_excess_render_blocks = 10;  // "exBls"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioSpkCapConfig&) const = default;
};

struct OpusConfig {
  bool is_enable = true;  // "enable"
  int32_t amplitude = 1;  // "amp"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const OpusConfig&) const = default;
};

struct AudioVolumeConfig {
  int32_t remote_audio_vol_indication_interval_ms = 500;  // "remoteAudioVolIndicationIntervalMs"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioVolumeConfig&) const = default;
};

struct VpConfig {
  int32_t win_thre = 100;  // "win"
  int32_t reserve_thre = 500;  // "resv"
  int32_t ratio_thre = 50;  // "rat"
  int32_t energy_thre = -40;  // "egy"
  int32_t short_mean_thre = -50;  // "sm"
  int32_t short_long_ratio_thre = 5;  // "slr"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VpConfig&) const = default;
};

struct NetworkMonitorConfig {
  bool bad_lossrate_enable = true;  // "badLossrateEnable"
  uint32_t alarm_threshold = 10;  // "alarmThreshold"
  uint32_t alarm_window = 20;  // "alarmWindow"
  uint32_t nack_threshold = 30;  // "nackThreshold"
  uint32_t neteq_threshold = 50;  // "neteqThreshold"
  uint32_t ice_broken_notify_delay_second = 10;  // "iceBrokenNotifyDelay"
  uint32_t neteq_threshold_max = 80;  // "neteqThresholdMax"
  uint32_t ice_lossrate_threshold = 20;  // "iceLossrateThreshold"
  uint32_t ice_lossrate_threshold_max = 80;  // "iceLossrateThresholdMax"
  uint32_t frozen_warning_threshold = 1500;  // "frozenWarningThreshold"
  bool enable_notify_request_to_pause_uplink_tcp = true;  // "enableNotifyRequestToPauseUplinkTcp"
  uint32_t pause_uplink_tcp_max_bitrate = 200000;  // "pauseUplinkTcpMaxBitrate"
  uint32_t resume_uplink_tcp_min_bitrate = 500000;  // "resumeUplinkTcpMinBitrate"
  uint32_t pause_uplink_tcp_min_ms = 10000;  // "pauseUplinkTcpMinMS"
  uint32_t resume_uplink_tcp_min_ms = 30000;  // "resumeUplinkTcpMinMS"
  uint32_t uplink_tcp_base_bitrate = 25000;  // "uplinkTcpBaseBitrate"
  bool enable_notify_request_to_pause_downlink_tcp = true;  // "enableNotifyRequestToPauseDownlinkTcp"
  uint32_t pause_downlink_tcp_max_bitrate = 200000;  // "pauseDownlinkTcpMaxBitrate"
  uint32_t resume_downlink_tcp_min_bitrate = 200000;  // "resumeDownlinkTcpMinBitrate"
  uint32_t resume_downlink_tcp_min_ms = 30000;  // "resumeDownlinkTcpMinMS"
  bool enable_bad_transport_lossrate = false;  // "enablebadtransportLossrate"
  uint32_t transport_loss_threshold = 50;  // "transportThreshold"
  uint32_t transport_higher_loss_threshold = 60;  // "transportHigherThreshold"
  bool enable_tranpsort_downlink_lossrate = false;  // "enableTransportDownlinkLr"
  bool enable_weak_stream_lossrate = false;  // "enableWeakStreamLossrate"
  uint32_t weak_stream_lossrate_threshold = 40;  // "weakStreamLrThreshold"
  uint32_t weak_stream_lossrate_window = 500;  // "weakStreamLrWindow"
  bool enable_network_quality_opt = false;  // "enableNetworkQualityOpt"
  bool enable_report_network_quality_app = false;  // "enableReportNetworkQualityApp"
  uint32_t report_network_quality_max_participant_num = 2;  // "reportNqMaxParticipantNum"
  uint32_t report_network_quality_min_interval_ms = 10000;  // "reportNqMinIntervalMs"
  uint32_t bwe_rtt_threshold = 1000;  // "bweRttThreshold"
  uint32_t ice_rtt_threshold = 1000;  // "iceRttThreshold"
  uint32_t bwe_uplink_loss_threshold = 50;  // "bweUplinkLossThreshold"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NetworkMonitorConfig&) const = default;
};

struct NetworkMonitorTrialConfig {
  bool p2p_report_peer_network_quality = false;  // "p2pReportPeerNetworkQualiy"
  uint32_t p2p_peer_network_alarm_threshold = 10;  // "p2pPeerAlarmThreshold"
  uint32_t p2p_ping_turn_interval_ms = 500;  // "p2pPingTurnIntervalMs"
  uint32_t p2p_ping_turn_rtt_threshold = 1000;  // "p2pPingTurnRttThreshold"
  uint32_t p2p_ping_turn_lossrate_threshold = 60;  // "p2pPingTurnLrThreshold"
  bool enable_bwe_stats_quality_event = false;  // "enableBweStatsQualityEvent"
  bool enable_callme_network_event = false;  // "enableCallmePoorNetwork"
  uint32_t callme_alarm_threshold = 15;  // "callmeAlarmThreshold"
  bool enable_bwe_network_quality_monitor = false;  // "enableBweNQM"
  bool p2p_fix_66129188 = true;  // "p2pFix66129188"
  int32_t short_forget_after_ms = 6000;  // "shortForgetAfterS"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NetworkMonitorTrialConfig&) const = default;
};

struct RoiConfig {
  std::string manufacturer = "zephs";  // "mfg"
  bool cpu_detect_enable = true;  // "cpuDetect"
  bool velaseg_opencl_win = false;  // "velasegCL"
  bool optimize_video_effect = false;  // "optVideoEffect"
  bool optimize_set_params = false;  // "optSetParams"
  int32_t refine_lumi_loader = 0;  // "refineLumiLoader"
  bool disable_lumi = false;  // "disableLumi"
  bool lumi_debug_log = false;  // "lumiDebugLog"
  double skin_buffing = 1.5;  // "skinBuffing"
  double skin_sharpen = 0.6;  // "skinSharpen"
  double pouch = 1.0;
  double nasolabial_folds = 1.0;  // "nasolabialFolds"
  double local_buffing = 0.0;  // "localBuffing"
  double skin_whitening = 1.5;  // "skinWhitening"
  double skin_resolution = 0.4;  // "skinResolution"
  double bright_eyes = 1.0;  // "brightEyes"
  double whiten_teeth = 1.0;  // "whitenTeeth"
  double skin_whitening_factor = 2.0;  // "whiteningFactor"
  double face_buffing_factor = 2.0;  // "faceBuffingFactor"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const RoiConfig&) const = default;
};

struct VelabeautyConfig {
  bool vela_beauty_enable_v1 = false;
  bool fixcrash_66846260 = true;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VelabeautyConfig&) const = default;
};

struct AudiogroupConfig {
  bool enable = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudiogroupConfig&) const = default;
};

struct VideodenoiseConfig {
  int32_t denoise_type = 0;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideodenoiseConfig&) const = default;
};

struct OptimpreprocessConfig {
  bool enable = true;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const OptimpreprocessConfig&) const = default;
};

struct VideoSR5Config {
  bool enable_video_super_resolution = false;  // "enable"
  int32_t max_input_width = 320;  // "width"
  int32_t max_input_height = 180;  // "height"
  int32_t super_resolution_rate = 2;  // "rate"
  int32_t close_sr_time_limit = 50;  // "closeSRTime"
  int32_t degrade_sr_time_limit = 30;  // "degradeSRTime"
  int32_t cost_time_list_length = 8;  // "listSize"
  int32_t pending_task_max_num = 5;  // "taskNum"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoSR5Config&) const = default;
};

struct ScreenSrConfig {
  bool enable_screen_super_resolution = false;  // "screen_enable"
  int32_t max_screen_input_width = 1920;  // "screen_width"
  int32_t max_screen_input_height = 1080;  // "screen_height"
  int32_t max_screen_pixel = 2400000;  // "screen_pixel"
  int32_t screen_super_resolution_rate = 2;  // "screen_sr_rate"
  int32_t degrade_screen_sr_time_limit = 70;  // "degradeScreenSRTime"
  int32_t screen_upsample_method = 0;  // "screen_up_method"
  int32_t cost_time_list_length = 8;  // "listSize"
  int32_t pending_task_max_num = 5;  // "taskNum"
  int32_t max_screen_queue_frame_count = 8;  // "maxScreenFrameQueue"
  bool degrade = false;
  bool enable_debuglog = false;
  int32_t debuglog_framecount = 3;
  bool loaddet_enable = false;
  int32_t loaddet_frame_n = 30;  // "loaddet_frameN"
  int32_t loaddet_cost_m = 30;  // "loaddet_costM"
  int32_t loaddet_frame_n_long = 120;  // "loaddet_frameN_long"
  float loaddet_alpha = 0.9f;
  float loaddet_alpha_abnormal = 0.15f;
  float loaddet_abnormal_thres = 15.0f;
  float loaddet_highfps_ratio = 0.7f;
  int32_t loaddet_det_freq = 5;
  bool screen_macair = false;
  bool switch_frame_screencast = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ScreenSrConfig&) const = default;
};

struct P2pConfig {
  int32_t makecall_timeout_seconds = 30;  // "makeCallTimeoutSeconds"
  int32_t acceptcall_timeout_seconds = 30;  // "acceptCallTimeoutSeconds"
  int32_t confirmcall_timeout_seconds = 30;  // "confirmCallTimeoutSeconds"
  bool wait_relay_candidate = true;  // "waitRelayCandidate"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const P2pConfig&) const = default;
};

struct P2pStatsConfig {
  bool add_option = true;  // "addOption"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const P2pStatsConfig&) const = default;
};

struct P2pRecordConfig {
  bool enable = false;
  bool enhance_ufrag = false;  // "enhanceUfrag"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const P2pRecordConfig&) const = default;
};

struct AudioPreloadConfig {
  bool ap3_avx2_kill = false;  // "avx2Kill"
  bool sys_ap_bypass = false;  // "sysApBypass"
  bool enc_app_change_check_kill = false;  // "encAppChgChkKill"
  bool vad_for_rtp_extension = false;  // "vadForRtpEx"
  bool apm_shared_stats_update = false;  // "apmShareSU"
  bool opus_stats_update = false;  // "opusStatsUp"
  int32_t low_rms_level_threshold = -35;  // "lowRmsTh"
  int32_t high_rms_level_threshold = -12;  // "highRmsTh"
  int32_t min_vol_level = 50;  // "minVolLevel"
  int32_t max_vol_level = 100;  // "maxVolLevel"
  int32_t speak_share_headroom = 3;  // "spkShareHr"
  int32_t speak_share_low_level = 1;  // "spkShareLowL"
  int32_t speak_share_max_level = 500;  // "spkShareMaxL"
  bool reserve_level_observer_queue = false;  // "reserveLvlQueue"
  bool speak_share_eq_parameters_set = false;  // "shareEqParaSet"
  int32_t speak_share_eq_accelerate_level = 30;  // "shareEqAccLvl"
  int32_t speak_share_eq_preemptive_expand_level = 10;  // "shareEqExpLvl"
  int32_t speak_share_eq_read_low_level = 3;  // "shareEqReadLowLvl"
  bool speak_share_audio_processing_mic = false;  // "shareApMic"
  bool hot_alter_disable = false;  // "hotAlterDisable"
  bool aec3_delay_extend = false;  // "aecDlE"
  int32_t aec3_delay_block = 8;  // "aecDlB"
  int32_t delay_logging = 1;  // "dlLog"
  int32_t delay_agnostic = 3;  // "dlAgn"
  int32_t speex_using = 1;  // "spx"
  int32_t nlp_mode = 4;  // "nlp"
  bool aec4_optimization = true;  // "aec4Opt"

  void FromJsonValue(const Json::Value& value);
  // Server form: only "sysApBypass".
  void FromServerJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioPreloadConfig&) const = default;
};

struct SdkConfig {
  int32_t release_sdk_thread_delay_ms = 10000;  // "releaseSdkThreadDelayMs"
  bool thread_proxy_clear_message_in_dtor = false;  // "threadProxyClearMessageInDtor"
  bool use_thread_delegate = false;  // "useThreadDelegate"
  bool enable_task_trace = true;  // "enableTaskTrace"
  bool enable_message_counter = false;  // "enableMessageCounter"
  bool use_thread_proxy_clear2 = false;  // "useThreadProxyClear2"
  bool video_pipeline_optimize = true;  // "videoPipelineOptimizeV3", then "videoPipelineOptimize"
  bool use_rtc_camera_capture_mac = true;  // "useRtcCameraCaptureMac"
  bool use_native_framebuffer_pipeline = false;  // "useNativeBufferPipeline"
  bool device_default_primary = true;  // "deviceDefaultPrimary"
  bool enhance_stream_mute = false;  // "enhanceStreamMute"
  bool disable_p2p_audio_rtx_send = true;  // "disableP2pAudioRtxSend"
  bool enable_audio_option_for_codec_setting = false;  // "enableAudioOptionForCodec"
  bool enable_audio_option_for_stereo = false;  // "enableAudioOptionForStereo"
  bool enable_notify_for_new_render_observer = true;  // "enableUpdateForNewRenderObserver"
  bool fix_buffer_overflow_render_thread_queue = true;  // "fixBufferOverflowRenderThread"
  bool d3d_sampler_mode_opt = false;  // "d3dSamplerModeOpt"
  bool fix_video_track_race_condition = true;  // "fixVideoTrackRaceCondition"
  bool not_render_invisible_window = true;  // "NotRenderInvisibleWindow"
  bool bug47404486_avoid_invalid_this_off = false;
  bool bug45554657_bad_thread_destroy_off = false;
  bool arcrtc_fast_quality_callback_on = false;
  bool drop_frame_when_encoder_blocked = false;  // "dropFrameWhenEncoderBlocked"
  bool fix_local_recorder_crash_off = false;  // "fixLocalRecorderCrashOff"
  bool arcrtc_report_no_video_frame = false;
  bool arcrtc_general = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SdkConfig&) const = default;
};

struct SdkTrialConfig {
  bool fix_rtp_packet_decode_twice = true;  // "fixDecodeTwice"
  bool fix_camera_format_invalid = true;  // "fixCameraFormatInvalid"
  bool optimize_big_conference = true;  // "optBigConf"
  int32_t participant_timeout_s = 280;  // "pidTimeoutS"
  bool dont_remove_used_ssrcs_if_unsub_fail = true;  // "ssrcUnsubFail"
  bool optimize_big_conference_v2 = true;  // "optBigConfV2"
  bool optimize_big_conference_v3 = true;  // "optBigConfV3"
  int32_t max_protect_delay_ms = 200;  // "maxProtectDelay"
  bool safe_sdp = true;  // "safeSdp"
  bool enable_sub_video_profile = true;  // "subVideoProfile"
  bool fix_66073597 = true;
  bool optimize_ice_event_report = true;  // "optIceEventReport"
  bool win_print_cmd_code_page = true;  // "cmdCodePage"
  bool win_print_cmd_with_utf8 = false;  // "cmdWithUtf8"
  bool bugfix_250708 = true;
  bool optimize_ice_fail_attr = true;  // "optIceFailAttr"
  bool enable_force_stats = true;  // "forceStats"
  bool down_network_weak_report = false;  // "downWeakReport"
  bool optimize_down_network_weak_check = false;  // "optDownWeakCheck"
  int32_t down_network_weak_check_interval_ms = 30000;  // "downWeakCheckInterval"
  bool enable_smooth_level_poor_report = false;  // "slPoorReport"
  bool optimize_no_delivery_event = false;  // "optNoDelivery"
  bool bugfix_250728 = false;
  bool optimize_republish = false;  // "optRepublish"
  bool enable_p2p_custom_message = false;  // "p2pCustomMessage"
  bool optimize_p2p_cancel_callee = false;  // "optP2pCancelCallee"
  bool stop_android_network_monitor_when_leave = false;  // "optAndNetworkMonitor"
  bool bugfix_250818 = false;
  bool optimize_regular_conference = false;  // "optRegularConf"
  bool optimize_conference_report = false;  // "optConfReport"
  bool bugfix_250908 = false;
  bool optimize_siomessage_log = false;  // "optsiolog"
  int32_t max_siomessage_array_size = 50;  // "sioarraysize"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SdkTrialConfig&) const = default;
};

struct SignalTrialConfig {
  bool support_socketio_sync_stop = true;  // "sioSyncStop"
  int32_t android_sub_delay_time_in_ms = 20;  // "androidSubDelayTimeInMs"
  bool support_signaling_migration = true;  // "migration"
  int32_t max_reconnect_timeout_ms = 60000;  // "maxReconnectTimeoutMs"
  bool enable_connect_sequence = true;  // "connectSequence"
  bool enable_print_traceroute = true;  // "printTraceroute"
  std::string ping_server = "portal.velartc.com";  // not dumped
  bool enable_ping = true;  // "printPing"
  std::vector<std::string> ping_list{"one.one.one.one"};
  int32_t ping_duration = 25;  // "pingDuration"
  int32_t min_ping_interval = 60;  // "minPingInterval"
  int32_t max_ping_count = 5;  // "maxPingCount"
  bool enable_signal_ipv6 = false;  // "signalIPv6"
  bool resend_unpub_unsub = true;  // "resendUnpub"
  bool enable_signal_ping = true;  // "signalPing"
  int32_t sio_wspp_log_level = 2;  // "wsppLevel"
  bool use_crt_thread_api = false;  // "crtThread"
  bool enable_print_tr_mobile = false;  // "trMobile"
  int32_t traceroute_mask_hops = 0;  // "trMaskHops"
  int32_t traceroute_proto = 0;  // "traceProto"
  int32_t ping_proto = 0;  // "pingProto"
  bool enable_asio_tls_logger = false;  // "tlsLogger"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SignalTrialConfig&) const = default;
};

struct SignalBigConferenceOptimizeConfig {
  bool optimize_signal_for_big_conference = true;  // "optimizeSignalForBigConference"
  bool optimize_msid_for_big_conference = false;  // "optimizeMsidForBigConference"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SignalBigConferenceOptimizeConfig&) const = default;
};

struct SubscribeConfig {
  bool enable_simulcast = false;  // "enableSimulcast"
  bool enable_bframe = false;  // "enableBFrame"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SubscribeConfig&) const = default;
};

struct BaseConfig {
  bool enable_kqueue = true;  // "enableKqueue"
  int32_t thread_wait_fail_sleep_ms = 5;  // "threadWaitFailSleepMs"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const BaseConfig&) const = default;
};

struct SignalTransportPoolConfig {
  uint16_t max_available_transport_count = 8;  // "maxAvailableTransportCount"
  uint16_t max_connecting_transport_count = 16;  // "maxConnectingTransportCount"
  int32_t ack_delay_ms = 2000;  // "ackDelayMs"
  int32_t ack_timeout_ms = 4000;  // "ackTimeoutMs"
  int32_t connecting_delay_ms = 4000;  // "connectingDelayMs"
  int32_t connecting_timeout_ms = 8000;  // "connectingTimeoutMs"
  int32_t idle_transport_lifetime_ms = 15000;  // "idleTransportLifetimeMs"
  int32_t connect_failed_too_fast_ms = 100;  // "connectFailedTooFastMs"
  bool regist_transport_listener = true;  // "registTransportListener"
  int32_t print_state_interval_ms = 5000;  // "printStateIntervalMs"
  bool reconnection_optimize = true;  // "reconnectionOptimize"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SignalTransportPoolConfig&) const = default;
};

struct NetworkDiagConfig {
  bool nd_enable = true;  // "enable"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NetworkDiagConfig&) const = default;
};

struct AudioDeviceParameters {
  int32_t rec_sys_buf_len = 0;
  int32_t play_sys_buf_len = 0;
  bool mms = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioDeviceParameters&) const = default;
};

struct AudioDeviceBuiltInConfig {
  bool ap_bp = false;  // "apBp"
  bool ec_bp = false;  // "ecBp"
  bool ns_bp = false;  // "nsBp"
  bool gc_bp = false;  // "gcBp"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioDeviceBuiltInConfig&) const = default;
};

struct NeteqConfigv2 {
  bool enable_smooth_fast_attenuation = false;  // "sfAttenuate"
  bool enable_normal_fade_in = false;  // "nFadeIn"
  bool enable_update_muted_expand = false;  // "umExpand"
  bool sfu_empty_buffer_smooth_level_opt = false;  // "sfuOpt"
  int32_t update_muted_expand_interval = 4;  // "umExpandInterval"
  int32_t update_muted_expand_max = 3;  // "umExpandMax"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const NeteqConfigv2&) const = default;
};

struct CaptureOutputUsageConfigv2 {
  bool enable = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const CaptureOutputUsageConfigv2&) const = default;
};

struct UltrasonicConfig {
  bool enable = false;
  int32_t delay = 1500;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const UltrasonicConfig&) const = default;
};

struct AudioLoopbackConfig {
  bool winlpb = false;
  bool win11lpb = false;
  int32_t cap_stream_delay = 100;  // "capStreamDelay"
  int32_t lpb_stream_delay = 40;  // "lpbStreamDelay"
  bool mac13lpb = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioLoopbackConfig&) const = default;
};

struct ExAudioProcessingConfig {
  bool bf_enable = false;  // "bfEnable"
  bool dump_enable = false;  // "dumpEnable"
  std::string device_manu;  // "deviceManu"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ExAudioProcessingConfig&) const = default;
};

struct ExQrvS3d0Config {
  bool dump = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ExQrvS3d0Config&) const = default;
};

struct ExQrvEvstProcessingConfig {
  bool evt_enable = false;  // "evtEnable"
  bool dump_enable = false;  // "dumpEnable"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ExQrvEvstProcessingConfig&) const = default;
};

struct LogConfig {
  uint32_t hit_interval_count = 50;  // "hitIntervalCount"
  bool enable_async_logger = false;  // "asyncLogger"
  bool opt_worker_log = false;  // "optWorkLog"
  bool opt_network_log = false;  // "optNetLog"
  bool opt_network_event = false;  // "optNetEvent"
  bool track_worker_lag = false;  // "trackWorkLag"
  bool track_netowrk_lag = false;  // "trackNetLag"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const LogConfig&) const = default;
};

struct WinArrayConfig {
  bool enabel_win_mic_array_select = false;  // "winArrayS"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const WinArrayConfig&) const = default;
};

struct AndroidHwDeviceConfig {
  bool is_rooms = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AndroidHwDeviceConfig&) const = default;
};

struct EndToEnd3Config {
  bool enable = false;
  bool support_ntp_send_time_extension = false;  // "supportNTPS"
  bool enable_rtcp_based_delay = false;  // "enableRTCPDelay"
  bool enable_rtcp_half_of_rtt = false;  // "enableRTCPHalfRtt"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const EndToEnd3Config&) const = default;
};

struct AudioSFUConfigV1 {
  bool enable = false;
  bool fix_sfu_failover_ssrc = false;  // "fixSfuFailoverSsrc"
  bool enable_audio_playout_data_in_recorder = false;  // "enableAPDInRecorder"
  bool support_simultaneous_interpretation = false;  // "supportSimultaneousInterpretation"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const AudioSFUConfigV1&) const = default;
};

struct OnePCConfigV1 {
  bool enable = false;
  bool enable_lip_sync = false;  // "enableLipSync"
  bool need_personality_audio_stream = true;  // "needPersonalityAudioStream"
  bool fix_dummy = true;  // "fixDummy"
  bool fix_srtp = true;  // "fixSrtp"
  bool fix_network_measurement = true;  // "fixNetworkMeasurement"
  bool track_pub_api = true;  // "trackPubApi"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const OnePCConfigV1&) const = default;
};

struct ZanConfig {
  int32_t captureMode = 2;
  int32_t maxCaptureInterval = 1000;
  int32_t maxCapRetryCnt = 9;
  int32_t win10WdaMode = 0;
  int32_t win11WdaMode = 2;
  int32_t magExclCnt = 18;
  int32_t first_timeout = 2000;  // "1stTimeout"
  int32_t capturerType = -1;
  bool win11Hdx = false;
  bool winMagCursor = false;
  bool winForceWgc = false;
  bool winHostSwitch = true;
  bool winWgcCursor = true;
  bool winPreldHost = true;
  bool winNoCompCheck = false;
  bool winModeSwitch = false;
  bool macForceOnly = false;
  bool macCapDebug = false;
  int32_t kevPollType = 0;
  bool skipWindowUpdate = false;
  bool winNoD2D = false;
  bool macCgdsFps = false;
  int32_t restartDelay = 0;
  int32_t winGpuMon = 0;
  bool magProcImg = true;
  bool d3d11Check = true;
  bool wdaFallback = false;
  bool dxgiAdapter = true;
  bool winNoPresent = false;
  bool magFpsAdapter = true;
  bool magConfigFile = true;
  bool noMotionOpt = false;
  bool dbgScreenFrame = false;
  int32_t magThreadMode = 0;
  bool macResampling = false;
  bool zanResampling = false;
  bool winNoResampling = false;
  bool winUseNewGdiWindowCapturer = false;
  bool winBlankCheck = true;
  bool macEnableSingleWindowCapture = false;
  bool macEdid_arm64 = false;
  bool macEdid_x64 = false;
  bool winDxgiBlankCheck = false;
  bool macSckEnableFailCount = false;
  bool enableBugfix0415 = true;
  bool bugfix250616 = true;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ZanConfig&) const = default;
};

struct GeneralSimConfigP2 {
  uint32_t fps = 15;
  bool fix_rate = false;  // "fixRate"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const GeneralSimConfigP2&) const = default;
};

struct SimHotFixConfig {
  bool fix_forward_flag = true;  // "fixForwardFlag"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SimHotFixConfig&) const = default;
};

struct PublishHotFixConfig {
  bool fix_resolution = true;  // "fixResolution"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const PublishHotFixConfig&) const = default;
};

struct ArcRTCAudioConfig {
  bool audioSessionMixWithOthers = false;
  bool audioDeviceManagerAndroid = false;
  bool enableGeneralAudioOpt = false;
  bool enableAudioCodecSetting = false;
  int32_t audio_max_encode_bitrate_bps = 64000;  // AudioEngineImpl::SetMaxEncodeBitrate
  bool music_mode = false;  // AudioEngineImpl::EnableMusicMode
  bool audioSessionSupportRestriction = false;
  int32_t audio_session_route_mode = 0;  // AudioEngineImpl::SetAudioSessionRouteMode
  bool enableAudioRouteOpt = false;
  bool audio_focus_enable = true;  // AudioEngineImpl::SetAudioFocusEnable
  bool enableResetAudioSession = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ArcRTCAudioConfig&) const = default;
};

struct VideoCodecConfig {
  bool reuseEncoder = false;
  bool reportErrorCodes = false;
  bool checkCodecBlock = false;
  bool discardVideoFrame = false;
  bool initWhileEncoding = false;
  bool fixMFXInit = false;
  bool vtbCheckFormatAcceptable = false;
  int32_t encoderAlignment = 0;
  int32_t dynamicDecoderRetryCount = 2;
  int32_t dynamicDecoderRetryResolution = 2088960;
  bool fixEncoderWrapperCrash = false;
  bool fixMCCrash = false;
  bool getMCProfiles = false;
  int32_t HWMinQP = 18;
  int32_t HWMaxQP = 51;
  int32_t keyFrameIntervalSec = 20;
  bool enableFramerateBitrateAdjust = false;
  bool fixVTBBadDataError = false;
  bool fixTextureAlignment = false;
  bool enableDecodeMaxResCheckV2 = false;
  bool fixAlignDrawer = false;
  bool fixAlignDrawerBlack = false;
  bool fixHWFallbackLeak = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoCodecConfig&) const = default;
};

struct HardwareInfoConfig {
  bool systemPerformanceMonitor = true;
  int32_t systemPerformanceStatsIntervalMs = 2000;
  int32_t systemPerformanceStatsPeriodMs = 5000;
  bool enableThreadCpuMonitor = true;
  bool enableHaredwareInfoStats = true;
  bool enableGPUInfoStats = true;
  bool enableExtraInfoStats = true;
  bool enablInstructionSet = true;
  bool enableMachStatistics = true;
  bool reportMaxCpuUsage = true;
  bool fixSyncStopStats = true;
  bool enableGpuUsage = true;
  bool enableAppleChips = true;
  bool enumAllGpu3D = false;
  int32_t gpuStatsInterval = 15000;
  bool enableSubprocessStats = true;
  bool enableAv1CodecInfo = false;
  bool enablePerfLevelStats = false;
  std::string subProcessNames;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const HardwareInfoConfig&) const = default;
};

struct VideoAdapterConfig {
  bool alignWidthToMultiplesOf16 = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoAdapterConfig&) const = default;
};

struct LinkClientConfig {
  bool enable = false;
  bool enable_ds = false;
  bool enable_reliable = false;
  bool enable_websocket = false;
  bool enable_quic = false;
  int32_t log_level = 1;
  int32_t ds_msg_timeout_in_ms = 65000;
  bool no_transaction_over_reliable = false;  // "noTransaction"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const LinkClientConfig&) const = default;
};

struct ArcRTCVideoConfig {
  bool enableArcRTCRenderer = false;
  bool enableFirstPacketObserver = false;
  bool isArcrtcVideo = false;
  bool enableNewFrameAdapt = false;
  bool enableSignalMirror = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ArcRTCVideoConfig&) const = default;
};

struct ArcRTCAlgoConfig {
  bool aRtcPath = false;
  std::string aRtcLp;
  std::string aRtcMp;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ArcRTCAlgoConfig&) const = default;
};

struct ArcRTCFailoverConfig {
  bool resub = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ArcRTCFailoverConfig&) const = default;
};

struct ArcRTCSdkConfig {
  bool enableMediaExtension = false;
  bool enableAudioRSApi = false;
  bool enableScreenCapObs = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ArcRTCSdkConfig&) const = default;
};

struct VideoOhosConfig {
  bool enable_native_crop_and_scale = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoOhosConfig&) const = default;
};

struct VideoRenderConfig {
  bool use_gdi = false;
  bool enable_d3d11_v1 = false;
  bool enable_d3d11_cubic = true;
  bool enable_d3d11_usm = true;
  bool enable_d3d9_usm = false;
  bool d3d9_use_compiled_shader = true;
  bool enable_metal_usm = false;
  bool d3d9_sampler_mode_opt = true;
  int32_t usm_performance_level = 10;
  int32_t cubic_performance_level = 10;
  bool reuse_d3d11_renderer = false;
  bool win_disable_d3d_on_nubelo = true;
  bool disable_d3d_on_vmware = true;
  bool enable_d3d11_box = false;
  bool enable_d3d9_box = false;
  bool share_d3d11_device = false;
  bool only_use_d3d11_feature_level = true;
  bool enable_render_stats = true;
  float box_filter_threshold = 2.0f;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoRenderConfig&) const = default;
};

struct VideoRenderOptConfig {
  bool enable_downgrade = true;
  float reset_downgrade_days = 7.0f;
  bool fix_mac_window_resize = true;
  bool mac_use_display_device = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoRenderOptConfig&) const = default;
};

struct VideoRenderAPIConfig {
  bool enableAsyncRenderApi = false;
  bool enableAsyncUnsub = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoRenderAPIConfig&) const = default;
};

struct LogFileConfig {
  int32_t logsize = 0;
  int32_t first_size = 0;  // "1stSize"

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const LogFileConfig&) const = default;
};

struct SrtpConfig {
  bool srtpInfo = false;
  bool srtcpInfo = false;
  bool gcmCrypto = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SrtpConfig&) const = default;
};

struct FrameBufferConfig {
  bool nackBased = false;
  float rttMult = 0.5f;
  float stdDev = 2.33f;
  int32_t offsetMs = 140;
  bool calculateVpmDelay = false;
  bool pendingCleanStash = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const FrameBufferConfig&) const = default;
};

struct VideoDumpConfig {
  int32_t dumpType = 0;
  int32_t maxRawDataFile = 1;
  bool autoStart = false;
  bool dumpWithoutKeyFrame = false;
  int32_t maxRawDataFileSize = 52428800;
  int32_t maxEncoderDataFileSize = 20971520;
  bool arcrtc_use = false;
  bool allow_downsize_yuv = true;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const VideoDumpConfig&) const = default;
};

struct DplcConfigV3 {
  bool enable = false;
  bool enablev2 = false;
  bool enableCodecPlc = false;
  bool enableLevelLimit = false;
  bool enCheckVI = false;
  bool enHfOpt = false;
  bool enMergeOpt = false;
  bool enCorrOpt = false;
  bool enMusicmc = false;
  int32_t enableNeteqTimeMonitor = 0;
  int64_t x86VI = 0;
  int64_t armVI = 0;
  int32_t cpuThreadNum = 1;
  std::string modelPath;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const DplcConfigV3&) const = default;
};

struct TurnRequestConfig {
  bool enable = false;
  bool supportProxy = false;
  bool combineDefault = true;
  bool supportAnyAddress = true;
  bool avoidReallocate = true;
  int32_t requestTimeout = 2000;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const TurnRequestConfig&) const = default;
};

struct TurnSelectConfig {
  std::string privateKey;
  std::string keyVersion;
  std::string url;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const TurnSelectConfig&) const = default;
};

struct ServerBWEConfig {
  bool pcc = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const ServerBWEConfig&) const = default;
};

struct DegradationConfig {
  bool fixScreen = true;
  int32_t minPixelCountFlow = 0;
  int32_t minPixelCountWeakFlow = 449000;
  bool adjustProjMinPixels = false;
  int32_t cameraDP = -1;
  bool fixProjDP = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const DegradationConfig&) const = default;
};

struct RmccConfig {
  bool enable = false;
  bool useAvf = false;
  int32_t cursorFps = 30;
  int32_t reportFps = 30;
  bool adminElevate = true;
  bool scanCode = true;
  bool dragEvent = true;
  bool scaleMacIcon = false;
  bool dsChannel = false;
  int32_t lwpMaxFps = 30;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const RmccConfig&) const = default;
};

struct SimultaneousInterpretationConfig {
  float defaultLimitGain = 0.1f;
  int32_t vadInactiveEventSec = 4;
  int32_t vadActiveEventFrame = 2;
  bool enVadDetailStats = false;
  bool enAfRamp = false;
  bool fixVELock = false;
  bool fixVadAD = false;
  bool fix60409659 = false;
  bool fix61363094 = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SimultaneousInterpretationConfig&) const = default;
};

struct OnepcDefaultCodecConfig {
  std::string pub;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const OnepcDefaultCodecConfig&) const = default;
};

struct SdpConfig {
  bool videoCapsNegotiateSep = false;
  bool androidUseHwDecodeCaps = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const SdpConfig&) const = default;
};

struct RtmpConfig {
  bool fix_bitrate_config = false;
  bool fix_soft_encode_key_frame_interval = false;
  int32_t key_frame_interval = 80;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const RtmpConfig&) const = default;
};

struct RepubConfig {
  bool camera = false;

  void FromJsonValue(const Json::Value& value);
  std::string ToString() const;
  bool operator==(const RepubConfig&) const = default;
};

}  // namespace vela::media
