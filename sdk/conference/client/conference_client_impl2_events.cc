// ConferenceClientImpl2: the server's stream events (stale-event rule, then
// the consistency protector), signalling messages routed by connection id
// to the uplink or the downlink, sync, stream errors, failover, the failover
// summary, disconnection and deleted channels. With the one-PC switch off
// every handler is the multi-connection client's.
#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;
using Node = sio::message::ptr;

namespace {

// Passed to observers as the `code` argument of OnFailoverSummary, the same value for a summary of
// either direction.
constexpr int32_t kFailoverSummaryCode = 21107;
// Most items of one failover summary that are read.
constexpr size_t kMaxFailoverSummaryItems = 1024;

// A linear scan. The uplink part of the failover summary calls it once per resolved item, so its
// cost grows with the square of the distinct ids; kMaxFailoverSummaryItems keeps that bounded.
bool Contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A member that is present with another kind than `kind`: the event is
// ignored with one error line naming `what`.
bool WronglyTyped(const Node& message, const char* key, sio::message::flag kind, const char* what) {
  // An absent member returns false, so optional members pass; a caller that needs the member has
  // to test for its presence itself, as ReadRequiredText does.
  if (!SioHas(message, key) || SioIs(message, key, kind)) return false;
  VELA_LOG(ERROR) << what << ", member \"" << key << "\" of the wrong type, event ignored";
  return true;
}

// A text member that must be there: false, with `missing_warning`, when it
// is absent, or with an error line when it is of another kind.
bool ReadRequiredText(const Node& message, const char* key, const char* missing_warning, const char* what,
                      std::string* out) {
  // Presence is tested first because WronglyTyped also returns false for an absent member. On
  // either failure `*out` is left untouched.
  if (!SioHas(message, key)) {
    VELA_LOG(WARNING) << missing_warning;
    return false;
  }
  if (WronglyTyped(message, key, sio::message::flag_string, what)) return false;
  *out = SioText(message, key);
  return true;
}

}  // namespace

// ---- Stream events -------------------------------------------------------------------------

void ConferenceClientImpl2::ProtectStreamEvent(const StreamEventNames& names,
                                               const std::string& stream_id,
                                               const sio::message::ptr& message,
                                               std::function<void(ConferenceClientImpl2*)> work,
                                               std::function<void(ConferenceClientImpl2*)> on_skip) {
  // The stale rule runs before the protector is involved, so a refused event is neither queued nor
  // able to trigger the skip step. An equal time stamp passes: after 7, another 7 goes on and a 5
  // stops here.
  if (!AcceptStreamEventTimestamp(names.kind, stream_id, message)) return;
  if (!consistency_protector_) return;
  // The presence of a skip step is what marks a removal; there is no separate flag. Passing
  // `on_skip` for another kind of event would also change the id list built below.
  const bool removal = on_skip != nullptr;
  std::vector<std::string> ids = CollectStreamIdsToSync();
  // A removal always lists its own stream, without a duplicate. An addition or update adds its id
  // only when nothing else is to be synced and the switch is on: for "s1" with no ids collected,
  // the list is [s1] with the switch on and [] with it off.
  if (removal) {
    if (!Contains(ids, stream_id)) ids.push_back(stream_id);
  } else if (ids.empty() && Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).optimize_big_conference_v2) {
    ids.push_back(stream_id);
  }
  // Copied out as a pointer because `names` is a temporary of the calling handler, while the
  // posted task runs later. The handlers below pass string literals, so the text outlives the
  // task.
  const char* location = names.location;
  const std::string tag = names.tag + stream_id;
  // The protector calls these on its own queue: they only post back, and
  // hold the client weakly. Each runs at most once and hands its step over.
  auto deferred = [weak = WeakSelf(), location](std::function<void(ConferenceClientImpl2*)> step) {
    // The lambda is mutable so that it can move `step`, and whatever message data it holds, into
    // the posted task instead of copying it.
    return ConferenceInfoConsistencyProtector::Callback([weak, location, step = std::move(step)]() mutable {
      if (!step) return;
      SdkThread::Post(::rtc::Location(location, __FILE__), [weak, step = std::move(step)]() {
        // The client is looked up when the step runs on the SDK thread, not when it is queued. The
        // shared pointer then keeps it alive for the length of the step.
        if (std::shared_ptr<ConferenceClientImpl2> self = Alive(weak)) step(self.get());
      });
    });
  };
  ConferenceInfoConsistencyProtector::Callback action = deferred(std::move(work));
  ConferenceInfoConsistencyProtector::Callback skip = removal ? deferred(std::move(on_skip)) : nullptr;
  // Both entries take the same arguments. The second one is taken for a regular conference, or
  // when the v3 switch is on and the conference speaks protocol 2; the
  // ProtectedIdsAndEntryChoiceTable test lists the combinations.
  if (StreamEventProtectionV2()) {
    consistency_protector_->ProtectForStreamEvent2(std::move(action), tag, message, ids, std::move(skip));
  } else {
    consistency_protector_->ProtectForStreamEvent(std::move(action), tag, message, ids, std::move(skip));
  }
}

void ConferenceClientImpl2::OnStreamAdded(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnStreamAdded(std::move(message));
    return;
  }
  // The protected path reads and changes client state without locks, so a call from another thread
  // stops the program here.
  RTC_CHECK(sdk_thread::IsCurrent());
  Node data = SioMember(message, "data");
  if (!SioIs(data, "id", sio::message::flag_string)) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2::OnStreamAdded, no object \"data\" with a string \"id\", event ignored";
    return;
  }
  // An addition carries its id inside "data", whereas a removal or update has it at the top level
  // of the message.
  const std::string id = SioText(data, "id");
  VELA_CONF_TRACE("ConferenceClientImpl2::OnStreamAdded, session id:" + id, this);
  // The step holds `data` by shared pointer, so the record stays valid until the protector
  // releases the step. The null last argument means that a skipped addition leaves nothing behind.
  ProtectStreamEvent({"added", "OnStreamAdded", "doAddStream:"}, id, message,
                     [data](ConferenceClientImpl2* self) { self->ParseStreamInfoAndSsrcGroups(data, false); }, nullptr);
}

void ConferenceClientImpl2::OnStreamRemoved(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnStreamRemoved(std::move(message));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!SioIs(message, "id", sio::message::flag_string)) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2::OnStreamRemoved, no string \"id\", event ignored";
    return;
  }
  const std::string id = SioText(message, "id");
  VELA_CONF_TRACE("ConferenceClientImpl2::OnStreamRemoved, session id:" + id, this);
  // Two outcomes are handed over: `work` removes the stream, and if the protector calls the skip
  // step instead, the id is noted through AddResyncRemovedStream. Both capture the id by value
  // because they run after this handler has returned.
  ProtectStreamEvent(
      {"removed", "OnStreamRemoved", "doRemoveStream:"}, id, message, [id](ConferenceClientImpl2* self) { self->TriggerOnStreamRemoved(id); },
      [id](ConferenceClientImpl2* self) { self->AddResyncRemovedStream(id); });
}

void ConferenceClientImpl2::OnStreamUpdated(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnStreamUpdated(std::move(message));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  // Both members are checked before the time stamp rule runs, so a malformed update cannot move
  // the stream's recorded time stamp.
  if (!SioIs(message, "id", sio::message::flag_string) || !SioIs(message, "data", sio::message::flag_object)) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2::OnStreamUpdated, no string \"id\" or object \"data\", event ignored";
    return;
  }
  const std::string id = SioText(message, "id");
  VELA_CONF_TRACE("ConferenceClientImpl2::OnStreamUpdated, session id:" + id, this);
  Node data = SioMember(message, "data");
  ProtectStreamEvent({"updated", "OnStreamUpdated", "doUpdateStream:"}, id, message,
                     [id, data](ConferenceClientImpl2* self) { self->TriggerOnStreamUpdated(id, data); }, nullptr);
}

// ---- Sync --------------------------------------------------------------------------------------

void ConferenceClientImpl2::OnSync(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnSync(std::move(message));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnSync", this);
  // A version present but not an integer would sync against 0.
  for (const char* key : {"participants_ver", "streams_ver"}) {
    // Absent versions are accepted and sync as 0, so {} still starts a sync. A wrong type in
    // either member drops the whole event: {"streams_ver":"4"} syncs nothing.
    if (WronglyTyped(message, key, sio::message::flag_integer, "ConferenceClientImpl2::OnSync")) return;
  }
  // The base's sync asks this client for the participant ids (the owners
  // on the downlink) and the stream ids (GetStreamIdsToSync).
  ConferenceClientImpl::OnSync(std::move(message));
}

// ---- Messages about a connection -------------------------------------------------------------

ConferencePcChannel2Ptr ConferenceClientImpl2::FindChannelByConnectionId(const std::string& connection_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The downlink is asked first, so it wins if both channels carry the same connection id.
  // OnServerFailoverSummary resolves the same tie the other way round.
  if (downlink_pcc_ && downlink_pcc_->GetConnectionId() == connection_id) return downlink_pcc_;
  if (uplink_pcc_ && uplink_pcc_->GetConnectionId() == connection_id) return uplink_pcc_;
  VELA_LOG(ERROR) << "Cannot find PeerConnectionChannel for specific connection, id:" << connection_id;
  return nullptr;
}

void ConferenceClientImpl2::OnSignalingMessage(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnSignalingMessage(std::move(message));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnSignalingMessage", this);
  const char* what = "ConferenceClientImpl2::OnSignalingMessage";
  // A wrongly typed "peerId" ends the event even if "id" is a valid string; there is no fallback
  // between the two in that case.
  if (WronglyTyped(message, "peerId", sio::message::flag_string, what) ||
      WronglyTyped(message, "id", sio::message::flag_string, what)) {
    return;
  }
  // An empty "peerId" counts as absent. With {"peerId":"","id":"up-1"} the key becomes "id" and
  // the message goes to the uplink.
  const std::string key = !SioText(message, "peerId").empty() ? "peerId" : "id";
  if (!SioIs(message, key, sio::message::flag_string)) {
    VELA_LOG(WARNING) << "Received signaling message without a connection id.";
    return;
  }
  const std::string peer = SioText(message, key);
  const std::string status = SioText(message, "status");
  // The kind is tested besides the text so that a status such as 1 is refused too. This comes
  // before the channel lookup, so an unsupported status never logs a failed lookup.
  if (!SioIs(message, "status", sio::message::flag_string) ||
      (status != "soac" && status != "ready" && status != "error")) {
    VELA_LOG(WARNING) << "Ignore signaling status except soac/ready/error.";
    return;
  }
  ConferencePcChannel2Ptr channel = FindChannelByConnectionId(peer);
  if (!channel) {
    VELA_LOG(WARNING) << "Received signaling message from unknown sender.";
    return;
  }
  DeliverSignalingStatus(*channel, status, message);
}

void ConferenceClientImpl2::OnStreamError(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnStreamError(std::move(message));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnStreamError", this);
  // An error without a "connectionId" concerns no channel here and is dropped silently; one of
  // another kind is logged first.
  if (!SioIs(message, "connectionId", sio::message::flag_string)) {
    if (SioHas(message, "connectionId")) VELA_LOG(ERROR) << "ConferenceClientImpl2::OnStreamError, wrong connectionId";
    return;
  }
  const std::string cid = SioText(message, "connectionId");
  VELA_LOG(ERROR) << "Reports connection failed: " << cid;
  ConferencePcChannel2Ptr channel = FindChannelByConnectionId(cid);
  if (!channel) {
    VELA_LOG(ERROR) << "Reports connection failed: " << cid << ", error: pcc null.";
    return;
  }
  // Settled now by comparing pointers, because the members may point elsewhere by the time the
  // close request is answered.
  const bool is_uplink = channel == uplink_pcc_;
  // Either answer resets the direction, unless another channel has taken
  // the failed one's place meanwhile.
  auto reset = [weak = WeakSelf(), is_uplink, failed = std::weak_ptr<ConferencePeerConnectionChannel2Interface>(channel)]() {
    // `failed` is a weak pointer: the channel holds these callbacks while its request is open, and
    // a strong one would make the channel keep itself alive.
    SdkThread::Post(::rtc::Location("OnStreamError", __FILE__), [weak, is_uplink, failed]() {
      std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
      if (!self) return;
      const ConferencePcChannel2Ptr& current = is_uplink ? self->uplink_pcc_ : self->downlink_pcc_;
      // The null test matters when the direction is already empty and the failed channel is gone:
      // two null pointers would compare equal and reset a direction that has nothing to reset.
      if (!current || current != failed.lock()) return;
      self->ResetPCChannel(is_uplink);
    });
  };
  // The channel stays in its member until an answer arrives. The reason for a failed close is
  // dropped, since the direction is reset either way.
  channel->SendClosePeerConnection(reset, [reset](ExceptionPtr) { reset(); });
}

void ConferenceClientImpl2::OnStreamError(std::shared_ptr<zuv::base::Stream> stream,
                                          std::shared_ptr<zuv::base::Exception> exception) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnStreamError(std::move(stream), std::move(exception));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnStreamError", this);
  // A subscribed stream the downlink could not carry on (its resubscription
  // after a failover was lost): the subscription ends as when the stream is
  // removed; the stream itself stays available.
  if (!std::dynamic_pointer_cast<RemoteStream>(stream)) return;
  // Reached with a non-null stream only: casting a null pointer gives null, which returns above
  // together with streams that are not remote.
  const std::string stream_id = stream->Id();
  VELA_LOG(WARNING) << "ConferenceClientImpl2::OnStreamError, subscription ended, stream_id:" << stream_id
                    << ", error: " << (exception ? exception->Message() : std::string());
  // Iterates over a copy, so an observer may add or remove stream observers from inside its
  // callback without invalidating the loop. Expired entries are skipped.
  const std::vector<std::weak_ptr<ConferenceStreamObserver>> observers = stream_observers_;
  for (const std::weak_ptr<ConferenceStreamObserver>& ref : observers) {
    if (std::shared_ptr<ConferenceStreamObserver> observer = ref.lock()) observer->OnStreamRemoved(stream_id);
  }
}

// ---- Disconnection and deleted channel ---------------------------------------------------------

void ConferenceClientImpl2::OnServerDisconnected(const std::string& reason) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnServerDisconnected(reason);
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnServerDisconnected, reason:" + reason, this);
  ConferenceClientImpl::OnServerDisconnected(reason);
  // Drops both channels, which also fails the work still queued on them; a waiting subscribe ends
  // with "Operation Cancelled.".
  ResetPCChannels();
}

void ConferenceClientImpl2::OnServerDeletedChannel(const std::string& channel_id) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnServerDeletedChannel(channel_id);
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnServerDeletedChannel, cid:" + channel_id, this);
  // With this switch off the event has no effect at all: the channels stay and the application is
  // not told, because the base handler is not reached either.
  if (!Config()
           ->Snapshot(&vela::media::MvxConfig::kSignalBigConferenceOptimizeConfig)
           .optimize_signal_for_big_conference) {
    return;
  }
  ConferenceClientImpl::OnServerDeletedChannel(channel_id);
  ResetPCChannels();
}

// ---- Failover ----------------------------------------------------------------------------------

void ConferenceClientImpl2::OnServerFailover(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnServerFailover(std::move(message));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnServerFailover", this);
  const char* what = "ConferenceClientImpl2::OnServerFailover";
  std::string action;
  if (!ReadRequiredText(message, "actionName", "NULL actionName", what, &action)) return;
  // Action names other than these two fall through without a log line.
  if (action == "reoffer") {
    std::string cid;
    // Only "connectionId" selects the channel; a "sessionId" in the message is not read.
    if (ReadRequiredText(message, "connectionId", "NULL connection_id in reoffer action", what, &cid)) {
      TriggerOnFailoverReoffer(cid);
    }
  } else if (action == "quit") {
    // Quitting concerns the whole client, so a connection id in the message plays no part.
    TriggerOnFailoverQuit();
  }
}

void ConferenceClientImpl2::OnServerFailoverSummary(sio::message::ptr message) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnServerFailoverSummary(std::move(message));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::OnServerFailoverSummary", this);
  const char* what = "ConferenceClientImpl2::OnServerFailoverSummary";
  std::string cid;
  if (!ReadRequiredText(message, "connectionId", "NULL connection id", what, &cid)) return;
  if (!SioIs(message, "items", sio::message::flag_array)) {
    VELA_LOG(WARNING) << "NULL failoverSummay items";
    return;
  }
  // The reference points into the tree that `message` owns, so `message` must not be moved away
  // before the last loop ends.
  const std::vector<Node>& items = SioMember(message, "items")->get_vector();
  const size_t count = std::min(items.size(), kMaxFailoverSummaryItems);
  // Items are validated before one is resolved, so a bad entry drops the whole summary: ["t1",5]
  // reports nothing. Entries past the cap are not looked at here either.
  for (size_t i = 0; i < count; ++i) {
    if (!items[i] || items[i]->get_flag() != sio::message::flag_string) {
      VELA_LOG(ERROR) << what << ", an item that is not a string, event ignored";
      return;
    }
  }
  if (items.size() > count) VELA_LOG(WARNING) << what << ", items beyond " << count << " not read";
  // The uplink wins a shared connection id. When neither channel matches, the loop below collects
  // nothing and the summary ends silently.
  const bool on_uplink = uplink_pcc_ && uplink_pcc_->GetConnectionId() == cid;
  const bool on_downlink = !on_uplink && downlink_pcc_ && downlink_pcc_->GetConnectionId() == cid;
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) {
    const std::string& item = items[i]->get_string();
    if (on_uplink) {
      // Several sessions can belong to one published stream, so ids are listed once: t1 and t2 on
      // pubA and t3 on pubB give [pubA, pubB]. An item the channel does not know gives an empty id
      // and is left out.
      std::string sid = uplink_pcc_->GetStreamIdBySessionId(item);
      if (!sid.empty() && !Contains(ids, sid)) ids.push_back(std::move(sid));
    } else if (on_downlink) {
      // Repeats are kept here, unlike on the uplink: d1 and d2 that both resolve to r1 give [r1,
      // r1].
      std::string sid = downlink_pcc_->GetSubscribedStreamIdBySessionId(item);
      if (!sid.empty()) ids.push_back(std::move(sid));
    }
  }
  if (!ids.empty()) TriggerOnFailoverSummary(ids);
}

void ConferenceClientImpl2::TriggerOnFailoverSummary(const std::vector<std::string>& ids) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceClientImpl2::TriggerOnFailoverSummary";
  // `ids` is copied into the notification, which therefore does not depend on the caller's vector.
  NotifyObservers("TriggerOnFailoverSummary", "Call ConferenceClientObserver::TriggerOnFailoverSummary",
                  [ids](ConferenceClientObserver& o) { o.OnFailoverSummary(kFailoverSummaryCode, ids); });
}

}  // namespace zuv::conference
