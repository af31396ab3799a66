// ConferenceClientImpl: what the server tells the client about the
// connection (disconnection, channel deletion, failover, stream errors,
// session negotiation, heartbeat, migration, signalling state), the
// media-service events with their delivery to the application, the
// statistics log items, and the uplink congestion detector.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;
using Node = sio::message::ptr;

namespace {

constexpr int32_t kFailoverQuitCode = 21102;

// Matching is exact, and a reason without a branch, the empty string included, yields 0. A new
// reason that the application has to tell apart therefore needs a branch here. For example,
// "conference_destroy" would give 0.
int32_t DisconnectReasonCode(const std::string& reason) {
  if (reason == "on_drop") return 1;
  if (reason == "self_leave") return 2;
  // A connection that is gone for good: the server unreachable after every
  // reconnection attempt, or refusing the relogin without a migration. The
  // application must hear that its session ended, as for a lost connection.
  if (reason == "signal_disconnected" || reason == "signal_error" || reason == "signal_relogin_error") return 3;
  if (reason == "user_replace") return 4;
  return 0;
}

// Text that parses but is not an object, such as "[1]", is refused as well. The callers look
// members up by key, which JsonCpp supports for objects and not for arrays or plain values.
bool ParseAttributes(const std::string& text, Json::Value* value) {
  return vela::base::ReadJsonText(text, value) && value->isObject();
}

}  // namespace

// ---- Connection events -------------------------------------------------------------------------

void ConferenceClientImpl::TearDownSession(const std::string& leave_reason) {
  // The hook runs ahead of the other steps, while the monitor, the statistics and the channel
  // lists have not yet been touched by this teardown.
  TeardownHook();
  signaling_channel_connected_ = false;
  if (monitor_) {
    monitor_->Stop();
    monitor_->Clear();
  }
  // The leave event is recorded before the statistics stop, and both come before ConsumeLogItems,
  // so that what they leave behind can still go out with the last batch.
  if (conference_statistics_) {
    conference_statistics_->RecordLeaveEvent(leave_reason);
    conference_statistics_->StopStats();
  }
  ConsumeLogItems();
  // Channels go last, after the statistics have been stopped and drained. The closing list is
  // released too, so a channel already taken out of the publish or subscribe list is not left
  // behind.
  ReleaseChannels(publish_pcs_);
  ReleaseChannels(subscribe_pcs_);
  ReleaseChannels(closing_pcs_);
  // Zeroed so that a later session does not start from the SSRC prefix and mask of this one.
  ssrc_prefix_ = 0;
  ssrc_mask_ = 0;
}

// The raw reason goes into the leave event, while observers get the number from
// DisconnectReasonCode. With "user_replace" the statistics record that text and the application
// receives 4. The teardown comes first, so the session's channels are already released when the
// notification is handed out.
void ConferenceClientImpl::OnServerDisconnected(const std::string& reason) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::OnServerDisconnected, reason:" + reason, this);
  TearDownSession(reason);
  const int32_t code = DisconnectReasonCode(reason);
  NotifyObservers("OnServerDisconnected", "Call ConferenceClientObserver::OnServerDisconnected",
                  [code](ConferenceClientObserver& o) { o.OnServerDisconnected(code); });
}

// Observers are told in either case. The configuration switch decides whether the client also
// tears the session down itself or leaves that to whoever reacts to the notification.
void ConferenceClientImpl::OnServerDeletedChannel(const std::string& channel_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnServerDeletedChannel, cid=" << channel_id;
  MvxConfigPtr config = Config();
  if (config->Snapshot(&vela::media::MvxConfig::kSignalBigConferenceOptimizeConfig)
          .optimize_signal_for_big_conference) {
    // Calls the teardown directly and not through OnServerDisconnected, so the application hears
    // of the deleted channel without a disconnection code on top.
    TearDownSession("conference_destroy");
    // The stream bookkeeping goes with the conference. Once this map is empty, a late 90000 or
    // 90001 event finds no stream for its SSRC and is ignored.
    sfu_audio_ssrc_streams_.clear();
    ssrc_groups_.clear();
    screen_cast_stream_ids_.clear();
    resync_removed_stream_ids_.clear();
    // The release function is an optional service, so it is tested for presence as well as for the
    // codec setting before it is called.
    if (config->GetVideoCodecConfig().checkCodecBlock && services_.release_block_check) {
      services_.release_block_check();
    }
  }
  NotifyObservers("OnServerDeletedChannel", "Call ConferenceClientObserver::OnServerDeletedChannel",
                  [channel_id](ConferenceClientObserver& o) { o.OnServerDeletedChannel(channel_id); });
}

// Dispatches on actionName. "reoffer" renegotiates one session and so needs a sessionId, "quit"
// concerns the whole client and needs nothing more, and any other action is ignored without a log
// line.
void ConferenceClientImpl::OnServerFailover(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::OnServerFailover", this);
  if (!SioHas(message, "actionName")) {
    VELA_LOG(WARNING) << "NULL actionName";
    return;
  }
  const std::string action = SioText(message, "actionName");
  if (action == "reoffer") {
    if (!SioHas(message, "sessionId")) {
      VELA_LOG(WARNING) << "NULL session_id in reoffer action";
      return;
    }
    TriggerOnFailoverReoffer(SioText(message, "sessionId"));
  } else if (action == "quit") {
    TriggerOnFailoverQuit();
  }
}

void ConferenceClientImpl::OnStreamError(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::OnStreamError", this);
  // A missing or non-string streamId ends the handling here, so the lookup below is not tried with
  // a made-up id.
  if (!SioIs(message, "streamId", sio::message::flag_string)) return;
  // The field is called streamId, but its value is used as the session id under which the channel
  // is looked up.
  const std::string session_id = SioText(message, "streamId");
  VELA_LOG(ERROR) << "MCU reports connection failed for stream " << session_id;
  if (ChannelPtr channel = GetConferencePeerConnectionChannel(session_id)) {
    channel->OnStreamError("MCU reported an error was occurred for certain stream.");
  }
}

// Routes a negotiation message to its channel. peerId takes precedence over id when both are
// present, and a message with neither is dropped silently, since no channel could be found for it.
void ConferenceClientImpl::OnSignalingMessage(sio::message::ptr message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::string session_id;
  if (SioHas(message, "peerId")) {
    session_id = SioText(message, "peerId");
  } else if (SioHas(message, "id")) {
    session_id = SioText(message, "id");
  } else {
    return;
  }
  const std::string status = SioText(message, "status");
  // Both the type and the value are checked, so DeliverSignalingStatus receives one of the three
  // known words. A message with status "offer", for example, is logged and dropped before the
  // channel lookup.
  if (!SioIs(message, "status", sio::message::flag_string) ||
      (status != "soac" && status != "ready" && status != "error")) {
    VELA_LOG(WARNING) << "Ignore signaling status except soac/ready/error.";
    return;
  }
  VELA_LOG(INFO) << "OnSignalingMessage type:" << status << " id:" << session_id;
  ChannelPtr channel = GetConferencePeerConnectionChannel(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "Received signaling message from unknown sender.";
    return;
  }
  DeliverSignalingStatus(*channel, status, message);
}

// Just passes the news on. Channels, statistics and connection flags stay as they are, so a
// heartbeat timeout by itself does not end the session here.
void ConferenceClientImpl::OnSignalHeartbeatTimeout() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnSignalHeartbeatTimeout";
  NotifyObservers("OnSignalHeartbeatTimeout", "Call ConferenceClientObserver::OnSignalHeartbeatTimeout",
                  [](ConferenceClientObserver& o) { o.OnSignalHeartbeatTimeout(); });
}

void ConferenceClientImpl::OnSignalHeartbeatAlive() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnSignalHeartbeatAlive";
  NotifyObservers("OnSignalHeartbeatAlive", "Call ConferenceClientObserver::OnSignalHeartbeatAlive",
                  [](ConferenceClientObserver& o) { o.OnSignalHeartbeatAlive(); });
}

// A migration request has three outcomes, depending on the reason and on whether media still
// flows: a full disconnection, silence, or the notification with the reason and the items.
void ConferenceClientImpl::OnServerMigration(const std::string& reason, const std::vector<std::string>& items) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::OnServerMigration, reason:" << reason;
  // With no channel at all there is nothing that could still carry media.
  const bool channels_down = !(publish_pcs_.empty() && subscribe_pcs_.empty()) && !HasConnectedChannel();
  // The test is that none of the channels is connected, not that some are missing. With signalling
  // and media both gone, the event is handled as a lost session and the application gets code 3.
  // One channel still connected is enough to go on to the migration notice.
  if (reason == "signal_disconnected" && channels_down) {
    VELA_LOG(WARNING) << "ConferenceClientImpl::OnServerMigration, not all of the pccs are connected";
    OnServerDisconnected(reason);
    return;
  }
  // Unlike the case above, this one neither tears the session down nor tells the observers
  // anything.
  if (reason == "signal_reconnect_timeout" && channels_down) {
    VELA_LOG(WARNING) << "ConferenceClientImpl::OnServerMigration, not all of the pccs are connected";
    return;
  }
  NotifyObservers("OnServerMigration", "Call ConferenceClientObserver::OnServerMigration",
                  [reason, items](ConferenceClientObserver& o) { o.OnServerMigration(reason, items); });
}

// Other states are dropped. A successful relogin is turned into a media-service style event and
// sent through OnMvxEvent, so the application receives it by the same route as the engine's own
// events.
void ConferenceClientImpl::OnSignalStateEvent(const std::string& state) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (state != "relogin_success") return;
  Json::Value attributes(Json::objectValue);
  attributes["event"] = state;
  Json::StreamWriterBuilder writer;
  // An empty indentation makes JsonCpp write the object on one line: {"event":"relogin_success"}.
  writer["indentation"] = "";
  OnMvxEvent(vela::media::StatsItem("signal_states", 1, 22028, "reloginDone", Json::writeString(writer, attributes)));
}

// ---- Failover ------------------------------------------------------------------------------------

void ConferenceClientImpl::TriggerOnFailoverReoffer(const std::string& session_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::TriggerOnFailoverReoffer:" << session_id;
  // Marked before the lookup, so the failover is noted in the statistics even when the session has
  // no channel any more.
  if (conference_statistics_) conference_statistics_->MarkFailover(session_id);
  ChannelPtr channel = GetConferencePeerConnectionChannel(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "try call reoffer for unexisted pcc session id = " << session_id;
    return;
  }
  channel->Reoffer();
  // Reapplies the remembered gains and voice-activity switches after the new offer. This covers
  // all remembered sessions, not just the one that was renegotiated.
  if (Config()->GetSimultaneousInterpretationConfig().fix61363094) RecoverCurrentAudioStreamSetting();
}

void ConferenceClientImpl::RecoverCurrentAudioStreamSetting() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::RecoverCurrentAudioStreamSetting";
  // Copies: the calls below may change the remembered settings.
  const std::map<std::string, float> gains = stream_volume_gains_;
  const std::map<std::string, bool> notifiers = vad_notifier_enabled_;
  // Results are ignored on purpose of the loop: a session whose channel has gone yields -1 and a
  // warning, and the remaining sessions still get their settings back.
  for (const auto& [session_id, gain] : gains) SetStreamVolumeGain(session_id, gain);
  for (const auto& [session_id, enabled] : notifiers) EnableStreamVadChangedNotifier(session_id, enabled);
}

// Leaves the channels and statistics untouched and passes the quit code to the observers, so
// ending the session is up to the application.
void ConferenceClientImpl::TriggerOnFailoverQuit() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl::TriggerOnFailoverQuit";
  NotifyObservers("TriggerOnFailoverQuit", "Call ConferenceClientObserver::OnFailoverQuit",
                  [](ConferenceClientObserver& o) { o.OnFailoverQuit(kFailoverQuitCode); });
}

// ---- Media-service events ------------------------------------------------------------------------

void ConferenceClientImpl::OnMvxEvent(const vela::media::StatsItem& event) {
  // Handles an event in two stages: first the client's own reaction, chosen by code, then delivery
  // to the application. A return between the two keeps the event from the observers, while a break
  // lets it go on.
  RTC_CHECK(sdk_thread::IsCurrent());
  if (event.type > 1) {
    VELA_LOG(INFO) << "OnMvxEvent code:" << event.code << ", message:" << event.name << ",attr:" << event.extra;
  }
  Json::Value attributes;
  // Missing or malformed attributes are not an error. parsed stays false, the helpers below then
  // report every member as absent, and the event can still be delivered.
  const bool parsed = !event.extra.empty() && ParseAttributes(event.extra, &attributes);
  // The pointer refers into attributes and is valid for the rest of this call. Null stands for no
  // attributes, a missing key or a value that is not a string, so one test covers all three.
  auto text_member = [&](const char* key) -> const Json::Value* {
    return parsed && attributes.isMember(key) && attributes[key].isString() ? &attributes[key] : nullptr;
  };
  // JsonCpp counts a number such as 40.0 as integral, so it yields 40. A missing key, a string or
  // 40.5 yields the fallback.
  auto int_member = [&](const char* key, int64_t fallback) {
    return parsed && attributes.isMember(key) && attributes[key].isIntegral() ? attributes[key].asInt64() : fallback;
  };
  switch (event.code) {
    case 14007:
      if (const Json::Value* session = text_member("sessionid")) {
        // Unlike the round-trip times, rr may have a fraction, so any number is accepted and kept
        // as a double. All four values use -1 for "not given", which keeps a missing value apart
        // from a measured 0.
        const double rr = parsed && attributes.isMember("rr") && attributes["rr"].isNumeric()
                              ? attributes["rr"].asDouble()
                              : -1.0;
        if (conference_statistics_) {
          conference_statistics_->RecordRtt(session->asString(), int_member("rtt", -1), int_member("min_rtt", -1),
                                            int_member("max_rtt", -1), rr);
        }
      }
      break;
    case 90000:
    case 90001:
      if (parsed && attributes.isMember("ssrc") && attributes["ssrc"].isIntegral()) {
        // Read as 64 bits first: an SSRC uses the full unsigned 32-bit range, and one such as
        // 3000000000 does not fit a signed 32-bit integer.
        const uint32_t ssrc = static_cast<uint32_t>(attributes["ssrc"].asInt64());
        if (event.code == 90000) {
          RegisterSfuAudioChannelStatistics(ssrc);
        } else {
          DeregisterSfuAudioChannelStatistics(ssrc);
        }
      }
      break;
    case 19006:
    case 19020:
      if (const Json::Value* session = text_member("sessionid")) {
        if (conference_statistics_) {
          conference_statistics_->SetChannelTime(session->asString(), static_cast<uint64_t>(int_member("time", 0)));
        }
      }
      break;
    case 19025:
      if (const Json::Value* session = text_member("sessionid")) {
        // A missing size becomes 0 and is passed on. A negative one is refused later, in
        // OnVideoEncodeResolutionChange.
        const int32_t width = static_cast<int32_t>(int_member("width", 0));
        const int32_t height = static_cast<int32_t>(int_member("height", 0));
        VELA_LOG(INFO) << "encode resolution change. width:" << width << ",height:" << height;
        OnVideoEncodeResolutionChange(session->asString(), width, height);
      }
      break;
    case 19026:
      if (const Json::Value* session = text_member("sessionid")) {
        const uint32_t source_ssrc = static_cast<uint32_t>(int_member("source_ssrc", 0));
        VELA_LOG(INFO) << "decode source change. source_ssrc:" << source_ssrc << ", sessionid:" << session->asString();
        OnVideoDecodeSourceChange(session->asString(), source_ssrc);
      }
      break;
    // A request to drain the metric items, not news for the application, hence the return in place
    // of a break.
    case 700001:
      ConsumeMetricLogItems();
      return;
    default:
      break;
  }
  // Both ends are included. These three codes stop here, before interception and delivery.
  if (event.code >= 14016 && event.code <= 14018) return;
  // The switch is tested first, so with it off InterceptStatusEvent is not called. With it on, a
  // true result means the event has been dealt with and goes no further.
  if (Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_no_delivery_event &&
      InterceptStatusEvent(event)) {
    return;
  }
  // This client keeps no event from the application (its filter says no).
  DeliveryStatusCode(event);
}

// Posts one task per observer to the application thread. The task holds its own copy of the event
// and a weak reference, locked when it runs, so an observer destroyed in the meantime is skipped
// and not kept alive by a queued event.
void ConferenceClientImpl::DeliveryStatusCode(const vela::media::StatsItem& event) {
  for (const ObserverRef& ref : observers_) {
    SdkThread::Post2App("DeliveryStatusCode", [ref, event] {
      if (std::shared_ptr<ConferenceClientObserver> observer = ref.lock()) observer->OnMvxEvent(event);
    });
  }
}

// Needs the SSRC to be mapped to a stream already, otherwise nothing is started. The statistics
// channel is named after the stream: stream "abc" gives "abc-audio".
void ConferenceClientImpl::RegisterSfuAudioChannelStatistics(uint32_t ssrc) {
  auto it = sfu_audio_ssrc_streams_.find(ssrc);
  if (it == sfu_audio_ssrc_streams_.end() || !it->second) return;
  const std::string channel_id = it->second->Id() + "-audio";
  VELA_LOG(INFO) << "Register sfu audio channelstatistics and webrtcstatsmodule, " << ", channel id is " << channel_id
                 << ", ssrc is " << ssrc;
  if (conference_statistics_) conference_statistics_->StartSfuAudioChannel(channel_id, ssrc);
}

// Must build the same id as RegisterSfuAudioChannelStatistics, because the stop goes by id alone.
// The SSRC entry must also still be in the map at this point, or the running statistics channel is
// not found.
void ConferenceClientImpl::DeregisterSfuAudioChannelStatistics(uint32_t ssrc) {
  auto it = sfu_audio_ssrc_streams_.find(ssrc);
  if (it == sfu_audio_ssrc_streams_.end() || !it->second) return;
  const std::string channel_id = it->second->Id() + "-audio";
  VELA_LOG(INFO) << "Deregister sfu audio channelstatistics for unsubscribed stream, " << ", channel id is "
                 << channel_id << ", ssrc is " << ssrc;
  if (conference_statistics_) conference_statistics_->StopSfuAudioChannel(channel_id);
}

void ConferenceClientImpl::OnVideoEncodeResolutionChange(const std::string& session_id, int32_t width, int32_t height) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (ChannelPtr channel = GetConferencePeerConnectionChannel(session_id)) {
    // Checked before the casts, since -1 would turn into 4294967295 as an unsigned size.
    if (width < 0 || height < 0) return;
    channel->OnVideoEncodeResolutionChange(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  }
}

// Applies to subscriptions whose sub-stream id contains "vad_logic", where the shown source can
// change. It finds the remote stream that owns the new source SSRC, remembers it as the active one
// and reports its mute state to the statistics.
void ConferenceClientImpl::OnVideoDecodeSourceChange(const std::string& session_id, const uint32_t& source_ssrc) {
  RTC_CHECK(sdk_thread::IsCurrent());
  ChannelPtr channel = GetConferencePeerConnectionChannel(session_id);
  if (!channel || channel->GetSubStreamId().find("vad_logic") == std::string::npos) return;
  // Defaults for an SSRC that no remote stream owns: the active stream stays the same, and the
  // source is reported as not muted.
  std::string active = vad_active_stream_id_;
  bool muted = false;
  for (const auto& [id, stream] : remote_streams_) {
    if (!stream) continue;
    const std::vector<uint32_t> ssrcs = stream->AudioSsrcs();
    const std::vector<uint32_t> video = stream->VideoSsrcs();
    // The SSRC may belong to the audio or the video of a stream. The first owner in map order ends
    // the search.
    bool owns = false;
    for (uint32_t s : ssrcs) owns = owns || s == source_ssrc;
    for (uint32_t s : video) owns = owns || s == source_ssrc;
    if (!owns) continue;
    active = id;
    muted = stream->VideoStatus() == "inactive";
    VELA_LOG(INFO) << "OnVideoDecodeSourceChange vad stream current active source stream:" << id
                   << " muted:" << muted;
    break;
  }
  if (active != vad_active_stream_id_) vad_active_stream_id_ = active;
  char key[16];
  // The key is the audio SSRC of the subscription itself, not source_ssrc. A 32-bit number has at
  // most ten digits, so it fits the buffer with its terminator.
  std::snprintf(key, sizeof(key), "%u", channel->GetAudioSsrc());
  if (conference_statistics_) conference_statistics_->OnSourceMuteOrUnmute(key, 2, muted);
}

// ---- Statistics log items -------------------------------------------------------------------------

namespace {

// Moves the items with entries into a batch; true when something is to be
// reported (an absent item also asks for a report).
bool BuildBatch(std::vector<std::unique_ptr<LogItem>>& items, std::vector<std::unique_ptr<LogItem>>* batch) {
  bool report = false;
  for (std::unique_ptr<LogItem>& item : items) {
    // A null item sets the report flag without adding to the batch, so the batch can be empty
    // although the result is true.
    if (!item) {
      report = true;
      continue;
    }
    VELA_LOG(VERBOSE) << "MvxStats:" << item->text;
    if (!item->entries.empty()) {
      // Moving leaves a null pointer in the input list, so the list must not be run through here
      // twice. Items without entries are logged and stay where they are.
      batch->push_back(std::move(item));
      report = true;
    }
  }
  return report;
}

}  // namespace

// Drains the statistics, passes the batch to the sink and times itself. If that took too long,
// later calls discard their items for a while, which keeps slow logging from holding up this
// thread again and again.
void ConferenceClientImpl::ConsumeLogItems() {
  VELA_CONF_TRACE("ConferenceClientImpl::ConsumeLogItems", this);
  if (!conference_statistics_) return;
  // The clock can be supplied through the services; the library clock is the fallback. Every time
  // in this method must come from it, as the deadline is compared across calls.
  auto now = [this] { return services_.now_ms ? services_.now_ms() : rtc::TimeMillis(); };
  // Taken before the window is checked, so that items arriving during the ignored period are
  // discarded and do not pile up for the next call.
  std::vector<std::unique_ptr<LogItem>> items = conference_statistics_->TakeLogItems();
  const int64_t start = now();
  if (log_items_ignored_until_ms_ >= start) {
    VELA_LOG(WARNING) << "ignore stats log, " << items.size() << " items dropped";
    return;
  }
  if (!items.empty()) {
    std::vector<std::unique_ptr<LogItem>> batch;
    if (BuildBatch(items, &batch) && log_item_sink_) log_item_sink_(std::move(batch));
  }
  const int64_t elapsed = now() - start;
  const vela::media::StatsConfig stats = Config()->GetStatsConfig();
  if (elapsed >= stats.ignore_stats_if_consume_cost_ms) {
    VELA_LOG(WARNING) << "consume log took " << elapsed << "ms, we'll drop log item for "
                      << stats.ignore_stats_for_time_ms << " ms";
    // The window counts from the end of the slow run. With a limit of 100 ms and a pause of 5000
    // ms, a run from 1000 to 1120 took 120 ms, so items are dropped up to and including 6120.
    log_items_ignored_until_ms_ = now() + stats.ignore_stats_for_time_ms;
  }
}

// Started by event 700001. It shares BuildBatch and the sink with ConsumeLogItems, but neither
// obeys nor sets the ignored period. The result of BuildBatch is not used: having taken items is
// reason enough to call the sink.
void ConferenceClientImpl::ConsumeMetricLogItems() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::ConsumeMetricLogItems", this);
  if (!conference_statistics_) return;
  std::vector<std::unique_ptr<LogItem>> items = conference_statistics_->TakeMetricLogItems();
  if (items.empty()) return;
  std::vector<std::unique_ptr<LogItem>> batch;
  BuildBatch(items, &batch);
  if (log_item_sink_) log_item_sink_(std::move(batch));
}

// ---- Uplink congestion -----------------------------------------------------------------------------

namespace {

// The integer members of a channel's statistics record ("audio_send_stream",
// "video_send_stream" or "bwe": the module's current values as a JSON
// object). False for a record without values: null when no source of the
// module answered, or not an object.
bool ReadPublishStatsItem(const vela::media::StatsAttr& record, PublishStatsItem* item) {
  if (!record.value.isObject() || record.value.empty()) return false;
  item->name = record.key;
  for (auto it = record.value.begin(); it != record.value.end(); ++it) {
    const Json::Value& member = *it;
    // The order of the tests matters, because JsonCpp also calls a fitting integer a double. So 7
    // stays 7, an unsigned value above the signed range is capped at the maximum, 2.9 becomes 2,
    // and strings or nested values are left out.
    if (member.isInt64()) {
      item->attributes[it.name()] = member.asInt64();
    } else if (member.isUInt64()) {
      item->attributes[it.name()] = std::numeric_limits<int64_t>::max();
    } else if (member.isDouble() && std::isfinite(member.asDouble()) &&
               std::fabs(member.asDouble()) < 9.2e18) {
      item->attributes[it.name()] = static_cast<int64_t>(member.asDouble());
    }
  }
  return true;
}

}  // namespace

// Starts one round of the congestion check: the records of all publishing channels are gathered in
// one list, turned into integer items by AnalysePublishStats and judged together by
// DetectUplinkCongestion.
void ConferenceClientImpl::CollectPublishStats() {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<std::unique_ptr<vela::media::StatsAttr>> records;
  for (const ChannelPtr& channel : publish_pcs_) {
    if (channel) channel->GetBweIndex(&records);
  }
  AnalysePublishStats(records);
}

void ConferenceClientImpl::AnalysePublishStats(const std::vector<std::unique_ptr<vela::media::StatsAttr>>& records) {
  std::vector<PublishStatsItem> items;
  for (const std::unique_ptr<vela::media::StatsAttr>& record : records) {
    PublishStatsItem item;
    // Null records and records without values are skipped. The detector still runs when nothing is
    // left, with an empty list.
    if (record && ReadPublishStatsItem(*record, &item)) items.push_back(std::move(item));
  }
  DetectUplinkCongestion(items);
}

void ConferenceClientImpl::DetectUplinkCongestion(const std::vector<PublishStatsItem>& items) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const int32_t count = Config()->GetStatsConfig().uplink_network_callback_count;
  // The detector is a member and outlives this call, so the rounds should reach it in order and on
  // this thread. A positive result travels through OnMvxEvent like an engine event and has no
  // attributes to parse.
  if (congestion_detector_.Run(items, count)) {
    OnMvxEvent(vela::media::StatsItem("network_status", 2, 22002, "congestion netwokr, try to mute video", ""));
  }
}

}  // namespace zuv::conference
