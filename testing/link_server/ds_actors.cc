/*
 * Puts two actors inside the link server's data-sync service and builds the JSON texts they send.
 * Public calls that touch the service run as a DsRun lambda on the server thread; the lambdas
 * capture locals by reference, which holds because DsRun returns once the lambda is done. What the
 * service reports arrives in callbacks on that thread, is filed in a State under its mutex and
 * wakes the waiters, so the record getters and Wait calls need no DsRun. Callbacks share ownership
 * of the State, not of the actor. The JSON functions keep no state.
 */
#include "testing/link_server/ds_actors.h"

#include <json/json.h>
#include <stdio.h>

#include <chrono>
#include <utility>

#include "proto/dsmsg.pb.h"
#include "proto/hxmsg.pb.h"
#include "testing/link_server/ds_service.h"

namespace vela::testing {

namespace {

// The low 8 bits of an address hold the endpoint, the rest the node: 0x1203 at endpoint 5 becomes
// 0x1205. The endpoint must stay below 256, or it would alter the node part.
uint64_t AtEndpoint(uint64_t node, uint32_t endpoint) { return (node & ~uint64_t{0xff}) | endpoint; }

dsmsg::Message MakeDsMessage(dsmsg::MessageType type) {
  dsmsg::Message m;
  m.set_version(1);
  m.set_type(type);
  return m;
}

std::string CompactJson(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// The predicate runs with the mutex held and is tried before the first sleep, so records already
// there end the wait at once. The result is false only when the time is up and the predicate still
// fails.
template <typename Pred>
bool WaitLocked(std::mutex& mutex, std::condition_variable& cv, int timeout_ms, Pred pred) {
  std::unique_lock<std::mutex> lock(mutex);
  return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

}  // namespace

// --- subtitle service --------------------------------------------------------

struct DsSubtitleService::State {
  // Guards the two record vectors, which the server thread fills and other threads read.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<SpeakUpdate> speak_updates;
  std::vector<GroupChange> group_changes;
  int observer = 0;  // server thread
};

// The observer is added and the pids already attached are served in one turn on the server thread,
// so no pid can attach in between and be missed.
DsSubtitleService::DsSubtitleService(LinkTestServer& server, const Options& options)
    : server_(server), state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  const bool create = options.create_on_attach;
  server_.DsRun([&](DsService& ds) {
    DsService::Observer o;
    DsService* service = &ds;
    if (create) {
      o.attached = [service](const std::string& pid) {
        service->CreateSession(kSubtitleSessionType, kSubtitleSessionKey, "", {pid});
      };
    }
    // Runs on the server thread for each report, so it filters by session first and takes the lock
    // only for data it will keep.
    o.server_data = [state](const std::string& pid, int type, const std::string& key, uint64_t to,
                            const std::string& data) {
      if (type != kSubtitleSessionType || key != kSubtitleSessionKey) return;
      // The sender's address carries the endpoint in its low byte, which is cleared to compare
      // nodes alone. Data for the switcher fails this test and is not recorded.
      if ((to & ~uint64_t{0xff}) != kDsTopServerNode) return;
      std::lock_guard<std::mutex> lock(state->mutex);
      state->speak_updates.push_back(SpeakUpdate{pid, data});
      state->cv.notify_all();
    };
    // The result is stored and not judged: a change reported with a nonzero result counts towards
    // WaitGroupChanges like one that succeeded.
    o.group = [state](const std::string& pid, int type, const std::string& key, const std::string& group, bool join,
                      uint32_t result) {
      if (type != kSubtitleSessionType || key != kSubtitleSessionKey) return;
      std::lock_guard<std::mutex> lock(state->mutex);
      state->group_changes.push_back(GroupChange{pid, group, join, result});
      state->cv.notify_all();
    };
    state->observer = ds.AddObserver(std::move(o));
    if (create) {
      // With nobody attached yet no session is made here; the attached callback makes it for the
      // first pid that comes.
      const std::vector<std::string> pids = ds.attached_links();
      if (!pids.empty()) ds.CreateSession(kSubtitleSessionType, kSubtitleSessionKey, "", pids);
    }
  });
}

// Only the observer goes. The session stays in the service, so a caller who wants it gone must
// close it separately.
DsSubtitleService::~DsSubtitleService() {
  server_.DsRun([&](DsService& ds) { ds.RemoveObserver(state_->observer); });
}

// Unlike the constructor, this passes on the list of pids even when it is empty and returns
// whatever endpoint CreateSession gives.
uint32_t DsSubtitleService::CreateSessions() {
  uint32_t endpoint = 0;
  server_.DsRun([&](DsService& ds) {
    endpoint = ds.CreateSession(kSubtitleSessionType, kSubtitleSessionKey, "", ds.attached_links());
  });
  return endpoint;
}

bool DsSubtitleService::CloseSession() {
  bool ok = false;
  server_.DsRun([&](DsService& ds) { ok = ds.CloseSession(kSubtitleSessionType, kSubtitleSessionKey); });
  return ok;
}

// Close and create share one turn. As two separate calls they would leave a gap in which an
// attaching pid could already make the session again. When there is nothing to close, nothing is
// created and 0 comes back.
uint32_t DsSubtitleService::Recreate() {
  uint32_t endpoint = 0;
  server_.DsRun([&](DsService& ds) {
    if (!ds.CloseSession(kSubtitleSessionType, kSubtitleSessionKey)) return;
    endpoint = ds.CreateSession(kSubtitleSessionType, kSubtitleSessionKey, "", ds.attached_links());
  });
  return endpoint;
}

bool DsSubtitleService::Status(int status, const std::string& data) {
  bool ok = false;
  server_.DsRun([&](DsService& ds) { ok = ds.ServiceStatus(kSubtitleSessionType, kSubtitleSessionKey, status, data); });
  return ok;
}

// Members are counted in the same turn as the send, so the number matches the group the text went
// to. An empty group skips the send, and a failed send turns the count into 0.
int DsSubtitleService::Push(const std::string& group, const std::string& text) {
  int n = 0;
  server_.DsRun([&](DsService& ds) {
    n = static_cast<int>(ds.group_members(kSubtitleSessionType, kSubtitleSessionKey, group).size());
    if (n > 0 && !ds.GroupData(kSubtitleSessionType, kSubtitleSessionKey, group, text)) n = 0;
  });
  return n;
}

std::vector<std::string> DsSubtitleService::group_members(const std::string& group) {
  std::vector<std::string> out;
  server_.DsRun([&](DsService& ds) { out = ds.group_members(kSubtitleSessionType, kSubtitleSessionKey, group); });
  return out;
}

// Returns a copy, so the caller can walk it while the server thread adds more.
std::vector<DsSubtitleService::SpeakUpdate> DsSubtitleService::speak_updates() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->speak_updates;
}

std::vector<DsSubtitleService::GroupChange> DsSubtitleService::group_changes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->group_changes;
}

// n is the total since the last ClearRecords, not the number of new ones: with 2 records held,
// waiting for the next one takes n = 3.
bool DsSubtitleService::WaitSpeakUpdates(size_t n, int timeout_ms) const {
  return WaitLocked(state_->mutex, state_->cv, timeout_ms, [&] { return state_->speak_updates.size() >= n; });
}

bool DsSubtitleService::WaitGroupChanges(size_t n, int timeout_ms) const {
  return WaitLocked(state_->mutex, state_->cv, timeout_ms, [&] { return state_->group_changes.size() >= n; });
}

void DsSubtitleService::ClearRecords() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->speak_updates.clear();
  state_->group_changes.clear();
}

// --- agent -------------------------------------------------------------------

struct DsAgent::State {
  // Server thread.
  DsService* service = nullptr;
  uint64_t peer = 0;
  // Stays 0 when the attach fails, and endpoint then stays 0 too.
  uint64_t node = 0;
  uint32_t endpoint = 0;
  uint32_t next_request = 1;
  // Any thread.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Received> received;
  std::vector<uint32_t> resource_results;

  // What the service sent the agent's connection (server thread).
  void OnEnvelope(const std::string& envelope) {
    // Two layers: the outer message has the addresses, its payload the data-sync message. What
    // does not parse is dropped, and so are types other than the two below, the join confirmation
    // among them.
    hxmsg::Message hx;
    dsmsg::Message m;
    if (!hx.ParseFromString(envelope) || !m.ParseFromString(hx.data().payload())) return;
    if (m.type() == dsmsg::TYPE_SESSION_DATA) {
      Received r;
      r.from_pid = service->pid_of_node(hx.data().from());
      // A member's address has its node above the low byte, so a value below 256 names a channel
      // and no member.
      r.broadcast = hx.data().to() < 256;
      r.data = m.session_common_data().data();
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(std::move(r));
      cv.notify_all();
    } else if (m.type() == dsmsg::TYPE_SESSION_RSC_UPDATE_CONFIRM) {
      std::lock_guard<std::mutex> lock(mutex);
      // The request id is not kept, so a result is matched to its request by position alone.
      resource_results.push_back(static_cast<uint32_t>(m.resource_update_confirm().result()));
      cv.notify_all();
    }
  }

  // Hands the bytes straight to the service as if they had come in on the agent's connection. Must
  // run on the server thread, since it uses service and peer without a lock.
  void SendEnvelope(const dsmsg::Message& m, uint64_t from, uint64_t to) {
    hxmsg::Message hx;
    hx.set_type(hxmsg::kData);
    hxmsg::Data* d = hx.mutable_data();
    d->set_priority(2);
    d->set_from(from);
    d->set_to(to);
    m.SerializeToString(d->mutable_payload());
    service->OnData(peer, 2, hx.SerializeAsString());
  }
};

// The steps build on each other: the peer is needed to attach, the attach gives the node, the join
// carries the node, and the endpoint is looked up after the join.
DsAgent::DsAgent(LinkTestServer& server, const Options& options)
    : server_(server), options_(options), state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  server_.DsRun([&](DsService& ds) {
    // Set before the peer opens, because OnEnvelope reads it.
    state->service = &ds;
    state->peer = ds.OpenVirtualPeer([state](const std::string& envelope) { state->OnEnvelope(envelope); });
    DsService::Identity identity;
    identity.id = options_.pid;
    identity.uid = options_.uid;
    identity.name = options_.name;
    ds.Attach(state->peer, options_.pid, identity);
    state->node = ds.node_id(options_.pid);
    // Without a node there is nothing to join with. The object still exists, but its endpoint
    // stays 0 and Send returns false.
    if (state->node == 0) {
      fprintf(stderr, "[ds agent] %s was not attached\n", options_.pid.c_str());
      return;
    }
    dsmsg::Message m = MakeDsMessage(dsmsg::TYPE_JOIN_SESSION);
    dsmsg::JoinSession* j = m.mutable_join_session();
    j->set_session_type(options_.session_type);
    j->set_session_key(options_.session_key);
    j->set_pid(options_.pid);
    j->set_node_id(state->node);
    // The session's endpoint is not known before the join, so both addresses use the switcher's
    // endpoint.
    state->SendEnvelope(m, AtEndpoint(state->node, kDsSwitcherEndpoint),
                        AtEndpoint(kDsSwitcherNode, kDsSwitcherEndpoint));
    state->endpoint = ds.endpoint(options_.session_type, options_.session_key);
  });
}

DsAgent::~DsAgent() {
  server_.DsRun([&](DsService& ds) { ds.CloseVirtualPeer(state_->peer); });
}

// A pid can be listed as a member without having joined, so being found is not enough; the joined
// flag decides. An unlisted pid gives false.
bool DsAgent::joined() const {
  bool joined = false;
  server_.DsRun([&](DsService& ds) {
    for (const auto& m : ds.members(options_.session_type, options_.session_key))
      if (m.pid == options_.pid) joined = m.joined;
  });
  return joined;
}

// The node is not covered by the mutex, hence the turn on the server thread for a plain read.
uint64_t DsAgent::node_id() const {
  uint64_t node = 0;
  server_.DsRun([&](DsService&) { node = state_->node; });
  return node;
}

void DsAgent::Announce(int n, int action) {
  SetResource(kAgentResourcePrefix + std::to_string(n), action, options_.uid);
}

// Returns once the request is handed over and does not report its outcome; that is read with
// WaitResourceResults and resource_results. Request ids count up from 1 for each agent.
void DsAgent::SetResource(const std::string& resource_id, int action, const std::string& data) {
  server_.DsRun([&](DsService&) {
    State& s = *state_;
    dsmsg::Message m = MakeDsMessage(dsmsg::TYPE_SESSION_RSC_UPDATE);
    dsmsg::ResourceUpdate* r = m.mutable_resource_update();
    r->set_action(action);
    r->set_request_id(s.next_request++);
    r->set_resource_id(resource_id);
    r->set_data(data);
    s.SendEnvelope(m, AtEndpoint(s.node, s.endpoint), AtEndpoint(kDsTopServerNode, s.endpoint));
  });
}

// Having a node is not enough: a pid can be attached but outside the session, so membership is
// checked as well. False means nothing was sent.
bool DsAgent::Send(const std::string& to_pid, const std::string& data) {
  bool sent = false;
  server_.DsRun([&](DsService& ds) {
    State& s = *state_;
    bool member = false;
    for (const auto& m : ds.members(options_.session_type, options_.session_key))
      if (m.pid == to_pid && m.joined) member = true;
    const uint64_t to = ds.node_id(to_pid);
    if (!member || to == 0 || s.endpoint == 0) return;
    dsmsg::Message m = MakeDsMessage(dsmsg::TYPE_SESSION_DATA);
    m.mutable_session_common_data()->set_data(data);
    s.SendEnvelope(m, AtEndpoint(s.node, s.endpoint), AtEndpoint(to, s.endpoint));
    sent = true;
  });
  return sent;
}

// The target is the bare channel number with no node part, which is how OnEnvelope recognises a
// broadcast on the receiving side.
void DsAgent::Broadcast(const std::string& data) {
  server_.DsRun([&](DsService&) {
    State& s = *state_;
    dsmsg::Message m = MakeDsMessage(dsmsg::TYPE_SESSION_DATA);
    m.mutable_session_common_data()->set_data(data);
    s.SendEnvelope(m, AtEndpoint(s.node, s.endpoint), static_cast<uint64_t>(kDsBroadcastChannel));
  });
}

std::vector<DsAgent::Received> DsAgent::received() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received;
}

bool DsAgent::WaitReceived(size_t n, int timeout_ms) const {
  return WaitLocked(state_->mutex, state_->cv, timeout_ms, [&] { return state_->received.size() >= n; });
}

std::vector<uint32_t> DsAgent::resource_results() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->resource_results;
}

bool DsAgent::WaitResourceResults(size_t n, int timeout_ms) const {
  return WaitLocked(state_->mutex, state_->cv, timeout_ms, [&] { return state_->resource_results.size() >= n; });
}

// Leaves resource_results alone, so WaitResourceResults goes on counting from the agent's start.
void DsAgent::ClearReceived() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->received.clear();
}

// --- message texts -----------------------------------------------------------

std::string AgentTranscriptionJson(const AgentTranscription& t) {
  Json::Value data(Json::objectValue);
  data["text"] = t.text;
  data["reasoningText"] = t.reasoning_text;
  data["end"] = t.end;
  data["speakerType"] = t.speaker_type;
  data["speakerId"] = t.speaker_id;
  data["roundId"] = t.round_id;
  // The cast names the 64-bit type for Json::Value, so a time such as 5000000000, too large for 32
  // bits, is written whole.
  data["beginTime"] = Json::UInt64(t.begin_time);
  data["isDelta"] = t.is_delta;
  data["customAttribute"] = t.custom_attribute;
  Json::Value root(Json::objectValue);
  root["type"] = 0;
  root["data"] = data;
  return CompactJson(root);
}

std::string AgentStateJson(const std::string& agent_uid, const std::string& state) {
  Json::Value root(Json::objectValue);
  root["type"] = 3;
  // Indexing a missing member creates it, so the inner object needs no declaration of its own.
  root["data"]["agentUserId"] = agent_uid;
  root["data"]["state"] = state;
  return CompactJson(root);
}

namespace {

// Takes the object by value and returns it with the timing added, so each caller first sets the
// text under its own name: "result" for a source, "text" for a translation.
Json::Value SentenceTimes(const SubtitleSentence& s, Json::Value v) {
  v["sentenceIndex"] = Json::UInt64(s.sentence_index);
  v["sentenceEnd"] = s.sentence_end;
  v["beginTime"] = Json::UInt64(s.begin_time);
  v["endTime"] = Json::UInt64(s.end_time);
  return v;
}

}  // namespace

std::string SubtitleSourceJson(const std::string& user_id, const std::string& source_lang, const SubtitleSentence& s) {
  Json::Value result(Json::objectValue);
  result["userId"] = user_id;
  result["result"] = s.text;
  Json::Value root(Json::objectValue);
  root["event"] = "subtitleResult";
  root["header"]["sourceLang"] = source_lang;
  root["payload"]["sourceResult"] = SentenceTimes(s, result);
  return CompactJson(root);
}

std::string SubtitleTranslationJson(const std::string& user_id, const std::string& target_lang,
                                    const std::vector<SubtitleSentence>& sentences) {
  // Declared as an array so that no sentences gives [] and not null.
  Json::Value list(Json::arrayValue);
  for (const SubtitleSentence& s : sentences) {
    Json::Value e(Json::objectValue);
    e["text"] = s.text;
    list.append(SentenceTimes(s, e));
  }
  Json::Value root(Json::objectValue);
  root["event"] = "subtitleResult";
  root["header"]["targetLang"] = target_lang;
  root["payload"]["translateResult"]["userId"] = user_id;
  root["payload"]["translateResult"]["result"] = list;
  return CompactJson(root);
}

}  // namespace vela::testing
