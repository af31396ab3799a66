// ConferenceClientImpl: the join, the join answer, the capability checks that
// the answer and later participants feed, and the consistency protector.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/protector/link_client_targets.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// The longest result, "-9223372036854775808", takes 20 characters and a terminator, so the 32-byte
// buffer cannot cut a value short.
std::string DecimalText(int64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%" PRId64, value);
  return buffer;
}

// Two separate enum types rather than two bools, so a call to PropertyMap shows its choices and
// cannot swap them unnoticed.
enum class IntegerMembers { kText, kEmpty };
enum class OtherMembers { kLeftOut, kEmpty };

// Text map of an object's members: strings as they are, integers as decimal
// text (or the empty text), other kinds left out (or the empty text).
std::map<std::string, std::string> PropertyMap(const sio::message::ptr& object,
                                               IntegerMembers integers,
                                               OtherMembers others) {
  std::map<std::string, std::string> map;
  // A null or non-object argument gives an empty map, which lets callers pass the result of
  // SioMember without testing it first.
  if (!object || object->get_flag() != sio::message::flag_object) return map;
  for (const auto& [key, member] : std::as_const(*object).get_map()) {
    // A null member leaves no key behind, even with OtherMembers::kEmpty.
    if (!member) continue;
    switch (member->get_flag()) {
      case sio::message::flag_string:
        map[key] = member->get_string();
        break;
      case sio::message::flag_integer:
        // The key is kept either way: an integer member 3 becomes "3" with kText and "" with
        // kEmpty.
        map[key] = integers == IntegerMembers::kText ? DecimalText(member->get_int()) : std::string();
        break;
      // Booleans, doubles, arrays and nested objects end here; with kLeftOut their keys do not
      // appear in the map at all.
      default:
        if (others == OtherMembers::kEmpty) map[key] = std::string();
        break;
    }
  }
  return map;
}

// Takes a fresh snapshot on each call, so the answer follows later config updates. The config
// pointer must not be null.
bool ArcrtcGeneral(const MvxConfigPtr& config) {
  return config->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general;
}

}  // namespace

// Splits the 32-bit SSRC space into a fixed top bit, the client's index and a run of low bits
// given by the mask. The mask must be a run of ones from bit 0. With mask 0xFF and index 5, mask +
// 1 is 0x100, bits is 8 and the prefix is (5 << 8) | 0x80000000 = 0x80000500. On bad input the
// result comes back without valid being set, and callers must test that before using the other
// fields.
SsrcAllocation ComputeSsrcAllocation(int64_t index_value, int64_t mask_value) {
  SsrcAllocation result;
  // Both values are cut to 32 bits. A -1 becomes 0xFFFFFFFF, which is refused below both as a mask
  // and as an index.
  const uint32_t index = static_cast<uint32_t>(index_value);
  const uint32_t mask = static_cast<uint32_t>(mask_value);
  // For a run of low ones, adding one carries into the next bit and shares no bit with the mask:
  // 0xFF + 1 = 0x100. A mask such as 0xFF00 gives 0xFF01, which still overlaps it and is refused.
  // Mask 0 passes and yields zero low bits.
  const uint32_t mask_plus_one = mask + 1u;
  // 0xFFFFFFFF passes the form test, but leaves no bit for the index.
  if ((mask_plus_one & mask) != 0 || mask == 0xFFFFFFFFu) {
    VELA_LOG(WARNING) << "Invalid SSRC mask: " << mask;
    return result;
  }
  // mask_plus_one is a power of two between 1 and 2^31 here, so the logarithm is a whole number
  // from 0 to 31 and the shifts below stay within the width of the type.
  const int bits = static_cast<int>(std::log2(static_cast<double>(mask_plus_one)));
  // The index must fit into the 31 - bits places under the top bit. With 8 low bits the largest
  // index is 0x7FFFFF; one more would run into the top bit.
  if (index > (0x7FFFFFFFu >> bits)) {
    VELA_LOG(WARNING) << "Invalid SSRC index: " << index << ", mask: " << mask << ", bits: " << bits;
    return result;
  }
  result.valid = true;
  result.mask = mask;
  result.bits = bits;
  // The low bits of the prefix stay zero, and the top bit is set whatever the index is.
  result.prefix = (index << bits) | 0x80000000u;
  return result;
}

// ---- Join ---------------------------------------------------------------------------

void ConferenceClientImpl::Join(const std::string& token,
                                const std::string& settings,
                                JoinSuccessCallback on_success,
                                FailureCallback on_failure) {
  VELA_CONF_TRACE("ConferenceClientImpl::Join", this);
  JoinSuccessCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl::Join->OnSuccess", std::move(on_success));
  FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl::Join->OnFailure", std::move(on_failure));
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // The lambda captures the locals by reference, which relies on Invoke returning only after the
  // body has run. Turning this into a post would leave dangling references.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Join"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    self->JoinOnSdkThread(token, settings, success, failure);
  });
  // Tested after the invoke, so that the settings of this join have already been merged into the
  // config.
  if (Config()->GetVideoCodecConfig().checkCodecBlock && services_.hold_block_check)
    services_.hold_block_check(Config(), statistics_registry_);
}

// Prepares everything the connection depends on and ends with Connect; the result arrives later
// through HandleJoinAnswer, HandleJoinFailure or the timer. The order matters: settings and token
// go into the config first because most later steps read it, and the observer, the options and the
// timer are in place before the channel starts.
void ConferenceClientImpl::JoinOnSdkThread(const std::string& token,
                                           const std::string& settings,
                                           JoinSuccessCallback on_success,
                                           FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  MvxConfigPtr config = Config();
  if (ArcrtcGeneral(config) && services_.register_rtp_extension_observer) {
    services_.register_rtp_extension_observer(zuv_context_, this);
  }
  config->UpdateConfig(settings);
  config->ParseToken(token);
  // Has to follow UpdateConfig, as it derives the audio transport settings from the values just
  // merged.
  ConvertArcRTCAudioConfig();
  VELA_LOG(INFO) << "Join with settings: " << config->ToString();
  if (services_.update_certificate) services_.update_certificate();
  // Gets the token as the caller passed it, before the Base64 repair further down.
  SetTurnClusterFromToken(token);

  const vela::media::StatsConfig stats = config->GetStatsConfig();
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // The flag keeps a further join from posting a second pair of periodic tasks while it is set.
  if (!stats_tasks_started_) {
    stats_tasks_started_ = true;
    // The function's result tells the thread whether the task is finished: true once the client is
    // gone or its statistics are not running, false after a round of work, to be run again. The
    // weak pointer keeps the task from prolonging the client's life.
    SdkThread::PostDelayedFunction(
        RTC_FROM_HERE_WITH_FUNCTION("ConsumeLogItems"),
        [weak]() {
          std::shared_ptr<ConferenceClientImpl> self = weak.lock();
          if (!self || !self->conference_statistics_ || !self->conference_statistics_->IsRunning()) return true;
          self->ConsumeLogItems();
          return false;
        },
        stats.upload_interval_ms);
    SdkThread::PostDelayedFunction(
        RTC_FROM_HERE_WITH_FUNCTION("CollectPublishStats"),
        [weak]() {
          std::shared_ptr<ConferenceClientImpl> self = weak.lock();
          if (!self || !self->conference_statistics_ || !self->conference_statistics_->IsRunning()) return true;
          self->CollectPublishStats();
          return false;
        },
        stats.inner_stats_interval_ms);
  }
  // The two tasks were only posted above, and this method occupies the SDK thread, so statistics
  // are already running when the tasks first test IsRunning.
  if (conference_statistics_) {
    conference_statistics_->SetStatsPeriod(static_cast<int64_t>(stats.stats_interval_ms));
    conference_statistics_->StartStats();
    conference_statistics_->ReportJoinSettings(settings);
  }
  if (services_.set_factory_statistics) services_.set_factory_statistics(zuv_context_, statistics_registry_);
  // What the factory's receive streams carry in the media extension goes to
  // the observers (OnRtpExtensionHeader), until the leave.
  if (services_.set_media_extension_receiver && config->GetArcRTCSdkConfig().enableMediaExtension) {
    // The receiver is stored outside the client, so it holds a weak pointer; data arriving after
    // the client is destroyed is dropped.
    services_.set_media_extension_receiver(zuv_context_, [weak](const uint8_t* data, size_t size, uint32_t ssrc) {
      if (std::shared_ptr<ConferenceClientImpl> self = weak.lock())
        self->OnRtpExtensionHeader(data, static_cast<uint32_t>(size), ssrc, 0);
    });
  }
  if (config->GetHardwareInfoConfig().enablePerfLevelStats && services_.start_performance_level_stats) {
    services_.start_performance_level_stats(config, statistics_registry_);
  }
  // An existing monitor is used again by a later join; the maker is called just when there is
  // none.
  if (!monitor_ && services_.make_monitor) monitor_ = services_.make_monitor();
  if (monitor_) {
    monitor_->Init();
    // The handler is set between Init and Start, so that it is in place before the monitor begins
    // to work.
    monitor_->SetHandler(kSocketFailureHandlerName, [weak](const std::string& text) {
      std::shared_ptr<ConferenceClientImpl> self = weak.lock();
      if (!self || self->Released() || !self->conference_statistics_) return;
      self->conference_statistics_->ReportMonitorEvent(text);
    });
    monitor_->Start();
  }
  join_settings_ = settings;

  // The flag is raised by HandleJoinAnswer. A join refused here has already gone through the
  // config, statistics and monitor steps above, but does not touch the signalling channel.
  if (signaling_channel_connected_) {
    if (on_failure) on_failure(MakeException(kErrorRequest, "Already connected to conference server."));
    return;
  }

  const vela::media::SdkTrialConfig trial = config->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig);
  // Both flags are set before the connect, so they already hold when the answer starts to fill
  // conference_info_. Either trial turns on the keyed refresh; the version precheck needs the v2
  // trial or the regular one.
  conference_info_->keyed_refresh.store(trial.optimize_big_conference || trial.optimize_regular_conference);
  conference_info_->precheck_total_version.store(trial.optimize_big_conference_v2 ||
                                                 trial.optimize_regular_conference);

  const bool transaction = config->GetSwitchValue("signal_support_transaction", true);
  const vela::media::LinkClientConfig link = config->GetLinkClientConfig();
  // The link client is made at most once and kept for later joins. Without transactions it is
  // still made, but signalling is not routed over it.
  if (link.enable && !link_client_ && services_.make_link_client) {
    link_client_ = services_.make_link_client(link.enable_reliable, link.enable_ds, link.ds_msg_timeout_in_ms,
                                              link.log_level);
    if (transaction) {
      signaling_channel_->SetLinkClient(link_client_);
      // A maker may return null; signalling then stays off the link client and no proxy is
      // created.
      signals_over_link_client_ = link_client_ != nullptr;
      // Listening before the signalling can start the data-sync client.
      if (signals_over_link_client_) link_client_proxy_ = MakeLinkClientProxy(link_client_);
    }
  }

  OnMvxConfigReady();

  std::string channel_token = token;
  // The channel expects Base64. A token passed in decoded form is encoded again here, so that
  // callers using the old form still connect; only the copy for the channel changes.
  if (!zuv::base::IsBase64String(channel_token)) {
    VELA_LOG(WARNING) << "Passing token with Base64 decoded is deprecated, please pass it without modification.";
    std::string encoded;
    rtc::Base64::EncodeFromArray(token.data(), token.size(), &encoded);
    channel_token = std::move(encoded);
  }

  // Added as a weak pointer, so the channel does not own the client, and before Connect, so that
  // events raised while connecting already find an observer.
  std::weak_ptr<ConferenceSocketSignalingChannelObserver> observer = weak;
  signaling_channel_->AddObserver(observer);
  // Migration needs all three: transactions, the switch (false as its fallback value) and the
  // signal trial config.
  signaling_migration_supported_ = transaction && config->GetSwitchValue("support_signaling_migration", false) &&
                                   config->Snapshot(&vela::media::MvxConfig::kSignalTrialConfig).support_signaling_migration;

  SignalingLoginOptions options;
  options.need_personality_audio_stream = config->GetOnePcConfig().need_personality_audio_stream;
  options.optimize_signal_for_big_conference =
      config->Snapshot(&vela::media::MvxConfig::kSignalBigConferenceOptimizeConfig).optimize_signal_for_big_conference;
  options.logout_timeout_ms = services_.logout_timeout_ms;

  // Exactly one of answer, failure and time-out completes the join; the
  // other two find it done (all three run on the SDK thread).
  auto done = std::make_shared<bool>(false);
  AnswerCallback answer_callback = [weak, done, on_success, on_failure](sio::message::ptr answer) {
    if (*done) {
      VELA_LOG(WARNING) << "Join answer after the join ended, dropped";
      return;
    }
    *done = true;
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    self->HandleJoinAnswer(std::move(answer), on_success, on_failure);
  };
  FailureCallback failure_callback = [weak, done, on_failure](ExceptionPtr exception) {
    if (*done) return;
    *done = true;
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    self->HandleJoinFailure(std::move(exception), on_failure);
  };
  // A positive value from the services wins. Otherwise the limit is one second beyond the
  // transaction life time, for example 15000 + 1000 = 16000 ms, which leaves the transaction time
  // to end first. Without transactions it is 20000 ms.
  int32_t timeout_ms = services_.operation_timeout_ms;
  if (timeout_ms <= 0) {
    timeout_ms = transaction ? config->Snapshot(&vela::media::MvxConfig::kSignalConfig).client_transaction_options.life_time + 1000 : 20000;
  }
  // The timer is not cancelled when the join completes; it fires anyway and finds done set. On a
  // real time-out it calls on_failure directly, without passing through HandleJoinFailure, and an
  // answer arriving later is dropped by the test above.
  SdkThread::PostDelayed(
      RTC_FROM_HERE_WITH_FUNCTION("Join"),
      [weak, done, on_failure]() {
        if (*done) return;
        *done = true;
        std::shared_ptr<ConferenceClientImpl> self = weak.lock();
        if (!self || self->Released()) return;
        VELA_LOG(WARNING) << "join invoke timeout!";
        if (on_failure) on_failure(MakeException(kErrorTimeout, "join timeout."));
      },
      timeout_ms);

  signaling_channel_->Connect(channel_token, std::move(answer_callback), std::move(failure_callback), options);
}

void ConferenceClientImpl::HandleJoinFailure(ExceptionPtr exception, FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A null exception is replaced first, because the statistics report below dereferences it and
  // the application should get a type and a message in any case.
  if (!exception) exception = MakeException(kErrorRequest, "connect failed");
  if (conference_statistics_) {
    conference_statistics_->ReportJoinFailure(static_cast<int32_t>(exception->Type()), exception->Message());
  }
  if (on_failure) on_failure(std::move(exception));
}

// Works in a fixed order: check the identity fields, fill conference_info_, settle the
// capabilities, store participants and streams, create the protector, report success, and only
// then deliver properties. The application thus gets the filled conference info before property
// events are triggered. Failures up to the participant list go through reject, so the join ends
// with on_failure instead of on_success.
void ConferenceClientImpl::HandleJoinAnswer(sio::message::ptr answer,
                                            JoinSuccessCallback on_success,
                                            FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  signaling_channel_connected_ = true;
  VELA_LOG(INFO) << "Connect signaling channel success, rsp:" << SioMessageToString(answer);

  // Undoes the connected flag so that a new join is not refused as already connected. It does not
  // leave the method by itself; each use must be followed by a return.
  auto reject = [&](const char* statistics_text, const char* message) {
    signaling_channel_connected_ = false;
    if (conference_statistics_) conference_statistics_->ReportJoinFailure(kErrorRequest, statistics_text);
    if (on_failure) on_failure(MakeException(kErrorRequest, message));
  };

  if (!SioIs(answer, "id", sio::message::flag_string) || !SioIs(answer, "user", sio::message::flag_string) ||
      !SioIs(answer, "role", sio::message::flag_string)) {
    VELA_LOG(ERROR) << "Room info doesn't contain participant's ID/uerID/role.";
    reject("Received invalid user info from MCU", "Received invalid user info from MCU.");
    return;
  }
  local_participant_id_ = SioText(answer, "id");
  sio::message::ptr room = SioMember(answer, "room");
  if (!room || room->get_flag() != sio::message::flag_object || !SioIs(room, "id", sio::message::flag_string)) {
    VELA_LOG(ERROR) << "Room info doesn't contain participant's ID/uerID/role.";
    reject("Received invalid room info from MCU", "Received invalid room info from MCU.");
    return;
  }

  std::shared_ptr<ParticipantImpl> self_participant =
      ParticipantImpl::Create(local_participant_id_, SioText(answer, "role"), SioText(answer, "user"), "ME", 0);
  conference_info_->id = SioText(room, "id");
  conference_info_->self_participant = self_participant;
  // These versions, like the participants and streams below, are in place before
  // CreateConsistencyProtector hands conference_info_ to the protector.
  conference_info_->participant_version.store(SioInt(room, "participants_ver"));
  conference_info_->stream_version.store(SioInt(room, "streams_ver"));
  // Tested first so that an answer without the member leaves the previous time_left untouched.
  if (SioHas(room, "timeLeft")) conference_info_->time_left = SioInt(room, "timeLeft");

  MvxConfigPtr config = Config();
  if (config->GetAudioGroupConfig().enable) {
    const int64_t group_list_ver = SioInt(room, "group_list_ver");
    std::vector<std::string> group_ids;
    if (sio::message::ptr list = SioMember(room, "group_list"); list && list->get_flag() == sio::message::flag_array) {
      for (const sio::message::ptr& element : list->get_vector()) {
        // An element that is not a string becomes an empty id rather than being skipped, so the
        // list keeps its length and positions.
        group_ids.push_back(element && element->get_flag() == sio::message::flag_string ? element->get_string()
                                                                                         : std::string());
      }
    }
    // Called before groups_mutex is taken, so the mutex is not held during it, and before
    // group_ids is moved away below.
    InitGroupsFromJoin(group_list_ver, group_ids);
    std::lock_guard<std::mutex> lock(conference_info_->groups_mutex);
    conference_info_->group_list_ver = group_list_ver;
    if (SioHas(room, "group_list")) conference_info_->group_ids = std::move(group_ids);
  }

  // A missing member differs from false: false runs the check and switches the feature off, while
  // a missing member leaves audio_sfu_enabled_ as it was. The simulcast member below is treated
  // the same way.
  if (SioHas(room, "audioSelectiveEnableV1")) {
    CheckAudioSfuSupport(SioBool(room, "audioSelectiveEnableV1"));
  } else {
    VELA_LOG(INFO) << "Sever not support audio sfu";
  }
  if (conference_statistics_) conference_statistics_->SetAudioSfuEnabled(audio_sfu_enabled_);
  if (SioHas(room, "simulcastEnableV1")) {
    SetServerSimulcastSupport(SioBool(room, "simulcastEnableV1"));
  } else {
    VELA_LOG(INFO) << "Sever not support simulcast";
  }
  UpdateSsrcPrefix(room);
  // Both members are required, since the switch is of no use without its interval. With
  // arcrtc_general set, the server's offer is ignored.
  if (SioHas(room, "collate_enable") && SioHas(room, "collate_interval")) {
    if (ArcrtcGeneral(config)) {
      VELA_LOG(INFO) << "ArcRTC not support collate";
    } else {
      SetServerCollateSupport(SioBool(room, "collate_enable"),
                              static_cast<int32_t>(SioInt(room, "collate_interval")));
    }
  } else {
    VELA_LOG(INFO) << "Server not support collate";
  }

  sio::message::ptr participants = SioMember(room, "participants");
  if (participants && participants->get_flag() == sio::message::flag_array) {
    for (const sio::message::ptr& element : participants->get_vector()) {
      std::shared_ptr<ParticipantImpl> participant = ParseUser(element);
      // One unreadable participant fails the whole join; entries are not skipped one by one.
      if (!participant) {
        reject("Failed to parse current participant's info", "Failed to parse current participant's info");
        return;
      }
      // The local participant is left out, because the check is about what the other side can
      // decode. It is still stored like the others.
      if (participant->Id() != local_participant_id_) CheckUserCompatible(participant);
      StoreParticipant(participant);
    }
  } else {
    VELA_LOG(WARNING) << "Room info doesn't contain valid users.";
  }

  const int64_t ts = SioInt(room, "ts");
  sio::message::ptr streams = SioMember(room, "streams");
  if (streams && streams->get_flag() == sio::message::flag_array) {
    for (const sio::message::ptr& element : streams->get_vector()) {
      const std::string stream_id = SioText(element, "id");
      VELA_LOG(INFO) << "Find streams in the conference. stream id:" << stream_id;
      // All streams of the answer share the room's timestamp, as they belong to one snapshot of
      // the conference.
      stream_event_timestamps_[stream_id] = ts;
      ParseStreamInfoAndSsrcGroups(element, true);
    }
  } else {
    VELA_LOG(WARNING) << "Room info doesn't contain valid streams.";
  }

  if (conference_statistics_) {
    conference_statistics_->ReportJoinSuccess(conference_info_->id, local_participant_id_, *conference_info_);
  }
  // Created before on_success, so that the protector exists when application code first runs.
  CreateConsistencyProtector();
  if (on_success) on_success(conference_info_);

  if (SioHas(room, "properties")) {
    std::map<std::string, std::string> properties =
        PropertyMap(SioMember(room, "properties"), IntegerMembers::kText, OtherMembers::kLeftOut);
    auto version = properties.find("confProtocolVersion");
    conference_info_->conf_protocol_v2.store(version != properties.end() && version->second == "2");
    if (!properties.empty()) {
      NotifyObservers("OnPropertiesUpdated", "Call ConferenceClientObserver::OnPropertiesUpdated",
                      [properties](ConferenceClientObserver& o) { o.OnPropertiesUpdated(properties); });
    }
  }
  // The protocol version is known only now.
  MakeParticipantsTracker();

  if (!participants) {
    VELA_LOG(WARNING) << "Room info doesn't contain valid participant properties.";
    return;
  }
  const bool arcrtc_general = ArcrtcGeneral(config);
  // Second pass over the list: the first one stored the participants, this one triggers their
  // property events now that on_success has been called.
  if (participants->get_flag() == sio::message::flag_array) {
    for (const sio::message::ptr& element : participants->get_vector()) {
      // The event goes to the stored object rather than a newly parsed one, since that is the
      // instance conference_info_ holds.
      std::shared_ptr<ParticipantImpl> stored = conference_info_->FindParticipant(SioText(element, "id"));
      if (!stored) continue;
      if (!SioHas(element, "properties")) {
        VELA_LOG(WARNING) << "it's not found properties, TriggerOnPropertiesUpdated failed";
        continue;
      }
      // With arcrtc_general an integer 3 arrives as "3"; otherwise it arrives as "", and only its
      // key is passed on. Members of other kinds also keep their key with an empty text.
      std::map<std::string, std::string> properties =
          PropertyMap(SioMember(element, "properties"),
                      arcrtc_general ? IntegerMembers::kText : IntegerMembers::kEmpty, OtherMembers::kEmpty);
      if (properties.empty()) continue;
      if (arcrtc_general) {
        PostParticipantPropertiesTask("HandleJoinAnswer", std::move(properties), stored);
      } else {
        stored->TriggerOnPropertiesUpdated(properties);
      }
    }
  }
  // Both conditions are needed: protocol version 2, as read from the properties above, and the
  // config flag. The switch then governs only the screen-cast tracking; resync tracking follows
  // the two conditions alone.
  if (conference_info_->conf_protocol_v2.load() &&
      config->Snapshot(&vela::media::MvxConfig::kSignalConfig).check_need_remove_stream_id_in_big_conference) {
    track_screen_cast_streams_ = config->GetSwitchValue("support_sync_sub_fail_streams", true);
    track_resync_streams_ = true;
  } else {
    track_screen_cast_streams_ = false;
    track_resync_streams_ = false;
  }
  PostJoinHook();
}

// Delays the event by a round through Post2App and back to the SDK thread, so the participant is
// triggered there but not from within the caller. The task holds the participant strongly and the
// client weakly: the participant outlives the wait, and a released client cancels the event.
void ConferenceClientImpl::PostParticipantPropertiesTask(const char* location,
                                                         std::map<std::string, std::string> properties,
                                                         std::shared_ptr<ParticipantImpl> participant) {
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Post2App(location, [weak, properties = std::move(properties), participant = std::move(participant)]() {
    SdkThread::Post(
        RTC_FROM_HERE_WITH_FUNCTION("TriggerOnPropertiesUpdated"),
        [weak, properties, participant]() {
          std::shared_ptr<ConferenceClientImpl> self = weak.lock();
          if (!self || self->Released() || !participant) return;
          participant->TriggerOnPropertiesUpdated(properties);
        },
        true);
  });
}

// ---- Capability checks -------------------------------------------------------------------

void ConferenceClientImpl::CheckAudioSfuSupport(bool server_supported) {
  VELA_LOG(INFO) << (server_supported ? "Sever support audio sfu" : "Sever not support audio sfu");
  MvxConfigPtr config = Config();
  // The client's half needs both audio SFU and send-side bandwidth estimation to be enabled;
  // either one missing turns the feature off even if the server offers it.
  const bool client = config->GetAudioSfuConfig().enable && config->GetAudioTransportConfig().send_side_bwe;
  VELA_LOG(INFO) << (client ? "Client support audio sfu" : "Client not support audio sfu");
  audio_sfu_enabled_ = server_supported && client;
  // Follows the assignment, so the lip-sync switch is updated with the new audio_sfu_enabled_
  // already in place.
  UpdateLipSyncSwitch();
}

void ConferenceClientImpl::SetServerSimulcastSupport(bool server_supported) {
  VELA_LOG(INFO) << "Sever support simulcast: " << (server_supported ? 1 : 0);
  server_simulcast_enabled_ = server_supported;
}

void ConferenceClientImpl::SetServerCollateSupport(bool enabled, int32_t interval) {
  VELA_LOG(INFO) << "Sever support collate: " << (enabled ? 1 : 0) << ", interval: " << interval;
  collate_enabled_ = enabled;
  collate_interval_ = interval;
}

// Takes over the SSRC range the server assigned to this client. With ssrcClientSequence 3 and
// ssrcMask 0xFFFF there are 16 low bits and the prefix is 0x80030000. With fix_srtp off, or on
// missing or invalid values, the previous mask and prefix stay in force.
void ConferenceClientImpl::UpdateSsrcPrefix(const sio::message::ptr& room_info) {
  if (!Config()->GetOnePcConfig().fix_srtp) return;
  if (!SioHas(room_info, "ssrcClientSequence") || !SioHas(room_info, "ssrcMask")) return;
  if (!SioIs(room_info, "ssrcClientSequence", sio::message::flag_integer) ||
      !SioIs(room_info, "ssrcMask", sio::message::flag_integer)) {
    VELA_LOG(WARNING) << "Invalid SSRC index and mask";
    return;
  }
  const int64_t index = SioInt(room_info, "ssrcClientSequence");
  SsrcAllocation allocation = ComputeSsrcAllocation(index, SioInt(room_info, "ssrcMask"));
  // ComputeSsrcAllocation has already logged the reason. Returning before the assignments keeps
  // mask and prefix a matching pair.
  if (!allocation.valid) return;
  ssrc_mask_ = allocation.mask;
  ssrc_prefix_ = allocation.prefix;
  VELA_LOG(INFO) << "SSRC index: " << static_cast<uint32_t>(index) << ", mask: " << allocation.mask
                 << ", bits: " << allocation.bits << ", prefix: " << allocation.prefix;
}

// Lowers the shared encoder fallbacks to what a remote participant can decode. It works in one
// direction: a single participant without support turns the feature off, and nothing here turns it
// on again. A capability that the participant does not state changes nothing. The load in each
// condition avoids repeating the log and the store for further such participants.
void ConferenceClientImpl::CheckUserCompatible(const std::shared_ptr<ParticipantImpl>& participant) {
  if (!participant) return;
  vela::media::RuntimeFallbackConfig* fallback = Config()->GetRuntimeFallbackConfig();
  bool supported = true;
  if (participant->GetCapability("supportBFrameDecode", &supported) && !supported &&
      !fallback->b_frame_off.load()) {
    VELA_LOG(INFO) << "ConferenceClientImpl::CheckUserCompatible, turn off b frame";
    fallback->b_frame_off.store(true, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  // Set again because the first query may have left false in the variable.
  supported = true;
  if (participant->GetCapability("supportHighProfileDecode", &supported) && !supported &&
      !fallback->high_profile_off.load()) {
    VELA_LOG(INFO) << "ConferenceClientImpl::CheckUserCompatible, turn off high profile";
    fallback->high_profile_off.store(true, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// Carries the maximum encode bitrate over into the audio transport config as a JSON text. With
// 64000 the text is {"maxAnaBitrate":64000}; the empty indentation keeps it on one line. Nothing
// is changed unless enableAudioCodecSetting is on.
void ConferenceClientImpl::ConvertArcRTCAudioConfig() {
  MvxConfigPtr config = Config();
  const vela::media::ArcRTCAudioConfig audio = config->GetArcRTCAudioConfig();
  if (!audio.enableAudioCodecSetting) return;
  const int32_t bitrate = audio.audio_max_encode_bitrate_bps;
  VELA_LOG(INFO) << "ConvertArcRTCAudioConfig::audioMaxEncodeBitrateBps: " << bitrate;
  Json::Value value(Json::objectValue);
  value["maxAnaBitrate"] = bitrate;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  config->UpdateAudioTransportConfigForArcRTC(Json::writeString(builder, value));
}

// Reads the token as strict Base64 around a JSON object and passes its clusterName on to the TURN
// options. This is optional for the join: a token that cannot be read is logged, the options stay
// as they are and the join goes on.
void ConferenceClientImpl::SetTurnClusterFromToken(const std::string& token) {
  if (!services_.turn_request_enabled || !services_.turn_request_enabled(Config()) || !zuv_context_) return;
  std::string decoded;
  if (!rtc::Base64::DecodeFromArray(token.data(), token.size(), rtc::Base64::DO_STRICT, &decoded, nullptr)) {
    VELA_LOG_T(WARNING) << "Cannot decode token..";
    return;
  }
  Json::Value value;
  if (!vela::base::ReadJsonText(decoded, &value)) {
    VELA_LOG_T(WARNING) << "Cannot parse token.";
    return;
  }
  // isObject is tested first, because looking up a key in a JSON array or plain value is an error
  // in jsoncpp.
  if (!value.isObject() || !value["clusterName"].isString() || !services_.update_turn_option_fields) return;
  services_.update_turn_option_fields(zuv_context_,
                                      {{"mode", "conference"}, {"clusterName", value["clusterName"].asString()}});
}

// ---- Participants joining later ----------------------------------------------------------

void ConferenceClientImpl::TriggerOnUserJoined(sio::message::ptr record, bool quiet) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<ParticipantImpl> participant = ParseUser(record);
  if (!participant) return;
  if (Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference) {
    std::shared_ptr<ParticipantImpl> stored = conference_info_->AddOrGetParticipant(participant);
    // Getting back the pointer that was passed in means the participant was not known before. A
    // different pointer is the one already stored, and its version is compared.
    if (stored != participant && stored->Version() >= participant->Version()) return;
    if (conference_statistics_) conference_statistics_->AddParticipant(participant->Id());
  } else {
    std::shared_ptr<ParticipantImpl> stored = conference_info_->FindParticipant(participant->Id());
    if (stored && stored->Version() >= participant->Version()) return;
    StoreParticipant(participant);
  }
  // Later participants can also lower the fallbacks, so the check is repeated here and not left to
  // the join answer alone.
  CheckUserCompatible(participant);
  if (!quiet) {
    if (conference_statistics_) conference_statistics_->ReportParticipantJoined(*participant);
    // The notification captures this shared pointer by value, which keeps the participant alive
    // until the observers have been called.
    std::shared_ptr<Participant> joined = participant;
    NotifyObservers("TriggerOnUserJoined",
                    "Call ConferenceClientObserver::OnParticipantJoined, participant:" + participant->Id(),
                    [joined](ConferenceClientObserver& o) { o.OnParticipantJoined(joined); });
  }
  if (ArcrtcGeneral(Config()) && SioIs(record, "properties", sio::message::flag_object)) {
    std::map<std::string, std::string> properties =
        PropertyMap(SioMember(record, "properties"), IntegerMembers::kText, OtherMembers::kEmpty);
    VELA_LOG(INFO) << "Call Participant TriggerOnPropertiesUpdated, participant:" << participant->Id();
    PostParticipantPropertiesTask("TriggerOnUserJoined", std::move(properties), participant);
  }
}

// ---- Consistency protector ---------------------------------------------------------------

void ConferenceClientImpl::CreateConsistencyProtector() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!services_.make_consistency_protector) {
    VELA_LOG(ERROR) << "CreateConsistencyProtector: no consistency protector can be made";
    return;
  }
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // Runs `call` on the SDK thread while the client lives and is not released.
  auto post = [weak](auto call) {
    SdkThread::Post(
        RTC_FROM_HERE_WITH_FUNCTION("operator()"),
        [weak, call = std::move(call)]() mutable {
          std::shared_ptr<ConferenceClientImpl> self = weak.lock();
          if (!self || self->Released()) return;
          call(*self);
        },
        true);
  };
  ConsistencyProtectorArgs args;
  args.info = conference_info_;
  args.send_message = [weak](const std::string& name, sio::message::ptr message,
                             ConferenceInfoConsistencyProtectorImpl::MessageCallback on_success,
                             FailureCallback on_failure) {
    // Unlike the reports, sending uses Invoke, and the reference captures depend on the body
    // finishing before the call returns.
    SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [&] {
      std::shared_ptr<ConferenceClientImpl> self = weak.lock();
      if (!self) {
        // The failure is posted rather than called here, so the protector does not get it in the
        // middle of its own send call.
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [on_failure]() {
          if (on_failure) on_failure(MakeException(kErrorRequest, "ConferenceClient is released."));
        });
        return;
      }
      // CheckSignalingChannelOnline receives on_failure along with the question; when it says no,
      // nothing is sent and this code does not call on_failure itself.
      if (!self->CheckSignalingChannelOnline(on_failure) || !self->signaling_channel_) return;
      self->signaling_channel_->SendMessageEx(name, message, on_success, on_failure);
    });
  };
  args.on_participant_added = [post](sio::message::ptr record) {
    // Not quiet, so a participant found through the protector is announced to the observers. The
    // version test in TriggerOnUserJoined drops one that is already stored with the same or a
    // newer version.
    post([record](ConferenceClientImpl& c) { c.TriggerOnUserJoined(record, false); });
  };
  args.on_participant_removed = [post](const std::string& id) {
    post([id](ConferenceClientImpl& c) { c.HandleParticipantLeft(id); });
  };
  args.on_stream_added = [post](sio::message::ptr record) {
    // False here, where the join answer passes true for the streams of its first snapshot.
    post([record](ConferenceClientImpl& c) { c.ParseStreamInfoAndSsrcGroups(record, false); });
  };
  args.on_stream_updated = [post](const std::string& id, sio::message::ptr update) {
    post([id, update](ConferenceClientImpl& c) { c.TriggerOnStreamUpdated(id, update); });
  };
  args.on_stream_removed = [post](const std::string& id) {
    post([id](ConferenceClientImpl& c) { c.TriggerOnStreamRemoved(id); });
  };
  args.on_sync_data = [post](sio::message::ptr result) {
    post([result](ConferenceClientImpl& c) { c.TriggerOnSyncData(result); });
  };
  args.on_sync_data_by_ids = [post](sio::message::ptr result) {
    post([result](ConferenceClientImpl& c) { c.TriggerOnSyncDataByIds(result); });
  };
  args.config = mvx_config_;
  // Assigning replaces the protector of an earlier join, so a later join works with callbacks and
  // arguments made for it.
  consistency_protector_ = services_.make_consistency_protector(std::move(args));
}

}  // namespace zuv::conference
