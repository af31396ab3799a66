#include "testing/link_server/conference_bridge.h"

#include <stdio.h>

#include <atomic>

#include <utility>

#include "proto/signal_participant.pb.h"
#include "proto/signal_response.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"
#include "sio_client/sio_client.h"
#include "testing/link_server/conference_bridge_media.h"

namespace vela::testing {

namespace conference_bridge {

namespace {

using sio::message;
using zuv::signal::JsonTextToSioMessage;
using zuv::signal::SioMessageToJsonText;
using zuv::signal::internal::AsElements;
using zuv::signal::internal::AsInt;
using zuv::signal::internal::AsText;
using zuv::signal::internal::MakeArray;
using zuv::signal::internal::MakeInt;
using zuv::signal::internal::MakeObject;
using zuv::signal::internal::MakeString;
using zuv::signal::internal::Member;
using zuv::signal::internal::Set;

// The envelope the socket.io transport emits: "trace-id" and "tid", then
// "data" when the request carries any.
message::ptr Envelope(const std::string& trace_id, const std::string& tid, message::ptr data) {
  message::ptr envelope = MakeObject();
  Set(envelope, "trace-id", MakeString(trace_id));
  Set(envelope, "tid", MakeString(tid));
  if (data) Set(envelope, "data", std::move(data));
  return envelope;
}

message::ptr NameVersion(const std::string& name, const std::string& version) {
  message::ptr object = MakeObject();
  Set(object, "name", MakeString(name));
  Set(object, "version", MakeString(version));
  return object;
}

bool Parse(const std::string& bytes, google::protobuf::MessageLite* m) { return m->ParseFromString(bytes); }

message::ptr LoginData(const signal_msg::JoinRequest& r) {
  message::ptr data = MakeObject();
  Set(data, "token", MakeString(r.token()));
  Set(data, "protocol", MakeString(r.protocol()));
  message::ptr user_agent = MakeObject();
  Set(user_agent, "os", NameVersion(r.user_agent().os().name(), r.user_agent().os().version()));
  Set(user_agent, "runtime", NameVersion(r.user_agent().runtime().name(), r.user_agent().runtime().version()));
  message::ptr sdk = MakeObject();
  Set(sdk, "type", MakeString(r.user_agent().sdk().type()));
  Set(sdk, "version", MakeString(r.user_agent().sdk().version()));
  Set(user_agent, "sdk", sdk);
  Set(data, "userAgent", user_agent);
  if (!r.config_json_str().empty()) {
    if (message::ptr config = JsonTextToSioMessage(r.config_json_str())) Set(data, "config", config);
  }
  return data;
}

// The participant queries name their pids as "ids".
template <typename Request>
message::ptr IdsData(const Request& r) {
  message::ptr data = MakeObject();
  message::ptr ids = MakeArray();
  for (const auto& pid : r.pids()) zuv::signal::internal::Append(ids, MakeString(pid));
  Set(data, "ids", ids);
  return data;
}

// A participant record's properties as the protobuf carries them: JSON
// text (none for a record without properties).
std::string PropertiesText(const message::ptr& record) {
  message::ptr properties = Member(record, "properties");
  if (!properties || properties->get_flag() == message::flag_null) return std::string();
  if (properties->get_flag() == message::flag_string) return properties->get_string();
  return SioMessageToJsonText(properties);
}

template <typename Participant>
void FillParticipant(const message::ptr& record, Participant* out) {
  out->set_id(AsText(Member(record, "id")));
  out->set_user(AsText(Member(record, "user")));
  out->set_role(AsText(Member(record, "role")));
  out->set_ver(AsInt(Member(record, "ver")));
  out->set_properties_json_str(PropertiesText(record));
}

bool Flag(const message::ptr& node) { return IsKind(node, message::flag_boolean) && node->get_bool(); }

void FillRoom(const message::ptr& room, signal_msg::RoomInfo* out) {
  out->set_id(AsText(Member(room, "id")));
  for (const auto& p : AsElements(Member(room, "participants"))) FillParticipant(p, out->add_participants());
  out->set_participants_ver(Number(Member(room, "participants_ver")));
  out->set_streams_ver(Number(Member(room, "streams_ver")));
  out->set_conference_ver(Number(Member(room, "conference_ver")));
  out->set_ts(Number(Member(room, "ts")));
  out->set_audio_selective_enable_v1(Flag(Member(room, "audioSelectiveEnableV1")));
  out->set_simulcast_enable_v1(Flag(Member(room, "simulcastEnableV1")));
  if (message::ptr properties = Member(room, "properties"); IsKind(properties, message::flag_object))
    out->set_properties_json_str(SioMessageToJsonText(properties));
  out->set_ssrc_client_sequence(static_cast<uint32_t>(Number(Member(room, "ssrcClientSequence"))));
  out->set_ssrc_mask(static_cast<uint32_t>(Number(Member(room, "ssrcMask"))));
  out->set_time_left(Number(Member(room, "timeLeft")));
  for (const auto& g : AsElements(Member(room, "group_list"))) out->add_group_list(AsText(g));
  out->set_group_list_ver(Number(Member(room, "group_list_ver")));
  out->set_collate_enable(Flag(Member(room, "collate_enable")));
  out->set_collate_interval(Number(Member(room, "collate_interval")));
  for (const auto& s : AsElements(Member(room, "streams"))) FillStream(s, out->add_streams());
}

std::string StatusOf(const sio::message::list& ack) {
  return !ack.empty() && IsKind(ack[0], message::flag_string) ? ack[0]->get_string() : std::string();
}

}  // namespace

bool RequestArgs(const std::string& method, const std::string& payload, sio::message::list* args) {
  message::ptr envelope;
  if (method == "login") {
    signal_msg::JoinRequest r;
    if (!Parse(payload, &r)) return false;
    envelope = Envelope(r.trace_id(), r.tid(), LoginData(r));
  } else if (method == "rejoin-login") {
    signal_msg::RejoinRequest r;
    if (!Parse(payload, &r)) return false;
    message::ptr data = MakeObject();
    Set(data, "token", MakeString(r.token()));
    envelope = Envelope(r.trace_id(), r.tid(), data);
  } else if (method == "logout") {
    signal_msg::LeaveRequest r;
    if (!Parse(payload, &r)) return false;
    envelope = Envelope(r.trace_id(), r.tid(), nullptr);
  } else if (method == "set-participant-properties") {
    signal_msg::SetParticipantPropertiesRequest r;
    if (!Parse(payload, &r)) return false;
    message::ptr data = MakeObject();
    if (!r.participant_id().empty()) Set(data, "pid", MakeString(r.participant_id()));
    Set(data, "properties", MakeString(r.properties_json_str()));
    envelope = Envelope(r.trace_id(), r.tid(), data);
  } else if (method == "query-participants" || method == "query-participants-ver") {
    // The version query is sent in the same message, without its tid.
    signal_msg::QueryParticipantsRequest r;
    if (!Parse(payload, &r)) return false;
    envelope = Envelope(r.trace_id(), r.tid(), IdsData(r));
  } else if (method == "get-participants-and-streams") {
    signal_msg::GetParticipantsAndStreamsRequest r;
    if (!Parse(payload, &r)) return false;
    envelope = Envelope(r.trace_id(), r.tid(), IdsData(r));
  } else {
    std::string trace_id, tid;
    message::ptr data;
    if (!MediaRequestData(method, payload, &data, &trace_id, &tid)) return false;
    envelope = Envelope(trace_id, tid, std::move(data));
  }
  *args = sio::message::list{envelope};
  return true;
}

std::string AnswerBytes(const std::string& method, const std::string& tid, const sio::message::list& ack) {
  const std::string status = StatusOf(ack);
  if (method == "relogin") return status;
  signal_msg::Response response;
  response.set_tid(tid);
  const message::ptr payload = ack.size() > 1 ? ack[1] : message::ptr();
  if (status != "ok") {
    response.set_status(signal_msg::Error);
    // A batch's per-item statuses say which items failed.
    if (IsKind(payload, message::flag_string))
      response.set_reason(payload->get_string());
    else
      FillMediaReply(method, false, payload, &response);
    return response.SerializeAsString();
  }
  response.set_status(signal_msg::Ok);
  if (FillMediaReply(method, true, payload, &response)) return response.SerializeAsString();
  if (method == "login") {
    auto* join = response.mutable_join_response();
    join->set_id(AsText(Member(payload, "id")));
    join->set_user(AsText(Member(payload, "user")));
    join->set_role(AsText(Member(payload, "role")));
    FillRoom(Member(payload, "room"), join->mutable_room());
  } else if (method == "rejoin-login") {
    auto* rejoin = response.mutable_rejoin_response();
    rejoin->set_participants_ver(Number(Member(payload, "participants_ver")));
    rejoin->set_streams_ver(Number(Member(payload, "streams_ver")));
  } else if (method == "query-participants-ver") {
    auto* reply = response.mutable_query_participants_ver_response();
    reply->set_total_ver(Number(Member(payload, "total_ver")));
    for (const auto& p : AsElements(Member(payload, "participants"))) {
      auto* entry = reply->add_participants();
      entry->set_id(AsText(Member(p, "id")));
      entry->set_ver(Number(Member(p, "ver")));
    }
  } else if (method == "query-participants") {
    auto* reply = response.mutable_query_participants_response();
    reply->set_total_ver(Number(Member(payload, "total_ver")));
    for (const auto& p : AsElements(Member(payload, "participants"))) {
      auto* entry = reply->add_participants();
      entry->set_id(AsText(Member(p, "id")));
      if (message::ptr record = Member(p, "data"); IsKind(record, message::flag_object))
        FillParticipant(record, entry->mutable_data());
    }
  } else if (method == "get-participants-and-streams") {
    auto* reply = response.mutable_get_participants_and_streams_response();
    reply->set_ts(Number(Member(payload, "ts")));
    for (const auto& p : AsElements(Member(payload, "participants"))) FillParticipant(p, reply->add_participants());
    for (const auto& s : AsElements(Member(payload, "streams"))) FillStream(s, reply->add_streams());
  }
  return response.SerializeAsString();
}

bool NotificationBytes(const std::string& event, const sio::message::ptr& tree, std::string* bytes) {
  if (MediaNotificationBytes(event, tree, bytes)) return true;
  if (event == "text" || event == "rejoin-mvx") {
    bytes->clear();
    return true;
  }
  if (event == "participant") {
    signal_msg::ParticipantNotification n;
    n.set_action(AsText(Member(tree, "action")));
    n.set_total_ver(Number(Member(tree, "total_ver")));
    n.set_tid(AsText(Member(tree, "tid")));
    const message::ptr data = Member(tree, "data");
    if (IsKind(data, message::flag_string)) {
      n.set_participant_id(data->get_string());
    } else if (n.action() == "setProperties") {
      auto* d = n.mutable_set_properties_data();
      d->set_id(AsText(Member(data, "id")));
      d->set_ver(Number(Member(data, "ver")));
      d->set_properties_json_str(PropertiesText(data));
    } else if (IsKind(data, message::flag_object)) {
      FillParticipant(data, n.mutable_participant_info());
    }
    *bytes = n.SerializeAsString();
    return true;
  }
  if (event == "drop") {
    signal_msg::DropNotification n;
    n.set_tid(AsText(Member(tree, "tid")));
    n.set_code(static_cast<int32_t>(Number(Member(tree, "code"))));
    n.set_reason(AsText(Member(tree, "reason")));
    *bytes = n.SerializeAsString();
    return true;
  }
  if (event == "conference") {
    signal_msg::ConferenceNotification n;
    n.set_action(AsText(Member(tree, "action")));
    n.set_ver(Number(Member(tree, "ver")));
    n.set_id(AsText(Member(tree, "id")));
    n.set_tid(AsText(Member(tree, "tid")));
    if (message::ptr properties = Member(tree, "properties"); IsKind(properties, message::flag_object))
      n.set_properties_json_str(SioMessageToJsonText(properties));
    *bytes = n.SerializeAsString();
    return true;
  }
  if (event == "sync") {
    signal_msg::SyncNotification n;
    n.set_participants_ver(Number(Member(tree, "participants_ver")));
    n.set_streams_ver(Number(Member(tree, "streams_ver")));
    n.set_conference_ver(Number(Member(tree, "conference_ver")));
    n.set_group_list_ver(Number(Member(tree, "group_list_ver")));
    n.set_tid(AsText(Member(tree, "tid")));
    for (const auto& g : AsElements(Member(tree, "group_ver"))) {
      auto* v = n.add_group_ver();
      v->set_id(AsText(Member(g, "id")));
      v->set_ver(Number(Member(g, "ver")));
    }
    *bytes = n.SerializeAsString();
    return true;
  }
  return false;
}

const std::vector<std::string>& NotificationEvents() {
  static const std::vector<std::string> events = {
      "participant", "drop", "text", "conference", "sync", "rejoin-mvx", "stream", "progress",
      "group", "group-list", "serverFailover", "networkstate", "reauth-error", "batch-notify"};
  return events;
}

}  // namespace conference_bridge

// One link connection's socket.io connection to the fixture.
struct ConferenceBridge::Leg {
  uint64_t peer = 0;
  std::unique_ptr<sio::client> client;
  std::shared_ptr<sio::socket> socket;
  bool logged_in = false;  // under the bridge's mutex
  // The fixture's connection failed or closed (set on the leg's thread).
  std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
};

ConferenceBridge::ConferenceBridge(std::string host) : host_(std::move(host)) {}

ConferenceBridge::~ConferenceBridge() { Detach(); }

std::vector<std::string> ConferenceBridge::unexpressed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpressed_;
}

int ConferenceBridge::legs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(legs_.size());
}

void ConferenceBridge::Attach(Outlet outlet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outlet_ = std::move(outlet);
    detached_ = false;
  }
  TopUpSpares();
}

void ConferenceBridge::TopUpSpares() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (detached_ || spares_.size() >= kSpareLegs) return;
    }
    std::shared_ptr<Leg> spare = NewLeg();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!detached_ && spares_.size() < kSpareLegs) {
        spares_.push_back(std::move(spare));
        continue;
      }
    }
    // Detached, or topped up by another thread in between.
    spare->client->sync_stop();
    return;
  }
}

std::shared_ptr<ConferenceBridge::Leg> ConferenceBridge::NewLeg() {
  auto leg = std::make_shared<Leg>();
  // The WebSocket layer's own lines go to the (absent) log listener.
  leg->client = std::make_unique<sio::client>(false, 1);
  // A lost fixture connection is the participant's lost connection: the
  // link client sees it as the fixture's silence, as over socket.io.
  leg->client->set_reconnect_attempts(0);
  std::shared_ptr<std::atomic<bool>> lost = leg->lost;
  leg->client->set_fail_listener([lost] { lost->store(true); });
  leg->client->set_close_listener([lost](sio::client::close_reason) { lost->store(true); });
  leg->socket = leg->client->socket("");
  leg->client->connect("https://" + host_);
  return leg;
}

void ConferenceBridge::Unexpressed(const std::string& what) {
  fprintf(stderr, "[conference bridge] %s: not expressed over the link\n", what.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  unexpressed_.push_back(what);
}

std::shared_ptr<ConferenceBridge::Leg> ConferenceBridge::LegOf(uint64_t peer) {
  std::shared_ptr<Leg> leg, stale;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (detached_) return nullptr;
    auto it = legs_.find(peer);
    if (it != legs_.end()) return it->second;
    // A spare connection, made ahead, unless the fixture dropped it.
    if (!spares_.empty()) {
      leg = std::move(spares_.front());
      spares_.erase(spares_.begin());
      if (leg->lost->load()) stale = std::move(leg);
    }
  }
  if (stale) {
    stale->client->sync_stop();
    stale.reset();
  }
  if (!leg) leg = NewLeg();
  leg->peer = peer;
  for (const std::string& event : conference_bridge::NotificationEvents()) {
    // Listeners run on the leg's own thread; the leg is stopped (its thread
    // joined) before the bridge goes.
    leg->socket->on(event, [this, peer](const std::string& name, const sio::message::ptr& tree, bool need_ack,
                                        sio::message::list& ack) {
      std::string bytes;
      if (!conference_bridge::NotificationBytes(name, tree, &bytes)) {
        Unexpressed("notification " + name);
      } else {
        Outlet outlet;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          outlet = outlet_;
        }
        if (outlet.push) outlet.push(peer, name, bytes, need_ack);
      }
      // What the client answers an event: ["ok", {"tid"}].
      if (need_ack) {
        sio::message::ptr tid = sio::object_message::create();
        tid->get_map()["tid"] =
            sio::string_message::create(zuv::signal::internal::AsText(zuv::signal::internal::Member(tree, "tid")));
        ack = sio::message::list{sio::string_message::create("ok"), tid};
      }
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!detached_) {
      leg = legs_.emplace(peer, leg).first->second;
    } else {
      stale = std::move(leg);
    }
  }
  // What a Detach in between left out.
  if (stale) stale->client->sync_stop();
  return leg;
}

void ConferenceBridge::OnRequest(uint64_t peer, const std::string& hello_token, uint64_t id,
                                 const std::string& method, const std::string& payload) {
  std::shared_ptr<Leg> leg = LegOf(peer);
  if (!leg) return;
  Outlet outlet;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outlet = outlet_;
  }
  if (!outlet.answer) return;
  std::weak_ptr<Leg> weak = leg;
  if (method == "relogin") {
    // The link's relogin names no ticket: the connection's token names the
    // participant, and the fixture takes a login with a present
    // participant's token for that participant on this connection.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (leg->logged_in) {
        outlet.answer(peer, id, method, "ok");
        return;
      }
    }
    sio::message::ptr data = sio::object_message::create();
    data->get_map()["token"] = sio::string_message::create(hello_token);
    sio::message::ptr envelope = sio::object_message::create();
    envelope->get_map()["tid"] = sio::string_message::create("relogin-" + std::to_string(id));
    envelope->get_map()["data"] = data;
    leg->socket->emit("login", {envelope}, [this, weak, outlet, peer, id](const sio::message::list& ack) {
      const std::string status = conference_bridge::AnswerBytes("relogin", "", ack);
      if (auto l = weak.lock(); l && status == "ok") {
        std::lock_guard<std::mutex> lock(mutex_);
        l->logged_in = true;
      }
      outlet.answer(peer, id, "relogin", status);
    });
    return;
  }
  sio::message::list args;
  if (!conference_bridge::RequestArgs(method, payload, &args)) {
    Unexpressed("request " + method);
    signal_msg::Response ok;
    ok.set_status(signal_msg::Ok);
    outlet.answer(peer, id, method, ok.SerializeAsString());
    return;
  }
  const std::string tid = zuv::signal::internal::AsText(zuv::signal::internal::Member(args[0], "tid"));
  leg->socket->emit(method, args, [this, weak, outlet, peer, id, method, tid](const sio::message::list& ack) {
    const std::string bytes = conference_bridge::AnswerBytes(method, tid, ack);
    if (method == "login" || method == "logout") {
      if (auto l = weak.lock()) {
        std::lock_guard<std::mutex> lock(mutex_);
        l->logged_in = method == "login" && !ack.empty() && ack[0] && ack[0]->get_flag() == sio::message::flag_string &&
                       ack[0]->get_string() == "ok";
      }
    }
    outlet.answer(peer, id, method, bytes);
  });
}

void ConferenceBridge::OnSignalBound(uint64_t peer) { LegOf(peer); }

void ConferenceBridge::OnGone(uint64_t peer) {
  std::shared_ptr<Leg> leg;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = legs_.find(peer);
    if (it == legs_.end()) return;
    leg = std::move(it->second);
    legs_.erase(it);
  }
  // Outside the lock: the leg's listeners take it until the thread ends.
  leg->client->sync_stop();
  TopUpSpares();
}

void ConferenceBridge::Detach() {
  std::map<uint64_t, std::shared_ptr<Leg>> legs;
  std::vector<std::shared_ptr<Leg>> spares;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detached_ = true;
    outlet_ = Outlet();
    legs.swap(legs_);
    spares.swap(spares_);
  }
  for (auto& [peer, leg] : legs) leg->client->sync_stop();
  for (auto& spare : spares) spare->client->sync_stop();
}

}  // namespace vela::testing
