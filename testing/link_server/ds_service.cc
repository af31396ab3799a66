#include "testing/link_server/ds_service.h"

#include <stdio.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"

namespace vela::testing {

namespace {

// Bits that name a node: the three path indexes, both flags and the marker.
constexpr uint64_t kNodePartMask = 0x3c003ffffffff00ull;
constexpr uint32_t kMaxTerminal = 0xfff;
constexpr int32_t kMaxChannel = 255;
constexpr uint32_t kMaxEndpoint = 255;
constexpr uint32_t kGroupChannelType = 2;

uint64_t NodePart(uint64_t id) { return id & kNodePartMask; }
uint64_t WithEndpoint(uint64_t id, uint32_t endpoint) { return (id & ~uint64_t{0xff}) | endpoint; }
bool IsTerminal(uint64_t id) { return id >= 256 && (id & (uint64_t{1} << 41)) == 0 && (id & 0xfff00) != 0; }

bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t b = *p++;
    *v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

bool ReadFixed64(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  if (end - p < 8) return false;
  *v = 0;
  for (int i = 7; i >= 0; --i) *v = (*v << 8) | p[i];
  p += 8;
  return true;
}

// The fields of a plain data envelope, read in place: only the envelope's
// type and one data member with its known fields, each once at most.
// Anything else is left to the full parse.
struct EnvelopeView {
  uint64_t type = 0;
  uint64_t priority = 0;
  bool uniform = false;
  bool echo = false;
  uint64_t from = 0;
  uint64_t to = 0;
  const uint8_t* payload = nullptr;
  size_t payload_size = 0;
};

bool ScanEnvelope(const std::string& bytes, EnvelopeView* v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  bool seen_type = false, seen_data = false;
  while (p < end) {
    uint64_t tag, len;
    if (!ReadVarint(p, end, &tag)) return false;
    if (tag == 0x08 && !seen_type) {
      seen_type = true;
      if (!ReadVarint(p, end, &v->type)) return false;
    } else if (tag == ((64 << 3) | 2) && !seen_data) {
      seen_data = true;
      if (!ReadVarint(p, end, &len) || len > uint64_t(end - p)) return false;
      const uint8_t* q = p;
      const uint8_t* data_end = p + len;
      p = data_end;
      uint32_t seen = 0;
      while (q < data_end) {
        if (!ReadVarint(q, data_end, &tag)) return false;
        const uint32_t field = uint32_t(tag >> 3);
        if (field >= 32 || (seen & (1u << field))) return false;
        seen |= 1u << field;
        uint64_t x;
        switch (tag) {
          case 0x08: if (!ReadVarint(q, data_end, &v->priority)) return false; break;
          case 0x10: if (!ReadVarint(q, data_end, &x)) return false; v->uniform = x != 0; break;
          case 0x18: if (!ReadVarint(q, data_end, &x)) return false; v->echo = x != 0; break;
          case 0x20: if (!ReadVarint(q, data_end, &x)) return false; break;
          case 0x29: if (!ReadFixed64(q, data_end, &v->from)) return false; break;
          case 0x31: if (!ReadFixed64(q, data_end, &v->to)) return false; break;
          case 0x52:
            if (!ReadVarint(q, data_end, &len) || len > uint64_t(data_end - q)) return false;
            v->payload = q;
            v->payload_size = size_t(len);
            q += len;
            break;
          default:
            return false;
        }
      }
    } else {
      return false;
    }
  }
  return v->priority <= 0xffffffffu;
}

// The type field of a session-level message, its top level walked without
// copying; kNoPayload when that level is malformed.
int PeekType(const uint8_t* p, size_t size) {
  const uint8_t* end = p + size;
  int type = 0;
  while (p < end) {
    uint64_t tag, x;
    if (!ReadVarint(p, end, &tag)) return LinkTestServer::DsRecord::kNoPayload;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(p, end, &x)) return LinkTestServer::DsRecord::kNoPayload;
        if ((tag >> 3) == 2) type = static_cast<int32_t>(x);
        break;
      case 1:
        if (end - p < 8) return LinkTestServer::DsRecord::kNoPayload;
        p += 8;
        break;
      case 2:
        if (!ReadVarint(p, end, &x) || x > uint64_t(end - p)) return LinkTestServer::DsRecord::kNoPayload;
        p += x;
        break;
      case 5:
        if (end - p < 4) return LinkTestServer::DsRecord::kNoPayload;
        p += 4;
        break;
      default:
        return LinkTestServer::DsRecord::kNoPayload;
    }
  }
  return type;
}

dsmsg::Message NewMessage(dsmsg::MessageType type) {
  dsmsg::Message m;
  m.set_version(1);
  m.set_type(type);
  return m;
}

void SetChannel(dsmsg::Channel* channel, int32_t id, uint32_t type) {
  channel->set_channel_id(id);
  channel->set_channel_type(type);
}

bool BadId(const std::string& id) { return id.empty() || id.size() > DsService::kMaxKeySize; }

}  // namespace

DsService::DsService(Sink sink) : sink_(std::move(sink)) {}

DsService::~DsService() = default;

void DsService::SetScript(const Script& script) {
  script_ = script;
  kills_ = 0;
  for (auto& u : users_) u.second.data_frames = 0;  // the kill counts from here
}

void DsService::Log(const std::string& line) const { fprintf(stderr, "[ds service] %s\n", line.c_str()); }

bool DsService::Forced(int type, uint32_t* result) const {
  auto it = script_.results.find(type);
  if (it == script_.results.end()) return false;
  *result = it->second;
  return true;
}

// --- records ---------------------------------------------------------------

void DsService::AddRecord(const Record& record, const std::string& envelope, const std::string* sent_to) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  Record* slot = nullptr;
  if (records_.size() < kMaxRecords) {
    slot = &records_.emplace_back();
  } else {
    // Full: the oldest entry is overwritten in place, its strings keep their
    // buffers.
    if (!records_full_logged_) Log("record full, the oldest entries are dropped");
    records_full_logged_ = true;
    slot = &records_[records_oldest_];
    records_oldest_ = (records_oldest_ + 1) % kMaxRecords;
  }
  *slot = record;
  if (sent_to) {
    slot->from_client = false;
    slot->pid = *sent_to;
  }
  if (script_.record_bytes) {
    slot->envelope = envelope;
  } else {
    slot->envelope.clear();
  }
}

DsService::Record DsService::Describe(bool from_client, const std::string& pid, const hxmsg::Message& hx, int type) {
  Record r;
  r.from_client = from_client;
  r.pid = pid;
  r.type = type;
  r.envelope_type = hx.type();
  const hxmsg::Data& d = hx.data();
  r.from = d.from();
  r.to = d.to();
  r.priority = d.priority();
  r.echo = d.echo();
  r.uniform = d.uniform();
  return r;
}

void DsService::RecordEnvelope(bool from_client, const std::string& pid, const std::string& bytes) {
  hxmsg::Message hx;
  if (!hx.ParseFromString(bytes)) {
    Record r;
    r.from_client = from_client;
    r.pid = pid;
    r.type = Record::kNoEnvelope;
    AddRecord(std::move(r), bytes);
    return;
  }
  dsmsg::Message m;
  AddRecord(Describe(from_client, pid, hx, m.ParseFromString(hx.data().payload()) ? m.type() : Record::kNoPayload),
            bytes);
}

std::vector<DsService::Record> DsService::records() const {
  std::lock_guard<std::mutex> lock(records_mutex_);
  std::vector<Record> out(records_.begin() + static_cast<std::ptrdiff_t>(records_oldest_), records_.end());
  out.insert(out.end(), records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(records_oldest_));
  return out;
}

void DsService::ClearRecords() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  records_.clear();
  records_oldest_ = 0;
}

// --- lookups ---------------------------------------------------------------

DsService::User* DsService::UserByPid(const std::string& pid) {
  auto it = users_.find(pid);
  return it == users_.end() ? nullptr : &it->second;
}

DsService::User* DsService::UserByPeer(uint64_t peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : UserByPid(it->second);
}

DsService::User* DsService::UserByNode(uint64_t node) {
  for (auto& u : users_)
    if (NodePart(u.second.node) == NodePart(node)) return &u.second;
  return nullptr;
}

DsService::Session* DsService::FindSession(int type, const std::string& key) {
  auto it = sessions_.find(Key(type, key));
  return it == sessions_.end() ? nullptr : &it->second;
}

DsService::Session* DsService::SessionByEndpoint(uint32_t endpoint) {
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return nullptr;
  auto session = sessions_.find(it->second);
  return session == sessions_.end() ? nullptr : &session->second;
}

uint32_t DsService::NextEndpoint() {
  if (script_.reuse_endpoints && !retired_endpoints_.empty()) {
    const uint32_t e = *retired_endpoints_.begin();
    retired_endpoints_.erase(retired_endpoints_.begin());
    return e;
  }
  if (next_endpoint_ > kMaxEndpoint) return 0;
  return next_endpoint_++;
}

DsService::Session* DsService::MakeSession(int type, const std::string& key) {
  if (Session* s = FindSession(type, key)) return s;
  if (sessions_.size() >= kMaxSessions) {
    Log("session bound reached (" + std::to_string(kMaxSessions) + "), refused: " + key);
    return nullptr;
  }
  const uint32_t endpoint = NextEndpoint();
  if (endpoint == 0) {
    Log("no session endpoint left, refused: " + key);
    return nullptr;
  }
  Session& s = sessions_[Key(type, key)];
  s.type = type;
  s.key = key;
  s.endpoint = endpoint;
  endpoints_[endpoint] = Key(type, key);
  return &s;
}

void DsService::EraseSession(const Key& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  endpoints_.erase(it->second.endpoint);
  retired_endpoints_.insert(it->second.endpoint);
  sessions_.erase(it);
}

// --- sending ---------------------------------------------------------------

void DsService::SendEnvelope(const User& user, uint32_t priority, const std::string& bytes, const Record* described) {
  if (user.peer == 0) return;
  if (script_.mutate) {
    // Only a mutated envelope is a copy: forwarded data keeps its bytes.
    std::string mutated = bytes;
    script_.mutate(&mutated);
    RecordEnvelope(false, user.pid, mutated);
    return Deliver(user.peer, priority, mutated);
  }
  AddRecord(*described, bytes, &user.pid);
  Deliver(user.peer, priority, bytes);
}

void DsService::SendTo(const User& user, uint32_t endpoint, uint64_t from_node, dsmsg::Message& message,
                       uint32_t priority) {
  hxmsg::Message hx;
  hx.set_type(hxmsg::kData);
  hxmsg::Data* d = hx.mutable_data();
  d->set_priority(priority);
  d->set_from(WithEndpoint(from_node, endpoint));
  d->set_to(WithEndpoint(user.node, endpoint));
  message.SerializeToString(d->mutable_payload());
  const Record r = Describe(false, user.pid, hx, message.type());
  SendEnvelope(user, priority, hx.SerializeAsString(), &r);
}

void DsService::SendToChannel(const User& user, uint32_t endpoint, int32_t channel, dsmsg::Message& message,
                              uint32_t priority) {
  hxmsg::Message hx;
  hx.set_type(hxmsg::kData);
  hxmsg::Data* d = hx.mutable_data();
  d->set_priority(priority);
  d->set_from(WithEndpoint(kDsSwitcherNode, endpoint));
  d->set_to(static_cast<uint64_t>(channel));
  message.SerializeToString(d->mutable_payload());
  const Record r = Describe(false, user.pid, hx, message.type());
  SendEnvelope(user, priority, hx.SerializeAsString(), &r);
}

void DsService::SendSessionCreated(const User& user, const Session& session) {
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_CREATED);
  dsmsg::SessionCreated* c = m.mutable_session_created();
  c->set_session_type(session.type);
  c->set_session_key(session.key);
  c->set_endpoint_id(static_cast<int32_t>(session.endpoint));
  SetChannel(c->add_channels(), kDsBroadcastChannel, 1);
  c->set_custom_session_data(session.custom);
  for (const auto& g : session.groups) {
    dsmsg::GroupCreated* gc = c->add_groups();
    gc->set_group_id(g.first);
    SetChannel(gc->mutable_channel(), g.second.channel, kGroupChannelType);
  }
  SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
}

void DsService::SendSessionClosed(const User& user, const Session& session) {
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_CLOSED);
  m.mutable_session_closed()->set_session_type(session.type);
  m.mutable_session_closed()->set_session_key(session.key);
  SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
  if (script_.duplicate_session_closed) SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
}

namespace {

void FillItem(dsmsg::NodeMapUpdateItem* item, const std::string& pid, uint64_t node, uint32_t action,
              const std::string& uid, const std::string& name) {
  item->set_pid(pid);
  item->set_node_id(node);
  item->set_action(action);
  item->set_uid(uid);
  item->set_user_name(name);
}

}  // namespace

void DsService::SendSnapshot(const User& user, const Session& session) {
  std::vector<std::pair<std::string, uint64_t>> items;
  for (const auto& m : session.members)
    if (m.second.joined) items.emplace_back(m.first, m.second.node);
  const int n = std::max(1, std::min(script_.snapshot_fragments, kMaxFragments));
  for (int i = 0; i < n; ++i) {
    dsmsg::Message m = NewMessage(dsmsg::TYPE_NODE_MAP_SNAPSHOT);
    dsmsg::NodeMapSnapshot* s = m.mutable_node_map_snapshot();
    s->set_snapshot_start(i == 0);
    s->set_snapshot_end(i == n - 1);
    const size_t begin = items.size() * i / n, end = items.size() * (i + 1) / n;
    for (size_t k = begin; k < end; ++k) {
      const User* u = UserByPid(items[k].first);
      FillItem(s->add_items(), items[k].first, items[k].second, 0, u ? u->uid : "", u ? u->name : "");
    }
    SendTo(user, session.endpoint, kDsSwitcherNode, m);
  }
}

void DsService::SendNodeChange(const Session& session, const std::string& about, uint64_t node, bool join) {
  const User* a = UserByPid(about);
  dsmsg::Message m = NewMessage(dsmsg::TYPE_NODE_MAP_UPDATE);
  FillItem(m.mutable_node_map_update()->add_items(), about, node, join ? 0 : 1, a ? a->uid : "", a ? a->name : "");
  for (const auto& member : session.members) {
    if (!member.second.joined || member.first == about) continue;
    if (const User* u = UserByPid(member.first)) SendTo(*u, session.endpoint, kDsSwitcherNode, m);
  }
}

void DsService::SendSwitcherNodeMaps(const User& user) {
  // The client's switcher-level map holds every attached node (uid and name
  // of session members come from it); the others learn of this one.
  dsmsg::Message snapshot = NewMessage(dsmsg::TYPE_NODE_MAP_SNAPSHOT);
  dsmsg::NodeMapSnapshot* s = snapshot.mutable_node_map_snapshot();
  s->set_snapshot_start(true);
  s->set_snapshot_end(true);
  for (const auto& u : users_)
    if (u.second.peer != 0) FillItem(s->add_items(), u.first, u.second.node, 0, u.second.uid, u.second.name);
  SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, snapshot);
  SendSwitcherNodeChange(user, true, user.node);
}

void DsService::SendSwitcherNodeChange(const User& user, bool join, uint64_t node) {
  dsmsg::Message m = NewMessage(dsmsg::TYPE_NODE_MAP_UPDATE);
  FillItem(m.mutable_node_map_update()->add_items(), user.pid, node, join ? 0 : 1, user.uid, user.name);
  for (const auto& u : users_)
    if (u.first != user.pid && u.second.peer != 0) SendTo(u.second, kDsSwitcherEndpoint, kDsSwitcherNode, m);
}

// --- membership ------------------------------------------------------------

void DsService::RemoveMember(Session& session, const std::string& pid, bool tell_others) {
  auto it = session.members.find(pid);
  if (it == session.members.end()) return;
  const SessionMember member = it->second;
  session.members.erase(it);
  for (auto& g : session.groups) g.second.members.erase(pid);
  for (auto& sj : session.subjects) sj.second.subscribers.erase(pid);
  if (tell_others && member.joined) SendNodeChange(session, pid, member.node, false);
}

void DsService::ForgetMemberships(const std::string& pid) {
  for (auto& s : sessions_) RemoveMember(s.second, pid, true);
}

bool DsService::PidAllowed(const Identity& identity, const std::string& pid) const {
  if (pid.empty()) return false;
  return script_.any_pid || pid == identity.id || script_.extra_pids.count(pid) != 0;
}

void DsService::Attach(uint64_t peer, const std::string& pid, const Identity& identity) {
  auto bound = peers_.find(peer);
  if (bound != peers_.end() && bound->second != pid) {
    // A new pid on this connection: the old one is detached and leaves.
    const std::string old = bound->second;
    peers_.erase(bound);
    if (User* o = UserByPid(old)) {
      ForgetMemberships(old);
      o->peer = 0;
      SendSwitcherNodeChange(*o, false, o->node);
    }
  }
  User* u = UserByPid(pid);
  const bool known = u != nullptr;
  uint32_t forced = 0;
  Forced(dsmsg::TYPE_ATTACH_USER_CONFIRM, &forced);
  if (!known || script_.renumber_on_reattach) {
    if (next_terminal_ > kMaxTerminal) {
      Log("no terminal number left for pid " + pid);
      if (forced == 0) forced = kDsFull;
    } else {
      if (!known) {
        u = &users_[pid];
        u->pid = pid;
      }
      u->terminal = next_terminal_++;
      u->node = DsTerminalNode(u->terminal);
    }
  }
  if (forced != 0) {
    // Refused: the confirmation goes to the node the pid would have had,
    // nothing is attached.
    User refused;
    refused.pid = pid;
    refused.peer = peer;
    refused.node = u ? u->node : DsTerminalNode(kMaxTerminal);
    dsmsg::Message m = NewMessage(dsmsg::TYPE_ATTACH_USER_CONFIRM);
    m.mutable_attach_user_confirm()->set_pid(pid);
    m.mutable_attach_user_confirm()->set_node_id(refused.node);
    m.mutable_attach_user_confirm()->set_result(forced);
    SendTo(refused, kDsSwitcherEndpoint, kDsSwitcherNode, m);
    if (u && u->peer == peer) {
      u->peer = 0;
      peers_.erase(peer);
    }
    return;
  }
  if (u->peer != 0 && u->peer != peer) peers_.erase(u->peer);  // moved from another connection
  u->peer = peer;
  u->uid = identity.uid;
  u->name = identity.name;
  u->data_frames = 0;
  peers_[peer] = pid;
  SendAttachConfirm(*u, known);
  if (!virtual_peers_.count(peer))
    for (const Observer& o : Observers())
      if (o.attached) o.attached(pid);
}

void DsService::SendAttachConfirm(User& user, bool known) {
  if (known && script_.reattach == Script::Reattach::kNone) {
    ForgetMemberships(user.pid);
  } else if (known && script_.reattach == Script::Reattach::kListed) {
    std::set<Key> listed(script_.reattach_sessions.begin(), script_.reattach_sessions.end());
    for (auto& s : sessions_)
      if (!listed.count(s.first)) RemoveMember(s.second, user.pid, true);
    for (const Key& k : listed) {
      Session* s = MakeSession(k.first, k.second);
      if (s && !s->members.count(user.pid)) s->members[user.pid].node = user.node;
    }
  }
  dsmsg::Message m = NewMessage(dsmsg::TYPE_ATTACH_USER_CONFIRM);
  dsmsg::AttachUserConfirm* c = m.mutable_attach_user_confirm();
  c->set_pid(script_.wrong_pid ? user.pid + "-other" : user.pid);
  c->set_node_id(user.node);
  c->set_switcher_node_id(kDsSwitcherNode);
  c->set_extra_id(user.peer);
  c->set_endpoint_id(static_cast<int32_t>(kDsSwitcherEndpoint));
  SetChannel(c->add_channels(), kDsBroadcastChannel, 1);
  for (const auto& s : sessions_) {
    if (!s.second.members.count(user.pid)) continue;
    dsmsg::SessionCreated* e = c->add_sessions();
    e->set_session_type(s.second.type);
    e->set_session_key(s.second.key);
    e->set_endpoint_id(static_cast<int32_t>(s.second.endpoint));
    SetChannel(e->add_channels(), kDsBroadcastChannel, 1);
    e->set_custom_session_data(s.second.custom);
    for (const auto& g : s.second.groups) {
      dsmsg::GroupCreated* gc = e->add_groups();
      gc->set_group_id(g.first);
      SetChannel(gc->mutable_channel(), g.second.channel, kGroupChannelType);
    }
  }
  SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
  SendSwitcherNodeMaps(user);
}

void DsService::OnPeerGone(uint64_t peer, bool clean) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const std::string pid = it->second;
  peers_.erase(it);
  User* u = UserByPid(pid);
  if (!u) return;
  u->peer = 0;
  if (!clean) return;  // kept for the re-attach
  ForgetMemberships(pid);
  SendSwitcherNodeChange(*u, false, u->node);
}

// --- receiving -------------------------------------------------------------

bool DsService::OnData(uint64_t peer, uint32_t priority, const std::string& envelope) {
  User* u = UserByPeer(peer);
  if (!u) {
    RecordEnvelope(true, "", envelope);
    Log("data on connection " + std::to_string(peer) + " without an attached pid, dropped");
    return true;
  }
  const bool killing = script_.kill_after > 0 && u->pid == script_.kill_pid &&
                       (script_.kill_times == 0 || kills_ < script_.kill_times);
  if (killing && ++u->data_frames >= uint32_t(script_.kill_after)) {
    ++kills_;
    const std::string pid = u->pid;
    const uint32_t at = u->data_frames;
    if (script_.kill_after_handling) Handle(u, priority, envelope);
    Log("script: connection of " + pid + " dropped at its data frame " + std::to_string(at) +
        (script_.kill_after_handling ? ", handled" : ""));
    sink_.drop(peer);
    return script_.kill_after_handling;
  }
  Handle(u, priority, envelope);
  return true;
}

void DsService::Handle(User* u, uint32_t priority, const std::string& envelope) {
  // Session data to a member or a channel is forwarded as it came: read in
  // place, without copying the payload.
  EnvelopeView view;
  if (ScanEnvelope(envelope, &view) && view.type == hxmsg::kData && (view.to < 256 || IsTerminal(view.to)) &&
      NodePart(view.from) == NodePart(u->node)) {
    Record in;
    in.from_client = true;
    in.pid = u->pid;
    in.type = PeekType(view.payload, view.payload_size);
    in.envelope_type = uint32_t(view.type);
    in.from = view.from;
    in.to = view.to;
    in.priority = uint32_t(view.priority);
    in.echo = view.echo;
    in.uniform = view.uniform;
    if (!script_.drop_types.count(in.type) && !script_.delay_ms.count(in.type)) {
      AddRecord(in, envelope);
      return Route(*u, priority, view.from, view.to, view.echo, envelope, in);
    }
  }
  hxmsg::Message hx;
  if (!hx.ParseFromString(envelope)) {
    RecordEnvelope(true, u->pid, envelope);
    Log("envelope of " + u->pid + " does not parse, dropped (" + std::to_string(envelope.size()) + " bytes)");
    return;
  }
  dsmsg::Message message;
  const bool parsed = message.ParseFromString(hx.data().payload());
  const Record in = Describe(true, u->pid, hx, parsed ? message.type() : Record::kNoPayload);
  AddRecord(in, envelope);
  if (hx.type() != hxmsg::kData) {
    Log("envelope of type " + std::to_string(hx.type()) + " from " + u->pid + " dropped");
    return;
  }
  if (NodePart(hx.data().from()) != NodePart(u->node)) {
    Log("envelope of " + u->pid + " from node " + std::to_string(hx.data().from()) + " (not its node " +
        std::to_string(u->node) + "), dropped");
    return;
  }
  if (script_.drop_types.count(in.type)) {
    Log("script: message of type " + std::to_string(in.type) + " from " + u->pid + " dropped");
    return;
  }
  auto delay = script_.delay_ms.find(in.type);
  if (delay != script_.delay_ms.end() && delay->second > 0) {
    auto held = std::make_shared<std::tuple<hxmsg::Message, dsmsg::Message, std::string>>(std::move(hx),
                                                                                           std::move(message), envelope);
    sink_.later(delay->second, [this, held, priority, parsed, in] {
      Dispatch(in.pid, priority, std::get<0>(*held).data(), std::get<1>(*held), parsed, std::get<2>(*held), in);
    });
    return;
  }
  Dispatch(u->pid, priority, hx.data(), message, parsed, envelope, in);
}

void DsService::Dispatch(const std::string& pid, uint32_t priority, const hxmsg::Data& d, dsmsg::Message& message,
                         bool parsed, const std::string& envelope, const Record& in) {
  User* sender = UserByPid(pid);
  if (!sender || sender->peer == 0) return;
  const uint64_t to = d.to();
  if (to < 256 || IsTerminal(to)) {
    Route(*sender, priority, d.from(), d.to(), d.echo(), envelope, in);
  } else if (!parsed) {
    Log("request of " + pid + " does not parse, dropped");
  } else if (NodePart(to) != NodePart(kDsSwitcherNode) && NodePart(to) != NodePart(kDsTopServerNode)) {
    Log("message of " + pid + " to unknown server node " + std::to_string(to) + ", dropped");
  } else {
    HandleRequest(pid, d, message);
  }
}

void DsService::Route(User& sender, uint32_t priority, uint64_t from, uint64_t to, bool echo, const std::string& bytes,
                      const Record& in) {
  const uint32_t endpoint = static_cast<uint32_t>((to < 256 ? from : to) & 0xff);
  Session* s = SessionByEndpoint(endpoint);
  if (!s) {
    Log("data of " + sender.pid + " for endpoint " + std::to_string(endpoint) + " without a session, dropped");
    return;
  }
  auto self = s->members.find(sender.pid);
  if (self == s->members.end() || !self->second.joined) {
    Log("data of " + sender.pid + " in session " + s->key + " it has not joined, dropped");
    return;
  }
  if (to >= 256) {
    // Unicast, the most frequent: straight to the one member.
    const User* target = UserByNode(to);
    auto m = target ? s->members.find(target->pid) : s->members.end();
    if (m == s->members.end() || !m->second.joined) {
      Log("data of " + sender.pid + " to node " + std::to_string(to) + " outside session " + s->key + ", dropped");
      return;
    }
    return SendEnvelope(*target, priority, bytes, &in);
  }
  std::vector<std::string> targets;
  if (static_cast<int32_t>(to) == kDsBroadcastChannel) {
    for (const auto& m : s->members)
      if (m.second.joined) targets.push_back(m.first);
  } else {
    const Group* group = nullptr;
    for (const auto& g : s->groups)
      if (g.second.channel == static_cast<int32_t>(to)) group = &g.second;
    if (!group || !group->members.count(sender.pid)) {
      Log("data of " + sender.pid + " on channel " + std::to_string(to) + " (no group of it), dropped");
      return;
    }
    targets.assign(group->members.begin(), group->members.end());
  }
  for (const std::string& pid : targets) {
    if (pid == sender.pid && to < 256 && !echo) continue;
    if (const User* u = UserByPid(pid)) SendEnvelope(*u, priority, bytes, &in);
  }
}

void DsService::HandleRequest(const std::string& pid, const hxmsg::Data& data, dsmsg::Message& message) {
  User* u = UserByPid(pid);
  if (!u || u->peer == 0) return;
  switch (message.type()) {
    case dsmsg::TYPE_JOIN_SESSION:
      return HandleJoin(*u, message);
    case dsmsg::TYPE_LEAVE_SESSION:
      return HandleLeave(*u, message);
    case dsmsg::TYPE_CLOSE_SESSION:
      return HandleClose(*u, message);
    default:
      break;
  }
  const uint32_t endpoint = static_cast<uint32_t>(data.to() & 0xff);
  Session* s = SessionByEndpoint(endpoint);
  if (!s) {
    Log("request " + std::to_string(message.type()) + " of " + pid + " for endpoint " + std::to_string(endpoint) +
        " without a session, dropped");
    return;
  }
  switch (message.type()) {
    case dsmsg::TYPE_SESSION_CMD_DATA:
      return HandleCommand(*u, *s, message);
    case dsmsg::TYPE_SESSION_RSC_UPDATE:
      return HandleResource(*u, *s, message);
    case dsmsg::TYPE_SESSION_MQ_SUBSCRIBE:
      return HandleSubscribe(*u, *s, message);
    case dsmsg::TYPE_SESSION_MQ_PUBLISH_MESSAGE:
      return HandlePublish(*u, *s, message);
    case dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE:
      return HandleQueueSize(*u, *s, message);
    case dsmsg::TYPE_JOIN_GROUP:
      return HandleGroupJoin(*u, *s, message);
    case dsmsg::TYPE_LEAVE_GROUP:
      return HandleGroupLeave(*u, *s, message);
    case dsmsg::TYPE_SESSION_DATA:
      // Data for a server node: recorded, nobody to deliver it to.
      for (const Observer& o : Observers())
        if (o.server_data) o.server_data(pid, s->type, s->key, data.to(), message.session_common_data().data());
      return;
    default:
      Log("unexpected request type " + std::to_string(message.type()) + " from " + pid);
  }
}

void DsService::HandleJoin(User& user, const dsmsg::Message& message) {
  if (!message.has_join_session()) return Log("join without a body from " + user.pid);
  const dsmsg::JoinSession& j = message.join_session();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_JOIN_SESSION_CONFIRM);
  dsmsg::JoinSessionConfirm* c = m.mutable_join_session_confirm();
  c->set_session_type(j.session_type());
  c->set_session_key(j.session_key());
  c->set_pid(user.pid);
  c->set_node_id(user.node);
  uint32_t result = kDsOk;
  Session* s = nullptr;
  if (Forced(dsmsg::TYPE_JOIN_SESSION, &result)) {
  } else if (BadId(j.session_key()) || j.pid() != user.pid) {
    result = kDsBadRequest;
  } else if (!(s = MakeSession(j.session_type(), j.session_key()))) {
    result = kDsFull;
  }
  if (result != kDsOk) {
    c->set_result(result);
    return SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
  }
  SessionMember& member = s->members[user.pid];
  const bool was_joined = member.joined;
  const uint64_t old_node = member.node;
  member.joined = true;
  member.node = user.node;
  if (s->custom.empty()) s->custom = j.custom_session_data();
  c->set_endpoint_id(static_cast<int32_t>(s->endpoint));
  SetChannel(c->add_channels(), kDsBroadcastChannel, 1);
  c->set_custom_session_data(s->custom);
  SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
  // The session's state before the node map: groups, resources; the
  // snapshot's end tells the client it is in sync.
  for (const auto& g : s->groups) {
    dsmsg::Message gm = NewMessage(dsmsg::TYPE_GROUP_CREATED);
    gm.mutable_group_created()->set_group_id(g.first);
    SetChannel(gm.mutable_group_created()->mutable_channel(), g.second.channel, kGroupChannelType);
    SendTo(user, s->endpoint, kDsSwitcherNode, gm);
  }
  if (!s->resources.empty()) {
    dsmsg::Message rm = NewMessage(dsmsg::TYPE_SESSION_RSC_UPDATE_GROUP_NOTIFY);
    for (const auto& r : s->resources) {
      dsmsg::ResourceUpdate* up = rm.mutable_resource_update_group()->add_updates();
      up->set_action(r.second.first);
      up->set_resource_id(r.first);
      up->set_data(r.second.second);
    }
    SendTo(user, s->endpoint, kDsTopServerNode, rm);
  }
  SendSnapshot(user, *s);
  if (!was_joined) {
    SendNodeChange(*s, user.pid, user.node, true);
  } else if (old_node != user.node) {
    SendNodeChange(*s, user.pid, old_node, false);
    SendNodeChange(*s, user.pid, user.node, true);
  }
}

void DsService::HandleLeave(User& user, const dsmsg::Message& message) {
  if (!message.has_leave_session()) return Log("leave without a body from " + user.pid);
  const dsmsg::LeaveSession& l = message.leave_session();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_LEAVE_SESSION_CONFIRM);
  dsmsg::LeaveSessionConfirm* c = m.mutable_leave_session_confirm();
  c->set_session_type(l.session_type());
  c->set_session_key(l.session_key());
  c->set_node_id(user.node);
  uint32_t result = kDsOk;
  Session* s = FindSession(l.session_type(), l.session_key());
  if (!s) {
    result = kDsNoSession;
  } else if (!s->members.count(user.pid) || !s->members[user.pid].joined) {
    result = kDsNotMember;
  } else if (!Forced(dsmsg::TYPE_LEAVE_SESSION, &result)) {
    RemoveMember(*s, user.pid, true);
  }
  c->set_result(result);
  SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
}

void DsService::HandleClose(User& user, const dsmsg::Message& message) {
  if (!message.has_close_session()) return Log("close without a body from " + user.pid);
  const dsmsg::CloseSession& cl = message.close_session();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_CLOSE_SESSION_CONFIRM);
  dsmsg::CloseSessionConfirm* c = m.mutable_close_session_confirm();
  c->set_session_type(cl.session_type());
  c->set_session_key(cl.session_key());
  uint32_t result = kDsOk;
  Session* s = FindSession(cl.session_type(), cl.session_key());
  if (!s) {
    result = kDsNoSession;
  } else if (!s->members.count(user.pid) || !s->members[user.pid].joined) {
    result = kDsNotMember;
  } else {
    Forced(dsmsg::TYPE_CLOSE_SESSION, &result);
  }
  c->set_result(result);
  SendTo(user, kDsSwitcherEndpoint, kDsSwitcherNode, m);
  if (result != kDsOk) return;
  for (const auto& member : s->members) {
    if (member.first == user.pid) continue;
    if (const User* u = UserByPid(member.first)) SendSessionClosed(*u, *s);
  }
  EraseSession(Key(s->type, s->key));
}

void DsService::HandleCommand(User& user, Session& session, const dsmsg::Message& message) {
  if (!message.has_session_cmd_data()) return Log("command without a body from " + user.pid);
  const dsmsg::SessionCmdData& cmd = message.session_cmd_data();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_CMD_DATA_CONFIRM);
  dsmsg::SessionCmdDataConfirm* c = m.mutable_session_cmd_data_confirm();
  c->set_cmd_type(cmd.cmd_type());
  c->set_cmd(cmd.cmd());
  c->set_req_id(cmd.req_id());
  c->set_from_pid(user.pid);
  dsmsg::Message n = NewMessage(dsmsg::TYPE_SESSION_CMD_DATA_NOTIFICATION);
  dsmsg::SessionCmdDataNotification* note = n.mutable_session_cmd_data_noti();
  note->set_cmd_type(cmd.cmd_type());
  note->set_cmd(cmd.cmd());
  note->set_req_id(cmd.req_id());
  note->set_data(cmd.data());
  note->set_from_pid(user.pid);
  uint32_t result = kDsOk;
  auto self = session.members.find(user.pid);
  if (self == session.members.end() || !self->second.joined) {
    result = kDsNotMember;
  } else if (Forced(dsmsg::TYPE_SESSION_CMD_DATA, &result)) {
  } else if (cmd.broadcast()) {
    for (const auto& member : session.members) {
      if (!member.second.joined || (member.first == user.pid && !cmd.broadcast_option())) continue;
      if (const User* u = UserByPid(member.first)) SendToChannel(*u, session.endpoint, kDsBroadcastChannel, n);
    }
  } else {
    const User* target = UserByNode(cmd.node_id());
    auto m2 = target ? session.members.find(target->pid) : session.members.end();
    if (m2 == session.members.end() || !m2->second.joined)
      result = kDsTargetGone;
    else
      SendTo(*target, session.endpoint, kDsSwitcherNode, n);
  }
  c->set_result(result);
  SendTo(user, session.endpoint, kDsSwitcherNode, m);
}

void DsService::HandleResource(User& user, Session& session, const dsmsg::Message& message) {
  if (!message.has_resource_update()) return Log("resource update without a body from " + user.pid);
  const dsmsg::ResourceUpdate& r = message.resource_update();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_RSC_UPDATE_CONFIRM);
  dsmsg::ResourceUpdateConfirm* c = m.mutable_resource_update_confirm();
  c->set_request_id(r.request_id());
  c->set_resource_id(r.resource_id());
  uint32_t result = kDsOk;
  auto self = session.members.find(user.pid);
  if (self == session.members.end() || !self->second.joined) {
    result = kDsNotMember;
  } else if (Forced(dsmsg::TYPE_SESSION_RSC_UPDATE, &result)) {
  } else if (BadId(r.resource_id())) {
    result = kDsBadRequest;
  } else if (r.action() != 2 && !session.resources.count(r.resource_id()) &&
             session.resources.size() >= kMaxResources) {
    Log("resource bound reached in session " + session.key);
    result = kDsFull;
  }
  c->set_result(static_cast<int32_t>(result));
  SendTo(user, session.endpoint, kDsTopServerNode, m);
  if (result != kDsOk) return;
  if (r.action() == 2)
    session.resources.erase(r.resource_id());
  else
    session.resources[r.resource_id()] = std::make_pair(r.action(), r.data());
  dsmsg::Message n = NewMessage(dsmsg::TYPE_SESSION_RSC_UPDATE_NOTIFY);
  *n.mutable_resource_update() = r;
  for (const auto& member : session.members) {
    if (!member.second.joined || member.first == user.pid) continue;
    if (const User* u = UserByPid(member.first)) SendTo(*u, session.endpoint, kDsTopServerNode, n);
  }
}

namespace {

dsmsg::MQMessage* AddQueued(dsmsg::MQMessageGroup* group, const std::string& subject, uint32_t seq,
                            const std::string& pid, uint64_t node, const std::string& data) {
  dsmsg::MQMessage* out = group->add_messages();
  out->set_pid(pid);
  out->set_node_id(node);
  out->set_seq(seq);
  out->set_subject(subject);
  out->set_data(data);
  return out;
}

}  // namespace

void DsService::HandleSubscribe(User& user, Session& session, const dsmsg::Message& message) {
  if (!message.has_mq_subscribe()) return Log("subscribe without a body from " + user.pid);
  const dsmsg::MQSubscribe& sub = message.mq_subscribe();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_MQ_SUBSCRIBE_CONFIRM);
  dsmsg::MQSubscribeConfirm* c = m.mutable_mq_subscribe_confirm();
  c->set_request_id(sub.request_id());
  c->set_subject(sub.subject());
  c->set_subscribe(sub.subscribe());
  uint32_t result = kDsOk;
  auto self = session.members.find(user.pid);
  auto subject = session.subjects.find(sub.subject());
  if (self == session.members.end() || !self->second.joined) {
    result = kDsNotMember;
  } else if (Forced(dsmsg::TYPE_SESSION_MQ_SUBSCRIBE, &result)) {
  } else if (BadId(sub.subject())) {
    result = kDsBadRequest;
  } else if (!sub.subscribe()) {
    if (subject == session.subjects.end() || !subject->second.subscribers.erase(user.pid)) result = kDsNotMember;
  } else if (subject == session.subjects.end() && session.subjects.size() >= kMaxSubjects) {
    Log("subject bound reached in session " + session.key);
    result = kDsFull;
  }
  c->set_result(static_cast<int32_t>(result));
  SendTo(user, session.endpoint, kDsSwitcherNode, m);
  if (result != kDsOk || !sub.subscribe()) return;
  if (subject == session.subjects.end()) {
    subject = session.subjects.emplace(sub.subject(), Subject()).first;
    subject->second.max_size = std::max(0, std::min(script_.default_max_queue_size, kMaxQueueSize));
  }
  Subject& sj = subject->second;
  sj.subscribers.insert(user.pid);
  dsmsg::Message backlog = NewMessage(dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY);
  dsmsg::MQMessageGroup* g = backlog.mutable_mq_messages_notify();
  g->set_subject(sub.subject());
  g->set_max_queue_size(sj.max_size);
  for (const QueuedMessage& q : sj.messages)
    if (q.seq >= sub.from_seq()) AddQueued(g, sub.subject(), q.seq, q.pid, q.node, q.data);
  if (g->messages_size() > 0) SendTo(user, session.endpoint, kDsTopServerNode, backlog);
}

void DsService::HandlePublish(User& user, Session& session, const dsmsg::Message& message) {
  if (!message.has_mq_publish_message()) return Log("publish without a body from " + user.pid);
  const dsmsg::MQMessage& pub = message.mq_publish_message();
  uint32_t result = kDsOk;
  auto self = session.members.find(user.pid);
  auto subject = session.subjects.find(pub.subject());
  if (self == session.members.end() || !self->second.joined) {
    result = kDsNotMember;
  } else if (Forced(dsmsg::TYPE_SESSION_MQ_PUBLISH_MESSAGE, &result)) {
  } else if (BadId(pub.subject())) {
    result = kDsBadRequest;
  } else if (subject == session.subjects.end() && session.subjects.size() >= kMaxSubjects) {
    result = kDsFull;
  }
  if (result == kDsOk && subject == session.subjects.end()) {
    subject = session.subjects.emplace(pub.subject(), Subject()).first;
    subject->second.max_size = std::max(0, std::min(script_.default_max_queue_size, kMaxQueueSize));
  }
  if (result == kDsOk && subject->second.max_size == 0) result = kDsQueueClosed;
  if (result != kDsOk) {
    dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_MQ_PUBLISH_FAILED);
    m.mutable_mq_publish_failed()->set_request_id(pub.request_id());
    m.mutable_mq_publish_failed()->set_subject(pub.subject());
    m.mutable_mq_publish_failed()->set_result(static_cast<int32_t>(result));
    return SendTo(user, session.endpoint, kDsTopServerNode, m);
  }
  Subject& sj = subject->second;
  QueuedMessage q;
  q.seq = sj.next_seq++;
  q.pid = user.pid;
  q.node = user.node;
  q.data = pub.data();
  sj.messages.push_back(q);
  while (sj.messages.size() > static_cast<size_t>(sj.max_size)) sj.messages.pop_front();
  dsmsg::Message n = NewMessage(dsmsg::TYPE_SESSION_MQ_MESSAGES_NOTIFY);
  dsmsg::MQMessageGroup* g = n.mutable_mq_messages_notify();
  g->set_subject(pub.subject());
  g->set_max_queue_size(sj.max_size);
  AddQueued(g, pub.subject(), q.seq, q.pid, q.node, q.data)->set_request_id(pub.request_id());
  for (const std::string& pid : sj.subscribers)
    if (const User* u = UserByPid(pid)) SendTo(*u, session.endpoint, kDsTopServerNode, n);
}

void DsService::HandleQueueSize(User& user, Session& session, const dsmsg::Message& message) {
  if (!message.has_mq_update_max_queue_size()) return Log("queue size without a body from " + user.pid);
  const dsmsg::MQUpdateMaxQueueSize& q = message.mq_update_max_queue_size();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE_CONFIRM);
  dsmsg::MQUpdateMaxQueueSizeConfirm* c = m.mutable_mq_update_max_queue_size_confirm();
  c->set_request_id(q.request_id());
  c->set_subject(q.subject());
  uint32_t result = kDsOk;
  auto self = session.members.find(user.pid);
  auto subject = session.subjects.find(q.subject());
  if (self == session.members.end() || !self->second.joined) {
    result = kDsNotMember;
  } else if (Forced(dsmsg::TYPE_SESSION_MQ_UPDATE_MAX_QUEUE_SIZE, &result)) {
  } else if (BadId(q.subject()) || q.max_queue_size() < 0 || q.max_queue_size() > kMaxQueueSize) {
    result = kDsBadRequest;
  } else if (subject == session.subjects.end() && session.subjects.size() >= kMaxSubjects) {
    result = kDsFull;
  } else {
    if (subject == session.subjects.end()) subject = session.subjects.emplace(q.subject(), Subject()).first;
    Subject& sj = subject->second;
    sj.max_size = q.max_queue_size();
    while (sj.messages.size() > static_cast<size_t>(sj.max_size)) sj.messages.pop_front();
  }
  const int current = subject != session.subjects.end()
                          ? subject->second.max_size
                          : std::max(0, std::min(script_.default_max_queue_size, kMaxQueueSize));
  c->set_max_queue_size(current);
  c->set_result(static_cast<int32_t>(result));
  SendTo(user, session.endpoint, kDsTopServerNode, m);
}

void DsService::HandleGroupJoin(User& user, Session& session, const dsmsg::Message& message) {
  if (!message.has_join_group()) return Log("group join without a body from " + user.pid);
  const dsmsg::JoinGroup& j = message.join_group();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_JOIN_GROUP_CONFIRM);
  dsmsg::JoinGroupConfirm* c = m.mutable_join_group_confirm();
  c->set_node_id(user.node);
  c->set_group_id(j.group_id());
  uint32_t result = kDsOk;
  auto self = session.members.find(user.pid);
  auto group = session.groups.find(j.group_id());
  if (self == session.members.end() || !self->second.joined) {
    result = kDsNotMember;
  } else if (Forced(dsmsg::TYPE_JOIN_GROUP, &result)) {
  } else if (BadId(j.group_id())) {
    result = kDsBadRequest;
  } else if (group == session.groups.end() && session.next_channel > kMaxChannel) {
    Log("no group channel left in session " + session.key);
    result = kDsFull;
  }
  // A refusal carries an empty channel too: the client acts only on a
  // confirmation with one.
  dsmsg::Channel* channel = c->mutable_channel();
  if (result == kDsOk) {
    if (group == session.groups.end()) {
      group = session.groups.emplace(j.group_id(), Group()).first;
      group->second.channel = session.next_channel++;
      dsmsg::Message gm = NewMessage(dsmsg::TYPE_GROUP_CREATED);
      gm.mutable_group_created()->set_group_id(j.group_id());
      SetChannel(gm.mutable_group_created()->mutable_channel(), group->second.channel, kGroupChannelType);
      for (const auto& member : session.members) {
        if (!member.second.joined || member.first == user.pid) continue;
        if (const User* u = UserByPid(member.first)) SendTo(*u, session.endpoint, kDsSwitcherNode, gm);
      }
    }
    group->second.members.insert(user.pid);
    SetChannel(channel, group->second.channel, kGroupChannelType);
  }
  c->set_result(result);
  SendTo(user, session.endpoint, kDsSwitcherNode, m);
  for (const Observer& o : Observers())
    if (o.group) o.group(user.pid, session.type, session.key, j.group_id(), true, result);
}

void DsService::HandleGroupLeave(User& user, Session& session, const dsmsg::Message& message) {
  if (!message.has_leave_group()) return Log("group leave without a body from " + user.pid);
  const dsmsg::LeaveGroup& l = message.leave_group();
  dsmsg::Message m = NewMessage(dsmsg::TYPE_LEAVE_GROUP_CONFIRM);
  dsmsg::LeaveGroupConfirm* c = m.mutable_leave_group_confirm();
  c->set_node_id(user.node);
  c->set_group_id(l.group_id());
  uint32_t result = kDsOk;
  auto group = session.groups.find(l.group_id());
  if (group == session.groups.end() || !group->second.members.count(user.pid)) {
    result = kDsNotMember;
  } else if (!Forced(dsmsg::TYPE_LEAVE_GROUP, &result)) {
    group->second.members.erase(user.pid);
  }
  c->set_result(result);
  SendTo(user, session.endpoint, kDsSwitcherNode, m);
  for (const Observer& o : Observers())
    if (o.group) o.group(user.pid, session.type, session.key, l.group_id(), false, result);
}

// --- the service's own actions ---------------------------------------------

uint32_t DsService::CreateSession(int type, const std::string& key, const std::string& custom_data,
                                  const std::vector<std::string>& pids) {
  if (BadId(key)) return 0;
  Session* s = MakeSession(type, key);
  if (!s) return 0;
  if (s->custom.empty()) s->custom = custom_data;
  for (const std::string& pid : pids) {
    const User* u = UserByPid(pid);
    if (!s->members.count(pid)) s->members[pid].node = u ? u->node : 0;
    if (u) SendSessionCreated(*u, *s);
  }
  return s->endpoint;
}

bool DsService::CloseSession(int type, const std::string& key) {
  Session* s = FindSession(type, key);
  if (!s) return false;
  for (const auto& member : s->members)
    if (const User* u = UserByPid(member.first)) SendSessionClosed(*u, *s);
  EraseSession(Key(type, key));
  return true;
}

bool DsService::ServiceStatus(int type, const std::string& key, int status, const std::string& data) {
  Session* s = FindSession(type, key);
  if (!s) return false;
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SERVICE_STATUS);
  m.mutable_service_status()->set_status(status);
  m.mutable_service_status()->set_data(data);
  for (const auto& member : s->members)
    if (member.second.joined)
      if (const User* u = UserByPid(member.first)) SendTo(*u, s->endpoint, kDsSwitcherNode, m);
  return true;
}

bool DsService::CreateGroup(int type, const std::string& key, const std::string& group) {
  Session* s = FindSession(type, key);
  if (!s || BadId(group) || s->groups.count(group) || s->next_channel > kMaxChannel) return false;
  Group& g = s->groups[group];
  g.channel = s->next_channel++;
  dsmsg::Message m = NewMessage(dsmsg::TYPE_GROUP_CREATED);
  m.mutable_group_created()->set_group_id(group);
  SetChannel(m.mutable_group_created()->mutable_channel(), g.channel, kGroupChannelType);
  for (const auto& member : s->members)
    if (member.second.joined)
      if (const User* u = UserByPid(member.first)) SendTo(*u, s->endpoint, kDsSwitcherNode, m);
  return true;
}

bool DsService::DestroyGroup(int type, const std::string& key, const std::string& group) {
  Session* s = FindSession(type, key);
  if (!s || !s->groups.erase(group)) return false;
  dsmsg::Message m = NewMessage(dsmsg::TYPE_GROUP_DESTROYED);
  m.mutable_group_destroyed()->set_group_id(group);
  for (const auto& member : s->members)
    if (member.second.joined)
      if (const User* u = UserByPid(member.first)) SendTo(*u, s->endpoint, kDsSwitcherNode, m);
  return true;
}

bool DsService::SwitcherUpdate(int type, const std::string& key) {
  Session* s = FindSession(type, key);
  if (!s) return false;
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SWITCHER_UPDATE);
  dsmsg::SwitcherUpdate* up = m.mutable_switcher_update();
  dsmsg::ChannelUpdate* own = up->add_updates();
  own->set_endpoint_id(static_cast<int32_t>(kDsSwitcherEndpoint));
  SetChannel(own->mutable_channel(), kDsBroadcastChannel, 1);
  dsmsg::ChannelUpdate* broadcast = up->add_updates();
  broadcast->set_endpoint_id(static_cast<int32_t>(s->endpoint));
  SetChannel(broadcast->mutable_channel(), kDsBroadcastChannel, 1);
  for (const auto& g : s->groups) {
    dsmsg::ChannelUpdate* gu = up->add_updates();
    gu->set_endpoint_id(static_cast<int32_t>(s->endpoint));
    gu->set_group_id(g.first);
    SetChannel(gu->mutable_channel(), g.second.channel, kGroupChannelType);
  }
  for (const auto& member : s->members)
    if (member.second.joined)
      if (const User* u = UserByPid(member.first)) SendTo(*u, kDsSwitcherEndpoint, kDsSwitcherNode, m);
  return true;
}

bool DsService::GroupData(int type, const std::string& key, const std::string& group, const std::string& data) {
  Session* s = FindSession(type, key);
  if (!s) return false;
  auto g = s->groups.find(group);
  if (g == s->groups.end()) return false;
  dsmsg::Message m = NewMessage(dsmsg::TYPE_SESSION_DATA);
  m.mutable_session_common_data()->set_data(data);
  for (const std::string& pid : g->second.members) {
    const User* u = UserByPid(pid);
    if (!u) continue;
    hxmsg::Message hx;
    hx.set_type(hxmsg::kData);
    hxmsg::Data* d = hx.mutable_data();
    d->set_priority(2);
    d->set_from(WithEndpoint(kDsTopServerNode, s->endpoint));
    d->set_to(static_cast<uint64_t>(g->second.channel));
    m.SerializeToString(d->mutable_payload());
    const Record r = Describe(false, pid, hx, m.type());
    SendEnvelope(*u, 2, hx.SerializeAsString(), &r);
  }
  return true;
}

bool DsService::SendRaw(const std::string& pid, const std::string& envelope, uint32_t priority) {
  const User* u = UserByPid(pid);
  if (!u || u->peer == 0) return false;
  RecordEnvelope(false, pid, envelope);
  Deliver(u->peer, priority, envelope);
  return true;
}

bool DsService::Kill(const std::string& pid) {
  const User* u = UserByPid(pid);
  if (!u || u->peer == 0) return false;
  if (virtual_peers_.count(u->peer))
    OnPeerGone(u->peer, false);  // lost: the memberships wait for a re-attach
  else
    sink_.drop(u->peer);
  return true;
}

// --- the service's own members ----------------------------------------------

uint64_t DsService::OpenVirtualPeer(std::function<void(const std::string& envelope)> deliver) {
  const uint64_t peer = next_virtual_peer_++;
  virtual_peers_[peer] = std::move(deliver);
  return peer;
}

void DsService::CloseVirtualPeer(uint64_t peer) {
  if (!virtual_peers_.erase(peer)) return;
  OnPeerGone(peer, true);
}

void DsService::Deliver(uint64_t peer, uint32_t priority, const std::string& bytes) {
  if (peer < kFirstVirtualPeer) return sink_.send(peer, priority, bytes);
  if (!virtual_peers_.count(peer)) return;
  virtual_inbox_.emplace_back(peer, bytes);
  if (drain_posted_) return;
  drain_posted_ = true;
  sink_.later(0, [this] { DrainVirtual(); });
}

void DsService::DrainVirtual() {
  // Deliveries a member's answer causes join the same queue and run here
  // too, in order.
  while (!virtual_inbox_.empty()) {
    std::pair<uint64_t, std::string> next = std::move(virtual_inbox_.front());
    virtual_inbox_.pop_front();
    auto it = virtual_peers_.find(next.first);
    if (it == virtual_peers_.end()) continue;
    auto deliver = it->second;  // the member may close its connection inside
    deliver(next.second);
  }
  drain_posted_ = false;
}

int DsService::AddObserver(Observer observer) {
  const int id = next_observer_++;
  observers_[id] = std::move(observer);
  return id;
}

void DsService::RemoveObserver(int id) { observers_.erase(id); }

std::vector<DsService::Observer> DsService::Observers() const {
  // A copy: an observer may add or remove observers while it is called.
  std::vector<Observer> out;
  for (const auto& o : observers_) out.push_back(o.second);
  return out;
}

std::vector<std::string> DsService::attached_links() const {
  std::vector<std::string> out;
  for (const auto& p : peers_)
    if (!virtual_peers_.count(p.first)) out.push_back(p.second);
  return out;
}

std::string DsService::pid_of_node(uint64_t node) const {
  for (const auto& u : users_)
    if (NodePart(u.second.node) == NodePart(node)) return u.first;
  return std::string();
}

std::vector<std::string> DsService::group_members(int type, const std::string& key, const std::string& group) const {
  auto s = sessions_.find(Key(type, key));
  if (s == sessions_.end()) return {};
  auto g = s->second.groups.find(group);
  if (g == s->second.groups.end()) return {};
  return std::vector<std::string>(g->second.members.begin(), g->second.members.end());
}

std::vector<DsService::Member> DsService::members(int type, const std::string& key) const {
  std::vector<Member> out;
  auto it = sessions_.find(Key(type, key));
  if (it == sessions_.end()) return out;
  for (const auto& m : it->second.members) {
    Member member;
    member.pid = m.first;
    member.node_id = m.second.node;
    member.joined = m.second.joined;
    out.push_back(member);
  }
  return out;
}

uint32_t DsService::endpoint(int type, const std::string& key) const {
  auto it = sessions_.find(Key(type, key));
  return it == sessions_.end() ? 0 : it->second.endpoint;
}

uint64_t DsService::node_id(const std::string& pid) const {
  auto it = users_.find(pid);
  return it == users_.end() ? 0 : it->second.node;
}

std::vector<std::string> DsService::attached() const {
  std::vector<std::string> out;
  for (const auto& p : peers_) out.push_back(p.second);
  return out;
}

}  // namespace vela::testing
