// Text writers of the network, connection, signalling, call and SDK sections.
#include "media_engine/api/mvx_config_sections.h"
#include "media_engine/api/mvx_config_writers_text.h"

namespace vela::media {

using writers::MemberText;

// ---- Bandwidth estimation and congestion control ---------------------------

std::string BweConfig::ToString() const {
  // Two scales meet here: start_bitrate_kbps is in kilobits per second, start_bandwidth_bps and
  // the screencast limits in bits per second. Nothing converts them, so 300 in the first equals
  // 300000 in the others. Gains, ratios and thresholds such as leaky_bucket_threshold go through
  // Double, since a factor of 1.5 turned into an integer would become 1. Limits are written as
  // held, with no check that min_bandwidth_bps lies below max_bandwidth_bps.
  return MemberText()
      .Bool("loss_tracker_enabled", loss_tracker_enabled)
      .Int("loss_tracker_max_window", loss_tracker_max_window)
      .Int("loss_tracker_min_packets", loss_tracker_min_packets)
      .Int("loss_tracker_min_pairs", loss_tracker_min_pairs)
      .Int("downlink_video_nack_max_retries", downlink_video_nack_max_retries)
      .Int("downlink_video_wait_for_frame_ms", downlink_video_wait_for_frame_ms)
      .Bool("adaptive_video_jbm_enabled", adaptive_video_jbm_enabled)
      .Double("confidence_coeff", confidence_coeff)
      .Double("nack_rtt_gain", nack_rtt_gain)
      .Double("interval_gain", interval_gain)
      .Double("jitter_smooth", jitter_smooth)
      .Int("nack_rtt_max_history", nack_rtt_max_history)
      .Int("interframe_max_history", interframe_max_history)
      .Bool("reduced_jitter_delay", reduced_jitter_delay)
      .Int("gop_seq_max_history", gop_seq_max_history)
      .Int("qp_check_period", qp_check_period)
      .Int("start_bitrate_kbps", start_bitrate_kbps)
      .Bool("skip_frame_dropper_in_case", skip_frame_dropper_in_case)
      .Double("leaky_bucket_threshold", leaky_bucket_threshold)
      .Double("leaky_bucket_base_alpha", leaky_bucket_base_alpha)
      .Double("leaky_bucket_special_alpha", leaky_bucket_special_alpha)
      .Int("packet_buffer_max_size", packet_buffer_max_size)
      .Int("max_frames_buffered", max_frames_buffered)
      .Int("max_accept_queue_ms", max_accept_queue_ms)
      .Int("pushback_window_min_bps", pushback_window_min_bps)
      .Int("max_jitter_delay", max_jitter_delay)
      .Int("rott_ratio", rott_ratio)
      .Bool("enable_droprate_scaling", enable_droprate_scaling)
      .Bool("opt_packet_jitter", opt_packet_jitter)
      .Int("innerframe_max_history", innerframe_max_history)
      .Int("trendline_history_size", trendline_history_size)
      .Int("trendline_max_window_ms", trendline_max_window_ms)
      .Int("ack_estimator_window_ms", ack_estimator_window_ms)
      .Int("resend_rtt_max_ms", resend_rtt_max_ms)
      .Bool("disable_alr_probing", disable_alr_probing)
      .Bool("disable_simulcast_probing", disable_simulcast_probing)
      .Bool("disable_padding", disable_padding)
      .Bool("limited_screencast", limited_screencast)
      .Int("min_screencast_bitrate_bps", min_screencast_bitrate_bps)
      .Int("min_max_screencast_bitrate_bps", min_max_screencast_bitrate_bps)
      .Bool("lossbase_ack_limited", lossbase_ack_limited)
      .Bool("opt_pushback_windows", opt_pushback_windows)
      .Bool("disable_paced_send", disable_paced_send)
      .Bool("disable_cwnd_push", disable_cwnd_push)
      .Bool("enable_p2p_proj_bps_config", enable_p2p_proj_bps_config)
      .Bool("jdm_fec_delay_enabled", jdm_fec_delay_enabled)
      .Double("jdm_fec_delay_gain", jdm_fec_delay_gain)
      .Bool("enable_72_based_controller", enable_72_based_controller)
      .Double("camera_padding_ratio", camera_padding_ratio)
      .Double("screen_padding_ratio", screen_padding_ratio)
      .Bool("twcc_feedback_only", twcc_feedback_only)
      .Bool("allow_burst_recv", allow_burst_recv)
      .Bool("opt_video_jbm_max_frame_size", opt_video_jbm_max_frame_size)
      .Int("max_frame_size_std_outlier", max_frame_size_std_outlier)
      .Int("start_bandwidth_bps", start_bandwidth_bps)
      .Int("min_bandwidth_bps", min_bandwidth_bps)
      .Int("max_bandwidth_bps", max_bandwidth_bps)
      .Bool("skip_low_probing_send_rate", skip_low_probing_send_rate)
      .Double("max_probe_bitrate_threshold", max_probe_bitrate_threshold)
      .Int("min_update_period_ms", min_update_period_ms)
      .Int("camera_max_queue_length_ms", camera_max_queue_length_ms)
      .Int("screen_max_queue_length_ms", screen_max_queue_length_ms)
      .Double("camera_pacing_factor", camera_pacing_factor)
      .Double("screen_pacing_factor", screen_pacing_factor)
      .Take();
}

// state_check_period names no unit in its key. screen_check_ratio needs Double: as an integer, a
// ratio of 0.8 would become 0 and look like a setting that was turned off.
std::string BweTrialConfig::ToString() const {
  return MemberText()
      .Bool("ignore_same_network_description", ignore_same_network_description)
      .Bool("up_network_weak_report", up_network_weak_report)
      .Bool("continue_report", continue_report)
      .Int("state_check_period", state_check_period)
      .Double("screen_check_ratio", screen_check_ratio)
      .Take();
}

// The gains and their offsets stay in Double, so a small negative offset such as -0.25 keeps its
// sign and fraction; as an integer it would become 0. strategy, degrade_strategy and
// congestion_detect_level are bare numbers with no name beside them in the text. enable is not
// consulted, so the whole tuning set is written for a disabled controller too.
std::string BbrConfig::ToString() const {
  return MemberText()
      .Bool("enable", enable)
      .Bool("debug_logs", debug_logs)
      .Bool("enable_degrade", enable_degrade)
      .Double("encoder_rate_gain", encoder_rate_gain)
      .Double("loss_encoder_rate_gain", loss_encoder_rate_gain)
      .Double("congestion_encoder_rate_gain", congestion_encoder_rate_gain)
      .Int("strategy", strategy)
      .Int("inherent_loss_dectect_ms", inherent_loss_dectect_ms)
      .Double("min_pacing_gain_offset", min_pacing_gain_offset)
      .Double("max_pacing_gain_offset", max_pacing_gain_offset)
      .Int("degrade_strategy", degrade_strategy)
      .Int("congestion_detect_level", congestion_detect_level)
      .Bool("fec_separation", fec_separation)
      .Bool("enable_bbr_webrtc", enable_bbr_webrtc)
      .Bool("fix_pacing_factor", fix_pacing_factor)
      .Bool("target_rate_as_bandwidth", target_rate_as_bandwidth)
      .Int("downlink_delay_window_ms", downlink_delay_window_ms)
      .Take();
}

// A section apart from BweConfig, with no key in common. A bandwidth setting may therefore be in
// either text, and both have to be read to see the full set.
std::string BweConfigP2::ToString() const {
  return MemberText()
      .Bool("correlation_based_loss_track", correlation_based_loss_track)
      .Int("delay_based_max_increase_bps", delay_based_max_increase_bps)
      .Take();
}

std::string PacingConfig::ToString() const { return MemberText().Bool("history", history).Take(); }

// ---- Statistics ------------------------------------------------------------

std::string StatsConfig::ToString() const {
  // Several intervals with close names are written side by side: stats_interval_ms,
  // inner_stats_interval_ms and quality_monitor_stats_interval_ms are separate fields, and none is
  // derived from another here. A value of 2000 in one says nothing about the rest.
  // uplink_network_callback_count is a count, not a time, and level is also a key in
  // UserIceConfig.
  return MemberText()
      .Int("stats_interval_ms", stats_interval_ms)
      .Int("upload_interval_ms", upload_interval_ms)
      .Int("level", level)
      .Int("inner_stats_interval_ms", inner_stats_interval_ms)
      .Int("uplink_network_callback_count", uplink_network_callback_count)
      .Bool("ice_stats", ice_stats)
      .Int("stats_data_process_interval_ms", stats_data_process_interval_ms)
      .Bool("emodel_enable", emodel_enable)
      .Int("ignore_stats_for_time_ms", ignore_stats_for_time_ms)
      .Int("ignore_stats_if_consume_cost_ms", ignore_stats_if_consume_cost_ms)
      .Int("quality_monitor_stats_interval_ms", quality_monitor_stats_interval_ms)
      .Int("metric_upload_duration_ms", metric_upload_duration_ms)
      .Bool("metric_upload_fix_enable", metric_upload_fix_enable)
      .Bool("enable_audio_recv_jitter_stats", enable_audio_recv_jitter_stats)
      .Bool("audio_bwe_stats", audio_bwe_stats)
      .Take();
}

// Flags with and without a version suffix, such as fix_neteq_continue_cng and
// fix_neteq_continue_cng_v2, are written independently, so both can be true and the text does not
// tell which one wins. Key and value are separate arguments of the same types from line to line; a
// key paired with its neighbour's member compiles and misreports both. The smooth-level limits use
// UInt, as they are not meant to be read as signed numbers.
std::string StatsTrialConfig::ToString() const {
  return MemberText()
      .Bool("audio_fec_stats", audio_fec_stats)
      .Bool("enable_recv_transport_lossrate_stats", enable_recv_transport_lossrate_stats)
      .Bool("enable_p2p_stats_remote_uid", enable_p2p_stats_remote_uid)
      .Bool("enable_audio_recv_jitter_quality_monitor", enable_audio_recv_jitter_quality_monitor)
      .Bool("fix_video_upload_quality_metric", fix_video_upload_quality_metric)
      .Bool("fix_quality_monitor_signal_level", fix_quality_monitor_signal_level)
      .Bool("enable_media_downlink_qm_lr", enable_media_downlink_qm_lr)
      .Bool("enable_jitter_fix_59605171", enable_jitter_fix_59605171)
      .Bool("fix_neteq_continue_cng", fix_neteq_continue_cng)
      .Bool("fix_neteq_continue_cng_v2", fix_neteq_continue_cng_v2)
      .Bool("fix_network_stats_59297025", fix_network_stats_59297025)
      .Bool("enable_smooth_level_stats_v2", enable_smooth_level_stats_v2)
      .UInt("poor_smooth_level_frozen_time_ms", poor_smooth_level_frozen_time_ms)
      .UInt("poor_smooth_level_active_accelerate", poor_smooth_level_active_accelerate)
      .UInt("poor_smooth_level_max_continue_loss", poor_smooth_level_max_continue_loss)
      .UInt("poor_smooth_level_max_continue_active_plc", poor_smooth_level_max_continue_active_plc)
      .UInt("poor_smooth_level_continue_active_plc_count",
            poor_smooth_level_continue_active_plc_count)
      .Take();
}

std::string StatsOptConfig::ToString() const {
  return MemberText().Bool("opt_stats_lock", opt_stats_lock).Take();
}

// ---- Connection and network quality ----------------------------------------

std::string ConnectionConfig::ToString() const {
  // Long keys are wrapped onto their own line, with the member on the next; the two still form one
  // call and must be moved together. The quick_detect minimum and maximum are passed on without a
  // check of their order, so a minimum of 5000 beside a maximum of 1000 would appear as such. Some
  // times name milliseconds, as in forget_after_ms, while the regather and ping intervals name no
  // unit. The two switch dampers go through Double to keep fractions such as 0.1.
  return MemberText()
      .Int("regather_on_failed_networks_init_interval", regather_on_failed_networks_init_interval)
      .Int("regather_on_failed_networks_quick_detect_min_interval",
           regather_on_failed_networks_quick_detect_min_interval)
      .Int("regather_on_failed_networks_quick_detect_max_interval",
           regather_on_failed_networks_quick_detect_max_interval)
      .Int("regather_on_failed_networks_times", regather_on_failed_networks_times)
      .Int("regather_on_failed_networks_p2p_init_interval",
           regather_on_failed_networks_p2p_init_interval)
      .Int("regather_on_all_networks_times", regather_on_all_networks_times)
      .Bool("performance_orient_mode", performance_orient_mode)
      .Bool("prune_connection", prune_connection)
      .Bool("aggressive_performance_orient_mode", aggressive_performance_orient_mode)
      .Bool("force_ipv4_and_ipv6_any", force_ipv4_and_ipv6_any)
      .Bool("continue_phase_allocate_when_stop_portallocator",
            continue_phase_allocate_when_stop_portallocator)
      .Bool("disable_tcp_phase", disable_tcp_phase)
      .Bool("allow_tcp_listen", allow_tcp_listen)
      .Bool("prune_non_relay_relay_connection", prune_non_relay_relay_connection)
      .Bool("enable_noninterference_connection", enable_noninterference_connection)
      .Bool("enable_mobility", enable_mobility)
      .Bool("prefer_ipv6", prefer_ipv6)
      .Bool("support_spec_relay_address_family", support_spec_relay_address_family)
      .Bool("spec_ipv6_relay_address_family", spec_ipv6_relay_address_family)
      .Bool("enable_ipv6", enable_ipv6)
      .Bool("force_enable_ipv6", force_enable_ipv6)
      .Int("max_ipv4_networks", max_ipv4_networks)
      .Int("strong_selected_connection_ping_interval", strong_selected_connection_ping_interval)
      .Int("weak_selected_connection_ping_interval", weak_selected_connection_ping_interval)
      .Int("forget_after_ms", forget_after_ms)
      .Int("min_availiable_wifi_rssi", min_availiable_wifi_rssi)
      .Double("ice_performance_rr_switch_damper", ice_performance_rr_switch_damper)
      .Double("ice_performance_rtt_switch_damper", ice_performance_rtt_switch_damper)
      .Int("stun_ping_peroid", stun_ping_peroid)
      .Int("short_forget_after_ms", short_forget_after_ms)
      .Int("update_media_gray_switch_after_ms", update_media_gray_switch_after_ms)
      .Bool("perfer_relay", perfer_relay)
      .Bool("force_dual_channel_switch", force_dual_channel_switch)
      .Take();
}

// regather_on_all_networks_times is a key here and in ConnectionConfig, from two separate members.
// The text of this section shows only its own value and does not tell which of the two is applied.
// The port limits are written with max_port before min_port, and enable_port_limit is not
// consulted, so the numbers appear even when the limit is off. relay_filter is shared with
// UserIceConfig in the same way.
std::string ConnectionTrialConfig::ToString() const {
  return MemberText()
      .Bool("disable_spec_ios_network", disable_spec_ios_network)
      .Bool("dual_channel_nomination", dual_channel_nomination)
      .Bool("enable_dscp", enable_dscp)
      .Int("networks_update_interval_ms", networks_update_interval_ms)
      .Bool("optimize_regather_on_all_networks_times", optimize_regather_on_all_networks_times)
      .Int("regather_on_all_networks_times", regather_on_all_networks_times)
      .Bool("force_passive_role", force_passive_role)
      .Bool("use_ipv4_when_no_prefer_ipv6", use_ipv4_when_no_prefer_ipv6)
      .Bool("disable_win_netmonitor", disable_win_netmonitor)
      .Bool("enable_ice_server_failover", enable_ice_server_failover)
      .Bool("enable_port_limit", enable_port_limit)
      .Int("max_port", max_port)
      .Int("min_port", min_port)
      .Bool("p2p_mediaready_opt", p2p_mediaready_opt)
      .Int("relay_filter", relay_filter)
      .Bool("disable_linklocal_network", disable_linklocal_network)
      .Bool("disable_android_network_bind", disable_android_network_bind)
      .Bool("enable_turn_address_when_select", enable_turn_address_when_select)
      .Bool("mac_network_monitor_opt", mac_network_monitor_opt)
      .Bool("p2p_signaling_resend_opt", p2p_signaling_resend_opt)
      .Bool("enable_query_netstate", enable_query_netstate)
      .Bool("enable_signal_proto_stat", enable_signal_proto_stat)
      .Bool("enable_all_relay", enable_all_relay)
      .Bool("enable_dummy_connection", enable_dummy_connection)
      .Bool("log_dtls_record_info", log_dtls_record_info)
      .Bool("disable_unknown_network", disable_unknown_network)
      .Bool("report_dtls_started", report_dtls_started)
      .Bool("optimize_check_connected", optimize_check_connected)
      .Take();
}

// The weak-state limits come in low and high pairs, passed on without comparing them. Loss rates
// are Float, so 0.15 keeps its fraction, whereas NetworkMonitorConfig writes
// ice_lossrate_threshold through UInt. Numbers from the two sections are not comparable without
// knowing the scale of each member.
std::string ConnectionSwitchConfig::ToString() const {
  return MemberText()
      .Bool("check_state_event", check_state_event)
      .Float("low_weak_state_loss_rate", low_weak_state_loss_rate)
      .Float("high_weak_state_loss_rate", high_weak_state_loss_rate)
      .Int("low_weak_state_rtt", low_weak_state_rtt)
      .Int("high_weak_state_rtt", high_weak_state_rtt)
      .Bool("support_performance_flag", support_performance_flag)
      .Bool("performance_compare_opt", performance_compare_opt)
      .Take();
}

// The thresholds go through UInt because the signed writer could misreport large values:
// 3000000000 converted to a signed 32-bit integer becomes -1294967296. The uplink group has
// pause_uplink_tcp_min_ms and uplink_tcp_base_bitrate, and the downlink group has no call for
// either, so the two groups cannot be matched by position. ice_broken_notify_delay_second is in
// seconds by its name, while the other timed keys here end in _ms: 5 there equals 5000 in those.
std::string NetworkMonitorConfig::ToString() const {
  return MemberText()
      .Bool("bad_lossrate_enable", bad_lossrate_enable)
      .UInt("alarm_threshold", alarm_threshold)
      .UInt("alarm_window", alarm_window)
      .UInt("nack_threshold", nack_threshold)
      .UInt("neteq_threshold", neteq_threshold)
      .UInt("ice_broken_notify_delay_second", ice_broken_notify_delay_second)
      .UInt("neteq_threshold_max", neteq_threshold_max)
      .UInt("ice_lossrate_threshold", ice_lossrate_threshold)
      .UInt("ice_lossrate_threshold_max", ice_lossrate_threshold_max)
      .UInt("frozen_warning_threshold", frozen_warning_threshold)
      .Bool("enable_notify_request_to_pause_uplink_tcp", enable_notify_request_to_pause_uplink_tcp)
      .UInt("pause_uplink_tcp_max_bitrate", pause_uplink_tcp_max_bitrate)
      .UInt("resume_uplink_tcp_min_bitrate", resume_uplink_tcp_min_bitrate)
      .UInt("pause_uplink_tcp_min_ms", pause_uplink_tcp_min_ms)
      .UInt("resume_uplink_tcp_min_ms", resume_uplink_tcp_min_ms)
      .UInt("uplink_tcp_base_bitrate", uplink_tcp_base_bitrate)
      .Bool("enable_notify_request_to_pause_downlink_tcp",
            enable_notify_request_to_pause_downlink_tcp)
      .UInt("pause_downlink_tcp_max_bitrate", pause_downlink_tcp_max_bitrate)
      .UInt("resume_downlink_tcp_min_bitrate", resume_downlink_tcp_min_bitrate)
      .UInt("resume_downlink_tcp_min_ms", resume_downlink_tcp_min_ms)
      .Bool("enable_bad_transport_lossrate", enable_bad_transport_lossrate)
      .UInt("transport_loss_threshold", transport_loss_threshold)
      .UInt("transport_higher_loss_threshold", transport_higher_loss_threshold)
      .Bool("enable_tranpsort_downlink_lossrate", enable_tranpsort_downlink_lossrate)
      .Bool("enable_weak_stream_lossrate", enable_weak_stream_lossrate)
      .UInt("weak_stream_lossrate_threshold", weak_stream_lossrate_threshold)
      .UInt("weak_stream_lossrate_window", weak_stream_lossrate_window)
      .Bool("enable_network_quality_opt", enable_network_quality_opt)
      .Bool("enable_report_network_quality_app", enable_report_network_quality_app)
      .UInt("report_network_quality_max_participant_num",
            report_network_quality_max_participant_num)
      .UInt("report_network_quality_min_interval_ms", report_network_quality_min_interval_ms)
      .UInt("bwe_rtt_threshold", bwe_rtt_threshold)
      .UInt("ice_rtt_threshold", ice_rtt_threshold)
      .UInt("bwe_uplink_loss_threshold", bwe_uplink_loss_threshold)
      .Take();
}

// short_forget_after_ms is also a key in ConnectionConfig. It is a separate member and goes
// through Int in both places, unlike the thresholds around it, which use UInt. The peer thresholds
// are written even when p2p_report_peer_network_quality is false, so their presence does not show
// that reporting is on.
std::string NetworkMonitorTrialConfig::ToString() const {
  return MemberText()
      .Bool("p2p_report_peer_network_quality", p2p_report_peer_network_quality)
      .UInt("p2p_peer_network_alarm_threshold", p2p_peer_network_alarm_threshold)
      .UInt("p2p_ping_turn_interval_ms", p2p_ping_turn_interval_ms)
      .UInt("p2p_ping_turn_rtt_threshold", p2p_ping_turn_rtt_threshold)
      .UInt("p2p_ping_turn_lossrate_threshold", p2p_ping_turn_lossrate_threshold)
      .Bool("enable_bwe_stats_quality_event", enable_bwe_stats_quality_event)
      .Bool("enable_callme_network_event", enable_callme_network_event)
      .UInt("callme_alarm_threshold", callme_alarm_threshold)
      .Bool("enable_bwe_network_quality_monitor", enable_bwe_network_quality_monitor)
      .Bool("p2p_fix_66129188", p2p_fix_66129188)
      .Int("short_forget_after_ms", short_forget_after_ms)
      .Take();
}

std::string NetworkDiagConfig::ToString() const {
  return MemberText().Bool("nd_enable", nd_enable).Take();
}

// ---- Relay and proxy -------------------------------------------------------

std::string TurnAuthConfig::ToString() const {
  // Everything taken from the token's TURN part is a credential.
  return MemberText().Secret("username", username).Secret("password", password).Take();
}

// username and password go through Secret, like the pair in TurnAuthConfig; keep them there, and
// give any new credential the same call. The other fields are plain settings. ips is a list while
// port and tls_port are single values, so the text gives one pair of ports beside the whole list,
// not one for each address. An empty ips is not treated specially here.
std::string UserIceConfig::ToString() const {
  return MemberText()
      .Bool("enable_relay_phase", enable_relay_phase)
      .Int("relay_phase_delay", relay_phase_delay)
      .Int("level", level)
      .StrArray("ips", ips)
      .Int("port", port)
      .Int("tls_port", tls_port)
      .Int("relay_filter", relay_filter)
      .Secret("username", username)
      .Secret("password", password)
      .Bool("enable_reselect_turn", enable_reselect_turn)
      .Take();
}

// type is cast to a 32-bit integer for Int, so a type whose value is 2 is written as 2, not by
// name; inserting an enumerator in the middle would shift the numbers readers see. The address is
// rendered by its own ToString and passed to Str, not Object, so it stays one string value.
// bypass_list is likewise a single string, not an array. If a credential field is added, write it
// through Secret or leave it out.
std::string ProxyConfig::ToString() const {
  // The password is never written; the address is host (IPv6 in brackets) ":" port.
  return MemberText()
      .Int("type", static_cast<int32_t>(type))
      .Str("address", address.ToString())
      .Str("autoconfig_url", autoconfig_url)
      .Bool("autodetect", autodetect)
      .Str("bypass_list", bypass_list)
      .Secret("username", username)
      .Take();
}

// Keys are camel case here, unlike the snake_case of UserIceConfig. requestTimeout names no unit,
// so the number alone does not tell seconds from milliseconds; take the unit from the code that
// uses the member.
std::string TurnRequestConfig::ToString() const {
  return MemberText()
      .Bool("enable", enable)
      .Bool("supportProxy", supportProxy)
      .Bool("combineDefault", combineDefault)
      .Bool("supportAnyAddress", supportAnyAddress)
      .Bool("avoidReallocate", avoidReallocate)
      .Int("requestTimeout", requestTimeout)
      .Take();
}

// privateKey goes through Secret, as the TURN username and password do, and must not be moved to
// Str with its neighbours. keyVersion and url go through Str, which lets a reader tell which key
// is configured without needing the key.
std::string TurnSelectConfig::ToString() const {
  return MemberText()
      .Secret("privateKey", privateKey)
      .Str("keyVersion", keyVersion)
      .Str("url", url)
      .Take();
}

// These are only switches: the text shows whether a send or receive buffer size is to be applied,
// not the size itself.
std::string SocketConfig::ToString() const {
  return MemberText()
      .Bool("enable_send_buff_size", enable_send_buff_size)
      .Bool("enable_recv_buff_size", enable_recv_buff_size)
      .Take();
}

// The three values are flags, not cryptographic material, so Bool is enough. A field added later
// that holds a key would need Secret instead.
std::string SrtpConfig::ToString() const {
  return MemberText()
      .Bool("srtpInfo", srtpInfo)
      .Bool("srtcpInfo", srtcpInfo)
      .Bool("gcmCrypto", gcmCrypto)
      .Take();
}

// A one-flag section with no key in common with BweConfig; look for pcc here and not among the
// many settings there.
std::string ServerBWEConfig::ToString() const { return MemberText().Bool("pcc", pcc).Take(); }

// androidUseHwDecodeCaps is written on every platform, since no preprocessor condition surrounds
// the call. Its presence in the text says nothing about the platform the text came from.
std::string SdpConfig::ToString() const {
  return MemberText()
      .Bool("videoCapsNegotiateSep", videoCapsNegotiateSep)
      .Bool("androidUseHwDecodeCaps", androidUseHwDecodeCaps)
      .Take();
}

// ---- Link client and peer-to-peer calls ------------------------------------

std::string LinkClientConfig::ToString() const {
  // The transports are separate flags, so enable_websocket and enable_quic can both be true, and
  // neither is hidden when enable is false. log_level is a number, with no level name beside it.
  // ds_msg_timeout_in_ms spells its unit as _in_ms where most timed keys use _ms, which matters
  // when searching by suffix.
  return MemberText()
      .Bool("enable", enable)
      .Bool("enable_ds", enable_ds)
      .Bool("enable_reliable", enable_reliable)
      .Bool("enable_websocket", enable_websocket)
      .Bool("enable_quic", enable_quic)
      .Int("log_level", log_level)
      .Int("ds_msg_timeout_in_ms", ds_msg_timeout_in_ms)
      .Bool("no_transaction_over_reliable", no_transaction_over_reliable)
      .Take();
}

// These call timeouts are in seconds by their names, while the timers in P2pSignalingConfig are in
// milliseconds. A makecall_timeout_seconds of 30 covers the same span as 30000 there. No
// conversion takes place in either writer, so do not copy numbers from one section to the other.
std::string P2pConfig::ToString() const {
  return MemberText()
      .Int("makecall_timeout_seconds", makecall_timeout_seconds)
      .Int("acceptcall_timeout_seconds", acceptcall_timeout_seconds)
      .Int("confirmcall_timeout_seconds", confirmcall_timeout_seconds)
      .Bool("wait_relay_candidate", wait_relay_candidate)
      .Take();
}

// Timers are listed in the order of their names, digits before letters; there are no entries for c
// or l. Those for a, e and g have keys ending in _initial_ms, so they give a starting value and
// not a fixed time, and a search for timer_a_ms finds nothing. hangup_msg_ttl names no unit.
// disabled_retransmit_methods is a list of strings, so it goes through StrArray.
std::string P2pSignalingConfig::ToString() const {
  return MemberText()
      .Int("timer_1_ms", timer_1_ms)
      .Int("timer_2_ms", timer_2_ms)
      .Int("timer_a_initial_ms", timer_a_initial_ms)
      .Int("timer_b_ms", timer_b_ms)
      .Int("timer_d_ms", timer_d_ms)
      .Int("timer_e_initial_ms", timer_e_initial_ms)
      .Int("timer_f_ms", timer_f_ms)
      .Int("timer_g_initial_ms", timer_g_initial_ms)
      .Int("timer_h_ms", timer_h_ms)
      .Int("timer_i_ms", timer_i_ms)
      .Int("timer_j_ms", timer_j_ms)
      .Int("timer_k_ms", timer_k_ms)
      .Int("timer_m_ms", timer_m_ms)
      .Int("timer_n_ms", timer_n_ms)
      .Int("hangup_msg_ttl", hangup_msg_ttl)
      .StrArray("disabled_retransmit_methods", disabled_retransmit_methods)
      .Take();
}

// Peer is nested in P2pCalleeConfig, hence the double qualifier. It has its own ToString so that
// one callee can be rendered alone, apart from the list that holds it. All five members are
// strings, so check each key against its member: a swap of uid and did would compile.
std::string P2pCalleeConfig::Peer::ToString() const {
  return MemberText()
      .Str("uid", uid)
      .Str("domain", domain)
      .Str("nick", nick)
      .Str("did", did)
      .Str("ua", ua)
      .Take();
}

// The peers container is handed over whole, and no loop or filter here skips an entry, so an
// incomplete peer is not left out at this point. A new field of a callee belongs in
// Peer::ToString, not here.
std::string P2pCalleeConfig::ToString() const {
  return MemberText().RecordArray("peers", peers).Take();
}

std::string P2pStatsConfig::ToString() const {
  return MemberText().Bool("add_option", add_option).Take();
}

// enable is a key in many sections, so this one is recognisable only by the name of the section
// around it. enhance_ufrag is written whether recording is enabled or not.
std::string P2pRecordConfig::ToString() const {
  return MemberText().Bool("enable", enable).Bool("enhance_ufrag", enhance_ufrag).Take();
}

// ---- Signalling ------------------------------------------------------------

std::string ClientTransactionOptions::ToString() const {
  // The keys are not the member names: R_intervals holds intervals, F holds life_time and T holds
  // wait_finish_time. A search for a member name finds nothing in the text, and renaming a key to
  // match would change the output. With a life_time of 32000 the number appears under F.
  // SignalConfig embeds this text as a nested object.
  return MemberText()
      .UIntArray("R_intervals", intervals)
      .Int("F", life_time)
      .Int("T", wait_finish_time)
      .Take();
}

// client_transaction_options is rendered by its own ToString and placed as a nested object, so its
// short keys F and T stay inside that object and cannot be confused with fields of this section.
// prune_connection is also a key in ConnectionConfig, from another member.
// free_network_monitor_delay_ms and release_network_monitor_delay_ms are two separate delays;
// changing one does not change the other. detect_out_of_network_interval names no unit, although
// its companion max_out_of_network_time_ms does, so the two should not be compared as bare
// numbers.
std::string SignalConfig::ToString() const {
  return MemberText()
      .Bool("reconnect_if_network_changed", reconnect_if_network_changed)
      .Int("reconnect_delay_ms", reconnect_delay_ms)
      .Bool("subscribe_logic_stream", subscribe_logic_stream)
      .Bool("prune_connection", prune_connection)
      .Int("networks_monitor_freeze_ms", networks_monitor_freeze_ms)
      .Bool("reconnect_all", reconnect_all)
      .Bool("enable_bind_network", enable_bind_network)
      .Int("free_network_monitor_delay_ms", free_network_monitor_delay_ms)
      .Bool("enable_detect_out_of_network", enable_detect_out_of_network)
      .Int("detect_out_of_network_interval", detect_out_of_network_interval)
      .Int("max_out_of_network_time_ms", max_out_of_network_time_ms)
      .Bool("enable_detect_heartbeat_timeout", enable_detect_heartbeat_timeout)
      .Int("detect_heartbeat_timeout_interval", detect_heartbeat_timeout_interval)
      .Int("max_heartbeat_timeout_time_ms", max_heartbeat_timeout_time_ms)
      .Bool("enable_sio_message_to_string", enable_sio_message_to_string)
      .Bool("create_transport_if_no_available", create_transport_if_no_available)
      .Bool("support_transaction", support_transaction)
      .Int("release_network_monitor_delay_ms", release_network_monitor_delay_ms)
      .Bool("disable_socketio_reconnect", disable_socketio_reconnect)
      .Bool("disable_transport_pool_send_list", disable_transport_pool_send_list)
      .Bool("enable_transaction_config", enable_transaction_config)
      .Bool("connect_util_success", connect_util_success)
      .Int("first_connect_timeout_ms", first_connect_timeout_ms)
      .Bool("use_signaling_channel", use_signaling_channel)
      .Bool("use_self_client_builder", use_self_client_builder)
      .Bool("run_socketio_dtor_on_the_specified_thread", run_socketio_dtor_on_the_specified_thread)
      .Bool("disable_android_socketio_callback_thread", disable_android_socketio_callback_thread)
      .Bool("enable_android_socketio_callback_lock", enable_android_socketio_callback_lock)
      .Int("release_sio_client_delay_ms", release_sio_client_delay_ms)
      .Object("client_transaction_options", client_transaction_options.ToString())
      .Int("attempt_connect_count", attempt_connect_count)
      .Bool("enable_global_transport_clear_thread", enable_global_transport_clear_thread)
      .Bool("check_need_remove_stream_id_in_big_conference",
            check_need_remove_stream_id_in_big_conference)
      .Bool("enable_force_update_in_sub_control", enable_force_update_in_sub_control)
      .Take();
}

// ping_list is written as an array even when enable_ping is false. traceroute_proto and ping_proto
// are plain numbers here; the text gives no protocol name. ping_duration and min_ping_interval
// name no unit, unlike max_reconnect_timeout_ms. enable_ping and enable_signal_ping are separate
// flags, and so are enable_print_traceroute and enable_print_tr_mobile, so read the full key.
std::string SignalTrialConfig::ToString() const {
  return MemberText()
      .Bool("support_socketio_sync_stop", support_socketio_sync_stop)
      .Int("android_sub_delay_time_in_ms", android_sub_delay_time_in_ms)
      .Bool("support_signaling_migration", support_signaling_migration)
      .Int("max_reconnect_timeout_ms", max_reconnect_timeout_ms)
      .Bool("enable_connect_sequence", enable_connect_sequence)
      .Bool("enable_print_traceroute", enable_print_traceroute)
      .Bool("enable_ping", enable_ping)
      .StrArray("ping_list", ping_list)
      .Int("ping_duration", ping_duration)
      .Int("min_ping_interval", min_ping_interval)
      .Int("max_ping_count", max_ping_count)
      .Bool("enable_signal_ipv6", enable_signal_ipv6)
      .Bool("resend_unpub_unsub", resend_unpub_unsub)
      .Bool("enable_signal_ping", enable_signal_ping)
      .Int("sio_wspp_log_level", sio_wspp_log_level)
      .Bool("use_crt_thread_api", use_crt_thread_api)
      .Bool("enable_print_tr_mobile", enable_print_tr_mobile)
      .Int("traceroute_mask_hops", traceroute_mask_hops)
      .Int("traceroute_proto", traceroute_proto)
      .Int("ping_proto", ping_proto)
      .Bool("enable_asio_tls_logger", enable_asio_tls_logger)
      .Take();
}

// Two independent switches, one for signalling and one for msid, so a partly enabled state is
// possible. SdkTrialConfig has its own optimize_big_conference flags, and neither writer looks at
// the other's fields.
std::string SignalBigConferenceOptimizeConfig::ToString() const {
  return MemberText()
      .Bool("optimize_signal_for_big_conference", optimize_signal_for_big_conference)
      .Bool("optimize_msid_for_big_conference", optimize_msid_for_big_conference)
      .Take();
}

// The two transport counts use UInt16 while the times use Int. In 16 unsigned bits the largest
// value is 65535 and 65536 would wrap to 0, so a member widened later needs a wider writer too.
// Nothing checks that the delays are shorter than their timeouts: an ack_delay_ms of 500 beside an
// ack_timeout_ms of 100 would be passed on unchanged.
std::string SignalTransportPoolConfig::ToString() const {
  return MemberText()
      .UInt16("max_available_transport_count", max_available_transport_count)
      .UInt16("max_connecting_transport_count", max_connecting_transport_count)
      .Int("ack_delay_ms", ack_delay_ms)
      .Int("ack_timeout_ms", ack_timeout_ms)
      .Int("connecting_delay_ms", connecting_delay_ms)
      .Int("connecting_timeout_ms", connecting_timeout_ms)
      .Int("idle_transport_lifetime_ms", idle_transport_lifetime_ms)
      .Int("connect_failed_too_fast_ms", connect_failed_too_fast_ms)
      .Bool("regist_transport_listener", regist_transport_listener)
      .Int("print_state_interval_ms", print_state_interval_ms)
      .Bool("reconnection_optimize", reconnection_optimize)
      .Take();
}

// Neither flag depends on the other here, so the text can show enable_bframe true with
// enable_simulcast false.
std::string SubscribeConfig::ToString() const {
  return MemberText()
      .Bool("enable_simulcast", enable_simulcast)
      .Bool("enable_bframe", enable_bframe)
      .Take();
}

// enable_kqueue is written on every platform, including those without kqueue, because the call is
// unconditional. The sleep time is in milliseconds by its name and is passed on as held, zero
// included.
std::string BaseConfig::ToString() const {
  return MemberText()
      .Bool("enable_kqueue", enable_kqueue)
      .Int("thread_wait_fail_sleep_ms", thread_wait_fail_sleep_ms)
      .Take();
}

// enable does not guard the fix flags, so fix_srtp can read true in the text of a section that is
// switched off. Read enable first before drawing conclusions from the rest.
std::string OnePCConfigV1::ToString() const {
  return MemberText()
      .Bool("enable", enable)
      .Bool("enable_lip_sync", enable_lip_sync)
      .Bool("need_personality_audio_stream", need_personality_audio_stream)
      .Bool("fix_dummy", fix_dummy)
      .Bool("fix_srtp", fix_srtp)
      .Bool("fix_network_measurement", fix_network_measurement)
      .Bool("track_pub_api", track_pub_api)
      .Take();
}

// ---- SDK switches and logging ----------------------------------------------

std::string LogConfig::ToString() const {
  // hit_interval_count is a count, written through UInt, among flags; as a bool, 100 would shrink
  // to true. The opt_ and track_ keys come in worker and network variants, and each is its own
  // member, so one can be on without the other.
  return MemberText()
      .UInt("hit_interval_count", hit_interval_count)
      .Bool("enable_async_logger", enable_async_logger)
      .Bool("opt_worker_log", opt_worker_log)
      .Bool("opt_network_log", opt_network_log)
      .Bool("opt_network_event", opt_network_event)
      .Bool("track_worker_lag", track_worker_lag)
      .Bool("track_netowrk_lag", track_netowrk_lag)
      .Take();
}

// The ending of a key carries its sense: bug47404486_avoid_invalid_this_off,
// bug45554657_bad_thread_destroy_off and fix_local_recorder_crash_off end in _off, while
// arcrtc_fast_quality_callback_on ends in _on. The stored value is written without being inverted,
// so true under an _off key means that the off switch is set. use_rtc_camera_capture_mac and
// d3d_sampler_mode_opt are written on every platform.
std::string SdkConfig::ToString() const {
  return MemberText()
      .Int("release_sdk_thread_delay_ms", release_sdk_thread_delay_ms)
      .Bool("thread_proxy_clear_message_in_dtor", thread_proxy_clear_message_in_dtor)
      .Bool("use_thread_delegate", use_thread_delegate)
      .Bool("enable_task_trace", enable_task_trace)
      .Bool("enable_message_counter", enable_message_counter)
      .Bool("use_thread_proxy_clear2", use_thread_proxy_clear2)
      .Bool("video_pipeline_optimize", video_pipeline_optimize)
      .Bool("use_rtc_camera_capture_mac", use_rtc_camera_capture_mac)
      .Bool("use_native_framebuffer_pipeline", use_native_framebuffer_pipeline)
      .Bool("device_default_primary", device_default_primary)
      .Bool("enhance_stream_mute", enhance_stream_mute)
      .Bool("disable_p2p_audio_rtx_send", disable_p2p_audio_rtx_send)
      .Bool("enable_audio_option_for_codec_setting", enable_audio_option_for_codec_setting)
      .Bool("enable_audio_option_for_stereo", enable_audio_option_for_stereo)
      .Bool("enable_notify_for_new_render_observer", enable_notify_for_new_render_observer)
      .Bool("fix_buffer_overflow_render_thread_queue", fix_buffer_overflow_render_thread_queue)
      .Bool("d3d_sampler_mode_opt", d3d_sampler_mode_opt)
      .Bool("fix_video_track_race_condition", fix_video_track_race_condition)
      .Bool("not_render_invisible_window", not_render_invisible_window)
      .Bool("bug47404486_avoid_invalid_this_off", bug47404486_avoid_invalid_this_off)
      .Bool("bug45554657_bad_thread_destroy_off", bug45554657_bad_thread_destroy_off)
      .Bool("arcrtc_fast_quality_callback_on", arcrtc_fast_quality_callback_on)
      .Bool("drop_frame_when_encoder_blocked", drop_frame_when_encoder_blocked)
      .Bool("fix_local_recorder_crash_off", fix_local_recorder_crash_off)
      .Bool("arcrtc_report_no_video_frame", arcrtc_report_no_video_frame)
      .Bool("arcrtc_general", arcrtc_general)
      .Take();
}

// optimize_big_conference and its _v2 and _v3 forms are three separate flags; the text can show
// any mixture of them, and no call here derives one from another. Units vary by suffix:
// participant_timeout_s is in seconds, so 60 there equals 60000 in a key ending in _ms such as
// max_protect_delay_ms. The win_ and android keys are written on every platform.
// max_siomessage_array_size is a number of its own and is written even when
// optimize_siomessage_log is false.
std::string SdkTrialConfig::ToString() const {
  return MemberText()
      .Bool("fix_rtp_packet_decode_twice", fix_rtp_packet_decode_twice)
      .Bool("fix_camera_format_invalid", fix_camera_format_invalid)
      .Bool("optimize_big_conference", optimize_big_conference)
      .Int("participant_timeout_s", participant_timeout_s)
      .Bool("dont_remove_used_ssrcs_if_unsub_fail", dont_remove_used_ssrcs_if_unsub_fail)
      .Bool("optimize_big_conference_v2", optimize_big_conference_v2)
      .Bool("optimize_big_conference_v3", optimize_big_conference_v3)
      .Int("max_protect_delay_ms", max_protect_delay_ms)
      .Bool("safe_sdp", safe_sdp)
      .Bool("enable_sub_video_profile", enable_sub_video_profile)
      .Bool("optimize_ice_event_report", optimize_ice_event_report)
      .Bool("win_print_cmd_code_page", win_print_cmd_code_page)
      .Bool("win_print_cmd_with_utf8", win_print_cmd_with_utf8)
      .Bool("optimize_ice_fail_attr", optimize_ice_fail_attr)
      .Bool("enable_force_stats", enable_force_stats)
      .Bool("down_network_weak_report", down_network_weak_report)
      .Bool("optimize_down_network_weak_check", optimize_down_network_weak_check)
      .Int("down_network_weak_check_interval_ms", down_network_weak_check_interval_ms)
      .Bool("enable_smooth_level_poor_report", enable_smooth_level_poor_report)
      .Bool("optimize_no_delivery_event", optimize_no_delivery_event)
      .Bool("bugfix_250728", bugfix_250728)
      .Bool("optimize_republish", optimize_republish)
      .Bool("enable_p2p_custom_message", enable_p2p_custom_message)
      .Bool("optimize_p2p_cancel_callee", optimize_p2p_cancel_callee)
      .Bool("stop_android_network_monitor_when_leave", stop_android_network_monitor_when_leave)
      .Bool("optimize_regular_conference", optimize_regular_conference)
      .Bool("optimize_conference_report", optimize_conference_report)
      .Bool("optimize_siomessage_log", optimize_siomessage_log)
      .Int("max_siomessage_array_size", max_siomessage_array_size)
      .Take();
}

// Neither size names a unit in its key, and both are passed on unscaled. They are also not
// compared, so a first_size larger than logsize would appear as it is.
std::string LogFileConfig::ToString() const {
  return MemberText().Int("logsize", logsize).Int("first_size", first_size).Take();
}

std::string ArcRTCFailoverConfig::ToString() const {
  return MemberText().Bool("resub", resub).Take();
}

// These keys are camel case, unlike those of SdkConfig and SdkTrialConfig. The three sections
// share no key, so a switch has to be looked up in the one that declares it.
std::string ArcRTCSdkConfig::ToString() const {
  return MemberText()
      .Bool("enableMediaExtension", enableMediaExtension)
      .Bool("enableAudioRSApi", enableAudioRSApi)
      .Bool("enableScreenCapObs", enableScreenCapObs)
      .Take();
}

}  // namespace vela::media
