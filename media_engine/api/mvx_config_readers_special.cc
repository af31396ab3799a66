// Section readers with rules of their own: nested objects, lists, version
// gates, clamps, coupled fields and the records read in place.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_internal.h"
#include "media_engine/api/mvx_config_json.h"
#include "rtc_base/logging.h"

namespace vela::media {

namespace {

// Integer percent |lo|..100 stored as a fraction; anything else keeps the default.
void ReadPercent(const Json::Value& value, const char* key, int32_t lo, double& dst) {
  // The range test runs on the integer before the division, so the stored fraction stays between
  // lo/100 and 1.0. With lo = 30, a value of 45 stores 0.45, while 29 and 101 leave dst as the
  // caller had it.
  int32_t percent = 0;
  if (ReadJson(value, key, percent) && percent >= lo && percent <= 100) dst = percent / 100.0;
}

// Exact match against a short list, searched from front to back. Nothing is rounded to the nearest
// entry: with the sample-rate lists used below, 22050 is refused, not moved to 24000.
bool IsOneOf(int32_t v, std::initializer_list<int32_t> accepted) {
  return std::find(accepted.begin(), accepted.end(), v) != accepted.end();
}

// Unsigned comparison against 0..|hi|: negative values are refused.
bool InZeroTo(int32_t v, uint32_t hi) { return static_cast<uint32_t>(v) <= hi; }

// Returns a copy of the member. The result of the lookup is ignored because a key that is not
// found leaves a null Json::Value, which callers treat as a list without elements.
Json::Value Member(const Json::Value& object, const char* key) {
  Json::Value member;
  GetJsonMember(object, key, &member);
  return member;
}

// The isObject() test has to come first, since JsonCpp's isMember() may be asked only of an
// object. A key that is present with a null value still counts as present, so readers that choose
// a section by Has() choose it even when it is empty.
bool Has(const Json::Value& object, const char* key) {
  return object.isObject() && object.isMember(key);
}

}  // namespace

// ---------------------------------------------------------------------------
// Simulcast

void SimulcastConfig::FromJsonValue(const MvxConfig& config, const Json::Value& value) {
  // Everything is read into a fresh object that replaces *this at the end, so a key absent from
  // this update goes back to its default and does not keep the value of an earlier update. The
  // config argument serves just as an address that prefixes the log lines.
  SimulcastConfig r;
  // One reader serves both the camera and the screen list. The label ends with an open bracket
  // that the log statement closes after the index, giving text such as "camera [0], width: ...".
  const auto read_layers = [&](const char* key, const char* label, std::vector<SimulcastLayer>* out) {
    const Json::Value layers = Member(value, key);
    // A missing or non-array list leaves the table empty and does not stop the remaining fields
    // from being read.
    if (!layers.isArray()) return;
    // Each element yields one layer, in the order received. An element without a usable width or
    // height is still pushed, with area 0, and later sorts ahead of layers with a positive area.
    // The logged index is the position in the received list, not the position after sorting.
    for (Json::ArrayIndex i = 0; i < layers.size(); ++i) {
      const Json::Value& element = layers[i];
      SimulcastLayer layer;
      // A value that does not convert leaves the field as it was (zero).
      ReadJson(element, "width", layer.width);
      ReadJson(element, "height", layer.height);
      ReadJson(element, "maxBitrateKbps", layer.max_bitrate_kpbs);
      ReadJson(element, "minBitrateKbps", layer.min_bitrate_kpbs);
      ReadJson(element, "maxFramerate", layer.max_framerate);
      ReadJson(element, "tlayerNum", layer.num_temporal_layers);
      ReadJson(element, "activeDefault", layer.start_at_beginning);
      ReadJson(element, "enable", layer.enable);
      out->push_back(layer);
      RTC_LOG(LS_INFO) << &config << ": " << label << i << "], width: " << layer.width
                       << ", height: " << layer.height << ", max bps:" << layer.max_bitrate_kpbs
                       << ", min bps: " << layer.min_bitrate_kpbs
                       << ", max fps: " << layer.max_framerate
                       << ", temporal layers: " << layer.num_temporal_layers
                       << ", active default: " << (layer.start_at_beginning ? 1 : 0)
                       << ", enable: " << (layer.enable ? 1 : 0);
    }
  };
  read_layers("camera", "SimulcastConfig camera [", &r.camera_bitrate_table);
  read_layers("screen", "SimulcastConfig screen [", &r.screen_bitrate_table);

  ReadJson(value, "hybridEncodeType", r.hybrid_encode_type);
  ReadJson(value, "qos", r.qos_version);
  ReadJson(value, "adaptQpOffset", r.adapt_qp_offset);
  ReadJson(value, "adaptUsageThres", r.adapt_usage_threshold);
  ReadJson(value, "lowestVersion", r.lowest_valid_version);
  ReadJson(value, "packetBufferCheckKeyframe", r.packet_buffer_check_keyframe);
  ReadJson(value, "failoverDrift", r.failover_base_drift);
  ReadJson(value, "useCHP", r.use_chp);
  ReadJson(value, "resetReferenceGap", r.reset_reference_gap);
  ReadJson(value, "resetReferenceTl0Gap", r.reset_reference_tl0_gap);
  ReadJson(value, "enableExtBRC", r.enable_ExtBRC);
  ReadJson(value, "checkKeyframeOrder", r.check_keyframe_order);
  ReadJson(value, "checkCodec", r.packet_buffer_check_codec_change);

  // Version gate: the server names the lowest local version that may use the tables. An equal
  // version passes and a higher demand empties both tables, while the scalar fields read above are
  // kept. It has to run before the active lists are built, so that a closed configuration leaves
  // those empty too.
  if (r.lowest_valid_version > kLocalSimulcastVersion) {
    RTC_LOG(LS_INFO) << &config << ": "
                     << "SimulcastConfig: closing simulcast config. localVersion: "
                     << kLocalSimulcastVersion;
    r.camera_bitrate_table.clear();
    r.screen_bitrate_table.clear();
  }
  // Ascending area, widened so large layers do not overflow; stable for equal areas.
  const auto by_area = [](const SimulcastLayer& a, const SimulcastLayer& b) {
    // Widening the left operand is enough, because the other is then promoted before the
    // multiplication. A 46341 x 46341 layer has area 2147488281, which does not fit in 32 bits.
    // Layers of 1280x720 and 720x1280 both have area 921600 and so keep their received order.
    return int64_t{a.width} * a.height < int64_t{b.width} * b.height;
  };
  // Sorting comes before the enabled layers are picked out, so the active lists inherit the
  // ascending order without a sort of their own.
  std::stable_sort(r.camera_bitrate_table.begin(), r.camera_bitrate_table.end(), by_area);
  std::stable_sort(r.screen_bitrate_table.begin(), r.screen_bitrate_table.end(), by_area);
  // The active lists hold copies of the enabled layers. Code that later changes a layer in the
  // table must rebuild them, as nothing links the two.
  for (const auto& layer : r.camera_bitrate_table) {
    if (layer.enable) r.camera_active_layers.push_back(layer);
  }
  for (const auto& layer : r.screen_bitrate_table) {
    if (layer.enable) r.screen_active_layers.push_back(layer);
  }
  *this = std::move(r);
}

// Unlike SimulcastConfig, a failed version gate here resets individual fields to a plain
// single-layer setup and leaves the others as read. The result is built in a fresh object, so
// absent keys fall back to the defaults.
void GeneralSimulcastConfig::FromJsonValue(const Json::Value& value) {
  GeneralSimulcastConfig r;
  ReadJson(value, "simLayerNum", r.simLayerNum);
  ReadJson(value, "tLayerNum", r.tLayerNum);
  ReadJson(value, "tLayerNumScreen", r.tLayerNumScreen);
  ReadJson(value, "lowestVersion", r.lowestVersion);
  ReadJson(value, "allowNonRequest", r.allowNonRequest);
  ReadJson(value, "ignoreNonUnsub", r.ignoreNonUnsub);
  ReadJson(value, "screenRatio", r.screenRatio);
  ReadJson(value, "lowestProfile", r.lowestProfile);
  ReadJson(value, "lowestProfileKbps", r.lowestProfileKbps);
  // The unsigned cast folds both range checks into one: -1 becomes 4294967295 and fails together
  // with 2 and above. Just 0 and 1 survive, and anything else becomes 0, which need not be the
  // same as keeping a default.
  if (static_cast<uint32_t>(r.lowestProfile) >= 2) r.lowestProfile = 0;
  // The gate acts when the local version is too old and at least one setting goes beyond the
  // baseline. For example tLayerNum 3 is brought back to 1, and simLayerNum 2 to 0. If all four
  // are at or below the baseline there is nothing to close, so nothing is changed or logged. A
  // tLayerNum of 0 does not trigger the gate by itself.
  if (r.lowestVersion > kLocalSimulcastVersion &&
      (r.tLayerNum > 1 || r.simLayerNum > 0 || r.tLayerNumScreen > 1 || r.allowNonRequest)) {
    RTC_LOG(LS_INFO) << "GeneralSimulcastConfig: closing simulcast config. localVersion: "
                     << kLocalSimulcastVersion;
    // These are exactly the four settings tested in the condition. A new simulcast setting that
    // must obey the gate has to be added both to the test and to this reset. The ratio, profile
    // and ignoreNonUnsub values stay as read.
    r.allowNonRequest = false;
    r.tLayerNumScreen = 1;
    r.simLayerNum = 0;
    r.tLayerNum = 1;
  }
  *this = r;
}

// ---------------------------------------------------------------------------
// Audio device

void AudioDeviceFormat::FromJsonValue(const Json::Value& value) {
  // Accepted values go straight into the members, and a missing or refused one leaves its member
  // alone. AudioDeviceConfig still gets defaults for these, because it calls this on the record
  // and playout parts of a newly built object.
  int32_t v = 0;
  if (ReadJson(value, "sampleRate", v) && IsOneOf(v, {8000, 16000, 24000, 32000, 44100, 48000})) {
    sample_rate = v;
  }
  // The scratch variable may still hold the sample rate at this point. That does no harm, since
  // the && stops at a failed read and the old number is never tested or stored.
  if (ReadJson(value, "channels", v) && (v == 1 || v == 2)) channels = v;
  // The comparison is unsigned, so 0 and 255 are accepted while -1 and 256 are both refused. A
  // refused volume is dropped, not clamped to the nearest end.
  if (ReadJson(value, "volume", v) && InZeroTo(v, 255)) volume = v;
}

// Appends to the list without clearing it, so the caller must pass an empty one if it wants just
// this update's options. Each element adds one option even if all of its fields were refused,
// which keeps positions in step with the elements delivered by JsonArrayToValues.
void AudioRecordOption::FromJsonValue(const Json::Value& value, std::vector<AudioRecordOption>* out) {
  std::vector<Json::Value> elements;
  JsonArrayToValues(value, &elements);
  for (const auto& element : elements) {
    AudioRecordOption option;
    int32_t v = 0;
    ReadJson(element, "force", option.force);
    ReadJson(element, "hardwareAec", option.hardware_aec);
    ReadJson(element, "audioApi", option.audio_api);
    if (ReadJson(element, "audioSource", v) && InZeroTo(v, 10)) option.audio_source = v;
    if (ReadJson(element, "audioMode", v) && InZeroTo(v, 10)) option.audio_mode = v;
    // This list has no 24000, although AudioDeviceFormat accepts that rate. An element asking for
    // it keeps the option's default sample rate.
    if (ReadJson(element, "audioSampleRate", v) && IsOneOf(v, {8000, 16000, 32000, 44100, 48000})) {
      option.sample_rate = v;
    }
    out->push_back(option);
  }
}

// The config object is needed here for more than logging: its ParseAudioDeviceAdaptConfig consults
// feature switches while filling the adapt records. Those records and the option list start out
// fresh in r, so values from an earlier update do not leak into this one.
void AudioDeviceConfig::FromJsonValue(const MvxConfig& config, const Json::Value& value) {
  AudioDeviceConfig r;
  if (Has(value, "record")) r.record.FromJsonValue(value["record"]);
  if (Has(value, "playout")) r.playout.FromJsonValue(value["playout"]);
  if (Has(value, "common")) {
    const Json::Value& common = value["common"];
    ReadJson(common, "softwareAec", r.software_aec);
    ReadJson(common, "opensles", r.opensles);
    int32_t v = 0;
    if (ReadJson(common, "javaAudioSource", v) && InZeroTo(v, 10)) r.java_audio_source = v;
  }
  // The newer section wins by mere presence: with both keys sent, "adapt" is not looked at, even
  // if "adaptV2" is empty. The last argument is what separates the two forms. The newer one writes
  // explicit reset values for certain missing keys, while the older one leaves the record's
  // defaults in place.
  if (Has(value, "adaptV2")) {
    config.ParseAudioDeviceAdaptConfig(value["adaptV2"], &r.adapt, true);
  } else if (Has(value, "adapt")) {
    config.ParseAudioDeviceAdaptConfig(value["adapt"], &r.adapt, false);
  }
  // Bluetooth and music mode fill their own records and do not overlay the general one. They are
  // parsed with the reset flag on, so a field missing from "bluetooth" gets the reset value and
  // not the value found under "adaptV2".
  if (Has(value, "bluetooth")) {
    config.ParseAudioDeviceAdaptConfig(value["bluetooth"], &r.bluetooth_adapt, true);
  }
  if (Has(value, "musicMode")) {
    config.ParseAudioDeviceAdaptConfig(value["musicMode"], &r.music_mode_adapt, true);
  }
  if (Has(value, "recordOptions")) AudioRecordOption::FromJsonValue(value["recordOptions"], &r.record_options);
  *this = std::move(r);
}

// Fills one adapt record from one section. For the fields that have a reset branch, a missing or
// refused value is replaced when reset_missing is true and left alone when it is false. The method
// is const and writes just to the record passed in, so the same code can serve several records in
// turn.
void MvxConfig::ParseAudioDeviceAdaptConfig(const Json::Value& value, AudioDeviceAdaptConfig* config,
                                            bool reset_missing) const {
  ReadJson(value, "manualConfigAudioClass", config->manualConfigAudioClass);
  bool flag = false;
  // The setting has three states although the JSON value is a boolean: true stores 7, false stores
  // 8, and no usable value stores 0 when resetting. An explicit false is therefore different from
  // an absent key.
  if (ReadJson(value, "useJavaAudioClass", flag)) {
    config->audioApi = flag ? 7 : 8;
  } else if (reset_missing) {
    config->audioApi = 0;
  }
  // The switch is a fallback and is consulted just when the section gives no usable value. An
  // explicit false from the server thus wins over a switch that is on. This rule does not depend
  // on reset_missing.
  if (!ReadJson(value, "useHardwareAEC", config->useHardwareAEC) &&
      GetSwitchValue("applyRecordingHardwareAec", false)) {
    config->useHardwareAEC = true;
  }
  if (GetSwitchValue("applyRecordingHardwareNS", false)) {
    // Two conditions must hold before the switch forces the value: the read failed and the key is
    // absent. A key that is present but does not convert leaves the field as it was, which is
    // stricter than the echo cancellation rule above.
    if (!ReadJson(value, "useHardwareNS", config->useHardwareNS) && !Has(value, "useHardwareNS")) {
      config->useHardwareNS = true;
    }
  }
  int32_t v = 0;
  // The reset value -1 lies outside the accepted 0 to 10, so later code can tell "not set" from a
  // real source 0. A refused value such as 11 takes the same path as a missing one. The audio mode
  // below follows the same scheme.
  if (ReadJson(value, "audioSource", v) && InZeroTo(v, 10)) {
    config->audioSource = v;
  } else if (reset_missing) {
    config->audioSource = -1;
  }
  if (ReadJson(value, "audioMode", v) && InZeroTo(v, 10)) {
    config->audioMode = v;
  } else if (reset_missing) {
    config->audioMode = -1;
  }
  // There is no reset branch here: a missing or refused stream type keeps what the record held,
  // even when reset_missing is true.
  if (ReadJson(value, "streamType", v) && InZeroTo(v, 10)) config->streamType = v;
  // Zero is not in the accepted list, so after a reset it marks "no rate requested" without
  // clashing with a real rate.
  if (ReadJson(value, "audioSampleRate", v) && IsOneOf(v, {8000, 16000, 32000, 44100, 48000})) {
    config->audioSampleRate = v;
  } else if (reset_missing) {
    config->audioSampleRate = 0;
  }
}

void AudioiOSConfig::FromJsonValue(const Json::Value& value) {
  AudioiOSConfig r;
  ReadJson(value, "hardwareAec", r.hardware_aec);
  ReadJson(value, "agcEnable", r.agc_enable);
  ReadJson(value, "agcConfigEnable", r.agc_config_enable);
  ReadJson(value, "agcLimiter", r.agc_limiter);
  // Out-of-range gain settings are clamped here, not refused: a target of 40 becomes 31 and -5
  // becomes 0. The clamp runs just after a successful read, so an absent key keeps the default
  // exactly as declared.
  if (ReadJson(value, "agcTarget", r.agc_target)) r.agc_target = std::clamp(r.agc_target, 0, 31);
  // Same rule with a different range: 120 becomes 90. Because the value is read straight into the
  // field, skipping the clamp would let the raw number through.
  if (ReadJson(value, "agcGain", r.agc_gain)) r.agc_gain = std::clamp(r.agc_gain, 0, 90);
  *this = r;
}

// Overlays the keys that are present onto the current object and checks no ranges. AudioOhosConfig
// relies on this by calling it on the two halves of a fresh object, which is where the defaults
// come from.
void AudioOhosStreamConfig::FromJsonValue(const Json::Value& value) {
  ReadJson(value, "sample_rate", sample_rate);
  ReadJson(value, "channels", channels);
  ReadJson(value, "frames_per_buffer", frames_per_buffer);
  ReadJson(value, "sample_format", sample_format);
  ReadJson(value, "latency_mode", latency_mode);
  ReadJson(value, "record_source_type", record_source_type);
  ReadJson(value, "play_usage", play_usage);
}

// Record and playout are independent. If just one is sent, the other returns to its defaults,
// because the whole object is replaced and not merged.
void AudioOhosConfig::FromJsonValue(const Json::Value& value) {
  AudioOhosConfig r;
  if (Has(value, "record")) r.record.FromJsonValue(value["record"]);
  if (Has(value, "playout")) r.playout.FromJsonValue(value["playout"]);
  *this = r;
}

void AecConfig::FromJsonValue(const Json::Value& value) {
  std::string text;
  // Setting 2 first makes it the answer for a missing key, for a value that is not usable as text,
  // and for a name not listed below. An earlier 0 or 1 is therefore lost on an update without the
  // key.
  type = 2;
  if (!ReadJson(value, "aecType", text)) return;
  // The names are compared exactly, including case, so "Elevloc" would end up as 2.
  if (text == "elevloc") type = 0;
  if (text == "velatalk") type = 1;
}

void NsConfigV3::FromJsonValue(const Json::Value& value) {
  std::string text;
  // The && binds tighter than the conditional, so 1 needs both a successful read and an exact
  // match. All other outcomes store 0, overwriting any earlier value.
  enhanced_type = ReadJson(value, "enhancedType", text) && text == "oryx" ? 1 : 0;
}

// Starts from the defaults declared in the struct. FromJsonValueV2 reads the same five keys but
// starts from its own numbers, so the two differ just in what an absent key yields. A key added to
// one reader normally belongs in the other as well.
void AudioVelaMosConfig::FromJsonValue(const Json::Value& value) {
  AudioVelaMosConfig r;
  ReadJson(value, "velaMos", r.enable_velamos);
  ReadJson(value, "badMosTh", r.bad_mos_thrs);
  ReadJson(value, "badRaTh", r.bad_ratio_thrs);
  ReadJson(value, "inRaTh", r.inter_ratio_thrs);
  ReadJson(value, "inRaThR", r.inter_ratio_thrs_re);
  *this = r;
}

void AudioVelaMosConfig::FromJsonValueV2(const Json::Value& value) {
  // The starting values are positional, so they depend on the order in which the struct takes
  // them; changing that order would move them to other fields without any change here. If the
  // section sends nothing but velaMos, the four numbers 200, 15, 30 and 20 remain in force.
  AudioVelaMosConfig r{false, 200, 15, 30, 20};
  ReadJson(value, "velaMos", r.enable_velamos);
  ReadJson(value, "badMosTh", r.bad_mos_thrs);
  ReadJson(value, "badRaTh", r.bad_ratio_thrs);
  ReadJson(value, "inRaTh", r.inter_ratio_thrs);
  ReadJson(value, "inRaThR", r.inter_ratio_thrs_re);
  *this = r;
}

// Touches a single field and leaves the rest of the object as it is. An update without the key
// keeps the current setting and does not fall back to a default.
void AudioPreloadConfig::FromServerJsonValue(const Json::Value& value) {
  ReadJson(value, "sysApBypass", sys_ap_bypass);
}

// ---------------------------------------------------------------------------
// Signalling

bool ClientTransactionOptions::FromJsonValue(const Json::Value& value) {
  Json::Value options;
  Json::Value list;
  // Both lookups come before anything is modified, so a section without the options or without the
  // interval list returns false with this object unchanged.
  if (!GetJsonMember(value, "clientTransactionOptions", &options)) return false;
  if (!GetJsonMember(options, "intervals", &list)) return false;
  // From here on a failure leaves a partly filled list behind. Callers should parse into a
  // temporary and drop it on false, as SignalConfig does.
  intervals.clear();
  // A value that is not a container has no elements.
  const Json::ArrayIndex size = list.isArray() || list.isObject() ? list.size() : 0;
  for (Json::ArrayIndex i = 0; i < size; ++i) {
    // Declared inside the loop so that each element starts from the same value and cannot pick up
    // the previous element's number.
    int32_t interval = 2000;
    // One element that cannot be read rejects the whole set, so a shortened retry list is never
    // reported as success. An empty array, by contrast, succeeds and yields an empty list.
    if (!GetJsonArrayInt(list, i, &interval)) return false;
    intervals.push_back(static_cast<uint32_t>(interval));
  }
  // These two are optional and do not affect the result: without them the object keeps its current
  // values and the method still returns true.
  ReadJson(options, "lifeTime", life_time);
  ReadJson(options, "waitFinishTime", wait_finish_time);
  return true;
}

// Several keys carry a version suffix that the field lacks, such as enableBindNetworkV3,
// supportTransactionV4 and releaseSioClientDelayMsV2. The key without the suffix is not read, so a
// server still sending the plain name has no effect on these fields.
void SignalConfig::FromJsonValue(const Json::Value& value) {
  // Into the section in place (the update has just reset it); a value that
  // does not convert leaves its field as it was.
  ReadJson(value, "reconnectDelayMs", reconnect_delay_ms);
  ReadJson(value, "reconnectIfNetworkChanged", reconnect_if_network_changed);
  ReadJson(value, "subscribeLogicStream", subscribe_logic_stream);
  ReadJson(value, "pruneConnection", prune_connection);
  ReadJson(value, "networksMonitorFreezeMs", networks_monitor_freeze_ms);
  ReadJson(value, "reconnectAll", reconnect_all);
  ReadJson(value, "enableBindNetworkV3", enable_bind_network);
  ReadJson(value, "freeNetworkMonitorDelayMs", free_network_monitor_delay_ms);
  ReadJson(value, "enableLifeIsOverDetect", enable_detect_out_of_network);
  ReadJson(value, "detectLifeIsOverInterval", detect_out_of_network_interval);
  ReadJson(value, "maxOutOfNetworkTimeMs", max_out_of_network_time_ms);
  ReadJson(value, "enableHeartbeatTimeoutDetect", enable_detect_heartbeat_timeout);
  ReadJson(value, "detectHeartbeatTimeoutInterval", detect_heartbeat_timeout_interval);
  ReadJson(value, "maxHeartbeatTimeoutTimeMs", max_heartbeat_timeout_time_ms);
  ReadJson(value, "enableSioMessageToString", enable_sio_message_to_string);
  ReadJson(value, "createTransportIfNoAvailable", create_transport_if_no_available);
  ReadJson(value, "supportTransactionV4", support_transaction);
  ReadJson(value, "releaseNetworkMonitorDelayMs", release_network_monitor_delay_ms);
  ReadJson(value, "disableSocketioReconnect", disable_socketio_reconnect);
  ReadJson(value, "disableTransportPoolSendList", disable_transport_pool_send_list);
  ReadJson(value, "enableTransactionConfig", enable_transaction_config);
  ReadJson(value, "checkNeedRemoveStreamIdInBigConference", check_need_remove_stream_id_in_big_conference);
  ReadJson(value, "enableForceUpdateInSubControl", enable_force_update_in_sub_control);
  // Depends on enableTransactionConfig having been read a few steps earlier, so this block must
  // stay below that read. The options lie inside the same section, which is why the whole value is
  // passed on and not a member of it.
  if (enable_transaction_config) {
    ClientTransactionOptions options;
    // The temporary takes over just when it was read completely. On failure the options already
    // stored remain. On success they are replaced as a whole, so an absent lifeTime takes the
    // default of a new object and not the one stored before.
    if (options.FromJsonValue(value)) client_transaction_options = std::move(options);
  }
  ReadJson(value, "attemptConnectCount", attempt_connect_count);
  ReadJson(value, "connectUtilSuccess", connect_util_success);
  ReadJson(value, "enableGlobalTransportClearThread", enable_global_transport_clear_thread);
  ReadJson(value, "firstConnectTimeoutMs", first_connect_timeout_ms);
  ReadJson(value, "useSignalingChannel", use_signaling_channel);
  ReadJson(value, "useSelfClientBuilder", use_self_client_builder);
  ReadJson(value, "runSocketioDtorOnTheSpecifiedThread", run_socketio_dtor_on_the_specified_thread);
  ReadJson(value, "disableAndroidSocketioCallbackThread", disable_android_socketio_callback_thread);
  ReadJson(value, "enableAndroidSocketioCallbackLock", enable_android_socketio_callback_lock);
  ReadJson(value, "releaseSioClientDelayMsV2", release_sio_client_delay_ms);
}

// ---------------------------------------------------------------------------
// Lists

void VideoMediaCodecConfig::FromJsonValue(const Json::Value& value) {
  // One reader serves both encoder and decoder lists. It returns quietly when the key is absent,
  // leaving that list empty in the new object while the other is still read.
  const auto read_list = [&](const char* key, std::vector<HardwareCodecInfo>* out) {
    if (!Has(value, key)) return;
    std::vector<Json::Value> elements;
    JsonArrayToValues(value[key], &elements);
    for (const auto& element : elements) {
      HardwareCodecInfo info;
      // An entry counts just when codec, name and version are all strings that can be read. The
      // chain stops at the first failure and the entry is dropped without a log line. Since info
      // is created anew for each element, a half-read entry cannot leak into the next one.
      if (GetJsonString(element, "codec", &info.codec) && GetJsonString(element, "name", &info.name) &&
          GetJsonString(element, "version", &info.version)) {
        out->push_back(std::move(info));
      }
    }
  };
  VideoMediaCodecConfig r;
  read_list("encoder", &r.encoder_hardware_supported);
  read_list("decoder", &r.decoder_hardware_supported);
  *this = std::move(r);
}

void BluetoothConfig::FromJsonValue(const Json::Value& value) {
  BluetoothConfig r;
  ReadJson(value, "enable", r.enable);
  if (Has(value, "audio")) {
    std::vector<Json::Value> elements;
    JsonArrayToValues(value["audio"], &elements);
    for (const auto& element : elements) {
      BluetoothAudioConfig entry;
      // All three values are required here as well. An entry with a name and a sample rate but no
      // channel count is skipped, and the entries after it are still read.
      if (GetJsonString(element, "name", &entry.name) &&
          GetJsonInt(element, "sampleRate", &entry.sample_rate) &&
          GetJsonInt(element, "channel", &entry.channel_num)) {
        r.audio_configs.push_back(std::move(entry));
      }
    }
  }
  *this = std::move(r);
}

void DummyCodecConfig::FromJsonValue(const Json::Value& value) {
  DummyCodecConfig r;
  ReadJson(value, "enable", r.enable);
  if (Has(value, "codecs") && value["codecs"].isArray()) {
    for (const auto& codec : value["codecs"]) {
      std::string type;
      GetJsonString(codec, "type", &type);
      // An entry without a file array is passed over and the loop goes on with the next codec.
      // Such a codec gets no place in the result at all, not even an empty list.
      if (!Has(codec, "files") || !codec["files"].isArray()) continue;
      for (const auto& file : codec["files"]) {
        DummyCodecFile entry;
        GetJsonString(file, "id", &entry.id);
        GetJsonString(file, "path", &entry.path);
        // The list for a type is created on first use, so two codec entries with the same type are
        // joined: files a and b from the first and c from the second give a, b, c. A codec whose
        // file array is empty creates no entry.
        r.codecs[type].push_back(std::move(entry));
      }
    }
  }
  *this = std::move(r);
}

void GpuEncoderInfoConfig::FromJsonValue(const Json::Value& value) {
  GpuEncoderInfoConfig r;
  ReadJson(value, "enable", r.enable);
  // The key says just "driver_version", but the strings go into a list of versions to exclude.
  // When the key is absent the list returns to its default, because r is new.
  if (Has(value, "driver_version")) JsonArrayToStrings(value["driver_version"], &r.driver_version_blacklist);
  *this = std::move(r);
}

// Appends to the caller's list and changes nothing when "peers" is missing or not an array. Each
// element adds a peer, even if some of its strings could not be read, so consumers must be ready
// for unset fields.
void P2pCalleeConfig::FromJsonValue(const Json::Value& value, std::vector<Peer>* peers) {
  if (!Has(value, "peers") || !value["peers"].isArray()) return;
  for (const auto& element : value["peers"]) {
    Peer peer;
    GetJsonString(element, "uid", &peer.uid);
    GetJsonString(element, "domain", &peer.domain);
    GetJsonString(element, "nick", &peer.nick);
    GetJsonString(element, "did", &peer.did);
    GetJsonString(element, "ua", &peer.ua);
    // The peer is copied and not moved because the log statement below still needs its contents.
    peers->push_back(peer);
    RTC_LOG(LS_INFO) << "FromJsonValue" << ": " << "Get callee peer: " << VELA_MVX_RECORD_TEXT(peer);
  }
}

// Parses into a local list and then swaps it in under the lock, so others holding the same lock
// see either the old list or the new one. As the local list starts empty, an update without a
// usable "peers" array clears the stored peers.
void MvxConfig::UpdateP2pCalleeConfig(const Json::Value& value) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  std::vector<P2pCalleeConfig::Peer> peers;
  P2pCalleeConfig::FromJsonValue(value, &peers);
  p2p_callee_config_.peers = std::move(peers);
}

// ---------------------------------------------------------------------------
// Publish

void PublishConfig::StreamSpecs::FromJsonValue(const Json::Value& value) {
  // Works on the existing object: keys that are absent here keep their current values. This
  // differs from most section readers in the file, which start over from defaults.
  if (Has(value, "format")) {
    const Json::Value& f = value["format"];
    ReadJson(f, "codec", format.codec);
    ReadJson(f, "profile", format.profile);
    ReadJson(f, "BFrame", format.bframe);
  }
  const auto read_list = [&](const char* key, const char* label, std::vector<StreamParameter>* out) {
    // Leaves before the clear, so an update that does not carry this list keeps the current stream
    // parameters.
    if (!Has(value, key) || !value[key].isArray()) return;
    // Clearing once the array is known to exist makes the new list replace the old one and not
    // extend it. An empty array is thus a valid way to remove all parameters.
    out->clear();
    for (const auto& element : value[key]) {
      StreamParameter parameter;
      ReadJson(element, "framerate", parameter.framerate);
      if (Has(element, "resolution")) {
        ReadJson(element["resolution"], "width", parameter.resolution.width);
        ReadJson(element["resolution"], "height", parameter.resolution.height);
      }
      // An element without a resolution is still added, with the default width and height. The
      // push comes before the log line so that the logged size already counts this element: the
      // first one logs size 1.
      out->push_back(parameter);
      RTC_LOG(LS_INFO) << this << ": " << label << parameter.resolution.width << "x"
                       << parameter.resolution.height << ", size:" << out->size();
    }
  };
  read_list("parameters", "PublishConfig::StreamSpecs::FromJsonValue, get parameters, resolution:",
            &parameters);
  read_list("parametersAV1",
            "PublishConfig::StreamSpecs::FromJsonValue, get parameters_av1, resolution:",
            &parameters_av1);
  // The AV1 limit has its own key and is not derived from the general one. Sending just maxBitrate
  // leaves the AV1 maximum as it was, and there is no separate AV1 minimum here.
  ReadJson(value, "maxBitrate", max_bitrate_kpbs);
  ReadJson(value, "maxBitrateAV1", max_bitrate_av1_kbps);
  ReadJson(value, "minBitrate", min_bitrate_kpbs);
}

// Each part is merged into its own StreamSpecs, and a part that is absent is left untouched. An
// update with just "camera" therefore does not disturb the screencast settings.
void PublishConfig::FromJsonValue(const Json::Value& value) {
  if (Has(value, "camera")) {
    RTC_LOG(LS_INFO) << this << ": " << "PublishConfig::FromJsonValue(camera)";
    camera.FromJsonValue(value["camera"]);
  }
  if (Has(value, "screencast")) {
    RTC_LOG(LS_INFO) << this << ": " << "PublishConfig::FromJsonValue(screencast)";
    screencast.FromJsonValue(value["screencast"]);
  }
}

// ---------------------------------------------------------------------------
// Video

void H264Config::FromJsonValue(const MvxConfig& config, const Json::Value& value) {
  H264Config r;
  ReadJson(value, "enable", r.is_enable);
  // A missing value and one outside 0 to 100 both end at 100, whatever default the struct
  // declares. So 50 and 0 are kept as sent, while 101 and -1 become 100.
  if (!ReadJsonIf(value, "wscale", r.wscale, [](int32_t v) { return InZeroTo(v, 100); })) {
    r.wscale = 100;
  }
  ReadJson(value, "forceHighProfile4Camera", r.force_high_profile_4_camera);
  ReadJson(value, "forceHighProfile4Screen", r.force_high_profile_4_screen);
  ReadJson(value, "bFrameCountV2", r.b_frame_count);
  ReadJson(value, "useFallbackCodecV2", r.use_fallback_codec);
  ReadJson(value, "forceSWEncoder", r.force_sw_encoder);
  ReadJson(value, "forceSWEncoderScreen", r.force_sw_encoder_screen);
  // Must follow the read of forceSWEncoder, which could otherwise overwrite the forced value. The
  // switch works in one direction: it can turn software encoding on but does not cancel a true
  // from the server, and it leaves the separate screen setting alone.
  if (config.GetSwitchValue("enable_software_encode", false)) {
    r.force_sw_encoder = true;
    RTC_LOG(LS_INFO) << &config << ": " << "Update force_sw_encoder = true ";
  }
  ReadJson(value, "forceSWDecoder", r.force_sw_decoder);
  ReadJson(value, "simpleSDP", r.simple_sdp);
  ReadJson(value, "completeIDR", r.sps_pps_idr_as_keyframe);
  ReadJson(value, "openh264Debug", r.openh264_debug_log);
  ReadJson(value, "lowDelayDec", r.force_low_delay_decoding);
  ReadJson(value, "staticSkip", r.enable_static_skip);
  ReadJson(value, "forceSWDecodePixels", r.force_sw_decode_pixels);
  ReadJson(value, "pocType", r.poc_type);
  ReadJson(value, "forceFlushSourcePause", r.force_flush_source_pause);
  ReadJson(value, "endMark", r.end_mark_fix);
  ReadJson(value, "supportCHP", r.support_chp);
  ReadJson(value, "hwFallbackCb", r.hw_fallback_cb);
  *this = r;
}

void VideoFecConfigV2::FromJsonValue(const Json::Value& value) {
  VideoFecConfigV2 r;
  ReadJson(value, "enableFec", r.enable_fec);
  ReadJson(value, "fecType", r.fec_type);
  // The substitute 200 applies to a value that was sent and is zero or negative. An absent key
  // skips the branch and keeps the struct's default.
  if (ReadJson(value, "minPayloadLength", r.min_payload_length) && r.min_payload_length <= 0) {
    r.min_payload_length = 200;
  }
  ReadJson(value, "supportScreencast", r.support_screencast);
  ReadJson(value, "disableNack", r.disable_nack);
  *this = r;
}

void VideodenoiseConfig::FromJsonValue(const Json::Value& value) {
  bool flag = false;
  // The JSON value is a boolean but the field is a number, hence the mapping to 1 or 0. A missing
  // or unusable value stores 0, so this also switches off denoising that an earlier update turned
  // on.
  denoise_type = ReadJson(value, "denoise_type", flag) && flag ? 1 : 0;
}

void ClientVideoConfig::FromJsonValue(const Json::Value& value) {
  // Server form: the switch only. The library path comes from the
  // application (MvxConfig::UpdateClientVideoConfig), never from a server.
  vbEnable = false;
  // The reset above matters when the key is absent: without it a true from an earlier update would
  // stay in force. Other members of the object are not touched.
  ReadJson(value, "vbEnable", vbEnable);
}

void DegradationConfig::FromJsonValue(const Json::Value& value) {
  DegradationConfig r;
  ReadJson(value, "fixScreen", r.fixScreen);
  ReadJson(value, "minPixelCountFlow", r.minPixelCountFlow);
  ReadJson(value, "minPixelCountWeakFlow", r.minPixelCountWeakFlow);
  ReadJson(value, "adjustProjMinPixels", r.adjustProjMinPixels);
  // The read stores the raw number first and the check then corrects it. Values 0 to 3 are kept,
  // while 4 or -2 become -1. An absent key leaves the default, since the check needs a successful
  // read.
  if (ReadJson(value, "cameraDP", r.cameraDP) && !InZeroTo(r.cameraDP, 3)) r.cameraDP = -1;
  ReadJson(value, "fixProjDP", r.fixProjDP);
  *this = r;
}

// Overlays one feature record in place. The known starting state comes from
// DevicePerformanceConfig, which calls this on the records of a newly created object.
void FeaturePerformance::FromJsonValue(const Json::Value& value) {
  ReadJson(value, "skipPerformanceCheck", skip_performance_check);
  ReadJson(value, "forceUnavailable", force_unavailable);
  ReadJson(value, "performanceLevel", performance_level);
  ReadJson(value, "x86ValidInstruction", x86_valid_instruction);
  ReadJson(value, "armValidInstruction", arm_valid_instruction);
}

void DevicePerformanceConfig::FromJsonValue(const Json::Value& value) {
  DevicePerformanceConfig r;  // every record zero, threshold 95
  // Pairs each section key with the record it fills, so supporting another feature takes one more
  // line here. The pointers refer to members of the local r and stay valid because the loop ends
  // before r is copied out.
  const std::pair<const char*, FeaturePerformance*> features[] = {
      {"beauty", &r.beauty_performance},          {"virtualbg", &r.virtual_background_performance},
      {"enhance", &r.video_enhance_performance},  {"denoise", &r.video_denoise_performance},
      {"render", &r.video_render_performance},    {"codec", &r.codec_performance},
      {"enhance_screen", &r.screen_enhance_performance}};
  for (const auto& [key, feature] : features) {
    // A feature given as a number or a list is ignored and its record stays zero, while the
    // remaining features are still read.
    if (Has(value, key) && value[key].isObject()) feature->FromJsonValue(value[key]);
  }
  ReadJson(value, "cpuThreshold", r.cpu_high_threshold);
  *this = r;
}

// ---------------------------------------------------------------------------
// Connection and TURN

void UserIceConfig::FromJsonValue(const Json::Value& value) {
  UserIceConfig r;
  ReadJson(value, "enableRelayPhase", r.enable_relay_phase);
  // A delay outside the range is dropped, not clamped: 500 leaves the default in force and does
  // not become 1000. The ports and levels below are treated the same way.
  ReadJsonIf(value, "relayPhaseDelay", r.relay_phase_delay, InRange<int32_t>(1000, 10000));
  ReadJson(value, "enableReselectTurn", r.enable_reselect_turn);
  // The server details sit one level deeper, under "uis". Without that member the addresses, ports
  // and credentials are those of a new object, so details from an earlier update do not survive.
  if (Has(value, "uis")) {
    const Json::Value& uis = value["uis"];
    if (Has(uis, "iceServerList")) JsonArrayToStrings(uis["iceServerList"], &r.ips);
    ReadJsonIf(uis, "level", r.level, [](int32_t v) { return v >= 0; });
    // Port 0 is refused along with anything above 65535, so a sent port replaces the default just
    // when it is a usable port number.
    ReadJsonIf(uis, "port", r.port, InRange<int32_t>(1, 65535));
    ReadJsonIf(uis, "tlsPort", r.tls_port, InRange<int32_t>(1, 65535));
    ReadJsonIf(uis, "filter", r.relay_filter, [](int32_t v) { return v >= 0; });
    ReadJson(uis, "username", r.username);
    ReadJson(uis, "password", r.password);
    // The map is kept as serialised JSON text and not taken apart here; whoever uses the field has
    // to parse it.
    if (Has(uis, "popServerMap")) r.pop_server_map = JsonToFastString(uis["popServerMap"]);
  }
  *this = std::move(r);
}

void ConnectionConfig::FromJsonValue(const Json::Value& value) {
  ConnectionConfig r;
  Json::Value regather;
  if (GetJsonMember(value, "regather", &regather) && regather.isObject()) {
    ReadJsonIf(regather, "interval", r.regather_on_failed_networks_init_interval,
               [](int32_t v) { return v <= 32000; });
    // The lower limit has to be settled before intervalMax is examined, because it serves as the
    // floor for that check.
    ReadJsonIf(regather, "intervalMin", r.regather_on_failed_networks_quick_detect_min_interval,
               InRange<int32_t>(4000, 32000));
    // Takes the limit actually in force, which is the default if the sent one was refused. With
    // intervalMin 8000, an intervalMax of 6000 is dropped and 20000 is accepted. With intervalMin
    // 3000, which is below 4000, the maximum is checked against the default minimum.
    const int32_t min_interval = r.regather_on_failed_networks_quick_detect_min_interval;
    ReadJsonIf(regather, "intervalMax", r.regather_on_failed_networks_quick_detect_max_interval,
               [min_interval](int32_t v) { return v >= min_interval && v <= 32000; });
    ReadJsonIf(regather, "retryTimes", r.regather_on_failed_networks_times,
               [](int32_t v) { return v >= 0; });
    ReadJson(regather, "p2p", r.regather_on_failed_networks_p2p_init_interval);
    ReadJsonIf(regather, "allTimes", r.regather_on_all_networks_times, Positive<int32_t>());
  }
  int32_t flags = -1;
  // A missing, unusable or negative word counts as 0, so the features decoded from it are switched
  // off even if the struct declares them on. Testing for negative values also means that bit 31
  // can never be used as a flag.
  if (!ReadJson(value, "flags", flags) || flags < 0) flags = 0;
  // Shifts an unsigned copy so that the result does not depend on how a signed shift treats the
  // sign bit.
  const auto bit = [](int32_t word, int n) { return ((static_cast<uint32_t>(word) >> n) & 1u) != 0; };
  // For example flags 35 is 32 + 2 + 1, which sets bits 0, 1 and 5: performance orientation,
  // pruning and the aggressive mode come on and the other four go off. Bits that are not listed
  // are ignored.
  r.performance_orient_mode = bit(flags, 0);
  r.prune_connection = bit(flags, 1);
  r.aggressive_performance_orient_mode = bit(flags, 5);
  r.force_ipv4_and_ipv6_any = bit(flags, 7);
  r.continue_phase_allocate_when_stop_portallocator = bit(flags, 8);
  r.disable_tcp_phase = bit(flags, 15);
  r.allow_tcp_listen = bit(flags, 16);
  // The same variable is reused for the next word. Setting it to 0 after a failed read is
  // essential, as otherwise the bits of "flags" would be decoded a second time as if they belonged
  // to "flags1".
  if (!ReadJson(value, "flags1", flags) || flags < 0) flags = 0;
  r.prune_non_relay_relay_connection = bit(flags, 2);
  r.enable_noninterference_connection = bit(flags, 3);
  r.enable_mobility = bit(flags, 13);
  // Same reuse, same need for the reset. For example v6Flags 18 is 16 + 2, which sets bits 1 and
  // 4: IPv6 is enabled and preferred, while forcing it stays off.
  if (!ReadJson(value, "v6Flags", flags) || flags < 0) flags = 0;
  r.prefer_ipv6 = bit(flags, 1);
  r.support_spec_relay_address_family = bit(flags, 2);
  r.spec_ipv6_relay_address_family = bit(flags, 3);
  r.enable_ipv6 = bit(flags, 4);
  r.force_enable_ipv6 = bit(flags, 5);

  // Scaled element values are computed wide and stored clamped.
  const auto scaled = [](int32_t v, int64_t factor) {
    // An element of 10 with factor 50 gives 500. An element of 50000000 would give 2500000000,
    // beyond the 32-bit range, and is stored as INT32_MAX and not as a wrapped negative number.
    return static_cast<int32_t>(std::min<int64_t>(int64_t{v} * factor, INT32_MAX));
  };
  // The settings in this array are identified by position, so a server cannot drop an element
  // without shifting those after it. If the array is missing or too short, the reads that fail
  // leave their defaults.
  const Json::Value parameters = Member(value, "parameters");
  int32_t element = 0;
  if (GetJsonArrayInt(parameters, 0, &element) && element > 0) r.max_ipv4_networks = element;
  // Limiting the element to 1 to 50 bounds the result to 50 to 2500, so this product needs no
  // clamping. It must be handled before element 7, which is compared with the result.
  if (GetJsonArrayInt(parameters, 6, &element) && element >= 1 && element <= 50) {
    r.strong_selected_connection_ping_interval = element * 50;
  }
  if (GetJsonArrayInt(parameters, 7, &element) && element > 0) {
    // The weak interval is accepted up to the strong one. With a strong interval of 2000, an
    // element of 10 gives 500 and is kept, while 60 gives 3000 and is replaced by 250. It is not
    // cut down to 2000. If element 6 was refused, the comparison uses the default strong interval.
    const int32_t weak = scaled(element, 50);
    r.weak_selected_connection_ping_interval =
        weak <= r.strong_selected_connection_ping_interval ? weak : 250;
  }
  if (GetJsonArrayInt(parameters, 9, &element) && element > 0) r.forget_after_ms = scaled(element, 50);
  // The array carries the signal strength as a positive number and the field holds it negated, so
  // 70 is stored as -70. Zero and negative elements are refused, which rules out a positive
  // threshold from this path.
  if (GetJsonArrayInt(parameters, 10, &element) && element > 0) r.min_availiable_wifi_rssi = -element;
  int32_t damper = 0;
  // A whole percentage from 0 to 100, stored as a fraction: 25 becomes 0.25. Dividing by 100.0 and
  // not 100 is what keeps the fraction.
  if (ReadJson(value, "icedamper_rr", damper) && InZeroTo(damper, 100)) {
    r.ice_performance_rr_switch_damper = damper / 100.0;
  }
  if (ReadJson(value, "icedamper_rtt", damper) && InZeroTo(damper, 100)) {
    r.ice_performance_rtt_switch_damper = damper / 100.0;
  }
  const Json::Value parameters1 = Member(value, "parameters1");
  // Each element has its own unit: a step of 100 here and 1000 for the two that follow. An element
  // of 3 therefore stores 300 in this field but 3000 in those.
  if (GetJsonArrayInt(parameters1, 7, &element) && element > 0) r.stun_ping_peroid = scaled(element, 100);
  if (GetJsonArrayInt(parameters1, 8, &element) && element > 0) {
    r.short_forget_after_ms = scaled(element, 1000);
  }
  if (GetJsonArrayInt(parameters1, 9, &element) && element > 0) {
    r.update_media_gray_switch_after_ms = scaled(element, 1000);
  }
  ReadJson(value, "perferRelay", r.perfer_relay);
  ReadJson(value, "forceDualChannelSwitch", r.force_dual_channel_switch);
  *this = r;
}

void LinkClientConfig::FromJsonValue(const Json::Value& value) {
  LinkClientConfig r;
  bool enable = false;
  ReadJson(value, "enable", enable);
  bool enable_ds = false;
  bool enable_reliable = false;
  // WebSocket and QUIC start from the main switch, so {"enable": true} alone turns both on, while
  // the reliable channel stays off until asked for. This is why "enable" has to be read before
  // these two are initialised.
  bool enable_websocket = enable;
  bool enable_quic = enable;
  bool no_transaction = false;
  ReadJson(value, "enable_ds", enable_ds);
  ReadJson(value, "enable_reliable", enable_reliable);
  ReadJson(value, "enable_websocket", enable_websocket);
  ReadJson(value, "enable_quic", enable_quic);
  ReadJson(value, "noTransaction", no_transaction);
  ReadJson(value, "log_level", r.log_level);
  ReadJson(value, "ds_msg_timeout_in_ms", r.ds_msg_timeout_in_ms);
  r.enable = enable;
  // This switch is stored as sent and does not depend on the main one, unlike the reliable,
  // WebSocket and QUIC settings, which are held down to false while "enable" is false.
  r.enable_ds = enable_ds;
  r.enable_reliable = enable && enable_reliable;
  r.enable_websocket = enable && enable_websocket;
  r.enable_quic = enable && enable_quic;
  // A client that is enabled but has both transports refused has nothing to connect over, so the
  // main switch is turned off again. This needs an explicit false for both keys, because each one
  // follows "enable" when absent.
  if (enable && !r.enable_websocket && !r.enable_quic) r.enable = false;
  // Takes effect when the client and its reliable channel are both requested; a lone noTransaction
  // is ignored.
  r.no_transaction_over_reliable = enable && enable_reliable && no_transaction;
  *this = r;
}

void TurnRequestConfig::FromJsonValue(const Json::Value& value) {
  TurnRequestConfig r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "supportProxy", r.supportProxy);
  ReadJson(value, "combineDefault", r.combineDefault);
  ReadJson(value, "supportAnyAddress", r.supportAnyAddress);
  ReadJson(value, "avoidReallocate", r.avoidReallocate);
  // A negative timeout that was sent becomes 0. An absent key keeps the default, so the two cases
  // can give different results.
  if (ReadJson(value, "requestTimeout", r.requestTimeout) && r.requestTimeout < 0) r.requestTimeout = 0;
  *this = r;
}

// An all-or-nothing update: the thresholds are checked as a set, and a bad set leaves the stored
// configuration untouched. Absent keys take their defaults first, so a single sent value is judged
// against the default of its counterpart.
void MvxConfig::UpdateConnectionSwitchConfig(const Json::Value& value) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  ConnectionSwitchConfig r;
  ReadJson(value, "checkStateEvent", r.check_state_event);
  ReadJson(value, "lowWeakLossRate", r.low_weak_state_loss_rate);
  ReadJson(value, "highWeakLossRate", r.high_weak_state_loss_rate);
  ReadJson(value, "lowWeakRtt", r.low_weak_state_rtt);
  ReadJson(value, "highWeakRtt", r.high_weak_state_rtt);
  ReadJson(value, "performanceFlag", r.support_performance_flag);
  ReadJson(value, "performanceCompareOpt", r.performance_compare_opt);
  // Comparisons written so that NaN fails them.
  const bool valid = r.low_weak_state_loss_rate > 0 && r.high_weak_state_loss_rate > 0 &&
                     r.low_weak_state_rtt > 0 && r.high_weak_state_rtt > 0 &&
                     r.high_weak_state_loss_rate > r.low_weak_state_loss_rate &&
                     r.low_weak_state_rtt < r.high_weak_state_rtt;
  // Each high limit must be strictly above its low one. A loss rate pair of 0.1 and 0.1 is
  // refused, as is 0.2 and 0.1, and the refusal also discards the unrelated flags sent in the same
  // update.
  if (valid) {
    connection_switch_config_ = r;
    return;
  }
  // Reached just for a refused set. The warning prints the values after defaults were filled in,
  // which may include numbers the server did not send.
  RTC_LOG(LS_WARNING) << this << ": " << "UpdateConnectionSwitchConfig, config is invalid: {"
                      << VELA_MVX_RECORD_TEXT(r) << "}";
}

// Replaces the whole projection configuration under the lock, with no checks on the values. Keys
// that are absent return to their defaults, so a sender has to repeat all the settings it wants to
// keep.
void MvxConfig::UpdateProjectionConfig(const Json::Value& value) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex_);
  RTC_LOG(LS_INFO) << this << ": " << "UpdateProjectionConfig:" << JsonToStyledString(value);
  ProjectionConfig r;
  ReadJson(value, "isP2pProjection", r.is_p2p_projection);
  ReadJson(value, "isMeetingProjection", r.is_meeting_projection);
  ReadJson(value, "androidForceHwEncoder", r.android_force_hw_encoder);
  ReadJson(value, "enableP2pBpsConfigOpt", r.enable_p2p_bps_config_opt);
  ReadJson(value, "frameSizeSamplePeriodMs", r.frame_size_sample_period_ms);
  ReadJson(value, "frameSizeMaxJitterMs", r.frame_size_max_jitter_ms);
  ReadJson(value, "videoMaxJitterDelay", r.video_max_jitter_delay);
  ReadJson(value, "frameSizeSamplePercent", r.frame_size_sample_percent);
  ReadJson(value, "windowsPerferHwEncoder", r.windows_perfer_hw_encoder);
  ReadJson(value, "macPerferHwEncoder", r.mac_perfer_hw_encoder);
  ReadJson(value, "enableP2pScreenOpt", r.enable_p2p_screen_opt);
  ReadJson(value, "enableResolutionScaling", r.enable_resolution_scaling);
  ReadJson(value, "enableFrameDropperInCase", r.enable_frame_dropper_in_case);
  ReadJson(value, "enableFrameDropAccordingBitrate", r.enable_frame_drop_according_bitrate);
  ReadJson(value, "enableP2pScreenLog", r.enable_p2p_screen_log);
  ReadJson(value, "disableM1HwEncoderWithContent", r.disable_m1_hw_encoder_with_content);
  ReadJson(value, "contentMinEncodeFps", r.content_min_encode_fps);
  ReadJson(value, "videoMinEncodeFps", r.video_min_encode_fps);
  ReadJson(value, "enableP2pPlayoutDelay", r.enable_p2p_playout_delay);
  ReadJson(value, "enableP2PProjectionAVSync", r.enable_p2p_projection_avsync);
  ReadJson(value, "contentPlayoutMinMs", r.content_playout_min_ms);
  ReadJson(value, "contentPlayoutMaxMs", r.content_playout_max_ms);
  ReadJson(value, "videoPlayoutMinMs", r.video_playout_min_ms);
  ReadJson(value, "videoPlayoutMaxMs", r.video_playout_max_ms);
  ReadJson(value, "enableP2pVideoRenderStats", r.enable_p2p_video_render_stats);
  ReadJson(value, "minVideoRenderThrsholdMs", r.min_video_render_thrshold_ms);
  ReadJson(value, "maxVideoRenderThrsholdMs", r.max_video_render_thrshold_ms);
  ReadJson(value, "enableP2pSystemInfoStats", r.enable_p2p_system_info_stats);
  ReadJson(value, "p2pSystemInfoStatsIntervalMs", r.p2p_system_info_stats_interval_ms);
  projection_config_ = r;
}

void VfiConfig::FromJsonValue(const Json::Value& value) {
  VfiConfig r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "modelSize", r.model_size);
  ReadJson(value, "lowSsim", r.low_ssim_threshold);
  ReadJson(value, "highSsim", r.high_ssim_threshold);
  ReadJson(value, "convertNativeFrame", r.convert_to_native_frame);
  ReadJson(value, "warmUpTimes", r.warm_up_times);
  ReadJson(value, "useCpuBackend", r.use_cpu_backend);
  ReadJson(value, "cpuThreadNum", r.cpu_thread_num);
  ReadJson(value, "saveToCache", r.save_to_cache);
  ReadJson(value, "degradeTime", r.degrade_time_ms);
  ReadJson(value, "maxWidth", r.max_width);
  ReadJson(value, "maxHeight", r.max_height);
  // The minimum sizes use underscores while the maximum sizes use camel case. The spelling has to
  // match what the server sends, so bringing these in line here alone would stop the values from
  // being read.
  ReadJson(value, "min_width", r.min_width);
  ReadJson(value, "min_height", r.min_height);
  ReadJson(value, "alwaysSkipKeyFrame", r.always_skip_key_frame);
  int32_t valid_version = 0;
  // The result is kept in its own variable because a missing version is a case of its own: it is
  // recorded as INT32_MAX and closes the feature, so silence is not taken as permission.
  const bool read = ReadJson(value, "validVersion", valid_version);
  r.valid_version = read ? valid_version : INT32_MAX;
  // Overrides the "enable" value read at the top, so this check must stay after that read. A
  // required version equal to the local one passes. Closing changes just the enable flag, and the
  // tuning values are still read and stored.
  if (!read || valid_version > kLocalVfiVersion) {
    RTC_LOG(LS_INFO) << "closing vfi, vaild version: " << r.valid_version
                     << ", local version: " << kLocalVfiVersion;
    r.enable = false;
  }
  ReadJson(value, "intervalCoeff", r.frame_interval_confidence_coeff);
  ReadJson(value, "statsFrameCount", r.stats_frame_count);
  ReadJson(value, "precision", r.precision);
  ReadJson(value, "wrapInModel", r.wrap_in_model);
  ReadJson(value, "dynamicSsimPercent", r.dynamic_ssim_percent);
  *this = r;
}

void VideoEnhancementConfig::FromJsonValue(const Json::Value& value) {
  VideoEnhancementConfig r;
  int32_t valid_version = 0;
  const bool read = ReadJson(value, "validVersion", valid_version);
  r.valid_version = read ? valid_version : INT32_MAX;
  // No "enable" key is read in this section: the version alone decides. A missing version disables
  // the feature, an equal or lower one enables it, and a higher one disables it.
  r.enable = read && valid_version <= kLocalVideoEnhancementVersion;
  RTC_LOG(LS_INFO) << (r.enable ? "enable" : "disable")
                   << " video enhancement, vaild version: " << r.valid_version
                   << ", local version: " << kLocalVideoEnhancementVersion;
  // The tuning values are read even when the version check has disabled the feature, so the stored
  // record shows what was sent. Consumers have to look at the enable flag and not infer it from
  // these fields.
  ReadJson(value, "forceCpu", r.force_cpu_process);
  ReadJson(value, "degrade", r.degrade);
  ReadJson(value, "outputNative", r.output_native_frame);
  ReadJson(value, "degradeMS", r.degrade_time_ms);
  ReadJson(value, "maxFrameQueue", r.max_queue_frame_count);
  ReadJson(value, "enableScreen", r.enable_screen_cast);
  ReadJson(value, "ace", r.enable_ace);
  ReadJson(value, "boxWnd", r.box_window);
  ReadJson(value, "CGStrength", r.contrast_strength);
  ReadJson(value, "maxCGRange", r.max_contrast_range);
  ReadJson(value, "minCGRange", r.min_contrast_range);
  ReadJson(value, "nrRange", r.nr_range);
  ReadJson(value, "nrStrength", r.nr_strength);
  ReadJson(value, "vbr", r.enable_vibrance);
  ReadJson(value, "vbrLut", r.enable_lookup_table);
  ReadJson(value, "saturation_strength", r.saturation_strength);
  ReadJson(value, "vibrance_strength", r.vibrance_strength);
  ReadJson(value, "grayProtection", r.gray_range_protection);
  ReadJson(value, "skinProtection", r.skin_protection_with_uv_space);
  ReadJson(value, "ellipticalMode", r.elliptical_skin_color_mode);
  ReadJson(value, "skinMaxValue", r.elliptical_skin_max_threshold);
  ReadJson(value, "skinMinValue", r.elliptical_skin_min_threshold);
  ReadJson(value, "skinThreshold", r.mah_dis_skin_threshold);
  ReadJson(value, "skinScale", r.mah_dis_threshold_scale);
  ReadJson(value, "adtVbrStrength", r.adaptive_vibrance_strength);
  ReadJson(value, "cdef", r.enable_cdef);
  ReadJson(value, "priStr", r.primary_strength);
  ReadJson(value, "secStr", r.second_strength);
  ReadJson(value, "damping", r.damping);
  ReadJson(value, "scaleDirStr", r.scale_dir_strenth);
  ReadJson(value, "minScaleDir", r.min_scale_dir);
  ReadJson(value, "maxDirStr", r.max_dir_strenth);
  ReadJson(value, "maxAdjStr", r.max_adj_strenth);
  ReadJson(value, "minStr", r.min_strenth);
  ReadJson(value, "minGrad", r.min_grad);
  ReadJson(value, "submean", r.submean_filter);
  ReadJson(value, "qpThreshold", r.qp_threshold);
  *this = r;
}

void RoiConfig::FromJsonValue(const Json::Value& value) {
  RoiConfig r;
  std::string manufacturer;
  // Just these four names are accepted, compared exactly. Any other name leaves the default
  // without a log line, so supporting a new one means adding it here.
  if (ReadJson(value, "mfg", manufacturer) &&
      (manufacturer == "zephs" || manufacturer == "zephf" || manufacturer == "pxmall" ||
       manufacturer == "velatalk_v3")) {
    r.manufacturer = manufacturer;
  }
  ReadJson(value, "cpuDetect", r.cpu_detect_enable);
  ReadJson(value, "velasegCL", r.velaseg_opencl_win);
  ReadJson(value, "optVideoEffect", r.optimize_video_effect);
  ReadJson(value, "optSetParams", r.optimize_set_params);
  ReadJson(value, "refineLumiLoader", r.refine_lumi_loader);
  ReadJson(value, "disableLumi", r.disable_lumi);
  ReadJson(value, "lumiDebugLog", r.lumi_debug_log);
  ReadJson(value, "skinBuffing", r.skin_buffing);
  ReadJson(value, "skinSharpen", r.skin_sharpen);
  ReadJson(value, "pouch", r.pouch);
  ReadJson(value, "nasolabialFolds", r.nasolabial_folds);
  ReadJson(value, "localBuffing", r.local_buffing);
  ReadJson(value, "skinWhitening", r.skin_whitening);
  ReadJson(value, "skinResolution", r.skin_resolution);
  ReadJson(value, "brightEyes", r.bright_eyes);
  ReadJson(value, "whitenTeeth", r.whiten_teeth);
  ReadJson(value, "whiteningFactor", r.skin_whitening_factor);
  ReadJson(value, "faceBuffingFactor", r.face_buffing_factor);
  *this = std::move(r);
}

void HardwareInfoConfig::FromJsonValue(const Json::Value& value) {
  HardwareInfoConfig r;
  ReadJson(value, "systemPerformanceMonitor", r.systemPerformanceMonitor);
  // Values outside 1000 to 60000 ms are dropped in favour of the default. The statistics period
  // below allows up to 600000 ms, so the two limits are not interchangeable.
  ReadJsonIf(value, "systemPerformanceStatsIntervalMs", r.systemPerformanceStatsIntervalMs,
             InRange<int32_t>(1000, 60000));
  ReadJsonIf(value, "systemPerformanceStatsPeriodMs", r.systemPerformanceStatsPeriodMs,
             InRange<int32_t>(1000, 600000));
  ReadJson(value, "enableThreadCpuMonitor", r.enableThreadCpuMonitor);
  // Some keys in this section have unusual spellings. They are matched literally, so changing the
  // text inside the quotes would cut the setting off from its sender.
  ReadJson(value, "enableHaredwareInfoStats", r.enableHaredwareInfoStats);
  ReadJson(value, "enableGPUInfoStats", r.enableGPUInfoStats);
  ReadJson(value, "enableExtraInfoStats", r.enableExtraInfoStats);
  ReadJson(value, "enablInstructionSet", r.enablInstructionSet);
  ReadJson(value, "enableMachStatistics", r.enableMachStatistics);
  ReadJson(value, "reportMaxCpuUsage", r.reportMaxCpuUsage);
  ReadJson(value, "fixSyncStopStats", r.fixSyncStopStats);
  ReadJson(value, "enableGpuUsage", r.enableGpuUsage);
  ReadJson(value, "enableAppleChips", r.enableAppleChips);
  ReadJson(value, "enumAllGpu3D", r.enumAllGpu3D);
  ReadJsonIf(value, "gpuStatsInterval", r.gpuStatsInterval, InRange<int32_t>(1000, 600000));
  ReadJson(value, "enableSubprocessStats", r.enableSubprocessStats);
  ReadJson(value, "enableAv1CodecInfo", r.enableAv1CodecInfo);
  ReadJson(value, "enablePerfLevelStats", r.enablePerfLevelStats);
  // The names are taken just when subprocess statistics are on, so this must follow the read of
  // that switch. When it is off, a sent list is ignored and the field keeps its default.
  if (r.enableSubprocessStats) ReadJson(value, "subProcessNames", r.subProcessNames);
  *this = std::move(r);
}

void NetworkMonitorConfig::FromJsonValue(const Json::Value& value) {
  NetworkMonitorConfig r;
  ReadJson(value, "badLossrateEnable", r.bad_lossrate_enable);
  uint32_t alarm_window = 0;
  uint32_t alarm_threshold = 0;
  // Window and threshold are taken as a pair. If either is missing, or the window is 0, both keep
  // their defaults, so a new threshold is never combined with an old window. A threshold of 0 is
  // allowed.
  if (ReadJson(value, "alarmWindow", alarm_window) && ReadJson(value, "alarmThreshold", alarm_threshold) &&
      alarm_window != 0) {
    r.alarm_window = alarm_window;
    r.alarm_threshold = alarm_threshold;
  }
  // Percent-like limits are accepted from 1 to 99. Values of 0 and 100 are refused and leave the
  // default, and the same range is used for most loss thresholds in this section.
  ReadJsonIf(value, "nackThreshold", r.nack_threshold, InRange<uint32_t>(1, 99));
  ReadJsonIf(value, "neteqThreshold", r.neteq_threshold, InRange<uint32_t>(1, 99));
  ReadJson(value, "iceBrokenNotifyDelay", r.ice_broken_notify_delay_second);
  // The maximum is compared with the threshold as read, before its own check.
  uint32_t neteq_threshold_raw = 20;
  // Example: a threshold of 150 is refused for its own field, yet it still counts here. With no
  // maximum sent, 100 is not above 150, so the maximum keeps its default as well. With neither key
  // sent, 100 is above 20 and is stored.
  ReadJson(value, "neteqThreshold", neteq_threshold_raw);
  uint32_t neteq_threshold_max = 100;
  ReadJson(value, "neteqThresholdMax", neteq_threshold_max);
  if (neteq_threshold_max > neteq_threshold_raw) r.neteq_threshold_max = neteq_threshold_max;
  ReadJsonIf(value, "iceLossrateThreshold", r.ice_lossrate_threshold, InRange<uint32_t>(1, 99));
  uint32_t ice_threshold_raw = 20;
  ReadJson(value, "iceLossrateThreshold", ice_threshold_raw);
  uint32_t ice_threshold_max = 100;
  ReadJson(value, "iceLossrateThresholdMax", ice_threshold_max);
  // Same comparison for the ICE pair. A threshold of 30 with a maximum of 50 stores 50, while a
  // maximum of 30 is refused because it must be strictly greater.
  if (ice_threshold_max > ice_threshold_raw) r.ice_lossrate_threshold_max = ice_threshold_max;
  ReadJson(value, "frozenWarningThreshold", r.frozen_warning_threshold);
  ReadJson(value, "enableNotifyRequestToPauseUplinkTcp", r.enable_notify_request_to_pause_uplink_tcp);
  ReadJson(value, "pauseUplinkTcpMaxBitrate", r.pause_uplink_tcp_max_bitrate);
  ReadJson(value, "resumeUplinkTcpMinBitrate", r.resume_uplink_tcp_min_bitrate);
  ReadJson(value, "pauseUplinkTcpMinMS", r.pause_uplink_tcp_min_ms);
  ReadJson(value, "resumeUplinkTcpMinMS", r.resume_uplink_tcp_min_ms);
  ReadJson(value, "uplinkTcpBaseBitrate", r.uplink_tcp_base_bitrate);
  ReadJson(value, "enableNotifyRequestToPauseDownlinkTcp", r.enable_notify_request_to_pause_downlink_tcp);
  ReadJson(value, "pauseDownlinkTcpMaxBitrate", r.pause_downlink_tcp_max_bitrate);
  ReadJson(value, "resumeDownlinkTcpMinBitrate", r.resume_downlink_tcp_min_bitrate);
  ReadJson(value, "resumeDownlinkTcpMinMS", r.resume_downlink_tcp_min_ms);
  ReadJson(value, "enablebadtransportLossrate", r.enable_bad_transport_lossrate);
  ReadJsonIf(value, "transportThreshold", r.transport_loss_threshold, InRange<uint32_t>(1, 99));
  ReadJsonIf(value, "transportHigherThreshold", r.transport_higher_loss_threshold, InRange<uint32_t>(1, 99));
  ReadJson(value, "enableTransportDownlinkLr", r.enable_tranpsort_downlink_lossrate);
  ReadJson(value, "enableWeakStreamLossrate", r.enable_weak_stream_lossrate);
  ReadJsonIf(value, "weakStreamLrThreshold", r.weak_stream_lossrate_threshold, InRange<uint32_t>(1, 99));
  // A window of zero is refused, and the default window stays in place.
  ReadJsonIf(value, "weakStreamLrWindow", r.weak_stream_lossrate_window, NonZero<uint32_t>());
  ReadJson(value, "enableNetworkQualityOpt", r.enable_network_quality_opt);
  ReadJson(value, "enableReportNetworkQualityApp", r.enable_report_network_quality_app);
  ReadJson(value, "reportNqMaxParticipantNum", r.report_network_quality_max_participant_num);
  ReadJson(value, "reportNqMinIntervalMs", r.report_network_quality_min_interval_ms);
  ReadJson(value, "bweRttThreshold", r.bwe_rtt_threshold);
  ReadJson(value, "iceRttThreshold", r.ice_rtt_threshold);
  ReadJsonIf(value, "bweUplinkLossThreshold", r.bwe_uplink_loss_threshold, InRange<uint32_t>(1, 99));
  *this = r;
}

void NetworkMonitorTrialConfig::FromJsonValue(const Json::Value& value) {
  NetworkMonitorTrialConfig r;
  ReadJson(value, "p2pReportPeerNetworkQualiy", r.p2p_report_peer_network_quality);
  // Zero is not a way to switch these limits off: it is refused and the default is kept. The
  // features have their own boolean keys.
  ReadJsonIf(value, "p2pPeerAlarmThreshold", r.p2p_peer_network_alarm_threshold, NonZero<uint32_t>());
  ReadJsonIf(value, "p2pPingTurnIntervalMs", r.p2p_ping_turn_interval_ms, NonZero<uint32_t>());
  ReadJsonIf(value, "p2pPingTurnRttThreshold", r.p2p_ping_turn_rtt_threshold, NonZero<uint32_t>());
  ReadJsonIf(value, "p2pPingTurnLrThreshold", r.p2p_ping_turn_lossrate_threshold, NonZero<uint32_t>());
  ReadJson(value, "enableBweStatsQualityEvent", r.enable_bwe_stats_quality_event);
  ReadJson(value, "enableCallmePoorNetwork", r.enable_callme_network_event);
  ReadJsonIf(value, "callmeAlarmThreshold", r.callme_alarm_threshold, NonZero<uint32_t>());
  ReadJson(value, "enableBweNQM", r.enable_bwe_network_quality_monitor);
  ReadJson(value, "p2pFix66129188", r.p2p_fix_66129188);
  int32_t short_forget_s = 0;
  // Sent in seconds and stored in milliseconds: 5 becomes 5000. The upper limit keeps the result
  // at or below 29000, and 30 or more leaves the default.
  if (ReadJson(value, "shortForgetAfterS", short_forget_s) && short_forget_s >= 1 && short_forget_s <= 29) {
    r.short_forget_after_ms = short_forget_s * 1000;
  }
  *this = r;
}

void BbrConfig::FromJsonValue(const Json::Value& value) {
  BbrConfig r;
  ReadJson(value, "enable", r.enable);
  ReadJson(value, "debugLogs", r.debug_logs);
  ReadJson(value, "enableDegrade", r.enable_degrade);
  // The two encoder gains have a floor of 30 percent, so 20 is ignored and 85 stores 0.85. The
  // congestion gain and the pacing offsets below may go down to 0.
  ReadPercent(value, "encRateGain", 30, r.encoder_rate_gain);
  ReadPercent(value, "lossEncRateGain", 30, r.loss_encoder_rate_gain);
  ReadPercent(value, "congestionEncRateGain", 0, r.congestion_encoder_rate_gain);
  ReadJson(value, "strategy", r.strategy);
  ReadJsonIf(value, "inherentLossDetectMs", r.inherent_loss_dectect_ms, Positive<int32_t>());
  ReadPercent(value, "minPacingGainOffset", 0, r.min_pacing_gain_offset);
  ReadPercent(value, "maxPacingGainOffset", 0, r.max_pacing_gain_offset);
  ReadJson(value, "degradeStrategy", r.degrade_strategy);
  ReadJson(value, "exitStartupRttMs", r.exit_startup_rtt_ms);
  ReadJson(value, "congestionDetectLevel", r.congestion_detect_level);
  ReadJson(value, "fecSeparation", r.fec_separation);
  r.enable_bbr_webrtc = false;  // never read
  ReadJson(value, "fixPacingFactor", r.fix_pacing_factor);
  ReadJson(value, "targetRateAsBw", r.target_rate_as_bandwidth);
  ReadJson(value, "downlinkWindow", r.downlink_delay_window_ms);
  *this = r;
}

void SignalTransportPoolConfig::FromJsonValue(const Json::Value& value) {
  // Writing through the alias means that absent keys keep the current values and are not reset.
  SignalTransportPoolConfig& r = *this;  // merges
  int32_t count = 0;
  // Read into a wider scratch variable because the field has 16 bits. As just the low bits are
  // stored, 65537 ends up as 1. The variable is shared with the next count, which is harmless
  // because it is used just after a successful read.
  if (ReadJson(value, "maxAvailableTransportCount", count)) {
    r.max_available_transport_count = static_cast<uint16_t>(count);  // low 16 bits
  }
  if (ReadJson(value, "maxConnectingTransportCount", count)) {
    r.max_connecting_transport_count = static_cast<uint16_t>(count);
  }
  ReadJson(value, "ackDelayMs", r.ack_delay_ms);
  ReadJson(value, "ackTimeoutMs", r.ack_timeout_ms);
  ReadJson(value, "connectingDelayMs", r.connecting_delay_ms);
  ReadJson(value, "connectingTimeoutMs", r.connecting_timeout_ms);
  ReadJson(value, "idleTransportLifetimeMs", r.idle_transport_lifetime_ms);
  ReadJson(value, "connectFailedTooFastMs", r.connect_failed_too_fast_ms);
  ReadJson(value, "registTransportListener", r.regist_transport_listener);
  ReadJson(value, "printStateIntervalMs", r.print_state_interval_ms);
  ReadJson(value, "reconnectionOptimize", r.reconnection_optimize);
}

void AudioTransportConfig::FromJsonValue(const Json::Value& value) {
  AudioTransportConfig r;
  ReadJson(value, "dtx", r.dtx);
  ReadJson(value, "bweV2", r.bwe);
  ReadJson(value, "red", r.red);
  ReadJson(value, "redNack", r.red_nack);
  ReadJson(value, "adjust", r.neteq_adjust);
  // Each range in this section stands on its own, and a value outside it is ignored, not clamped:
  // a bitrate of 200000 keeps the default and does not become 128000.
  ReadJsonIf(value, "maxAnaBitrate", r.max_ana_bitrate, InRange<int32_t>(6000, 128000));
  ReadJsonIf(value, "neteqBufferSize", r.neteq_buffer_size, InRange<int32_t>(50, 500));
  ReadJsonIf(value, "minRedDepth", r.min_red_depth, InRange<int32_t>(1, 20));
  ReadJsonIf(value, "maxRedDepth", r.max_red_depth, InRange<int32_t>(1, 20));
  // The lower bound lies slightly below 0.95, so a sent 0.95 passes, while 0.94 leaves the
  // default.
  ReadJsonIf(value, "bestMatchRate", r.best_match_rate, InRange(0.949999988079071, 1.0));
  ReadJsonIf(value, "nackStopRtt", r.nack_stop_rtt, InRange<int32_t>(100, 500));
  ReadJsonIf(value, "peakFactor", r.peak_factor, InRange<int32_t>(0, 100));
  ReadJsonIf(value, "iatFractor", r.iat_factor, InRange<int32_t>(0, 32768));
  ReadJsonIf(value, "frozenInterval", r.frozen_interval, InRange<int32_t>(1, 20000));
  ReadJsonIf(value, "nackThreshold", r.nack_threshold, InRange<int32_t>(0, 100));
  ReadJson(value, "dropPreReceivedPackets", r.drop_pre_received_packets);
  ReadJsonIf(value, "minFecNumber", r.min_fec_number, InRange<int32_t>(1, 5));
  ReadJsonIf(value, "lossyFecNumber", r.lossy_fec_number, InRange<int32_t>(1, 5));
  ReadJsonIf(value, "nackRatio", r.nack_ratio, InRange<int32_t>(1, 10));
  ReadJson(value, "preSendNack", r.pre_send_nack);
  ReadJsonIf(value, "preSendBitrateKbps", r.pre_send_bitrate_kbps, InRange<int32_t>(6, 12));
  double fec_smooth = 0;
  // The limits are tested in double precision before the value is narrowed to float. A value such
  // as 0.9 passes. A plain 0.8 lies just under the lower limit and 0.96 just over the upper one,
  // so both leave the default.
  if (ReadJson(value, "fecSmooth", fec_smooth) && fec_smooth >= 0.800000011920929 &&
      fec_smooth <= 0.9599999785423279) {
    r.fec_smooth = static_cast<float>(fec_smooth);
  }
  ReadJson(value, "redCheck", r.red_check);
  ReadJson(value, "musicMode", r.music_mode);
  ReadJson(value, "musicRedNum", r.music_red_num);
  ReadJson(value, "musicBrKbps", r.music_bitrate_kbps);
  ReadJson(value, "csrcEnable", r.csrc_enable);
  ReadJson(value, "roundRTTEnable", r.round_trip_rtt_enable);
  ReadJsonIf(value, "peakLevel", r.delay_peak_level, InRange<int32_t>(50, 500));
  ReadJson(value, "neteqFixEnable", r.neteq_packet_length_fix_enable);
  ReadJson(value, "minBitrateKbps", r.min_bitrate_kbps);
  ReadJson(value, "ackEnable", r.ack_enable);
  // Limited to 1 to 99 entries, so the negative acknowledgement list can be neither disabled nor
  // enlarged to 100 through this key.
  ReadJsonIf(value, "nlmSize", r.nack_list_max_size, InRange<int32_t>(1, 99));
  ReadJsonIf(value, "ackPeriod", r.ack_period_ms, Positive<int32_t>());
  ReadJson(value, "inbandFec", r.enable_opus_inband_fec);
  ReadJson(value, "extendInbandFec", r.enable_opus_extend_inband_fec);
  ReadJson(value, "rttLimitRatio", r.rtt_limit_ratio);
  ReadJson(value, "autoNackMin", r.auto_nack_interval_min_ms);
  ReadJson(value, "autoNackMax", r.auto_nack_interval_max_ms);
  ReadJson(value, "redCount", r.enable_red_count);
  ReadJson(value, "newRedLogic", r.enable_new_red_turning_logic);
  ReadJson(value, "newRedNackLogic", r.enable_new_red_nack_logic);
  ReadJson(value, "newTLLogic", r.enable_new_target_level_logic);
  ReadJsonIf(value, "extraTLmax", r.max_extra_target_level, InRange<int32_t>(1, 199));
  ReadJson(value, "acNeteq", r.accelerate_neteq);
  ReadJson(value, "rtx", r.enable_rtx);
  ReadJson(value, "errLRed", r.enable_rr_lossrate_based_red);
  ReadJson(value, "extLossRate", r.ext_loss_rate);
  ReadJson(value, "eneteqW", r.enable_neteq_waiting);
  ReadJson(value, "nack", r.enable_nack);
  ReadJson(value, "neteqBufferFix", r.enable_neteq_buffer_level_fix);
  ReadJson(value, "neteqTargetLevelFix", r.enable_neteq_target_level_fix);
  ReadJson(value, "sendSideBwe", r.send_side_bwe);
  ReadJsonIf(value, "bweNackMaxRtt", r.bwe_nack_max_rtt, InRange<int32_t>(50, 80));
  ReadJson(value, "enhanceRedOffset", r.enhance_red_offset);
  ReadJson(value, "neteqPaddingLossrateFix", r.enable_neteq_padding_lossrate_fix);
  ReadJson(value, "enhanceRedBitrate", r.enhance_red_bitrate);
  ReadJson(value, "alrBitrateEnable", r.enable_alr_bitrate);
  ReadJson(value, "bindFecNack", r.bind_fec_and_nack);
  *this = r;
}

void SdkConfig::FromJsonValue(const Json::Value& value) {
  SdkConfig& r = *this;  // the update resets the section first
  ReadJson(value, "releaseSdkThreadDelayMs", r.release_sdk_thread_delay_ms);
  ReadJson(value, "threadProxyClearMessageInDtor", r.thread_proxy_clear_message_in_dtor);
  ReadJson(value, "useThreadDelegate", r.use_thread_delegate);
  ReadJson(value, "enableTaskTrace", r.enable_task_trace);
  ReadJson(value, "enableMessageCounter", r.enable_message_counter);
  ReadJson(value, "useThreadProxyClear2", r.use_thread_proxy_clear2);
  ReadJson(value, "videoPipelineOptimizeV3", r.video_pipeline_optimize);
  // The older key is a fallback, read when the newer one did not yield true. An explicit false
  // under the V3 key therefore does not block it: V3 false with the old key true ends as true.
  if (!r.video_pipeline_optimize) ReadJson(value, "videoPipelineOptimize", r.video_pipeline_optimize);
  ReadJson(value, "useRtcCameraCaptureMac", r.use_rtc_camera_capture_mac);
  ReadJson(value, "useNativeBufferPipeline", r.use_native_framebuffer_pipeline);
  ReadJson(value, "deviceDefaultPrimary", r.device_default_primary);
  ReadJson(value, "enhanceStreamMute", r.enhance_stream_mute);
  ReadJson(value, "disableP2pAudioRtxSend", r.disable_p2p_audio_rtx_send);
  ReadJson(value, "enableAudioOptionForCodec", r.enable_audio_option_for_codec_setting);
  ReadJson(value, "enableAudioOptionForStereo", r.enable_audio_option_for_stereo);
  ReadJson(value, "enableUpdateForNewRenderObserver", r.enable_notify_for_new_render_observer);
  ReadJson(value, "fixBufferOverflowRenderThread", r.fix_buffer_overflow_render_thread_queue);
  ReadJson(value, "d3dSamplerModeOpt", r.d3d_sampler_mode_opt);
  ReadJson(value, "fixVideoTrackRaceCondition", r.fix_video_track_race_condition);
  ReadJson(value, "NotRenderInvisibleWindow", r.not_render_invisible_window);
  // Keys ending in "off" are stored as sent, without inversion, so true in the JSON means true in
  // the field of the same name.
  ReadJson(value, "bug47404486_avoid_invalid_this_off", r.bug47404486_avoid_invalid_this_off);
  ReadJson(value, "bug45554657_bad_thread_destroy_off", r.bug45554657_bad_thread_destroy_off);
  ReadJson(value, "arcrtc_fast_quality_callback_on", r.arcrtc_fast_quality_callback_on);
  ReadJson(value, "dropFrameWhenEncoderBlocked", r.drop_frame_when_encoder_blocked);
  ReadJson(value, "fixLocalRecorderCrashOff", r.fix_local_recorder_crash_off);
  ReadJson(value, "arcrtc_report_no_video_frame", r.arcrtc_report_no_video_frame);
  ReadJson(value, "arcrtc_general", r.arcrtc_general);
}

void P2pSignalingConfig::FromJsonValue(const Json::Value& value) {
  P2pSignalingConfig r;
  // The timers are stored as sent, with no range checks and no comparison between them. An absent
  // timer falls back to its default, so a sender may adjust a single one.
  ReadJson(value, "timer_1_ms", r.timer_1_ms);
  ReadJson(value, "timer_2_ms", r.timer_2_ms);
  ReadJson(value, "timer_a_initial_ms", r.timer_a_initial_ms);
  ReadJson(value, "timer_b_ms", r.timer_b_ms);
  ReadJson(value, "timer_d_ms", r.timer_d_ms);
  ReadJson(value, "timer_e_initial_ms", r.timer_e_initial_ms);
  ReadJson(value, "timer_f_ms", r.timer_f_ms);
  ReadJson(value, "timer_g_initial_ms", r.timer_g_initial_ms);
  ReadJson(value, "timer_h_ms", r.timer_h_ms);
  ReadJson(value, "timer_i_ms", r.timer_i_ms);
  ReadJson(value, "timer_j_ms", r.timer_j_ms);
  ReadJson(value, "timer_k_ms", r.timer_k_ms);
  ReadJson(value, "timer_m_ms", r.timer_m_ms);
  ReadJson(value, "timer_n_ms", r.timer_n_ms);
  ReadJson(value, "hangup_msg_ttl", r.hangup_msg_ttl);
  Json::Value methods;
  // The list is converted just when the key exists. Otherwise the new object's default list
  // stands, and methods from an earlier update are not carried over.
  if (GetJsonMember(value, "disabled_retransmit_methods", &methods)) {
    JsonArrayToStrings(methods, &r.disabled_retransmit_methods);
  }
  *this = std::move(r);
}

void P2pConfig::FromJsonValue(const Json::Value& value) {
  P2pConfig r;
  // Given in seconds, with 10 to 120 accepted for each of the three call phases. A value of 5 or
  // 300 is ignored and leaves that phase at its default without affecting the other two.
  ReadJsonIf(value, "makeCallTimeoutSeconds", r.makecall_timeout_seconds, InRange<int32_t>(10, 120));
  ReadJsonIf(value, "acceptCallTimeoutSeconds", r.acceptcall_timeout_seconds, InRange<int32_t>(10, 120));
  ReadJsonIf(value, "confirmCallTimeoutSeconds", r.confirmcall_timeout_seconds, InRange<int32_t>(10, 120));
  ReadJson(value, "waitRelayCandidate", r.wait_relay_candidate);
  *this = std::move(r);
}

void DplcConfigV3::FromJsonValue(const Json::Value& value) {
  DplcConfigV3 r;
  ReadJson(value, "enable", r.enable);
  // The two enable switches are read independently: neither implies or overrides the other here,
  // so consumers have to decide which takes precedence.
  ReadJson(value, "enablev2", r.enablev2);
  ReadJson(value, "enableCodecPlc", r.enableCodecPlc);
  ReadJson(value, "enableLevelLimit", r.enableLevelLimit);
  ReadJson(value, "enCheckVI", r.enCheckVI);
  ReadJson(value, "enHfOpt", r.enHfOpt);
  ReadJson(value, "enMergeOpt", r.enMergeOpt);
  ReadJson(value, "enCorrOpt", r.enCorrOpt);
  ReadJson(value, "enMusicmc", r.enMusicmc);
  ReadJson(value, "enableNeteqTimeMonitor", r.enableNeteqTimeMonitor);
  ReadJson(value, "x86VI", r.x86VI);
  ReadJson(value, "armVI", r.armVI);
  ReadJson(value, "cpuThreadNum", r.cpuThreadNum);
  ReadJson(value, "modelPath", r.modelPath);
  *this = std::move(r);
}

// ---------------------------------------------------------------------------
// One-field sections

void ScreenUpdateConfig::FromJsonValue(const Json::Value& value) {
  // The explicit assignment makes an absent key mean false, and not "unchanged". Writing the field
  // directly is enough because it is the one setting this section reads.
  enable_v2 = false;
  ReadJson(value, "enableV2", enable_v2);
}

void VideoDeviceConfig::FromJsonValue(const Json::Value& value) {
  // Same pattern: an update without the key, or with an unusable value, turns the device thread
  // off even if it was on before.
  use_device_thread = false;
  ReadJson(value, "useDeviceThread", use_device_thread);
}

void PacingConfig::FromJsonValue(const Json::Value& value) {
  // Without this reset, a true from an earlier update would outlast a section that no longer
  // mentions the key.
  history = false;
  ReadJson(value, "history", history);
}

void StatsOptConfig::FromJsonValue(const Json::Value& value) {
  // Here the fallback is true, unlike the other one-field sections. An empty section therefore
  // turns the option on, and just an explicit false turns it off.
  opt_stats_lock = true;
  ReadJson(value, "optStatsLock", opt_stats_lock);
}

}  // namespace vela::media
