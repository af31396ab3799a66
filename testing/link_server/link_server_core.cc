/*
 * Handles decoded frames of link connections and answers hellos, binds, pings and rpc requests as
 * the current script says. A transport reports connections through OnOpen, OnBytes and OnGone;
 * OnBytes cuts the bytes into frames and OnFrame acts on them, replying through the transport's
 * Send, Close and Drop. Peers, data numbering, the data-sync service's state and the conference
 * belong to the transport's thread, so calls from a test reach them through RunOnThread, while the
 * script and the recorded traffic sit behind mutex_. A conference answers from outside through an
 * outlet whose gate StopConference shuts. The free functions on top write protobuf wire bytes by
 * hand.
 */
#include "testing/link_server/link_server_core.h"

#include "proto/signal_participant.pb.h"

#include <json/json.h>

#include <stdio.h>

#include <algorithm>
#include <memory>

namespace vela::testing {

namespace {

// BindAck code of a data-sync bind whose pid is not the connection's.
constexpr uint32_t kBindForbidden = 403;
// Identities a connection collects from its logins, at most.
constexpr size_t kMaxIdentities = 64;

// Writes seven bits at a time, lowest group first, with the high bit set on all bytes but the
// last. 300 becomes 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 is 2.
// Zero still gives one byte.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Wire type 2, length-delimited. The field number is widened before the shift so that no high bits
// are lost. Field 64 gives the key 514, which takes two bytes, 0x82 0x04.
void PutBytes(std::string* out, uint32_t field, const std::string& bytes) {
  PutVarint(out, (uint64_t{field} << 3) | 2);
  PutVarint(out, bytes.size());
  out->append(bytes);
}

// Collects six bits per character and emits a byte once eight are there. "QQ" is 16 and 16: acc is
// 1040 with 12 bits, the byte is 1040 >> 4 = 65 ('A'), and the 4 bits left over are discarded. On
// false, `out` may hold a partial result.
bool DecodeBase64(const std::string& text, std::string* out) {
  // Standard or URL-safe alphabet, padding optional.
  uint32_t acc = 0;
  int bits = 0;
  out->clear();
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+' || ch == '-') v = 62;
    else if (ch == '/' || ch == '_') v = 63;
    else if (ch == '=') break;
    else return false;
    // At most 12 bits are pending here; older ones may shift out of the top, as their bytes are
    // already written.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Nothing decoded counts as failure, so an empty token stays a plain identity in
  // IdentityOfToken.
  return !out->empty();
}

}  // namespace

// Priority 1 and payload "hi" give 00 00 00 08, then 4A 06, then 08 01 12 02, then the two payload
// bytes: the data part is 4 + 2 = 6 bytes and the frame 2 + 6 = 8. The payload's size has to be
// known first, since both outer lengths include it.
std::string DataFrameBytes(uint32_t priority, const std::string& payload) {
  // The head (length prefix, Frame.data's tag and size, Data.priority and
  // Data.payload's tag and size) is written into a small buffer and the
  // payload appended once: this runs for every message the service forwards.
  auto put = [](char* p, uint64_t v) {
    char* start = p;
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return static_cast<size_t>(p - start);
  };
  // At most 17 bytes are used: a tag and up to 5 bytes of 32-bit priority, a tag and up to 10
  // bytes of size. The head needs at most 4 + 1 + 10 = 15 of its 16. A further field here means
  // counting again.
  char tail[24];  // Data.priority, then Data.payload's tag and size
  size_t tail_size = 0;
  // Zero priority and an empty payload are left out, as proto3 does with default values. With both
  // missing the data field is still written, with length 0, so the receiver sees a data frame and
  // not an empty one.
  if (priority != 0) {
    tail[tail_size++] = 0x08;
    tail_size += put(tail + tail_size, priority);
  }
  if (!payload.empty()) {
    tail[tail_size++] = 0x12;  // field 2, length-delimited
    tail_size += put(tail + tail_size, payload.size());
  }
  const size_t data_size = tail_size + payload.size();
  char head[16];
  // The first four bytes are kept free for the length prefix, which can be filled in only when the
  // size of the varint behind it is known.
  size_t head_size = 4;
  head[head_size++] = static_cast<char>((9 << 3) | 2);
  head_size += put(head + head_size, data_size);
  // The prefix does not count itself, hence the 4 taken off.
  const size_t frame_size = head_size - 4 + data_size;
  // Big-endian: a frame of 300 bytes starts with 00 00 01 2C.
  head[0] = static_cast<char>(frame_size >> 24);
  head[1] = static_cast<char>(frame_size >> 16);
  head[2] = static_cast<char>(frame_size >> 8);
  head[3] = static_cast<char>(frame_size);
  std::string out;
  out.reserve(head_size + tail_size + payload.size());
  out.append(head, head_size);
  out.append(tail, tail_size);
  out.append(payload);
  return out;
}

DsService::Identity LinkServerCore::IdentityOfToken(const std::string& token) {
  DsService::Identity identity;
  // Set before any decoding, so each early return below hands back the raw token as the identity,
  // with uid and name left as they were constructed.
  identity.id = token;
  std::string json;
  if (!DecodeBase64(token, &json)) return identity;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // isObject has to come before the lookup of "tokenId": jsoncpp does not allow a lookup by name
  // on an array, a number or a string.
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors) || !root.isObject() ||
      !root["tokenId"].isString())
    return identity;
  identity.id = root["tokenId"].asString();
  if (root["user"].isString()) identity.uid = root["user"].asString();
  const Json::Value& properties = root["properties"];
  if (properties.isObject() && properties["__nick"].isString()) identity.name = properties["__nick"].asString();
  return identity;
}

// Built from the inside out, because each level is prefixed with the length of the finished level
// within. For the pid "pid" the confirm is 5 bytes, ds is 4 + 2 + 5 = 11, data is 2 + 11 = 13 and
// the envelope 2 + 3 + 13 = 18.
std::string AttachUserConfirmEnvelope(const std::string& pid) {
  std::string confirm;
  PutBytes(&confirm, 1, pid);  // result 0 is not encoded
  std::string ds;
  // Appended as a C string, which works because none of these bytes is zero; a zero byte would cut
  // the literal short.
  ds += "\x08\x01\x10\x04";  // field 1: 1; type: TYPE_ATTACH_USER_CONFIRM
  PutBytes(&ds, 6, confirm);
  std::string data;
  PutBytes(&data, 10, ds);
  std::string envelope = "\x08\x40";  // type kData
  PutBytes(&envelope, 64, data);
  return envelope;
}

using vela::link::Frame;

LinkServerCore::LinkServerCore() {
  DsService::Sink sink;
  // The service may still send to a peer that has gone, for instance from a delayed task, so the
  // peer is looked up first.
  sink.send = [this](uint64_t peer, uint32_t priority, const std::string& envelope) {
    if (peers_.count(peer)) Send(peer, DataFrameBytes(priority, envelope));
  };
  // Through Kill and not Drop, so that the peer is marked and the frames still waiting in its
  // decoder are not read.
  sink.drop = [this](uint64_t peer) { Kill(peer); };
  sink.later = [this](int delay_ms, std::function<void()> task) { PostDelayed(delay_ms, std::move(task)); };
  ds_ = std::make_unique<DsService>(std::move(sink));
}

LinkServerCore::~LinkServerCore() = default;

// Opens the gate for this core and builds the callbacks a conference works through. Answer and
// push may come from other threads, so they only post; the work on peers_ happens later on the
// transport's thread.
LinkConference::Outlet LinkServerCore::MakeOutlet() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->core = this;
  }
  LinkConference::Outlet outlet;
  // The callbacks share ownership of the gate. One that outlives the core still finds a valid
  // mutex and a null core, and does nothing.
  std::shared_ptr<ConferenceGate> gate = gate_;
  // Posted under the gate's lock, so StopConference waits for a post in
  // progress and none follows it; answers and pushes keep their order.
  outlet.answer = [gate](uint64_t peer, uint64_t id, const std::string& method, const std::string& payload) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (LinkServerCore* core = gate->core)
      core->Post([core, peer, id, method, payload] { core->ConferenceAnswer(peer, id, method, payload); });
  };
  outlet.push = [gate](uint64_t peer, const std::string& method, const std::string& payload, bool need_response) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (LinkServerCore* core = gate->core)
      core->Post([core, peer, method, payload, need_response] {
        core->ConferencePush(peer, method, payload, need_response);
      });
  };
  // On the server's thread: the conference attaches and detaches there.
  outlet.watch = [gate](int fd, std::function<void()> readable) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    // False both when the gate is closed and when the transport takes no descriptors; the
    // conference can't tell the two apart.
    return gate->core && gate->core->WatchFd(fd, std::move(readable));
  };
  // Also once StopConference closed the gate: its detach ends the watch.
  outlet.unwatch = [this](int fd) { UnwatchFd(fd); };
  return outlet;
}

// `conference` must not be null; the callers test the script's pointer first. The old one is
// detached before the new one is attached, and passing the one already attached changes nothing.
LinkConference& LinkServerCore::TakeConference(const std::shared_ptr<LinkConference>& conference) {
  if (conference_ != conference) {
    if (conference_) conference_->Detach();
    conference_ = conference;
    conference_->Attach(MakeOutlet());
  }
  return *conference_;
}

// The gate is closed first, so that nothing new is posted while the conference is being detached.
// Its lock is released before RunOnThread: the transport's thread may itself be waiting for that
// lock inside an outlet callback, and holding it here would deadlock.
void LinkServerCore::StopConference() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->core = nullptr;
  }
  RunOnThread([this] {
    if (conference_) conference_->Detach();
    conference_.reset();
  });
}

void LinkServerCore::ConferenceAnswer(uint64_t peer, uint64_t id, const std::string& method,
                                      const std::string& payload) {
  // The peer may have gone between the conference's post and this call; its answer is then dropped
  // silently.
  if (!peers_.count(peer)) return;
  Frame answer;
  auto* response = answer.mutable_rpc()->mutable_response();
  response->set_id(id);
  response->set_method(method);
  response->set_payload(payload);
  SendFrame(peer, answer);
}

void LinkServerCore::ConferencePush(uint64_t peer, const std::string& method, const std::string& payload,
                                    bool need_response) {
  auto it = peers_.find(peer);
  // Unlike an answer, a push needs the signal channel to be bound, since no request from the
  // client came before it.
  if (it == peers_.end() || !it->second.signal) return;
  Frame frame;
  auto* r = frame.mutable_rpc()->mutable_request();
  // One counter serves all peers, starting at 2^40, which keeps these ids apart from small ones a
  // test passes to RequestAll.
  r->set_id(next_push_id_++);
  r->set_method(method);
  r->set_payload(payload);
  r->set_need_response(need_response);
  SendFrame(peer, frame);
}

void LinkServerCore::SetDsScript(const DsScript& script) {
  // Capturing by reference is sound here and in the Ds calls below because RunOnThread returns
  // only after the function ran. With a call that merely queues, the locals would be gone.
  RunOnThread([&] { ds_->SetScript(script); });
}

uint32_t LinkServerCore::DsCreateSession(int type, const std::string& key, const std::string& custom_data,
                                         const std::vector<std::string>& pids) {
  uint32_t endpoint = 0;
  RunOnThread([&] { endpoint = ds_->CreateSession(type, key, custom_data, pids); });
  return endpoint;
}

bool LinkServerCore::DsCloseSession(int type, const std::string& key) {
  bool ok = false;
  RunOnThread([&] { ok = ds_->CloseSession(type, key); });
  return ok;
}

bool LinkServerCore::DsServiceStatus(int type, const std::string& key, int status, const std::string& data) {
  bool ok = false;
  RunOnThread([&] { ok = ds_->ServiceStatus(type, key, status, data); });
  return ok;
}

bool LinkServerCore::DsCreateGroup(int type, const std::string& key, const std::string& group) {
  bool ok = false;
  RunOnThread([&] { ok = ds_->CreateGroup(type, key, group); });
  return ok;
}

bool LinkServerCore::DsDestroyGroup(int type, const std::string& key, const std::string& group) {
  bool ok = false;
  RunOnThread([&] { ok = ds_->DestroyGroup(type, key, group); });
  return ok;
}

bool LinkServerCore::DsSwitcherUpdate(int type, const std::string& key) {
  bool ok = false;
  RunOnThread([&] { ok = ds_->SwitcherUpdate(type, key); });
  return ok;
}

bool LinkServerCore::DsSendRaw(const std::string& pid, const std::string& envelope, uint32_t priority) {
  bool ok = false;
  RunOnThread([&] { ok = ds_->SendRaw(pid, envelope, priority); });
  return ok;
}

bool LinkServerCore::DsKill(const std::string& pid) {
  bool ok = false;
  RunOnThread([&] { ok = ds_->Kill(pid); });
  return ok;
}

std::vector<LinkTestServer::DsMember> LinkServerCore::ds_members(int type, const std::string& key) const {
  std::vector<DsMember> out;
  RunOnThread([&] { out = ds_->members(type, key); });
  return out;
}

uint32_t LinkServerCore::ds_endpoint(int type, const std::string& key) const {
  uint32_t endpoint = 0;
  RunOnThread([&] { endpoint = ds_->endpoint(type, key); });
  return endpoint;
}

uint64_t LinkServerCore::ds_node_id(const std::string& pid) const {
  uint64_t node = 0;
  RunOnThread([&] { node = ds_->node_id(pid); });
  return node;
}

std::vector<std::string> LinkServerCore::ds_attached() const {
  std::vector<std::string> out;
  RunOnThread([&] { out = ds_->attached(); });
  return out;
}

void LinkServerCore::SetScript(const Script& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = script;
}

// A copy, so that callers can close or drop peers while looping: the transport may report OnGone
// at once, which erases from peers_ and would invalidate an iterator. Call on the transport's
// thread.
std::vector<uint64_t> LinkServerCore::PeerIds() const {
  std::vector<uint64_t> ids;
  for (const auto& p : peers_) ids.push_back(p.first);
  return ids;
}

void LinkServerCore::CloseAll(uint32_t code, const std::string& reason) {
  RunOnThread([&] {
    Frame frame;
    frame.mutable_close()->set_code(code);
    frame.mutable_close()->set_reason(reason);
    const std::string bytes = mvx::link::EncodeFrame(frame);
    for (uint64_t id : PeerIds()) {
      // Ending one peer can take others with it through the data-sync service, so an id from the
      // copy may be stale by now.
      if (!peers_.count(id)) continue;
      Send(id, bytes);
      Close(id);
    }
  });
}

void LinkServerCore::KillAll() {
  RunOnThread([&] {
    for (uint64_t id : PeerIds()) Kill(id);
  });
}

void LinkServerCore::SendRawAll(const std::string& bytes) {
  RunOnThread([&] {
    // The bytes go out as given, without a length prefix or a check, to peers in any state, bound
    // or not.
    for (uint64_t id : PeerIds()) Send(id, bytes);
  });
}

void LinkServerCore::RequestAll(uint64_t id, const std::string& method, const std::string& payload,
                                bool need_response) {
  RunOnThread([&] {
    Frame frame;
    auto* r = frame.mutable_rpc()->mutable_request();
    r->set_id(id);
    r->set_method(method);
    r->set_payload(payload);
    r->set_need_response(need_response);
    const std::string bytes = mvx::link::EncodeFrame(frame);
    for (const auto& p : peers_)
      if (p.second.signal) Send(p.first, bytes);
  });
}

int LinkServerCore::signal_bound() const {
  int n = 0;
  RunOnThread([&] {
    for (const auto& p : peers_) n += p.second.signal ? 1 : 0;
  });
  return n;
}

int LinkServerCore::ds_bound() const {
  int n = 0;
  RunOnThread([&] {
    for (const auto& p : peers_) n += p.second.ds ? 1 : 0;
  });
  return n;
}

void LinkServerCore::OnOpen(uint64_t peer) {
  // A peer id reported twice is ignored, so the counters rise once per connection.
  if (!peers_.emplace(peer, Peer()).second) return;
  ++accepted_;
  ++open_;
}

void LinkServerCore::OnGone(uint64_t peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // Read before the erase, which destroys the peer. The erase in turn comes before the service and
  // the conference are told, so that anything they send to this peer in response finds it gone.
  const bool clean = it->second.client_closed;
  peers_.erase(it);
  --open_;
  ds_->OnPeerGone(peer, clean);
  if (conference_) conference_->OnGone(peer);
}

void LinkServerCore::Kill(uint64_t peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end() || it->second.dropped) return;
  // Marked before Drop, which may call OnGone at once and erase the entry; `it` must not be used
  // after that call.
  it->second.dropped = true;
  Drop(peer);
}

// Pid "a" with epoch 7 gives {"a", 7, 0} on any connection, so the numbering survives a reconnect.
// With epoch 0 on connection 3 it gives {"a", 0, 3}, and another connection counts on its own.
LinkServerCore::Numbering LinkServerCore::NumberingOf(uint64_t id, const Peer& peer) const {
  return Numbering{peer.ds_pid, peer.ds_epoch, peer.ds_epoch == 0 ? id : 0};
}

// Only compares; the caller records the number. With 5 as the highest read, 5 and below are
// dropped, 6 is taken, and so is 8, since gaps are accepted. Number 0 means unnumbered and passes.
bool LinkServerCore::FreshData(uint64_t id, const Peer& peer, uint64_t seq) {
  if (seq == 0) return true;
  auto it = data_read_.find(NumberingOf(id, peer));
  if (it == data_read_.end() || seq > it->second) return true;
  ++data_repeats_;
  fprintf(stderr, "[link server] connection %llu: data frame %llu of pid %s read before (up to %llu), dropped\n",
          static_cast<unsigned long long>(id), static_cast<unsigned long long>(seq), peer.ds_pid.c_str(),
          static_cast<unsigned long long>(it->second));
  return false;
}

void LinkServerCore::SendFrame(uint64_t peer, const Frame& frame) { Send(peer, mvx::link::EncodeFrame(frame)); }

void LinkServerCore::OnBytes(uint64_t peer, const uint8_t* data, size_t size) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // A chunk may hold part of a frame or several frames; an incomplete rest stays in the peer's
  // decoder until the next call.
  it->second.decoder.Feed(data, size);
  Frame frame;
  for (;;) {
    // Looked up anew for each frame, since handling the one before may have erased or dropped the
    // peer.
    it = peers_.find(peer);
    if (it == peers_.end() || it->second.dropped) return;
    const auto r = it->second.decoder.Next(&frame);
    if (r == mvx::link::FrameDecoder::Result::kNeedMore) return;
    if (r == mvx::link::FrameDecoder::Result::kError) {
      Kill(peer);
      return;
    }
    if (!OnFrame(peer, frame)) return;
  }
}

bool LinkServerCore::OnFrame(uint64_t id, const Frame& frame) {
  // One copy serves the whole frame, so a SetScript in the meantime takes effect from the next
  // frame on. The lock is not held while handling, as the steps below take mutex_ again.
  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
  }
  // Valid only while the peer is in peers_. Calls into the service can end it, so the code after
  // them returns peers_.count(id) without touching `peer`.
  Peer& peer = peers_.at(id);
  switch (frame.body_case()) {
    case Frame::kHello: {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        hellos_.push_back({frame.hello().token(), frame.hello().migrating()});
      }
      // A hello starts the list over: identities collected from earlier logins on this connection
      // are forgotten.
      peer.identities.assign(1, IdentityOfToken(frame.hello().token()));
      peer.hello_token = frame.hello().token();
      if (!script.answer_hello) return true;
      if (script.hello_delay_ms > 0) {
        // The answer alone waits; the connection stays open meanwhile.
        const uint32_t code = script.hello_code;
        // Taken now and not when the answer is sent, so connections accepted during the delay
        // don't change it. The number is the count of connections accepted so far: "s3" after the
        // third.
        const std::string session = "s" + std::to_string(accepted_.load());
        PostDelayed(script.hello_delay_ms, [this, id, code, session] {
          // The connection may have ended during the delay, so the peer is looked up by id and not
          // held by reference.
          auto it = peers_.find(id);
          if (it == peers_.end()) return;
          Frame ack;
          ack.mutable_hello_ack()->set_code(code);
          ack.mutable_hello_ack()->set_session_id(session);
          SendFrame(id, ack);
          if (code != 0) {
            Close(id);
            return;
          }
          it->second.hello = true;
        });
        return true;
      }
      Frame ack;
      ack.mutable_hello_ack()->set_code(script.hello_code);
      ack.mutable_hello_ack()->set_session_id("s" + std::to_string(accepted_.load()));
      SendFrame(id, ack);
      // The refusal still reaches the client, because Close ends the connection only after what
      // was queued.
      if (script.hello_code != 0) {
        Close(id);
        return false;
      }
      peer.hello = true;
      return true;
    }
    case Frame::kBind: {
      const uint32_t channel = frame.bind().channel();
      // Any channel other than the signal channel takes the data-sync code.
      uint32_t code = channel == mvx::link::kChannelSignal ? script.bind_signal_code : script.bind_ds_code;
      const bool service = script.ds_service && channel == mvx::link::kChannelDataSync;
      if (peer.identities.empty()) peer.identities.emplace_back();  // bound before any hello
      // Points into peer.identities, so nothing may be added to that list while it is in use.
      const DsService::Identity* identity = nullptr;
      for (const auto& i : peer.identities)
        if (!identity && ds_->PidAllowed(i, frame.bind().pid())) identity = &i;
      // A code set by the script wins; 403 is given only where the bind would otherwise have been
      // accepted with a pid that none of the identities allows.
      if (service && code == 0 && !identity) code = kBindForbidden;
      Frame ack;
      ack.mutable_bind_ack()->set_channel(channel);
      ack.mutable_bind_ack()->set_code(code);
      // Sent before the service attaches the pid, so the client reads the bind's answer ahead of
      // anything the service sends it.
      SendFrame(id, ack);
      // A refused bind leaves the peer's earlier binding and numbering as they were.
      if (code != 0) return true;
      if (channel == mvx::link::kChannelDataSync) {
        peer.ds_pid = frame.bind().pid();
        peer.ds_epoch = frame.bind().epoch();
        // Epoch 0 numbers per connection: this bind starts it anew.
        if (peer.ds_epoch == 0) data_read_.erase(NumberingOf(id, peer));
      }
      if (channel == mvx::link::kChannelSignal) {
        peer.signal = true;
        // The conference readies what the connection's requests will need.
        if (script.conference) TakeConference(script.conference).OnSignalBound(id);
      }
      if (service) {
        peer.ds = true;
        // The identity named by the pid gives the node's uid and name.
        DsService::Identity named = *identity;
        // The loop runs to the end, so of several identities with this id the latest login's wins.
        // Without a match the first allowed identity stays. The copy is needed because Attach may
        // end the peer and its list with it.
        for (const auto& i : peer.identities)
          if (i.id == frame.bind().pid()) named = i;
        ds_->Attach(id, frame.bind().pid(), named);
        return peers_.count(id) != 0;
      }
      if (channel == mvx::link::kChannelDataSync) {
        peer.ds = true;
        std::string pid = "pid";
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (!script.attach_pids.empty()) {
            // Binds are counted over the whole server, and the last pid repeats: with two pids,
            // binds 1, 2, 3 and 4 get entries 0, 1, 1 and 1. An empty list gives "pid".
            const size_t at = std::min(attach_count_, script.attach_pids.size() - 1);
            pid = script.attach_pids[at];
          }
          ++attach_count_;
        }
        Frame data;
        data.mutable_data()->set_payload(AttachUserConfirmEnvelope(pid));
        SendFrame(id, data);
      }
      return true;
    }
    case Frame::kPing: {
      // Counted even when the script leaves pings unanswered.
      ++pings_;
      if (!script.answer_pings) return true;
      Frame pong;
      pong.mutable_pong()->set_seq(frame.ping().seq());
      SendFrame(id, pong);
      return true;
    }
    case Frame::kClose: {
      peer.client_closed = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closes_.push_back(frame.close().code());
      }
      // Nothing follows a client's Close: its pid is detached and its
      // memberships end now, not once the transport has wound down (a
      // migration closes the old connection while the new one binds).
      if (script.ds_service && peer.ds) {
        // Cleared so that data frames still arriving are ignored and ds_bound no longer counts the
        // peer. OnGone tells the service again later, with client_closed set.
        peer.ds = false;
        ds_->OnPeerGone(id, true);
      }
      return peers_.count(id) != 0;
    }
    case Frame::kRpc: {
      // The client's reply to RequestAll or to a conference push; it is recorded and nothing is
      // sent back.
      if (frame.rpc().has_response()) {
        const auto& r = frame.rpc().response();
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back({r.id(), r.method(), r.payload()});
        return true;
      }
      const auto& r = frame.rpc().request();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({r.id(), r.method(), r.payload()});
      }
      if (r.method() == "login") {
        // A join names the participant anew: its token's identity may be
        // bound for data sync on this connection too.
        signal_msg::JoinRequest join;
        // A payload that does not parse or carries no token adds no identity, but the request is
        // still handled below.
        if (join.ParseFromString(r.payload()) && !join.token().empty()) {
          if (peer.identities.size() < kMaxIdentities)
            peer.identities.push_back(IdentityOfToken(join.token()));
          else
            fprintf(stderr, "[link server] connection %llu: more than %zu logins, identity not kept\n",
                    static_cast<unsigned long long>(id), kMaxIdentities);
        }
      }
      if (script.conference) {
        // The conference takes precedence over answer_requests and the responder. Its reply comes
        // back through the outlet to ConferenceAnswer.
        TakeConference(script.conference).OnRequest(id, peer.hello_token, r.id(), r.method(), r.payload());
        return true;
      }
      if (!script.answer_requests) return true;
      Frame answer;
      auto* response = answer.mutable_rpc()->mutable_response();
      response->set_id(r.id());
      response->set_method(r.method());
      // Without a responder the request's payload is echoed.
      response->set_payload(script.responder ? script.responder(r.method(), r.payload()) : r.payload());
      SendFrame(id, answer);
      if (script.duplicate_responses) SendFrame(id, answer);
      return true;
    }
    case Frame::kData: {
      const uint64_t seq = frame.data().seq();
      if (script.ds_service) {
        if (!peer.ds) return true;  // data-sync channel not bound: ignored
        if (!FreshData(id, peer, seq)) return true;
        // Worked out before OnData, which may end the peer and leave `peer` dangling; the number
        // is then recorded under this copy.
        const Numbering numbering = NumberingOf(id, peer);
        // A frame the script discarded unhandled was never read: its copy
        // sent again is taken.
        if (ds_->OnData(id, frame.data().priority(), frame.data().payload()) && seq != 0)
          data_read_[numbering] = seq;
        return peers_.count(id) != 0;
      }
      if (!FreshData(id, peer, seq)) return true;
      if (seq == 0) {
        // The sender is left out, and it need not have bound the data-sync channel itself for its
        // frame to be relayed.
        for (const auto& p : peers_)
          if (p.second.ds && p.first != id) SendFrame(p.first, frame);
        return true;
      }
      data_read_[NumberingOf(id, peer)] = seq;
      // Relayed unnumbered: the number is of the sender's binding.
      Frame relayed = frame;
      // Left in, the number would be compared with the receiver's own numbering: a 3 from one
      // sender after a 5 from another could pass for a repeat.
      relayed.mutable_data()->clear_seq();
      for (const auto& p : peers_)
        if (p.second.ds && p.first != id) SendFrame(p.first, relayed);
      return true;
    }
    default:
      return true;
  }
}

}  // namespace vela::testing
