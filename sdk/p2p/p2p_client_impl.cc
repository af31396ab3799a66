// The P2P client's core: creation, Init, teardown, the delivery to the
// application, the telemetry paths and the server-message channel.
#include "sdk/p2p/p2p_client_impl.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/trace_logger.h"
#include "media_engine/turn/turn_manager.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/p2p/p2p_stats_log_item.h"
#include "sdk/p2p/signaling/dialog_manager.h"

namespace zuv::p2p {

using zuv::base::SdkThread;
namespace sdk_thread = zuv::base::sdk_thread;

namespace {

constexpr char kFile[] = "p2p_client_impl";

// Compact JSON, members in key order, no final line break.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Returns false when the text does not parse and drops the parser's error text. The default reader
// also accepts a bare scalar, so the text 5 parses successfully as a number; callers that need an
// object must test isObject() as well.
bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// Joins the items' ready-made texts without quoting or escaping: {"a":1} and {"b":2} become
// [{"a":1},{"b":2}], and an empty list becomes [].
std::string ItemListText(const std::vector<SdkStatsItem>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      text += ",";
    text += items[i].text;
  }
  return text + "]";
}

// An item whose only content is one entry holding `text`.
SdkStatsItem SingleEntryItem(const std::string& text) {
  SdkStatsItem item;
  item.entries.emplace_back(0, text);
  return item;
}

}  // namespace

// Goes to the server as it stands when starting the recording fails. Unlike the text built by
// PushReadyMessage, it has no eventParams member.
const char P2pClientImpl::kPushFailedMessage[] = "{\"eventName\":\"p2p_stream_push_fail\"}";

std::string P2pClientImpl::Location(const char* name, int line) {
  return std::string(name) + " " + kFile + ":" + std::to_string(line);
}

// The posted task holds its own reference to the observer and nothing of the client, so a delivery
// already queued still arrives after the client is destroyed. Teardown resets observer_, so a
// later call captures null and the task does nothing.
void P2pClientImpl::Deliver(std::string location, std::string trace, std::function<void(P2pClientObserver&)> call) {
  SdkThread::Post2App(std::move(location),
                      [observer = observer_, trace = std::move(trace), call = std::move(call)]() {
                        // Declared outside the condition so that the trace scope stays open until
                        // the observer's method has returned; an empty trace text opens none.
                        std::optional<rtc::TraceLogger> scope;
                        if (!trace.empty())
                          scope.emplace(kFile, __LINE__, trace);
                        if (observer)
                          call(*observer);
                      });
}

// ---- Creation, Init, teardown ------------------------------------------------------

std::shared_ptr<P2pClientImpl> P2pClientImpl::Create(
    const Party& local_user,
    std::shared_ptr<SignalingTransport> transport,
    std::shared_ptr<P2pClientObserver> observer,
    const P2pClientConfiguration& configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<MvxConfigHandle> config_handle,
    P2pClientDeps deps) {
  // Stays null if the SDK thread does not run the function below, and null is then what the caller
  // gets. The work goes through Invoke because the constructor checks that it is on the SDK
  // thread.
  std::shared_ptr<P2pClientImpl> client;
  SdkThread::Invoke(
      rtc::Location("Create", kFile),
      [&]() {
        // The transport is passed as a copy, not moved like its neighbours, because the dialog
        // manager created below needs it too.
        client.reset(new P2pClientImpl(local_user, transport, std::move(observer), std::move(factory),
                                       std::move(config_handle), std::move(deps)));
        // Can be set only here: no shared_ptr owns the object while its constructor runs. Init and
        // the posted callbacks lock this pointer and do nothing if it is empty.
        client->weak_this_ = client;
        // A maker given in the dependencies comes first, then the one from
        // GetDialogManagerMaker(), and only without either is DialogManager::Create used.
        DialogManagerMaker maker = client->deps_.dialog_manager_maker;
        if (!maker)
          maker = GetDialogManagerMaker();
        // The dialog manager gets weak references to the client and the statistics. The client
        // owns the dialog manager, so a strong reference back would form a cycle and the
        // destructor would not run.
        std::weak_ptr<DialogManagerObserver> dialog_observer = std::shared_ptr<DialogManagerObserver>(client);
        std::weak_ptr<P2pStatistics> statistics = client->statistics_;
        if (maker) {
          client->dialog_manager_ = maker(local_user, transport, dialog_observer, statistics, client->mvx_config_);
        } else {
          client->dialog_manager_ =
              DialogManager::Create(local_user, transport, dialog_observer, statistics, client->mvx_config_);
        }
        // Every call's channel needs both.
        if (!client->dialog_manager_ || !client->statistics_) {
          VELA_LOG(ERROR) << "P2pClientImpl::Create without "
                          << (client->dialog_manager_ ? "statistics" : "a dialog manager");
          // Dropping the client runs its destructor at this point, so the teardown has to cope
          // with a null dialog manager or null statistics. Create then returns null.
          client.reset();
        }
      },
      true);
  return client;
}

// Initialisers run in the order the members are declared, not in the order written here.
// mvx_config_ reads config_handle, which mvx_config_handle_ then moves from, so mvx_config_ has to
// be declared first. A null handle is allowed.
P2pClientImpl::P2pClientImpl(const Party& local_user,
                             std::shared_ptr<SignalingTransport> transport,
                             std::shared_ptr<P2pClientObserver> observer,
                             std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
                             std::shared_ptr<MvxConfigHandle> config_handle,
                             P2pClientDeps deps)
    : local_user_(local_user),
      signaling_transport_(std::move(transport)),
      observer_(std::move(observer)),
      pc_dependency_factory_(std::move(factory)),
      mvx_config_(vela::media::GetMvxConfig(config_handle ? config_handle->config() : nullptr)),
      mvx_config_handle_(std::move(config_handle)),
      deps_(std::move(deps)) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "P2pClientImpl::ctor signaling_transport:"
                   << vela::base::AddressText(signaling_transport_.get())
                   << " client_observer:" << vela::base::AddressText(observer_.get())
                   << " mvx_config:" << vela::base::AddressText(mvx_config_.get());
  // The statistics receive a plain pointer to this client as network observer, which does not keep
  // the client alive; the destructor has to take it back.
  statistics_ = deps_.statistics_maker ? deps_.statistics_maker(mvx_config_handle_)
                                       : MakeP2pClientStatistics(mvx_config_handle_);
  if (statistics_)
    statistics_->SetNetworkObserver(this);
}

P2pClientImpl::~P2pClientImpl() {
  VELA_LOG_T(INFO) << "P2pClientImpl::dtor";
  auto teardown = [this]() {
    if (statistics_) {
      // The pointer to this client is withdrawn before anything else is released, so that the
      // statistics make no network callback into a half-destroyed object.
      statistics_->SetNetworkObserver(nullptr);
      statistics_->Shutdown();
    }
    // Whatever the channels still owe the application is answered now: their
    // own completions find the client gone.
    AnswerPendingOperations();
    signaling_transport_.reset();
    dialog_manager_.reset();
    observer_.reset();
    statistics_.reset();
    // The channels close after the observer is released: a Deliver made while they close would
    // carry a null observer and reach nobody.
    for (auto& [call_id, channel] : channels_)
      channel->Close();
    channels_.clear();
  };
  // Shows whether Invoke really ran the teardown. Exactly one of the two paths answers the pending
  // operations: the teardown itself, or the fallback below when there is no SDK thread.
  bool ran = false;
  SdkThread::Invoke(rtc::Location("~P2pClientImpl", kFile), [&]() {
    teardown();
    ran = true;
  });
  if (!ran) {
    // No SDK thread: nothing can be closed any more; the owed answers still go.
    AnswerPendingOperations();
  }
  VELA_LOG_T(INFO) << "P2pClientImpl::dtor done";
}

// The result turns true only at the end of the function run on the SDK thread, so it stays false
// if that thread does not run it or the client has terminated.
bool P2pClientImpl::Init(const std::map<std::string, std::string>& options) {
  VELA_LOG_T(INFO) << "P2pClientImpl::Init";
  bool result = false;
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("Init", kFile), [&]() {
    auto self = weak.lock();
    if (!self || !alive_)
      return;
    // The new configuration has to be applied first, because the simulcast check, the upload
    // timer, the relay choice and the statistics period below all read it.
    auto it = options.find("mvx-config");
    if (it != options.end())
      mvx_config_->UpdateConfig(it->second);
    const vela::media::SimulcastConfig simulcast = mvx_config_->GetSimulcastConfig();
    if (!simulcast.camera_active_layers.empty() || !simulcast.screen_active_layers.empty()) {
      mvx_config_->CheckSimulcastSupport(
          false, pc_dependency_factory_ ? pc_dependency_factory_->encoder_support_simulcast() : false);
    }
    // Init may be called again; the flag keeps a second call from posting another upload timer
    // beside the first.
    if (!stats_timer_started_) {
      stats_timer_started_ = true;
      const int32_t period = mvx_config_->GetStatsConfig().upload_interval_ms;
      if (period > 0) {
        // The timer holds only a weak pointer, so it does not prolong the client's life. It
        // returns true to end once the client is gone or terminated or its statistics are not
        // started, and false after a pass, to be run again.
        SdkThread::PostDelayedFunction(
            rtc::Location("operator()", kFile),
            [weak]() {
              auto client = weak.lock();
              if (!client || !client->alive_ || !client->statistics_ || !client->statistics_->IsStarted())
                return true;
              client->ConsumeLogItems();
              return false;
            },
            period);
      } else {
        VELA_LOG_T(WARNING) << "P2pClientImpl::Init, statistics upload interval " << period << " keeps it off";
      }
    }
    // Both conditions must hold: when the configuration does not ask for waiting, the switch is
    // not even consulted.
    bool wait_relay = false;
    if (mvx_config_->GetP2pConfig().wait_relay_candidate)
      wait_relay = mvx_config_->GetSwitchValue("wait_relay", true);
    EnableWaitRelayCandidate(wait_relay);
    if (statistics_) {
      // The period is set before the start, so that collection begins with the configured
      // interval. A repeated Init therefore also replaces a value set through UpdateStatsPeriod.
      statistics_->SetStatsPeriod(mvx_config_->GetStatsConfig().stats_interval_ms);
      statistics_->StartStats();
    }
    // The calls' relays: the factory's TURN manager asks the selection
    // service again for every local address, now as a one-to-one call's.
    if (mvx_config_->IsTurnEnabled() && pc_dependency_factory_) {
      if (vela::media::TurnManager* manager = pc_dependency_factory_->GetTurnManager())
        manager->UpdateOptionFields({{"mode", "p2p"}});
    }
    result = true;
  });
  return result;
}

// ---- Delivery helpers of the telemetry -----------------------------------------------

bool P2pClientImpl::DetailedCollection(const vela::media::MvxConfig& config) {
  // Needs projection mode and the switch together. The answer decides which clock
  // WorkflowTimestamp reads, whether a workflow event is also sent as statistics, and which
  // members OnMvxEvent puts in its JSON.
  return config.GetProjectionConfig().is_p2p_projection &&
         config.GetSwitchValue("enable_more_details_media_collector", false);
}

// Gives milliseconds as decimal text from one of two clocks: detailed collection uses
// rtc::TimeMillis(), a monotonic clock, otherwise it is wall time since the epoch. Values from the
// two modes cannot be compared.
std::string P2pClientImpl::WorkflowTimestamp() const {
  if (DetailedCollection(config()))
    return std::to_string(rtc::TimeMillis());
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

void P2pClientImpl::DeliverSdkStats(std::vector<SdkStatsItem> items, const char* trace) {
  Deliver(Location("OnSdkStats", __LINE__), trace ? trace : "",
          [items = std::move(items)](P2pClientObserver& observer) { observer.OnSdkStats(items); });
}

// With detailed collection the event is posted twice, first as an OnSdkStats item and then as
// OnWorkflowEvent; otherwise only the second is posted.
void P2pClientImpl::SendWorkflowEvent(const std::string& call_id,
                                      const std::string& event_name,
                                      const std::map<std::string, std::string>& attributes) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (DetailedCollection(config())) {
    Json::Value body(Json::objectValue);
    body["event"] = event_name;
    body["room_id"] = call_id;
    // Attributes are written last, so one named "event" or "room_id" replaces the value set above.
    // Event "e" of call "c1" with timestamp "5000" gives
    // {"event":"e","room_id":"c1","timestamp":"5000"}.
    for (const auto& [key, value] : attributes)
      body[key] = value;
    const std::string text = CompactJson(body);
    VELA_LOG_T(INFO) << "Call OnWorkflowEvent::OnWorkflowEvent  event:" << event_name << "  body:" << text;
    DeliverSdkStats({SingleEntryItem(text)}, nullptr);
  }
  Deliver(Location("SendWorkflowEvent", __LINE__), "",
          [call_id, event_name, attributes](P2pClientObserver& observer) {
            VELA_LOG(INFO) << "Call P2pClientImpl::OnWorkflowEvent, call_id:" << call_id
                           << " event_name:" << event_name;
            observer.OnWorkflowEvent(call_id, event_name, attributes);
          });
}

void P2pClientImpl::SendOperationalEvent(const std::string& call_id, const std::string& event_name) {
  RTC_CHECK(sdk_thread::IsCurrent());
  SendWorkflowEvent(call_id, event_name, {{"timestamp", WorkflowTimestamp()}});
}

void P2pClientImpl::ConsumeLogItems() {
  VELA_TRACE_LOGGER("P2pClientImpl::ConsumeLogItems", this);
  if (!statistics_)
    return;
  P2pStatsLogItemList items = statistics_->TakeLogItems();
  if (items.empty())
    return;
  std::vector<SdkStatsItem> out;
  // Separates two kinds of batch that yield no output. If every item merely lacks entries, nothing
  // is delivered; if at least one item was null, the observer still gets a call, with an empty
  // list.
  bool null_entry = false;
  for (const auto& item : items) {
    if (!item) {
      null_entry = true;
      continue;
    }
    VELA_LOG(VERBOSE) << "MvxStats:" << item->text();
    if (item->entries().empty())
      continue;
    SdkStatsItem stats;
    stats.category = "MvxStats";
    stats.source = "MvxSdk";
    stats.format = "JSON";
    stats.headers = item->header();
    stats.entries = item->entries();
    stats.text = item->json();
    out.push_back(std::move(stats));
  }
  if (out.empty() && !null_entry)
    return;
  DeliverSdkStats(std::move(out), "Call P2pClientObserver::OnSdkStats");
}

void P2pClientImpl::UpdateStatsPeriod(int32_t interval_ms) {
  VELA_TRACE_LOGGER("P2pClientImpl::UpdateStatsPeriod", this);
  // Both ends are accepted: 1000 and 120000 pass, 999 and 120001 are refused. A refused value is
  // not clamped; the former period stays.
  if (interval_ms < 1000 || interval_ms > 120000) {
    VELA_LOG_T(WARNING) << "Invalid stats interval " << interval_ms;
    return;
  }
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  SdkThread::Invoke(rtc::Location("UpdateStatsPeriod", kFile), [&]() {
    auto self = weak.lock();
    if (self && statistics_)
      statistics_->SetStatsPeriod(interval_ms);
  });
}

void P2pClientImpl::DeliveryStatusCode(const StatsItem& event) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Deliver(Location("DeliveryStatusCode", __LINE__), "", [event](P2pClientObserver& observer) {
    VELA_LOG(INFO) << "Call ConferenceClientObserver::OnMvxEvent code:" << event.code << " desc:" << event.name
                   << " attr:" << event.extra;
    observer.OnMvxEvent(event);
  });
}

// Certain codes in projection mode are turned into OnSdkStats items and leave early. All other
// events, including the two codes that also update call state below, end in DeliveryStatusCode and
// reach the observer unchanged.
void P2pClientImpl::OnMvxEvent(const StatsItem& event) {
  RTC_CHECK(sdk_thread::IsCurrent());
  const bool projection = config().GetProjectionConfig().is_p2p_projection &&
                          (config().GetSwitchValue("enable_projection_2k_resolution", false) ||
                           config().GetSwitchValue("enable_more_details_media_collector", false));
  const int32_t code = event.code;
  if (projection && (code == 19017 || code == 14100 || code == 19022 || code == 19023 || code == 19024)) {
    VELA_LOG_T(INFO) << "P2pClientImpl OnMvxEvent kMvxVideoEncoderWarning:" << code
                     << "    event.desc:" << event.name << "   event.attr:" << event.extra
                     << "     level" << event.type;
    Json::Value body(Json::objectValue);
    body["event"] = event.name;
    // Without detailed collection the event's extra text goes out as dev_info. With it, code 14100
    // sends only the timestamp found in that text, so {"timestamp":"123"} adds "timestamp":"123";
    // the other codes send dev_info plus the current time.
    if (!DetailedCollection(config())) {
      body["dev_info"] = event.extra;
    } else if (code == 14100) {
      Json::Value extra;
      if (ParseJson(event.extra, &extra) && extra.isObject() && extra["timestamp"].isString())
        body["timestamp"] = extra["timestamp"];
    } else {
      body["dev_info"] = event.extra;
      body["timestamp"] = std::to_string(rtc::TimeMillis());
    }
    std::vector<SdkStatsItem> items{SingleEntryItem(CompactJson(body))};
    VELA_LOG_T(INFO) << "Call P2pClientObserver::OnSdkStats0" << ItemListText(items);
    Deliver(Location("OnMvxEvent", __LINE__), "", [items](P2pClientObserver& observer) {
      VELA_LOG(INFO) << "Call P2pClientObserver::OnSdkStats";
      observer.OnSdkStats(items);
    });
    // These two codes also reach the observer as an OnMvxEvent, posted after the statistics item
    // and carrying only type and code, with the text fields empty. The other projection codes
    // arrive as statistics alone.
    if (code == 19017 || code == 19024) {
      StatsItem bare("", event.type, event.code, "", "");
      Deliver(Location("OnMvxEvent", __LINE__), "", [bare](P2pClientObserver& observer) {
        VELA_LOG(INFO) << "Call ConferenceClientObserver::OnMvxEvent zuv_event code:" << bare.code
                       << " desc:" << bare.name;
        observer.OnMvxEvent(bare);
      });
    }
    return;
  }
  if (code == 18002) {
    Json::Value extra;
    // The object test has to precede the member lookups, because operator[] with a name is not
    // valid on a number, text or array. On an object a missing member reads as null, which
    // isString() then rejects.
    if (!ParseJson(event.extra, &extra) || !extra.isObject()) {
      VELA_LOG_T(WARNING) << "audio recv first packet, but attr is invalid";
    } else if (!extra["index"].isString()) {
      VELA_LOG_T(WARNING) << "audio recv first packet, but doesn't have index";
    } else {
      const std::string index = extra["index"].asString();
      for (const auto& [call_id, channel] : channels_) {
        // The index is the audio SSRC as decimal text: "1234" matches the channel whose
        // remote_audio_ssrc() is 1234.
        if (std::to_string(channel->remote_audio_ssrc()) != index)
          continue;
        // insert() reports false when the call is already in the set, so the first-packet event
        // and the media-ready step happen once per call however often the code arrives.
        if (!first_audio_packet_calls_.insert(call_id).second)
          break;
        // The id and the role are copied before the calls below, since call_id refers into
        // channels_ and would dangle if one of them removed the channel. For the same reason the
        // loop ends without advancing.
        const std::string found = call_id;
        const int32_t role = channel->role();
        SendOperationalEvent(found, "p2p_recv_first_package");
        if (!config().GetConnectionTrialConfig().p2p_mediaready_opt && role == kRoleCaller)
          OnMediaReady(found);
        break;
      }
    }
  } else if (code == 14007) {
    Json::Value extra;
    if (ParseJson(event.extra, &extra) && extra.isObject() && extra["index"].isString()) {
      const std::string index = extra["index"].asString();
      for (const auto& [call_id, channel] : channels_) {
        if (channel->local_ice_ufrag() != index)
          continue;
        const std::string found = call_id;
        // Only a literal JSON true counts as a sign of life; a missing member, a number or a text
        // does not extend the call.
        if (extra["receiving"].isBool() && extra["receiving"].asBool() && dialog_manager_)
          dialog_manager_->KeepCallAlive(found);
        // A missing member or one of another type becomes -1. With {"rtt":40,"rr":0.5} the
        // statistics get 40, -1, -1 and 0.5.
        auto integer = [&](const char* key) { return extra[key].isInt() ? extra[key].asInt() : -1; };
        const double rr = extra["rr"].isNumeric() ? extra["rr"].asDouble() : -1.0;
        if (statistics_)
          statistics_->RecordIceStats(found, integer("rtt"), integer("min_rtt"), integer("max_rtt"), rr);
        break;
      }
    }
  }
  DeliveryStatusCode(event);
}

// ---- Server messages -----------------------------------------------------------------

bool P2pClientImpl::RecordEnabled() const {
  return mvx_config_ ? mvx_config_->GetP2pRecordConfig().enable
                     : vela::media::GetMvxConfig()->GetP2pRecordConfig().enable;
}

// Parameters that parse as JSON are nested as a value, anything else is kept as text: {"a":1}
// gives "eventParams":{"a":1}, while abc gives "eventParams":"abc".
std::string P2pClientImpl::PushReadyMessage(const std::string& parameters) {
  Json::Value message(Json::objectValue);
  message["eventName"] = "p2p_stream_push_ready";
  Json::Value params;
  if (!ParseJson(parameters, &params))
    params = parameters;
  message["eventParams"] = params;
  return CompactJson(message);
}

void P2pClientImpl::SetServerMessageChannel(P2pServerMessageChannel* channel) {
  VELA_LOG_T(INFO) << "P2pClientImpl::SetServerMessageChannel, channel:" << vela::base::AddressText(channel);
  {
    std::lock_guard<std::recursive_mutex> lock(server_message_mutex_);
    if (channel == server_message_channel_)
      return;  // already set: it keeps its receiver
  }
  // The receiver is installed before the channel is stored, and outside the lock, so the mutex is
  // not held while the application's code runs. The callback holds a weak pointer because the
  // channel may outlive the client.
  if (channel) {
    std::weak_ptr<P2pClientImpl> weak = weak_this_;
    channel->SetReceiver([weak](const std::string& call_id, const std::string& message) {
      if (auto self = weak.lock())
        self->OnReceiveServerMessage(call_id, message);
    });
  }
  P2pServerMessageChannel* old = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(server_message_mutex_);
    old = server_message_channel_;
    server_message_channel_ = channel;
  }
  // The mutex was free since the first comparison, so another call may have set the same channel
  // meanwhile. Clearing it without this second comparison would remove the receiver just
  // installed.
  if (old && old != channel)
    old->SetReceiver(nullptr);
}

// Only an object whose eventName is "p2p_stream_push" has an effect, and only while recording is
// enabled; everything else is logged and dropped without an answer to the server.
void P2pClientImpl::OnReceiveServerMessage(const std::string& call_id, const std::string& message) {
  if (!RecordEnabled()) {
    VELA_LOG_T(INFO) << "P2pClientImpl::OnReceiveServerMessage, not enabled";
    return;
  }
  VELA_LOG_T(INFO) << "OnReceiveServerMessage, call_id:" << call_id << ", msg:" << message;
  Json::Value value;
  if (!ParseJson(message, &value) || !value.isObject()) {
    VELA_LOG_T(WARNING) << "Failed to parse server message call_id:" << call_id << " " << message;
    return;
  }
  if (!value["eventName"].isString()) {
    VELA_LOG_T(WARNING) << "Failed to get event name call_id:" << call_id << " " << message;
    return;
  }
  const std::string name = value["eventName"].asString();
  if (name != "p2p_stream_push") {
    VELA_LOG_T(WARNING) << "Unknown event name, call_id:" << call_id << ", eventName:" << name;
    return;
  }
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  // The outcome goes back over the server channel: the parameters inside the ready message, or the
  // fixed failure text without the code and reason. The callbacks may run after the client is
  // gone, hence the weak pointer.
  StartCloudRecord(
      call_id,
      [weak, call_id](const std::string& parameters) {
        if (auto self = weak.lock())
          self->SendServerMessage(call_id, PushReadyMessage(parameters));
      },
      [weak, call_id](int32_t, const std::string&) {
        if (auto self = weak.lock())
          self->SendServerMessage(call_id, kPushFailedMessage);
      });
}

void P2pClientImpl::SendServerMessage(const std::string& call_id, const std::string& text) {
  std::weak_ptr<P2pClientImpl> weak = weak_this_;
  // The channel is looked up when the task runs, not when it is posted, so the text goes to
  // whichever channel is set by then and is dropped if there is none.
  SdkThread::Post2App("SendServerMessage", [weak, call_id, text]() {
    auto self = weak.lock();
    if (!self)
      return;
    // Held across Send because the application owns the channel: once SetServerMessageChannel has
    // replaced it, no Send from here is still running on another thread. The mutex is recursive,
    // so Send may itself call SetServerMessageChannel on this thread without deadlock.
    std::lock_guard<std::recursive_mutex> lock(self->server_message_mutex_);
    if (self->server_message_channel_)
      self->server_message_channel_->Send(call_id, text);
  });
}

}  // namespace zuv::p2p
