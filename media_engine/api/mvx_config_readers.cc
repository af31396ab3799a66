// Section readers that follow the common pattern: every field is read into a
// fresh record that starts at the defaults (a missing, unconvertible or
// rejected value keeps the default), and the record replaces the section.
// The few merging readers change only the fields whose keys are present.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "media_engine/api/mvx_config_json.h"
#include "media_engine/api/mvx_config_sections.h"

namespace vela::media {

// Every call drops what the section held before, even if the object has none of these keys.
// Loading {"minQP": 20} and then {"maxQP": 40} ends with max_qp at 40 and min_qp back at its
// default, so a change to one field has to come with the rest of the section.
void CameraVideoConfig::FromJsonValue(const Json::Value& value) {
  CameraVideoConfig r;
  ReadJson(value, "maxQP", r.max_qp);
  ReadJson(value, "minQP", r.min_qp);
  ReadJson(value, "moreScale", r.use_more_scale_param);
  ReadJson(value, "scaleRefine", r.scale_refine);
  ReadJson(value, "useDropper", r.use_capture_dropper);
  // Plain ReadJson applies no range test, so frame rates, QP limits and intervals in this section
  // are stored as sent. A field that needs bounds has to use ReadJsonIf, as RecorderConfig does
  // for its fps.
  ReadJson(value, "minEncFps", r.min_encode_fps);
  ReadJson(value, "highQPth", r.high_qp_threshold);
  ReadJson(value, "lowQPth", r.low_qp_threshold);
  ReadJson(value, "keyRspIntv", r.keyframe_response_interval);
  ReadJson(value, "videoRateLimiter", r.video_rate_limiter);
  ReadJson(value, "captureFrameLimiter", r.capture_frame_limiter);
  ReadJson(value, "adaptProtectFps", r.scaling_up_protection_fps);
  ReadJson(value, "limitRate", r.limit_rate_of_unexpected_capturer);
  // Fills the switch, not the data: history_bitrates has no key and goes back to its default on
  // each call, as does max_publish_framerate. Code that sets either of them directly has to do so
  // after this reader has run.
  ReadJson(value, "history", r.use_history_bitrates);
  // The AV1 thresholds have their own keys, and changing highQPth or lowQPth leaves them alone.
  // AV1's quantizer index runs from 0 to 255 while H.264's QP runs from 0 to 51, so one number
  // cannot stand for the same quality in both.
  ReadJson(value, "highQPthAv1", r.high_qp_threshold_av1);
  ReadJson(value, "lowQPthAv1", r.low_qp_threshold_av1);
  // history_bitrates: no key
  // max_publish_framerate: no key
  ReadJson(value, "bugfix0415", r.bugfix0415);
  *this = std::move(r);
}

// Reads nothing from value. A call still has an effect, because assigning the fresh record puts
// is_rooms and any other member back to its default, so is_rooms must be set after this call if it
// is to last.
void AndroidHwDeviceConfig::FromJsonValue(const Json::Value& value) {
  AndroidHwDeviceConfig r;
  // is_rooms: no key
  *this = std::move(r);
}

// Each trial switch stands alone: no read depends on an earlier one, so the order of the lines
// carries no meaning and a new key can go anywhere before the final assignment. A read placed
// after that assignment would land in the moved-from record and be lost.
void SdkTrialConfig::FromJsonValue(const Json::Value& value) {
  SdkTrialConfig r;
  ReadJson(value, "fixDecodeTwice", r.fix_rtp_packet_decode_twice);
  ReadJson(value, "fixCameraFormatInvalid", r.fix_camera_format_invalid);
  ReadJson(value, "optBigConf", r.optimize_big_conference);
  // Going by the field names, this timeout is in seconds while maxProtectDelay and
  // downWeakCheckInterval are in milliseconds. Thirty seconds is 30 here but 30000 for the check
  // interval, and no conversion takes place.
  ReadJson(value, "pidTimeoutS", r.participant_timeout_s);
  ReadJson(value, "ssrcUnsubFail", r.dont_remove_used_ssrcs_if_unsub_fail);
  ReadJson(value, "optBigConfV2", r.optimize_big_conference_v2);
  // The three optBigConf keys fill three separate fields. Setting V3 does not set V2 or the first
  // one, so a payload must name each generation it wants.
  ReadJson(value, "optBigConfV3", r.optimize_big_conference_v3);
  ReadJson(value, "maxProtectDelay", r.max_protect_delay_ms);
  ReadJson(value, "safeSdp", r.safe_sdp);
  ReadJson(value, "subVideoProfile", r.enable_sub_video_profile);
  ReadJson(value, "fix_66073597", r.fix_66073597);
  ReadJson(value, "optIceEventReport", r.optimize_ice_event_report);
  ReadJson(value, "cmdCodePage", r.win_print_cmd_code_page);
  ReadJson(value, "cmdWithUtf8", r.win_print_cmd_with_utf8);
  ReadJson(value, "bugfix_250708", r.bugfix_250708);
  ReadJson(value, "optIceFailAttr", r.optimize_ice_fail_attr);
  ReadJson(value, "forceStats", r.enable_force_stats);
  // downWeakReport, optDownWeakCheck and downWeakCheckInterval are loaded independently. Sending
  // just the interval changes the timing field and leaves both switches at their defaults.
  ReadJson(value, "downWeakReport", r.down_network_weak_report);
  ReadJson(value, "optDownWeakCheck", r.optimize_down_network_weak_check);
  ReadJson(value, "downWeakCheckInterval", r.down_network_weak_check_interval_ms);
  ReadJson(value, "slPoorReport", r.enable_smooth_level_poor_report);
  ReadJson(value, "optNoDelivery", r.optimize_no_delivery_event);
  ReadJson(value, "bugfix_250728", r.bugfix_250728);
  ReadJson(value, "optRepublish", r.optimize_republish);
  ReadJson(value, "p2pCustomMessage", r.enable_p2p_custom_message);
  ReadJson(value, "optP2pCancelCallee", r.optimize_p2p_cancel_callee);
  // The key says only that the monitor is optimized, but the field it fills asks for the Android
  // monitor to be stopped on leave. Search by the member name to find what it affects.
  ReadJson(value, "optAndNetworkMonitor", r.stop_android_network_monitor_when_leave);
  ReadJson(value, "bugfix_250818", r.bugfix_250818);
  ReadJson(value, "optRegularConf", r.optimize_regular_conference);
  ReadJson(value, "optConfReport", r.optimize_conference_report);
  ReadJson(value, "bugfix_250908", r.bugfix_250908);
  ReadJson(value, "optsiolog", r.optimize_siomessage_log);
  ReadJson(value, "sioarraysize", r.max_siomessage_array_size);
  *this = std::move(r);
}

// Because r is a reference to the live section, each successful read takes effect at once and no
// closing assignment is needed. After {"threadWaitFailSleepMs": 5}, a later {"enableKqueue": true}
// leaves the sleep at 5. Turning r into a fresh record would lose such earlier values.
void BaseConfig::FromJsonValue(const Json::Value& value) {
  BaseConfig& r = *this;  // merges: missing keys keep their values
  ReadJson(value, "enableKqueue", r.enable_kqueue);
  ReadJson(value, "threadWaitFailSleepMs", r.thread_wait_fail_sleep_ms);
}

// Settings pile up over successive calls. Once asyncLogger has been sent as true, leaving the key
// out of the next object does not switch it off; an explicit false is needed.
void LogConfig::FromJsonValue(const Json::Value& value) {
  LogConfig& r = *this;  // merges: missing keys keep their values
  ReadJson(value, "hitIntervalCount", r.hit_interval_count);
  ReadJson(value, "asyncLogger", r.enable_async_logger);
  ReadJson(value, "optWorkLog", r.opt_worker_log);
  ReadJson(value, "optNetLog", r.opt_network_log);
  ReadJson(value, "optNetEvent", r.opt_network_event);
  ReadJson(value, "trackWorkLag", r.track_worker_lag);
  ReadJson(value, "trackNetLag", r.track_netowrk_lag);
}

// Takes the send and receive settings one by one, so an object with just enableSendBuffSize also
// returns the receive side to its default.
void SocketConfig::FromJsonValue(const Json::Value& value) {
  SocketConfig r;
  ReadJson(value, "enableSendBuffSize", r.enable_send_buff_size);
  ReadJson(value, "enableRecvBuffSize", r.enable_recv_buff_size);
  *this = std::move(r);
}

// Mixes scalar reads with one list, ping_list, and replaces them together at the end. If an update
// carries only "pingServer", the list, the durations and the protocol choices all fall back to
// their defaults.
void SignalTrialConfig::FromJsonValue(const Json::Value& value) {
  SignalTrialConfig r;
  ReadJson(value, "sioSyncStop", r.support_socketio_sync_stop);
  ReadJson(value, "androidSubDelayTimeInMs", r.android_sub_delay_time_in_ms);
  ReadJson(value, "migration", r.support_signaling_migration);
  ReadJson(value, "maxReconnectTimeoutMs", r.max_reconnect_timeout_ms);
  ReadJson(value, "connectSequence", r.enable_connect_sequence);
  ReadJson(value, "printTraceroute", r.enable_print_traceroute);
  ReadJson(value, "pingServer", r.ping_server);
  // Two similar keys feed different fields: printPing fills enable_ping, and signalPing further
  // down fills enable_signal_ping. Neither read looks at the other.
  ReadJson(value, "printPing", r.enable_ping);
  // Holds the raw member between the lookup and the conversion. It has to be declared before the
  // condition, since GetJsonMember hands its result back through the pointer.
  Json::Value ping_list;
  // The list is read in two steps instead of with ReadJson. If "pingList" is absent, the
  // conversion is skipped and ping_list stays as the fresh record created it; if present, its
  // entries are turned into strings.
  if (GetJsonMember(value, "pingList", &ping_list)) JsonArrayToStrings(ping_list, &r.ping_list);
  // pingDuration, minPingInterval and maxPingCount carry no unit in their names and are not
  // range-checked here. Look at the code that consumes them for the unit before changing a
  // configured number.
  ReadJson(value, "pingDuration", r.ping_duration);
  ReadJson(value, "minPingInterval", r.min_ping_interval);
  ReadJson(value, "maxPingCount", r.max_ping_count);
  ReadJson(value, "signalIPv6", r.enable_signal_ipv6);
  ReadJson(value, "resendUnpub", r.resend_unpub_unsub);
  ReadJson(value, "signalPing", r.enable_signal_ping);
  ReadJson(value, "wsppLevel", r.sio_wspp_log_level);
  ReadJson(value, "crtThread", r.use_crt_thread_api);
  ReadJson(value, "trMobile", r.enable_print_tr_mobile);
  ReadJson(value, "trMaskHops", r.traceroute_mask_hops);
  // traceroute and ping each have their own protocol key, so moving one to another protocol leaves
  // the other where it was.
  ReadJson(value, "traceProto", r.traceroute_proto);
  ReadJson(value, "pingProto", r.ping_proto);
  ReadJson(value, "tlsLogger", r.enable_asio_tls_logger);
  *this = std::move(r);
}

// The two optimizations are separate. An object that names only optimizeMsidForBigConference also
// puts the signal optimization back to its default, so send both keys to keep both.
void SignalBigConferenceOptimizeConfig::FromJsonValue(const Json::Value& value) {
  SignalBigConferenceOptimizeConfig r;
  ReadJson(value, "optimizeSignalForBigConference", r.optimize_signal_for_big_conference);
  ReadJson(value, "optimizeMsidForBigConference", r.optimize_msid_for_big_conference);
  *this = std::move(r);
}

// Works on the live section, so an object without "enable" leaves nd_enable exactly as the last
// call set it. The key is as short as in many other sections, which is why value must be this
// section's own object and not its parent.
void NetworkDiagConfig::FromJsonValue(const Json::Value& value) {
  NetworkDiagConfig& r = *this;  // merges: missing keys keep their values
  ReadJson(value, "enable", r.nd_enable);
}

// Simulcast and B-frames are set apart from each other. B-frames refer to later frames and so add
// reordering delay at the receiver, which makes enableBFrame a latency choice as well as a quality
// one.
void SubscribeConfig::FromJsonValue(const Json::Value& value) {
  SubscribeConfig r;
  ReadJson(value, "enableSimulcast", r.enable_simulcast);
  ReadJson(value, "enableBFrame", r.enable_bframe);
  *this = std::move(r);
}

// Both values are taken as sent. Unlike the recorder's fps, this fps passes through no InRange
// test, so the limit, if one is needed, belongs to the code that uses it.
void GeneralSimConfigP2::FromJsonValue(const Json::Value& value) {
  GeneralSimConfigP2 r;
  ReadJson(value, "fps", r.fps);
  ReadJson(value, "fixRate", r.fix_rate);
  *this = std::move(r);
}

// With a single key, any call that lacks it amounts to a reset: an empty object puts
// fix_forward_flag back to its default.
void SimHotFixConfig::FromJsonValue(const Json::Value& value) {
  SimHotFixConfig r;
  ReadJson(value, "fixForwardFlag", r.fix_forward_flag);
  *this = std::move(r);
}

// Kept as its own section, so reloading it cannot disturb the simulcast fix loaded by
// SimHotFixConfig or the other publish settings.
void PublishHotFixConfig::FromJsonValue(const Json::Value& value) {
  PublishHotFixConfig r;
  ReadJson(value, "fixResolution", r.fix_resolution);
  *this = std::move(r);
}

// Key styles differ inside this section: "enable_bgd" is written with an underscore, "encMain" and
// "vtbRatio" in camel case. The literals are the contract with the configuration, so tidying them
// would make existing payloads fall back to defaults.
void H264ExtConfig::FromJsonValue(const Json::Value& value) {
  H264ExtConfig r;
  ReadJson(value, "enable_bgd", r.enable_bgd);
  ReadJson(value, "encMain", r.enc_main);
  ReadJson(value, "vtbRatio", r.vtb_ratio);
  *this = std::move(r);
}

// Encoding and decoding are controlled separately, and encoding again by source: camera, screen
// and decode are three keys. {"decode": true} sets enable_decode and leaves both encode switches
// at their defaults.
void Av1Config::FromJsonValue(const Json::Value& value) {
  Av1Config r;
  ReadJson(value, "asymmetric", r.asymmetric_codecs);
  ReadJson(value, "camera", r.enable_camera_encode);
  // Only the versioned key is looked up. A payload that still says "screen" has no effect on
  // enable_screen_encode, while its camera counterpart keeps the plain name.
  ReadJson(value, "screen_v2", r.enable_screen_encode);
  ReadJson(value, "decode", r.enable_decode);
  // The two whitelists are independent, so a value sent for one is not applied to the other. They
  // are also replaced on each call and do not grow from one call to the next.
  ReadJson(value, "pomeloWL", r.pomelo_whitelist);
  ReadJson(value, "dav1dWL", r.dav1d_whitelist);
  // camera_bitrate_ratio: no key
  // screen_bitrate_ratio: no key
  ReadJson(value, "lowProfileRatio", r.low_profile_enhance_ratio);
  // Decode and encode levels have one key each; a payload that raises both must name both. No
  // bound is checked here.
  ReadJson(value, "decLevel", r.decode_level);
  ReadJson(value, "encLevel", r.encode_level);
  ReadJson(value, "aosMt", r.android_multi_threads);
  ReadJson(value, "aosPower", r.android_power_mode);
  ReadJson(value, "checkSim", r.check_sim);
  *this = std::move(r);
}

// Holds overrides beside Av1Config instead of inside it. Reloading one section leaves the other
// untouched, and this reader does not decide which of the two wins.
void Av1DebugConfig::FromJsonValue(const Json::Value& value) {
  Av1DebugConfig r;
  ReadJson(value, "pomelo", r.pomelo_log_level);
  // forceEncode and forceDecode are two fields, so one direction can be forced while the other
  // stays at its default.
  ReadJson(value, "forceEncode", r.force_enable_encode);
  ReadJson(value, "forceDecode", r.force_enable_decode);
  ReadJson(value, "enable_adjust_qindex", r.enable_adjust_qindex);
  // AV1's quantizer index spans 0 to 255. The four limits are stored as sent and are not compared
  // with each other, so the payload has to supply min no greater than max for camera and for
  // screen.
  ReadJson(value, "min_camera_qindex", r.min_camera_qindex);
  ReadJson(value, "max_camera_qindex", r.max_camera_qindex);
  ReadJson(value, "min_screen_qindex", r.min_screen_qindex);
  ReadJson(value, "max_screen_qindex", r.max_screen_qindex);
  *this = std::move(r);
}

// The key is "enable" but the member is is_enable; other sections use the same key for a member
// called enable. Check the member name before copying a line between readers.
void Open264DebugConfig::FromJsonValue(const Json::Value& value) {
  Open264DebugConfig r;
  ReadJson(value, "enable", r.is_enable);
  ReadJson(value, "logLevel", r.log_level);
  *this = std::move(r);
}

// Combines tested and untested reads. Frame rate, size, bitrate, fragment length and key frame
// interval are kept only if they pass their predicate, while the switches and profile, crf and vbv
// are stored as sent. A rejected field does not stop the others from loading.
void RecorderConfig::FromJsonValue(const Json::Value& value) {
  RecorderConfig r;
  // A value outside the range is dropped, not clamped: 60 leaves the default frame rate in place
  // and does not become 30.
  ReadJsonIf(value, "fps", r.fps, InRange<int32_t>(1, 30));
  // Width and height are tested one at a time. {"width": 1280, "height": 0} takes the width and
  // keeps the default height, so the result can mix a configured side with a default one.
  ReadJsonIf(value, "width", r.width, Positive<int32_t>());
  ReadJsonIf(value, "height", r.height, Positive<int32_t>());
  ReadJsonIf(value, "bitrate", r.bitrate, Positive<int32_t>());
  ReadJson(value, "enableDynamicVideoFps", r.enable_dynamic_video_fps);
  ReadJson(value, "disableInnerSink", r.disable_inner_sink);
  ReadJson(value, "useFragmentedMp4", r.use_fragmented_mp4);
  // Microseconds here, milliseconds for keyFrameIntervalMs below: two seconds is 2000000 for the
  // fragment and 2000 for the key frame interval. In an int32_t the largest fragment is about 2147
  // seconds.
  ReadJsonIf(value, "fragDurationUs", r.frag_duration_us, Positive<int32_t>());
  ReadJson(value, "audioDataRunningOpt", r.audio_data_running_optimize);
  ReadJsonIf(value, "keyFrameIntervalMs", r.key_frame_interval_ms, Positive<int32_t>());
  ReadJson(value, "fixedScaleV1", r.fixed_scale_v1);
  ReadJson(value, "profile", r.profile);
  ReadJson(value, "x264", r.use_x264);
  ReadJson(value, "crf", r.crf);
  ReadJson(value, "vbv", r.vbv_rate);
  ReadJson(value, "optLocalRecorder", r.opt_local_recorder);
  *this = std::move(r);
}

// Loads proxy, tcnn and multiSr without any ranking between them. If more than one is set, the
// choice is left to the code that reads the section.
void NsProxyConfig::FromJsonValue(const Json::Value& value) {
  NsProxyConfig r;
  ReadJson(value, "proxy", r.proxy);
  ReadJson(value, "tcnn", r.tcnn);
  ReadJson(value, "multiSr", r.multi_sr);
  *this = std::move(r);
}

// Has its own section and key, so dspv2 can be changed without resending the NsProxyConfig fields.
void NsDspConfig::FromJsonValue(const Json::Value& value) {
  NsDspConfig r;
  ReadJson(value, "dspv2", r.dspv2);
  *this = std::move(r);
}

// tcnnv2 is unrelated, as far as loading goes, to the "tcnn" key of NsProxyConfig. Setting or
// clearing one has no influence on the other.
void NsTcnnv2Config::FromJsonValue(const Json::Value& value) {
  NsTcnnv2Config r;
  ReadJson(value, "tcnnv2", r.tcnnv2);
  *this = std::move(r);
}

// The threshold and the window belong together, but each falls back alone: {"thres": 0.7} is
// paired with the default window, not with the window of the previous call.
void MusicDetectConfig::FromJsonValue(const Json::Value& value) {
  MusicDetectConfig r;
  ReadJson(value, "thres", r.thres);
  ReadJson(value, "window", r.window);
  *this = std::move(r);
}

// Holds one switch under the generic key "enable", so the caller must pass the object of this
// section; another section's object would match the same key and set is_enable by accident.
void HowlingConfigV4::FromJsonValue(const Json::Value& value) {
  HowlingConfigV4 r;
  ReadJson(value, "enable", r.is_enable);
  *this = std::move(r);
}

// Sets the audio unit choice in a single field, and the default returns whenever audioUnitOn is
// left out.
void MacAudioConfig::FromJsonValue(const Json::Value& value) {
  MacAudioConfig r;
  ReadJson(value, "audioUnitOn", r.enable_audio_unit);
  *this = std::move(r);
}

// Recording and playback lengths are separate keys and have no unit in their names. The keys match
// the member names letter for letter here, unlike in most neighbouring sections.
void AudioDeviceParameters::FromJsonValue(const Json::Value& value) {
  AudioDeviceParameters r;
  ReadJson(value, "rec_sys_buf_len", r.rec_sys_buf_len);
  ReadJson(value, "play_sys_buf_len", r.play_sys_buf_len);
  ReadJson(value, "mms", r.mms);
  *this = std::move(r);
}

// The four fields are read one by one, with no master switch. An object that sets apBp alone
// returns ecBp, nsBp and gcBp to their defaults.
void AudioDeviceBuiltInConfig::FromJsonValue(const Json::Value& value) {
  AudioDeviceBuiltInConfig r;
  ReadJson(value, "apBp", r.ap_bp);
  ReadJson(value, "ecBp", r.ec_bp);
  ReadJson(value, "nsBp", r.ns_bp);
  ReadJson(value, "gcBp", r.gc_bp);
  *this = std::move(r);
}

// Gathers tuning for several stages of the audio path in one record. Since the whole record is
// replaced, adjusting one threshold by sending only that key also undoes every other override in
// the section.
void AudioPreloadConfig::FromJsonValue(const Json::Value& value) {
  AudioPreloadConfig r;
  // Some fields here are worded negatively, such as ap3_avx2_kill, enc_app_change_check_kill and
  // hot_alter_disable. For them true asks for something to be off, the reverse of sys_ap_bypass's
  // neighbours worded as features.
  ReadJson(value, "avx2Kill", r.ap3_avx2_kill);
  ReadJson(value, "sysApBypass", r.sys_ap_bypass);
  ReadJson(value, "encAppChgChkKill", r.enc_app_change_check_kill);
  ReadJson(value, "vadForRtpEx", r.vad_for_rtp_extension);
  ReadJson(value, "apmShareSU", r.apm_shared_stats_update);
  ReadJson(value, "opusStatsUp", r.opus_stats_update);
  // The low and high RMS thresholds, and the minimum and maximum volume levels after them, are
  // stored without being compared. Sending one end pairs it with the default of the other, so send
  // both ends together.
  ReadJson(value, "lowRmsTh", r.low_rms_level_threshold);
  ReadJson(value, "highRmsTh", r.high_rms_level_threshold);
  ReadJson(value, "minVolLevel", r.min_vol_level);
  ReadJson(value, "maxVolLevel", r.max_vol_level);
  ReadJson(value, "spkShareHr", r.speak_share_headroom);
  ReadJson(value, "spkShareLowL", r.speak_share_low_level);
  ReadJson(value, "spkShareMaxL", r.speak_share_max_level);
  ReadJson(value, "reserveLvlQueue", r.reserve_level_observer_queue);
  // The speak_share_eq fields are loaded one by one, and none of these reads depends on whether
  // shareEqParaSet was given. A payload can thus carry levels without it, and they are still
  // stored.
  ReadJson(value, "shareEqParaSet", r.speak_share_eq_parameters_set);
  ReadJson(value, "shareEqAccLvl", r.speak_share_eq_accelerate_level);
  ReadJson(value, "shareEqExpLvl", r.speak_share_eq_preemptive_expand_level);
  ReadJson(value, "shareEqReadLowLvl", r.speak_share_eq_read_low_level);
  ReadJson(value, "shareApMic", r.speak_share_audio_processing_mic);
  ReadJson(value, "hotAlterDisable", r.hot_alter_disable);
  // Extend and block are separate values under keys that differ in their last letter, aecDlE and
  // aecDlB, so they are easily swapped when a payload is edited.
  ReadJson(value, "aecDlE", r.aec3_delay_extend);
  ReadJson(value, "aecDlB", r.aec3_delay_block);
  ReadJson(value, "dlLog", r.delay_logging);
  ReadJson(value, "dlAgn", r.delay_agnostic);
  ReadJson(value, "spx", r.speex_using);
  ReadJson(value, "nlp", r.nlp_mode);
  ReadJson(value, "aec4Opt", r.aec4_optimization);
  *this = std::move(r);
}

// Holds a single field, which returns to its default on each call that does not name it.
void BqdConfig::FromJsonValue(const Json::Value& value) {
  BqdConfig r;
  ReadJson(value, "uf", r.uf);
  *this = std::move(r);
}

// The keys are camel case and the members snake case, so "mPh" fills m_ph and "sMd" fills s_md.
// Sending the member's spelling would match no key here.
void QrvAuxConfig::FromJsonValue(const Json::Value& value) {
  QrvAuxConfig r;
  ReadJson(value, "mPh", r.m_ph);
  ReadJson(value, "sMd", r.s_md);
  ReadJson(value, "dk2", r.dk2);
  ReadJson(value, "init", r.init);
  ReadJson(value, "omsp", r.omsp);
  ReadJson(value, "uspt", r.uspt);
  *this = std::move(r);
}

// Separate from QrvAuxConfig: the two records share no fields and can be reloaded in either order.
void QrvAux2Config::FromJsonValue(const Json::Value& value) {
  QrvAux2Config r;
  ReadJson(value, "bf", r.bf);
  ReadJson(value, "ob", r.ob);
  ReadJson(value, "rmnap", r.rmnap);
  *this = std::move(r);
}

// Reads its three keys into a record of its own, so a payload for QrvAuxConfig or QrvAux2Config
// leaves these values alone.
void QrvAux3Config::FromJsonValue(const Json::Value& value) {
  QrvAux3Config r;
  ReadJson(value, "vad", r.vad);
  ReadJson(value, "ex", r.ex);
  ReadJson(value, "mopt", r.mopt);
  *this = std::move(r);
}

// The key "nn" also appears in QrvG2Config. They are two members of two records, and setting one
// does not carry over to the other.
void QrvAux4ConfigV2::FromJsonValue(const Json::Value& value) {
  QrvAux4ConfigV2 r;
  ReadJson(value, "nn", r.nn);
  ReadJson(value, "bl", r.bl);
  ReadJson(value, "mdd", r.mdd);
  *this = std::move(r);
}

// Most keys turn a capital letter into an underscore plus a small letter, as in "eDib" for e_dib
// and "mAeb" for m_aeb. Keep that pattern when adding a field, because the key is a plain literal
// and no check ties it to the member.
void QrvAecConfigV2::FromJsonValue(const Json::Value& value) {
  QrvAecConfigV2 r;
  ReadJson(value, "ver", r.ver);
  ReadJson(value, "shVer", r.sh_ver);
  ReadJson(value, "dvR", r.dv_r);
  ReadJson(value, "dLv", r.d_lv);
  ReadJson(value, "aLv", r.a_lv);
  ReadJson(value, "cn", r.cn);
  ReadJson(value, "sat", r.sat);
  ReadJson(value, "rf", r.rf);
  ReadJson(value, "mSv", r.m_sv);
  ReadJson(value, "dGv", r.d_gv);
  ReadJson(value, "rGv", r.r_gv);
  ReadJson(value, "eDib", r.e_dib);
  ReadJson(value, "mAeb", r.m_aeb);
  // "vEr" differs from the first key, "ver", only by its capital, yet it fills v_er and not ver. A
  // payload that gets the case wrong changes the other field.
  ReadJson(value, "vEr", r.v_er);
  ReadJson(value, "rLf", r.r_lf);
  ReadJson(value, "rLg", r.r_lg);
  *this = std::move(r);
}

// The keys "vp" here and in QrvG2Config are the same text in two sections. Each reader sees only
// the object it is given, so both have to be sent to change both.
void QrvGConfigV2::FromJsonValue(const Json::Value& value) {
  QrvGConfigV2 r;
  ReadJson(value, "nm", r.nm);
  ReadJson(value, "vp", r.vp);
  ReadJson(value, "mv", r.mv);
  ReadJson(value, "mw", r.mw);
  ReadJson(value, "rsv", r.rsv);
  *this = std::move(r);
}

// Loads every field under its own short name, with no bounds and no cross-checks. Many keys differ
// by one letter, such as "put" and "gut" or "pm" and "gm", so compare key and member together when
// editing.
void QrvG2Config::FromJsonValue(const Json::Value& value) {
  QrvG2Config r;
  ReadJson(value, "en", r.en);
  ReadJson(value, "nn", r.nn);
  ReadJson(value, "vp", r.vp);
  ReadJson(value, "dl", r.dl);
  ReadJson(value, "sa", r.sa);
  ReadJson(value, "vt", r.vt);
  ReadJson(value, "fo", r.fo);
  ReadJson(value, "ps", r.ps);
  ReadJson(value, "put", r.put);
  ReadJson(value, "gut", r.gut);
  ReadJson(value, "pm", r.pm);
  ReadJson(value, "gm", r.gm);
  ReadJson(value, "pdt", r.pdt);
  ReadJson(value, "pe", r.pe);
  *this = std::move(r);
}

// Reads all fields directly except the network interval, which is first read into a local, tested
// and scaled. Several keys are much shorter than their members, so use the member name to trace
// the effect of a setting.
void ConnectionTrialConfig::FromJsonValue(const Json::Value& value) {
  ConnectionTrialConfig r;
  // A true value here switches something off, as it does for nowinmonitor, linklocalopt,
  // androidbindopt and noUnknownNetwork, whose fields start with disable. The key alone does not
  // always show that.
  ReadJson(value, "iosspecdis", r.disable_spec_ios_network);
  ReadJson(value, "dualChannelNomination", r.dual_channel_nomination);
  ReadJson(value, "dscp", r.enable_dscp);
  // A local receives the raw number because the configured unit differs from the stored one.
  // Reading straight into networks_update_interval_ms would store the unscaled number even when
  // the test below fails.
  int32_t netmnt_interval = 0;
  // The number must be present and at least 10. With 9, or with no key, the default interval
  // stays; 10 is the smallest that is used and gives 1000 ms. The && also keeps the test from
  // running on an unread value.
  if (ReadJson(value, "netmnt_interval", netmnt_interval) && netmnt_interval > 9) {
    // The configured number counts steps of 100 ms. Widening to 64 bits before multiplying avoids
    // signed overflow: 30000000 gives 3000000000, which does not fit an int32_t and is capped at
    // 2147483647, while 50 simply gives 5000. std::min names int64_t because its two arguments
    // have different types.
    r.networks_update_interval_ms =
        static_cast<int32_t>(std::min<int64_t>(int64_t{netmnt_interval} * 100, INT32_MAX));
  }
  // Two similar keys: this one fills the optimized regather count, and regather_times on the next
  // line fills the plain one. Both are stored, and this reader does not choose between them.
  ReadJson(value, "optimize_regather_times", r.optimize_regather_on_all_networks_times);
  ReadJson(value, "regather_times", r.regather_on_all_networks_times);
  ReadJson(value, "passiverole", r.force_passive_role);
  ReadJson(value, "v6opt", r.use_ipv4_when_no_prefer_ipv6);
  ReadJson(value, "nowinmonitor", r.disable_win_netmonitor);
  ReadJson(value, "turnfailover", r.enable_ice_server_failover);
  ReadJson(value, "portlimit", r.enable_port_limit);
  // The port bounds are loaded whether or not portlimit is set, and are neither ordered nor
  // range-checked here. The payload must give minport no greater than maxport.
  ReadJson(value, "maxport", r.max_port);
  ReadJson(value, "minport", r.min_port);
  ReadJson(value, "p2pmediaready", r.p2p_mediaready_opt);
  ReadJson(value, "relayfilter", r.relay_filter);
  ReadJson(value, "linklocalopt", r.disable_linklocal_network);
  ReadJson(value, "androidbindopt", r.disable_android_network_bind);
  ReadJson(value, "turnip", r.enable_turn_address_when_select);
  ReadJson(value, "macnetopt", r.mac_network_monitor_opt);
  ReadJson(value, "p2psigopt", r.p2p_signaling_resend_opt);
  ReadJson(value, "querystate", r.enable_query_netstate);
  ReadJson(value, "signalproto", r.enable_signal_proto_stat);
  ReadJson(value, "allRelay", r.enable_all_relay);
  ReadJson(value, "dummyConn", r.enable_dummy_connection);
  ReadJson(value, "dtlsInfo", r.log_dtls_record_info);
  ReadJson(value, "noUnknownNetwork", r.disable_unknown_network);
  ReadJson(value, "dtlsStarted", r.report_dtls_started);
  ReadJson(value, "optCheckConnected", r.optimize_check_connected);
  *this = std::move(r);
}

// Bandwidth and jitter tuning arrives in one flat object. Fields with an InRange test ignore
// values outside it, one field at a time, so a payload with a single bad number still applies its
// others. Fields read with plain ReadJson reach the estimator as sent.
void BweConfig::FromJsonValue(const Json::Value& value) {
  BweConfig r;
  ReadJson(value, "lossTrackerEnabled", r.loss_tracker_enabled);
  // The type argument makes the bounds int32_t, matching the field. Out-of-range numbers are
  // ignored, not pulled to the nearest bound: 6000 keeps the default window and does not become
  // 5000.
  ReadJsonIf(value, "lossTrackerMaxWindow", r.loss_tracker_max_window, InRange<int32_t>(200, 5000));
  ReadJsonIf(value, "lossTrackerMinPackets", r.loss_tracker_min_packets, InRange<int32_t>(10, 200));
  ReadJsonIf(value, "lossTrackerMinPairs", r.loss_tracker_min_pairs, InRange<int32_t>(8, 160));
  ReadJsonIf(value, "downlinkVideoNackMaxRetries", r.downlink_video_nack_max_retries, InRange<int32_t>(10, 100));
  // The wait is in milliseconds. Someone writing 5 for five seconds falls below the lower bound of
  // 3000 and gets the default; 5000 is accepted.
  ReadJsonIf(value, "downlinkVideoWaitForFrameMs", r.downlink_video_wait_for_frame_ms, InRange<int32_t>(3000, 15000));
  // Only the key with the V2 suffix is read, though the member has none. An object that uses the
  // name without the suffix leaves the field at its default.
  ReadJson(value, "adaptiveVideoJbmEnabledV2", r.adaptive_video_jbm_enabled);
  // With no type argument, the bounds are deduced as double, so this and the following gains take
  // fractions. A confidence of 0.85 passes, and a percentage such as 85 is ignored.
  ReadJsonIf(value, "confidenceCoeff", r.confidence_coeff, InRange(0.5, 1.0));
  // The lower bound is the float nearest 0.1 written out as a double, slightly above the double
  // 0.1. Whether a configured 0.1 reaches it therefore depends on the type it is compared in; 0.11
  // is clearly inside.
  ReadJsonIf(value, "nackRttGain", r.nack_rtt_gain, InRange(0.10000000149011612, 1.0));
  ReadJsonIf(value, "intervalGain", r.interval_gain, InRange(1.0, 1.5));
  // As with nackRttGain, the lower bound is a float's value, here the one nearest 0.05, written as
  // a double. Replacing it with 0.05 would move the boundary slightly.
  ReadJsonIf(value, "jitterSmooth", r.jitter_smooth, InRange(0.05000000074505806, 0.5));
  ReadJsonIf(value, "nackRttMaxHistory", r.nack_rtt_max_history, InRange<int32_t>(20, 200));
  ReadJsonIf(value, "interframeMaxHistory", r.interframe_max_history, InRange<int32_t>(50, 500));
  ReadJson(value, "reducedJitterDelay", r.reduced_jitter_delay);
  ReadJsonIf(value, "gopSeqMaxHistory", r.gop_seq_max_history, InRange<int32_t>(100, 1000));
  // This key starts with a capital letter, unlike its neighbours. JSON names are case-sensitive,
  // so "qpCheckPeriod" is a different name.
  ReadJson(value, "QpCheckPeriod", r.qp_check_period);
  // The key has no unit, but the field is in kbps: 300 means 300 kbps. A value written in bps,
  // such as 300000, lies above the range and is dropped.
  ReadJsonIf(value, "startBitrate", r.start_bitrate_kbps, InRange<int32_t>(50, 5000));
  ReadJson(value, "skipFrameDropperInCase", r.skip_frame_dropper_in_case);
  // The threshold and the two alpha values are read without bounds, and regardless of
  // skipFrameDropperInCase. Sending the alphas alone changes them while the threshold goes back to
  // its default.
  ReadJson(value, "leakyBucketThreshold", r.leaky_bucket_threshold);
  ReadJson(value, "leakyBucketBaseAlpha", r.leaky_bucket_base_alpha);
  ReadJson(value, "leakyBucketSpecialAlpha", r.leaky_bucket_special_alpha);
  ReadJsonIf(value, "packetBufferMaxSize", r.packet_buffer_max_size, InRange<int32_t>(512, 8192));
  ReadJsonIf(value, "maxFramesBuffered", r.max_frames_buffered, InRange<int32_t>(100, 800));
  ReadJsonIf(value, "maxAcceptQueueMs", r.max_accept_queue_ms, InRange<int32_t>(150, 2000));
  // In bits per second, unlike startBitrate above. 100000 is accepted as 100 kbps, while 100 is
  // below the range and keeps the default.
  ReadJsonIf(value, "pushbackWindowMinBps", r.pushback_window_min_bps, InRange<int32_t>(30000, 300000));
  ReadJsonIf(value, "maxJitterDelay", r.max_jitter_delay, InRange<int32_t>(100, 5000));
  ReadJsonIf(value, "rottRatio", r.rott_ratio, InRange<int32_t>(5, 500));
  ReadJson(value, "dropRateScaling", r.enable_droprate_scaling);
  ReadJson(value, "optPacketJitter", r.opt_packet_jitter);
  ReadJsonIf(value, "innerframeMaxHistory", r.innerframe_max_history, InRange<int32_t>(50, 500));
  // The history size is a count and the window below it a duration in milliseconds, each with its
  // own range. 50 is fine for the first but far too small for the second, which starts at 1000.
  ReadJsonIf(value, "trendlineHistorySize", r.trendline_history_size, InRange<int32_t>(10, 100));
  ReadJsonIf(value, "trendlineMaxWindowMs", r.trendline_max_window_ms, InRange<int32_t>(1000, 5000));
  ReadJsonIf(value, "ackEstimatorWindowMs", r.ack_estimator_window_ms, InRange<int32_t>(150, 600));
  ReadJsonIf(value, "resendRttMaxMs", r.resend_rtt_max_ms, InRange<int32_t>(50, 1000));
  ReadJson(value, "disableAlrProbing", r.disable_alr_probing);
  ReadJson(value, "disableSimulcastProbing", r.disable_simulcast_probing);
  ReadJson(value, "disablePadding", r.disable_padding);
  ReadJson(value, "limitedScreencast", r.limited_screencast);
  // This floor and the one after it overlap but end at different limits. 800000 is ignored here,
  // where the range stops at 500000, and accepted for minMaxScreenBps, whose range runs to
  // 1000000.
  ReadJsonIf(value, "minScreenBps", r.min_screencast_bitrate_bps, InRange<int32_t>(50000, 500000));
  ReadJsonIf(value, "minMaxScreenBps", r.min_max_screencast_bitrate_bps, InRange<int32_t>(50000, 1000000));
  ReadJson(value, "acklimited", r.lossbase_ack_limited);
  ReadJson(value, "optPbWin", r.opt_pushback_windows);
  ReadJson(value, "disablePacedSend", r.disable_paced_send);
  ReadJson(value, "disableCwndPush", r.disable_cwnd_push);
  ReadJson(value, "enableP2pProjBpsConfig", r.enable_p2p_proj_bps_config);
  ReadJson(value, "adaptiveVideoFecJdmEnabled", r.jdm_fec_delay_enabled);
  // The gain is read whether or not adaptiveVideoFecJdmEnabled is present, so it can be configured
  // ahead of the switch.
  ReadJson(value, "adaptiveVideoFecJdmGain", r.jdm_fec_delay_gain);
  ReadJson(value, "enable72BasedControl", r.enable_72_based_controller);
  // The camera and screen padding settings mirror each other but do not share values. Tuning one
  // source leaves the other at its defaults, or at whatever the same object gives it.
  ReadJson(value, "cameraPaddingRatio", r.camera_padding_ratio);
  ReadJson(value, "cameraPaddingMax", r.camera_padding_max);
  ReadJson(value, "screenPaddingRatio", r.screen_padding_ratio);
  ReadJson(value, "screenPaddingMax", r.screen_padding_max);
  ReadJson(value, "twccFeedbackOnly", r.twcc_feedback_only);
  ReadJson(value, "allowBurstRecv", r.allow_burst_recv);
  ReadJson(value, "optVideoJbmMaxFrameSize", r.opt_video_jbm_max_frame_size);
  ReadJson(value, "maxFrameSizeStdOutlier", r.max_frame_size_std_outlier);
  // Start, minimum and maximum bandwidth are in bps and are not range-checked or ordered here.
  // This start value is also separate from startBitrate, which is in kbps: 300 there corresponds
  // to 300000 here.
  ReadJson(value, "startBwBps", r.start_bandwidth_bps);
  ReadJson(value, "minBwBps", r.min_bandwidth_bps);
  ReadJson(value, "maxBwBps", r.max_bandwidth_bps);
  ReadJson(value, "skipLowProbingSendBitrate", r.skip_low_probing_send_rate);
  ReadJson(value, "maxProbeBitrateThreshold", r.max_probe_bitrate_threshold);
  ReadJson(value, "minUpdatePeriod", r.min_update_period_ms);
  // Queue limits and pacing factors come in camera and screen pairs, each half with its own key.
  // There is no common key that sets both sources.
  ReadJson(value, "cameraMaxQueueLengthMs", r.camera_max_queue_length_ms);
  ReadJson(value, "screenMaxQueueLengthMs", r.screen_max_queue_length_ms);
  ReadJson(value, "cameraPacingFactor", r.camera_pacing_factor);
  ReadJson(value, "screenPacingFactor", r.screen_pacing_factor);
  *this = std::move(r);
}

// Trial switches sit beside two bounded numbers. A rejected period or ratio leaves just that field
// at its default, and the switches still load.
void BweTrialConfig::FromJsonValue(const Json::Value& value) {
  BweTrialConfig r;
  ReadJson(value, "ignoreSameNetwork", r.ignore_same_network_description);
  ReadJson(value, "upWeakReport", r.up_network_weak_report);
  ReadJson(value, "continueReport", r.continue_report);
  // The key and the member carry no unit, so the range from 5 to 300 is the only hint of scale
  // here. Outside it the default period stays.
  ReadJsonIf(value, "stateCheckPeriod", r.state_check_period, InRange<int32_t>(5, 300));
  // A fraction, not a percentage: 0.5 is accepted, 50 is ignored.
  ReadJsonIf(value, "screenCheckRatio", r.screen_check_ratio, InRange(0.0, 1.0));
  *this = std::move(r);
}

// Lives apart from BweConfig, so sending delayMaxInc does not reset the long list of fields there,
// and reloading BweConfig does not clear these two.
void BweConfigP2::FromJsonValue(const Json::Value& value) {
  BweConfigP2 r;
  ReadJson(value, "correlationTrack", r.correlation_based_loss_track);
  ReadJson(value, "delayMaxInc", r.delay_based_max_increase_bps);
  *this = std::move(r);
}

// Sets how often statistics are gathered, processed and uploaded. The intervals are checked
// against their own ranges and not against each other, so a valid payload can still make uploading
// faster than gathering.
void StatsConfig::FromJsonValue(const Json::Value& value) {
  StatsConfig r;
  // The ranges of the gathering and upload intervals are close but not equal. 1100 is accepted
  // here and ignored for uploadIntervalMs, whose range starts at 1200.
  ReadJsonIf(value, "statsIntervalMs", r.stats_interval_ms, InRange<int32_t>(1000, 600000));
  ReadJsonIf(value, "uploadIntervalMs", r.upload_interval_ms, InRange<int32_t>(1200, 720000));
  // 2 is accepted and 5 is ignored, so a level newer than this range keeps the default instead of
  // being cut down to 3.
  ReadJsonIf(value, "level", r.level, InRange<int32_t>(0, 3));
  ReadJsonIf(value, "innerStatsIntervalMs", r.inner_stats_interval_ms, InRange<int32_t>(1000, 120000));
  ReadJsonIf(value, "uplinkNetworkCallbackCount", r.uplink_network_callback_count, InRange<int32_t>(3, 100));
  ReadJson(value, "iceStats", r.ice_stats);
  // This range begins at 0 while the other intervals begin at 1000 or more. 500 is therefore valid
  // for processing but ignored for statsIntervalMs.
  ReadJsonIf(value, "statsProcessIntervalMs", r.stats_data_process_interval_ms, InRange<int32_t>(0, 600000));
  ReadJson(value, "emodelEnable", r.emodel_enable);
  ReadJson(value, "ignoreStatsForTimeMs", r.ignore_stats_for_time_ms);
  ReadJson(value, "ignoreStatesIfConsumCostMs", r.ignore_stats_if_consume_cost_ms);
  ReadJson(value, "qualityMonitorIntervalMs", r.quality_monitor_stats_interval_ms);
  // Only a lower limit applies: zero and negative durations keep the default, and there is no
  // upper bound as there is for the other upload interval.
  ReadJsonIf(value, "metricUploadDuration", r.metric_upload_duration_ms, Positive<int32_t>());
  ReadJson(value, "metricUploadFixEnable", r.metric_upload_fix_enable);
  ReadJson(value, "enableAudioRecvJitterStats", r.enable_audio_recv_jitter_stats);
  ReadJson(value, "audioBweStats", r.audio_bwe_stats);
  *this = std::move(r);
}

// Combines fix switches with the limits used to call a smooth level poor. The switches are stored
// as sent; the limits refuse zero.
void StatsTrialConfig::FromJsonValue(const Json::Value& value) {
  StatsTrialConfig r;
  ReadJson(value, "audioFecStats", r.audio_fec_stats);
  ReadJson(value, "enableRecvTransportLrStats", r.enable_recv_transport_lossrate_stats);
  ReadJson(value, "enableP2pStatsUid", r.enable_p2p_stats_remote_uid);
  ReadJson(value, "fixVideoUploadQm", r.fix_video_upload_quality_metric);
  ReadJson(value, "enableAudioJitter", r.enable_audio_recv_jitter_quality_monitor);
  ReadJson(value, "fixQmSignalLevel", r.fix_quality_monitor_signal_level);
  ReadJson(value, "enableMediaDownqmlr", r.enable_media_downlink_qm_lr);
  ReadJson(value, "Fix59605171", r.enable_jitter_fix_59605171);
  // The first fix and its v2 have separate keys and fields. Sending the second does not imply the
  // first.
  ReadJson(value, "fneqCng", r.fix_neteq_continue_cng);
  ReadJson(value, "fneqCngv2", r.fix_neteq_continue_cng_v2);
  ReadJson(value, "fixNS59297025", r.fix_network_stats_59297025);
  ReadJson(value, "enSmoothLevelV2", r.enable_smooth_level_stats_v2);
  // Zero is refused for this and the next four limits, so sending 0 keeps the default limit and
  // cannot be used to switch the check off. The fields are unsigned, hence the test for non-zero
  // instead of Positive.
  ReadJsonIf(value, "poorSlFfms", r.poor_smooth_level_frozen_time_ms, NonZero<uint32_t>());
  ReadJsonIf(value, "poorSlAa", r.poor_smooth_level_active_accelerate, NonZero<uint32_t>());
  ReadJsonIf(value, "poorSlMcl", r.poor_smooth_level_max_continue_loss, NonZero<uint32_t>());
  ReadJsonIf(value, "poorSlMcap", r.poor_smooth_level_max_continue_active_plc, NonZero<uint32_t>());
  ReadJsonIf(value, "poorSlCapc", r.poor_smooth_level_continue_active_plc_count, NonZero<uint32_t>());
  ReadJson(value, "eventOverflow", r.event_overflow);
  *this = std::move(r);
}

// Holds capture, encoder, auto-fps and playout settings for every desktop platform in one record.
// Platform prefixes in the keys are plain text: each key is read on each platform, and the section
// as a whole is replaced, so a Windows-only payload also resets the macOS fields.
void ScreenShareConfig::FromJsonValue(const Json::Value& value) {
  ScreenShareConfig r;
  ReadJson(value, "applyNew", r.apply_new);
  ReadJson(value, "useNewCaptureAPI", r.use_new_capture_api);
  // The same key texts, maxQP, minQP, highQPth and others, appear in CameraVideoConfig. Each
  // section keeps its own copy, so camera limits can be tuned without touching screen sharing.
  ReadJson(value, "maxQP", r.max_qp);
  ReadJson(value, "minQP", r.min_qp);
  ReadJson(value, "useDropper", r.use_capture_dropper);
  ReadJson(value, "minEncFps", r.min_encode_fps);
  ReadJson(value, "fuzzyNB", r.fuzzy_non_builtin_device);
  ReadJson(value, "highQPth", r.high_qp_threshold);
  ReadJson(value, "lowQPth", r.low_qp_threshold);
  ReadJson(value, "fhdMaxBr", r.fhd_max_bitrate);
  ReadJson(value, "fhdMinBr", r.fhd_min_bitrate);
  ReadJson(value, "keyRspIntv", r.keyframe_response_interval);
  // Three separate overuse limits, for two capture CPU figures and for capture time, are stored
  // without a range test and without any rule on which counts first.
  ReadJson(value, "pxliveCpuOveruse", r.capture_cpu_overuse_pxlive);
  ReadJson(value, "sysCpuOveruse", r.capture_cpu_overuse_sys);
  ReadJson(value, "capTimeOveruse", r.capture_time_overuse);
  ReadJson(value, "enableSccSceneDetect", r.enable_scc_scene_detect);
  ReadJson(value, "alwaysComposeCursor", r.always_compose_cursor);
  // ARM and x86 have a key each, as they have again for window capture further down. Enabling the
  // API on both needs both keys.
  ReadJson(value, "macEnableSckAPI_ARM", r.mac_enable_sck_api_ARM);
  ReadJson(value, "macEnableSckAPI_X86", r.mac_enable_sck_api_x86);
  ReadJson(value, "enableZanCapturer", r.enable_zan_capturer);
  ReadJson(value, "preventDisableZanWin11", r.prevent_disable_zan_for_win11);
  ReadJson(value, "winForceWgcZanCap", r.win_force_wgc_zan_capture);
  ReadJson(value, "winZanCapMode", r.win_zan_capture_mode);
  ReadJson(value, "winScreenDxgiForceWin8", r.win_screen_dxgi_check_win8);
  ReadJson(value, "enableBlackFrameCheck", r.enable_black_frame_check);
  ReadJson(value, "blackFrameDebug", r.black_frame_debug);
  ReadJson(value, "maxBlackFrameSkip", r.max_continuous_black_frame_skip);
  ReadJson(value, "winZanFor2ndScreen", r.win_enable_zan_for_2nd_screen);
  ReadJson(value, "winZanForWindowShare", r.win_enable_zan_for_window_share);
  ReadJson(value, "winCutBorder", r.win_enable_cut_border);
  ReadJson(value, "noFilterZanCap", r.enable_no_filter_zan_capturer);
  ReadJson(value, "macZanForWindowShare", r.mac_enable_zan_for_window_share);
  ReadJson(value, "macEnableSckWindowCap_ARM", r.mac_enable_sck_window_capturer_ARM);
  ReadJson(value, "macEnableSckWindowCap_X86", r.mac_enable_sck_window_capturer_x86);
  // The auto-fps fields are all loaded, whatever mode this line sets. The payload can carry
  // thresholds for a mode that is not selected, and they are stored without comment.
  ReadJson(value, "autoCaptureFpsMode", r.auto_capture_fps_mode);
  ReadJson(value, "autoAdaptCaptureFpsMinFps", r.auto_adapt_capture_fps_min_fps);
  ReadJson(value, "autoFpsCaptureFpsMinLimit", r.auto_fps_capture_fps_min_limit);
  ReadJson(value, "sccBasedAutoFps", r.auto_fps_using_scc_detection);
  ReadJson(value, "motionScoreAsFps", r.auto_fps_using_motion_score_based_fps);
  ReadJson(value, "autoFpsKeyboardMouseEvent", r.auto_fps_keyboard_mouse_event);
  ReadJson(value, "autoFpsMouseMoveEvent", r.auto_fps_mouse_move_event);
  ReadJson(value, "autoFpsCheckThreshold", r.auto_fps_check_threshold);
  ReadJson(value, "autoFpsEnableScc", r.auto_fps_enable_scc);
  ReadJson(value, "autoFpsEnableCapturerAutoCallback", r.auto_fps_enable_capturer_auto_callback);
  ReadJson(value, "autoFpsDelayOpt", r.autofps_delay_opt);
  ReadJson(value, "webrtcWindowCapBeforeAnnotation", r.webrtc_window_cap_before_annotation);
  // True switches DXGI capture off. Other DXGI fields in this section, such as dxgiCursor and
  // dxgiResCheck1, are still filled and are not cleared by it.
  ReadJson(value, "disableDxgi", r.webrtc_disable_dxgi);
  ReadJson(value, "enableSckWrapper", r.enable_sck_wrapper);
  ReadJson(value, "forceZanForScreen", r.force_zan_for_screen);
  ReadJson(value, "dxgiCursor", r.dxgi_cursor);
  ReadJson(value, "dxgiResCheck1", r.dxgi_res_check1);
  ReadJson(value, "highQPthAv1", r.high_qp_threshold_av1);
  ReadJson(value, "lowQPthAv1", r.low_qp_threshold_av1);
  ReadJson(value, "fixDxgiCursor", r.fix_dxgi_cursor);
  ReadJson(value, "fixCursorPos", r.fix_cursor_pos);
  ReadJson(value, "enableWin10ChangeDpiAwareness", r.enable_win10_change_dpi_awareness);
  ReadJson(value, "fixFocus", r.fix_focus);
  ReadJson(value, "enableWin11ChangeDpiAwareness", r.enable_win11_change_dpi_awareness);
  ReadJson(value, "cacheFrameForKey", r.use_cached_frame_as_keyframe);
  ReadJson(value, "autoDisableWindowFilter", r.auto_disable_filter_window);
  // The separate thresholds for flowed content are stored next to this switch and do not depend on
  // it here. Sending the switch without them pairs it with their defaults, not with highQPth and
  // lowQPth.
  ReadJson(value, "fldSepQPth", r.flowed_sep_qp_threshold);
  ReadJson(value, "highQPthFld", r.high_qp_threshold_flowed);
  ReadJson(value, "lowQPthFld", r.low_qp_threshold_flowed);
  ReadJson(value, "screenshareLog", r.screenshare_log);
  ReadJson(value, "logJitterbufferDelay", r.log_jitterbuffer_delay);
  ReadJson(value, "screenshareDelayOptSnd", r.screenshare_delay_opt_send);
  ReadJson(value, "screenshareDelayOptRec", r.screenshare_delay_opt_receive);
  // Screen and video each have a minimum and maximum playout delay in milliseconds. The four are
  // read one by one and not ordered, so send both ends of a pair and keep the minimum no greater
  // than the maximum.
  ReadJson(value, "screenPlayoutMinMs", r.screen_playout_min_ms);
  ReadJson(value, "screenPlayoutMaxMs", r.screen_playout_max_ms);
  ReadJson(value, "videoPlayoutMinMs", r.video_playout_min_ms);
  ReadJson(value, "videoPlayoutMaxMs", r.video_playout_max_ms);
  ReadJson(value, "frameSizeSamplePeriodMs", r.frame_size_sample_period_ms);
  ReadJson(value, "frameSizeMaxJitterMs", r.frame_size_max_jitter_ms);
  ReadJson(value, "videoMaxJitterDelay", r.video_max_jitter_delay);
  ReadJson(value, "frameSizeSamplePercent", r.frame_size_sample_percent);
  *this = std::move(r);
}

// Extra screen share trials in a record of their own: reloading them leaves ScreenShareConfig as
// it was, and the other way round.
void ScreenShareTrialConfig::FromJsonValue(const Json::Value& value) {
  ScreenShareTrialConfig r;
  ReadJson(value, "winAnnotationSingleWindowCheck", r.win_annotation_single_window_check);
  ReadJson(value, "enableUpdateFps", r.enable_update_framerate);
  ReadJson(value, "winDxgiTimeoutTime", r.win_dxgi_timeout_time);
  ReadJson(value, "dxgiTempErrorNoFallback", r.dxgi_temp_error_no_fallback);
  ReadJson(value, "winNotDisableAero", r.win_donnot_disable_aero);
  // The key is matched with its capitals exactly as written, "THread" included. A payload using
  // "Thread" leaves use_new_routine_thread_api at its default, so change both sides together if
  // the literal is ever altered.
  ReadJson(value, "useNewRoutineTHreadApi", r.use_new_routine_thread_api);
  ReadJson(value, "keepScreenAspect", r.keep_screen_aspect);
  ReadJson(value, "fixMacResolutionChangeCrash", r.fix_mac_resolution_change_crash);
  ReadJson(value, "enableUpdateFpsFromQos", r.enable_update_fps_from_qos);
  ReadJson(value, "fixbug202410", r.fixbug202410);
  // A version value, not a switch, sits among on-off fields here. It concerns x86 by its field
  // name, and sckNewGetShareableApi next to it is stored independently.
  ReadJson(value, "sckX86Ver", r.mac_sck_x86_ver);
  ReadJson(value, "sckNewGetShareableApi", r.mac_sck_new_getshareable_api);
  ReadJson(value, "reportFirstFrameInfo", r.report_first_frame_info);
  *this = std::move(r);
}

// Sets up the screen content detection in one go, scores and point thresholds included. A payload
// that only turns autoFlowedScreen on gets the default tuning, not the tuning of the call before.
void AutoFlowedScreenConfig::FromJsonValue(const Json::Value& value) {
  AutoFlowedScreenConfig r;
  ReadJson(value, "autoFlowedScreen", r.auto_flowed_screen);
  ReadJson(value, "enableSccDetectLog", r.enable_scc_detect_log);
  // maxScore is read before minScore, but the order has no effect and the two are not compared.
  // Sending one end alone combines it with the default of the other.
  ReadJson(value, "maxScore", r.max_score);
  ReadJson(value, "minScore", r.min_score);
  ReadJson(value, "staticPointsThreshold", r.static_points_threshold);
  ReadJson(value, "dynamicPointsThreshold", r.dynamic_points_threshold);
  ReadJson(value, "enableJump", r.enable_jump);
  ReadJson(value, "sensDownMode", r.sensitivity_downgrad_mode);
  ReadJson(value, "stabilityEnhance", r.stability_enhance);
  ReadJson(value, "switchExternal", r.switch_weakflow_external);
  ReadJson(value, "sccOnEncode", r.scc_on_encode_stage);
  ReadJson(value, "enableBugfix0512", r.enable_bugfix0512);
  ReadJson(value, "enableBugfix0708", r.enable_bugfix0708);
  *this = std::move(r);
}

// The key "encode" fills encodeFec, while protectAll cannot be configured from JSON. A call
// therefore also undoes any value that other code had given protectAll.
void VideoFecConfig::FromJsonValue(const Json::Value& value) {
  VideoFecConfig r;
  ReadJson(value, "method", r.method);
  ReadJson(value, "encode", r.encodeFec);
  // protectAll: no key
  *this = std::move(r);
}

// The key "merge1" gives no hint of its condition; the field says layers are merged when their
// resolutions are close. The reporting switch beside it has no bearing on that.
void VideoSimExpConfig::FromJsonValue(const Json::Value& value) {
  VideoSimExpConfig r;
  ReadJson(value, "merge1", r.merge_layer_when_resolution_close);
  ReadJson(value, "reportEncStats", r.report_simulcast_encoder_stats);
  *this = std::move(r);
}

// Uses two scales: the queue drop limits are fractions from 0 to 1, the encode usage limits
// percentages from 0 to 100. For one half, send 0.5 to the first pair and 50 to the second.
void CpuOveruseConfig::FromJsonValue(const Json::Value& value) {
  CpuOveruseConfig r;
  // Bounds without a type argument are doubles here, which is what lets fractions such as 0.25
  // through. 25 lies outside and keeps the default.
  ReadJsonIf(value, "minEncoderQueueDrop", r.min_encoder_queue_drop_ratio, InRange(0.0, 1.0));
  ReadJsonIf(value, "maxEncoderQueueDrop", r.max_encoder_queue_drop_ratio, InRange(0.0, 1.0));
  // High and low limits are tested against the same range but not against each other.
  // {"highEncodeUsagePercent": 120, "lowEncodeUsagePercent": 40} takes the 40 and keeps the
  // default high limit.
  ReadJsonIf(value, "highEncodeUsagePercent", r.high_encode_usage_threshold_percent, InRange<int32_t>(0, 100));
  ReadJsonIf(value, "lowEncodeUsagePercent", r.low_encode_usage_threshold_percent, InRange<int32_t>(0, 100));
  *this = std::move(r);
}

// The limits are durations in milliseconds, unlike the percentages in CpuOveruseConfig. They are
// stored even when enableEncDuration is missing.
void DynPerformanceConfig::FromJsonValue(const Json::Value& value) {
  DynPerformanceConfig r;
  ReadJson(value, "enableEncDuration", r.enable_encode_duration);
  ReadJson(value, "highEncDurationMs", r.high_encode_duration_ms);
  ReadJson(value, "lowEncDurationMs", r.low_encode_duration_ms);
  *this = std::move(r);
}

// Selects capture back ends and start-up behaviour. useDS2, useMF and useCamera2 are separate
// keys, so more than one can be set at a time, and their order of preference is not settled here.
void CameraCapturerConfig::FromJsonValue(const Json::Value& value) {
  CameraCapturerConfig r;
  ReadJson(value, "proxyV4", r.proxy_v4);
  ReadJson(value, "useDS2", r.use_ds2);
  ReadJson(value, "useMF", r.use_mf);
  // Initial width and height load independently. Send both, otherwise a configured width is
  // combined with the default height.
  ReadJson(value, "initW", r.init_width);
  ReadJson(value, "initH", r.init_height);
  ReadJson(value, "retryFormat", r.retry_format);
  ReadJson(value, "optV1", r.opt_v1);
  // A count, stored without a bound.
  ReadJson(value, "skipFirstN", r.skip_first_n);
  ReadJson(value, "useCamera2", r.use_camera2);
  ReadJson(value, "kvoSuspend1", r.kvo_suspend1);
  *this = std::move(r);
}

// Differs from CameraCapturerConfig, which picks the capture method: the fields here cover
// queueing, the capture interval and wrapping. captureInterval has no unit in its name and is
// stored unscaled.
void VideoCapturerConfig::FromJsonValue(const Json::Value& value) {
  VideoCapturerConfig r;
  ReadJson(value, "useFrameQueue", r.use_frame_queue);
  ReadJson(value, "captureInterval", r.capture_interval);
  ReadJson(value, "useWrapper", r.use_wrapper);
  ReadJson(value, "frameDropperLog", r.frame_dropper_log);
  *this = std::move(r);
}

// Replaces three unrelated pipeline settings as one, so a payload that only sets the render queue
// time also puts full-range support back to its default.
void VideoPipelineConfig::FromJsonValue(const Json::Value& value) {
  VideoPipelineConfig r;
  ReadJson(value, "renderBufferQueueTimeMs", r.render_buffer_queue_time_ms);
  // The version is part of the key. A payload written with another suffix does not reach this
  // field.
  ReadJson(value, "cache_last_frame_v4", r.cache_last_frame_v4);
  ReadJson(value, "supportFullRange", r.support_full_range);
  *this = std::move(r);
}

// Note the differing word order: the key is bugfixInterrupt, the member enable_interrupt_bugfix.
// Searching the code for the key finds just this line, not the uses.
void AudioOhosBugfixConfig::FromJsonValue(const Json::Value& value) {
  AudioOhosBugfixConfig r;
  ReadJson(value, "bugfixInterrupt", r.enable_interrupt_bugfix);
  *this = std::move(r);
}

// extra_channels_num_disable is worded negatively, so true means off, while dt_transparent next to
// it is not. The delay goes in as milliseconds under the bare key "delay".
void AudioSpkCapConfig::FromJsonValue(const Json::Value& value) {
  AudioSpkCapConfig r;
  ReadJson(value, "exChDis", r.extra_channels_num_disable);
  ReadJson(value, "dt", r.dt_transparent);
  ReadJson(value, "delay", r.capture_delay_ms);
  ReadJson(value, "exBls", r.allowed_excess_render_blocks);
  *this = std::move(r);
}

// The interval is in milliseconds, as both names say: 200 means five reports a second. It is not
// checked for zero here.
void AudioVolumeConfig::FromJsonValue(const Json::Value& value) {
  AudioVolumeConfig r;
  ReadJson(value, "remoteAudioVolIndicationIntervalMs", r.remote_audio_vol_indication_interval_ms);
  *this = std::move(r);
}

// The member is spelled enabel_win_mic_array_select, and other code must use that spelling to
// reach it. The JSON key does not depend on it.
void WinArrayConfig::FromJsonValue(const Json::Value& value) {
  WinArrayConfig r;
  ReadJson(value, "winArrayS", r.enabel_win_mic_array_select);
  *this = std::move(r);
}

// The version is part of the type name and not of the key, so an object written for this section
// uses just "enable".
void CaptureOutputUsageConfigv2::FromJsonValue(const Json::Value& value) {
  CaptureOutputUsageConfigv2 r;
  ReadJson(value, "enable", r.enable);
  *this = std::move(r);
}

// The delay is kept whether or not enable is set. Sending {"enable": true} alone uses the default
// delay and drops the one configured before.
void UltrasonicConfig::FromJsonValue(const Json::Value& value) {
  UltrasonicConfig r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "delay", r.delay);
  *this = std::move(r);
}

// Windows, Windows 11 and macOS 13 loopback have a key each, and none implies another. Capture and
// loopback delays are separate too, so adjust both when shifting the two streams together.
void AudioLoopbackConfig::FromJsonValue(const Json::Value& value) {
  AudioLoopbackConfig r;
  ReadJson(value, "winlpb", r.winlpb);
  ReadJson(value, "win11lpb", r.win11lpb);
  ReadJson(value, "capStreamDelay", r.cap_stream_delay);
  ReadJson(value, "lpbStreamDelay", r.lpb_stream_delay);
  ReadJson(value, "mac13lpb", r.mac13lpb);
  *this = std::move(r);
}

// The gain, the target and the manager's maximum gain load even without "enable". A payload that
// means to keep its tuning while toggling the switch must repeat all of them.
void AgcConfig::FromJsonValue(const Json::Value& value) {
  AgcConfig r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "gain", r.gain);
  ReadJson(value, "target", r.target);
  ReadJson(value, "mgG", r.manager_max_gain);
  *this = std::move(r);
}

// A separate record from AgcConfig. The numbered keys t1, t2, r1 and r2 map straight to members of
// the same name, so there is no renaming to track.
void AgcConfig2::FromJsonValue(const Json::Value& value) {
  AgcConfig2 r;
  ReadJson(value, "fix", r.fix);
  ReadJson(value, "cuv", r.cuv);
  ReadJson(value, "t1", r.t1);
  ReadJson(value, "t2", r.t2);
  ReadJson(value, "r1", r.r1);
  ReadJson(value, "r2", r.r2);
  ReadJson(value, "min", r.min);
  ReadJson(value, "thr", r.thr);
  *this = std::move(r);
}

// Values are stored as sent, with no limit on the gain. snrDb names its unit, decibels, while
// preGain names none; check its use before assuming the same scale.
void AudioPreGainConfig::FromJsonValue(const Json::Value& value) {
  AudioPreGainConfig r;
  ReadJson(value, "preGain", r.pre_gain);
  ReadJson(value, "readIf", r.read_if);
  ReadJson(value, "nnVad", r.nn_vad);
  ReadJson(value, "snrDb", r.snr_db);
  ReadJson(value, "vlt", r.vlt);
  *this = std::move(r);
}

// Each dump point has its own key, so turning on one, such as asdump, leaves the others at their
// defaults. Since absent keys reset, a later call without them also withdraws dumps requested
// earlier.
void AudioDumpConfig::FromJsonValue(const Json::Value& value) {
  AudioDumpConfig r;
  ReadJson(value, "asdump", r.audio_send_dump);
  ReadJson(value, "ardump", r.audio_recv_dump);
  // andebug and andump differ by one word but fill the debug and the dump field of neteq
  // separately; asking for one does not give the other.
  ReadJson(value, "andebug", r.audio_neteq_debug);
  ReadJson(value, "andump", r.audio_neteq_dump);
  ReadJson(value, "addump", r.audio_device_dump);
  ReadJson(value, "pgdump", r.audio_preg_dump);
  ReadJson(value, "vaddump", r.audio_nnvad_dump);
  *this = std::move(r);
}

// One switch in a record of its own, which lets the audio option change be withdrawn by sending an
// empty object.
void AudioLogicRefineConfig::FromJsonValue(const Json::Value& value) {
  AudioLogicRefineConfig r;
  ReadJson(value, "aOpRef", r.audio_options_refine);
  *this = std::move(r);
}

// This path switch and the fields of ArcRTCAlgoConfig are loaded from different objects, so
// changing one side has to be matched by hand on the other if they are meant to agree.
void OptArcrtcPathConfig::FromJsonValue(const Json::Value& value) {
  OptArcrtcPathConfig r;
  ReadJson(value, "optArcrtcPath", r.opt_arcrtc_path);
  *this = std::move(r);
}

void AudioCbLogRefConfig::FromJsonValue(const Json::Value& value) {
  AudioCbLogRefConfig r;
  ReadJson(value, "cblRef", r.cbl_ref);
  *this = std::move(r);
}

// The key "amp" fills amplitude and is stored even if "enable" is missing, so a payload can
// prepare the value before the switch is turned on.
void OpusConfig::FromJsonValue(const Json::Value& value) {
  OpusConfig r;
  ReadJson(value, "enable", r.is_enable);
  ReadJson(value, "amp", r.amplitude);
  *this = std::move(r);
}

// Loads a group of thresholds, each with its own fallback. Sending one tests new input against a
// mixture of that value and the defaults for the rest, so tune them as a set.
void VpConfig::FromJsonValue(const Json::Value& value) {
  VpConfig r;
  ReadJson(value, "win", r.win_thre);
  ReadJson(value, "resv", r.reserve_thre);
  ReadJson(value, "rat", r.ratio_thre);
  ReadJson(value, "egy", r.energy_thre);
  ReadJson(value, "sm", r.short_mean_thre);
  ReadJson(value, "slr", r.short_long_ratio_thre);
  *this = std::move(r);
}

// The switches are stored as sent, while the two muted-expand numbers must be above zero.
void NeteqConfigv2::FromJsonValue(const Json::Value& value) {
  NeteqConfigv2 r;
  ReadJson(value, "sfAttenuate", r.enable_smooth_fast_attenuation);
  ReadJson(value, "nFadeIn", r.enable_normal_fade_in);
  ReadJson(value, "umExpand", r.enable_update_muted_expand);
  ReadJson(value, "sfuOpt", r.sfu_empty_buffer_smooth_level_opt);
  // Zero does not mean "as often as possible" or "without limit" for the interval and the maximum:
  // it fails the test and the default stays. Use umExpand to control whether the feature is on.
  ReadJsonIf(value, "umExpandInterval", r.update_muted_expand_interval, Positive<int32_t>());
  ReadJsonIf(value, "umExpandMax", r.update_muted_expand_max, Positive<int32_t>());
  *this = std::move(r);
}

void AudiogroupConfig::FromJsonValue(const Json::Value& value) {
  AudiogroupConfig r;
  ReadJson(value, "enable", r.enable);
  *this = std::move(r);
}

// Dumping has its own switch here and does not depend on bfEnable. The device maker value is read
// in the same pass and falls back to its default when a payload changes just the switches.
void ExAudioProcessingConfig::FromJsonValue(const Json::Value& value) {
  ExAudioProcessingConfig r;
  ReadJson(value, "bfEnable", r.bf_enable);
  ReadJson(value, "dumpEnable", r.dump_enable);
  ReadJson(value, "deviceManu", r.device_manu);
  *this = std::move(r);
}

// The key "dump" belongs to this section alone; ExQrvEvstProcessingConfig spells its own as
// "dumpEnable", so one name does not serve both.
void ExQrvS3d0Config::FromJsonValue(const Json::Value& value) {
  ExQrvS3d0Config r;
  ReadJson(value, "dump", r.dump);
  *this = std::move(r);
}

void ExQrvEvstProcessingConfig::FromJsonValue(const Json::Value& value) {
  ExQrvEvstProcessingConfig r;
  ReadJson(value, "evtEnable", r.evt_enable);
  ReadJson(value, "dumpEnable", r.dump_enable);
  *this = std::move(r);
}

// Feature and crash fix are separate keys. Turning the feature on does not bring the fix with it,
// so a payload that wants both must say so.
void VelabeautyConfig::FromJsonValue(const Json::Value& value) {
  VelabeautyConfig r;
  ReadJson(value, "vela_beauty_enable_v1", r.vela_beauty_enable_v1);
  ReadJson(value, "fixcrash_66846260", r.fixcrash_66846260);
  *this = std::move(r);
}

void OptimpreprocessConfig::FromJsonValue(const Json::Value& value) {
  OptimpreprocessConfig r;
  ReadJson(value, "enable", r.enable);
  *this = std::move(r);
}

// Super resolution for video. Input limits, rate, time limits and queue sizes are loaded whether
// or not it is enabled, and nothing here relates the close limit to the degrade limit.
void VideoSR5Config::FromJsonValue(const Json::Value& value) {
  VideoSR5Config r;
  // The keys are generic, "enable", "width", "height" and "rate", while ScreenSrConfig prefixes
  // its own with "screen". Passing the wrong section's object would therefore leave most fields at
  // their defaults.
  ReadJson(value, "enable", r.enable_video_super_resolution);
  ReadJson(value, "width", r.max_input_width);
  ReadJson(value, "height", r.max_input_height);
  ReadJson(value, "rate", r.super_resolution_rate);
  ReadJson(value, "closeSRTime", r.close_sr_time_limit);
  ReadJson(value, "degradeSRTime", r.degrade_sr_time_limit);
  // listSize and taskNum are also the key texts in ScreenSrConfig, but each section keeps its own
  // numbers. Here listSize is the length of a list of costs, not a picture size.
  ReadJson(value, "listSize", r.cost_time_list_length);
  ReadJson(value, "taskNum", r.pending_task_max_num);
  *this = std::move(r);
}

// The screen counterpart of VideoSR5Config, with its own limits plus load detection. A call
// replaces the detection tuning along with the sizes, even when the payload only touches one of
// them.
void ScreenSrConfig::FromJsonValue(const Json::Value& value) {
  ScreenSrConfig r;
  ReadJson(value, "screen_enable", r.enable_screen_super_resolution);
  ReadJson(value, "screen_width", r.max_screen_input_width);
  ReadJson(value, "screen_height", r.max_screen_input_height);
  // A limit on the pixel count exists beside the width and height limits and is set on its own.
  // For scale, a 1920 by 1080 picture has 2073600 pixels.
  ReadJson(value, "screen_pixel", r.max_screen_pixel);
  ReadJson(value, "screen_sr_rate", r.screen_super_resolution_rate);
  ReadJson(value, "degradeScreenSRTime", r.degrade_screen_sr_time_limit);
  ReadJson(value, "screen_up_method", r.screen_upsample_method);
  ReadJson(value, "listSize", r.cost_time_list_length);
  ReadJson(value, "taskNum", r.pending_task_max_num);
  ReadJson(value, "maxScreenFrameQueue", r.max_screen_queue_frame_count);
  // A switch separate from degradeScreenSRTime, which holds a time limit; one does not set the
  // other.
  ReadJson(value, "degrade", r.degrade);
  ReadJson(value, "enable_debuglog", r.enable_debuglog);
  ReadJson(value, "debuglog_framecount", r.debuglog_framecount);
  ReadJson(value, "loaddet_enable", r.loaddet_enable);
  // loaddet_frameN and loaddet_frameN_long fill two different frame counts. The reads do not
  // compare them, so a payload has to keep the long one the longer.
  ReadJson(value, "loaddet_frameN", r.loaddet_frame_n);
  ReadJson(value, "loaddet_costM", r.loaddet_cost_m);
  ReadJson(value, "loaddet_frameN_long", r.loaddet_frame_n_long);
  // The normal and the abnormal alpha are separate, and loaddet_abnormal_thres is a third value.
  // Changing one of them alone combines it with the defaults of the other two.
  ReadJson(value, "loaddet_alpha", r.loaddet_alpha);
  ReadJson(value, "loaddet_alpha_abnormal", r.loaddet_alpha_abnormal);
  ReadJson(value, "loaddet_abnormal_thres", r.loaddet_abnormal_thres);
  ReadJson(value, "loaddet_highfps_ratio", r.loaddet_highfps_ratio);
  ReadJson(value, "loaddet_det_freq", r.loaddet_det_freq);
  ReadJson(value, "screen_macair", r.screen_macair);
  ReadJson(value, "switch_frame_screencast", r.switch_frame_screencast);
  *this = std::move(r);
}

void VideoOhosConfig::FromJsonValue(const Json::Value& value) {
  VideoOhosConfig r;
  ReadJson(value, "enable_native_crop_and_scale", r.enable_native_crop_and_scale);
  *this = std::move(r);
}

void P2pStatsConfig::FromJsonValue(const Json::Value& value) {
  P2pStatsConfig r;
  ReadJson(value, "addOption", r.add_option);
  *this = std::move(r);
}

// The ufrag option is stored even when recording is not enabled, since neither read depends on the
// other.
void P2pRecordConfig::FromJsonValue(const Json::Value& value) {
  P2pRecordConfig r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "enhanceUfrag", r.enhance_ufrag);
  *this = std::move(r);
}

// The fixes are opt-in by key and do not follow from "enable". An object with "enable" alone
// leaves lip sync, the SRTP fix and the rest at their defaults, whatever an earlier call set.
void OnePCConfigV1::FromJsonValue(const Json::Value& value) {
  OnePCConfigV1 r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "enableLipSync", r.enable_lip_sync);
  ReadJson(value, "needPersonalityAudioStream", r.need_personality_audio_stream);
  ReadJson(value, "fixDummy", r.fix_dummy);
  ReadJson(value, "fixSrtp", r.fix_srtp);
  ReadJson(value, "fixNetworkMeasurement", r.fix_network_measurement);
  ReadJson(value, "trackPubApi", r.track_pub_api);
  *this = std::move(r);
}

// RTCP-based delay and half of the RTT have one key each, and the NTP send time extension a third.
// All are stored side by side, without deciding here which source of delay is used.
void EndToEnd3Config::FromJsonValue(const Json::Value& value) {
  EndToEnd3Config r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "supportNTPS", r.support_ntp_send_time_extension);
  ReadJson(value, "enableRTCPDelay", r.enable_rtcp_based_delay);
  ReadJson(value, "enableRTCPHalfRtt", r.enable_rtcp_half_of_rtt);
  *this = std::move(r);
}

// The key enableAPDInRecorder stands for audio playout data, as its member shows. Each option is
// read whether or not the section is enabled.
void AudioSFUConfigV1::FromJsonValue(const Json::Value& value) {
  AudioSFUConfigV1 r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "fixSfuFailoverSsrc", r.fix_sfu_failover_ssrc);
  ReadJson(value, "enableAPDInRecorder", r.enable_audio_playout_data_in_recorder);
  ReadJson(value, "supportSimultaneousInterpretation", r.support_simultaneous_interpretation);
  *this = std::move(r);
}

// The keys and members are the same text except for one, so a search for a key normally finds the
// uses too. Fields for Windows and macOS are filled on every platform, and values such as counts,
// delays and modes are stored without bounds.
void ZanConfig::FromJsonValue(const Json::Value& value) {
  ZanConfig r;
  ReadJson(value, "captureMode", r.captureMode);
  ReadJson(value, "maxCaptureInterval", r.maxCaptureInterval);
  ReadJson(value, "maxCapRetryCnt", r.maxCapRetryCnt);
  ReadJson(value, "win10WdaMode", r.win10WdaMode);
  ReadJson(value, "win11WdaMode", r.win11WdaMode);
  ReadJson(value, "magExclCnt", r.magExclCnt);
  // A C++ name cannot start with a digit, so the member is first_timeout while the key keeps
  // "1stTimeout". It is the one place in this section where the two differ.
  ReadJson(value, "1stTimeout", r.first_timeout);
  ReadJson(value, "capturerType", r.capturerType);
  ReadJson(value, "win11Hdx", r.win11Hdx);
  ReadJson(value, "winMagCursor", r.winMagCursor);
  // ScreenShareConfig has a similar key, winForceWgcZanCap, for a field of its own. This reader
  // neither looks at it nor updates it.
  ReadJson(value, "winForceWgc", r.winForceWgc);
  ReadJson(value, "winHostSwitch", r.winHostSwitch);
  ReadJson(value, "winWgcCursor", r.winWgcCursor);
  ReadJson(value, "winPreldHost", r.winPreldHost);
  ReadJson(value, "winNoCompCheck", r.winNoCompCheck);
  ReadJson(value, "winModeSwitch", r.winModeSwitch);
  ReadJson(value, "macForceOnly", r.macForceOnly);
  ReadJson(value, "macCapDebug", r.macCapDebug);
  ReadJson(value, "kevPollType", r.kevPollType);
  ReadJson(value, "skipWindowUpdate", r.skipWindowUpdate);
  ReadJson(value, "winNoD2D", r.winNoD2D);
  ReadJson(value, "macCgdsFps", r.macCgdsFps);
  ReadJson(value, "restartDelay", r.restartDelay);
  ReadJson(value, "winGpuMon", r.winGpuMon);
  ReadJson(value, "magProcImg", r.magProcImg);
  ReadJson(value, "d3d11Check", r.d3d11Check);
  ReadJson(value, "wdaFallback", r.wdaFallback);
  ReadJson(value, "dxgiAdapter", r.dxgiAdapter);
  ReadJson(value, "winNoPresent", r.winNoPresent);
  ReadJson(value, "magFpsAdapter", r.magFpsAdapter);
  ReadJson(value, "magConfigFile", r.magConfigFile);
  ReadJson(value, "noMotionOpt", r.noMotionOpt);
  ReadJson(value, "dbgScreenFrame", r.dbgScreenFrame);
  ReadJson(value, "magThreadMode", r.magThreadMode);
  ReadJson(value, "macResampling", r.macResampling);
  ReadJson(value, "zanResampling", r.zanResampling);
  ReadJson(value, "winNoResampling", r.winNoResampling);
  ReadJson(value, "winUseNewGdiWindowCapturer", r.winUseNewGdiWindowCapturer);
  ReadJson(value, "winBlankCheck", r.winBlankCheck);
  ReadJson(value, "macEnableSingleWindowCapture", r.macEnableSingleWindowCapture);
  ReadJson(value, "macEdid_arm64", r.macEdid_arm64);
  ReadJson(value, "macEdid_x64", r.macEdid_x64);
  ReadJson(value, "winDxgiBlankCheck", r.winDxgiBlankCheck);
  ReadJson(value, "macSckEnableFailCount", r.macSckEnableFailCount);
  ReadJson(value, "enableBugfix0415", r.enableBugfix0415);
  ReadJson(value, "bugfix250616", r.bugfix250616);
  *this = std::move(r);
}

// D3D11, D3D9, Metal and GDI options are loaded together and without order of preference. Turning
// on a sharpening or box option for one back end does nothing for the same option on another.
void VideoRenderConfig::FromJsonValue(const Json::Value& value) {
  VideoRenderConfig r;
  ReadJson(value, "use_gdi", r.use_gdi);
  ReadJson(value, "enable_d3d11_v1", r.enable_d3d11_v1);
  ReadJson(value, "enable_d3d11_cubic", r.enable_d3d11_cubic);
  ReadJson(value, "enable_d3d11_usm", r.enable_d3d11_usm);
  ReadJson(value, "enable_d3d9_usm", r.enable_d3d9_usm);
  ReadJson(value, "d3d9_use_compiled_shader", r.d3d9_use_compiled_shader);
  ReadJson(value, "enable_metal_usm", r.enable_metal_usm);
  ReadJson(value, "d3d9_sampler_mode_opt", r.d3d9_sampler_mode_opt);
  ReadJson(value, "usm_performance_level", r.usm_performance_level);
  ReadJson(value, "cubic_performance_level", r.cubic_performance_level);
  ReadJson(value, "reuse_d3d11_renderer", r.reuse_d3d11_renderer);
  // The disable switches for particular environments are stored alongside the enable switches and
  // do not clear them, so both can be true; which prevails is up to the renderer.
  ReadJson(value, "win_disable_d3d_on_nubelo", r.win_disable_d3d_on_nubelo);
  ReadJson(value, "disable_d3d_on_vmware", r.disable_d3d_on_vmware);
  ReadJson(value, "enable_d3d11_box", r.enable_d3d11_box);
  ReadJson(value, "enable_d3d9_box", r.enable_d3d9_box);
  ReadJson(value, "share_d3d11_device", r.share_d3d11_device);
  ReadJson(value, "only_use_d3d11_feature_level", r.only_use_d3d11_feature_level);
  ReadJson(value, "enable_render_stats", r.enable_render_stats);
  ReadJson(value, "box_filter_threshold", r.box_filter_threshold);
  *this = std::move(r);
}

// The reset period is counted in days by its name and is stored even without enable_downgrade. The
// macOS fixes share the section and so are reset by a payload that only carries downgrade
// settings.
void VideoRenderOptConfig::FromJsonValue(const Json::Value& value) {
  VideoRenderOptConfig r;
  ReadJson(value, "enable_downgrade", r.enable_downgrade);
  ReadJson(value, "reset_downgrade_days", r.reset_downgrade_days);
  ReadJson(value, "fix_mac_window_resize", r.fix_mac_window_resize);
  ReadJson(value, "mac_use_display_device", r.mac_use_display_device);
  *this = std::move(r);
}

// Asynchronous rendering and asynchronous unsubscribing are chosen separately; enabling one leaves
// the other at its default.
void VideoRenderAPIConfig::FromJsonValue(const Json::Value& value) {
  VideoRenderAPIConfig r;
  ReadJson(value, "enableAsyncRenderApi", r.enableAsyncRenderApi);
  ReadJson(value, "enableAsyncUnsub", r.enableAsyncUnsub);
  *this = std::move(r);
}

// Concerns the width only. Aligned to 16, a width of 1366 would have to become 1360 or 1376, and
// this reader does not say which; it stores the switch alone.
void VideoAdapterConfig::FromJsonValue(const Json::Value& value) {
  VideoAdapterConfig r;
  ReadJson(value, "alignWidthToMultiplesOf16", r.alignWidthToMultiplesOf16);
  *this = std::move(r);
}

// Limits and switches for dumping video. maxRawDataFile and maxRawDataFileSize are two fields
// despite their similar names, and the encoder output has a size limit of its own.
void VideoDumpConfig::FromJsonValue(const Json::Value& value) {
  VideoDumpConfig r;
  ReadJson(value, "dumpType", r.dumpType);
  ReadJson(value, "maxRawDataFile", r.maxRawDataFile);
  // Only stores the wish to start automatically. Loading the section begins no dump by itself.
  ReadJson(value, "autoStart", r.autoStart);
  ReadJson(value, "dumpWithoutKeyFrame", r.dumpWithoutKeyFrame);
  ReadJson(value, "maxRawDataFileSize", r.maxRawDataFileSize);
  ReadJson(value, "maxEncoderDataFileSize", r.maxEncoderDataFileSize);
  ReadJson(value, "arcrtc_use", r.arcrtc_use);
  ReadJson(value, "allow_downsize_yuv", r.allow_downsize_yuv);
  *this = std::move(r);
}

// Encoder and decoder options and fixes in one record. Each fix is selected by its own key, so a
// payload that changes one value must repeat the fixes it wants to keep.
void VideoCodecConfig::FromJsonValue(const Json::Value& value) {
  VideoCodecConfig r;
  ReadJson(value, "reuseEncoder", r.reuseEncoder);
  ReadJson(value, "reportErrorCodes", r.reportErrorCodes);
  ReadJson(value, "checkCodecBlock", r.checkCodecBlock);
  ReadJson(value, "discardVideoFrame", r.discardVideoFrame);
  ReadJson(value, "initWhileEncoding", r.initWhileEncoding);
  ReadJson(value, "fixMFXInit", r.fixMFXInit);
  ReadJson(value, "vtbCheckFormatAcceptable", r.vtbCheckFormatAcceptable);
  ReadJson(value, "encoderAlignment", r.encoderAlignment);
  // A retry count and a retry resolution are read separately. Sending one leaves the other at its
  // default, so set both when changing the retry rule.
  ReadJson(value, "dynamicDecoderRetryCount", r.dynamicDecoderRetryCount);
  ReadJson(value, "dynamicDecoderRetryResolution", r.dynamicDecoderRetryResolution);
  ReadJson(value, "fixEncoderWrapperCrash", r.fixEncoderWrapperCrash);
  ReadJson(value, "fixMCCrash", r.fixMCCrash);
  ReadJson(value, "getMCProfiles", r.getMCProfiles);
  // The hardware QP limits are separate from maxQP and minQP of the camera and screen sections.
  // They are not compared here, so keep HWMinQP no greater than HWMaxQP.
  ReadJson(value, "HWMinQP", r.HWMinQP);
  ReadJson(value, "HWMaxQP", r.HWMaxQP);
  // Measured in seconds by its name, while RecorderConfig takes milliseconds: a two second
  // interval is 2 here and 2000 there.
  ReadJson(value, "keyFrameIntervalSec", r.keyFrameIntervalSec);
  ReadJson(value, "enableFramerateBitrateAdjust", r.enableFramerateBitrateAdjust);
  ReadJson(value, "fixVTBBadDataError", r.fixVTBBadDataError);
  ReadJson(value, "fixTextureAlignment", r.fixTextureAlignment);
  ReadJson(value, "enableDecodeMaxResCheckV2", r.enableDecodeMaxResCheckV2);
  ReadJson(value, "fixAlignDrawer", r.fixAlignDrawer);
  ReadJson(value, "fixAlignDrawerBlack", r.fixAlignDrawerBlack);
  ReadJson(value, "fixHWFallbackLeak", r.fixHWFallbackLeak);
  *this = std::move(r);
}

// The multiplier, deviation and offset are stored without bounds; the offset is in milliseconds by
// its name. nackBased does not gate the reads, so they take effect as data even when it is left
// out.
void FrameBufferConfig::FromJsonValue(const Json::Value& value) {
  FrameBufferConfig r;
  ReadJson(value, "nackBased", r.nackBased);
  ReadJson(value, "rttMult", r.rttMult);
  ReadJson(value, "stdDev", r.stdDev);
  ReadJson(value, "offsetMs", r.offsetMs);
  ReadJson(value, "calculateVpmDelay", r.calculateVpmDelay);
  ReadJson(value, "pendingCleanStash", r.pendingCleanStash);
  *this = std::move(r);
}

void SdpConfig::FromJsonValue(const Json::Value& value) {
  SdpConfig r;
  ReadJson(value, "videoCapsNegotiateSep", r.videoCapsNegotiateSep);
  ReadJson(value, "androidUseHwDecodeCaps", r.androidUseHwDecodeCaps);
  *this = std::move(r);
}

// Reads the publishing side only, as "pub" is the one key looked up; an empty object puts it back
// to its default.
void OnepcDefaultCodecConfig::FromJsonValue(const Json::Value& value) {
  OnepcDefaultCodecConfig r;
  ReadJson(value, "pub", r.pub);
  *this = std::move(r);
}

// The interval is loaded whether or not the fix for software encoding is set. Its name has no
// unit, so do not copy a number from keyFrameIntervalSec without checking how it is used.
void RtmpConfig::FromJsonValue(const Json::Value& value) {
  RtmpConfig r;
  ReadJson(value, "fix_bitrate_config", r.fix_bitrate_config);
  ReadJson(value, "fix_soft_encode_key_frame_interval", r.fix_soft_encode_key_frame_interval);
  ReadJson(value, "key_frame_interval", r.key_frame_interval);
  *this = std::move(r);
}

void RepubConfig::FromJsonValue(const Json::Value& value) {
  RepubConfig r;
  ReadJson(value, "camera", r.camera);
  *this = std::move(r);
}

void ServerBWEConfig::FromJsonValue(const Json::Value& value) {
  ServerBWEConfig r;
  ReadJson(value, "pcc", r.pcc);
  *this = std::move(r);
}

// SRTP covers media and SRTCP the control packets, and each has its own info key. The GCM choice
// is separate from both, so a call that only asks for more information also returns gcmCrypto to
// its default.
void SrtpConfig::FromJsonValue(const Json::Value& value) {
  SrtpConfig r;
  ReadJson(value, "srtpInfo", r.srtpInfo);
  ReadJson(value, "srtcpInfo", r.srtcpInfo);
  ReadJson(value, "gcmCrypto", r.gcmCrypto);
  *this = std::move(r);
}

// "logsize" and "1stSize" are two limits. The second maps to first_size, since a member name
// cannot begin with a digit, and is not derived from the first.
void LogFileConfig::FromJsonValue(const Json::Value& value) {
  LogFileConfig r;
  ReadJson(value, "logsize", r.logsize);
  ReadJson(value, "1stSize", r.first_size);
  *this = std::move(r);
}

// Unlike the other ArcRTC readers, this one writes into the live section. A value set by an
// earlier call or directly by other code survives until its key is sent again, so it can only be
// undone with an explicit value, not by leaving the key out.
void ArcRTCAudioConfig::FromJsonValue(const Json::Value& value) {
  ArcRTCAudioConfig& r = *this;  // merges: missing keys keep their values
  ReadJson(value, "audioSessionMixWithOthers", r.audioSessionMixWithOthers);
  ReadJson(value, "audioDeviceManagerAndroid", r.audioDeviceManagerAndroid);
  ReadJson(value, "enableGeneralAudioOpt", r.enableGeneralAudioOpt);
  ReadJson(value, "enableAudioCodecSetting", r.enableAudioCodecSetting);
  ReadJson(value, "audioSessionSupportRestriction", r.audioSessionSupportRestriction);
  ReadJson(value, "enableAudioRouteOpt", r.enableAudioRouteOpt);
  ReadJson(value, "enableResetAudioSession", r.enableResetAudioSession);
}

// Starts afresh each time, in contrast to the audio reader above. {"enableSignalMirror": true}
// keeps that one setting and returns the renderer and frame options to their defaults.
void ArcRTCVideoConfig::FromJsonValue(const Json::Value& value) {
  ArcRTCVideoConfig r;
  ReadJson(value, "enableArcRTCRenderer", r.enableArcRTCRenderer);
  ReadJson(value, "enableFirstPacketObserver", r.enableFirstPacketObserver);
  ReadJson(value, "isArcrtcVideo", r.isArcrtcVideo);
  ReadJson(value, "enableNewFrameAdapt", r.enableNewFrameAdapt);
  ReadJson(value, "enableSignalMirror", r.enableSignalMirror);
  *this = std::move(r);
}

// Fills three independent fields whose keys and members match exactly, and returns to its default
// each one that the object leaves out.
void ArcRTCAlgoConfig::FromJsonValue(const Json::Value& value) {
  ArcRTCAlgoConfig r;
  ReadJson(value, "aRtcPath", r.aRtcPath);
  ReadJson(value, "aRtcLp", r.aRtcLp);
  ReadJson(value, "aRtcMp", r.aRtcMp);
  *this = std::move(r);
}

void ArcRTCFailoverConfig::FromJsonValue(const Json::Value& value) {
  ArcRTCFailoverConfig r;
  ReadJson(value, "resub", r.resub);
  *this = std::move(r);
}

void ArcRTCSdkConfig::FromJsonValue(const Json::Value& value) {
  ArcRTCSdkConfig r;
  ReadJson(value, "enableMediaExtension", r.enableMediaExtension);
  ReadJson(value, "enableAudioRSApi", r.enableAudioRSApi);
  ReadJson(value, "enableScreenCapObs", r.enableScreenCapObs);
  *this = std::move(r);
}

// The key, its version and the URL belong together but fall back separately. An update that sends
// only a new keyVersion resets privateKey and url to their defaults, so all three must arrive in
// the same object.
void TurnSelectConfig::FromJsonValue(const Json::Value& value) {
  TurnSelectConfig r;
  ReadJson(value, "privateKey", r.privateKey);
  ReadJson(value, "keyVersion", r.keyVersion);
  ReadJson(value, "url", r.url);
  *this = std::move(r);
}

// Three frame rate limits, cursorFps, reportFps and lwpMaxFps, are stored without bounds and
// without "enable" being set. A payload that adjusts one must repeat the others and the switches
// to keep them.
void RmccConfig::FromJsonValue(const Json::Value& value) {
  RmccConfig r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "useAvf", r.useAvf);
  ReadJson(value, "cursorFps", r.cursorFps);
  ReadJson(value, "reportFps", r.reportFps);
  ReadJson(value, "adminElevate", r.adminElevate);
  ReadJson(value, "scanCode", r.scanCode);
  ReadJson(value, "dragEvent", r.dragEvent);
  ReadJson(value, "scaleMacIcon", r.scaleMacIcon);
  ReadJson(value, "dsChannel", r.dsChannel);
  ReadJson(value, "lwpMaxFps", r.lwpMaxFps);
  *this = std::move(r);
}

// Speech activity settings use two units: the inactive event is in seconds, the active event in
// frames. The same number therefore means very different lengths, and the length of a frame is not
// defined here.
void SimultaneousInterpretationConfig::FromJsonValue(const Json::Value& value) {
  SimultaneousInterpretationConfig r;
  ReadJson(value, "defaultLimitGain", r.defaultLimitGain);
  ReadJson(value, "vadInactiveEventSec", r.vadInactiveEventSec);
  ReadJson(value, "vadActiveEventFrame", r.vadActiveEventFrame);
  ReadJson(value, "enVadDetailStats", r.enVadDetailStats);
  ReadJson(value, "enAfRamp", r.enAfRamp);
  ReadJson(value, "fixVELock", r.fixVELock);
  ReadJson(value, "fixVadAD", r.fixVadAD);
  // The numbered fixes are separate from fixVELock and fixVadAD, and none is implied by another.
  // Leaving a number out of a later payload withdraws that fix.
  ReadJson(value, "fix60409659", r.fix60409659);
  ReadJson(value, "fix61363094", r.fix61363094);
  *this = std::move(r);
}

}  // namespace vela::media
