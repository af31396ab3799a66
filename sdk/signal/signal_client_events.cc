// Server events: each handler is called by the pool and runs its body on the
// client's thread, with the end check, the duplicate filter of server
// transactions and the observer notification.
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {

using conference::ReadSioStreamEvent;
using conference::SioIs;
using conference::SioMember;
using conference::SioMessageToString;
using conference::SioStreamEvent;
using conference::SioText;

namespace {

sio::message::ptr Payload(const SignalMessage& m) {
  return m.args.empty() ? nullptr : m.args[0];
}

std::string Receipt(const char* text, const SignalMessage& m) {
  std::string line = std::string(text) + m.event;
  if (!m.tid.empty()) return line + "), tid:" + m.tid;
  return line + "), " + SioMessageToString(Payload(m));
}

bool IsObject(const sio::message::ptr& m) {
  return m && m->get_flag() == sio::message::flag_object;
}

}  // namespace

SignalEventHandler SignalClient::MakeHandler(const char* location,
                                             void (SignalClient::*body)(const SignalMessage&)) {
  std::weak_ptr<SignalClient> weak = weak_from_this();
  std::weak_ptr<SignalTaskRunner> runner = thread_proxy_;
  return [weak, runner, location, body](const SignalMessage& m) {
    auto r = runner.lock();
    if (!r) return;
    SignalMessage copy = m;
    r->Post(rtc::Location(location, __FILE__), [weak, body, copy]() {
      if (auto self = weak.lock()) ((*self).*body)(copy);
    });
  };
}

void SignalClient::RegisterEvents() {
  auto cfg = Config();
  const bool link = cfg->GetLinkClientConfig().enable;
  struct Entry {
    const char* event;
    const char* location;
    void (SignalClient::*body)(const SignalMessage&);
    bool kept;
    bool enabled;
  } entries[] = {
      {"stream", "CreateStreamEventHandler", &SignalClient::OnStreamEvent, true, true},
      {"text", "CreateTextEventHandler", &SignalClient::OnTextEvent, false, true},
      {"participant", "CreateParticipantEventHandler", &SignalClient::OnParticipantEvent, true, true},
      {"progress", "CreateProgressEventHandler", &SignalClient::OnProgressEvent, true, true},
      {"drop", "CreateDropEventHandler", &SignalClient::OnDropEvent, false, true},
      {"connection_failed", "CreateConnectionFailedEventHandler", &SignalClient::OnConnectionFailedEvent, false,
       true},
      {"sync", "CreateSyncEventHandler", &SignalClient::OnSyncEvent, true, true},
      {"conference", "CreateConferencePropertiesEventHandler", &SignalClient::OnConferencePropertiesEvent, true,
       true},
      {"serverFailover", "CreateFailoverEventHandler", &SignalClient::OnFailoverEvent, true, true},
      {"failoverSummary", "CreateFailoverSummaryEventHandler", &SignalClient::OnFailoverSummaryEvent, false, true},
      {"networkstate", "CreateNetworkStateEventHandler", &SignalClient::OnNetworkStateEvent, false,
       !cfg->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general},
      {"group", "CreateGroupChangeEventHandler", &SignalClient::OnGroupChangeEvent, true,
       cfg->GetAudioGroupConfig().enable},
      {"group-list", "CreateGroupChangeListEventHandler", &SignalClient::OnGroupListChangeEvent, true,
       cfg->GetAudioGroupConfig().enable},
      {"rejoin-mvx", "CreateMigrationEventHandler", &SignalClient::OnMigrationEvent, false, migration_enabled_},
      {"batch-notify", "CreateBatchNotifyHandler", &SignalClient::OnBatchNotifyEvent, false, link},
      {"reauth-error", "CreateReAuthErrorEventHandler", &SignalClient::OnReAuthErrorEvent, false, link},
  };
  for (const auto& e : entries) {
    if (!e.enabled) continue;
    SignalEventHandler handler = MakeHandler(e.location, e.body);
    if (e.kept) kept_handlers_[e.event] = handler;
    transport_pool_->RegistReceivedEvent(e.event, std::move(handler));
  }
}

bool SignalClient::EndCheck(const SignalMessage& m) {
  if (conference_dialog_ && (conference_dialog_->GetState() == kLeaving || conference_dialog_->GetState() == kEnded)) {
    VELA_LOG(INFO) << "event " << m.event << " dropped, conference is end";
    return false;
  }
  return true;
}

bool SignalClient::AckCheck(const SignalMessage& m, bool batch_text) {
  if (m.tid.empty() || !transaction_manager_) return true;
  if (transaction_manager_->IsServerTransactionExist(m.tid)) {
    VELA_LOG(INFO) << "event " << m.event << (batch_text ? "have been received" : " have been received");
    return false;
  }
  transaction_manager_->CreateServerTransaction(m.tid, transport_pool_, TransactionManager::ServerTransactionLifetime());
  return true;
}

void SignalClient::OnStreamEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << Receipt("Received stream event(", m);
  if (!EndCheck(m) || !AckCheck(m)) return;
  auto p = Payload(m);
  switch (ReadSioStreamEvent(p)) {
    case SioStreamEvent::kAdd:
      ForEachObserver([&](Observer& o) { o.OnStreamAdded(p); });
      break;
    case SioStreamEvent::kUpdate:
      ForEachObserver([&](Observer& o) { o.OnStreamUpdated(p); });
      break;
    case SioStreamEvent::kRemove:
      ForEachObserver([&](Observer& o) { o.OnStreamRemoved(p); });
      break;
    case SioStreamEvent::kInvalid:
      break;
  }
}

void SignalClient::OnTextEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received custom message(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!EndCheck(m) || !AckCheck(m)) return;
  auto p = Payload(m);
  if (!SioIs(p, "from", sio::message::flag_string) || !SioIs(p, "message", sio::message::flag_string)) return;
  std::string to = SioIs(p, "to", sio::message::flag_string) ? SioText(p, "to") : "me";
  const std::string from = SioText(p, "from"), message = SioText(p, "message");
  ForEachObserver([&](Observer& o) { o.OnCustomMessage(from, message, to); });
}

void SignalClient::OnParticipantEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << Receipt("Received user join/leave message(", m);
  if (!EndCheck(m) || !AckCheck(m)) return;
  auto p = Payload(m);
  if (!SioIs(p, "action", sio::message::flag_string)) return;
  const std::string action = SioText(p, "action");
  auto data = SioMember(p, "data");
  if (action == "join") {
    if (IsObject(data) && SioIs(data, "id", sio::message::flag_string))
      ForEachObserver([&](Observer& o) { o.OnUserJoined(p); });
  } else if (action == "leave") {
    if (data && data->get_flag() == sio::message::flag_string) ForEachObserver([&](Observer& o) { o.OnUserLeft(p); });
  } else if (action == "setProperties") {
    ForEachObserver([&](Observer& o) { o.OnPropertiesUpdated("participant", p); });
  } else if (action == "removeProperties") {
    ForEachObserver([&](Observer& o) { o.OnPropertiesRemoved("participant", p); });
  } else if (action == "downlink-network-notify") {
    if (Config()->GetSwitchValue("down_network_weak_report", false) && IsObject(data))
      VELA_LOG(INFO) << "Received downlink network notify, " << SioMessageToString(data);
  }
}

void SignalClient::OnProgressEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << Receipt("Received signaling message(", m);
  if (!EndCheck(m) || !AckCheck(m)) return;
  auto p = Payload(m);
  ForEachObserver([&](Observer& o) { o.OnSignalingMessage(p); });
}

void SignalClient::OnDropEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received drop message(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!AckCheck(m)) return;
  if (conference_dialog_) conference_dialog_->MarkEnded();
  std::string reason = "on_drop";
  auto code = SioMember(Payload(m), "code");
  if (Config()->GetLinkClientConfig().enable && code && code->get_flag() == sio::message::flag_integer &&
      code->get_int() == 2012)
    reason = "user_replace";
  HandleServerDisconnected(reason);
}

void SignalClient::OnConnectionFailedEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  if (!AckCheck(m)) return;
  auto p = Payload(m);
  ForEachObserver([&](Observer& o) { o.OnStreamError(p); });
}

void SignalClient::OnSyncEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << Receipt("Received sync event(", m);
  if (!EndCheck(m) || !AckCheck(m)) return;
  auto p = Payload(m);
  ForEachObserver([&](Observer& o) { o.OnSync(p); });
}

void SignalClient::OnConferencePropertiesEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received conference properties event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!EndCheck(m) || !AckCheck(m)) return;
  auto p = Payload(m);
  if (!SioIs(p, "action", sio::message::flag_string)) return;
  const std::string action = SioText(p, "action");
  if (action == "setProperties") {
    ForEachObserver([&](Observer& o) { o.OnPropertiesUpdated("conference", p); });
  } else if (action == "removeProperties") {
    ForEachObserver([&](Observer& o) { o.OnPropertiesRemoved("conference", p); });
  } else if (action == "destroy") {
    HandleServerDeletedChannel(SioText(p, "id"));
  } else {
    VELA_LOG(INFO) << "unknown action : " << action;
  }
}

void SignalClient::OnFailoverEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received conference properties event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!AckCheck(m)) return;
  auto actions = SioMember(Payload(m), "actions");
  if (!actions || actions->get_flag() != sio::message::flag_array) {
    VELA_LOG(INFO) << "no available actions";
    return;
  }
  for (const auto& a : actions->get_vector()) {
    if (IsObject(a) && SioIs(a, "actionName", sio::message::flag_string))
      ForEachObserver([&](Observer& o) { o.OnServerFailover(a); });
    else
      VELA_LOG(ERROR) << "failover action without a text \"actionName\": ignored";
  }
}

void SignalClient::OnFailoverSummaryEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received conference properties event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!AckCheck(m)) return;
  auto p = Payload(m);
  if (!IsObject(p)) {
    VELA_LOG(INFO) << "no available data";
    return;
  }
  ForEachObserver([&](Observer& o) { o.OnServerFailoverSummary(p); });
}

void SignalClient::OnGroupChangeEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received conference properties event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!AckCheck(m)) return;
  auto p = Payload(m);
  ForEachObserver([&](Observer& o) { o.OnGroupChange(p); });
}

void SignalClient::OnGroupListChangeEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received conference properties event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!AckCheck(m)) return;
  auto p = Payload(m);
  ForEachObserver([&](Observer& o) { o.OnGroupListChange(p); });
}

void SignalClient::OnNetworkStateEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received networkstate event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!EndCheck(m) || !AckCheck(m)) return;
  auto p = Payload(m);
  ForEachObserver([&](Observer& o) { o.OnNetworkState(p); });
}

void SignalClient::OnBatchNotifyEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received BatchNotify event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!AckCheck(m, true)) return;
  auto list = SioMember(Payload(m), "notifications");
  if (!list || list->get_flag() != sio::message::flag_array) return;
  for (const auto& item : list->get_vector()) {
    if (!SioIs(item, "event", sio::message::flag_string)) continue;
    DealBatchNotifyItem(SioText(item, "event"), SioMember(item, "notification"));
  }
}

void SignalClient::DealBatchNotifyItem(const std::string& event, const sio::message::ptr& notification) {
  VELA_LOG(INFO) << "DealBatchNotifyItem, event " << event;
  static const char* kKept[] = {"stream", "participant", "serverFailover", "progress", "sync", "conference"};
  bool supported = false;
  for (const char* k : kKept) supported |= event == k;
  if (!supported) {
    VELA_LOG(INFO) << "Not support BatchNotifyItem event: " << event;
    return;
  }
  auto it = kept_handlers_.find(event);
  if (it == kept_handlers_.end() || !it->second) return;
  SignalMessage item{"", event, {}};
  if (notification) item.args.push_back(notification);
  SignalEventHandler handler = it->second;
  handler(item);
}

void SignalClient::OnReAuthErrorEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  auto p = Payload(m);
  if (!SioIs(p, "error", sio::message::flag_string)) return;
  const std::string error = SioText(p, "error");
  const char* meaning = error == "0" ? "SignatureInvalid" : error == "1" ? "Expired" : error == "2" ? "Unavailable" : "";
  VELA_LOG(INFO) << "Received reauthor error event(" << m.event << "), " << meaning;
  if (error == "1")
    HandleServerMigration("reauth_error");
  else
    HandleServerDisconnected("on_drop");
}

void SignalClient::OnMigrationEvent(const SignalMessage& m) {
  if (m.args.empty()) return;
  VELA_LOG(INFO) << "Received migrate event(" << m.event << "), " << SioMessageToString(Payload(m));
  if (!EndCheck(m) || !AckCheck(m)) return;
  HandleServerMigration("signal_rejoin_mvx");
}

}  // namespace zuv::signal
