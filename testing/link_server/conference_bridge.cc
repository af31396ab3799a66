/*
 * Lets clients of the link protocol talk to the socket.io conference fixture. The first half
 * converts protobuf requests to socket.io argument trees, and acks and events back to protobuf
 * bytes. The second half sends them as one JSON object per line over the fixture's Unix socket,
 * the "door". A request runs from OnRequest through RequestArgs and Forward to Send; its ack
 * returns through OnDoorLine, which finds the waiting entry in pending_ and hands AnswerBytes'
 * result to the outlet. Attach must come first. start_mutex_ orders Attach and Detach, mutex_
 * guards peers, pending requests and outlet, and write_mutex_ keeps written lines whole.
 */
#include "testing/link_server/conference_bridge.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "proto/signal_participant.pb.h"
#include "proto/signal_response.pb.h"
#include "sdk/signal/message_convert/convert_internal.h"
#include "sdk/signal/message_convert/sio_tree_helpers.h"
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
  // The config travels in the protobuf as JSON text but goes to the fixture as a nested tree.
  // Empty text, or text that yields no tree, leaves "config" out and the login still goes ahead.
  if (!r.config_json_str().empty()) {
    if (message::ptr config = JsonTextToSioMessage(r.config_json_str())) Set(data, "config", config);
  }
  return data;
}

// The participant queries name their pids as "ids".
template <typename Request>
message::ptr IdsData(const Request& r) {
  // "ids" is set even when the request names no pid, so the fixture then gets an empty array
  // rather than no key.
  message::ptr data = MakeObject();
  message::ptr ids = MakeArray();
  for (const auto& pid : r.pids()) zuv::signal::internal::Append(ids, MakeString(pid));
  Set(data, "ids", ids);
  return data;
}

// A participant record's properties as the protobuf carries them: JSON
// text (none for a record without properties).
std::string PropertiesText(const message::ptr& record) {
  // A string is taken to be JSON text already and passes unchanged; serialising it again would put
  // it in quotes. An object {"a":1} becomes the text {"a":1}, and a missing or null value becomes
  // an empty string.
  message::ptr properties = Member(record, "properties");
  if (!properties || properties->get_flag() == message::flag_null) return std::string();
  if (properties->get_flag() == message::flag_string) return properties->get_string();
  return SioMessageToJsonText(properties);
}

// A template because the room snapshot, the query replies and the participant notification each
// pass their own message field; it needs just these five setters.
template <typename Participant>
void FillParticipant(const message::ptr& record, Participant* out) {
  out->set_id(AsText(Member(record, "id")));
  out->set_user(AsText(Member(record, "user")));
  out->set_role(AsText(Member(record, "role")));
  out->set_ver(AsInt(Member(record, "ver")));
  out->set_properties_json_str(PropertiesText(record));
}

// Only a boolean node holding true counts; a number 1 or the text "true" reads as false.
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
  // Room properties are copied only when they are an object; text is left out here, whereas
  // PropertiesText passes a participant's text through.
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

// An ack that is empty or does not begin with a string gives an empty status, which AnswerBytes
// treats as an error because it is not "ok".
std::string StatusOf(const sio::message::list& ack) {
  return !ack.empty() && IsKind(ack[0], message::flag_string) ? ack[0]->get_string() : std::string();
}

}  // namespace

// Decodes the link payload by method and leaves exactly one envelope in `args`, which OnRequest
// relies on when it reads args[0]. False means that the payload did not parse or that
// MediaRequestData, asked about every method not named here, did not take it; `args` is then
// untouched.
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
    // A logout carries no data, so the null pointer makes Envelope omit the "data" key.
    envelope = Envelope(r.trace_id(), r.tid(), nullptr);
  } else if (method == "set-participant-properties") {
    signal_msg::SetParticipantPropertiesRequest r;
    if (!Parse(payload, &r)) return false;
    message::ptr data = MakeObject();
    // "pid" is sent only when the request names a participant. The properties go on as the JSON
    // text they arrived as, not as a tree like the login's config.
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

// Turns a socket.io ack, [status, payload], into the bytes the link client expects. For example
// ["ok", {...}] becomes an Ok response with the method's reply filled in, and ["error", "full"] an
// Error response with the reason "full". The tid is the request's own, kept in pending_, not one
// read from the ack.
std::string AnswerBytes(const std::string& method, const std::string& tid, const sio::message::list& ack) {
  const std::string status = StatusOf(ack);
  // The answer to a relogin is the bare status text, not a protobuf Response. OnDoorLine also uses
  // this branch to read the status of an ack whatever its method.
  if (method == "relogin") return status;
  signal_msg::Response response;
  response.set_tid(tid);
  // An ack with a status alone leaves the payload null.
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
  // Media methods are finished here when FillMediaReply takes them. For the others, a method
  // without a branch below, such as "logout", is answered with status and tid alone.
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
      // An entry whose "data" is not an object keeps its id but gets no data field, so the client
      // can tell an id without a record from one with an empty record.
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

// Returns true when the event has a form on the link, even if that form is empty bytes. False
// makes OnDoorLine record the event as unexpressed instead of pushing it.
bool NotificationBytes(const std::string& event, const sio::message::ptr& tree, std::string* bytes) {
  if (MediaNotificationBytes(event, tree, bytes)) return true;
  // These two events are pushed by name with an empty body; whatever their tree holds is not
  // passed on.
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
    // The form of "data" picks the field. Text is a participant id alone and is tested first, so
    // it wins even for the action "setProperties". That action otherwise carries id, version and
    // properties, and any other object is a full record. With none of these, just action, version
    // and tid are sent.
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

// OnDoorLine filters by this list. An event outside it is neither pushed nor acknowledged; one on
// it that NotificationBytes cannot convert is recorded as unexpressed and still acknowledged. A
// new event therefore needs an entry here as well as a conversion.
const std::vector<std::string>& NotificationEvents() {
  static const std::vector<std::string> events = {
      "participant", "drop", "text", "conference", "sync", "rejoin-mvx", "stream", "progress",
      "group", "group-list", "serverFailover", "networkstate", "reauth-error", "batch-notify"};
  return events;
}

}  // namespace conference_bridge

namespace {

using zuv::signal::internal::AsElements;
using zuv::signal::internal::AsText;
using zuv::signal::internal::MakeArray;
using zuv::signal::internal::MakeInt;
using zuv::signal::internal::MakeObject;
using zuv::signal::internal::MakeString;
using zuv::signal::internal::Member;
using zuv::signal::internal::Set;

// The fixture's front door: the abstract Unix socket named after its port.
std::string DoorName(const std::string& host) {
  // "host:8443" gives "vela-conference-8443". The last colon is searched for, and a host without
  // one is used whole.
  const size_t colon = host.rfind(':');
  return "vela-conference-" + (colon == std::string::npos ? host : host.substr(colon + 1));
}

// libuv binds an abstract name over the whole sun_path, NUL-padded, and the
// address must match byte for byte; the exact length is tried as well.
int ConnectAbstract(const std::string& name) {
  // Each try takes a new socket, since a socket whose connect failed is not to be reused portably.
  // The caller owns the descriptor returned; -1 means that neither length found a listener or that
  // no socket could be made.
  for (bool padded : {true, false}) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte is the leading NUL that marks an abstract name. The zeroed address already
    // holds it, which is why the copy below starts at sun_path + 1.
    if (name.size() + 1 > sizeof(address.sun_path)) return -1;
    memcpy(address.sun_path + 1, name.data(), name.size());
    // On Linux, where sun_path starts at offset 2 and holds 108 bytes, the 20-character name
    // "vela-conference-8443" gives 110 for the padded try and 2 + 1 + 20 = 23 for the exact one.
    const socklen_t length = padded ? static_cast<socklen_t>(sizeof(address))
                                    : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    close(fd);
  }
  return -1;
}

// The newline is the frame of the door's protocol in both directions; TakeLines splits the
// incoming side on it.
std::string Line(const sio::message::ptr& object) { return zuv::signal::SioMessageToJsonText(object) + "\n"; }

// Makes a one-key object such as {"open":7} or {"close":7}, or the {"peer":7} that requests and
// event answers then add their keys to.
sio::message::ptr PeerObject(const char* key, uint64_t peer) {
  sio::message::ptr object = MakeObject();
  Set(object, key, MakeInt(static_cast<int64_t>(peer)));
  return object;
}

}  // namespace

ConferenceBridge::ConferenceBridge(std::string host) : host_(std::move(host)) {}

// The reader thread and the watch callback both hold `this`, so they must be ended before the
// members go. After an earlier Detach this finds nothing left to close.
ConferenceBridge::~ConferenceBridge() { Detach(); }

std::vector<std::string> ConferenceBridge::unexpressed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpressed_;
}

// A dropped peer stays in the map until OnGone, so it has to be left out of the count here.
int ConferenceBridge::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int open = 0;
  for (const auto& [peer, p] : peers_) open += p.dropped ? 0 : 1;
  return open;
}

// Stores the outlet before connecting, because ConnectDoor and the code that reads the door take
// their callbacks from it. With a descriptor still held, a further call only replaces the outlet.
// If the connect fails, fd_ stays negative, OpenPeer refuses every peer, and a later Attach tries
// again.
void ConferenceBridge::Attach(Outlet outlet) {
  std::lock_guard<std::mutex> start(start_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outlet_ = std::move(outlet);
    detached_ = false;
  }
  if (fd_ < 0 && !ConnectDoor())
    fprintf(stderr, "[conference bridge] no front door of the conference at %s\n", host_.c_str());
}

// Runs with start_mutex_ held by Attach. mutex_ must be free, as it is taken here to copy the
// outlet.
bool ConferenceBridge::ConnectDoor() {
  const int fd = ConnectAbstract(DoorName(host_));
  if (fd < 0) return false;
  // Set before reading starts, since OnDoorReadable returns at once while fd_ is negative.
  fd_ = fd;
  Outlet outlet;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outlet = outlet_;
  }
  // Half a line left from an earlier connection would otherwise be glued to the first line of this
  // one.
  door_buffer_.clear();
  // The outlet's event loop reads the door if it offers a watch and accepts the descriptor;
  // otherwise a thread of the bridge does. Exactly one of the two feeds TakeLines.
  watched_ = outlet.watch && outlet.watch(fd, [this] { OnDoorReadable(); });
  if (!watched_.load()) reader_ = std::thread([this, fd] { ReadDoor(fd); });
  return true;
}

// Stops reading before it closes the descriptor, so no reader is left on a number the system may
// hand out again. It must not be called from an outlet callback on the reader thread, which would
// then try to join itself.
void ConferenceBridge::Detach() {
  std::lock_guard<std::mutex> start(start_mutex_);
  std::function<void(int)> unwatch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here OpenPeer refuses new peers, and OnDoorClosed does not report the close as
    // unexpected.
    detached_ = true;
    // Taken out before the outlet is cleared, so that it can be called below without mutex_.
    unwatch = std::move(outlet_.unwatch);
    outlet_ = Outlet();
    peers_.clear();
    pending_.clear();
  }
  const int fd = fd_.load();
  // The exchange lets only one of Detach and OnDoorReadable end the watch, whichever comes first.
  if (watched_.exchange(false) && unwatch) unwatch(fd);
  // The fixture ends every connection of the door as it closes.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  // The shutdown above wakes a recv that is blocked in ReadDoor. mutex_ must not be held while
  // joining, because the thread still takes it in OnDoorClosed.
  if (reader_.joinable()) reader_.join();
  {
    // Waits for a Send in progress to finish with the descriptor. Later ones see -1 and return
    // false, so the close below cannot hit a write.
    std::lock_guard<std::mutex> write(write_mutex_);
    fd_ = -1;
  }
  if (fd >= 0) close(fd);
}

// Holds write_mutex_ for the whole line so that lines from different threads do not mix. OpenPeer
// and OnGone call this with mutex_ held, so code that holds write_mutex_ must not take mutex_.
bool ConferenceBridge::Send(const std::string& line) {
  std::lock_guard<std::mutex> write(write_mutex_);
  const int fd = fd_.load();
  if (fd < 0) return false;
  for (size_t sent = 0; sent < line.size();) {
    // send may take part of the line: if 60 of 100 bytes go, the next turn offers the 40 from
    // offset 60. MSG_NOSIGNAL turns a closed door into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The caller holds mutex_ and may use the pointer only while it does, since OnGone can erase the
// entry. Null means detached or no door. A dropped peer is still returned, so callers that send
// for it must check `dropped`.
ConferenceBridge::Peer* ConferenceBridge::OpenPeer(uint64_t peer) {
  if (detached_ || fd_ < 0) return nullptr;
  auto [it, added] = peers_.try_emplace(peer);
  // Written under mutex_, so the open goes before any request of the peer.
  if (added) Send(Line(PeerObject("open", peer)));
  return &it->second;
}

// Takes mutex_ itself, so it must be called without it.
void ConferenceBridge::Unexpressed(const std::string& what) {
  fprintf(stderr, "[conference bridge] %s: not expressed over the link\n", what.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  unexpressed_.push_back(what);
}

// Gives the request a number of the bridge's own, because ids from different peers may coincide:
// id 5 of peer 3 and id 5 of peer 4 get two numbers. Pending keeps the way back to peer, id,
// method and tid. `name` is what the fixture sees, while `method` decides how the ack is
// converted.
void ConferenceBridge::Forward(uint64_t peer, uint64_t id, const std::string& method, const std::string& name,
                               const sio::message::list& args, const std::string& tid) {
  sio::message::ptr request = PeerObject("peer", peer);
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = ++next_request_;
    // Entered before the line is sent, as the ack can arrive on the reading thread before Send
    // returns, and OnDoorLine discards an ack it has no entry for.
    pending_[number] = Pending{peer, id, method, tid};
  }
  Set(request, "req", MakeInt(static_cast<int64_t>(number)));
  Set(request, "name", MakeString(name));
  sio::message::ptr list = MakeArray();
  for (const auto& a : args) zuv::signal::internal::Append(list, a);
  Set(request, "args", list);
  if (!Send(Line(request))) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(number);
  }
}

void ConferenceBridge::OnRequest(uint64_t peer, const std::string& hello_token, uint64_t id,
                                 const std::string& method, const std::string& payload) {
  Outlet outlet;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer* p = OpenPeer(peer);
    // A connection the fixture dropped hears nothing more.
    if (!p || p->dropped) return;
    outlet = outlet_;
    // A connection already logged in needs no second login at the fixture, so the bridge answers
    // "ok" itself.
    if (method == "relogin" && p->logged_in) {
      if (outlet.answer) outlet.answer(peer, id, method, "ok");
      return;
    }
  }
  if (!outlet.answer) return;
  if (method == "relogin") {
    // The link's relogin names no ticket: the connection's token names the
    // participant, and the fixture takes a login with a present
    // participant's token for that participant on this connection.
    sio::message::ptr data = MakeObject();
    Set(data, "token", MakeString(hello_token));
    sio::message::ptr envelope = MakeObject();
    Set(envelope, "tid", MakeString("relogin-" + std::to_string(id)));
    Set(envelope, "data", data);
    // Sent under the name "login" but remembered as "relogin", so that the ack comes back as bare
    // status text and a refusal leaves logged_in as it was.
    Forward(peer, id, "relogin", "login", {envelope}, "");
    return;
  }
  sio::message::list args;
  // A request that cannot be converted is recorded and answered with a plain Ok, so the client
  // does not wait for an ack that the fixture will never send.
  if (!conference_bridge::RequestArgs(method, payload, &args)) {
    Unexpressed("request " + method);
    signal_msg::Response ok;
    ok.set_status(signal_msg::Ok);
    outlet.answer(peer, id, method, ok.SerializeAsString());
    return;
  }
  Forward(peer, id, method, method, args, AsText(Member(args[0], "tid")));
}

// Opens the peer's connection at the fixture as soon as its signal channel is bound; a first
// request that came earlier has already done so, and then nothing is sent.
void ConferenceBridge::OnSignalBound(uint64_t peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  OpenPeer(peer);
}

void ConferenceBridge::OnGone(uint64_t peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const bool dropped = it->second.dropped;
  peers_.erase(it);
  // Drops the peer's waiting requests, so that an ack arriving later finds no entry and is
  // ignored.
  for (auto p = pending_.begin(); p != pending_.end();) p = p->second.peer == peer ? pending_.erase(p) : std::next(p);
  // A connection the fixture ended itself is not closed a second time.
  if (!dropped) Send(Line(PeerObject("close", peer)));
}

// Body of the bridge's own thread, used when the outlet offers no watch. It blocks in recv until
// the door closes or Detach shuts it down; the local buffer keeps an unfinished line between
// reads.
void ConferenceBridge::ReadDoor(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    TakeLines(buffer);
  }
  OnDoorClosed();
}

// The watch's counterpart of ReadDoor: it reads until nothing is waiting and returns to the loop.
// An unfinished line has to outlive the call, hence the member door_buffer_.
void ConferenceBridge::OnDoorReadable() {
  const int fd = fd_.load();
  if (fd < 0) return;
  char chunk[65536];
  for (;;) {
    // The descriptor stays blocking for Send: only this read may not wait.
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) break;
    door_buffer_.append(chunk, static_cast<size_t>(n));
    TakeLines(door_buffer_);
  }
  // Closed: no more calls for it (a watch may end inside its own call);
  // Detach finds nothing left to end.
  Outlet outlet;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outlet = outlet_;
  }
  if (watched_.exchange(false) && outlet.unwatch) outlet.unwatch(fd);
  OnDoorClosed();
}

// Passes on each complete line without its newline and keeps the rest: from two lines of which the
// second has no newline yet, the first is handled and the second stays for the next read.
void ConferenceBridge::TakeLines(std::string& buffer) {
  size_t start = 0;
  for (size_t eol; (eol = buffer.find('\n', start)) != std::string::npos; start = eol + 1)
    OnDoorLine(buffer.substr(start, eol - start));
  buffer.erase(0, start);
}

void ConferenceBridge::OnDoorClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!detached_) fprintf(stderr, "[conference bridge] the conference closed its front door\n");
  // Every connection is gone with the door.
  for (auto& [peer, p] : peers_) p.dropped = true;
  pending_.clear();
}

// Sorts a line by its keys: "gone" ends a peer, "ack" answers a forwarded request, and "event" is
// a notification. Lines that are not objects are ignored. The outlet is copied under the lock so
// that its callbacks run here without mutex_.
void ConferenceBridge::OnDoorLine(const std::string& line) {
  const sio::message::ptr m = zuv::signal::JsonTextToSioMessage(line);
  if (!conference_bridge::IsKind(m, sio::message::flag_object)) return;
  Outlet outlet;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outlet = outlet_;
  }
  if (sio::message::ptr gone = Member(m, "gone")) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = peers_.find(static_cast<uint64_t>(conference_bridge::Number(gone)));
    if (it != peers_.end()) it->second.dropped = true;
    return;
  }
  const uint64_t peer = static_cast<uint64_t>(conference_bridge::Number(Member(m, "peer")));
  sio::message::list args;
  for (const auto& a : AsElements(Member(m, "args"))) args.push_back(a);
  if (sio::message::ptr ack = Member(m, "ack")) {
    Pending pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = pending_.find(static_cast<uint64_t>(conference_bridge::Number(ack)));
      // No entry means that the peer has gone, or the door has closed, since the request was sent.
      if (it == pending_.end()) return;
      pending = std::move(it->second);
      pending_.erase(it);
      auto p = peers_.find(pending.peer);
      if (p == peers_.end() || p->second.dropped) return;
      // A successful login or relogin sets logged_in. A failed login clears it, a failed relogin
      // leaves it alone, and a logout clears it whatever its status. OnRequest reads the flag to
      // answer the next relogin.
      const bool ok = conference_bridge::AnswerBytes("relogin", "", args) == "ok";
      if (pending.method == "relogin" && ok) p->second.logged_in = true;
      if (pending.method == "login" || pending.method == "logout")
        p->second.logged_in = pending.method == "login" && ok;
    }
    if (outlet.answer)
      outlet.answer(pending.peer, pending.id, pending.method,
                    conference_bridge::AnswerBytes(pending.method, pending.tid, args));
    return;
  }
  const std::string event = AsText(Member(m, "event"));
  if (event.empty()) return;
  const sio::message::ptr event_id = Member(m, "event_id");
  const std::vector<std::string>& listened = conference_bridge::NotificationEvents();
  // Events the socket.io path does not listen for go unanswered, as there.
  if (std::find(listened.begin(), listened.end(), event) == listened.end()) return;
  const sio::message::ptr tree = Member(m, "data");
  std::string bytes;
  if (!conference_bridge::NotificationBytes(event, tree, &bytes)) {
    Unexpressed("notification " + event);
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto p = peers_.find(peer);
      // Returning here skips the event's acknowledgement too, as the peer's connection no longer
      // exists.
      if (p == peers_.end() || p->second.dropped) return;
    }
    // A notification goes over the link one-way, as the conference server
    // sends it there: the client's notification trees carry no tid (but
    // "drop"'s) and its answer to a notification has no content, so an
    // answer asked for would only be a tid missing.
    if (outlet.push) outlet.push(peer, event, bytes, false);
  }
  // The bridge answers the fixture's event itself, as the socket.io client
  // does: ["ok", {"tid"}].
  if (event_id) {
    // For event_id 9 of peer 3 the line is {"peer":3,"event_ack":9,"args":["ok",{"tid":"..."}]},
    // with the tid taken from the event's own data.
    sio::message::ptr answer = PeerObject("peer", peer);
    Set(answer, "event_ack", MakeInt(conference_bridge::Number(event_id)));
    sio::message::ptr tid = MakeObject();
    Set(tid, "tid", MakeString(AsText(Member(tree, "tid"))));
    sio::message::ptr reply = MakeArray();
    zuv::signal::internal::Append(reply, MakeString("ok"));
    zuv::signal::internal::Append(reply, tid);
    Set(answer, "args", reply);
    Send(Line(answer));
  }
}

}  // namespace vela::testing
