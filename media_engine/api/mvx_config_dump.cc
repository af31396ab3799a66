// MvxConfig::ToString: the configuration dump written into the log.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_internal.h"

namespace vela::media {

namespace {

// Removes one trailing comma, then appends |closing|.
void Close(std::string& text, const char* closing) {
  // Entries are written with a comma after them, so the last one leaves a comma to drop:
  // {"type":1, closed with "}," becomes {"type":1},. An empty body ends in "{" or "[", so nothing
  // is removed and the result is {}, or [],.
  if (!text.empty() && text.back() == ',') text.pop_back();
  text += closing;
}

// Builds the dump by appending to a single string. Its methods leave a trailing comma after what
// they write, so callers can add entries in sequence without knowing which is last; Close settles
// the comma when the surrounding object or list ends.
class DumpBuilder {
 public:
  // Gives direct write access for lists and nested objects that the named methods do not cover.
  // Code that writes here has to keep the trailing comma rule itself.
  std::string& text() { return text_; }

  // Takes int64_t so that narrower integers widen without loss, and PRId64 matches that type on
  // each platform. The longest value has 20 characters including the sign, so 32 bytes are enough.
  void Int(const char* name, int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%" PRId64, value);
    Pair(name, buffer);
  }
  // Flags appear as 1 or 0, not as true or false, so a search in the log has to look for
  // "enable":1.
  void Bool(const char* name, bool value) { Pair(name, value ? "1" : "0"); }
  // "%f" prints six decimals: 0.5 becomes 0.500000, and a value such as 0.0000001 shows as
  // 0.000000.
  void Double(const char* name, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%f", value);
    Pair(name, buffer);
  }
  // Adds the quotes here because Pair writes its value as given, which is what leaves numbers
  // unquoted.
  void Text(const char* name, const std::string& value) { Pair(name, "\"" + value + "\""); }

  // "name":{ <body> },
  template <class Body>
  void Member(const char* name, Body&& body) {
    // The body runs at once, between the opening and closing brace, and must append to this same
    // builder. It may call Member again to nest objects.
    text_ += "\"";
    text_ += name;
    text_ += "\":{";
    body();
    Close(text_, "},");
  }
  // Takes the text between the braces, not a complete object, since Member supplies both braces.
  // The body may end with a comma or be empty; Close handles both.
  void Writer(const char* name, const std::string& body) {
    Member(name, [&] { text_ += body; });
  }

 private:
  void Pair(const char* name, const std::string& value) {
    text_ += "\"";
    text_ += name;
    text_ += "\":";
    text_ += value;
    text_ += ",";
  }

  std::string text_;
};

}  // namespace

// Dumps the sections in a fixed order, masks the finished text and appends the time taken. The
// mutex is recursive, so a thread that already holds it can call this. Because of the suffix after
// the last brace, the result as a whole is not a JSON document.
std::string MvxConfig::ToString() const {
  // Taken before the lock, so the reported cost includes any wait for another thread that holds
  // the mutex.
  const auto start = std::chrono::steady_clock::now();
  // Held until the function returns, so building and masking both run under it, and other users of
  // config_mutex_ wait for that long.
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  DumpBuilder b;
  std::string& t = b.text();
  // Reserves room up front to avoid repeated regrowth; this is not a limit on the size. Since t
  // refers to the builder's own string, appends through t and through b land in call order.
  t.reserve(32 * 1024);
  t = "{";
  // Sections listed field by field, like this one, show a new field only once it is added here.
  // Sections passed to Writer show whatever their own ToString returns.
  b.Member("aec_config_", [&] { b.Int("type", aec_config_.type); });
  b.Writer("audio_device_config_", audio_device_config_.ToString());
  b.Member("ns_config_", [&] { b.Int("enhanced_type", ns_config_.enhanced_type); });
  b.Member("howling_config_", [&] { b.Bool("is_enable", howling_config_.is_enable); });
  b.Writer("h264_config_", h264_config_.ToString());
  b.Member("h264_ext_config_", [&] { b.Bool("enable_bgd", h264_ext_config_.enable_bgd); });
  b.Writer("av1_config_", av1_config_.ToString());
  b.Writer("av1_debug_config_", av1_debug_config_.ToString());
  b.Member("openh264_debug_config_", [&] {
    b.Bool("is_enable", openh264_debug_config_.is_enable);
    b.Int("log_level", openh264_debug_config_.log_level);
  });
  b.Writer("screen_share_config_", screen_share_config_.ToString());
  b.Writer("screen_share_trial_config_", screen_share_trial_config_.ToString());
  b.Writer("auto_flowed_screen_config_", auto_flowed_screen_config_.ToString());
  b.Writer("camera_video_config_", camera_video_config_.ToString());
  b.Member("video_fec_config_", [&] {
    b.Int("method", video_fec_config_.method);
    b.Bool("encodeFec", video_fec_config_.encodeFec);
    b.Bool("protectAll", video_fec_config_.protectAll);
  });
  b.Writer("video_fec_config_v2_", video_fec_config_v2_.ToString());
  b.Member("video_simulcast_experiment_config_", [&] {
    const auto& c = video_simulcast_experiment_config_;
    b.Bool("merge_layer_when_resolution_close", c.merge_layer_when_resolution_close);
    b.Bool("report_simulcast_encoder_stats", c.report_simulcast_encoder_stats);
  });
  b.Member("cpu_overuse_config_", [&] {
    const auto& c = cpu_overuse_config_;
    b.Double("min_encoder_queue_drop_ratio", c.min_encoder_queue_drop_ratio);
    b.Double("max_encoder_queue_drop_ratio", c.max_encoder_queue_drop_ratio);
    b.Int("low_encode_usage_threshold_percent", c.low_encode_usage_threshold_percent);
  });
  b.Member("video_capturer_config_", [&] {
    const auto& c = video_capturer_config_;
    b.Bool("use_frame_queue", c.use_frame_queue);
    b.Int("capture_interval", c.capture_interval);
    b.Bool("use_wrapper", c.use_wrapper);
    b.Bool("frame_dropper_log", c.frame_dropper_log);
  });
  b.Writer("bwe_config_", bwe_config_.ToString());
  b.Writer("bwe_trial_config_", bwe_trial_config_.ToString());
  b.Member("bwe_config_p2_", [&] {
    b.Bool("correlation_based_loss_track", bwe_config_p2_.correlation_based_loss_track);
    b.Int("delay_based_max_increase_bps", bwe_config_p2_.delay_based_max_increase_bps);
  });
  b.Writer("video_media_codec_config_", video_media_codec_config_.ToString());
  b.Writer("audio_transport_config_", audio_transport_config_.ToString());
  b.Writer("stats_config_", stats_config_.ToString());
  b.Writer("stats_trial_config_", stats_trial_config_.ToString());
  b.Member("stats_opt_config_", [&] { b.Bool("opt_stats_lock", stats_opt_config_.opt_stats_lock); });
  b.Writer("connection_trial_config_", connection_trial_config_.ToString());
  b.Writer("connection_config_", connection_config_.ToString());
  b.Writer("user_ice_config_", user_ice_config_.ToString());
  b.Writer("gray_config_", gray_config_.ToString());
  b.Writer("client_audio_config_", client_audio_config_.ToString());
  b.Writer("recorder_config_", recorder_config_.ToString());
  b.Writer("proxy_config_", proxy_config_.ToString());
  b.Member("mac_audio_config_", [&] { b.Bool("enable_audio_unit", mac_audio_config_.enable_audio_unit); });
  b.Writer("audio_ios_config_", audio_ios_config_.ToString());
  b.Member("audio_ohos_config_", [&] {
    // The key and opening brace are written by hand, so each must be paired with a Close before
    // the next key starts. That call also drops a comma left by the nested ToString.
    t += "\"record\":{" + audio_ohos_config_.record.ToString();
    Close(t, "},");
    t += "\"playout\":{" + audio_ohos_config_.playout.ToString();
    Close(t, "},");
  });
  b.Member("audio_ohos_bugfix_config_", [&] {
    b.Bool("enable_interrupt_bugfix", audio_ohos_bugfix_config_.enable_interrupt_bugfix);
  });
  b.Member("agc_config_", [&] {
    b.Bool("enable", agc_config_.enable);
    b.Int("gain", agc_config_.gain);
    b.Int("target", agc_config_.target);
    b.Int("manager_max_gain", agc_config_.manager_max_gain);
  });
  b.Writer("audio_dump_config_", audio_dump_config_.ToString());
  b.Member("audio_logic_refine_config_", [&] {
    b.Bool("audio_options_refine", audio_logic_refine_config_.audio_options_refine);
  });
  b.Writer("vela_mos_config_", vela_mos_config_.ToString());
  b.Writer("vela_mos_config_v2_", vela_mos_config_v2_.ToString());
  b.Member("audio_speaker_capture_config_", [&] {
    const auto& c = audio_speaker_capture_config_;
    b.Bool("extra_channels_num_disable", c.extra_channels_num_disable);
    b.Bool("dt_transparent", c.dt_transparent);
    b.Int("capture_delay_ms", c.capture_delay_ms);
    b.Int("allowed_excess_render_blocks", c.allowed_excess_render_blocks);
  });
  b.Member("opus_config_", [&] {
    b.Bool("is_enable", opus_config_.is_enable);
    b.Int("amplitude", opus_config_.amplitude);
  });
  b.Writer("voice_presence_config_", voice_presence_config_.ToString());
  b.Writer("network_quality_monitor_config_", network_quality_monitor_config_.ToString());
  b.Writer("network_quality_monitor_trial_config_", network_quality_monitor_trial_config_.ToString());
  b.Writer("roi_config_", roi_config_.ToString());
  b.Writer("video_sr_config_", video_sr_config_.ToString());
  b.Writer("screen_sr_config_", screen_sr_config_.ToString());
  b.Member("runtime_fallback_config_", [&] {
    // The flags are atomics loaded one after another, so the three values are not a single
    // snapshot if one changes in between.
    b.Bool("b_frame_off", runtime_fallback_config_.b_frame_off.load());
    b.Bool("h265_encoding_off", runtime_fallback_config_.h265_encoding_off.load());
    b.Bool("high_profile_off", runtime_fallback_config_.high_profile_off.load());
  });
  b.Writer("p2p_config_", p2p_config_.ToString());
  b.Writer("p2p_signaling_config_", p2p_signaling_config_.ToString());
  b.Member("p2p_callee_config_", [&] {
    // Each peer becomes its own object in the list, and the closing call drops the comma after the
    // last one. Two peers give [{...},{...}], and no peers give "peers":[],.
    t += "\"peers\":[";
    for (const auto& peer : p2p_callee_config_.peers) {
      t += "{" + peer.ToString();
      Close(t, "},");
    }
    Close(t, "],");
  });
  b.Writer("audio_preload_config_", audio_preload_config_.ToString());
  b.Writer("kSdkConfig", kSdkConfig.ToString());
  b.Writer("kSdkTrialConfig", kSdkTrialConfig.ToString());
  b.Writer("kSignalConfig", kSignalConfig.ToString());
  b.Writer("kSignalTrialConfig", kSignalTrialConfig.ToString());
  b.Member("kSignalBigConferenceOptimizeConfig", [&] {
    const auto& c = kSignalBigConferenceOptimizeConfig;
    b.Bool("optimize_signal_for_big_conference", c.optimize_signal_for_big_conference);
    b.Bool("optimize_msid_for_big_conference", c.optimize_msid_for_big_conference);
  });
  b.Member("kPublishConfig", [&] {
    // After the screencast part the text ends in "},". Member then drops that comma and adds its
    // own "},", so the section ends in "}},".
    t += "\"camera\":{" + kPublishConfig.camera.ToString();
    Close(t, "},");
    t += "\"screencast\":{" + kPublishConfig.screencast.ToString();
    Close(t, "},");
  });
  b.Member("kSubscribeConfig", [&] {
    b.Bool("enable_simulcast", kSubscribeConfig.enable_simulcast);
    b.Bool("enable_bframe", kSubscribeConfig.enable_bframe);
  });
  b.Member("kBaseConfig", [&] {
    b.Bool("enable_kqueue", kBaseConfig.enable_kqueue);
    b.Int("thread_wait_fail_sleep_ms", kBaseConfig.thread_wait_fail_sleep_ms);
  });
  b.Writer("signal_transport_pool_config_", signal_transport_pool_config_.ToString());
  b.Member("network_diag_config_", [&] { b.Bool("nd_enable", network_diag_config_.nd_enable); });
  b.Writer("neteq_config_", neteq_config_.ToString());
  b.Member("capture_output_used_config_", [&] { b.Bool("enable", capture_output_used_config_.enable); });
  b.Writer("kLogConfig", kLogConfig.ToString());
  b.Member("gpu_encoder_info_config_", [&] {
    b.Bool("enable", gpu_encoder_info_config_.enable);
    t += "\"driver_version_blacklist\":[";
    for (const auto& version : gpu_encoder_info_config_.driver_version_blacklist) {
      // List elements have no key, so Text does not fit and the quotes and comma are written
      // directly. Entries "a" and "b" give ["a","b"],.
      t += "\"" + version + "\",";
    }
    Close(t, "],");
  });
  b.Member("win_array_config_", [&] {
    b.Bool("enabel_win_mic_array_select", win_array_config_.enabel_win_mic_array_select);
  });
  b.Member("android_rooms_config_", [&] { b.Bool("is_rooms", android_rooms_config_.is_rooms); });
  b.Member("bluetooth_config_", [&] {
    b.Bool("enable", bluetooth_config_.enable);
    t += "\"audio_configs\":[";
    // Mixes t and b freely because both write to the same string. An entry with name "x", rate
    // 16000 and one channel becomes {"name":"x","sample_rate":16000,"channel_num":1},.
    for (const auto& entry : bluetooth_config_.audio_configs) {
      t += "{";
      b.Text("name", entry.name);
      b.Int("sample_rate", entry.sample_rate);
      b.Int("channel_num", entry.channel_num);
      Close(t, "},");
    }
    Close(t, "],");
  });
  b.Member("end_to_end_delay_config_", [&] {
    const auto& c = end_to_end_delay_config_;
    b.Bool("enable", c.enable);
    b.Bool("support_ntp_send_time_extension", c.support_ntp_send_time_extension);
    b.Bool("enable_rtcp_based_delay", c.enable_rtcp_based_delay);
    b.Bool("enable_rtcp_half_of_rtt", c.enable_rtcp_half_of_rtt);
  });
  b.Writer("projection_config_", projection_config_.ToString());
  b.Writer("simulcast_config_", simulcast_config_.ToString());
  b.Member("audio_sfu_config_", [&] {
    const auto& c = audio_sfu_config_;
    b.Bool("enable", c.enable);
    b.Bool("fix_sfu_failover_ssrc", c.fix_sfu_failover_ssrc);
    b.Bool("enable_audio_playout_data_in_recorder", c.enable_audio_playout_data_in_recorder);
    b.Bool("support_simultaneous_interpretation", c.support_simultaneous_interpretation);
  });
  b.Writer("device_performance_config_", device_performance_config_.ToString());
  b.Writer("link_client_config_", link_client_config_.ToString());
  b.Writer("video_interpolation_config_", video_interpolation_config_.ToString());
  b.Writer("video_enhance_config_", video_enhance_config_.ToString());
  b.Writer("bbr_config_", bbr_config_.ToString());
  // Drops the comma after the last section and ends the outermost object without a new one. A
  // section added later must go above this line.
  Close(t, "}");
  // Credentials never reach the log, whatever a writer printed.
  std::string text = MaskSecrets(t);
  // Measured after masking, so that work is part of the cost. The cast cuts off fractions: 1.9 ms
  // is reported as 1, and anything under a millisecond as 0.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  char cost[64];
  // The tick type behind count() varies between platforms, so the cast to long makes it match
  // "%ld".
  std::snprintf(cost, sizeof(cost), "(read cost %ld ms)", static_cast<long>(elapsed));
  // The suffix directly follows the closing brace, as in {...}(read cost 3 ms), so a reader that
  // wants to parse the dump must cut it off first.
  return text + cost;
}

}  // namespace vela::media
