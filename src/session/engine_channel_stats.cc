/*
 * Turns the media engine's JSON statistics into the records and the running summary that the
 * application's event handler receives. A channel report is parsed into the state under the mutex,
 * then copied out and dispatched without it; a quality report updates the CPU figures in the
 * summary and is dispatched as one flat structure. Bit rates and per-stream records describe the
 * latest report, while byte and packet totals grow until the session is reset. Join times and
 * local render rates come in through separate calls and are merged into the next channel report,
 * so a session should be reset before its join success is set.
 */
#include "src/session/engine_channel_stats.h"

#include <json/json.h>
#include <stdio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {
namespace {

// An integer attribute: unsigned 32-bit when it fits, else signed 32-bit
// when it fits, else 0. Absent members and other kinds read 0.
int64_t ReadInt(const Json::Value& attr, const char* key) {
  // The key is given by its two ends; the result points into `attr`, or is null when the member is
  // absent.
  const Json::Value* v = attr.find(key, key + strlen(key));
  if (!v || !v->isIntegral() || v->isBool()) return 0;
  // Unsigned is tried first so that counters above INT32_MAX keep their value: 3000000000 reads as
  // such, -5 falls through to the signed test, and 5000000000 fits neither and reads 0.
  if (v->isUInt()) return v->asUInt();
  if (v->isInt()) return v->asInt();
  return 0;
}
// Narrows the result, so a value above INT32_MAX turns negative: 4294967295 becomes -1.
int32_t ReadInt32(const Json::Value& attr, const char* key) { return static_cast<int32_t>(ReadInt(attr, key)); }

// A number attribute in single precision; 0 when absent or not a number.
float ReadNumber(const Json::Value& attr, const char* key) {
  const Json::Value* v = attr.find(key, key + strlen(key));
  if (!v || !v->isNumeric() || v->isBool()) return 0;
  return static_cast<float>(v->asDouble());
}

// Any value that is not a string reads as "", the same as an absent one.
std::string ReadText(const Json::Value& object, const char* key) {
  const Json::Value* v = object.find(key, key + strlen(key));
  return v && v->isString() ? v->asString() : std::string();
}

// kbit/s of a bit/s figure, rounded, in single precision.
int KbitPerSecond(float bitrate) { return static_cast<int>((bitrate + 500.0f) / 1000.0f); }

// Frames over a period as frames per second; 0 for an empty period.
int32_t Rate(int64_t frames, int64_t duration_ms) {
  // Multiplies before dividing to keep the fraction until the end, then cuts it off: 50 frames in
  // 2000 ms give 25, and 29 frames in 1001 ms give 28.
  return duration_ms == 0 ? 0 : static_cast<int32_t>(frames * 1000 / duration_ms);
}

// "W*H" into width and height; both 0 when the text does not hold two
// integers.
void ReadSize(const std::string& text, int32_t* width, int32_t* height) {
  int w = 0, h = 0;
  // Both numbers must convert: "640*360" gives 640 and 360, while "640x360" stops after the first
  // and gives 0 and 0.
  if (sscanf(text.c_str(), "%d*%d", &w, &h) == 2) {
    *width = w;
    *height = h;
  } else {
    *width = 0;
    *height = 0;
  }
}

// A JSON text attribute parsed; null kind when absent or unreadable.
Json::Value ReadJsonAttr(const Json::Value& attr, const char* key) {
  // The attribute is a string that itself holds JSON, so it takes a second parse. A failed parse
  // returns a fresh null value and not whatever the reader left in `parsed`.
  Json::Value parsed;
  const std::string text = ReadText(attr, key);
  if (!text.empty() && !vela::base::ReadJsonText(text, &parsed)) return Json::Value();
  return parsed;
}

// The size of the first element's "resolution" in a resolution array text.
void ReadResolutionArray(const Json::Value& attr, const char* key, int32_t* width, int32_t* height) {
  const Json::Value list = ReadJsonAttr(attr, key);
  std::string text;
  // When any of these checks fails the text stays empty, and ReadSize then sets both outputs to 0,
  // so the caller's fields are written in every case.
  if (list.isArray() && !list.empty() && list[0u].isObject()) text = ReadText(list[0u], "resolution");
  ReadSize(text, width, height);
}

// The simulcast layer that sends: the first layer with encoded frames in
// "attr_enc_frames_sim" (an array of one-member objects, layer to count),
// "0" without one.
std::string ActiveLayer(const Json::Value& attr) {
  // For [{"0":0},{"1":25}] the layer is "1": the first has encoded nothing and is passed over.
  const Json::Value layers = ReadJsonAttr(attr, "attr_enc_frames_sim");
  if (!layers.isArray()) return "0";
  for (const Json::Value& layer : layers) {
    // An element of the wrong shape ends the search, so later layers are not considered and "0" is
    // returned.
    if (!layer.isObject() || layer.empty()) break;
    const std::string name = layer.getMemberNames().front();
    if (ReadInt(layer, name.c_str()) > 0) return name;
  }
  return "0";
}

// The value of `layer` in a per-layer text: 0 when the attribute is
// absent, -1 when it has no entry for the layer (or does not parse).
int32_t LayerValue(const Json::Value& attr, const char* key, const std::string& layer) {
  // Keeps two cases apart for the reader of the record: 0 means the engine did not send the
  // figure, -1 that it sent it without this layer. With [{"0":500},{"1":900}] and layer "1" the
  // result is 900.
  if (!attr.isMember(key)) return 0;
  const Json::Value layers = ReadJsonAttr(attr, key);
  if (!layers.isArray()) return -1;
  for (const Json::Value& entry : layers) {
    // A malformed entry is skipped here, unlike in ActiveLayer, where it ends the search.
    if (!entry.isObject()) continue;
    const Json::Value* v = entry.find(layer.data(), layer.data() + layer.size());
    if (v && v->isNumeric()) return static_cast<int32_t>(v->asDouble());
  }
  return -1;
}

// Whatever does not name the camera is treated as the screen by the callers, including a stream
// without options.
bool IsCamera(const Json::Value& attr) { return ReadText(attr, "attr_stream_options").find("video:camera") != std::string::npos; }

// The summary keeps its bit rates in 16 bits; the sum is formed as an int and narrowed explicitly.
uint16_t AddRate(uint16_t to, int kbps) { return static_cast<uint16_t>(to + kbps); }

// Members of the quality report: integers when present and integers, else 0.
int32_t Member(const Json::Value& object, const char* key) { return ReadInt32(object, key); }

// The pointer leads into `object`, so it is valid only as long as the parsed root lives.
const Json::Value* ObjectMember(const Json::Value& object, const char* key) {
  const Json::Value* v = object.find(key, key + strlen(key));
  return v && v->isObject() ? v : nullptr;
}

}  // namespace

// The clock must share its time base with the join times passed to ResetSession and
// SetJoinSuccess, because the session's duration is the difference between them.
EngineStats::EngineStats(std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)) {}

// Parsing and dispatching each take the mutex for themselves, so it is free while callbacks run.
// Items of any other module are ignored.
void EngineStats::OnMvxEvent(const vela::media::StatsItem& item, EventDispatcher* dispatcher) {
  if (item.module == kChannelStatsEvent) {
    ParseChannelStats(item.extra);
    DispatchStats(dispatcher);
  } else if (item.module == kQualityEvent) {
    ProcessQualityReport(item.extra, dispatcher);
  }
}

void EngineStats::ParseChannelStats(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ParseLocked(text);
}

// Finds or creates the entry for a user; the caller holds the mutex. The reference must be used
// before the next call, since growing the vector can move its entries.
RemoteAudioStats& EngineStats::RemoteAudioEntryLocked(const std::string& user, bool mixed) {
  if (mixed) {
    // The user id also marks the mixed record as present: DispatchStats looks at it to decide what
    // to send.
    records_.mixed.userId = kMixedAudioUser;
    return records_.mixed;
  }
  for (RemoteAudioStats& entry : records_.remote_audio)
    if (user == entry.userId.c_str()) return entry;
  records_.remote_audio.emplace_back();
  records_.remote_audio.back().userId = user.c_str();
  return records_.remote_audio.back();
}

// The caller holds the mutex. Rates, delay and the record lists start from zero for each report,
// whereas the byte and packet totals are left out of this reset because they count the whole
// session.
void EngineStats::ParseLocked(const std::string& text) {
  // The per-report values.
  summary_.sentBitrate = summary_.sentAudioBitrate = summary_.sentVideoBitrate = 0;
  summary_.sendLossRate = 0;
  summary_.receivedBitrate = summary_.receivedAudioBitrate = summary_.receivedVideoBitrate = 0;
  summary_.receiveLossRate = 0;
  summary_.lastmileDelay = 0;
  // A track of 0 means "not in this report" and makes DispatchStats pass over the record; its
  // other fields keep their last values.
  records_.audio.audioTrack = 0;
  records_.camera.videoTrack = 0;
  records_.screen.videoTrack = 0;
  records_.mixed = RemoteAudioStats();
  records_.remote_audio.clear();
  records_.remote_video.clear();

  Json::Value root;
  // An unreadable report ends here, after the reset: rates stay at 0, the held video rates are not
  // used up and the duration keeps its previous value.
  if (!vela::base::ReadJsonText(text, &root) || !root.isArray()) return;
  // Notes which video sources have a reading in this report; the loop after the parsing fills in
  // for the others.
  bool reported[2] = {false, false};  // camera, screen
  for (const Json::Value& element : root) {
    if (!element.isObject() || ReadText(element, "logCatgory") != "channel_stats") continue;
    const Json::Value* reports = element.find("reports", "reports" + strlen("reports"));
    if (!reports || !reports->isArray() || reports->empty()) continue;
    // 19 is the length of the key and has to change with it.
    const Json::Value* participant = element.find("remoteParticipantId", "remoteParticipantId" + 19);
    // Kept apart from the text, so an absent participant differs from one with an empty id.
    const bool has_participant = participant && participant->isString();
    const std::string participant_id = has_participant ? participant->asString() : std::string();
    std::string user = ReadText(element, "remoteUserId");
    // Cut before any lookup, so that reports for the same long id meet in one entry.
    if (user.size() > kMaxUserIdLength) user.resize(kMaxUserIdLength);
    for (const Json::Value& report : *reports) {
      if (!report.isObject() || ReadText(report, "event") != "stats") continue;
      const std::string module = ReadText(report, "module");
      const Json::Value* attr_member = report.find("attr", "attr" + 4);
      const bool has_attr = attr_member && attr_member->isObject();
      // A report without attributes gets the null value, from which each read yields 0 or "". Only
      // "audio_neteq" goes on with it; the other branches ask for has_attr.
      const Json::Value& attr = has_attr ? *attr_member : Json::Value::nullSingleton();
      if (module == "audio_send_stream" && has_attr) {
        const float bitrate = ReadNumber(attr, "attr_bitrate");
        const int64_t bytes = ReadInt(attr, "attr_bytes");
        // With several audio streams the last one's record stays, while the summary below adds all
        // of them up.
        records_.audio = LocalAudioStats{1, static_cast<int32_t>(bitrate), 0, 0, ReadInt32(attr, "attr_average_volume")};
        summary_.sentBytes += bytes;
        summary_.sentAudioBytes += bytes;
        // Each stream is rounded to kbit/s before it is added: 1499 bit/s counts as 1 and 1500 as
        // 2.
        summary_.sentBitrate = AddRate(summary_.sentBitrate, KbitPerSecond(bitrate));
        summary_.sentAudioBitrate = AddRate(summary_.sentAudioBitrate, KbitPerSecond(bitrate));
      } else if (module == "video_send_stream" && has_attr) {
        // Chosen once, so that encoder bit rate, frame rate and QP all describe the same layer.
        const std::string layer = ActiveLayer(attr);
        const float bitrate = ReadNumber(attr, "attr_bitrate");
        const int64_t duration = ReadInt(attr, "attr_duration_ms");
        const int64_t bytes = ReadInt(attr, "attr_bytes");
        const bool camera = IsCamera(attr);
        LocalVideoStats v;
        v.videoTrack = camera ? 1 : 2;
        v.encoderBitrate = LayerValue(attr, "attr_enc_bitrates_sim", layer);
        v.sentBitrate = static_cast<int32_t>(bitrate);
        v.sentFrameRate = Rate(ReadInt(attr, "attr_network_send_frames"), duration);
        v.encodeFrameRate = LayerValue(attr, "attr_encoded_framerate_sim", layer);
        v.captureFrameRate = Rate(ReadInt(attr, "attr_capture_frames"), duration);
        // Does not come from this text: it is the rate that OnLocalRenderReport stored last for
        // the source.
        v.renderFrameRate = render_rate_[camera ? kRenderCamera : kRenderScreen];
        v.encodeQp = LayerValue(attr, "attr_encode_qp_sim", layer);
        ReadResolutionArray(attr, "attr_resolution_sim", &v.encodeWidth, &v.encodeHeight);
        ReadSize(ReadText(attr, "attr_cap_resolution"), &v.captureWidth, &v.captureHeight);
        (camera ? records_.camera : records_.screen) = v;
        // Remembered in case the next report has no reading for this source.
        held_send_[camera ? 0 : 1] = HeldVideoSend{KbitPerSecond(bitrate), true};
        reported[camera ? 0 : 1] = true;
        summary_.sentBytes += bytes;
        summary_.sentVideoBytes += bytes;
        summary_.sentBitrate = AddRate(summary_.sentBitrate, KbitPerSecond(bitrate));
        summary_.sentVideoBitrate = AddRate(summary_.sentVideoBitrate, KbitPerSecond(bitrate));
      } else if (module == "audio_recv_stream" || module == "audio_neteq") {
        if (!has_participant) continue;
        // "mcu" marks sound already mixed on the server, which has one record for everybody and
        // needs no user id.
        const bool mixed = participant_id == "mcu";
        if (!mixed && user.empty()) continue;
        if (module == "audio_neteq") {
          // Find-or-create lets the playout figures and the receive figures of one user meet in
          // one entry, whichever comes first in the report.
          RemoteAudioStats& entry = RemoteAudioEntryLocked(user, mixed);
          entry.totalFrozenTime = ReadInt32(attr, "attr_frozen_time");
          entry.speechExpandRate = ReadInt32(attr, "attr_speech_expand_rate");
          continue;
        }
        if (!has_attr) continue;
        const float bitrate = ReadNumber(attr, "attr_bitrate");
        const int64_t bytes = ReadInt(attr, "attr_bytes");
        const int64_t packets = ReadInt(attr, "attr_packets");
        // A negative loss would raise the estimates below in the wrong direction, so it counts as
        // none.
        const float loss = std::max(0.0f, ReadNumber(attr, "attr_recv_lossrate"));
        RemoteAudioStats& entry = RemoteAudioEntryLocked(user, mixed);
        // From a fraction to whole percent, rounded: 0.026 becomes 3.
        entry.audioLossRate = static_cast<int32_t>(100.0 * loss + 0.5);
        entry.receivedBitrate = static_cast<int32_t>(bitrate);
        summary_.receivedBytes += bytes;
        summary_.receivedAudioBytes += bytes;
        summary_.receivedBitrate = AddRate(summary_.receivedBitrate, KbitPerSecond(bitrate));
        summary_.receivedAudioBitrate = AddRate(summary_.receivedAudioBitrate, KbitPerSecond(bitrate));
        // At a loss of 1 the divisions would be by zero, so such a report adds no packets.
        // Otherwise the total is worked out from what arrived: 80 packets at a loss of 0.2 stand
        // for 100 in all, of which 20 were lost. The loss rate at the end divides these two
        // totals.
        if (loss < 1) {
          summary_.lostPackets += static_cast<int64_t>(static_cast<double>(loss) * packets / (1 - static_cast<double>(loss)));
          summary_.receivedPackets += static_cast<int64_t>(packets / (1 - static_cast<double>(loss)));
        }
      } else if (module == "video_recv_stream") {
        // Unlike audio, video needs attributes in any case, and a user id may be empty.
        if (!has_participant || participant_id.size() >= 256 || !has_attr) continue;
        const int64_t duration = ReadInt(attr, "attr_duration_ms");
        const float bitrate = ReadNumber(attr, "attr_bitrate");
        const int64_t bytes = ReadInt(attr, "attr_bytes");
        const int64_t packets = ReadInt(attr, "attr_packets");
        RemoteVideoStats v;
        v.userId = user.c_str();
        v.videoTrack = IsCamera(attr) ? 1 : 2;
        ReadResolutionArray(attr, "attr_resolution", &v.width, &v.height);
        v.receivedBitrate = static_cast<int32_t>(bitrate);
        v.decoderOutputFrameRate = Rate(ReadInt(attr, "attr_dec_frames"), duration);
        v.rendererOutputFrameRate = Rate(ReadInt(attr, "attr_render_frames"), duration);
        v.packetLossRate = ReadInt32(attr, "attr_fraction_lost");
        // Stuck time is passed on for the camera only; other video reports 0.
        v.totalFrozenTime = v.videoTrack == 1 ? ReadInt32(attr, "attr_stuck_time") : 0;
        v.fecRecoveredPackets = ReadInt32(attr, "attr_fec_recovered_packets");
        // Each video stream gets a record of its own, so a user with camera and screen appears
        // twice.
        records_.remote_video.push_back(v);
        summary_.receivedBytes += bytes;
        summary_.receivedVideoBytes += bytes;
        summary_.receivedBitrate = AddRate(summary_.receivedBitrate, KbitPerSecond(bitrate));
        summary_.receivedVideoBitrate = AddRate(summary_.receivedVideoBitrate, KbitPerSecond(bitrate));
        // The fraction lost is RTCP's, in 1/256: the same estimate as audio.
        const double loss = std::clamp(v.packetLossRate, 0, 255) / 256.0;
        // The clamp to 255 keeps 1 - loss at 1/256 or more, so the division is defined. A value of
        // 64 is a loss of 0.25: 75 packets received count as 100, with 25 lost.
        summary_.lostPackets += static_cast<int64_t>(loss * packets / (1 - loss));
        summary_.receivedPackets += static_cast<int64_t>(packets / (1 - loss));
      } else if (module == "bwe" && has_attr) {
        // One way is taken as half the round trip.
        summary_.lastmileDelay = static_cast<uint16_t>(ReadInt(attr, "attr_rtt") / 2);
        summary_.sendLossRate = ReadInt32(attr, "attr_lossrate");
      } else if (module == "ice_channel" && has_attr) {
        // Writes the same field as the "bwe" report, so whichever of them comes later in the text
        // decides the delay.
        summary_.lastmileDelay = static_cast<uint16_t>(ReadInt(attr, "attr_max_rtt") / 2);
      }
    }
  }
  // A sent stream whose source had no new reading this period is still
  // sending: its last bitrate stands in the summary for one report.
  for (int track = 0; track < 2; ++track) {
    HeldVideoSend& held = held_send_[track];
    // Needs an earlier reading: a source that has not sent in this session adds nothing.
    if (reported[track] || !held.valid) continue;
    summary_.sentBitrate = AddRate(summary_.sentBitrate, held.kbps);
    summary_.sentVideoBitrate = AddRate(summary_.sentVideoBitrate, held.kbps);
    // Used once; a second report in a row without a reading counts the source as stopped, until a
    // new reading sets it again.
    held.valid = false;
  }
  // Without packets the rate stays at the 0 set above. The totals cover the session, so this is
  // the loss since its start and not that of the last period.
  if (summary_.receivedPackets != 0)
    summary_.receiveLossRate = static_cast<int32_t>(summary_.lostPackets * 100 / summary_.receivedPackets);
  // Counts from the successful join: now 10000, start 2000 and cost 500 give 7500. Until the join
  // has succeeded the cost is 0 and the time runs from the start.
  summary_.duration = now_ms_() - join_start_ms_ - join_cost_ms_;
}

// Copies the state under the lock and makes the callbacks without it, because a handler may call
// GetRtcEngineStats, which takes the same mutex, and would otherwise block on itself.
void EngineStats::DispatchStats(EventDispatcher* dispatcher) {
  if (!dispatcher) return;
  Records records;
  RtcEngineStats summary;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records = records_;
    summary = summary_;
  }
  if (records.audio.audioTrack) dispatcher->OnLocalAudioStats(RTC_FROM_HERE, records.audio);
  if (records.camera.videoTrack) dispatcher->OnLocalVideoStats(RTC_FROM_HERE, records.camera);
  if (records.screen.videoTrack) dispatcher->OnLocalVideoStats(RTC_FROM_HERE, records.screen);
  // Mixed audio takes the place of the per-user records; the two are not sent together.
  if (records.mixed.userId.c_str()[0] != '\0') {
    dispatcher->OnRemoteAudioStats(RTC_FROM_HERE, records.mixed);
  } else {
    for (const RemoteAudioStats& entry : records.remote_audio) dispatcher->OnRemoteAudioStats(RTC_FROM_HERE, entry);
  }
  for (const RemoteVideoStats& entry : records.remote_video) dispatcher->OnRemoteVideoStats(RTC_FROM_HERE, entry);
  // Sent last and after each channel report, even one that could not be read.
  dispatcher->OnStats(RTC_FROM_HERE, summary);
}

// Reads one quality report into a flat structure. Sections may be missing, and each present one
// fills only its own fields; text that is not a JSON object is dropped without a callback.
void EngineStats::ProcessQualityReport(const std::string& text, EventDispatcher* dispatcher) {
  Json::Value root;
  if (!vela::base::ReadJsonText(text, &root) || !root.isObject()) return;
  const Json::Value* system = ObjectMember(root, "system");
  // Both figures must be there, since the system value is built on the app's; otherwise the
  // summary keeps its earlier ones. Dividing by 100 rounds: 1249 gives 12 and 1250 gives 13.
  if (system && (*system)["c_c"].isIntegral() && (*system)["o_c"].isIntegral()) {
    std::lock_guard<std::mutex> lock(mutex_);
    summary_.appCpu = (Member(*system, "c_c") + 50) / 100;
    summary_.systemCpu = summary_.appCpu + (Member(*system, "o_c") + 50) / 100;
  }
  // Placed after the summary update, so the CPU figures reach GetRtcEngineStats even with no
  // dispatcher.
  if (!dispatcher) return;
  tagQualityReport q;
  if (system) {
    q.processCpu = Member(*system, "p_c");
    q.logicalCpus = Member(*system, "l_c");
    q.batteryFull = Member(*system, "b_f");
    q.cpuClock = (Member(*system, "c_c") + 50) / 100;
    q.otherCpuClock = (Member(*system, "o_c") + 50) / 100;
    q.totalMemory = Member(*system, "t_m");
    q.consumedMemory = Member(*system, "c_m");
    q.otherMemory = Member(*system, "o_m");
  }
  if (const Json::Value* network = ObjectMember(root, "network")) {
    q.lossRate = Member(*network, "l_r");
    q.rtt = Member(*network, "rtt");
    q.receiveBitrate = Member(*network, "r_b");
    q.sendBitrate = Member(*network, "s_b");
    q.signalLevel = Member(*network, "signal_level");
    const std::string type = ReadText(*network, "n_t");
    std::strncpy(q.networkType, type.c_str(), sizeof q.networkType - 1);
  }
  if (const Json::Value* up = ObjectMember(root, "audio_up")) {
    q.audioUpBitrate = Member(*up, "b_r");
    q.audioUpLevel = Member(*up, "dB");
  }
  if (const Json::Value* down = ObjectMember(root, "audio_down")) {
    q.audioDownBitrate = Member(*down, "b_r");
    q.audioDownLevel = Member(*down, "dB");
  }
  // Each mode's streams; `first_only` for the downlink, whose members count
  // their first stream alone.
  auto walk = [](const Json::Value* group, bool first_only, auto&& each) {
    // A section missing from the report comes in as null and leaves its fields alone.
    if (!group) return;
    for (const Json::Value& member : *group) {
      if (!member.isObject()) continue;
      const std::string mode = ReadText(member, "mode");
      const Json::Value& streams = member["streams"];
      // A member without a mode or without streams has nothing to assign to a source.
      if (mode.empty() || !streams.isArray() || streams.empty()) continue;
      // Starts again at 0 for each member, so a later member of the same mode with a sized stream
      // replaces the size taken from an earlier one.
      int64_t largest = 0;  // per member
      for (const Json::Value& stream : streams) {
        if (!stream.isObject()) continue;
        int32_t w = 0, h = 0;
        ReadSize(ReadText(stream, "r"), &w, &h);
        each(mode, stream, w, h, &largest);
        if (first_only) break;
      }
    }
  };
  // References to fields of `q`, so that one lambda fills either the camera or the screen set;
  // writing through them changes the report directly.
  struct Up {
    int32_t &bitrate, &capture_fps, &drop_fps, &fps, &hardware, &width, &height;
  };
  Up camera_up{q.cameraUpBitrate, q.cameraUpCaptureFps, q.cameraUpDropFps, q.cameraUpFps,
               q.cameraUpHardware, q.cameraUpWidth,      q.cameraUpHeight};
  Up screen_up{q.screenUpBitrate, q.screenUpCaptureFps, q.screenUpDropFps, q.screenUpFps,
               q.screenUpHardware, q.screenUpWidth,      q.screenUpHeight};
  walk(ObjectMember(root, "video_up"), false,
       [&](const std::string& mode, const Json::Value& s, int32_t w, int32_t h, int64_t* largest) {
         if (mode != "camera" && mode != "screen") return;
         Up& f = mode == "camera" ? camera_up : screen_up;
         // Streams of one source share the link, so their bit rates add up, while for frame rates
         // the highest one counts.
         f.bitrate += Member(s, "b_r");
         f.capture_fps = std::max(f.capture_fps, Member(s, "c_f"));
         f.drop_fps = std::max(f.drop_fps, Member(s, "d_f"));
         f.fps = std::max(f.fps, Member(s, "fps"));
         // Size and hardware flag follow the largest picture: after 320*180 (57600) a stream of
         // 1280*720 (921600) takes over. The product is formed in 64 bits because two 32-bit
         // numbers can exceed an int. Equal sizes keep the first, and a stream without a size
         // changes nothing.
         if (static_cast<int64_t>(w) * h > *largest) {
           *largest = static_cast<int64_t>(w) * h;
           f.hardware = Member(s, "hw");
           f.width = w;
           f.height = h;
         }
       });
  struct Down {
    int32_t &bitrate, &fps, &render_fps, &hardware, &width, &height;
  };
  Down camera_down{q.cameraDownBitrate,  q.cameraDownFps,   q.cameraDownRenderFps,
                   q.cameraDownHardware, q.cameraDownWidth, q.cameraDownHeight};
  Down screen_down{q.screenDownBitrate,  q.screenDownFps,   q.screenDownRenderFps,
                   q.screenDownHardware, q.screenDownWidth, q.screenDownHeight};
  walk(ObjectMember(root, "video_down"), true,
       [&](const std::string& mode, const Json::Value& s, int32_t w, int32_t h, int64_t*) {
         if (mode != "camera" && mode != "screen") return;
         Down& f = mode == "camera" ? camera_down : screen_down;
         f.bitrate += Member(s, "b_r");
         f.fps = std::max(f.fps, Member(s, "fps"));
         f.render_fps = std::max(f.render_fps, Member(s, "r_f"));
         // Set once any counted stream is decoded in hardware and not cleared again, whereas the
         // uplink takes the flag from its largest stream.
         if (Member(s, "hw") != 0) f.hardware = 1;
         // Compared with the size already in the report, so the largest picture over all members
         // of the mode wins and the per-member maximum is not needed.
         if (static_cast<int64_t>(w) * h > static_cast<int64_t>(f.width) * f.height) {
           f.width = w;
           f.height = h;
         }
       });
  dispatcher->OnQualityReport(RTC_FROM_HERE, q);
}

// Begins a session: totals, records and join cost go back to their defaults, and the duration is
// counted from `join_start_ms`.
void EngineStats::ResetSession(int64_t join_start_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  summary_ = RtcEngineStats();
  records_ = Records();
  // Otherwise the last session's video rate could still be added to the first report of the new
  // one.
  held_send_[0] = held_send_[1] = HeldVideoSend();
  join_start_ms_ = join_start_ms;
  join_cost_ms_ = 0;
}

void EngineStats::SetJoinSuccess(int64_t join_success_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Measured from the start given to ResetSession, so that call has to come first. A start of 2000
  // and a success at 2500 give 500; a success before the start counts as 0, and a very long join
  // is capped at INT32_MAX.
  join_cost_ms_ = static_cast<int32_t>(std::clamp<int64_t>(join_success_ms - join_start_ms_, 0, INT32_MAX));
  summary_.joinTimeOffset = join_cost_ms_;
}

void EngineStats::OnLocalRenderReport(int source_type, int64_t duration_ms, int frames) {
  // The type is used as an index into render_rate_, so other values must not get past this line.
  if (source_type != kRenderCamera && source_type != kRenderScreen) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored as a rate, 30 frames in 2000 ms being 15, until the next "video_send_stream" report of
  // this source picks it up.
  render_rate_[source_type] = Rate(frames, duration_ms);
}

// Returns a copy made under the lock, so its figures belong together even while another thread
// parses a report.
RtcEngineStats EngineStats::GetRtcEngineStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return summary_;
}

EngineStats::Records EngineStats::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

}  // namespace vela::rtc
