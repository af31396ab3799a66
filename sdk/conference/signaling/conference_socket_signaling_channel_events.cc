// ConferenceSocketSignalingChannel: the server events. The socket.io I/O
// thread only answers the acknowledgement request and posts; the SDK thread
// logs, examines the few fields that choose the observer operation and hands
// the event's own tree to the observers.
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_internal.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_util.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

using Handler = std::function<void(ConferenceSocketSignalingChannel&, const sio::message::ptr&)>;

// One server event: where its work is posted from, its arrival log text
// (none when empty) and whether it answers an acknowledgement request.
struct ServerEvent {
  // Used both to subscribe on the socket and to pick the handler in RegisterServerEvents. A new
  // row needs its own branch there, or it ends up in the final else and is treated as a failover
  // event.
  const char* name;
  const char* location;
  // The opening part of the log line; the event name, a closing bracket and the message text are
  // added on arrival.
  const char* log_text;
  // When false, a request for an acknowledgement gets no "ok" from here.
  bool answers_ack;
};

}  // namespace

// Subscribes to each event of the table with the same two-stage callback: a short part that
// answers and posts, and a posted part that runs the event's handler on the SDK thread.
// socket_client_ must exist before the call. The handlers take the channel as a parameter instead
// of capturing it, so a stored subscription does not keep it alive.
void ConferenceSocketSignalingChannel::RegisterServerEvents() {
  static const ServerEvent kEvents[] = {
      {"stream", "CreateStreamEventListener", "Received stream event(", true},
      {"text", "CreateTextEventListener", "Received custom message(", true},
      {"participant", "CreateParticipantEventListener", "Received user join/leave message(", true},
      {"progress", "CreateProgressEventListener", "Received signaling message(", true},
      {"drop", "CreateDropEventListener", "Received drop message(", false},
      {"connection_failed", "CreateConnectionFailedEventListener", "", false},
      {"sync", "CreateSyncEventListener", "Received sync event(", true},
      {"conference", "CreateConferencePropertiesEventListener", "Received conference properties event(", true},
      {"serverFailover", "CreateServerFailoverListener", "Received server failover event(", true},
  };
  std::shared_ptr<sio::socket> socket = socket_client_->socket("");
  for (const ServerEvent& e : kEvents) {
    const std::string name = e.name;
    Handler handler;
    if (name == "stream") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) { c.HandleStreamEvent(m); };
    } else if (name == "text") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) { c.HandleTextEvent(m); };
    } else if (name == "participant") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) { c.HandleParticipantEvent(m); };
    } else if (name == "progress") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) {
        c.DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnSignalingMessage(m); });
      };
    } else if (name == "drop") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr&) { c.HandleDropEvent(); };
    } else if (name == "connection_failed") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) {
        c.DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnStreamError(m); });
      };
    } else if (name == "sync") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) {
        c.DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnSync(m); });
      };
    } else if (name == "conference") {
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) { c.HandleConferenceEvent(m); };
    } else {
      // Reached by "serverFailover", the one table entry without a named branch.
      handler = [](ConferenceSocketSignalingChannel& c, const sio::message::ptr& m) {
        c.HandleServerFailoverEvent(m);
      };
    }
    const rtc::Location location(e.location, __FILE__);
    const char* log_text = e.log_text;
    const bool answers_ack = e.answers_ack;
    // Everything is captured by value because the callback outlives this loop and its locals; the
    // weak pointer is checked when the posted part runs.
    socket->on(name, [weak = self_, location, log_text, answers_ack, handler](
                         const std::string& event, const sio::message::ptr& message, bool need_ack,
                         sio::message::list& ack_message) {
      // I/O thread: answer, copy, post; nothing else.
      if (answers_ack && need_ack) ack_message.push_back(sio::string_message::create("ok"));
      // The "ok" has been added to the answer before this task runs, so it confirms arrival and
      // not that the content was valid. Events the handlers later discard have been acknowledged
      // all the same.
      SdkThread::Post(
          location,
          [weak, event, message, log_text, handler] {
            SignalingTrace trace_scope(("handle signal event " + event).c_str());
            // An empty log text, as for "connection_failed", skips the line. The event is logged
            // even if the channel is gone by now, but then no handler runs.
            if (*log_text) RTC_LOG(LS_INFO) << log_text << event << "), " << SioMessageToString(message);
            if (auto self = weak.lock()) handler(*self, message);
          },
          true);
    });
  }
}

// Chooses the observer operation from the kind that ReadSioStreamEvent finds; an invalid message
// is dropped without telling the observers.
void ConferenceSocketSignalingChannel::HandleStreamEvent(const sio::message::ptr& message) {
  switch (ReadSioStreamEvent(message)) {
    case SioStreamEvent::kAdd:
      DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnStreamAdded(message); });
      break;
    case SioStreamEvent::kUpdate:
      DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnStreamUpdated(message); });
      break;
    case SioStreamEvent::kRemove:
      DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnStreamRemoved(message); });
      break;
    case SioStreamEvent::kInvalid:
      break;
  }
}

void ConferenceSocketSignalingChannel::HandleTextEvent(const sio::message::ptr& message) {
  const std::string from = SioText(message, "from");
  const std::string text = SioText(message, "message");
  // The receiver defaults to "me" when the field is missing or not a string; a string value, such
  // as "all", replaces it.
  std::string to = "me";
  if (SioIs(message, "to", sio::message::flag_string)) to = SioText(message, "to");
  DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnCustomMessage(from, text, to); });
}

// Checks just enough of the message for the chosen operation and then passes on the whole tree. A
// missing or non-string action, an unknown action and a malformed join or leave are all ignored
// without a log line.
void ConferenceSocketSignalingChannel::HandleParticipantEvent(const sio::message::ptr& message) {
  if (!SioIs(message, "action", sio::message::flag_string)) return;
  const std::string action = SioText(message, "action");
  if (action == "join") {
    sio::message::ptr data = SioMember(message, "data");
    // A join must carry an object with a string id, for example
    // {"action":"join","data":{"id":"p1"}}, so OnUserJoined can rely on that field.
    if (!data || data->get_flag() != sio::message::flag_object || !SioIs(data, "id", sio::message::flag_string)) return;
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnUserJoined(message); });
  } else if (action == "leave") {
    // For a leave, data is itself a string and not an object as it is for a join.
    if (!SioIs(message, "data", sio::message::flag_string)) return;
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnUserLeft(message); });
  } else if (action == "setProperties") {
    // The first argument tells the observers whose properties changed; HandleConferenceEvent uses
    // the same operations with "conference".
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnPropertiesUpdated("participant", message); });
  } else if (action == "removeProperties") {
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnPropertiesRemoved("participant", message); });
  }
}

// Ends the connection's work after the server has dropped the client: no more reconnecting, queued
// requests failed, observers informed.
void ConferenceSocketSignalingChannel::HandleDropEvent() {
  // Zero attempts keeps the socket.io client from reconnecting on its own.
  socket_client_->set_reconnect_attempts(0);
  // Nothing queued can be answered any more.
  DropQueuedMessages();
  DeliverToObservers([](ConferenceSocketSignalingChannelObserver& o) { o.OnServerDisconnected("on_drop"); });
}

// Handles changes to the conference itself. Unlike participant events, an unknown action is logged
// here, while a missing or non-string one is still ignored silently.
void ConferenceSocketSignalingChannel::HandleConferenceEvent(const sio::message::ptr& message) {
  if (!SioIs(message, "action", sio::message::flag_string)) return;
  const std::string action = SioText(message, "action");
  if (action == "setProperties") {
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnPropertiesUpdated("conference", message); });
  } else if (action == "removeProperties") {
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnPropertiesRemoved("conference", message); });
  } else if (action == "destroy") {
    // The server deleted a conference; the observers compare the id with
    // their own, as with the signalling client's channel.
    const std::string id = SioText(message, "id");
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnServerDeletedChannel(id); });
  } else {
    RTC_LOG(LS_INFO) << "unknown action : " << action;
  }
}

// Splits one failover message into separate observer calls, one for each usable action and in
// array order. A message without an array of actions is logged and otherwise ignored.
void ConferenceSocketSignalingChannel::HandleServerFailoverEvent(const sio::message::ptr& message) {
  sio::message::ptr actions = SioMember(message, "actions");
  if (!actions || actions->get_flag() != sio::message::flag_array) {
    RTC_LOG(LS_INFO) << "no available actions";
    return;
  }
  // The list is copied, so the loop has its own references to the elements whatever the observers
  // do with the tree.
  const std::vector<sio::message::ptr> elements = std::as_const(*actions).get_vector();
  for (const sio::message::ptr& element : elements) {
    // A bad element is skipped on its own and does not discard the rest: of three actions where
    // the second has no actionName, the first and third are delivered.
    if (!element || element->get_flag() != sio::message::flag_object ||
        !SioIs(element, "actionName", sio::message::flag_string)) {
      continue;
    }
    DeliverToObservers([&](ConferenceSocketSignalingChannelObserver& o) { o.OnServerFailover(element); });
  }
}

}  // namespace zuv::conference
