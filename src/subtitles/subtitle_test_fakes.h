// Test fakes of the data-sync client, session and message group the
// subtitle manager drives: every call is recorded in one shared journal, and
// events are delivered from the calling (test) thread under the object's
// listener lock, which SetListener takes too, as the engine's adapters do.
// A recording observer of the subtitle callbacks, and a gate to hold a
// thread at a known point.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "sdk/conference/protector/data_sync_adapter.h"

namespace vela::rtc::subtitle_test {

// One call on a fake: which object (client, session or group name), the
// operation and its argument.
struct Call {
  std::string kind;  // "client", "session", "group"
  std::string object;
  std::string op;
  std::string arg;
};

// Shared by the client, its sessions and their groups, so calls on different objects have one
// common order: the order in which Add got the lock.
class Journal {
 public:
  void Add(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy, so a test can walk the calls while other threads go on adding.
  std::vector<Call> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Arguments of the calls `op` on objects of `kind` (all objects when
  // `object` is empty), in call order.
  std::vector<std::string> Args(const std::string& kind, const std::string& op, const std::string& object = "") const {
    std::vector<std::string> out;
    // Filters the snapshot from All(), so the journal's lock is free again before the comparison
    // starts.
    for (const Call& c : All())
      if (c.kind == kind && c.op == op && (object.empty() || c.object == object))
        out.push_back(c.arg);
    return out;
  }
  // Counts what Args finds: Count("session", "Join") covers the joins of all sessions, while a
  // third argument "a.s2" narrows it to that one session.
  size_t Count(const std::string& kind, const std::string& op, const std::string& object = "") const {
    return Args(kind, op, object).size();
  }
  // Calls on objects whose name starts with `prefix`.
  std::vector<Call> On(const std::string& prefix) const {
    // Names nest: client "a" makes session "a.s1", and its group "g" is named "a.s1.g". On("a.s1")
    // therefore returns the session's calls and its groups' calls. The prefix is compared as plain
    // text, so "a.s10" matches too.
    std::vector<Call> out;
    for (const Call& c : All())
      if (c.object.compare(0, prefix.size(), prefix) == 0)
        out.push_back(c);
    return out;
  }
  // Forgets the calls so far, so that a test can count from here. The fakes' own state, such as
  // groups and sent data, stays.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

class FakeGroup : public zuv::conference::DsMsgGroup {
 public:
  FakeGroup(std::shared_ptr<Journal> journal, std::string name, std::string id)
      : journal_(std::move(journal)), name_(std::move(name)), id_(std::move(id)) {}

  void SetListener(zuv::conference::DsMsgGroupListener* listener) override {
    // Journaled before the lock is taken: a SetListener that waits for a running delivery can
    // already be seen in the journal.
    journal_->Add({"group", name_, "SetListener", listener ? "set" : "null"});
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = listener;
  }
  int32_t Join() override {
    // Success here is just the return value. No confirmation follows on its own; the test sends it
    // with DeliverJoinConfirm.
    journal_->Add({"group", name_, "Join", id_});
    return 0;
  }
  int32_t Leave() override {
    journal_->Add({"group", name_, "Leave", id_});
    return 0;
  }

  // False when no listener took it.
  bool Deliver(const std::string& data, const std::string& from = "pid-svc") {
    // The lock is held through the callback, so SetListener(nullptr) on another thread returns
    // only once the callback has ended, and the listener may then be destroyed. The mutex is not
    // recursive: a listener must not call SetListener on the same group from inside OnMessage.
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (!listener_)
      return false;
    listener_->OnMessage(data, from, id_);
    return true;
  }
  bool DeliverJoinConfirm(int32_t result) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (!listener_)
      return false;
    listener_->OnGroupJoinConfirm(result, id_);
    return true;
  }
  bool has_listener() {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    return listener_ != nullptr;
  }
  const std::string& name() const { return name_; }

 private:
  const std::shared_ptr<Journal> journal_;
  const std::string name_;
  const std::string id_;
  std::mutex listener_mutex_;
  // Not owned; guarded by listener_mutex_. Whoever set it must clear it before the listener dies.
  zuv::conference::DsMsgGroupListener* listener_ = nullptr;
};

class FakeSession : public zuv::conference::DsSession {
 public:
  // Both results are fixed for the session's life. The client passes its settings of the moment,
  // so a later set_join_result or set_send_result changes new sessions and not this one.
  FakeSession(std::shared_ptr<Journal> journal, std::string name, int32_t join_result, int32_t send_result)
      : journal_(std::move(journal)), name_(std::move(name)), join_result_(join_result), send_result_(send_result) {}

  void SetListener(zuv::conference::DsSessionListener* listener) override {
    journal_->Add({"session", name_, "SetListener", listener ? "set" : "null"});
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = listener;
  }
  int32_t Join() override {
    // Returns the configured result without calling the listener. A test that wants the
    // asynchronous answer calls JoinConfirm, with a result that may differ from this one.
    journal_->Add({"session", name_, "Join", ""});
    return join_result_;
  }
  int32_t Leave() override {
    journal_->Add({"session", name_, "Leave", ""});
    return 0;
  }
  int32_t Close() override {
    journal_->Add({"session", name_, "Close", ""});
    return 0;
  }
  int32_t Send(const std::string& receiver, std::string data) override {
    // The journal gets the receiver and sent_ gets the payload, which tests read through sent().
    // The payload is kept even when send_result_ reports a failure, so a refused send can be
    // inspected as well.
    journal_->Add({"session", name_, "Send", receiver});
    std::lock_guard<std::mutex> lock(data_mutex_);
    sent_.push_back(std::move(data));
    return send_result_;
  }
  int32_t Broadcast(std::string, bool, bool) override {
    // This call, the two command-data calls and SetResource leave a journal entry without their
    // arguments and return 0.
    journal_->Add({"session", name_, "Broadcast", ""});
    return 0;
  }
  int32_t SendCmdData(zuv::conference::DsCmdDataType, std::string, const std::string&, std::string,
                      uint32_t) override {
    journal_->Add({"session", name_, "SendCmdData", ""});
    return 0;
  }
  int32_t BroadcastCmdData(zuv::conference::DsCmdDataType, std::string, std::string, uint32_t, bool) override {
    journal_->Add({"session", name_, "BroadcastCmdData", ""});
    return 0;
  }
  int32_t SetResource(const std::string&, int32_t, std::string, uint32_t) override {
    journal_->Add({"session", name_, "SetResource", ""});
    return 0;
  }
  std::shared_ptr<zuv::conference::DsMsgGroup> GetMsgGroup(const std::string& group_id, bool create) override {
    // The create flag shows up in the journal text alone: asking for "g1" without it is recorded
    // as "g1 (no create)". A group not yet known is made in both cases.
    journal_->Add({"session", name_, "GetMsgGroup", group_id + (create ? "" : " (no create)")});
    std::lock_guard<std::mutex> lock(data_mutex_);
    // Checked before the lookup, so a group that already exists is withheld too while its id is
    // set to fail. It stays in groups_ and is handed out again after FailGroup(id, false).
    if (failing_groups_.count(group_id))
      return nullptr;
    // operator[] leaves an empty pointer for a new id, filled just below. Later calls with that id
    // get the same object, so its listener survives between them.
    auto& group = groups_[group_id];
    if (!group)
      group = std::make_shared<FakeGroup>(journal_, name_ + "." + group_id, group_id);
    return group;
  }
  // The same key for each session, whatever type and id CreateSession was given.
  zuv::conference::DsSessionKey GetKey() const override { return {2, "RTCSubtitle"}; }

  // Deliveries; false when no listener took them.
  template <class F>
  bool Deliver(F f) {
    // Same locking as in the group's deliveries. Sent data and groups have their own mutex, so a
    // listener may call Send or GetMsgGroup from inside a callback without blocking itself.
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (!listener_)
      return false;
    f(listener_);
    return true;
  }
  bool JoinConfirm(int32_t result) {
    return Deliver([&](zuv::conference::DsSessionListener* l) { l->OnJoinConfirm(result, "ud"); });
  }
  bool ServiceStatus(int32_t status) {
    return Deliver([&](zuv::conference::DsSessionListener* l) { l->OnServiceStatusChanged(status, "info"); });
  }

  // Looks without creating, without a journal entry and without regard to failing ids, so a check
  // by the test does not change what it checks. Null when the id was never asked for.
  std::shared_ptr<FakeGroup> group(const std::string& id) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    auto it = groups_.find(id);
    return it == groups_.end() ? nullptr : it->second;
  }
  // Ordered by group id, as the map is, and not by creation.
  std::vector<std::shared_ptr<FakeGroup>> groups() {
    std::lock_guard<std::mutex> lock(data_mutex_);
    std::vector<std::shared_ptr<FakeGroup>> out;
    for (auto& entry : groups_)
      out.push_back(entry.second);
    return out;
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return sent_;
  }
  void FailGroup(const std::string& id, bool fail) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (fail)
      failing_groups_.insert(id);
    else
      failing_groups_.erase(id);
  }
  bool has_listener() {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    return listener_ != nullptr;
  }
  const std::string& name() const { return name_; }

 private:
  const std::shared_ptr<Journal> journal_;
  const std::string name_;
  const int32_t join_result_;
  const int32_t send_result_;
  std::mutex listener_mutex_;
  zuv::conference::DsSessionListener* listener_ = nullptr;
  // Guards groups_, failing_groups_ and sent_.
  std::mutex data_mutex_;
  std::map<std::string, std::shared_ptr<FakeGroup>> groups_;
  std::set<std::string> failing_groups_;
  std::vector<std::string> sent_;
};

class FakeClient : public zuv::conference::DsClient {
 public:
  FakeClient(std::shared_ptr<Journal> journal, std::string name) : journal_(std::move(journal)), name_(std::move(name)) {}

  // The listener is not kept, so this fake delivers no client events.
  void SetListener(zuv::conference::DsClientListener*) override { journal_->Add({"client", name_, "SetListener", ""}); }
  std::shared_ptr<zuv::conference::DsSession> CreateSession(int32_t type, const std::string& id,
                                                            const std::string& user_data) override {
    // Recorded before the failure check, so refused creations are counted too.
    journal_->Add({"client", name_, "CreateSession", std::to_string(type) + "," + id + "," + user_data});
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_create_)
      return nullptr;
    // Numbered from 1 per client: client "a" makes "a.s1", then "a.s2". A refused creation uses up
    // no number.
    auto session = std::make_shared<FakeSession>(journal_, name_ + ".s" + std::to_string(sessions_.size() + 1),
                                                 join_result_, send_result_);
    sessions_.push_back(session);
    return session;
  }
  int32_t DestroySession(int32_t type, const std::string& id) override {
    // Leaves the session in sessions_: a test can still inspect it or deliver late events from it,
    // and the numbering of new sessions goes on unchanged.
    journal_->Add({"client", name_, "DestroySession", std::to_string(type) + "," + id});
    return 0;
  }
  uint64_t binding() const override { return binding_.load(); }
  // The same handle bound to a new participant.
  void Rebind() { binding_.fetch_add(1); }

  // The newest session, destroyed or not; null before the first one was made.
  std::shared_ptr<FakeSession> last_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }
  std::vector<std::shared_ptr<FakeSession>> sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }
  void set_join_result(int32_t r) {
    std::lock_guard<std::mutex> lock(mutex_);
    join_result_ = r;
  }
  void set_send_result(int32_t r) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_result_ = r;
  }
  void set_fail_create(bool f) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_create_ = f;
  }
  const std::string& name() const { return name_; }

 private:
  const std::shared_ptr<Journal> journal_;
  const std::string name_;
  // Guards sessions_ and the three settings below it. binding_ is atomic and is read without this
  // lock.
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
  int32_t join_result_ = 0;
  int32_t send_result_ = 0;
  bool fail_create_ = false;
  std::atomic<uint64_t> binding_{0};
};

// One subtitle callback as the observer saw it, with its texts copied.
struct Seen {
  std::string kind;  // "languages", "status", "message"
  // Stays -1 for the kinds that carry no status.
  int status = -1;
  std::string user_id, text, language;
  uint64_t index = 0, begin = 0, end = 0;
  bool sentence_end = false, translation = false;
};

class RecordingObserver : public RtcEngineSubtitleObserver {
 public:
  void OnSubtitleLanguagesUpdated() override { Add({"languages"}); }
  void OnSubtitleServiceStatusChanged(int status) override {
    Seen s{"status"};
    s.status = status;
    Add(std::move(s));
  }
  void OnSubtitleMessage(const SubtitleMessage* m) override {
    Seen s{"message"};
    // The texts are copied because the message's pointers are good only during the callback: the
    // channel points them at strings of its closure. They must not be null, as std::string cannot
    // be built from a null pointer.
    s.user_id = m->userId;
    s.text = m->text;
    s.language = m->language;
    s.index = m->sentenceIndex;
    s.begin = m->beginTime;
    s.end = m->endTime;
    s.sentence_end = m->sentenceEnd;
    s.translation = m->isTranslation;
    Add(std::move(s));
  }

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t Count(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.kind == kind; }));
  }
  // Threads the callbacks ran on.
  std::set<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  void Add(Seen s) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
    // Add runs on the thread that made the callback, so this is the callback's thread; the set
    // keeps one entry however many callbacks ran there.
    threads_.insert(std::this_thread::get_id());
  }

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::set<std::thread::id> threads_;
};

// Holds whoever calls Pass() until Open(); Reached() tells that one came.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Set under the lock before waiting, so WaitReached succeeds even when it is called after the
    // thread has arrived.
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitReached(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False when the timeout passes with nobody at the gate, so a test fails instead of hanging.
    return cv_.wait_for(lock, timeout, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The gate stays open: threads held now go on, and later calls of Pass() return without
    // waiting.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace vela::rtc::subtitle_test
