// Test support of remote control between conference clients: a recording
// protocol engine (the role's far end) and sessions that note their hooks on
// it, an application observer that relays the remote-control texts and
// broadcasts of one client to another as an application would, a joined
// client with remote control on, the tap that makes the remote-control calls
// gather once, and, for the peer process, the hex text the processes
// exchange and a data-sync service over that text.
//
// Threads: the engine is called on the manager's thread ("zuv-sdk-main") and
// notes any other; the relay runs on the application-observer queue; the
// test thread reads both through their locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/rmcc/data_sync_session.h"
#include "sdk/base/rmcc/rmcc_session.h"
#include "sdk/conference/client/conference_client.h"

// What needs the client's implementation, the dependency factory or the
// peer connection is compiled once, in conference_client_rmcc_e2e_member.cc
// and _join.cc (the rest in _support.cc, the stage in _stage.cc).
namespace vela::media {
class MvxConfig;
}
namespace vela::testing {
class RelayLine;
}
namespace zuv::base {
class PeerConnectionDependencyFactory;
class RMCC_Manager;
class RemoteChannelSender;
}  // namespace zuv::base

namespace zuv::conference::rmcc_e2e {

// Records every user message a session passes on, as "<from> <payload>"
// ("<from> text:<payload>" for a text value), and what Note is given, in one
// list in call order.
class RecordingEngine : public zuv::base::RmccProtocolEngine {
 public:
  // Another event of the session (its hooks), as one line.
  void Note(std::string line) { Add(std::move(line)); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void OnUserMessage(const std::string& from, const uint8_t* data, size_t size) override {
    Add(from + " " + std::string(reinterpret_cast<const char*>(data), size));
  }
  void OnUserMessage(const std::string& from, const std::string& text) override { Add(from + " text:" + text); }

  // The recorded lines whose payload starts with `prefix`, in arrival order.
  std::vector<std::string> With(const std::string& prefix) const;
  // Until `count` lines with `prefix` arrived.
  bool WaitFor(const std::string& prefix, size_t count, int timeout_ms);
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  bool off_thread_call() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_thread_;
  }

 private:
  void Add(std::string line);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool off_thread_ = false;
};

// A session whose hooks also note on its engine, in the engine's list:
// "* state <state> <reason>", "* user-join <id>", "* user-leave <id>".
template <class Role>
class RecordingRole : public Role {
 public:
  RecordingRole(zuv::base::RMCC_Manager* manager, std::shared_ptr<zuv::base::RemoteChannel> channel,
                std::string remote_user_id, std::shared_ptr<RecordingEngine> engine)
      : Role(manager, std::move(channel), std::move(remote_user_id)), recorder_(std::move(engine)) {
    Role::SetEngine(recorder_);
  }
  void OnSessionStateChanged(int32_t state, int32_t reason) override {
    Role::OnSessionStateChanged(state, reason);
    recorder_->Note("* state " + std::to_string(state) + " " + std::to_string(reason));
  }
  void OnUserJoined(const std::string& user_id) override { recorder_->Note("* user-join " + user_id); }
  void OnUserLeft(const std::string& user_id) override { recorder_->Note("* user-leave " + user_id); }

 private:
  const std::shared_ptr<RecordingEngine> recorder_;
};

// One received broadcast: its key and wire bytes.
struct Broadcast {
  std::string key;
  std::vector<uint8_t> bytes;
};

// The application observer of one client: records the broadcasts its client
// hands out and passes them and the candidate messages to the hooks.
class RemoteControlRelay : public ConferenceClientObserver {
 public:
  using CandidateHook = std::function<void(const std::string&)>;
  using BroadcastHook = std::function<void(const Broadcast&)>;

  void OnRemoteControlLocalCandidateUpdated(const std::string& candidates) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on_candidates_) on_candidates_(candidates);
  }
  void OnChannelBroadcastMessage(const std::string& key, const std::vector<uint8_t>& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    broadcasts_.push_back({key, data});
    if (on_broadcast_) on_broadcast_(broadcasts_.back());
  }

  // Null hooks stop relaying; once Set returns no old hook runs.
  void Set(CandidateHook on_candidates, BroadcastHook on_broadcast) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_candidates_ = std::move(on_candidates);
    on_broadcast_ = std::move(on_broadcast);
  }
  std::vector<Broadcast> broadcasts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return broadcasts_;
  }

 private:
  mutable std::mutex mutex_;
  CandidateHook on_candidates_;
  BroadcastHook on_broadcast_;
  std::vector<Broadcast> broadcasts_;
};

// Join settings that switch remote control on.
inline constexpr char kRemoteControlSettings[] = R"({"rmccConfig":{"enable":true}})";

// One client with remote control on and the cursor-sender switch set, which
// makes invite and accept place the call without the manager.
struct Member {
  std::shared_ptr<vela::media::MvxConfig> config;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory;
  std::shared_ptr<ConferenceClient> client_ptr;
  std::shared_ptr<RemoteControlRelay> relay = std::make_shared<RemoteControlRelay>();
  std::string id;

  ConferenceClient& client() { return *client_ptr; }
  // The client's implementation seen as what the remote channels send
  // through, and its remote-control manager (null without a client).
  zuv::base::RemoteChannelSender* sender();
  std::shared_ptr<RmccManager> rmcc_manager();
  zuv::base::RMCC_Manager* manager();
  // The client's own broadcast hook, as a session's channel calls it.
  void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t size);

  // Makes the client (its calls know `ice_servers`) and joins with `token`;
  // false with `why` set.
  bool Join(const std::string& token, std::vector<IceServer> ice_servers, std::string* why);

  // The outcome of a remote-control call: whether a callback came within
  // the time-out, how often success came, its value and a description
  // ("success", "failure: <code> <message>" or "none").
  struct CallOutcome {
    bool came = false;
    int successes = 0;
    std::string value;
    std::string description;
  };
  // InviteRemoteControl of `peer` (the offer) and AcceptRemoteControl of
  // `from`'s `offer` (the answer).
  CallOutcome Invite(const std::string& peer, int timeout_ms);
  CallOutcome Accept(const std::string& from, const std::string& offer, int timeout_ms);

  // True when the remote-control call's data channel is open.
  bool DataChannelOpen();

  void Destroy();
};

// Makes the clients' remote-control calls gather once, until destroyed. The
// client's calls gather continually and a side describes itself on its first
// relay candidate or when gathering completes; the callee's ICE connects over
// the caller's host candidates at once and its allocator never reaches the
// relay phase, so under continual gathering its answer would never leave.
class GatherOnceTap {
 public:
  GatherOnceTap();
  ~GatherOnceTap();
  GatherOnceTap(const GatherOnceTap&) = delete;
  GatherOnceTap& operator=(const GatherOnceTap&) = delete;

 private:
  struct Saved;  // the services it replaced
  const std::unique_ptr<Saved> saved_;
};

// Bytes as lower-case hex and back (the peer process's lines carry any
// bytes); Unhex answers false on a malformed text.
std::string Hex(const std::string& bytes);
bool Unhex(const std::string& text, std::string* bytes);

// The data-sync service and its one session over a line of text to the
// peer process: what the session sends leaves through `out` as
// "ds <send|all|res> <receiver or resource or -> <action> <hex data>", and
// Incoming takes the peer's lines. Deliveries, join, leave and close
// confirmations run on the session's own thread (the data-sync client's), in
// order. Any thread.
class PipeDataSync : public zuv::base::DataSyncService,
                     public zuv::base::DataSyncSession,
                     public std::enable_shared_from_this<PipeDataSync> {
 public:
  PipeDataSync(std::function<void(const std::string&)> out, std::string peer_id);
  ~PipeDataSync() override;

  std::shared_ptr<zuv::base::DataSyncSession> CreateSession(int32_t kind, const std::string& id,
                                                            const std::string& text) override {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    created_.push_back(std::to_string(kind) + " " + id + " " + text);
    return shared_from_this();
  }
  void SetListener(zuv::base::DataSyncSessionListener* listener) override {
    std::lock_guard<std::recursive_mutex> lock(deliver_mutex_);
    std::lock_guard<std::mutex> inner(listener_mutex_);
    listener_ = listener;
  }
  int32_t Join() override {
    Later([](zuv::base::DataSyncSessionListener* l) { l->OnJoinConfirm(0); });
    return 0;
  }
  int32_t Leave() override {
    Later([](zuv::base::DataSyncSessionListener* l) { l->OnLeave(0); });
    return 0;
  }
  int32_t Close() override {
    Later([](zuv::base::DataSyncSessionListener* l) { l->OnCloseConfirm(0); });
    return 0;
  }
  int32_t Send(const std::string& receiver, std::string data) override { return Out("send", receiver, 0, data); }
  int32_t Broadcast(std::string data) override { return Out("all", "-", 0, data); }
  int32_t SetResource(const std::string& resource_id, int32_t action, std::string data) override {
    return Out("res", resource_id, action, data);
  }

  // One line of the peer (without "ds "); false when malformed.
  bool Incoming(const std::string& line);
  std::vector<std::string> created() const {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    return created_;
  }
  // Stops the deliveries; call before the last owner lets go (a delivery in
  // progress is waited for, so not from inside one).
  void Stop();

 private:
  int32_t Out(const char* kind, const std::string& key, int32_t action, const std::string& data);
  void Later(std::function<void(zuv::base::DataSyncSessionListener*)> call);

  const std::function<void(const std::string&)> out_;
  const std::string peer_id_;
  // Held while the listener is called, so that SetListener returns only
  // after a delivery in progress.
  std::recursive_mutex deliver_mutex_;
  mutable std::mutex listener_mutex_;
  zuv::base::DataSyncSessionListener* listener_ = nullptr;  // guarded by listener_mutex_
  std::vector<std::string> created_;                        // guarded by listener_mutex_
  std::mutex line_mutex_;
  std::unique_ptr<vela::testing::RelayLine> line_;
};

// The request operations of a manager with their results, "name=result"
// joined by spaces.
std::string RequestResults(RmccManager& manager, const std::string& peer);

// True as soon as `done()` holds, false when `timeout_ms` passed first.
bool Eventually(const std::function<bool()>& done, int timeout_ms);
// Lets the other threads and the peer run on for `ms`.
void Sleep(int ms);

}  // namespace zuv::conference::rmcc_e2e
