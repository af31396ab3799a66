// Text writers of the video, codec, simulcast, screen-sharing and video
// processing sections.
#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/api/mvx_config_writers_text.h"

namespace vela::media {

using writers::MemberText;

// ---- Codecs ----------------------------------------------------------------

std::string H264Config::ToString() const {
  // Each call in the chain appends to one temporary MemberText and returns a reference to it;
  // Take() moves the finished string out before that temporary is destroyed at the end of the
  // statement. Members come out in call order, so moving a line moves the member in the text.
  // Flags are written as 1 and 0, not as true and false: with is_enable true and wscale 2 the
  // result starts with "is_enable":1,"wscale":2, and goes on from there.
  return MemberText()
      .Bool("is_enable", is_enable)
      .Int("wscale", wscale)
      .Bool("force_high_profile_4_camera", force_high_profile_4_camera)
      .Bool("force_high_profile_4_screen", force_high_profile_4_screen)
      .Int("b_frame_count", b_frame_count)
      .Bool("use_fallback_codec", use_fallback_codec)
      .Bool("force_sw_encoder", force_sw_encoder)
      .Bool("force_sw_decoder", force_sw_decoder)
      .Bool("simple_sdp", simple_sdp)
      .Bool("sps_pps_idr_as_keyframe", sps_pps_idr_as_keyframe)
      .Bool("openh264_debug_log", openh264_debug_log)
      .Bool("force_low_delay_decoding", force_low_delay_decoding)
      .Bool("enable_static_skip", enable_static_skip)
      .Int("force_sw_decode_pixels", force_sw_decode_pixels)
      .Bool("force_flush_source_pause", force_flush_source_pause)
      .Int("poc_type", poc_type)
      .Bool("end_mark_fix", end_mark_fix)
      .Bool("support_chp", support_chp)
      .Bool("force_sw_encoder_screen", force_sw_encoder_screen)
      .Take();
}

std::string H264ExtConfig::ToString() const {
  // The whole result is one fragment, "enable_bgd":1, or "enable_bgd":0, with its comma kept. A
  // caller that wraps it should go through Object(), RecordArray() or Close(), which drop that
  // comma.
  return MemberText().Bool("enable_bgd", enable_bgd).Take();
}

std::string Av1Config::ToString() const {
  // The two whitelists are single strings and are copied whole, so a list inside one stays one
  // quoted value and does not become an array. The ratios are printed with exactly six decimals:
  // 0.8 comes out as 0.800000. The levels and the power mode go through UInt; through Int, a value
  // above 2147483647 would come out negative.
  return MemberText()
      .Bool("asymmetric_codecs", asymmetric_codecs)
      .Bool("enable_camera_encode", enable_camera_encode)
      .Bool("enable_screen_encode", enable_screen_encode)
      .Bool("enable_decode", enable_decode)
      .Str("pomelo_whitelist", pomelo_whitelist)
      .Str("dav1d_whitelist", dav1d_whitelist)
      .Float("camera_bitrate_ratio", camera_bitrate_ratio)
      .Float("screen_bitrate_ratio", screen_bitrate_ratio)
      .Float("low_profile_enhance_ratio", low_profile_enhance_ratio)
      .UInt("decode_level", decode_level)
      .UInt("encode_level", encode_level)
      .Bool("android_multi_threads", android_multi_threads)
      .UInt("android_power_mode", android_power_mode)
      .Take();
}

std::string Av1DebugConfig::ToString() const {
  // The log level and the four qindex bounds go through Int, so a negative value keeps its sign:
  // -1 gives "min_camera_qindex":-1. The bounds are printed as stored, and no minimum is compared
  // with its maximum here.
  return MemberText()
      .Int("pomelo_log_level", pomelo_log_level)
      .Bool("force_enable_encode", force_enable_encode)
      .Bool("force_enable_decode", force_enable_decode)
      .Bool("enable_adjust_qindex", enable_adjust_qindex)
      .Int("min_camera_qindex", min_camera_qindex)
      .Int("max_camera_qindex", max_camera_qindex)
      .Int("min_screen_qindex", min_screen_qindex)
      .Int("max_screen_qindex", max_screen_qindex)
      .Take();
}

std::string Open264DebugConfig::ToString() const {
  // The key is_enable is also written by H264Config, and neither text carries the name of its
  // section. Only the enclosing object can tell the two apart, so the bodies must not be joined
  // into one object.
  return MemberText().Bool("is_enable", is_enable).Int("log_level", log_level).Take();
}

std::string HardwareCodecInfo::ToString() const {
  // An empty string is still written, as in "version":"", so all three keys are present in each
  // text and a reader can tell an empty value from a different record.
  return MemberText().Str("codec", codec).Str("name", name).Str("version", version).Take();
}

std::string VideoMediaCodecConfig::ToString() const {
  // RecordArray() calls ToString() on each element and puts braces around the result. Elements
  // keep the order of the vector, and duplicates are kept too. An empty vector gives
  // "encoder_hardware_supported":[], so both keys appear even when nothing is supported.
  return MemberText()
      .RecordArray("encoder_hardware_supported", encoder_hardware_supported)
      .RecordArray("decoder_hardware_supported", decoder_hardware_supported)
      .Take();
}

// ---- Camera, FEC, recorder -------------------------------------------------

std::string CameraVideoConfig::ToString() const {
  // Values are printed whether or not they were ever set, so a 0 in the text can be a configured
  // zero or an untouched field. The thresholds with the av1 suffix have their own keys at the end;
  // they do not replace high_qp_threshold and low_qp_threshold, and all four are written each
  // time.
  return MemberText()
      .Int("max_qp", max_qp)
      .Int("min_qp", min_qp)
      .Bool("use_more_scale_param", use_more_scale_param)
      .Bool("scale_refine", scale_refine)
      .Bool("use_capture_dropper", use_capture_dropper)
      .Int("min_encode_fps", min_encode_fps)
      .Int("high_qp_threshold", high_qp_threshold)
      .Int("low_qp_threshold", low_qp_threshold)
      .Int("keyframe_response_interval", keyframe_response_interval)
      .Bool("video_rate_limiter", video_rate_limiter)
      .Bool("capture_frame_limiter", capture_frame_limiter)
      .Int("scaling_up_protection_fps", scaling_up_protection_fps)
      .Bool("limit_rate_of_unexpected_capturer", limit_rate_of_unexpected_capturer)
      .Bool("use_history_bitrates", use_history_bitrates)
      .Int("high_qp_threshold_av1", high_qp_threshold_av1)
      .Int("low_qp_threshold_av1", low_qp_threshold_av1)
      .Take();
}

std::string VideoFecConfig::ToString() const {
  // The method is printed as a plain number with no name beside it, so reading the text takes
  // knowledge of the numbering used by the record.
  return MemberText()
      .Int("method", method)
      .Bool("encodeFec", encodeFec)
      .Bool("protectAll", protectAll)
      .Take();
}

std::string VideoFecConfigV2::ToString() const {
  // No key is shared with the text of VideoFecConfig, so code that looks up "method" or
  // "encodeFec" finds nothing here. The flag disable_nack has a negative sense: a 1 reports that
  // disabling is on.
  return MemberText()
      .Bool("enable_fec", enable_fec)
      .Int("fec_type", fec_type)
      .Int("min_payload_length", min_payload_length)
      .Bool("support_screencast", support_screencast)
      .Bool("disable_nack", disable_nack)
      .Take();
}

std::string VideoSimExpConfig::ToString() const {
  // The flags are independent. With the first false and the second true the text is
  // "merge_layer_when_resolution_close":0,"report_simulcast_encoder_stats":1, and nothing is left
  // out for the false one.
  return MemberText()
      .Bool("merge_layer_when_resolution_close", merge_layer_when_resolution_close)
      .Bool("report_simulcast_encoder_stats", report_simulcast_encoder_stats)
      .Take();
}

std::string CpuOveruseConfig::ToString() const {
  // The ratios and the percentage use different scales and are not converted to each other: a
  // ratio of 0.25 prints as 0.250000, while a threshold of 40 percent prints as 40. A ratio below
  // 0.0000005 shows as 0.000000 although the stored value is not zero.
  return MemberText()
      .Double("min_encoder_queue_drop_ratio", min_encoder_queue_drop_ratio)
      .Double("max_encoder_queue_drop_ratio", max_encoder_queue_drop_ratio)
      .Int("low_encode_usage_threshold_percent", low_encode_usage_threshold_percent)
      .Take();
}

std::string VideoCapturerConfig::ToString() const {
  // The capture_interval is written as stored; neither the key nor the value states a unit, so the
  // text alone does not tell how long the interval is.
  return MemberText()
      .Bool("use_frame_queue", use_frame_queue)
      .Int("capture_interval", capture_interval)
      .Bool("use_wrapper", use_wrapper)
      .Bool("frame_dropper_log", frame_dropper_log)
      .Take();
}

std::string RecorderConfig::ToString() const {
  // Going by the key suffixes, the two durations use different units, and the numbers are copied
  // without conversion: two seconds would read 2000000 under frag_duration_us but 2000 under
  // key_frame_interval_ms. The rate settings crf and vbv_rate are written whatever use_x264 says,
  // so their presence does not show that they are in effect.
  return MemberText()
      .Int("fps", fps)
      .Int("width", width)
      .Int("height", height)
      .Int("bitrate", bitrate)
      .Bool("enable_dynamic_video_fps", enable_dynamic_video_fps)
      .Bool("disable_inner_sink", disable_inner_sink)
      .Bool("use_fragmented_mp4", use_fragmented_mp4)
      .Int("frag_duration_us", frag_duration_us)
      .Bool("audio_data_running_optimize", audio_data_running_optimize)
      .Int("key_frame_interval_ms", key_frame_interval_ms)
      .Int("fixed_scale_v1", fixed_scale_v1)
      .Int("profile", profile)
      .Bool("use_x264", use_x264)
      .Int("crf", crf)
      .Int("vbv_rate", vbv_rate)
      .Bool("opt_local_recorder", opt_local_recorder)
      .Take();
}

// ---- Super resolution ------------------------------------------------------

std::string VideoSR5Config::ToString() const {
  // The keys cost_time_list_length and pending_task_max_num also occur in ScreenSrConfig, with
  // values of that record. Each text therefore needs an object of its own; in a shared object
  // these keys would appear twice.
  return MemberText()
      .Bool("enable_video_super_resolution", enable_video_super_resolution)
      .Int("max_input_width", max_input_width)
      .Int("max_input_height", max_input_height)
      .Int("super_resolution_rate", super_resolution_rate)
      .Int("close_sr_time_limit", close_sr_time_limit)
      .Int("degrade_sr_time_limit", degrade_sr_time_limit)
      .Int("cost_time_list_length", cost_time_list_length)
      .Int("pending_task_max_num", pending_task_max_num)
      .Take();
}

std::string ScreenSrConfig::ToString() const {
  // The member max_screen_pixel is printed from its own field and is not the product of the width
  // and height limits, so the three can be set independently. The debuglog_framecount is written
  // even when enable_debuglog is 0.
  return MemberText()
      .Bool("enable_screen_super_resolution", enable_screen_super_resolution)
      .Int("max_screen_input_width", max_screen_input_width)
      .Int("max_screen_input_height", max_screen_input_height)
      .Int("max_screen_pixel", max_screen_pixel)
      .Int("screen_super_resolution_rate", screen_super_resolution_rate)
      .Int("degrade_screen_sr_time_limit", degrade_screen_sr_time_limit)
      .Int("screen_upsample_method", screen_upsample_method)
      .Int("cost_time_list_length", cost_time_list_length)
      .Int("pending_task_max_num", pending_task_max_num)
      .Int("max_screen_queue_frame_count", max_screen_queue_frame_count)
      .Bool("degrade", degrade)
      .Bool("enable_debuglog", enable_debuglog)
      .Int("debuglog_framecount", debuglog_framecount)
      .Take();
}

// ---- Publish and simulcast -------------------------------------------------

std::string PublishConfig::Format::ToString() const {
  // The record called Format here has nothing to do with the Format() helper that prints numbers;
  // that one is local to the source file of MemberText. The bframe value is a flag, so it reads 1
  // or 0 and is not a number of frames.
  return MemberText().Str("codec", codec).Str("profile", profile).Bool("bframe", bframe).Take();
}

std::string PublishConfig::StreamParameter::ToString() const {
  // The resolution is turned into text here, field by field, so that it can be nested as an
  // object. This inner text still ends in a comma, which Object() removes below.
  const std::string size =
      MemberText().Int("width", resolution.width).Int("height", resolution.height).Take();
  // A width of 1280, a height of 720 and a framerate of 30 give
  // "resolution":{"width":1280,"height":720},"framerate":30, as the result. Object() copies the
  // body during the call, so the local string needs to live no longer than this statement.
  return MemberText().Object("resolution", size).Int("framerate", framerate).Take();
}

std::string PublishConfig::StreamSpecs::ToString() const {
  // The string returned by format.ToString() is a temporary that lives until the whole chain has
  // finished, so the view Object() holds of it is valid while it is copied. Keys follow the
  // spelling of the members, which is not uniform: the general limits end in kpbs, the AV1 limit
  // in kbps, and a search of the text has to use each as written. The parameters_av1 array is
  // written next to parameters, even when it is empty.
  return MemberText()
      .Object("format", format.ToString())
      .RecordArray("parameters", parameters)
      .RecordArray("parameters_av1", parameters_av1)
      .Int("min_bitrate_kpbs", min_bitrate_kpbs)
      .Int("max_bitrate_kpbs", max_bitrate_kpbs)
      .Int("max_bitrate_av1_kbps", max_bitrate_av1_kbps)
      .Take();
}

std::string PublishConfig::ToString() const {
  // Both bodies are finished texts from the members' own ToString(). Putting each under its own
  // key keeps any inner keys they share apart, and Object() removes the comma that each body ends
  // with.
  return MemberText()
      .Object("camera", camera.ToString())
      .Object("screencast", screencast.ToString())
      .Take();
}

std::string SimulcastLayer::ToString() const {
  // A layer whose enable flag is 0 is still written in full, and no index is written with it. In
  // an array of layers the position is therefore what identifies one, and leaving out disabled
  // layers would shift the ones after them.
  return MemberText()
      .Int("width", width)
      .Int("height", height)
      .Int("min_bitrate_kpbs", min_bitrate_kpbs)
      .Int("max_bitrate_kpbs", max_bitrate_kpbs)
      .Int("max_framerate", max_framerate)
      .Int("num_temporal_layers", num_temporal_layers)
      .Bool("start_at_beginning", start_at_beginning)
      .Bool("enable", enable)
      .Take();
}

std::string SimulcastConfig::ToString() const {
  // For a table of two layers the text is "camera_bitrate_table":[{...},{...}], where the comma
  // between the elements comes from AppendElement() and the one after the last element is removed
  // by CloseArray(). The adapt_usage_threshold is the one fractional value in this section; the
  // offsets, gaps and versions are integers, and a negative adapt_qp_offset keeps its minus sign.
  return MemberText()
      .RecordArray("camera_bitrate_table", camera_bitrate_table)
      .RecordArray("screen_bitrate_table", screen_bitrate_table)
      .Int("hybrid_encode_type", hybrid_encode_type)
      .Int("qos_version", qos_version)
      .Int("adapt_qp_offset", adapt_qp_offset)
      .Float("adapt_usage_threshold", adapt_usage_threshold)
      .Int("lowest_valid_version", lowest_valid_version)
      .Bool("packet_buffer_check_keyframe", packet_buffer_check_keyframe)
      .Int("failover_base_drift", failover_base_drift)
      .Bool("use_chp", use_chp)
      .Int("reset_reference_gap", reset_reference_gap)
      .Int("reset_reference_tl0_gap", reset_reference_tl0_gap)
      .Bool("enable_ExtBRC", enable_ExtBRC)
      .Bool("check_keyframe_order", check_keyframe_order)
      .Bool("packet_buffer_check_codec_change", packet_buffer_check_codec_change)
      .Take();
}

// ---- Device performance ----------------------------------------------------

std::string FeaturePerformance::ToString() const {
  // The instruction values are written in decimal through Int64 and need the full 64 bits: passed
  // through Int, 4294967296 would be cut down to 0. The other number, performance_level, is a
  // 32-bit unsigned value. Both architectures are reported, whichever one the code runs on.
  return MemberText()
      .Bool("skip_performance_check", skip_performance_check)
      .Bool("force_unavailable", force_unavailable)
      .UInt("performance_level", performance_level)
      .Int64("x86_valid_instruction", x86_valid_instruction)
      .Int64("arm_valid_instruction", arm_valid_instruction)
      .Take();
}

std::string DevicePerformanceConfig::ToString() const {
  // Each feature's text is nested under its own key and not spliced into the outer text, so inner
  // keys that recur from one feature to the next stay apart. The scalar cpu_high_threshold stands
  // between the fifth and the sixth object, so a reader should go by key and not assume that the
  // objects form one block. It is a double, so 80 prints as 80.000000.
  return MemberText()
      .Object("beauty_performance", beauty_performance.ToString())
      .Object("virtual_background_performance", virtual_background_performance.ToString())
      .Object("video_enhance_performance", video_enhance_performance.ToString())
      .Object("video_denoise_performance", video_denoise_performance.ToString())
      .Object("video_render_performance", video_render_performance.ToString())
      .Double("cpu_high_threshold", cpu_high_threshold)
      .Object("screen_enhance_performance", screen_enhance_performance.ToString())
      .Take();
}

std::string GpuEncoderInfoConfig::ToString() const {
  // Here the list is a real array, unlike the whitelists of Av1Config, which are single strings.
  // Two entries a and b give "driver_version_blacklist":["a","b"], and an empty entry stays in
  // place as "", so the number of elements matches the vector. The list is written even when
  // enable is 0.
  return MemberText()
      .Bool("enable", enable)
      .StrArray("driver_version_blacklist", driver_version_blacklist)
      .Take();
}

// ---- Screen sharing and projection -----------------------------------------

std::string ScreenShareConfig::ToString() const {
  // Several keys are not the names of the members they print: where a member says zan, its key
  // here says kas, so enable_zan_capturer is found under "enable_kas_capturer" and
  // win_zan_capture_mode under "win_kas_capture_mode". The keys therefore cannot be generated from
  // the member names, and renaming a member must leave its key alone if the text is to stay the
  // same. The settings for Windows and macOS are written together, with no condition on the
  // platform. Many keys, such as max_qp and min_encode_fps, also occur in CameraVideoConfig with
  // separate values.
  return MemberText()
      .Bool("apply_new", apply_new)
      .Bool("use_new_capture_api", use_new_capture_api)
      .Int("max_qp", max_qp)
      .Int("min_qp", min_qp)
      .Bool("use_capture_dropper", use_capture_dropper)
      .Int("min_encode_fps", min_encode_fps)
      .Bool("fuzzy_non_builtin_device", fuzzy_non_builtin_device)
      .Int("high_qp_threshold", high_qp_threshold)
      .Int("low_qp_threshold", low_qp_threshold)
      .Int("fhd_max_bitrate", fhd_max_bitrate)
      .Int("fhd_min_bitrate", fhd_min_bitrate)
      .Int("keyframe_response_interval", keyframe_response_interval)
      .Int("capture_cpu_overuse_pxlive", capture_cpu_overuse_pxlive)
      .Int("capture_cpu_overuse_sys", capture_cpu_overuse_sys)
      .Int("capture_time_overuse", capture_time_overuse)
      .Bool("enable_scc_scene_detect", enable_scc_scene_detect)
      .Bool("always_compose_cursor", always_compose_cursor)
      .Bool("mac_enable_sck_api_ARM", mac_enable_sck_api_ARM)
      .Bool("mac_enable_sck_api_x86", mac_enable_sck_api_x86)
      .Bool("enable_kas_capturer", enable_zan_capturer)
      .Bool("prevent_disable_kas_for_win11", prevent_disable_zan_for_win11)
      .Bool("win_force_wgc_kas_capture", win_force_wgc_zan_capture)
      .Int("win_kas_capture_mode", win_zan_capture_mode)
      .Bool("win_screen_dxgi_check_win8", win_screen_dxgi_check_win8)
      .Bool("enable_black_frame_check", enable_black_frame_check)
      .Bool("black_frame_debug", black_frame_debug)
      .Int("max_continuous_black_frame_skip", max_continuous_black_frame_skip)
      .Bool("win_enable_kas_for_2nd_screen", win_enable_zan_for_2nd_screen)
      .Bool("win_enable_kas_for_window_share", win_enable_zan_for_window_share)
      .Bool("win_enable_cut_border", win_enable_cut_border)
      .Bool("enable_no_filter_kas_capturer", enable_no_filter_zan_capturer)
      .Bool("mac_enable_kas_for_window_share", mac_enable_zan_for_window_share)
      .Bool("mac_enable_sck_window_capturer_ARM", mac_enable_sck_window_capturer_ARM)
      .Bool("mac_enable_sck_window_capturer_x86", mac_enable_sck_window_capturer_x86)
      .Int("auto_capture_fps_mode", auto_capture_fps_mode)
      .Int("auto_adapt_capture_fps_min_fps", auto_adapt_capture_fps_min_fps)
      .Int("auto_fps_capture_fps_min_limit", auto_fps_capture_fps_min_limit)
      .Bool("auto_fps_using_scc_detection", auto_fps_using_scc_detection)
      .Bool("auto_fps_using_motion_score_based_fps", auto_fps_using_motion_score_based_fps)
      .Bool("auto_fps_keyboard_mouse_event", auto_fps_keyboard_mouse_event)
      .Bool("auto_fps_mouse_move_event", auto_fps_mouse_move_event)
      .Int("auto_fps_check_threshold", auto_fps_check_threshold)
      .Bool("auto_fps_enable_scc", auto_fps_enable_scc)
      .Bool("auto_fps_enable_capturer_auto_callback", auto_fps_enable_capturer_auto_callback)
      .Bool("autofps_delay_opt", autofps_delay_opt)
      .Bool("webrtc_window_cap_before_annotation", webrtc_window_cap_before_annotation)
      .Bool("webrtc_disable_dxgi", webrtc_disable_dxgi)
      .Bool("enable_sck_wrapper", enable_sck_wrapper)
      .Int("high_qp_threshold_av1", high_qp_threshold_av1)
      .Int("low_qp_threshold_av1", low_qp_threshold_av1)
      .Bool("enable_win10_change_dpi_awareness", enable_win10_change_dpi_awareness)
      .Bool("enable_win11_change_dpi_awareness", enable_win11_change_dpi_awareness)
      .Bool("use_cached_frame_as_keyframe", use_cached_frame_as_keyframe)
      .Bool("auto_disable_filter_window", auto_disable_filter_window)
      .Bool("flowed_sep_qp_threshold", flowed_sep_qp_threshold)
      .Int("high_qp_threshold_flowed", high_qp_threshold_flowed)
      .Int("low_qp_threshold_flowed", low_qp_threshold_flowed)
      .Bool("screenshare_log", screenshare_log)
      .Bool("log_jitterbuffer_delay", log_jitterbuffer_delay)
      .Bool("screenshare_delay_opt_send", screenshare_delay_opt_send)
      .Bool("screenshare_delay_opt_receive", screenshare_delay_opt_receive)
      .Int("screen_playout_min_ms", screen_playout_min_ms)
      .Int("screen_playout_max_ms", screen_playout_max_ms)
      .Int("video_playout_min_ms", video_playout_min_ms)
      .Int("video_playout_max_ms", video_playout_max_ms)
      .UInt("frame_size_sample_period_ms", frame_size_sample_period_ms)
      .UInt("frame_size_max_jitter_ms", frame_size_max_jitter_ms)
      .UInt("video_max_jitter_delay", video_max_jitter_delay)
      .Float("frame_size_sample_percent", frame_size_sample_percent)
      .Take();
}

std::string ScreenShareTrialConfig::ToString() const {
  // The mac_sck_x86_ver member is a string, so its text is kept exactly: "12.3" stays "12.3",
  // where a float would print 12.300000. The timeout win_dxgi_timeout_time is the one plain number
  // here; the remaining members are flags, and several of them are negative, such as
  // dxgi_temp_error_no_fallback, where 1 means that the member forbidding the fallback is true.
  return MemberText()
      .Bool("win_annotation_single_window_check", win_annotation_single_window_check)
      .Bool("enable_update_framerate", enable_update_framerate)
      .Int("win_dxgi_timeout_time", win_dxgi_timeout_time)
      .Bool("dxgi_temp_error_no_fallback", dxgi_temp_error_no_fallback)
      .Bool("win_donnot_disable_aero", win_donnot_disable_aero)
      .Bool("use_new_routine_thread_api", use_new_routine_thread_api)
      .Bool("keep_screen_aspect", keep_screen_aspect)
      .Bool("fix_mac_resolution_change_crash", fix_mac_resolution_change_crash)
      .Bool("enable_update_fps_from_qos", enable_update_fps_from_qos)
      .Bool("fixbug202410", fixbug202410)
      .Str("mac_sck_x86_ver", mac_sck_x86_ver)
      .Bool("mac_sck_new_getshareable_api", mac_sck_new_getshareable_api)
      .Bool("report_first_frame_info", report_first_frame_info)
      .Take();
}

std::string AutoFlowedScreenConfig::ToString() const {
  // The scores and point thresholds are printed without any check that min_score lies below
  // max_score, so a reversed pair shows up in the text as it was set. The
  // sensitivity_downgrad_mode is an integer and can take values other than 0 and 1, unlike the
  // flags around it.
  return MemberText()
      .Bool("auto_flowed_screen", auto_flowed_screen)
      .Bool("enable_scc_detect_log", enable_scc_detect_log)
      .Int("max_score", max_score)
      .Int("min_score", min_score)
      .Int("static_points_threshold", static_points_threshold)
      .Int("dynamic_points_threshold", dynamic_points_threshold)
      .Bool("enable_jump", enable_jump)
      .Int("sensitivity_downgrad_mode", sensitivity_downgrad_mode)
      .Bool("stability_enhance", stability_enhance)
      .Bool("switch_weakflow_external", switch_weakflow_external)
      .Bool("scc_on_encode_stage", scc_on_encode_stage)
      .Bool("enable_bugfix0512", enable_bugfix0512)
      .Bool("enable_bugfix0708", enable_bugfix0708)
      .Take();
}

std::string ProjectionConfig::ToString() const {
  // The jitter and video playout keys, such as frame_size_sample_period_ms and
  // video_playout_min_ms, also exist in ScreenShareConfig, but here they print this record's own
  // members, so the two sections can differ. The choice between Int and UInt matters: the playout
  // and render limits are signed, and a -1 prints as -1, while the same -1 passed to UInt would
  // print as 4294967295. The peer-to-peer and meeting flags are independent, and nothing here
  // stops both from reading 1.
  return MemberText()
      .Bool("is_p2p_projection", is_p2p_projection)
      .Bool("is_meeting_projection", is_meeting_projection)
      .Bool("android_force_hw_encoder", android_force_hw_encoder)
      .Bool("enable_p2p_bps_config_opt", enable_p2p_bps_config_opt)
      .UInt("frame_size_sample_period_ms", frame_size_sample_period_ms)
      .UInt("frame_size_max_jitter_ms", frame_size_max_jitter_ms)
      .UInt("video_max_jitter_delay", video_max_jitter_delay)
      .Float("frame_size_sample_percent", frame_size_sample_percent)
      .Bool("windows_perfer_hw_encoder", windows_perfer_hw_encoder)
      .Bool("mac_perfer_hw_encoder", mac_perfer_hw_encoder)
      .Bool("enable_p2p_screen_opt", enable_p2p_screen_opt)
      .Bool("enable_resolution_scaling", enable_resolution_scaling)
      .Bool("enable_frame_dropper_in_case", enable_frame_dropper_in_case)
      .Bool("enable_frame_drop_according_bitrate", enable_frame_drop_according_bitrate)
      .Bool("enable_p2p_screen_log", enable_p2p_screen_log)
      .Bool("disable_m1_hw_encoder_with_content", disable_m1_hw_encoder_with_content)
      .UInt("content_min_encode_fps", content_min_encode_fps)
      .UInt("video_min_encode_fps", video_min_encode_fps)
      .Bool("enable_p2p_playout_delay", enable_p2p_playout_delay)
      .Bool("enable_p2p_projection_avsync", enable_p2p_projection_avsync)
      .Int("content_playout_min_ms", content_playout_min_ms)
      .Int("content_playout_max_ms", content_playout_max_ms)
      .Int("video_playout_min_ms", video_playout_min_ms)
      .Int("video_playout_max_ms", video_playout_max_ms)
      .Bool("enable_p2p_video_render_stats", enable_p2p_video_render_stats)
      .Int("min_video_render_thrshold_ms", min_video_render_thrshold_ms)
      .Int("max_video_render_thrshold_ms", max_video_render_thrshold_ms)
      .Bool("enable_p2p_system_info_stats", enable_p2p_system_info_stats)
      .Int("p2p_system_info_stats_interval_ms", p2p_system_info_stats_interval_ms)
      .Take();
}

// ---- Video enhancement and effects -----------------------------------------

std::string VideoEnhancementConfig::ToString() const {
  // The method chosen for a member has to follow its type. If an integer such as qp_threshold
  // became a float, it would have to move from Int to Float, because Int would convert it silently
  // and 0.75 would print as 0. The strengths and contrast ranges are floats with six decimals, so
  // a strength of 0.0000004 reads 0.000000 while the stored value is still above zero. Parameters
  // of a step that is switched off are written as well: contrast_strength appears with enable_ace
  // at 0, and damping with enable_cdef at 0.
  return MemberText()
      .Bool("enable", enable)
      .Int("valid_version", valid_version)
      .Bool("force_cpu_process", force_cpu_process)
      .Bool("degrade", degrade)
      .Bool("output_native_frame", output_native_frame)
      .Int("degrade_time_ms", degrade_time_ms)
      .Int("max_queue_frame_count", max_queue_frame_count)
      .Bool("enable_screen_cast", enable_screen_cast)
      .Bool("enable_ace", enable_ace)
      .Int("box_window", box_window)
      .Float("contrast_strength", contrast_strength)
      .Float("max_contrast_range", max_contrast_range)
      .Float("min_contrast_range", min_contrast_range)
      .Float("nr_strength", nr_strength)
      .Bool("enable_vibrance", enable_vibrance)
      .Bool("enable_lookup_table", enable_lookup_table)
      .Float("saturation_strength", saturation_strength)
      .Float("vibrance_strength", vibrance_strength)
      .Bool("gray_range_protection", gray_range_protection)
      .Bool("skin_protection_with_uv_space", skin_protection_with_uv_space)
      .Bool("elliptical_skin_color_mode", elliptical_skin_color_mode)
      .Float("elliptical_skin_max_threshold", elliptical_skin_max_threshold)
      .Float("elliptical_skin_min_threshold", elliptical_skin_min_threshold)
      .Int("mah_dis_skin_threshold", mah_dis_skin_threshold)
      .Int("mah_dis_threshold_scale", mah_dis_threshold_scale)
      .Bool("adaptive_vibrance_strength", adaptive_vibrance_strength)
      .Bool("enable_cdef", enable_cdef)
      .Float("primary_strength", primary_strength)
      .Float("second_strength", second_strength)
      .Float("damping", damping)
      .Float("scale_dir_strenth", scale_dir_strenth)
      .Float("min_scale_dir", min_scale_dir)
      .Float("max_dir_strenth", max_dir_strenth)
      .Float("max_adj_strenth", max_adj_strenth)
      .Float("min_strenth", min_strenth)
      .Float("min_grad", min_grad)
      .Bool("submean_filter", submean_filter)
      .Int("qp_threshold", qp_threshold)
      .Take();
}

std::string VfiConfig::ToString() const {
  // The ssim values are doubles and the confidence coefficient is a float, yet both print with six
  // decimals, so the text does not show the difference. Keep the doubles on Double: Float would
  // round them first, and 16777217 would come out as 16777216.000000. The size limits are listed
  // with the maximum pair before the minimum pair, and they are not compared with each other.
  return MemberText()
      .Bool("enable", enable)
      .Int("model_size", model_size)
      .Double("low_ssim_threshold", low_ssim_threshold)
      .Double("high_ssim_threshold", high_ssim_threshold)
      .Bool("convert_to_native_frame", convert_to_native_frame)
      .Int("warm_up_times", warm_up_times)
      .Bool("use_cpu_backend", use_cpu_backend)
      .Int("cpu_thread_num", cpu_thread_num)
      .Bool("save_to_cache", save_to_cache)
      .Int("degrade_time_ms", degrade_time_ms)
      .Int("max_width", max_width)
      .Int("max_height", max_height)
      .Int("min_width", min_width)
      .Int("min_height", min_height)
      .Bool("always_skip_key_frame", always_skip_key_frame)
      .Int("valid_version", valid_version)
      .Float("frame_interval_confidence_coeff", frame_interval_confidence_coeff)
      .Int("stats_frame_count", stats_frame_count)
      .Int("precision", precision)
      .Bool("wrap_in_model", wrap_in_model)
      .Double("dynamic_ssim_percent", dynamic_ssim_percent)
      .Take();
}

std::string RoiConfig::ToString() const {
  // The effect strengths are doubles, so full strength 1 reads 1.000000 and an effect at zero
  // reads 0.000000; neither is shortened or left out. A comparison of the text with "1" works for
  // the flags but not for these. Although it stands among flags, refine_lumi_loader is an integer
  // and may hold more than 0 and 1.
  return MemberText()
      .Str("manufacturer", manufacturer)
      .Bool("cpu_detect_enable", cpu_detect_enable)
      .Bool("velaseg_opencl_win", velaseg_opencl_win)
      .Bool("optimize_video_effect", optimize_video_effect)
      .Bool("optimize_set_params", optimize_set_params)
      .Int("refine_lumi_loader", refine_lumi_loader)
      .Bool("disable_lumi", disable_lumi)
      .Bool("lumi_debug_log", lumi_debug_log)
      .Double("skin_buffing", skin_buffing)
      .Double("skin_sharpen", skin_sharpen)
      .Double("pouch", pouch)
      .Double("nasolabial_folds", nasolabial_folds)
      .Double("local_buffing", local_buffing)
      .Double("skin_whitening", skin_whitening)
      .Double("skin_resolution", skin_resolution)
      .Double("bright_eyes", bright_eyes)
      .Double("whiten_teeth", whiten_teeth)
      .Double("skin_whitening_factor", skin_whitening_factor)
      .Double("face_buffing_factor", face_buffing_factor)
      .Take();
}

std::string RuntimeFallbackConfig::ToString() const {
  // These members are atomics, and load() reads each of them once. The three reads are separate,
  // so if another thread changes the flags meanwhile, the text can combine an older value of one
  // with a newer value of another. Read it as three single values, not as one common snapshot. In
  // each, a 1 means that the feature has been turned off.
  return MemberText()
      .Bool("b_frame_off", b_frame_off.load())
      .Bool("h265_encoding_off", h265_encoding_off.load())
      .Bool("high_profile_off", high_profile_off.load())
      .Take();
}

std::string EndToEnd3Config::ToString() const {
  // When enable is 0 the other three flags keep their stored values in the text, so a 1 under
  // enable_rtcp_based_delay alone does not show that the section is active.
  return MemberText()
      .Bool("enable", enable)
      .Bool("support_ntp_send_time_extension", support_ntp_send_time_extension)
      .Bool("enable_rtcp_based_delay", enable_rtcp_based_delay)
      .Bool("enable_rtcp_half_of_rtt", enable_rtcp_half_of_rtt)
      .Take();
}

// ---- Video sections the configuration dump leaves out (their fields as named) ----

std::string ScreenUpdateConfig::ToString() const {
  // The version is part of the key and not a value: the 1 or 0 says whether enable_v2 is set, not
  // which version is in use.
  return MemberText().Bool("enable_v2", enable_v2).Take();
}

std::string DynPerformanceConfig::ToString() const {
  // The high limit comes before the low one, and both are written even if the switch is off. With
  // the switch on and limits of 30 and 15 the text is
  // "enable_encode_duration":1,"high_encode_duration_ms":30,"low_encode_duration_ms":15, in that
  // order.
  return MemberText()
      .Bool("enable_encode_duration", enable_encode_duration)
      .Int("high_encode_duration_ms", high_encode_duration_ms)
      .Int("low_encode_duration_ms", low_encode_duration_ms)
      .Take();
}

std::string CameraCapturerConfig::ToString() const {
  // The flags use_ds2, use_mf and use_camera2 are separate members, so more than one can read 1,
  // and the text does not say which of them takes effect. The skip_first_n value is a count, so a
  // 1 there is a number and not a switch.
  return MemberText()
      .Bool("proxy_v4", proxy_v4)
      .Bool("use_ds2", use_ds2)
      .Bool("use_mf", use_mf)
      .Int("init_width", init_width)
      .Int("init_height", init_height)
      .Bool("retry_format", retry_format)
      .Bool("opt_v1", opt_v1)
      .Int("skip_first_n", skip_first_n)
      .Bool("use_camera2", use_camera2)
      .Bool("kvo_suspend1", kvo_suspend1)
      .Take();
}

std::string VideoDeviceConfig::ToString() const {
  // A further member has to be added before Take(), which returns a plain string and so ends the
  // chain.
  return MemberText().Bool("use_device_thread", use_device_thread).Take();
}

std::string VideoPipelineConfig::ToString() const {
  // Numbers and flags look alike in the result: a queue time of 1 and a true flag both print as 1.
  // Which one a value is can be told from the member's type, not from the text.
  return MemberText()
      .Int("render_buffer_queue_time_ms", render_buffer_queue_time_ms)
      .Bool("cache_last_frame_v4", cache_last_frame_v4)
      .Bool("support_full_range", support_full_range)
      .Take();
}

std::string ClientVideoConfig::ToString() const {
  // The key libPath is not one that IsSecretKey() masks, so the path is written in full. An empty
  // path gives "libPath":"" even when vbEnable is 1.
  return MemberText().Bool("vbEnable", vbEnable).Str("libPath", libPath).Take();
}

std::string VelabeautyConfig::ToString() const {
  return MemberText()
      .Bool("vela_beauty_enable_v1", vela_beauty_enable_v1)
      .Bool("fixcrash_66846260", fixcrash_66846260)
      .Take();
}

std::string VideodenoiseConfig::ToString() const {
  // The type is written as its number and without a name, so a new value needs no change here.
  return MemberText().Int("denoise_type", denoise_type).Take();
}

std::string OptimpreprocessConfig::ToString() const {
  // The same bare key enable is used by VfiConfig, EndToEnd3Config and several other sections, so
  // a search for it in a larger text also has to look at the enclosing object.
  return MemberText().Bool("enable", enable).Take();
}

std::string ZanConfig::ToString() const {
  // The keys match the member names here, including zanResampling; the kas spelling used by
  // ScreenShareConfig does not apply to this section. Members with the win and mac prefixes are
  // all written on any platform, since no preprocessor condition selects among them, so the text
  // has the same set of keys everywhere. The members ending in Mode or Type are integers and may
  // go beyond 0 and 1. Several flags are negative: winNoPresent or noMotionOpt at 1 reports that
  // the negative setting itself is true.
  return MemberText()
      .Int("captureMode", captureMode)
      .Int("maxCaptureInterval", maxCaptureInterval)
      .Int("maxCapRetryCnt", maxCapRetryCnt)
      .Int("win10WdaMode", win10WdaMode)
      .Int("win11WdaMode", win11WdaMode)
      .Int("magExclCnt", magExclCnt)
      .Int("first_timeout", first_timeout)
      .Int("capturerType", capturerType)
      .Bool("win11Hdx", win11Hdx)
      .Bool("winMagCursor", winMagCursor)
      .Bool("winForceWgc", winForceWgc)
      .Bool("winHostSwitch", winHostSwitch)
      .Bool("winWgcCursor", winWgcCursor)
      .Bool("winPreldHost", winPreldHost)
      .Bool("winNoCompCheck", winNoCompCheck)
      .Bool("winModeSwitch", winModeSwitch)
      .Bool("macForceOnly", macForceOnly)
      .Bool("macCapDebug", macCapDebug)
      .Int("kevPollType", kevPollType)
      .Bool("skipWindowUpdate", skipWindowUpdate)
      .Bool("winNoD2D", winNoD2D)
      .Bool("macCgdsFps", macCgdsFps)
      .Int("restartDelay", restartDelay)
      .Int("winGpuMon", winGpuMon)
      .Bool("magProcImg", magProcImg)
      .Bool("d3d11Check", d3d11Check)
      .Bool("wdaFallback", wdaFallback)
      .Bool("dxgiAdapter", dxgiAdapter)
      .Bool("winNoPresent", winNoPresent)
      .Bool("magFpsAdapter", magFpsAdapter)
      .Bool("magConfigFile", magConfigFile)
      .Bool("noMotionOpt", noMotionOpt)
      .Bool("dbgScreenFrame", dbgScreenFrame)
      .Int("magThreadMode", magThreadMode)
      .Bool("macResampling", macResampling)
      .Bool("zanResampling", zanResampling)
      .Bool("winNoResampling", winNoResampling)
      .Bool("winUseNewGdiWindowCapturer", winUseNewGdiWindowCapturer)
      .Bool("winBlankCheck", winBlankCheck)
      .Bool("macEnableSingleWindowCapture", macEnableSingleWindowCapture)
      .Bool("macEdid_arm64", macEdid_arm64)
      .Bool("macEdid_x64", macEdid_x64)
      .Bool("winDxgiBlankCheck", winDxgiBlankCheck)
      .Bool("macSckEnableFailCount", macSckEnableFailCount)
      .Bool("enableBugfix0415", enableBugfix0415)
      .Bool("bugfix250616", bugfix250616)
      .Take();
}

std::string GeneralSimulcastConfig::ToString() const {
  // The layer counts for camera and screen are not derived from each other: tLayerNumScreen has
  // its own field and is printed even if it equals tLayerNum. The screenRatio is a float, so a
  // half reads 0.500000, while lowestProfileKbps is a whole number.
  return MemberText()
      .Int("simLayerNum", simLayerNum)
      .Int("tLayerNum", tLayerNum)
      .Int("tLayerNumScreen", tLayerNumScreen)
      .Int("lowestVersion", lowestVersion)
      .Bool("allowNonRequest", allowNonRequest)
      .Bool("ignoreNonUnsub", ignoreNonUnsub)
      .Float("screenRatio", screenRatio)
      .Int("lowestProfile", lowestProfile)
      .Int("lowestProfileKbps", lowestProfileKbps)
      .Take();
}

std::string GeneralSimConfigP2::ToString() const {
  // The fix_rate member is a flag and not a rate: true prints as 1, whatever the fps value beside
  // it is.
  return MemberText().UInt("fps", fps).Bool("fix_rate", fix_rate).Take();
}

std::string SimHotFixConfig::ToString() const {
  // Here the value is the state of the switch, so a 0 means that fix_forward_flag is off and does
  // not give the state of a forward flag.
  return MemberText().Bool("fix_forward_flag", fix_forward_flag).Take();
}

std::string PublishHotFixConfig::ToString() const {
  // No width or height is written for fix_resolution; it is a flag that reads 1 or 0.
  return MemberText().Bool("fix_resolution", fix_resolution).Take();
}

std::string VideoCodecConfig::ToString() const {
  // The minimum QP comes before the maximum here, while CameraVideoConfig writes max_qp first, so
  // values should be read by key and not by position. Going by the suffix, keyFrameIntervalSec
  // counts seconds where RecorderConfig uses milliseconds: the same two seconds would read 2 here
  // and 2000 there. The dynamicDecoderRetryResolution is a single integer and not a width and
  // height pair, and dynamicDecoderRetryCount is a count, so neither should be read as a switch.
  return MemberText()
      .Bool("reuseEncoder", reuseEncoder)
      .Bool("reportErrorCodes", reportErrorCodes)
      .Bool("checkCodecBlock", checkCodecBlock)
      .Bool("discardVideoFrame", discardVideoFrame)
      .Bool("initWhileEncoding", initWhileEncoding)
      .Bool("fixMFXInit", fixMFXInit)
      .Bool("vtbCheckFormatAcceptable", vtbCheckFormatAcceptable)
      .Int("encoderAlignment", encoderAlignment)
      .Int("dynamicDecoderRetryCount", dynamicDecoderRetryCount)
      .Int("dynamicDecoderRetryResolution", dynamicDecoderRetryResolution)
      .Bool("fixEncoderWrapperCrash", fixEncoderWrapperCrash)
      .Bool("fixMCCrash", fixMCCrash)
      .Bool("getMCProfiles", getMCProfiles)
      .Int("HWMinQP", HWMinQP)
      .Int("HWMaxQP", HWMaxQP)
      .Int("keyFrameIntervalSec", keyFrameIntervalSec)
      .Bool("enableFramerateBitrateAdjust", enableFramerateBitrateAdjust)
      .Bool("fixVTBBadDataError", fixVTBBadDataError)
      .Bool("fixTextureAlignment", fixTextureAlignment)
      .Bool("enableDecodeMaxResCheckV2", enableDecodeMaxResCheckV2)
      .Bool("fixAlignDrawer", fixAlignDrawer)
      .Bool("fixAlignDrawerBlack", fixAlignDrawerBlack)
      .Bool("fixHWFallbackLeak", fixHWFallbackLeak)
      .Take();
}

std::string HardwareInfoConfig::ToString() const {
  // Despite its plural name, subProcessNames is one string and comes out as one quoted value, with
  // any separators inside it unchanged. Keys repeat the members' spelling letter by letter, so a
  // search must use "enableHaredwareInfoStats" and "enablInstructionSet". Two of the time values
  // carry Ms in their keys, while gpuStatsInterval states no unit. Intervals are written even when
  // the monitor they belong to is off.
  return MemberText()
      .Bool("systemPerformanceMonitor", systemPerformanceMonitor)
      .Int("systemPerformanceStatsIntervalMs", systemPerformanceStatsIntervalMs)
      .Int("systemPerformanceStatsPeriodMs", systemPerformanceStatsPeriodMs)
      .Bool("enableThreadCpuMonitor", enableThreadCpuMonitor)
      .Bool("enableHaredwareInfoStats", enableHaredwareInfoStats)
      .Bool("enableGPUInfoStats", enableGPUInfoStats)
      .Bool("enableExtraInfoStats", enableExtraInfoStats)
      .Bool("enablInstructionSet", enablInstructionSet)
      .Bool("enableMachStatistics", enableMachStatistics)
      .Bool("reportMaxCpuUsage", reportMaxCpuUsage)
      .Bool("fixSyncStopStats", fixSyncStopStats)
      .Bool("enableGpuUsage", enableGpuUsage)
      .Bool("enableAppleChips", enableAppleChips)
      .Bool("enumAllGpu3D", enumAllGpu3D)
      .Int("gpuStatsInterval", gpuStatsInterval)
      .Bool("enableSubprocessStats", enableSubprocessStats)
      .Bool("enableAv1CodecInfo", enableAv1CodecInfo)
      .Bool("enablePerfLevelStats", enablePerfLevelStats)
      .Str("subProcessNames", subProcessNames)
      .Take();
}

std::string VideoAdapterConfig::ToString() const {
  // The 16 belongs to the key and is not a value: the text ends in 1 or 0, never in an alignment
  // width.
  return MemberText().Bool("alignWidthToMultiplesOf16", alignWidthToMultiplesOf16).Take();
}

std::string ArcRTCVideoConfig::ToString() const {
  // The letter case differs between enableArcRTCRenderer and isArcrtcVideo, and JSON keys are
  // case-sensitive, so both have to be copied exactly when they are looked up.
  return MemberText()
      .Bool("enableArcRTCRenderer", enableArcRTCRenderer)
      .Bool("enableFirstPacketObserver", enableFirstPacketObserver)
      .Bool("isArcrtcVideo", isArcrtcVideo)
      .Bool("enableNewFrameAdapt", enableNewFrameAdapt)
      .Bool("enableSignalMirror", enableSignalMirror)
      .Take();
}

std::string VideoOhosConfig::ToString() const {
  // No preprocessor condition surrounds this writer, so it is built on each platform that compiles
  // this source, and the flag can be printed there as well.
  return MemberText().Bool("enable_native_crop_and_scale", enable_native_crop_and_scale).Take();
}

std::string VideoRenderConfig::ToString() const {
  // The switches for the GDI, Direct3D 9, Direct3D 11 and Metal paths are listed side by side, and
  // more than one can read 1; the text shows the settings, not the renderer in use. Flags of
  // opposite sense are mixed, so a 1 under disable_d3d_on_vmware turns something off while a 1
  // under enable_d3d11_box turns something on. The only_use_d3d11_feature_level member is a flag
  // too, not a level, while usm_performance_level and cubic_performance_level are real numbers.
  return MemberText()
      .Bool("use_gdi", use_gdi)
      .Bool("enable_d3d11_v1", enable_d3d11_v1)
      .Bool("enable_d3d11_cubic", enable_d3d11_cubic)
      .Bool("enable_d3d11_usm", enable_d3d11_usm)
      .Bool("enable_d3d9_usm", enable_d3d9_usm)
      .Bool("d3d9_use_compiled_shader", d3d9_use_compiled_shader)
      .Bool("enable_metal_usm", enable_metal_usm)
      .Bool("d3d9_sampler_mode_opt", d3d9_sampler_mode_opt)
      .Int("usm_performance_level", usm_performance_level)
      .Int("cubic_performance_level", cubic_performance_level)
      .Bool("reuse_d3d11_renderer", reuse_d3d11_renderer)
      .Bool("win_disable_d3d_on_nubelo", win_disable_d3d_on_nubelo)
      .Bool("disable_d3d_on_vmware", disable_d3d_on_vmware)
      .Bool("enable_d3d11_box", enable_d3d11_box)
      .Bool("enable_d3d9_box", enable_d3d9_box)
      .Bool("share_d3d11_device", share_d3d11_device)
      .Bool("only_use_d3d11_feature_level", only_use_d3d11_feature_level)
      .Bool("enable_render_stats", enable_render_stats)
      .Float("box_filter_threshold", box_filter_threshold)
      .Take();
}

std::string VideoRenderOptConfig::ToString() const {
  // The reset_downgrade_days value is a float and can hold part of a day: twelve hours is 0.5 and
  // prints as 0.500000. Passed through Int, it would lose the fraction and read 0.
  return MemberText()
      .Bool("enable_downgrade", enable_downgrade)
      .Float("reset_downgrade_days", reset_downgrade_days)
      .Bool("fix_mac_window_resize", fix_mac_window_resize)
      .Bool("mac_use_display_device", mac_use_display_device)
      .Take();
}

std::string VideoRenderAPIConfig::ToString() const {
  // The render and unsubscribe switches are separate, so one can read 1 while the other reads 0,
  // and neither implies the other.
  return MemberText()
      .Bool("enableAsyncRenderApi", enableAsyncRenderApi)
      .Bool("enableAsyncUnsub", enableAsyncUnsub)
      .Take();
}

std::string FrameBufferConfig::ToString() const {
  // The multiplier and deviation are floats, while offsetMs is a signed integer, so an offset may
  // be negative: an rttMult of 1.5 and an offsetMs of -5 read 1.500000 and -5. Nothing here
  // combines these values into a delay; they are reported one by one.
  return MemberText()
      .Bool("nackBased", nackBased)
      .Float("rttMult", rttMult)
      .Float("stdDev", stdDev)
      .Int("offsetMs", offsetMs)
      .Bool("calculateVpmDelay", calculateVpmDelay)
      .Bool("pendingCleanStash", pendingCleanStash)
      .Take();
}

std::string VideoDumpConfig::ToString() const {
  // The key maxRawDataFile is also the beginning of maxRawDataFileSize, so a plain text search has
  // to include the closing quote to find just the first. The size limits state no unit in their
  // keys, and they are written even when autoStart is 0.
  return MemberText()
      .Int("dumpType", dumpType)
      .Int("maxRawDataFile", maxRawDataFile)
      .Bool("autoStart", autoStart)
      .Bool("dumpWithoutKeyFrame", dumpWithoutKeyFrame)
      .Int("maxRawDataFileSize", maxRawDataFileSize)
      .Int("maxEncoderDataFileSize", maxEncoderDataFileSize)
      .Bool("arcrtc_use", arcrtc_use)
      .Bool("allow_downsize_yuv", allow_downsize_yuv)
      .Take();
}

std::string DegradationConfig::ToString() const {
  // The two minimums are single pixel counts and not side lengths: a frame of 640 by 360 has
  // 230400 pixels. In spite of its name, adjustProjMinPixels is a flag, so its 1 is not a count.
  // The flow and weak-flow limits are stored separately, and neither is derived from the other.
  return MemberText()
      .Bool("fixScreen", fixScreen)
      .Int("minPixelCountFlow", minPixelCountFlow)
      .Int("minPixelCountWeakFlow", minPixelCountWeakFlow)
      .Bool("adjustProjMinPixels", adjustProjMinPixels)
      .Int("cameraDP", cameraDP)
      .Bool("fixProjDP", fixProjDP)
      .Take();
}

std::string RmccConfig::ToString() const {
  // The three rates, cursorFps, reportFps and lwpMaxFps, are separate members and are written
  // unclamped, so a zero or negative rate is visible in the text as it was set. With enable at 0
  // the remaining members still appear.
  return MemberText()
      .Bool("enable", enable)
      .Bool("useAvf", useAvf)
      .Int("cursorFps", cursorFps)
      .Int("reportFps", reportFps)
      .Bool("adminElevate", adminElevate)
      .Bool("scanCode", scanCode)
      .Bool("dragEvent", dragEvent)
      .Bool("scaleMacIcon", scaleMacIcon)
      .Bool("dsChannel", dsChannel)
      .Int("lwpMaxFps", lwpMaxFps)
      .Take();
}

// The codec choice is one quoted string, and when it is empty the text is "pub":"", so the key is
// present either way.
std::string OnepcDefaultCodecConfig::ToString() const { return MemberText().Str("pub", pub).Take(); }

std::string RtmpConfig::ToString() const {
  // Two similar keys hold different things: fix_soft_encode_key_frame_interval is a flag, while
  // key_frame_interval is the number itself, written without a unit.
  return MemberText()
      .Bool("fix_bitrate_config", fix_bitrate_config)
      .Bool("fix_soft_encode_key_frame_interval", fix_soft_encode_key_frame_interval)
      .Int("key_frame_interval", key_frame_interval)
      .Take();
}

// The key camera holds a 1 or 0 here, while in PublishConfig the same key holds a nested object,
// so a reader must know the section before interpreting it.
std::string RepubConfig::ToString() const { return MemberText().Bool("camera", camera).Take(); }

std::string DummyCodecFile::ToString() const {
  // The path is written as stored; the file is not opened or checked here, so a path to a missing
  // file looks like any other.
  return MemberText().Str("id", id).Str("path", path).Take();
}

std::string DummyCodecConfig::ToString() const {
  // This MemberText has a name because its members are added in a loop: how many there are, and
  // under which keys, depends on the data and is not fixed as in a single chain.
  MemberText codec_lists;
  // Each codec name becomes a key and its files become an array of objects, in the iteration order
  // of the container. The reference binding avoids copying the lists. A codec with no files still
  // gets an entry, such as "x":[], so it is not lost from the text.
  for (const auto& [codec, files] : codecs) codec_lists.RecordArray(codec, files);
  // Here text() reads the inner string without moving it, and codec_lists outlives the statement,
  // so the view stays valid while Object() copies it. Two codecs x and y without files give
  // "enable":1,"codecs":{"x":[],"y":[]}, and no codecs at all give "codecs":{}, after the flag.
  return MemberText().Bool("enable", enable).Object("codecs", codec_lists.text()).Take();
}

}  // namespace vela::media
