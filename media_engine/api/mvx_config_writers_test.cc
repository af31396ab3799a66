// Tests of the section text writers (<Record>::ToString).
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/api/mvx_config_writers_text.h"

namespace vela::media {
namespace {

// Builds a temporary record and returns its text, so the result shows the record's in-class
// defaults and nothing else. The empty parentheses matter: for a record without a user-provided
// constructor, Record() also zeroes members that have no initialiser, which keeps the text the
// same on every run. A plain local variable of the type would leave such members indeterminate.
template <class Record>
std::string Text() {
  // ToString() runs on a temporary that dies at the end of this statement, so the function returns
  // an owning std::string. Returning a view or a pointer into the record would dangle as soon as
  // the caller used it.
  return Record().ToString();
}

// One row of the golden table, filled by position: name, produced text, expected text. Take care
// when reordering the fields, because the first and last are both const char* and swapping those
// two would still compile while exchanging the label with the expectation in every row.
struct Golden {
  // Label for failure messages. It is typed by hand beside the template argument of Text<>, and
  // nothing ties the two together, so a row made by copying another must have both changed.
  const char* record;
  // Holds the writer's result by value. It is computed once, while the table is being built, and
  // both golden tests then read that same string instead of calling the writer again.
  std::string text;
  // Points to a raw string literal, which lives for the whole program, so no ownership is needed.
  // Raw literals let the rows show the JSON quotes without backslashes.
  const char* expected;
};

// Text of every writer for a default-constructed record.
const std::vector<Golden>& Goldens() {
  // A function-local static is built on the first call and then reused. That first call runs the
  // writers of all rows, so a crash in one of them appears in whichever test asks for the table
  // first. A record that is nested in another appears in several rows: changing a default of
  // AudioDeviceAdaptConfig means editing its own row and the adapt, bluetooth_adapt and
  // music_mode_adapt objects in the AudioDeviceConfig row. Likewise, FeaturePerformance is
  // repeated six times inside DevicePerformanceConfig.
  static const std::vector<Golden> goldens = {
    {"SimulcastLayer", Text<SimulcastLayer>(),
     R"("width":0,"height":0,"min_bitrate_kpbs":0,"max_bitrate_kpbs":0,"max_framerate":0,"num_temporal_layers":0,"start_at_beginning":0,"enable":0,)"},
    {"SimulcastConfig", Text<SimulcastConfig>(),
     R"("camera_bitrate_table":[],"screen_bitrate_table":[],"hybrid_encode_type":2,"qos_version":0,"adapt_qp_offset":3,"adapt_usage_threshold":0.600000,"lowest_valid_version":2147483647,"packet_buffer_check_keyframe":0,"failover_base_drift":4,"use_chp":0,"reset_reference_gap":60000,"reset_reference_tl0_gap":4000,"enable_ExtBRC":0,"check_keyframe_order":1,"packet_buffer_check_codec_change":1,)"},
    {"AudioDeviceFormat", Text<AudioDeviceFormat>(),
     R"()"},
    {"AudioDeviceAdaptConfig", Text<AudioDeviceAdaptConfig>(),
     R"("manualConfigAudioClass":0,"audioApi":7,"useHardwareAEC":0,"useHardwareNS":0,"audioSource":7,"audioMode":3,"streamType":0,"audioSampleRate":48000,)"},
    {"AudioRecordOption", Text<AudioRecordOption>(),
     R"("force":0,"hardware_aec":1,"hardware_ns":1,"audio_api":7,"audio_source":7,"sample_rate":-1,"audio_mode":-1,)"},
    {"AudioDeviceConfig", Text<AudioDeviceConfig>(),
     R"("record":{},"playout":{},"common":{"software_aec":1,"opensles":0,"java_audio_source":7},"adapt":{"manualConfigAudioClass":0,"audioApi":7,"useHardwareAEC":0,"useHardwareNS":0,"audioSource":7,"audioMode":3,"streamType":0,"audioSampleRate":48000},"bluetooth_adapt":{"manualConfigAudioClass":0,"audioApi":7,"useHardwareAEC":0,"useHardwareNS":0,"audioSource":7,"audioMode":3,"streamType":0,"audioSampleRate":48000},"music_mode_adapt":{"manualConfigAudioClass":0,"audioApi":7,"useHardwareAEC":0,"useHardwareNS":0,"audioSource":7,"audioMode":3,"streamType":0,"audioSampleRate":48000},"record_options":[],)"},
    {"CameraVideoConfig", Text<CameraVideoConfig>(),
     R"("max_qp":46,"min_qp":18,"use_more_scale_param":0,"scale_refine":0,"use_capture_dropper":1,"min_encode_fps":12,"high_qp_threshold":45,"low_qp_threshold":35,"keyframe_response_interval":300,"video_rate_limiter":0,"capture_frame_limiter":0,"scaling_up_protection_fps":0,"limit_rate_of_unexpected_capturer":1,"use_history_bitrates":1,"high_qp_threshold_av1":192,"low_qp_threshold_av1":88,)"},
    {"ClientTransactionOptions", Text<ClientTransactionOptions>(),
     R"("R_intervals":[2000,4000,4000,4000,6000,6000,6000],"F":32000,"T":5000,)"},
    {"SignalConfig", Text<SignalConfig>(),
     R"("reconnect_if_network_changed":1,"reconnect_delay_ms":1000,"subscribe_logic_stream":1,"prune_connection":1,"networks_monitor_freeze_ms":500,"reconnect_all":1,"enable_bind_network":1,"free_network_monitor_delay_ms":1000,"enable_detect_out_of_network":1,"detect_out_of_network_interval":5000,"max_out_of_network_time_ms":120000,"enable_detect_heartbeat_timeout":1,"detect_heartbeat_timeout_interval":5000,"max_heartbeat_timeout_time_ms":35000,"enable_sio_message_to_string":1,"create_transport_if_no_available":1,"support_transaction":0,"release_network_monitor_delay_ms":1000,"disable_socketio_reconnect":1,"disable_transport_pool_send_list":1,"enable_transaction_config":1,"connect_util_success":0,"first_connect_timeout_ms":15000,"use_signaling_channel":1,"use_self_client_builder":1,"run_socketio_dtor_on_the_specified_thread":1,"disable_android_socketio_callback_thread":0,"enable_android_socketio_callback_lock":1,"release_sio_client_delay_ms":9000,"client_transaction_options":{"R_intervals":[2000,4000,4000,4000,6000,6000,6000],"F":32000,"T":5000},"attempt_connect_count":3,"enable_global_transport_clear_thread":1,"check_need_remove_stream_id_in_big_conference":1,"enable_force_update_in_sub_control":0,)"},
    {"HardwareCodecInfo", Text<HardwareCodecInfo>(),
     R"("codec":"","name":"","version":"",)"},
    {"VideoMediaCodecConfig", Text<VideoMediaCodecConfig>(),
     R"("encoder_hardware_supported":[],"decoder_hardware_supported":[],)"},
    {"BluetoothAudioConfig", Text<BluetoothAudioConfig>(),
     R"("name":"","sample_rate":0,"channel_num":0,)"},
    {"BluetoothConfig", Text<BluetoothConfig>(),
     R"("enable":0,"audio_configs":[{"name":"94-DB-56-E6-16-B6:input","sample_rate":16000,"channel_num":1},{"name":"94-DB-56-E6-16-B6:output","sample_rate":16000,"channel_num":1}],)"},
    {"DummyCodecFile", Text<DummyCodecFile>(),
     R"("id":"","path":"",)"},
    {"DummyCodecConfig", Text<DummyCodecConfig>(),
     R"("enable":0,"codecs":{},)"},
    {"PublishConfig", Text<PublishConfig>(),
     R"("camera":{"format":{"codec":"","profile":"","bframe":0},"parameters":[],"parameters_av1":[],"min_bitrate_kpbs":0,"max_bitrate_kpbs":0,"max_bitrate_av1_kbps":0},"screencast":{"format":{"codec":"","profile":"","bframe":0},"parameters":[],"parameters_av1":[],"min_bitrate_kpbs":0,"max_bitrate_kpbs":0,"max_bitrate_av1_kbps":0},)"},
    {"PublishConfig::Format", Text<PublishConfig::Format>(),
     R"("codec":"","profile":"","bframe":0,)"},
    {"PublishConfig::StreamParameter", Text<PublishConfig::StreamParameter>(),
     R"("resolution":{"width":-1,"height":-1},"framerate":-1,)"},
    {"PublishConfig::StreamSpecs", Text<PublishConfig::StreamSpecs>(),
     R"("format":{"codec":"","profile":"","bframe":0},"parameters":[],"parameters_av1":[],"min_bitrate_kpbs":0,"max_bitrate_kpbs":0,"max_bitrate_av1_kbps":0,)"},
    {"GeneralSimulcastConfig", Text<GeneralSimulcastConfig>(),
     R"("simLayerNum":0,"tLayerNum":1,"tLayerNumScreen":1,"lowestVersion":2147483647,"allowNonRequest":1,"ignoreNonUnsub":1,"screenRatio":0.500000,"lowestProfile":0,"lowestProfileKbps":0,)"},
    {"FeaturePerformance", Text<FeaturePerformance>(),
     R"("skip_performance_check":0,"force_unavailable":0,"performance_level":0,"x86_valid_instruction":0,"arm_valid_instruction":0,)"},
    {"DevicePerformanceConfig", Text<DevicePerformanceConfig>(),
     R"("beauty_performance":{"skip_performance_check":0,"force_unavailable":0,"performance_level":0,"x86_valid_instruction":0,"arm_valid_instruction":0},"virtual_background_performance":{"skip_performance_check":0,"force_unavailable":0,"performance_level":0,"x86_valid_instruction":0,"arm_valid_instruction":0},"video_enhance_performance":{"skip_performance_check":0,"force_unavailable":0,"performance_level":0,"x86_valid_instruction":0,"arm_valid_instruction":0},"video_denoise_performance":{"skip_performance_check":0,"force_unavailable":0,"performance_level":0,"x86_valid_instruction":0,"arm_valid_instruction":0},"video_render_performance":{"skip_performance_check":0,"force_unavailable":0,"performance_level":0,"x86_valid_instruction":0,"arm_valid_instruction":0},"cpu_high_threshold":95.000000,"screen_enhance_performance":{"skip_performance_check":0,"force_unavailable":0,"performance_level":0,"x86_valid_instruction":0,"arm_valid_instruction":0},)"},
    {"H264Config", Text<H264Config>(),
     R"("is_enable":1,"wscale":100,"force_high_profile_4_camera":1,"force_high_profile_4_screen":1,"b_frame_count":0,"use_fallback_codec":0,"force_sw_encoder":0,"force_sw_decoder":0,"simple_sdp":1,"sps_pps_idr_as_keyframe":1,"openh264_debug_log":0,"force_low_delay_decoding":0,"enable_static_skip":0,"force_sw_decode_pixels":60000,"force_flush_source_pause":1,"poc_type":2,"end_mark_fix":1,"support_chp":0,"force_sw_encoder_screen":0,)"},
    {"GpuEncoderInfoConfig", Text<GpuEncoderInfoConfig>(),
     R"("enable":1,"driver_version_blacklist":[],)"},
    {"ArcRTCAudioAdaptConfig", Text<ArcRTCAudioAdaptConfig>(),
     R"("audioMode":-1,"ioApi":-1,"capMode":-1,"capSampleRate":-1,"capChannel":-1,"plyMode":-1,"plySampleRate":-1,"plyChannel":-1,"deviceAec":-1,"deviceNs":-1,"deviceAgc":-1,"aecType":-1,"nsType":-1,"nsLvl":-1,"agcTarget":-1,"agcDb":-1,)"},
    {"ArcRTCOverallAudioConfig", Text<ArcRTCOverallAudioConfig>(),
     R"("voip_adapt":{"audioMode":-1,"ioApi":-1,"capMode":-1,"capSampleRate":-1,"capChannel":-1,"plyMode":-1,"plySampleRate":-1,"plyChannel":-1,"deviceAec":-1,"deviceNs":-1,"deviceAgc":-1,"aecType":-1,"nsType":-1,"nsLvl":-1,"agcTarget":-1,"agcDb":-1},"music_adapt":{"audioMode":-1,"ioApi":-1,"capMode":-1,"capSampleRate":-1,"capChannel":-1,"plyMode":-1,"plySampleRate":-1,"plyChannel":-1,"deviceAec":-1,"deviceNs":-1,"deviceAgc":-1,"aecType":-1,"nsType":-1,"nsLvl":-1,"agcTarget":-1,"agcDb":-1},)"},
    {"ClientAudioConfig", Text<ClientAudioConfig>(),
     R"("ns_enable":0,"vad_ns_enable":0,"model_path":"","qorv_path":"","dplc_path":"",)"},
    {"ClientVideoConfig", Text<ClientVideoConfig>(),
     R"("vbEnable":0,"libPath":"",)"},
    {"VfiConfig", Text<VfiConfig>(),
     R"("enable":0,"model_size":2,"low_ssim_threshold":0.850000,"high_ssim_threshold":0.995000,"convert_to_native_frame":0,"warm_up_times":1,"use_cpu_backend":0,"cpu_thread_num":1,"save_to_cache":1,"degrade_time_ms":15,"max_width":1280,"max_height":720,"min_width":320,"min_height":180,"always_skip_key_frame":1,"valid_version":2147483647,"frame_interval_confidence_coeff":0.900000,"stats_frame_count":30,"precision":0,"wrap_in_model":0,"dynamic_ssim_percent":1.000000,)"},
    {"VideoEnhancementConfig", Text<VideoEnhancementConfig>(),
     R"("enable":0,"valid_version":2147483647,"force_cpu_process":0,"degrade":0,"output_native_frame":0,"degrade_time_ms":15,"max_queue_frame_count":3,"enable_screen_cast":0,"enable_ace":0,"box_window":5,"contrast_strength":1.000000,"max_contrast_range":2.000000,"min_contrast_range":1.500000,"nr_strength":10.000000,"enable_vibrance":0,"enable_lookup_table":1,"saturation_strength":2.000000,"vibrance_strength":0.160000,"gray_range_protection":1,"skin_protection_with_uv_space":1,"elliptical_skin_color_mode":1,"elliptical_skin_max_threshold":12.000000,"elliptical_skin_min_threshold":3.000000,"mah_dis_skin_threshold":3500000,"mah_dis_threshold_scale":4,"adaptive_vibrance_strength":0,"enable_cdef":0,"primary_strength":15.000000,"second_strength":5.000000,"damping":5.000000,"scale_dir_strenth":1.000000,"min_scale_dir":0.750000,"max_dir_strenth":100.000000,"max_adj_strenth":64.000000,"min_strenth":7.000000,"min_grad":10.000000,"submean_filter":0,"qp_threshold":35,)"},
    {"TurnAuthConfig", Text<TurnAuthConfig>(),
     R"("username":"","password":"",)"},
    {"UserIceConfig", Text<UserIceConfig>(),
     R"("enable_relay_phase":1,"relay_phase_delay":1000,"level":1,"ips":[],"port":3478,"tls_port":443,"relay_filter":3,"username":"","password":"","enable_reselect_turn":0,)"},
    {"ConnectionSwitchConfig", Text<ConnectionSwitchConfig>(),
     R"("check_state_event":0,"low_weak_state_loss_rate":0.200000,"high_weak_state_loss_rate":0.500000,"low_weak_state_rtt":500,"high_weak_state_rtt":1000,"support_performance_flag":0,"performance_compare_opt":0,)"},
    {"ProjectionConfig", Text<ProjectionConfig>(),
     R"("is_p2p_projection":0,"is_meeting_projection":0,"android_force_hw_encoder":0,"enable_p2p_bps_config_opt":0,"frame_size_sample_period_ms":1500,"frame_size_max_jitter_ms":30,"video_max_jitter_delay":1000,"frame_size_sample_percent":0.800000,"windows_perfer_hw_encoder":0,"mac_perfer_hw_encoder":0,"enable_p2p_screen_opt":0,"enable_resolution_scaling":0,"enable_frame_dropper_in_case":0,"enable_frame_drop_according_bitrate":0,"enable_p2p_screen_log":0,"disable_m1_hw_encoder_with_content":0,"content_min_encode_fps":5,"video_min_encode_fps":15,"enable_p2p_playout_delay":0,"enable_p2p_projection_avsync":0,"content_playout_min_ms":0,"content_playout_max_ms":10,"video_playout_min_ms":0,"video_playout_max_ms":1000,"enable_p2p_video_render_stats":0,"min_video_render_thrshold_ms":1000,"max_video_render_thrshold_ms":3000,"enable_p2p_system_info_stats":0,"p2p_system_info_stats_interval_ms":5000,)"},
    {"P2pSignalingConfig", Text<P2pSignalingConfig>(),
     R"("timer_1_ms":2000,"timer_2_ms":8000,"timer_a_initial_ms":2000,"timer_b_ms":96000,"timer_d_ms":48000,"timer_e_initial_ms":2000,"timer_f_ms":48000,"timer_g_initial_ms":2000,"timer_h_ms":48000,"timer_i_ms":8000,"timer_j_ms":48000,"timer_k_ms":8000,"timer_m_ms":48000,"timer_n_ms":144000,"hangup_msg_ttl":20000,"disabled_retransmit_methods":[],)"},
    {"P2pCalleeConfig", Text<P2pCalleeConfig>(),
     R"("peers":[],)"},
    {"P2pCalleeConfig::Peer", Text<P2pCalleeConfig::Peer>(),
     R"("uid":"","domain":"","nick":"","did":"","ua":"",)"},
    {"ProxyConfig", Text<ProxyConfig>(),
     R"("type":0,"address":":0","autoconfig_url":"","autodetect":0,"bypass_list":"","username":"",)"},
    {"RuntimeFallbackConfig", Text<RuntimeFallbackConfig>(),
     R"("b_frame_off":0,"h265_encoding_off":0,"high_profile_off":0,)"},
    {"AecConfig", Text<AecConfig>(),
     R"("type":2,)"},
    {"NsConfigV3", Text<NsConfigV3>(),
     R"("enhanced_type":0,)"},
    {"NsProxyConfig", Text<NsProxyConfig>(),
     R"("proxy":1,"tcnn":0,"multi_sr":0,)"},
    {"NsDspConfig", Text<NsDspConfig>(),
     R"("dspv2":0,)"},
    {"NsTcnnv2Config", Text<NsTcnnv2Config>(),
     R"("tcnnv2":0,)"},
    {"MusicDetectConfig", Text<MusicDetectConfig>(),
     R"("thres":0.980000,"window":500,)"},
    {"HowlingConfigV4", Text<HowlingConfigV4>(),
     R"("is_enable":0,)"},
    {"BqdConfig", Text<BqdConfig>(),
     R"("uf":0,)"},
    {"QrvAuxConfig", Text<QrvAuxConfig>(),
     R"("m_ph":1,"s_md":1,"dk2":1,"init":1,"omsp":1,"uspt":1,)"},
    {"QrvAux2Config", Text<QrvAux2Config>(),
     R"("bf":200,"ob":1,"rmnap":1,)"},
    {"QrvAux3Config", Text<QrvAux3Config>(),
     R"("vad":0,"ex":1,"mopt":1,)"},
    {"QrvAux4ConfigV2", Text<QrvAux4ConfigV2>(),
     R"("nn":0,"bl":0,"mdd":2000,)"},
    {"QrvAecConfigV2", Text<QrvAecConfigV2>(),
     R"("ver":3,"sh_ver":3,"dv_r":1,"d_lv":0,"a_lv":0,"cn":0,"sat":1,"rf":0,"m_sv":1,"d_gv":1,"r_gv":1,"e_dib":40,"m_aeb":2,"v_er":2.000000,"r_lf":200,"r_lg":-6,)"},
    {"QrvGConfigV2", Text<QrvGConfigV2>(),
     R"("nm":0,"vp":0,"mv":1,"mw":20,"rsv":0,)"},
    {"QrvG2Config", Text<QrvG2Config>(),
     R"("en":0,"nn":0,"vp":0,"dl":1,"sa":0,"vt":-1,"fo":18,"ps":-15,"put":-35,"gut":7,"pm":-60,"gm":24,"pdt":-70,"pe":-80,)"},
    {"H264ExtConfig", Text<H264ExtConfig>(),
     R"("enable_bgd":1,)"},
    {"Av1Config", Text<Av1Config>(),
     R"("asymmetric_codecs":0,"enable_camera_encode":0,"enable_screen_encode":0,"enable_decode":0,"pomelo_whitelist":"","dav1d_whitelist":"","camera_bitrate_ratio":0.700000,"screen_bitrate_ratio":0.700000,"low_profile_enhance_ratio":1.200000,"decode_level":2,"encode_level":3,"android_multi_threads":0,"android_power_mode":0,)"},
    {"Av1DebugConfig", Text<Av1DebugConfig>(),
     R"("pomelo_log_level":3,"force_enable_encode":0,"force_enable_decode":0,"enable_adjust_qindex":0,"min_camera_qindex":-1,"max_camera_qindex":-1,"min_screen_qindex":-1,"max_screen_qindex":-1,)"},
    {"Open264DebugConfig", Text<Open264DebugConfig>(),
     R"("is_enable":0,"log_level":0,)"},
    {"ScreenShareConfig", Text<ScreenShareConfig>(),
     R"("apply_new":1,"use_new_capture_api":1,"max_qp":34,"min_qp":22,"use_capture_dropper":1,"min_encode_fps":8,"fuzzy_non_builtin_device":1,"high_qp_threshold":32,"low_qp_threshold":27,"fhd_max_bitrate":2500,"fhd_min_bitrate":1300,"keyframe_response_interval":1000,"capture_cpu_overuse_pxlive":0,"capture_cpu_overuse_sys":0,"capture_time_overuse":0,"enable_scc_scene_detect":0,"always_compose_cursor":1,"mac_enable_sck_api_ARM":1,"mac_enable_sck_api_x86":0,"enable_kas_capturer":1,"prevent_disable_kas_for_win11":0,"win_force_wgc_kas_capture":0,"win_kas_capture_mode":0,"win_screen_dxgi_check_win8":1,"enable_black_frame_check":1,"black_frame_debug":0,"max_continuous_black_frame_skip":1,"win_enable_kas_for_2nd_screen":0,"win_enable_kas_for_window_share":0,"win_enable_cut_border":1,"enable_no_filter_kas_capturer":0,"mac_enable_kas_for_window_share":0,"mac_enable_sck_window_capturer_ARM":1,"mac_enable_sck_window_capturer_x86":0,"auto_capture_fps_mode":0,"auto_adapt_capture_fps_min_fps":1,"auto_fps_capture_fps_min_limit":5,"auto_fps_using_scc_detection":1,"auto_fps_using_motion_score_based_fps":1,"auto_fps_keyboard_mouse_event":0,"auto_fps_mouse_move_event":0,"auto_fps_check_threshold":3,"auto_fps_enable_scc":0,"auto_fps_enable_capturer_auto_callback":0,"autofps_delay_opt":0,"webrtc_window_cap_before_annotation":0,"webrtc_disable_dxgi":0,"enable_sck_wrapper":0,"high_qp_threshold_av1":200,"low_qp_threshold_av1":120,"enable_win10_change_dpi_awareness":0,"enable_win11_change_dpi_awareness":0,"use_cached_frame_as_keyframe":0,"auto_disable_filter_window":0,"flowed_sep_qp_threshold":0,"high_qp_threshold_flowed":35,"low_qp_threshold_flowed":27,"screenshare_log":0,"log_jitterbuffer_delay":0,"screenshare_delay_opt_send":0,"screenshare_delay_opt_receive":0,"screen_playout_min_ms":0,"screen_playout_max_ms":10,"video_playout_min_ms":0,"video_playout_max_ms":1000,"frame_size_sample_period_ms":1500,"frame_size_max_jitter_ms":30,"video_max_jitter_delay":1000,"frame_size_sample_percent":0.800000,)"},
    {"ScreenShareTrialConfig", Text<ScreenShareTrialConfig>(),
     R"("win_annotation_single_window_check":1,"enable_update_framerate":1,"win_dxgi_timeout_time":500,"dxgi_temp_error_no_fallback":0,"win_donnot_disable_aero":1,"use_new_routine_thread_api":1,"keep_screen_aspect":0,"fix_mac_resolution_change_crash":1,"enable_update_fps_from_qos":1,"fixbug202410":1,"mac_sck_x86_ver":"","mac_sck_new_getshareable_api":1,"report_first_frame_info":1,)"},
    {"ScreenUpdateConfig", Text<ScreenUpdateConfig>(),
     R"("enable_v2":0,)"},
    {"AutoFlowedScreenConfig", Text<AutoFlowedScreenConfig>(),
     R"("auto_flowed_screen":0,"enable_scc_detect_log":0,"max_score":10,"min_score":-7,"static_points_threshold":1,"dynamic_points_threshold":0,"enable_jump":1,"sensitivity_downgrad_mode":2,"stability_enhance":0,"switch_weakflow_external":0,"scc_on_encode_stage":0,"enable_bugfix0512":0,"enable_bugfix0708":1,)"},
    {"VideoFecConfig", Text<VideoFecConfig>(),
     R"("method":0,"encodeFec":1,"protectAll":1,)"},
    {"VideoFecConfigV2", Text<VideoFecConfigV2>(),
     R"("enable_fec":0,"fec_type":1,"min_payload_length":200,"support_screencast":0,"disable_nack":0,)"},
    {"VideoSimExpConfig", Text<VideoSimExpConfig>(),
     R"("merge_layer_when_resolution_close":1,"report_simulcast_encoder_stats":1,)"},
    {"CpuOveruseConfig", Text<CpuOveruseConfig>(),
     R"("min_encoder_queue_drop_ratio":0.100000,"max_encoder_queue_drop_ratio":0.600000,"low_encode_usage_threshold_percent":20,)"},
    {"DynPerformanceConfig", Text<DynPerformanceConfig>(),
     R"("enable_encode_duration":0,"high_encode_duration_ms":100,"low_encode_duration_ms":20,)"},
    {"CameraCapturerConfig", Text<CameraCapturerConfig>(),
     R"("proxy_v4":0,"use_ds2":1,"use_mf":1,"init_width":640,"init_height":480,"retry_format":0,"opt_v1":1,"skip_first_n":0,"use_camera2":0,"kvo_suspend1":0,)"},
    {"VideoCapturerConfig", Text<VideoCapturerConfig>(),
     R"("use_frame_queue":1,"capture_interval":20,"use_wrapper":1,"frame_dropper_log":0,)"},
    {"VideoDeviceConfig", Text<VideoDeviceConfig>(),
     R"("use_device_thread":0,)"},
    {"VideoPipelineConfig", Text<VideoPipelineConfig>(),
     R"("render_buffer_queue_time_ms":2000,"cache_last_frame_v4":0,"support_full_range":0,)"},
    {"BweConfig", Text<BweConfig>(),
     R"("loss_tracker_enabled":1,"loss_tracker_max_window":1000,"loss_tracker_min_packets":20,"loss_tracker_min_pairs":16,"downlink_video_nack_max_retries":60,"downlink_video_wait_for_frame_ms":10000,"adaptive_video_jbm_enabled":1,"confidence_coeff":0.970000,"nack_rtt_gain":0.500000,"interval_gain":1.100000,"jitter_smooth":0.150000,"nack_rtt_max_history":20,"interframe_max_history":150,"reduced_jitter_delay":0,"gop_seq_max_history":600,"qp_check_period":5,"start_bitrate_kbps":600,"skip_frame_dropper_in_case":0,"leaky_bucket_threshold":5.000000,"leaky_bucket_base_alpha":0.900000,"leaky_bucket_special_alpha":0.950000,"packet_buffer_max_size":2048,"max_frames_buffered":600,"max_accept_queue_ms":350,"pushback_window_min_bps":50000,"max_jitter_delay":1000,"rott_ratio":300,"enable_droprate_scaling":0,"opt_packet_jitter":0,"innerframe_max_history":100,"trendline_history_size":20,"trendline_max_window_ms":3000,"ack_estimator_window_ms":250,"resend_rtt_max_ms":800,"disable_alr_probing":0,"disable_simulcast_probing":0,"disable_padding":0,"limited_screencast":0,"min_screencast_bitrate_bps":300000,"min_max_screencast_bitrate_bps":400000,"lossbase_ack_limited":1,"opt_pushback_windows":1,"disable_paced_send":0,"disable_cwnd_push":0,"enable_p2p_proj_bps_config":0,"jdm_fec_delay_enabled":0,"jdm_fec_delay_gain":1.000000,"enable_72_based_controller":0,"camera_padding_ratio":0.000000,"screen_padding_ratio":0.000000,"twcc_feedback_only":0,"allow_burst_recv":1,"opt_video_jbm_max_frame_size":0,"max_frame_size_std_outlier":15,"start_bandwidth_bps":0,"min_bandwidth_bps":0,"max_bandwidth_bps":0,"skip_low_probing_send_rate":0,"max_probe_bitrate_threshold":0.000000,"min_update_period_ms":30000,"camera_max_queue_length_ms":0,"screen_max_queue_length_ms":0,"camera_pacing_factor":0.000000,"screen_pacing_factor":0.000000,)"},
    {"BweTrialConfig", Text<BweTrialConfig>(),
     R"("ignore_same_network_description":1,"up_network_weak_report":0,"continue_report":0,"state_check_period":10,"screen_check_ratio":0.500000,)"},
    {"BbrConfig", Text<BbrConfig>(),
     R"("enable":0,"debug_logs":0,"enable_degrade":1,"encoder_rate_gain":0.950000,"loss_encoder_rate_gain":1.000000,"congestion_encoder_rate_gain":1.000000,"strategy":127,"inherent_loss_dectect_ms":3000,"min_pacing_gain_offset":0.100000,"max_pacing_gain_offset":0.250000,"degrade_strategy":7,"congestion_detect_level":2,"fec_separation":0,"enable_bbr_webrtc":0,"fix_pacing_factor":0,"target_rate_as_bandwidth":1,"downlink_delay_window_ms":3000,)"},
    {"BweConfigP2", Text<BweConfigP2>(),
     R"("correlation_based_loss_track":0,"delay_based_max_increase_bps":0,)"},
    {"PacingConfig", Text<PacingConfig>(),
     R"("history":0,)"},
    {"AudioTransportConfig", Text<AudioTransportConfig>(),
     R"("dtx":1,"bwe":0,"red":0,"red_nack":0,"neteq_adjust":0,"max_ana_bitrate":64000,"neteq_buffer_size":300,"min_red_depth":2,"max_red_depth":15,"best_match_rate":0.995000,"nack_stop_rtt":200,"peak_factor":100,"iat_factor":32745,"frozen_interval":200,"nack_threshold":2,"drop_pre_received_packets":1,"min_fec_number":1,"lossy_fec_number":4,"nack_ratio":10,"pre_send_nack":0,"pre_send_bitrate_kbps":6,"fec_smooth":0.850000,"red_check":1,"music_mode":0,"music_red_num":1,"music_bitrate_kbps":64,"csrc_enable":0,"round_trip_rtt_enable":0,"delay_peak_level":100,"neteq_packet_length_fix_enable":1,"min_bitrate_kbps":24,"ack_enable":0,"nack_list_max_size":20,"ack_period_ms":300,"enable_opus_inband_fec":1,"enable_opus_extend_inband_fec":1,"rtt_limit_ratio":15,"auto_nack_interval_min_ms":200,"auto_nack_interval_max_ms":1000,"enable_red_count":0,"enable_new_red_turning_logic":0,"enable_new_red_nack_logic":0,"enable_new_target_level_logic":0,"max_extra_target_level":75,"accelerate_neteq":0,"enable_rtx":0,"enable_rr_lossrate_based_red":1,"enable_neteq_waiting":0,"enable_nack":0,"enable_neteq_buffer_level_fix":1,"enable_neteq_target_level_fix":1,"send_side_bwe":0,"bwe_nack_max_rtt":80,"enhance_red_offset":1,"enable_neteq_padding_lossrate_fix":1,"enhance_red_bitrate":1,"enable_alr_bitrate":1,"bind_fec_and_nack":0,)"},
    {"StatsConfig", Text<StatsConfig>(),
     R"("stats_interval_ms":20000,"upload_interval_ms":24000,"level":2,"inner_stats_interval_ms":2000,"uplink_network_callback_count":5,"ice_stats":0,"stats_data_process_interval_ms":5000,"emodel_enable":0,"ignore_stats_for_time_ms":60000,"ignore_stats_if_consume_cost_ms":2000,"quality_monitor_stats_interval_ms":2000,"metric_upload_duration_ms":0,"metric_upload_fix_enable":0,"enable_audio_recv_jitter_stats":1,"audio_bwe_stats":1,)"},
    {"StatsTrialConfig", Text<StatsTrialConfig>(),
     R"("audio_fec_stats":1,"enable_recv_transport_lossrate_stats":1,"enable_p2p_stats_remote_uid":1,"enable_audio_recv_jitter_quality_monitor":1,"fix_video_upload_quality_metric":1,"fix_quality_monitor_signal_level":0,"enable_media_downlink_qm_lr":0,"enable_jitter_fix_59605171":0,"fix_neteq_continue_cng":0,"fix_neteq_continue_cng_v2":0,"fix_network_stats_59297025":0,"enable_smooth_level_stats_v2":0,"poor_smooth_level_frozen_time_ms":340,"poor_smooth_level_active_accelerate":60,"poor_smooth_level_max_continue_loss":22,"poor_smooth_level_max_continue_active_plc":18,"poor_smooth_level_continue_active_plc_count":3,)"},
    {"StatsOptConfig", Text<StatsOptConfig>(),
     R"("opt_stats_lock":1,)"},
    {"ConnectionConfig", Text<ConnectionConfig>(),
     R"("regather_on_failed_networks_init_interval":4000,"regather_on_failed_networks_quick_detect_min_interval":4000,"regather_on_failed_networks_quick_detect_max_interval":32000,"regather_on_failed_networks_times":3,"regather_on_failed_networks_p2p_init_interval":4000,"regather_on_all_networks_times":9,"performance_orient_mode":0,"prune_connection":0,"aggressive_performance_orient_mode":0,"force_ipv4_and_ipv6_any":0,"continue_phase_allocate_when_stop_portallocator":0,"disable_tcp_phase":0,"allow_tcp_listen":0,"prune_non_relay_relay_connection":0,"enable_noninterference_connection":0,"enable_mobility":0,"prefer_ipv6":0,"support_spec_relay_address_family":0,"spec_ipv6_relay_address_family":0,"enable_ipv6":0,"force_enable_ipv6":0,"max_ipv4_networks":3,"strong_selected_connection_ping_interval":500,"weak_selected_connection_ping_interval":250,"forget_after_ms":30000,"min_availiable_wifi_rssi":-67,"ice_performance_rr_switch_damper":0.300000,"ice_performance_rtt_switch_damper":0.500000,"stun_ping_peroid":500,"short_forget_after_ms":10000,"update_media_gray_switch_after_ms":2000,"perfer_relay":1,"force_dual_channel_switch":0,)"},
    {"ConnectionTrialConfig", Text<ConnectionTrialConfig>(),
     R"("disable_spec_ios_network":0,"dual_channel_nomination":1,"enable_dscp":1,"networks_update_interval_ms":5000,"optimize_regather_on_all_networks_times":1,"regather_on_all_networks_times":10,"force_passive_role":1,"use_ipv4_when_no_prefer_ipv6":1,"disable_win_netmonitor":0,"enable_ice_server_failover":1,"enable_port_limit":1,"max_port":50000,"min_port":40000,"p2p_mediaready_opt":0,"relay_filter":7,"disable_linklocal_network":1,"disable_android_network_bind":0,"enable_turn_address_when_select":0,"mac_network_monitor_opt":0,"p2p_signaling_resend_opt":0,"enable_query_netstate":0,"enable_signal_proto_stat":0,"enable_all_relay":0,"enable_dummy_connection":0,"log_dtls_record_info":1,"disable_unknown_network":0,"report_dtls_started":0,"optimize_check_connected":0,)"},
    {"SocketConfig", Text<SocketConfig>(),
     R"("enable_send_buff_size":0,"enable_recv_buff_size":0,)"},
    {"RecorderConfig", Text<RecorderConfig>(),
     R"("fps":20,"width":1920,"height":1080,"bitrate":3000,"enable_dynamic_video_fps":0,"disable_inner_sink":1,"use_fragmented_mp4":1,"frag_duration_us":5000000,"audio_data_running_optimize":1,"key_frame_interval_ms":10000,"fixed_scale_v1":0,"profile":0,"use_x264":0,"crf":28,"vbv_rate":3000,"opt_local_recorder":0,)"},
    {"MacAudioConfig", Text<MacAudioConfig>(),
     R"("enable_audio_unit":0,)"},
    {"AudioiOSConfig", Text<AudioiOSConfig>(),
     R"("hardware_aec":1,"agc_enable":0,"agc_config_enable":0,"agc_limiter":1,"agc_target":3,"agc_gain":9,)"},
    {"AudioOhosStreamConfig", Text<AudioOhosStreamConfig>(),
     R"("sample_rate":48000,"channels":1,"frames_per_buffer":240,"sample_format":1,"latency_mode":0,"record_source_type":7,"play_usage":2,)"},
    {"AudioOhosConfig", Text<AudioOhosConfig>(),
     R"("record":{"sample_rate":48000,"channels":1,"frames_per_buffer":240,"sample_format":1,"latency_mode":0,"record_source_type":7,"play_usage":2},"playout":{"sample_rate":48000,"channels":1,"frames_per_buffer":240,"sample_format":1,"latency_mode":0,"record_source_type":7,"play_usage":2},)"},
    {"AudioOhosBugfixConfig", Text<AudioOhosBugfixConfig>(),
     R"("enable_interrupt_bugfix":0,)"},
    {"AgcConfig", Text<AgcConfig>(),
     R"("enable":1,"gain":9,"target":6,"manager_max_gain":18,)"},
    {"AgcConfig2", Text<AgcConfig2>(),
     R"("fix":0,"cuv":0,"t1":-18,"t2":-24,"r1":2,"r2":4,"min":2,"thr":30,)"},
    {"AudioDumpConfig", Text<AudioDumpConfig>(),
     R"("audio_send_dump":0,"audio_recv_dump":0,"audio_neteq_debug":0,"audio_neteq_dump":0,"audio_device_dump":0,"audio_preg_dump":0,"audio_nnvad_dump":0,)"},
    {"AudioLogicRefineConfig", Text<AudioLogicRefineConfig>(),
     R"("audio_options_refine":0,)"},
    {"AudioPreGainConfig", Text<AudioPreGainConfig>(),
     R"("pre_gain":0,"read_if":0,"nn_vad":0,"snr_db":15,"vlt":200,)"},
    {"AudioVelaMosConfig", Text<AudioVelaMosConfig>(),
     R"("enable_velamos":0,"bad_mos_thrs":180,"bad_ratio_thrs":10,"inter_ratio_thrs":45,"inter_ratio_thrs_re":15,)"},
    {"OptArcrtcPathConfig", Text<OptArcrtcPathConfig>(),
     R"("opt_arcrtc_path":0,)"},
    {"AudioCbLogRefConfig", Text<AudioCbLogRefConfig>(),
     R"("cbl_ref":0,)"},
    {"AudioSpkCapConfig", Text<AudioSpkCapConfig>(),
     R"("extra_channels_num_disable":0,"dt_transparent":0,"capture_delay_ms":40,"allowed_excess_render_blocks":10,)"},
    {"OpusConfig", Text<OpusConfig>(),
     R"("is_enable":1,"amplitude":1,)"},
    {"AudioVolumeConfig", Text<AudioVolumeConfig>(),
     R"("remote_audio_vol_indication_interval_ms":500,)"},
    {"VpConfig", Text<VpConfig>(),
     R"("win_thre":100,"reserve_thre":500,"ratio_thre":50,"energy_thre":-40,"short_mean_thre":-50,"short_long_ratio_thre":5,)"},
    {"NetworkMonitorConfig", Text<NetworkMonitorConfig>(),
     R"("bad_lossrate_enable":1,"alarm_threshold":10,"alarm_window":20,"nack_threshold":30,"neteq_threshold":50,"ice_broken_notify_delay_second":10,"neteq_threshold_max":80,"ice_lossrate_threshold":20,"ice_lossrate_threshold_max":80,"frozen_warning_threshold":1500,"enable_notify_request_to_pause_uplink_tcp":1,"pause_uplink_tcp_max_bitrate":200000,"resume_uplink_tcp_min_bitrate":500000,"pause_uplink_tcp_min_ms":10000,"resume_uplink_tcp_min_ms":30000,"uplink_tcp_base_bitrate":25000,"enable_notify_request_to_pause_downlink_tcp":1,"pause_downlink_tcp_max_bitrate":200000,"resume_downlink_tcp_min_bitrate":200000,"resume_downlink_tcp_min_ms":30000,"enable_bad_transport_lossrate":0,"transport_loss_threshold":50,"transport_higher_loss_threshold":60,"enable_tranpsort_downlink_lossrate":0,"enable_weak_stream_lossrate":0,"weak_stream_lossrate_threshold":40,"weak_stream_lossrate_window":500,"enable_network_quality_opt":0,"enable_report_network_quality_app":0,"report_network_quality_max_participant_num":2,"report_network_quality_min_interval_ms":10000,"bwe_rtt_threshold":1000,"ice_rtt_threshold":1000,"bwe_uplink_loss_threshold":50,)"},
    {"NetworkMonitorTrialConfig", Text<NetworkMonitorTrialConfig>(),
     R"("p2p_report_peer_network_quality":0,"p2p_peer_network_alarm_threshold":10,"p2p_ping_turn_interval_ms":500,"p2p_ping_turn_rtt_threshold":1000,"p2p_ping_turn_lossrate_threshold":60,"enable_bwe_stats_quality_event":0,"enable_callme_network_event":0,"callme_alarm_threshold":15,"enable_bwe_network_quality_monitor":0,"p2p_fix_66129188":1,"short_forget_after_ms":6000,)"},
    {"RoiConfig", Text<RoiConfig>(),
     R"("manufacturer":"zephs","cpu_detect_enable":1,"velaseg_opencl_win":0,"optimize_video_effect":0,"optimize_set_params":0,"refine_lumi_loader":0,"disable_lumi":0,"lumi_debug_log":0,"skin_buffing":1.500000,"skin_sharpen":0.600000,"pouch":1.000000,"nasolabial_folds":1.000000,"local_buffing":0.000000,"skin_whitening":1.500000,"skin_resolution":0.400000,"bright_eyes":1.000000,"whiten_teeth":1.000000,"skin_whitening_factor":2.000000,"face_buffing_factor":2.000000,)"},
    {"VelabeautyConfig", Text<VelabeautyConfig>(),
     R"("vela_beauty_enable_v1":0,"fixcrash_66846260":1,)"},
    {"AudiogroupConfig", Text<AudiogroupConfig>(),
     R"("enable":0,)"},
    {"VideodenoiseConfig", Text<VideodenoiseConfig>(),
     R"("denoise_type":0,)"},
    {"OptimpreprocessConfig", Text<OptimpreprocessConfig>(),
     R"("enable":1,)"},
    {"VideoSR5Config", Text<VideoSR5Config>(),
     R"("enable_video_super_resolution":0,"max_input_width":320,"max_input_height":180,"super_resolution_rate":2,"close_sr_time_limit":50,"degrade_sr_time_limit":30,"cost_time_list_length":8,"pending_task_max_num":5,)"},
    {"ScreenSrConfig", Text<ScreenSrConfig>(),
     R"("enable_screen_super_resolution":0,"max_screen_input_width":1920,"max_screen_input_height":1080,"max_screen_pixel":2400000,"screen_super_resolution_rate":2,"degrade_screen_sr_time_limit":70,"screen_upsample_method":0,"cost_time_list_length":8,"pending_task_max_num":5,"max_screen_queue_frame_count":8,"degrade":0,"enable_debuglog":0,"debuglog_framecount":3,)"},
    {"P2pConfig", Text<P2pConfig>(),
     R"("makecall_timeout_seconds":30,"acceptcall_timeout_seconds":30,"confirmcall_timeout_seconds":30,"wait_relay_candidate":1,)"},
    {"P2pStatsConfig", Text<P2pStatsConfig>(),
     R"("add_option":1,)"},
    {"P2pRecordConfig", Text<P2pRecordConfig>(),
     R"("enable":0,"enhance_ufrag":0,)"},
    {"AudioPreloadConfig", Text<AudioPreloadConfig>(),
     R"("ap3_avx2_kill":0,"sys_ap_bypass":0,"enc_app_change_check_kill":0,"vad_for_rtp_extension":0,"apm_shared_stats_update":0,"opus_stats_update":0,"low_rms_level_threshold":-35,"high_rms_level_threshold":-12,"min_vol_level":50,"max_vol_level":100,"speak_share_headroom":3,"speak_share_low_level":1,"speak_share_max_level":500,"reserve_level_observer_queue":0,"speak_share_eq_parameters_set":0,"speak_share_eq_accelerate_level":30,"speak_share_eq_preemptive_expand_level":10,"speak_share_eq_read_low_level":3,"speak_share_audio_processing_mic":0,"hot_alter_disable":0,"aec3_delay_extend":0,"aec3_delay_block":8,"delay_logging":1,"delay_agnostic":3,"speex_using":1,"nlp_mode":4,"aec4_optimization":1,)"},
    {"SdkConfig", Text<SdkConfig>(),
     R"("release_sdk_thread_delay_ms":10000,"thread_proxy_clear_message_in_dtor":0,"use_thread_delegate":0,"enable_task_trace":1,"enable_message_counter":0,"use_thread_proxy_clear2":0,"video_pipeline_optimize":1,"use_rtc_camera_capture_mac":1,"use_native_framebuffer_pipeline":0,"device_default_primary":1,"enhance_stream_mute":0,"disable_p2p_audio_rtx_send":1,"enable_audio_option_for_codec_setting":0,"enable_audio_option_for_stereo":0,"enable_notify_for_new_render_observer":1,"fix_buffer_overflow_render_thread_queue":1,"d3d_sampler_mode_opt":0,"fix_video_track_race_condition":1,"not_render_invisible_window":1,"bug47404486_avoid_invalid_this_off":0,"bug45554657_bad_thread_destroy_off":0,"arcrtc_fast_quality_callback_on":0,"drop_frame_when_encoder_blocked":0,"fix_local_recorder_crash_off":0,"arcrtc_report_no_video_frame":0,"arcrtc_general":0,)"},
    {"SdkTrialConfig", Text<SdkTrialConfig>(),
     R"("fix_rtp_packet_decode_twice":1,"fix_camera_format_invalid":1,"optimize_big_conference":1,"participant_timeout_s":280,"dont_remove_used_ssrcs_if_unsub_fail":1,"optimize_big_conference_v2":1,"optimize_big_conference_v3":1,"max_protect_delay_ms":200,"safe_sdp":1,"enable_sub_video_profile":1,"optimize_ice_event_report":1,"win_print_cmd_code_page":1,"win_print_cmd_with_utf8":0,"optimize_ice_fail_attr":1,"enable_force_stats":1,"down_network_weak_report":0,"optimize_down_network_weak_check":0,"down_network_weak_check_interval_ms":30000,"enable_smooth_level_poor_report":0,"optimize_no_delivery_event":0,"bugfix_250728":0,"optimize_republish":0,"enable_p2p_custom_message":0,"optimize_p2p_cancel_callee":0,"stop_android_network_monitor_when_leave":0,"optimize_regular_conference":0,"optimize_conference_report":0,"optimize_siomessage_log":0,"max_siomessage_array_size":50,)"},
    {"SignalTrialConfig", Text<SignalTrialConfig>(),
     R"("support_socketio_sync_stop":1,"android_sub_delay_time_in_ms":20,"support_signaling_migration":1,"max_reconnect_timeout_ms":60000,"enable_connect_sequence":1,"enable_print_traceroute":1,"enable_ping":1,"ping_list":["one.one.one.one"],"ping_duration":25,"min_ping_interval":60,"max_ping_count":5,"enable_signal_ipv6":0,"resend_unpub_unsub":1,"enable_signal_ping":1,"sio_wspp_log_level":2,"use_crt_thread_api":0,"enable_print_tr_mobile":0,"traceroute_mask_hops":0,"traceroute_proto":0,"ping_proto":0,"enable_asio_tls_logger":0,)"},
    {"SignalBigConferenceOptimizeConfig", Text<SignalBigConferenceOptimizeConfig>(),
     R"("optimize_signal_for_big_conference":1,"optimize_msid_for_big_conference":0,)"},
    {"SubscribeConfig", Text<SubscribeConfig>(),
     R"("enable_simulcast":0,"enable_bframe":0,)"},
    {"BaseConfig", Text<BaseConfig>(),
     R"("enable_kqueue":1,"thread_wait_fail_sleep_ms":5,)"},
    {"SignalTransportPoolConfig", Text<SignalTransportPoolConfig>(),
     R"("max_available_transport_count":8,"max_connecting_transport_count":16,"ack_delay_ms":2000,"ack_timeout_ms":4000,"connecting_delay_ms":4000,"connecting_timeout_ms":8000,"idle_transport_lifetime_ms":15000,"connect_failed_too_fast_ms":100,"regist_transport_listener":1,"print_state_interval_ms":5000,"reconnection_optimize":1,)"},
    {"NetworkDiagConfig", Text<NetworkDiagConfig>(),
     R"("nd_enable":1,)"},
    {"AudioDeviceParameters", Text<AudioDeviceParameters>(),
     R"("rec_sys_buf_len":0,"play_sys_buf_len":0,"mms":0,)"},
    {"AudioDeviceBuiltInConfig", Text<AudioDeviceBuiltInConfig>(),
     R"("ap_bp":0,"ec_bp":0,"ns_bp":0,"gc_bp":0,)"},
    {"NeteqConfigv2", Text<NeteqConfigv2>(),
     R"("enable_smooth_fast_attenuation":0,"enable_normal_fade_in":0,"enable_update_muted_expand":0,"sfu_empty_buffer_smooth_level_opt":0,"update_muted_expand_interval":4,"update_muted_expand_max":3,)"},
    {"CaptureOutputUsageConfigv2", Text<CaptureOutputUsageConfigv2>(),
     R"("enable":0,)"},
    {"UltrasonicConfig", Text<UltrasonicConfig>(),
     R"("enable":0,"delay":1500,)"},
    {"AudioLoopbackConfig", Text<AudioLoopbackConfig>(),
     R"("winlpb":0,"win11lpb":0,"cap_stream_delay":100,"lpb_stream_delay":40,"mac13lpb":0,)"},
    {"ExAudioProcessingConfig", Text<ExAudioProcessingConfig>(),
     R"("bf_enable":0,"dump_enable":0,"device_manu":"",)"},
    {"ExQrvS3d0Config", Text<ExQrvS3d0Config>(),
     R"("dump":0,)"},
    {"ExQrvEvstProcessingConfig", Text<ExQrvEvstProcessingConfig>(),
     R"("evt_enable":0,"dump_enable":0,)"},
    {"LogConfig", Text<LogConfig>(),
     R"("hit_interval_count":50,"enable_async_logger":0,"opt_worker_log":0,"opt_network_log":0,"opt_network_event":0,"track_worker_lag":0,"track_netowrk_lag":0,)"},
    {"WinArrayConfig", Text<WinArrayConfig>(),
     R"("enabel_win_mic_array_select":0,)"},
    {"AndroidHwDeviceConfig", Text<AndroidHwDeviceConfig>(),
     R"("is_rooms":0,)"},
    {"EndToEnd3Config", Text<EndToEnd3Config>(),
     R"("enable":0,"support_ntp_send_time_extension":0,"enable_rtcp_based_delay":0,"enable_rtcp_half_of_rtt":0,)"},
    {"AudioSFUConfigV1", Text<AudioSFUConfigV1>(),
     R"("enable":0,"fix_sfu_failover_ssrc":0,"enable_audio_playout_data_in_recorder":0,"support_simultaneous_interpretation":0,)"},
    {"OnePCConfigV1", Text<OnePCConfigV1>(),
     R"("enable":0,"enable_lip_sync":0,"need_personality_audio_stream":1,"fix_dummy":1,"fix_srtp":1,"fix_network_measurement":1,"track_pub_api":1,)"},
    {"ZanConfig", Text<ZanConfig>(),
     R"("captureMode":2,"maxCaptureInterval":1000,"maxCapRetryCnt":9,"win10WdaMode":0,"win11WdaMode":2,"magExclCnt":18,"first_timeout":2000,"capturerType":-1,"win11Hdx":0,"winMagCursor":0,"winForceWgc":0,"winHostSwitch":1,"winWgcCursor":1,"winPreldHost":1,"winNoCompCheck":0,"winModeSwitch":0,"macForceOnly":0,"macCapDebug":0,"kevPollType":0,"skipWindowUpdate":0,"winNoD2D":0,"macCgdsFps":0,"restartDelay":0,"winGpuMon":0,"magProcImg":1,"d3d11Check":1,"wdaFallback":0,"dxgiAdapter":1,"winNoPresent":0,"magFpsAdapter":1,"magConfigFile":1,"noMotionOpt":0,"dbgScreenFrame":0,"magThreadMode":0,"macResampling":0,"zanResampling":0,"winNoResampling":0,"winUseNewGdiWindowCapturer":0,"winBlankCheck":1,"macEnableSingleWindowCapture":0,"macEdid_arm64":0,"macEdid_x64":0,"winDxgiBlankCheck":0,"macSckEnableFailCount":0,"enableBugfix0415":1,"bugfix250616":1,)"},
    {"GeneralSimConfigP2", Text<GeneralSimConfigP2>(),
     R"("fps":15,"fix_rate":0,)"},
    {"SimHotFixConfig", Text<SimHotFixConfig>(),
     R"("fix_forward_flag":1,)"},
    {"PublishHotFixConfig", Text<PublishHotFixConfig>(),
     R"("fix_resolution":1,)"},
    {"ArcRTCAudioConfig", Text<ArcRTCAudioConfig>(),
     R"("audioSessionMixWithOthers":0,"audioDeviceManagerAndroid":0,"enableGeneralAudioOpt":0,"enableAudioCodecSetting":0,"audio_max_encode_bitrate_bps":64000,"music_mode":0,"audioSessionSupportRestriction":0,"audio_session_route_mode":0,"enableAudioRouteOpt":0,"audio_focus_enable":1,"enableResetAudioSession":0,)"},
    {"VideoCodecConfig", Text<VideoCodecConfig>(),
     R"("reuseEncoder":0,"reportErrorCodes":0,"checkCodecBlock":0,"discardVideoFrame":0,"initWhileEncoding":0,"fixMFXInit":0,"vtbCheckFormatAcceptable":0,"encoderAlignment":0,"dynamicDecoderRetryCount":2,"dynamicDecoderRetryResolution":2088960,"fixEncoderWrapperCrash":0,"fixMCCrash":0,"getMCProfiles":0,"HWMinQP":18,"HWMaxQP":51,"keyFrameIntervalSec":20,"enableFramerateBitrateAdjust":0,"fixVTBBadDataError":0,"fixTextureAlignment":0,"enableDecodeMaxResCheckV2":0,"fixAlignDrawer":0,"fixAlignDrawerBlack":0,"fixHWFallbackLeak":0,)"},
    {"HardwareInfoConfig", Text<HardwareInfoConfig>(),
     R"("systemPerformanceMonitor":1,"systemPerformanceStatsIntervalMs":2000,"systemPerformanceStatsPeriodMs":5000,"enableThreadCpuMonitor":1,"enableHaredwareInfoStats":1,"enableGPUInfoStats":1,"enableExtraInfoStats":1,"enablInstructionSet":1,"enableMachStatistics":1,"reportMaxCpuUsage":1,"fixSyncStopStats":1,"enableGpuUsage":1,"enableAppleChips":1,"enumAllGpu3D":0,"gpuStatsInterval":15000,"enableSubprocessStats":1,"enableAv1CodecInfo":0,"enablePerfLevelStats":0,"subProcessNames":"",)"},
    {"VideoAdapterConfig", Text<VideoAdapterConfig>(),
     R"("alignWidthToMultiplesOf16":0,)"},
    {"LinkClientConfig", Text<LinkClientConfig>(),
     R"("enable":0,"enable_ds":0,"enable_reliable":0,"enable_websocket":0,"enable_quic":0,"log_level":1,"ds_msg_timeout_in_ms":65000,"no_transaction_over_reliable":0,)"},
    {"ArcRTCVideoConfig", Text<ArcRTCVideoConfig>(),
     R"("enableArcRTCRenderer":0,"enableFirstPacketObserver":0,"isArcrtcVideo":0,"enableNewFrameAdapt":0,"enableSignalMirror":0,)"},
    {"ArcRTCAlgoConfig", Text<ArcRTCAlgoConfig>(),
     R"("aRtcPath":0,"aRtcLp":"","aRtcMp":"",)"},
    {"ArcRTCFailoverConfig", Text<ArcRTCFailoverConfig>(),
     R"("resub":0,)"},
    {"ArcRTCSdkConfig", Text<ArcRTCSdkConfig>(),
     R"("enableMediaExtension":0,"enableAudioRSApi":0,"enableScreenCapObs":0,)"},
    {"VideoOhosConfig", Text<VideoOhosConfig>(),
     R"("enable_native_crop_and_scale":0,)"},
    {"VideoRenderConfig", Text<VideoRenderConfig>(),
     R"("use_gdi":0,"enable_d3d11_v1":0,"enable_d3d11_cubic":1,"enable_d3d11_usm":1,"enable_d3d9_usm":0,"d3d9_use_compiled_shader":1,"enable_metal_usm":0,"d3d9_sampler_mode_opt":1,"usm_performance_level":10,"cubic_performance_level":10,"reuse_d3d11_renderer":0,"win_disable_d3d_on_nubelo":1,"disable_d3d_on_vmware":1,"enable_d3d11_box":0,"enable_d3d9_box":0,"share_d3d11_device":0,"only_use_d3d11_feature_level":1,"enable_render_stats":1,"box_filter_threshold":2.000000,)"},
    {"VideoRenderOptConfig", Text<VideoRenderOptConfig>(),
     R"("enable_downgrade":1,"reset_downgrade_days":7.000000,"fix_mac_window_resize":1,"mac_use_display_device":0,)"},
    {"VideoRenderAPIConfig", Text<VideoRenderAPIConfig>(),
     R"("enableAsyncRenderApi":0,"enableAsyncUnsub":0,)"},
    {"LogFileConfig", Text<LogFileConfig>(),
     R"("logsize":0,"first_size":0,)"},
    {"SrtpConfig", Text<SrtpConfig>(),
     R"("srtpInfo":0,"srtcpInfo":0,"gcmCrypto":0,)"},
    {"FrameBufferConfig", Text<FrameBufferConfig>(),
     R"("nackBased":0,"rttMult":0.500000,"stdDev":2.330000,"offsetMs":140,"calculateVpmDelay":0,"pendingCleanStash":0,)"},
    {"VideoDumpConfig", Text<VideoDumpConfig>(),
     R"("dumpType":0,"maxRawDataFile":1,"autoStart":0,"dumpWithoutKeyFrame":0,"maxRawDataFileSize":52428800,"maxEncoderDataFileSize":20971520,"arcrtc_use":0,"allow_downsize_yuv":1,)"},
    {"DplcConfigV3", Text<DplcConfigV3>(),
     R"("enable":0,"enablev2":0,"enableCodecPlc":0,"enableLevelLimit":0,"enCheckVI":0,"enHfOpt":0,"enMergeOpt":0,"enCorrOpt":0,"enMusicmc":0,"enableNeteqTimeMonitor":0,"x86VI":0,"armVI":0,"cpuThreadNum":1,"modelPath":"",)"},
    {"TurnRequestConfig", Text<TurnRequestConfig>(),
     R"("enable":0,"supportProxy":0,"combineDefault":1,"supportAnyAddress":1,"avoidReallocate":1,"requestTimeout":2000,)"},
    {"TurnSelectConfig", Text<TurnSelectConfig>(),
     R"("privateKey":"","keyVersion":"","url":"",)"},
    {"ServerBWEConfig", Text<ServerBWEConfig>(),
     R"("pcc":0,)"},
    {"DegradationConfig", Text<DegradationConfig>(),
     R"("fixScreen":1,"minPixelCountFlow":0,"minPixelCountWeakFlow":449000,"adjustProjMinPixels":0,"cameraDP":-1,"fixProjDP":0,)"},
    {"RmccConfig", Text<RmccConfig>(),
     R"("enable":0,"useAvf":0,"cursorFps":30,"reportFps":30,"adminElevate":1,"scanCode":1,"dragEvent":1,"scaleMacIcon":0,"dsChannel":0,"lwpMaxFps":30,)"},
    {"SimultaneousInterpretationConfig", Text<SimultaneousInterpretationConfig>(),
     R"("defaultLimitGain":0.100000,"vadInactiveEventSec":4,"vadActiveEventFrame":2,"enVadDetailStats":0,"enAfRamp":0,"fixVELock":0,"fixVadAD":0,"fix60409659":0,"fix61363094":0,)"},
    {"OnepcDefaultCodecConfig", Text<OnepcDefaultCodecConfig>(),
     R"("pub":"",)"},
    {"SdpConfig", Text<SdpConfig>(),
     R"("videoCapsNegotiateSep":0,"androidUseHwDecodeCaps":0,)"},
    {"RtmpConfig", Text<RtmpConfig>(),
     R"("fix_bitrate_config":0,"fix_soft_encode_key_frame_interval":0,"key_frame_interval":80,)"},
    {"RepubConfig", Text<RepubConfig>(),
     R"("camera":0,)"},
  };
  // The reference stays valid until the program ends because the table is static. Callers loop
  // over it by const reference, which avoids copying the long strings.
  return goldens;
}

// The writer's text as a JSON object: its final comma removed, then braces.
bool ParsesAsObject(const std::string& text, Json::Value* root, std::string* errors) {
  // A working copy is needed because the text comes in as a const reference and the next step
  // shortens it. The caller's string keeps its final comma for its own checks and messages.
  std::string body = text;
  // Removes one comma and no more. A text ending in two commas would keep one, and the strict
  // reader would then reject it, so a doubled separator is still noticed. The empty check comes
  // first because back() on an empty string is undefined.
  if (!body.empty() && body.back() == ',') body.pop_back();
  // Writers return a run of members without outer braces, so the braces are added here. For
  // example, "b":1, becomes {"b":1}, and an empty text becomes {}, which is still a valid object.
  const std::string document = "{" + body + "}";
  Json::CharReaderBuilder builder;
  // Strict mode replaces the builder's default settings. It refuses comments, trailing commas,
  // text after the root value and duplicate keys. The duplicate rule is the valuable one here: a
  // key written twice in a section would look harmless in the text, and a lenient reader would
  // quietly keep just one of the two values.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // newCharReader() hands back a raw pointer that the caller must delete, so it goes straight into
  // a unique_ptr and is released on return.
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // The reader takes a begin and an end pointer into the document, so the document has to be a
  // named string that outlives the call. On failure the result is false and the errors string
  // holds the reader's explanation, which the callers print.
  return reader->parse(document.data(), document.data() + document.size(), root, errors);
}

// Checks the shape shared by the section texts: a comma at the end, no comma before a closing
// bracket, no spaces, and valid JSON once wrapped. The checks are non-fatal, so one call can
// report several problems. The substring searches also look inside string values, so pass in
// records whose values hold no space and neither of the two bracket pairs; a path with a space in
// it would fail here although the writer did its job.
void ExpectWellFormed(const std::string& text, const std::string& what) {
  // Adds the record name to each failure reported before this function returns. Without it, a
  // failure inside the loop over the golden table would give this helper's line but not the row it
  // came from.
  SCOPED_TRACE(what);
  // An empty text is legal: AudioDeviceFormat writes nothing when none of its values is present.
  // The guard also keeps back() from being called on an empty string.
  if (!text.empty()) {
    // The final comma is part of the contract. It lets sections and members be joined by plain
    // appending, and whoever closes the surrounding object or array removes it.
    EXPECT_EQ(text.back(), ',') << text;
  }
  // A match would mean that a nested object was closed without first dropping the comma of its
  // last member. The comma at the very end of the text is not affected, since no bracket follows
  // it.
  EXPECT_EQ(text.find(",}"), std::string::npos) << text;
  // The same rule for arrays: the last element must not be followed by a comma. An empty list has
  // to come out as [] with nothing in between.
  EXPECT_EQ(text.find(",]"), std::string::npos) << text;
  // The texts are compact, with no blank after a colon or a comma. The exact comparisons in the
  // other tests depend on that, because a single added space would break every expected string
  // that spans more than one member.
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  Json::Value root;
  std::string errors;
  // The parser sees what the substring checks cannot, such as an unbalanced bracket, a repeated
  // key or a bare word used as a value. The message shows the reader's error first and then the
  // whole text, so the position it reports can be looked up.
  EXPECT_TRUE(ParsesAsObject(text, &root, &errors)) << errors << "\n" << text;
}

// Pins the byte-exact text of the defaults: key spelling, key order, number format and the default
// values themselves. An intended change to any of these needs the matching expected string edited
// by hand, including rows where the record is nested in another one.
TEST(SectionTextTest, DefaultRecordsMatchTheirGoldenText) {
  // The left side is a std::string, so this compares characters and not addresses. EXPECT rather
  // than ASSERT lets the loop finish, so one run lists every row that is out of date after a
  // change to a shared record.
  for (const Golden& g : Goldens()) EXPECT_EQ(g.text, g.expected) << g.record;
}

// An independent check of the same texts. The golden comparison would accept broken syntax if the
// expected string had been copied from broken output, because both sides would agree. Here a real
// parser decides instead.
TEST(SectionTextTest, EveryDefaultTextIsJsonMemberRun) {
  // The record name is passed on as the trace label. The AudioDeviceFormat row goes through here
  // with an empty text and is accepted as an object with no members.
  for (const Golden& g : Goldens()) ExpectWellFormed(g.text, g.record);
}

// ---- Building blocks -------------------------------------------------------

TEST(SectionTextTest, NumberForms) {
  using writers::MemberText;
  // The numbers sit at the edges where a wrong conversion shows. 4294967295 would print as -1 if
  // handled as a signed 32-bit value, and 4294967296 would print as 0 if cut to 32 bits. The
  // smallest 64-bit value is spelled as -9223372036854775807 - 1 because its positive counterpart
  // does not fit in a long long literal. Floating values have six decimals and no exponent, so
  // 1e-7 becomes 0.000000 and 1e20 is written out in full.
  const struct {
    // An owning string, because the MemberText that produced it is a temporary and is gone once
    // its initialiser has been evaluated.
    std::string text;
    // Beyond numbers, the rows fix three rules. Booleans are written as 1 and 0, not as true and
    // false. An absent optional writes neither key nor value, so the result is empty. Object()
    // takes a member run that still has its trailing comma and drops it: "a":1, goes in and
    // "n":{"a":1}, comes out.
    const char* expected;
  } cases[] = {
      {MemberText().Bool("b", true).Bool("c", false).Take(), R"("b":1,"c":0,)"},
      {MemberText().Int("i", -1).Take(), R"("i":-1,)"},
      {MemberText().Int("i", std::numeric_limits<int32_t>::min()).Take(), R"("i":-2147483648,)"},
      {MemberText().UInt16("u", 65535).Take(), R"("u":65535,)"},
      {MemberText().UInt("u", 4294967295u).Take(), R"("u":4294967295,)"},
      {MemberText().Int64("l", 4294967296LL).Take(), R"("l":4294967296,)"},
      {MemberText().Int64("l", -9223372036854775807LL - 1).Take(), R"("l":-9223372036854775808,)"},
      {MemberText().Float("f", 0.5f).Take(), R"("f":0.500000,)"},
      {MemberText().Float("f", 0.1f).Take(), R"("f":0.100000,)"},
      {MemberText().Double("d", 1e-7).Take(), R"("d":0.000000,)"},
      {MemberText().Double("d", 1e20).Take(), R"("d":100000000000000000000.000000,)"},
      {MemberText().Double("d", -2.25).Take(), R"("d":-2.250000,)"},
      {MemberText().Str("s", "").Take(), R"("s":"",)"},
      {MemberText().Str("s", "a\"b\\c").Take(), "\"s\":\"a\"b\\c\","},
      {MemberText().OptInt("o", std::nullopt).Take(), ""},
      {MemberText().OptInt("o", 7).Take(), R"("o":7,)"},
      {MemberText().Object("n", "").Take(), R"("n":{},)"},
      {MemberText().Object("n", R"("a":1,)").Take(), R"("n":{"a":1},)"},
      {MemberText().StrArray("ips", {}).Take(), R"("ips":[],)"},
      {MemberText().StrArray("ips", {"a", "b"}).Take(), R"("ips":["a","b"],)"},
      {MemberText().UIntArray("r", {}).Take(), R"("r":[],)"},
  };
  // No row label is needed: the key and value in the printed text already show which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Covers the helper that ends nested objects and arrays. It looks at the last character, removes
// it if it is a comma, and then appends the closing string. Because a writer puts a comma after
// each member without knowing which is the last, this step is what keeps nested texts valid.
TEST(SectionTextTest, ClosingRuleRemovesOneCommaAtMost) {
  const struct {
    // The text as it stands before closing: either a run that ends in a comma or a bracket that
    // has just been opened. In the second case there is nothing to remove, so "a":{ plus }, gives
    // "a":{}, for an empty object.
    std::string text;
    // The closing string normally carries its own comma, as in }, or ],. That comma separates the
    // closed value from the next member, and it is in turn the one removed when the enclosing
    // object is closed.
    const char* closing;
    // The row x,, shows that a single comma is taken: closing it with } gives x,} and not x}. The
    // row with empty text shows that the helper copes with having no last character to look at.
    const char* expected;
  } cases[] = {
      {R"("a":{"x":1,)", "},", R"("a":{"x":1},)"},
      {R"("a":{)", "},", R"("a":{},)"},
      {R"("a":[)", "],", R"("a":[],)"},
      {"x,,", "}", "x,}"},
      {"", "}", "}"},
  };
  for (const auto& c : cases) {
    // Close() changes its argument in place and the table is const, so each row works on its own
    // copy.
    std::string text = c.text;
    // Returns nothing that is used here; the result is read back from the string that was passed
    // in.
    writers::Close(text, c.closing);
    EXPECT_EQ(text, c.expected);
  }
}

// Shows that infinity and NaN reach the text as the bare words inf and nan. The test searches for
// substrings and does not go through ExpectWellFormed, whose strict parser accepts finite numbers
// only.
TEST(SectionTextTest, FloatingValuesAreNotValidated) {
  BweConfig bwe;
  // The two values go into neighbouring doubles of one record, and the rest keep their defaults.
  // Both results can therefore be read from a single ToString() call.
  bwe.nack_rtt_gain = std::numeric_limits<double>::infinity();
  bwe.interval_gain = std::numeric_limits<double>::quiet_NaN();
  const std::string text = bwe.ToString();
  // The closing comma is part of the search on purpose. It proves that the word ends there, so a
  // longer spelling such as infinity would not match.
  EXPECT_NE(text.find(R"("nack_rtt_gain":inf,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("interval_gain":nan,)"), std::string::npos) << text;
}

// ---- Credentials -----------------------------------------------------------

TEST(SectionTextTest, RelayCredentialsAreMasked) {
  // The golden row of this record has both credentials empty, so it cannot show masking. Real
  // values have to be set here.
  UserIceConfig ice;
  // Every test value that must stay hidden contains the word secret. One search for that word then
  // covers the whole text, wherever a leak might occur, and also catches a value that was only
  // partly masked.
  ice.username = "turn-user-secret";
  ice.password = "turn-pass-secret";
  std::string text = ice.ToString();
  // The mask is six asterisks whatever the length of the value: these inputs have 16 characters
  // each. The text therefore does not reveal how long a credential is. Searching for both members
  // in one string also fixes their order and that nothing is written between them.
  EXPECT_NE(text.find(R"("username":"******","password":"******",)"), std::string::npos) << text;
  // Looking at the masked members alone would miss a copy of the value written under a different
  // key, so the whole text is searched.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // The mask contains no quote, backslash or space, so a masked section still has to pass the
  // general shape checks.
  ExpectWellFormed(text, "UserIceConfig");

  // Second half of the rule: an empty credential stays empty and is not masked. A reader of the
  // text can then tell a value that was never configured from one that was set and hidden.
  ice.username.clear();
  ice.password.clear();
  text = ice.ToString();
  EXPECT_NE(text.find(R"("username":"","password":"",)"), std::string::npos) << text;
}

// The proxy section treats its two credentials differently. The user name is masked like
// elsewhere, while the password is left out altogether, key included.
TEST(SectionTextTest, ProxyUserNameIsMaskedAndPasswordNeverWritten) {
  ProxyConfig proxy;
  proxy.username = "proxy-user-secret";
  proxy.password = "proxy-pass-secret";
  const std::string text = proxy.ToString();
  // The user name goes through the same key-based masking as the relay section, so the same six
  // asterisks are expected.
  EXPECT_NE(text.find(R"("username":"******",)"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  // Searches for the bare word, so it fails even if a password member were added with a masked or
  // an empty value.
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
}

// Two small records whose whole text can be compared. An exact match proves more than a search: it
// also shows that no further member is written beside the masked ones.
TEST(SectionTextTest, TokenTurnPartAndTurnSelectionKeyAreMasked) {
  TurnAuthConfig turn;
  turn.username = "token-user-secret";
  turn.password = "token-pass-secret";
  EXPECT_EQ(turn.ToString(), R"("username":"******","password":"******",)");

  // Mixes one hidden and two visible members. The key version and the address are needed to see
  // which selection settings are in use, and they are written as they are.
  TurnSelectConfig select;
  select.privateKey = "private-key-secret";
  select.keyVersion = "v2";
  select.url = "https://turn.example/select";
  // keyVersion stays readable next to the masked privateKey because masking compares whole key
  // names; a rule that looked for the word key inside a name would have hidden both.
  EXPECT_EQ(select.ToString(),
            R"("privateKey":"******","keyVersion":"v2","url":"https://turn.example/select",)");
}

// Masking belongs to Str() itself and depends on the key alone. A writer that uses one of these
// keys gets it without asking, and a new sensitive key is written in the clear until its name is
// known to Str().
TEST(SectionTextTest, SecretKeysAreMaskedWhereverTheyAreWritten) {
  using writers::MemberText;
  // The builder is called directly, so the rule is tested apart from any record. To extend the set
  // of masked keys, add the name here as well.
  for (const char* key : {"password", "username", "privateKey", "credential"}) {
    // The first piece is made a std::string because two character pointers cannot be added. For
    // password this builds "password":"******", as the expected text.
    EXPECT_EQ(MemberText().Str(key, "clear").Take(), std::string("\"") + key + "\":\"******\",");
    // An empty value has nothing to hide and keeps its empty quotes, for each of these keys.
    EXPECT_EQ(MemberText().Str(key, "").Take(), std::string("\"") + key + "\":\"\",");
  }
  // Only whole keys count: other keys keep their text.
  EXPECT_EQ(MemberText().Str("user", "x").Str("Password", "y").Take(), R"("user":"x","Password":"y",)");
}

// ---- Audio -----------------------------------------------------------------

TEST(AudioSectionTextTest, DeviceFormatWritesOnlyPresentValues) {
  // The values of a device format are optional. Those that were set are written and the others are
  // skipped, which is why the golden text of the device section shows "record":{} and
  // "playout":{}.
  AudioDeviceConfig device;
  // The playout side is filled before the record side to show that the text follows the writer's
  // order and not the order of assignment.
  device.playout.volume = 5;
  device.record.sample_rate = 16000;
  device.record.channels = 2;
  device.record.volume = 255;
  const std::string text = device.ToString();
  // rfind with start position 0 can match at index 0 only, so comparing its result with 0 means
  // that the text starts with this string. Unlike find, it does not scan the rest of a long text
  // when the prefix differs. The same idiom is used in many tests below.
  EXPECT_EQ(text.rfind(R"("record":{"sample_rate":16000,"channels":2,"volume=":255},"playout":{"volume=":5},)", 0),
            0u)
      << text;
  // Runs the general checks on a partly filled format, where the last written value changes with
  // what is present and the comma still has to be dropped before the closing brace.
  ExpectWellFormed(text, "AudioDeviceConfig");
}

// Checks that the three adaptation records end up under their own keys and that a list of records
// is written as an array of objects.
TEST(AudioSectionTextTest, DeviceSectionRecordOptionsAndAdaptRecords) {
  AudioDeviceConfig device;
  // The three records have the same type and the same default of 7. The values 1, 2 and 3 make
  // them distinguishable, so a writer that used one record for two keys would be caught.
  device.adapt.audioApi = 1;
  device.bluetooth_adapt.audioApi = 2;
  device.music_mode_adapt.audioApi = 3;
  // The first element keeps its defaults and the second changes two members. Together they show
  // the order of the elements and that no value carries over from one element to the next.
  device.record_options.push_back(AudioRecordOption{});
  AudioRecordOption second;
  second.force = true;
  second.sample_rate = 44100;
  device.record_options.push_back(second);
  const std::string text = device.ToString();
  // The opening quote in the search keeps this from matching inside "bluetooth_adapt" or
  // "music_mode_adapt", where the word adapt follows an underscore.
  EXPECT_NE(text.find(R"("adapt":{"manualConfigAudioClass":0,"audioApi":1,)"), std::string::npos);
  EXPECT_NE(text.find(R"("bluetooth_adapt":{"manualConfigAudioClass":0,"audioApi":2,)"), std::string::npos);
  EXPECT_NE(text.find(R"("music_mode_adapt":{"manualConfigAudioClass":0,"audioApi":3,)"), std::string::npos);
  // Adjacent literals are joined by the compiler into one string. Each element has lost its own
  // final comma before the brace. The comma between the elements is added by the array, and the
  // last one has none before the bracket.
  const std::string options =
      R"("record_options":[{"force":0,"hardware_aec":1,"hardware_ns":1,"audio_api":7,"audio_source":7,"sample_rate":-1,"audio_mode":-1},)"
      R"({"force":1,"hardware_aec":1,"hardware_ns":1,"audio_api":7,"audio_source":7,"sample_rate":44100,"audio_mode":-1}],)";
  // A fatal check, because the subtraction on the next line is unsigned. If the text were shorter
  // than the expected tail, the difference would wrap to a huge position and substr() would throw
  // instead of giving a readable failure.
  ASSERT_GE(text.size(), options.size());
  // Takes as many characters from the end as the expected tail has. This proves both the content
  // and that record_options is the last member of the section.
  EXPECT_EQ(text.substr(text.size() - options.size()), options) << text;
  ExpectWellFormed(text, "AudioDeviceConfig");
}

// The list is the last member, so an empty one is where a wrong closing would show. The array's
// own comma has to remain as the end of the section text.
TEST(AudioSectionTextTest, EmptyRecordOptionsCloseTheSectionText) {
  const std::string text = AudioDeviceConfig().ToString();
  const std::string tail = R"("record_options":[],)";
  // Compares the end of the text. No size check is needed before the subtraction while the default
  // section stays far longer than this short tail.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Two objects of one type are written one after the other. Both must produce the same keys, with
// nothing kept from the first call in the second.
TEST(AudioSectionTextTest, MosSectionsShareKeysButNotValues) {
  AudioVelaMosConfig v1;
  // The values are given by position: enable_velamos, bad_mos_thrs, bad_ratio_thrs,
  // inter_ratio_thrs and inter_ratio_thrs_re. Each number differs from its default, so a field
  // that was ignored or moved would show in the expected text.
  AudioVelaMosConfig v2{false, 200, 15, 30, 20};
  v1.enable_velamos = true;
  EXPECT_EQ(v1.ToString(),
            R"("enable_velamos":1,"bad_mos_thrs":180,"bad_ratio_thrs":10,"inter_ratio_thrs":45,"inter_ratio_thrs_re":15,)");
  EXPECT_EQ(v2.ToString(),
            R"("enable_velamos":0,"bad_mos_thrs":200,"bad_ratio_thrs":15,"inter_ratio_thrs":30,"inter_ratio_thrs_re":20,)");
}

// The three path members appear even when they are empty. A set path is written in full, with its
// slashes not escaped, which JSON allows.
TEST(AudioSectionTextTest, ClientAudioPathsAsStored) {
  ClientAudioConfig client;
  client.model_path = "/opt/models/ns.bin";
  EXPECT_EQ(client.ToString(),
            R"("ns_enable":0,"vad_ns_enable":0,"model_path":"/opt/models/ns.bin","qorv_path":"","dplc_path":"",)");
}

TEST(AudioSectionTextTest, TransportFloatingMembers) {
  AudioTransportConfig transport;
  // 0.1f is not exactly one tenth; widened to double it is about 0.10000000149. Six decimals round
  // that away, so the text reads 0.100000 for a value that came from a float.
  transport.fec_smooth = 0.1f;
  // Changes a default of 0.995 to 0.95, which proves that the text follows the member. Both kinds
  // of literal end up in the same six-decimal form.
  transport.best_match_rate = 0.95;
  const std::string text = transport.ToString();
  EXPECT_NE(text.find(R"("best_match_rate":0.950000,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fec_smooth":0.100000,)"), std::string::npos) << text;
}

TEST(AudioSectionTextTest, ProductFamilyAdaptationRecords) {
  ArcRTCOverallAudioConfig overall;
  // The field is called voip but its key is voip_adapt, and music is written as music_adapt. A
  // search for a key in the sources will therefore not lead to the field.
  overall.voip.audioMode = 3;
  // agcDb is the last member of its record, so this value stands next to the closing brace, where
  // the comma has to be removed.
  overall.music.agcDb = 12;
  const std::string text = overall.ToString();
  EXPECT_EQ(text.rfind(R"("voip_adapt":{"audioMode":3,"ioApi":-1,)", 0), 0u) << text;
  // Checks the seam between the two objects. The voip side must still end with the default agcDb
  // of -1, and the music side must still begin with the default audioMode of -1. Both values were
  // changed on the other side only.
  EXPECT_NE(text.find(R"("agcTarget":-1,"agcDb":-1},"music_adapt":{"audioMode":-1,)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("agcDb":12},)"), std::string::npos) << text;
  ExpectWellFormed(text, "ArcRTCOverallAudioConfig");
}

// ---- Video -----------------------------------------------------------------

TEST(VideoSectionTextTest, PublishParameterElementsNestTheResolution) {
  // StreamSpecs is the part that the camera and the screencast have in common, so it is tested on
  // its own first, with nesting down to the resolution inside a list element.
  PublishConfig::StreamSpecs camera;
  camera.format.codec = "H264";
  camera.format.profile = "high";
  camera.format.bframe = true;
  PublishConfig::StreamParameter p;
  p.framerate = 15;
  // Width comes first, then height. Swapping the two would still compile and would show up only in
  // the expected text below.
  p.resolution = {640, 360};
  // push_back copies the parameter, so the same object can be used again for the AV1 list further
  // down.
  camera.parameters.push_back(p);
  // An element left at its defaults is not skipped. It is written with -1 for width, height and
  // framerate.
  camera.parameters.push_back(PublishConfig::StreamParameter{});
  // The AV1 list gets one element where the other list has two. Equal lists would not reveal a
  // writer that filled both keys from the same field.
  camera.parameters_av1.push_back(p);
  camera.max_bitrate_kpbs = 1000;
  // The whole text is compared, so key order counts too: the framerate follows the nested
  // resolution, and the three bitrate limits come after both lists.
  EXPECT_EQ(camera.ToString(),
            R"("format":{"codec":"H264","profile":"high","bframe":1},)"
            R"("parameters":[{"resolution":{"width":640,"height":360},"framerate":15},)"
            R"({"resolution":{"width":-1,"height":-1},"framerate":-1}],)"
            R"("parameters_av1":[{"resolution":{"width":640,"height":360},"framerate":15}],)"
            R"("min_bitrate_kpbs":0,"max_bitrate_kpbs":1000,"max_bitrate_av1_kbps":0,)");
}

TEST(VideoSectionTextTest, PublishSectionHoldsCameraThenScreencast) {
  PublishConfig publish;
  // Only the screencast side is changed. The camera keeps a minimum of 0, so the value 300 can
  // come from one place.
  publish.screencast.min_bitrate_kpbs = 300;
  const std::string text = publish.ToString();
  EXPECT_EQ(text.rfind(R"("camera":{"format":)", 0), 0u) << text;
  // Spans the end of the camera object and the start of the screencast object. It shows that the
  // last camera member has lost its comma and that the two objects are direct neighbours.
  EXPECT_NE(text.find(R"("max_bitrate_av1_kbps":0},"screencast":{"format":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("min_bitrate_kpbs":300,)"), std::string::npos) << text;
  ExpectWellFormed(text, "PublishConfig");
}

TEST(VideoSectionTextTest, DevicePerformanceWideAndUnsignedValues) {
  DevicePerformanceConfig performance;
  performance.cpu_high_threshold = 0.8;
  // 4294967296 is two to the power of 32, so the sum is 4294967808. A writer that cut the value to
  // 32 bits would print 512, which looks plausible and would be easy to overlook.
  performance.beauty_performance.x86_valid_instruction = 4294967296LL + 512;
  // The same pair of members must also keep a sign, so -1 may not turn into a large positive
  // number.
  performance.beauty_performance.arm_valid_instruction = -1;
  // The largest unsigned 32-bit value. Formatted as a signed integer it would read -1, so
  // performance_level needs the unsigned form, unlike the two instruction members.
  performance.screen_enhance_performance.performance_level = 4294967295u;
  const std::string text = performance.ToString();
  EXPECT_NE(text.find(R"("x86_valid_instruction":4294967808,"arm_valid_instruction":-1},)"),
            std::string::npos)
      << text;
  // cpu_high_threshold stands between feature objects, ahead of the screen enhancement record.
  // Consumers that compare texts see this order, so it is fixed here.
  EXPECT_NE(text.find(R"("cpu_high_threshold":0.800000,"screen_enhance_performance":{)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("performance_level":4294967295,)"), std::string::npos) << text;
  // The codec record of the section is not written.
  EXPECT_EQ(text.find("codec"), std::string::npos) << text;
  ExpectWellFormed(text, "DevicePerformanceConfig");
}

TEST(VideoSectionTextTest, HardwareCodecLists) {
  VideoMediaCodecConfig codecs;
  // Inner braces fill codec, name and version in this order. Two entries are needed to show the
  // separator between objects inside the array.
  codecs.encoder_hardware_supported = {{"H264", "OMX.enc", "1"}, {"H265", "OMX.hevc", "2"}};
  // The last entry has an empty version. The member is still written with empty quotes, so each
  // element has the same three keys.
  codecs.decoder_hardware_supported = {{"VP8", "dec", ""}};
  EXPECT_EQ(codecs.ToString(),
            R"("encoder_hardware_supported":[{"codec":"H264","name":"OMX.enc","version":"1"},)"
            R"({"codec":"H265","name":"OMX.hevc","version":"2"}],)"
            R"("decoder_hardware_supported":[{"codec":"VP8","name":"dec","version":""}],)");
}

TEST(VideoSectionTextTest, SimulcastTablesOfLayers) {
  SimulcastConfig simulcast;
  // Filled by position: width, height, minimum and maximum bitrate, frame rate, temporal layers,
  // start_at_beginning and enable. The two layers differ in each number and in start_at_beginning,
  // so a mixed-up field changes the text.
  SimulcastLayer low{320, 180, 50, 150, 15, 1, true, true};
  SimulcastLayer high{1280, 720, 600, 1500, 30, 3, false, true};
  // The tables are given different lengths, two layers and one. The layer used in both confirms
  // that an element's text does not depend on the table it stands in.
  simulcast.camera_bitrate_table = {low, high};
  simulcast.screen_bitrate_table = {high};
  simulcast.camera_active_layers = {low};  // not written
  const std::string text = simulcast.ToString();
  // The expected text of one element in its closed form, without a trailing comma. The separators
  // are added where the full expectation is put together, just as the array writer does it.
  const std::string low_text =
      R"({"width":320,"height":180,"min_bitrate_kpbs":50,"max_bitrate_kpbs":150,"max_framerate":15,"num_temporal_layers":1,"start_at_beginning":1,"enable":1})";
  const std::string high_text =
      R"({"width":1280,"height":720,"min_bitrate_kpbs":600,"max_bitrate_kpbs":1500,"max_framerate":30,"num_temporal_layers":3,"start_at_beginning":0,"enable":1})";
  // A prefix check that runs on into hybrid_encode_type. That pins the element order and shows
  // that nothing is written between the screen table and the next member, so the active layers
  // cannot appear there.
  EXPECT_EQ(text.rfind("\"camera_bitrate_table\":[" + low_text + "," + high_text +
                           "],\"screen_bitrate_table\":[" + high_text + "],\"hybrid_encode_type\":2,",
                       0),
            0u)
      << text;
  // This key mixes upper and lower case. It is matched exactly, since a consumer that looks it up
  // by name is sensitive to case.
  EXPECT_NE(text.find(R"("enable_ExtBRC":0,)"), std::string::npos);
  ExpectWellFormed(text, "SimulcastConfig");
}

TEST(VideoSectionTextTest, Av1WhitelistsAreCopiedUnchanged) {
  Av1Config av1;
  av1.pomelo_whitelist = R"(a"b)";
  // 2147483648 is one more than the largest signed 32-bit value. Printed as signed it would come
  // out as -2147483648, so the member has to be written as unsigned.
  av1.decode_level = 2147483648u;
  const std::string text = av1.ToString();
  EXPECT_NE(text.find(R"("pomelo_whitelist":"a"b","dav1d_whitelist":"",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("decode_level":2147483648,)"), std::string::npos) << text;
}

TEST(VideoSectionTextTest, ScreenShareCapturerKeysAndFrameSizePercent) {
  ScreenShareConfig screen;
  // The field names say zan but the keys say kas, so enable_zan_capturer is written as
  // enable_kas_capturer. Renaming a field must not be allowed to change the key.
  screen.enable_zan_capturer = false;
  // A negative mode passes through unchanged. The writer neither limits the number to a known
  // range nor replaces it with a name.
  screen.win_zan_capture_mode = -3;
  // The default is 0.8 and this value is 95. It is written as 95.000000, so the text shows the
  // stored number without scaling or clamping it.
  screen.frame_size_sample_percent = 95.0f;
  screen.frame_size_sample_period_ms = 2147483648u;
  const std::string text = screen.ToString();
  EXPECT_NE(text.find(R"("enable_kas_capturer":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("win_kas_capture_mode":-3,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("frame_size_sample_period_ms":2147483648,)"), std::string::npos) << text;
  // This member is the last of a very long section, so the check also notices a member that was
  // appended behind it.
  const std::string tail = R"("frame_size_sample_percent":95.000000,)";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  // Fields the text does not carry.
  for (const char* absent : {"zan", "force_kas_for_screen", "dxgi_cursor", "fix_focus", "fix_cursor_pos"}) {
    // These are plain substring searches over the whole text, so zan would also be found inside a
    // longer key. That makes the check cover every capturer key at once, whatever surrounds the
    // word.
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }

  // ProjectionConfig has a member with the same key but its own value. The value 0.9 differs from
  // both the default and the 95 used above, so it cannot have come from the other record.
  ProjectionConfig projection;
  projection.frame_size_sample_percent = 0.9f;
  EXPECT_NE(projection.ToString().find(R"("frame_size_sample_percent":0.900000,)"), std::string::npos);
}

TEST(VideoSectionTextTest, EnhancementInterpolationAndEffects) {
  VideoEnhancementConfig enhance;
  VfiConfig vfi;
  // Both records write a degrade_time_ms with the default 15. The values 40 and 60 show that each
  // text takes the number from its own record.
  enhance.degrade_time_ms = 40;
  vfi.degrade_time_ms = 60;
  enhance.contrast_strength = 1.5f;
  vfi.low_ssim_threshold = 1.5;
  const std::string e = enhance.ToString();
  const std::string v = vfi.ToString();
  // The two sections begin with the same enable member, so the prefix has to include the second
  // key to tell them apart.
  EXPECT_EQ(e.rfind(R"("enable":0,"valid_version":2147483647,)", 0), 0u);
  EXPECT_EQ(v.rfind(R"("enable":0,"model_size":2,)", 0), 0u);
  EXPECT_NE(e.find(R"("degrade_time_ms":40,)"), std::string::npos);
  EXPECT_NE(v.find(R"("degrade_time_ms":60,)"), std::string::npos);
  EXPECT_NE(e.find(R"("contrast_strength":1.500000,)"), std::string::npos);
  EXPECT_NE(v.find(R"("low_ssim_threshold":1.500000,)"), std::string::npos);
  // The search string is chosen so that the keys nr_strength and gray_range_protection do not
  // match it.
  EXPECT_EQ(e.find("nr_range"), std::string::npos);

  RoiConfig roi;
  // The manufacturer has a non-empty default, so it must be cleared to see the empty case. The key
  // stays in the text with empty quotes and is still the first member.
  roi.manufacturer.clear();
  // A value of 2 proves that this member is written as an integer. Its default of 0 looks the same
  // as a switch, and a boolean writer would print 1 here.
  roi.refine_lumi_loader = 2;
  const std::string r = roi.ToString();
  EXPECT_EQ(r.rfind(R"("manufacturer":"","cpu_detect_enable":1,)", 0), 0u) << r;
  EXPECT_NE(r.find(R"("refine_lumi_loader":2,)"), std::string::npos) << r;
}

// ---- Network, connection and calls -----------------------------------------

TEST(NetworkSectionTextTest, RelayAddressList) {
  UserIceConfig ice;
  // One entry has a port and the other is a bare host name. The list copies both as given and in
  // the same order, without adding the port that follows as a separate member.
  ice.ips = {"10.0.0.1:3478", "turn.example"};
  ice.pop_server_map = R"({"a":1})";
  const std::string text = ice.ToString();
  EXPECT_NE(text.find(R"("ips":["10.0.0.1:3478","turn.example"],"port":3478,)"), std::string::npos) << text;
  // Searches for a fragment rather than the full field name, so the map would be noticed under any
  // key that contains it.
  EXPECT_EQ(text.find("pop"), std::string::npos) << text;
}

TEST(NetworkSectionTextTest, ProxyAddressForms) {
  const struct {
    // Each row stores a ready address object, made from a host and a port. The golden row covers
    // the empty address, which is written as :0.
    rtc::SocketAddress address;
    // An IPv6 host is put in square brackets, as in [::1]:8080. Without them the colon before the
    // port could not be told from the colons of the address. IPv4 addresses and host names have no
    // brackets, and a name is written as it is, not resolved.
    const char* expected;
  } cases[] = {
      {rtc::SocketAddress("::1", 8080), R"("address":"[::1]:8080",)"},
      {rtc::SocketAddress("192.168.1.2", 3128), R"("address":"192.168.1.2:3128",)"},
      {rtc::SocketAddress("proxy.example", 1080), R"("address":"proxy.example:1080",)"},
  };
  for (const auto& c : cases) {
    ProxyConfig proxy;
    // The type is written as the number of the enumerator, here 2, and not as a word.
    proxy.type = rtc::PROXY_SOCKS5;
    proxy.address = c.address;
    const std::string text = proxy.ToString();
    // The type and the address are checked together as a prefix, which also fixes that they are
    // the first two members. The expected part is joined at run time because the type is the same
    // for all three rows.
    EXPECT_EQ(text.rfind(std::string(R"("type":2,)") + c.expected, 0), 0u) << text;
  }
}

TEST(NetworkSectionTextTest, ConnectionSwitchThresholds) {
  ConnectionSwitchConfig thresholds;
  // Changes one of two similar thresholds. The other keeps 0.5, so the expected text shows that
  // low and high are not exchanged.
  thresholds.low_weak_state_loss_rate = 0.1f;
  // A negative round-trip limit is written with its sign. The writer reports what is stored and
  // does not treat -1 as unset.
  thresholds.high_weak_state_rtt = -1;
  EXPECT_EQ(thresholds.ToString(),
            R"("check_state_event":0,"low_weak_state_loss_rate":0.100000,"high_weak_state_loss_rate":0.500000,)"
            R"("low_weak_state_rtt":500,"high_weak_state_rtt":-1,"support_performance_flag":0,"performance_compare_opt":0,)");
}

TEST(NetworkSectionTextTest, PeerToPeerSignallingMethods) {
  P2pSignalingConfig signaling;
  // Method names form a plain list of strings, so they take the same array form as the relay
  // addresses: quoted, separated by commas, with no comma before the bracket.
  signaling.disabled_retransmit_methods = {"BYE", "CANCEL"};
  const std::string text = signaling.ToString();
  const std::string tail = R"("hangup_msg_ttl":20000,"disabled_retransmit_methods":["BYE","CANCEL"],)";
  // The list is the last member, and the lifetime in front of it is included in the comparison to
  // fix their order.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST(NetworkSectionTextTest, CalleePeers) {
  P2pCalleeConfig callee;
  // The braces fill uid, domain, nick, did and ua in that order. All five are strings, so
  // exchanging two of them would compile; the different test values make it visible.
  callee.peers.push_back({"u1", "d", "nick", "dev", "ua"});
  EXPECT_EQ(callee.ToString(),
            R"("peers":[{"uid":"u1","domain":"d","nick":"nick","did":"dev","ua":"ua"}],)");
}

TEST(NetworkSectionTextTest, WideUnsignedAndNegativeValues) {
  NetworkMonitorConfig monitor;
  // The alarm threshold needs the unsigned form: the largest 32-bit value would otherwise appear
  // as -1.
  monitor.alarm_threshold = 4294967295u;
  EXPECT_NE(monitor.ToString().find(R"("alarm_threshold":4294967295,)"), std::string::npos);
  // The downlink group has no counterparts of the uplink's last two members.
  EXPECT_NE(monitor.ToString().find(
                R"("resume_downlink_tcp_min_bitrate":200000,"resume_downlink_tcp_min_ms":30000,)"),
            std::string::npos);

  ConnectionConfig connection;
  // Here -1 is expected to stay -1. Connection times are signed, in contrast to the alarm
  // threshold above, so one integer form cannot serve both.
  connection.forget_after_ms = -1;
  connection.ice_performance_rr_switch_damper = 0.25;
  // Two sections have a member called short_forget_after_ms, with the defaults 10000 and 6000. The
  // values 111 and 222 make sure that each writer reads its own record.
  connection.short_forget_after_ms = 111;
  NetworkMonitorTrialConfig trial;
  trial.short_forget_after_ms = 222;
  const std::string c = connection.ToString();
  EXPECT_NE(c.find(R"("forget_after_ms":-1,)"), std::string::npos) << c;
  EXPECT_NE(c.find(R"("ice_performance_rr_switch_damper":0.250000,)"), std::string::npos) << c;
  EXPECT_NE(c.find(R"("short_forget_after_ms":111,)"), std::string::npos) << c;
  EXPECT_NE(trial.ToString().find(R"("short_forget_after_ms":222,)"), std::string::npos);
}

TEST(NetworkSectionTextTest, BandwidthAndCongestionDoubles) {
  BweConfig bwe;
  bwe.confidence_coeff = 0.5;
  // Six decimals cannot show this value, so it appears as 0.000000. A zero in the text may
  // therefore stand for a small number that is not zero.
  bwe.jitter_smooth = 1e-7;
  bwe.camera_padding_max = 77;  // not written
  const std::string b = bwe.ToString();
  EXPECT_NE(b.find(R"("confidence_coeff":0.500000,)"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("jitter_smooth":0.000000,)"), std::string::npos) << b;
  // camera_padding_ratio is part of the text, so a search for padding alone would always match.
  // The longer fragment singles out the field that is not written.
  EXPECT_EQ(b.find("padding_max"), std::string::npos) << b;

  BbrConfig bbr;
  // The gain offset may be negative and keeps its sign in front of the six decimals.
  bbr.min_pacing_gain_offset = -0.5;
  // The strategy is a signed number, and the next key is included in the search to show that the
  // value ends right after the 7.
  bbr.degrade_strategy = -7;
  const std::string t = bbr.ToString();
  EXPECT_EQ(t.rfind(R"("enable":0,"debug_logs":0,)", 0), 0u) << t;
  EXPECT_NE(t.find(R"("min_pacing_gain_offset":-0.500000,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("degrade_strategy":-7,"congestion_detect_level":2,)"), std::string::npos) << t;
}

TEST(NetworkSectionTextTest, StatsTrialWritesInTableOrder) {
  const std::string text = StatsTrialConfig().ToString();
  // Compares positions, so what matters is which key comes first. If the first key were absent,
  // find would return npos, the largest value, and the check would fail. If only the second were
  // absent it would pass, but the golden row covers that case.
  EXPECT_LT(text.find("enable_audio_recv_jitter_quality_monitor"),
            text.find("fix_video_upload_quality_metric"));
  EXPECT_EQ(text.find("event_overflow"), std::string::npos);
}

// ---- Signalling ------------------------------------------------------------

TEST(SignallingSectionTextTest, PingListEntries) {
  SignalTrialConfig trial;
  trial.ping_list = {"a", R"(b"\)"};
  // The server name contains a marker that occurs nowhere else, so one search below proves that
  // the value is not written under any key.
  trial.ping_server = "not-written.example";
  std::string text = trial.ToString();
  EXPECT_NE(text.find("\"enable_ping\":1,\"ping_list\":[\"a\",\"b\"\\\"],\"ping_duration\":25,"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not-written"), std::string::npos);

  // The default list has one entry, so it has to be cleared to reach the empty case. The key
  // remains and the value becomes [].
  trial.ping_list.clear();
  text = trial.ToString();
  EXPECT_NE(text.find(R"("ping_list":[],"ping_duration":)"), std::string::npos) << text;
  const std::string tail = R"("enable_asio_tls_logger":0,)";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(SignallingSectionTextTest, ClientTransactionOptions) {
  SignalConfig signal;
  // The fields have longer names than the keys: intervals is written as R_intervals, life_time as
  // F and wait_finish_time as T. Three different small numbers show that each value reaches the
  // right key.
  signal.client_transaction_options.intervals = {1, 2};
  signal.client_transaction_options.life_time = 3;
  signal.client_transaction_options.wait_finish_time = 4;
  std::string text = signal.ToString();
  // The nested object stands between two plain members of the signal section. Searching across
  // both neighbours fixes its place and shows that its last member has lost the comma.
  EXPECT_NE(text.find(R"("release_sio_client_delay_ms":9000,"client_transaction_options":{"R_intervals":[1,2],"F":3,"T":4},"attempt_connect_count":3,)"),
            std::string::npos)
      << text;

  // An empty list as the first nested member must still be followed by a comma and the two
  // remaining values, which keep the 3 and 4 set before.
  signal.client_transaction_options.intervals.clear();
  text = signal.ToString();
  EXPECT_NE(text.find(R"("client_transaction_options":{"R_intervals":[],"F":3,"T":4},)"), std::string::npos)
      << text;
  // The last two members follow the transaction options and the clear-thread switch.
  const std::string tail =
      R"("enable_global_transport_clear_thread":1,"check_need_remove_stream_id_in_big_conference":1,"enable_force_update_in_sub_control":0,)";
  // The tail is taken from the text written after the list was cleared, so the end of the section
  // does not depend on what the nested object holds.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  ExpectWellFormed(text, "SignalConfig");
}

TEST(SignallingSectionTextTest, TransportPoolCountsAreUnsigned) {
  SignalTransportPoolConfig pool;
  // The largest unsigned 16-bit value. Read as a signed 16-bit number it would be -1, which is why
  // this count needs its own unsigned form. The delay in the next line is signed and must print
  // -1.
  pool.max_available_transport_count = 65535;
  pool.ack_delay_ms = -1;
  pool.reconnection_optimize = false;
  const std::string text = pool.ToString();
  EXPECT_EQ(text.rfind(R"("max_available_transport_count":65535,"max_connecting_transport_count":16,"ack_delay_ms":-1,)", 0),
            0u)
      << text;
  // The number 26 is the length of the expected string: 21 characters for the key, two quotes, the
  // colon, the digit and the comma. It has to be changed together with the text.
  EXPECT_EQ(text.substr(text.size() - 26), R"("reconnection_optimize":0,)");
}

// ---- SDK switches and logging ----------------------------------------------

TEST(SdkSectionTextTest, HitIntervalCountIsUnsigned) {
  LogConfig log;
  // The default of 50 would look the same in a signed and an unsigned form. The largest 32-bit
  // value tells them apart.
  log.hit_interval_count = 4294967295u;
  EXPECT_EQ(log.ToString().rfind(R"("hit_interval_count":4294967295,)", 0), 0u);
}

// Guards the convention that members of the two SDK records are switches unless named here. It
// reads the parsed values instead of the text, so it does not depend on key order.
TEST(SdkSectionTextTest, OnlyTheNamedMembersAreNumbers) {
  // One list serves both records, and a name that belongs to only one of them does no harm. When a
  // new member with a real quantity is added, its key has to be entered here, or the test will
  // demand that its default be 0 or 1.
  const std::vector<std::string> numeric = {"release_sdk_thread_delay_ms", "participant_timeout_s",
                                            "max_protect_delay_ms", "down_network_weak_check_interval_ms",
                                            "max_siomessage_array_size"};
  // The braces create a temporary list of two strings. The loop keeps it alive until it ends, so
  // the reference stays valid.
  for (const std::string& text : {SdkConfig().ToString(), SdkTrialConfig().ToString()}) {
    Json::Value root;
    std::string errors;
    // Fatal, because after a failed parse the values in root mean nothing and the loop below would
    // only add misleading failures.
    ASSERT_TRUE(ParsesAsObject(text, &root, &errors)) << errors;
    for (const std::string& key : root.getMemberNames()) {
      const bool is_numeric = std::find(numeric.begin(), numeric.end(), key) != numeric.end();
      if (!is_numeric) {
        // Booleans arrive as the numbers 1 and 0, so asInt() is the right access. A member that
        // had become a string would make asInt() throw and end the test.
        EXPECT_TRUE(root[key].asInt() == 0 || root[key].asInt() == 1) << key;
      } else {
        // A listed key must have a default above 1, as with 200 for max_protect_delay_ms. This
        // keeps the list honest: a member that has turned into a switch can no longer stay on it
        // unnoticed.
        EXPECT_GT(root[key].asInt(), 1) << key;
      }
    }
  }
  // Switches of the trial record that the text does not carry.
  const std::string trial = SdkTrialConfig().ToString();
  for (const char* absent : {"fix_66073597", "bugfix_250708", "bugfix_250818", "bugfix_250908"}) {
    // These names resemble a key that is written, bugfix_250728, so the full name is searched. A
    // shorter fragment such as bugfix would match that key.
    EXPECT_EQ(trial.find(absent), std::string::npos) << absent;
  }
}

// ---- Sections written inline by the dump -----------------------------------

TEST(InlineSectionTextTest, RuntimeFallbackFlagsAndLists) {
  RuntimeFallbackConfig fallback;
  // Only the middle one of three flags is set, so a writer that mixed up the order of its
  // neighbours would give a different text.
  fallback.h265_encoding_off = true;
  EXPECT_EQ(fallback.ToString(), R"("b_frame_off":0,"h265_encoding_off":1,"high_profile_off":0,)");

  GpuEncoderInfoConfig gpu;
  // Version strings are copied in the order in which they were added. Commas separate the entries,
  // and the list closes the section.
  gpu.driver_version_blacklist = {"30.0.1", "27.21"};
  EXPECT_EQ(gpu.ToString(), R"("enable":1,"driver_version_blacklist":["30.0.1","27.21"],)");

  BluetoothConfig bluetooth;
  // This record starts with two audio configurations by default, so the list must be emptied by
  // hand. A default object would never show the [] form.
  bluetooth.audio_configs.clear();
  EXPECT_EQ(bluetooth.ToString(), R"("enable":0,"audio_configs":[],)");

  DummyCodecConfig dummy;
  // h264 is inserted before av1, yet the expected text has av1 first. The output follows the order
  // of the keys and not the order of insertion, which keeps the text stable for equal content.
  dummy.codecs["h264"] = {{"ld", "/a.h264"}, {"hd", "/b.h264"}};
  // Assigning an empty list still creates the entry. A codec without files is therefore written as
  // "av1":[] and not left out.
  dummy.codecs["av1"] = {};
  // The codecs form an object keyed by codec name, with an array of id and path pairs as each
  // value. Three levels are closed one after another here, and each of them has to drop the comma
  // left by the level inside it.
  EXPECT_EQ(dummy.ToString(),
            R"("enable":0,"codecs":{"av1":[],"h264":[{"id":"ld","path":"/a.h264"},{"id":"hd","path":"/b.h264"}]},)");
  // Passes the deepest nesting in these tests through the parser, since a misplaced bracket at the
  // end is hard to see in the long expected string.
  ExpectWellFormed(dummy.ToString(), "DummyCodecConfig");
}

}  // namespace
}  // namespace vela::media
