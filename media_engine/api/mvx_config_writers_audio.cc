// Text writers of the audio sections.
#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/api/mvx_config_writers_text.h"

namespace vela::media {

using writers::MemberText;

// ---- Audio device ----------------------------------------------------------

std::string AudioDeviceFormat::ToString() const {
  // sample_rate and channels go through OptInt here, while AudioOhosStreamConfig writes the same
  // two keys through Int, so a call copied between them may not fit the member's type. The
  // MemberText is a temporary that ends with the return statement, so Take has to be the last call
  // of the chain to carry the text out.
  return MemberText()
      .OptInt("sample_rate", sample_rate)
      .OptInt("channels", channels)
      .OptInt("volume=", volume)
      .Take();
}

// The key is a string literal apart from the member, so renaming a member leaves the text
// unchanged, while editing the literal changes what readers of the text see. audioMode is also a
// key in ArcRTCAudioAdaptConfig, so a search for it finds two sections.
std::string AudioDeviceAdaptConfig::ToString() const {
  return MemberText()
      .Bool("manualConfigAudioClass", manualConfigAudioClass)
      .Int("audioApi", audioApi)
      .Bool("useHardwareAEC", useHardwareAEC)
      .Bool("useHardwareNS", useHardwareNS)
      .Int("audioSource", audioSource)
      .Int("audioMode", audioMode)
      .Int("streamType", streamType)
      .Int("audioSampleRate", audioSampleRate)
      .Take();
}

// Keys are snake_case here, where AudioDeviceAdaptConfig writes audioApi, audioSource and
// audioMode. A text search needs both spellings, and unifying them would change the output.
std::string AudioRecordOption::ToString() const {
  return MemberText()
      .Bool("force", force)
      .Bool("hardware_aec", hardware_aec)
      .Bool("hardware_ns", hardware_ns)
      .Int("audio_api", audio_api)
      .Int("audio_source", audio_source)
      .Int("sample_rate", sample_rate)
      .Int("audio_mode", audio_mode)
      .Take();
}

// Works in two steps: three of the struct's own fields are first turned into the text of an inner
// object, then that text and the nested structs' texts are joined in the outer one.
std::string AudioDeviceConfig::ToString() const {
  // common is not a member but a grouping made here, so software_aec, opensles and
  // java_audio_source appear one level down. Moving them into the outer chain would change the
  // shape of the text for whoever looks for them under "common".
  const std::string common = MemberText()
                                 .Bool("software_aec", software_aec)
                                 .Bool("opensles", opensles)
                                 .Int("java_audio_source", java_audio_source)
                                 .Take();
  // Object is given text that is already complete, so each nested ToString runs as an argument;
  // its temporary string lives until the whole return expression ends, which covers Take.
  // RecordArray differs: it is given the record_options container itself, not text.
  return MemberText()
      .Object("record", record.ToString())
      .Object("playout", playout.ToString())
      .Object("common", common)
      .Object("adapt", adapt.ToString())
      .Object("bluetooth_adapt", bluetooth_adapt.ToString())
      .Object("music_mode_adapt", music_mode_adapt.ToString())
      .RecordArray("record_options", record_options)
      .Take();
}

// The three paths are passed on as stored. Nothing here checks that a file exists at them, so a
// path in the text is no proof of a loaded model.
std::string ClientAudioConfig::ToString() const {
  return MemberText()
      .Bool("ns_enable", ns_enable)
      .Bool("vad_ns_enable", vad_ns_enable)
      .Str("model_path", model_path)
      .Str("qorv_path", qorv_path)
      .Str("dplc_path", dplc_path)
      .Take();
}

// No flag guards another field: with agc_enable false and agc_target 3, both calls still run. A
// number in the text therefore does not show that the setting is in use.
std::string AudioiOSConfig::ToString() const {
  return MemberText()
      .Bool("hardware_aec", hardware_aec)
      .Bool("agc_enable", agc_enable)
      .Bool("agc_config_enable", agc_config_enable)
      .Bool("agc_limiter", agc_limiter)
      .Int("agc_target", agc_target)
      .Int("agc_gain", agc_gain)
      .Take();
}

// record_source_type and play_usage are both written, with no test of the direction the stream is
// used in.
std::string AudioOhosStreamConfig::ToString() const {
  return MemberText()
      .Int("sample_rate", sample_rate)
      .Int("channels", channels)
      .Int("frames_per_buffer", frames_per_buffer)
      .Int("sample_format", sample_format)
      .Int("latency_mode", latency_mode)
      .Int("record_source_type", record_source_type)
      .Int("play_usage", play_usage)
      .Take();
}

// Each half is rendered by its own ToString, so a field added to either half is written there and
// this method can stay as it is.
std::string AudioOhosConfig::ToString() const {
  return MemberText().Object("record", record.ToString()).Object("playout", playout.ToString()).Take();
}

std::string AudioOhosBugfixConfig::ToString() const {
  return MemberText().Bool("enable_interrupt_bugfix", enable_interrupt_bugfix).Take();
}

// Nothing here walks through the struct by itself, so a new dump switch stays absent from the
// text, without a compile error, until it gets its own Bool call.
std::string AudioDumpConfig::ToString() const {
  return MemberText()
      .Bool("audio_send_dump", audio_send_dump)
      .Bool("audio_recv_dump", audio_recv_dump)
      .Bool("audio_neteq_debug", audio_neteq_debug)
      .Bool("audio_neteq_dump", audio_neteq_dump)
      .Bool("audio_device_dump", audio_device_dump)
      .Bool("audio_preg_dump", audio_preg_dump)
      .Bool("audio_nnvad_dump", audio_nnvad_dump)
      .Take();
}

// The thresholds are whole numbers on this path. If bad_mos_thrs became a floating-point member,
// converting 2.5 to an integer would leave 2, so the call would have to move to Double or Float as
// well.
std::string AudioVelaMosConfig::ToString() const {
  return MemberText()
      .Bool("enable_velamos", enable_velamos)
      .Int("bad_mos_thrs", bad_mos_thrs)
      .Int("bad_ratio_thrs", bad_ratio_thrs)
      .Int("inter_ratio_thrs", inter_ratio_thrs)
      .Int("inter_ratio_thrs_re", inter_ratio_thrs_re)
      .Take();
}

// Threshold keys end in _thre here, in _thrs in AudioVelaMosConfig, and MusicDetectConfig writes
// thres; a search for one ending misses the others.
std::string VpConfig::ToString() const {
  return MemberText()
      .Int("win_thre", win_thre)
      .Int("reserve_thre", reserve_thre)
      .Int("ratio_thre", ratio_thre)
      .Int("energy_thre", energy_thre)
      .Int("short_mean_thre", short_mean_thre)
      .Int("short_long_ratio_thre", short_long_ratio_thre)
      .Take();
}

// The interval and the maximum are written even when enable_update_muted_expand is false, and
// neither key names a unit.
std::string NeteqConfigv2::ToString() const {
  return MemberText()
      .Bool("enable_smooth_fast_attenuation", enable_smooth_fast_attenuation)
      .Bool("enable_normal_fade_in", enable_normal_fade_in)
      .Bool("enable_update_muted_expand", enable_update_muted_expand)
      .Bool("sfu_empty_buffer_smooth_level_opt", sfu_empty_buffer_smooth_level_opt)
      .Int("update_muted_expand_interval", update_muted_expand_interval)
      .Int("update_muted_expand_max", update_muted_expand_max)
      .Take();
}

// The name does not tell the type: delay_logging, delay_agnostic and speex_using go through Int,
// not Bool. As a bool, 1 and 2 would both become true and the difference would be lost. Paired
// limits are not compared either, so a min_vol_level of 200 beside a max_vol_level of 100 would be
// passed on as it stands.
std::string AudioPreloadConfig::ToString() const {
  return MemberText()
      .Bool("ap3_avx2_kill", ap3_avx2_kill)
      .Bool("sys_ap_bypass", sys_ap_bypass)
      .Bool("enc_app_change_check_kill", enc_app_change_check_kill)
      .Bool("vad_for_rtp_extension", vad_for_rtp_extension)
      .Bool("apm_shared_stats_update", apm_shared_stats_update)
      .Bool("opus_stats_update", opus_stats_update)
      .Int("low_rms_level_threshold", low_rms_level_threshold)
      .Int("high_rms_level_threshold", high_rms_level_threshold)
      .Int("min_vol_level", min_vol_level)
      .Int("max_vol_level", max_vol_level)
      .Int("speak_share_headroom", speak_share_headroom)
      .Int("speak_share_low_level", speak_share_low_level)
      .Int("speak_share_max_level", speak_share_max_level)
      .Bool("reserve_level_observer_queue", reserve_level_observer_queue)
      .Bool("speak_share_eq_parameters_set", speak_share_eq_parameters_set)
      .Int("speak_share_eq_accelerate_level", speak_share_eq_accelerate_level)
      .Int("speak_share_eq_preemptive_expand_level", speak_share_eq_preemptive_expand_level)
      .Int("speak_share_eq_read_low_level", speak_share_eq_read_low_level)
      .Bool("speak_share_audio_processing_mic", speak_share_audio_processing_mic)
      .Bool("hot_alter_disable", hot_alter_disable)
      .Bool("aec3_delay_extend", aec3_delay_extend)
      .Int("aec3_delay_block", aec3_delay_block)
      .Int("delay_logging", delay_logging)
      .Int("delay_agnostic", delay_agnostic)
      .Int("speex_using", speex_using)
      .Int("nlp_mode", nlp_mode)
      .Bool("aec4_optimization", aec4_optimization)
      .Take();
}

// ---- Audio transport and product-family adaptation -------------------------

std::string AudioTransportConfig::ToString() const {
  // The writer has to follow the member's type, because C++ converts numbers silently: a
  // best_match_rate of 0.95 turned into an integer becomes 0. best_match_rate uses Double and
  // fec_smooth uses Float. Units are in the key where there are any, as in min_bitrate_kbps;
  // max_ana_bitrate and nack_stop_rtt name none, and nothing is converted here.
  return MemberText()
      .Bool("dtx", dtx)
      .Bool("bwe", bwe)
      .Bool("red", red)
      .Bool("red_nack", red_nack)
      .Bool("neteq_adjust", neteq_adjust)
      .Int("max_ana_bitrate", max_ana_bitrate)
      .Int("neteq_buffer_size", neteq_buffer_size)
      .Int("min_red_depth", min_red_depth)
      .Int("max_red_depth", max_red_depth)
      .Double("best_match_rate", best_match_rate)
      .Int("nack_stop_rtt", nack_stop_rtt)
      .Int("peak_factor", peak_factor)
      .Int("iat_factor", iat_factor)
      .Int("frozen_interval", frozen_interval)
      .Int("nack_threshold", nack_threshold)
      .Bool("drop_pre_received_packets", drop_pre_received_packets)
      .Int("min_fec_number", min_fec_number)
      .Int("lossy_fec_number", lossy_fec_number)
      .Int("nack_ratio", nack_ratio)
      .Bool("pre_send_nack", pre_send_nack)
      .Int("pre_send_bitrate_kbps", pre_send_bitrate_kbps)
      .Float("fec_smooth", fec_smooth)
      .Bool("red_check", red_check)
      .Bool("music_mode", music_mode)
      .Int("music_red_num", music_red_num)
      .Int("music_bitrate_kbps", music_bitrate_kbps)
      .Bool("csrc_enable", csrc_enable)
      .Bool("round_trip_rtt_enable", round_trip_rtt_enable)
      .Int("delay_peak_level", delay_peak_level)
      .Bool("neteq_packet_length_fix_enable", neteq_packet_length_fix_enable)
      .Int("min_bitrate_kbps", min_bitrate_kbps)
      .Bool("ack_enable", ack_enable)
      .Int("nack_list_max_size", nack_list_max_size)
      .Int("ack_period_ms", ack_period_ms)
      .Bool("enable_opus_inband_fec", enable_opus_inband_fec)
      .Bool("enable_opus_extend_inband_fec", enable_opus_extend_inband_fec)
      .Int("rtt_limit_ratio", rtt_limit_ratio)
      .Int("auto_nack_interval_min_ms", auto_nack_interval_min_ms)
      .Int("auto_nack_interval_max_ms", auto_nack_interval_max_ms)
      .Bool("enable_red_count", enable_red_count)
      .Bool("enable_new_red_turning_logic", enable_new_red_turning_logic)
      .Bool("enable_new_red_nack_logic", enable_new_red_nack_logic)
      .Bool("enable_new_target_level_logic", enable_new_target_level_logic)
      .Int("max_extra_target_level", max_extra_target_level)
      .Bool("accelerate_neteq", accelerate_neteq)
      .Bool("enable_rtx", enable_rtx)
      .Bool("enable_rr_lossrate_based_red", enable_rr_lossrate_based_red)
      .Bool("enable_neteq_waiting", enable_neteq_waiting)
      .Bool("enable_nack", enable_nack)
      .Bool("enable_neteq_buffer_level_fix", enable_neteq_buffer_level_fix)
      .Bool("enable_neteq_target_level_fix", enable_neteq_target_level_fix)
      .Bool("send_side_bwe", send_side_bwe)
      .Int("bwe_nack_max_rtt", bwe_nack_max_rtt)
      .Bool("enhance_red_offset", enhance_red_offset)
      .Bool("enable_neteq_padding_lossrate_fix", enable_neteq_padding_lossrate_fix)
      .Bool("enhance_red_bitrate", enhance_red_bitrate)
      .Bool("enable_alr_bitrate", enable_alr_bitrate)
      .Bool("bind_fec_and_nack", bind_fec_and_nack)
      .Take();
}

// deviceAec, deviceNs and deviceAgc are written as numbers, unlike the useHardwareAEC and
// useHardwareNS flags of AudioDeviceAdaptConfig, so a reader must accept more than true and false
// for them.
std::string ArcRTCAudioAdaptConfig::ToString() const {
  return MemberText()
      .Int("audioMode", audioMode)
      .Int("ioApi", ioApi)
      .Int("capMode", capMode)
      .Int("capSampleRate", capSampleRate)
      .Int("capChannel", capChannel)
      .Int("plyMode", plyMode)
      .Int("plySampleRate", plySampleRate)
      .Int("plyChannel", plyChannel)
      .Int("deviceAec", deviceAec)
      .Int("deviceNs", deviceNs)
      .Int("deviceAgc", deviceAgc)
      .Int("aecType", aecType)
      .Int("nsType", nsType)
      .Int("nsLvl", nsLvl)
      .Int("agcTarget", agcTarget)
      .Int("agcDb", agcDb)
      .Take();
}

// The keys differ from the members: voip appears as voip_adapt and music as music_adapt. Search
// the text for the longer names.
std::string ArcRTCOverallAudioConfig::ToString() const {
  return MemberText()
      .Object("voip_adapt", voip.ToString())
      .Object("music_adapt", music.ToString())
      .Take();
}

// ---- Small audio sections written inline by the configuration dump ---------

std::string AecConfig::ToString() const { return MemberText().Int("type", type).Take(); }

// Even a single field goes through MemberText, so a second one can be added by chaining another
// call before Take.
std::string NsConfigV3::ToString() const {
  return MemberText().Int("enhanced_type", enhanced_type).Take();
}

// OpusConfig writes the same is_enable key, while AgcConfig and BluetoothConfig write enable. The
// enclosing section is what tells these flags apart.
std::string HowlingConfigV4::ToString() const {
  return MemberText().Bool("is_enable", is_enable).Take();
}

std::string MacAudioConfig::ToString() const {
  return MemberText().Bool("enable_audio_unit", enable_audio_unit).Take();
}

// AgcConfig2 shares no key with this section, so the text of one cannot be read as the other.
// Similar settings appear as agc_target and agc_gain in AudioiOSConfig and as agcTarget in
// ArcRTCAudioAdaptConfig.
std::string AgcConfig::ToString() const {
  return MemberText()
      .Bool("enable", enable)
      .Int("gain", gain)
      .Int("target", target)
      .Int("manager_max_gain", manager_max_gain)
      .Take();
}

std::string AudioLogicRefineConfig::ToString() const {
  return MemberText().Bool("audio_options_refine", audio_options_refine).Take();
}

// By their names, capture_delay_ms is a time and allowed_excess_render_blocks a number of blocks.
// A 10 in each is not the same span, and no conversion happens here.
std::string AudioSpkCapConfig::ToString() const {
  return MemberText()
      .Bool("extra_channels_num_disable", extra_channels_num_disable)
      .Bool("dt_transparent", dt_transparent)
      .Int("capture_delay_ms", capture_delay_ms)
      .Int("allowed_excess_render_blocks", allowed_excess_render_blocks)
      .Take();
}

std::string OpusConfig::ToString() const {
  return MemberText().Bool("is_enable", is_enable).Int("amplitude", amplitude).Take();
}

std::string CaptureOutputUsageConfigv2::ToString() const {
  return MemberText().Bool("enable", enable).Take();
}

std::string WinArrayConfig::ToString() const {
  return MemberText().Bool("enabel_win_mic_array_select", enabel_win_mic_array_select).Take();
}

std::string AndroidHwDeviceConfig::ToString() const {
  return MemberText().Bool("is_rooms", is_rooms).Take();
}

// The channel count has the key channel_num here but channels in AudioOhosStreamConfig, so the two
// records cannot share one key lookup.
std::string BluetoothAudioConfig::ToString() const {
  return MemberText()
      .Str("name", name)
      .Int("sample_rate", sample_rate)
      .Int("channel_num", channel_num)
      .Take();
}

// audio_configs is handed over whole and enable is not consulted, so the list is passed on even
// when the flag is false.
std::string BluetoothConfig::ToString() const {
  return MemberText().Bool("enable", enable).RecordArray("audio_configs", audio_configs).Take();
}

std::string AudioSFUConfigV1::ToString() const {
  return MemberText()
      .Bool("enable", enable)
      .Bool("fix_sfu_failover_ssrc", fix_sfu_failover_ssrc)
      .Bool("enable_audio_playout_data_in_recorder", enable_audio_playout_data_in_recorder)
      .Bool("support_simultaneous_interpretation", support_simultaneous_interpretation)
      .Take();
}

// ---- Audio sections the configuration dump leaves out (their fields as named) ----

std::string NsProxyConfig::ToString() const {
  // tcnn is a separate field from the tcnnv2 of NsTcnnv2Config; a change to one does not show in
  // the other's text.
  return MemberText().Bool("proxy", proxy).Bool("tcnn", tcnn).Bool("multi_sr", multi_sr).Take();
}

std::string NsDspConfig::ToString() const { return MemberText().Bool("dspv2", dspv2).Take(); }

std::string NsTcnnv2Config::ToString() const { return MemberText().Bool("tcnnv2", tcnnv2).Take(); }

// thres needs a floating-point writer: 0.5 converted to an integer would be 0. window is a whole
// number and its key names no unit.
std::string MusicDetectConfig::ToString() const {
  return MemberText().Float("thres", thres).Int("window", window).Take();
}

std::string BqdConfig::ToString() const { return MemberText().Bool("uf", uf).Take(); }

// All of these are flags, so a key paired with its neighbour's member would still compile. Move
// the key and the member together when reordering.
std::string QrvAuxConfig::ToString() const {
  return MemberText()
      .Bool("m_ph", m_ph)
      .Bool("s_md", s_md)
      .Bool("dk2", dk2)
      .Bool("init", init)
      .Bool("omsp", omsp)
      .Bool("uspt", uspt)
      .Take();
}

// Match the key bf as a whole word, since it also begins bf_enable in ExAudioProcessingConfig.
std::string QrvAux2Config::ToString() const {
  return MemberText().Int("bf", bf).Int("ob", ob).Bool("rmnap", rmnap).Take();
}

std::string QrvAux3Config::ToString() const {
  return MemberText().Bool("vad", vad).Bool("ex", ex).Int("mopt", mopt).Take();
}

// The key nn is written by QrvG2Config too and begins nn_vad in AudioPreGainConfig, so look at the
// enclosing section before reading the value.
std::string QrvAux4ConfigV2::ToString() const {
  return MemberText().Bool("nn", nn).Bool("bl", bl).Int("mdd", mdd).Take();
}

// ver and v_er are two keys one underscore apart, the first written through Int and the second
// through Float. Swapping the members would cut a v_er of 0.75 to 0 on conversion to an integer.
std::string QrvAecConfigV2::ToString() const {
  return MemberText()
      .Int("ver", ver)
      .Int("sh_ver", sh_ver)
      .Bool("dv_r", dv_r)
      .Bool("d_lv", d_lv)
      .Bool("a_lv", a_lv)
      .Bool("cn", cn)
      .Bool("sat", sat)
      .Bool("rf", rf)
      .Bool("m_sv", m_sv)
      .Int("d_gv", d_gv)
      .Int("r_gv", r_gv)
      .Int("e_dib", e_dib)
      .Int("m_aeb", m_aeb)
      .Float("v_er", v_er)
      .Int("r_lf", r_lf)
      .Int("r_lg", r_lg)
      .Take();
}

// mw is the one number among flags. As a bool, 5 would become true and its size would be lost.
std::string QrvGConfigV2::ToString() const {
  return MemberText()
      .Bool("nm", nm)
      .Bool("vp", vp)
      .Bool("mv", mv)
      .Int("mw", mw)
      .Bool("rsv", rsv)
      .Take();
}

// put and gut, like pm and gm, differ by one letter and go through the same Int call, so a mix-up
// compiles and shows only as wrong numbers. vp is also a key of QrvGConfigV2.
std::string QrvG2Config::ToString() const {
  return MemberText()
      .Bool("en", en)
      .Bool("nn", nn)
      .Bool("vp", vp)
      .Bool("dl", dl)
      .Bool("sa", sa)
      .Int("vt", vt)
      .Int("fo", fo)
      .Int("ps", ps)
      .Int("put", put)
      .Int("gut", gut)
      .Int("pm", pm)
      .Int("gm", gm)
      .Int("pdt", pdt)
      .Int("pe", pe)
      .Take();
}

// The member min keeps its meaning even where a function-like macro of that name is defined,
// because such a macro expands only when an opening parenthesis follows the name. Here a closing
// one does.
std::string AgcConfig2::ToString() const {
  return MemberText()
      .Bool("fix", fix)
      .Bool("cuv", cuv)
      .Int("t1", t1)
      .Int("t2", t2)
      .Int("r1", r1)
      .Int("r2", r2)
      .Int("min", min)
      .Int("thr", thr)
      .Take();
}

// snr_db names its unit in the key and vlt does not. Both are written whatever pre_gain holds.
std::string AudioPreGainConfig::ToString() const {
  return MemberText()
      .Bool("pre_gain", pre_gain)
      .Bool("read_if", read_if)
      .Bool("nn_vad", nn_vad)
      .Int("snr_db", snr_db)
      .Int("vlt", vlt)
      .Take();
}

std::string OptArcrtcPathConfig::ToString() const {
  return MemberText().Bool("opt_arcrtc_path", opt_arcrtc_path).Take();
}

std::string AudioCbLogRefConfig::ToString() const {
  return MemberText().Bool("cbl_ref", cbl_ref).Take();
}

// The number goes out unconverted, so 300 in the text stands for 300 milliseconds, or 0.3 seconds.
std::string AudioVolumeConfig::ToString() const {
  return MemberText()
      .Int("remote_audio_vol_indication_interval_ms", remote_audio_vol_indication_interval_ms)
      .Take();
}

std::string AudiogroupConfig::ToString() const { return MemberText().Bool("enable", enable).Take(); }

// Neither buffer length names a unit in its key, and the numbers are passed on unscaled; keep the
// unit of the members in mind when comparing them.
std::string AudioDeviceParameters::ToString() const {
  return MemberText()
      .Int("rec_sys_buf_len", rec_sys_buf_len)
      .Int("play_sys_buf_len", play_sys_buf_len)
      .Bool("mms", mms)
      .Take();
}

std::string AudioDeviceBuiltInConfig::ToString() const {
  return MemberText()
      .Bool("ap_bp", ap_bp)
      .Bool("ec_bp", ec_bp)
      .Bool("ns_bp", ns_bp)
      .Bool("gc_bp", gc_bp)
      .Take();
}

// delay has no unit in its key, unlike capture_delay_ms in AudioSpkCapConfig.
std::string UltrasonicConfig::ToString() const {
  return MemberText().Bool("enable", enable).Int("delay", delay).Take();
}

// No preprocessor condition selects a platform, so the Windows and macOS flags are written on
// every build. winlpb and win11lpb are independent fields; either can be true alone.
std::string AudioLoopbackConfig::ToString() const {
  return MemberText()
      .Bool("winlpb", winlpb)
      .Bool("win11lpb", win11lpb)
      .Int("cap_stream_delay", cap_stream_delay)
      .Int("lpb_stream_delay", lpb_stream_delay)
      .Bool("mac13lpb", mac13lpb)
      .Take();
}

// The key dump_enable is shared with ExQrvEvstProcessingConfig, while ExQrvS3d0Config writes dump.
std::string ExAudioProcessingConfig::ToString() const {
  return MemberText()
      .Bool("bf_enable", bf_enable)
      .Bool("dump_enable", dump_enable)
      .Str("device_manu", device_manu)
      .Take();
}

std::string ExQrvS3d0Config::ToString() const { return MemberText().Bool("dump", dump).Take(); }

std::string ExQrvEvstProcessingConfig::ToString() const {
  return MemberText().Bool("evt_enable", evt_enable).Bool("dump_enable", dump_enable).Take();
}

// The encode limit is in bits per second, whereas AudioTransportConfig writes music_bitrate_kbps:
// 64 there corresponds to 64000 here. music_mode is a key in both sections, from two separate
// members.
std::string ArcRTCAudioConfig::ToString() const {
  return MemberText()
      .Bool("audioSessionMixWithOthers", audioSessionMixWithOthers)
      .Bool("audioDeviceManagerAndroid", audioDeviceManagerAndroid)
      .Bool("enableGeneralAudioOpt", enableGeneralAudioOpt)
      .Bool("enableAudioCodecSetting", enableAudioCodecSetting)
      .Int("audio_max_encode_bitrate_bps", audio_max_encode_bitrate_bps)
      .Bool("music_mode", music_mode)
      .Bool("audioSessionSupportRestriction", audioSessionSupportRestriction)
      .Int("audio_session_route_mode", audio_session_route_mode)
      .Bool("enableAudioRouteOpt", enableAudioRouteOpt)
      .Bool("audio_focus_enable", audio_focus_enable)
      .Bool("enableResetAudioSession", enableResetAudioSession)
      .Take();
}

// aRtcPath is a flag despite its name; the two strings after it are written whether it is true or
// false.
std::string ArcRTCAlgoConfig::ToString() const {
  return MemberText().Bool("aRtcPath", aRtcPath).Str("aRtcLp", aRtcLp).Str("aRtcMp", aRtcMp).Take();
}

// x86VI and armVI need the 64-bit writer: a 32-bit conversion of 4294967297 would leave 1.
// enableNeteqTimeMonitor goes through Int although its neighbours with the same prefix are flags,
// so values above 1 keep their meaning.
std::string DplcConfigV3::ToString() const {
  return MemberText()
      .Bool("enable", enable)
      .Bool("enablev2", enablev2)
      .Bool("enableCodecPlc", enableCodecPlc)
      .Bool("enableLevelLimit", enableLevelLimit)
      .Bool("enCheckVI", enCheckVI)
      .Bool("enHfOpt", enHfOpt)
      .Bool("enMergeOpt", enMergeOpt)
      .Bool("enCorrOpt", enCorrOpt)
      .Bool("enMusicmc", enMusicmc)
      .Int("enableNeteqTimeMonitor", enableNeteqTimeMonitor)
      .Int64("x86VI", x86VI)
      .Int64("armVI", armVI)
      .Int("cpuThreadNum", cpuThreadNum)
      .Str("modelPath", modelPath)
      .Take();
}

// The two event limits use different measures by their suffixes, seconds for vadInactiveEventSec
// and frames for vadActiveEventFrame, so equal numbers do not mean equal times. The digits in the
// fix keys are part of the names and must match letter for letter in a search.
std::string SimultaneousInterpretationConfig::ToString() const {
  return MemberText()
      .Float("defaultLimitGain", defaultLimitGain)
      .Int("vadInactiveEventSec", vadInactiveEventSec)
      .Int("vadActiveEventFrame", vadActiveEventFrame)
      .Bool("enVadDetailStats", enVadDetailStats)
      .Bool("enAfRamp", enAfRamp)
      .Bool("fixVELock", fixVELock)
      .Bool("fixVadAD", fixVadAD)
      .Bool("fix60409659", fix60409659)
      .Bool("fix61363094", fix61363094)
      .Take();
}

}  // namespace vela::media
