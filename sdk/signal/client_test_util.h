// Test doubles of the signalling client tests: a runtime on virtual time that
// runs every task on the test thread, and a scripted transport pool.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/signal/signal_pool_port.h"
#include "sdk/signal/signal_runtime.h"
#include "sdk/signal/signal_types.h"
#include "sio_client/sio_message.h"

namespace zuv::signal::test {

// Virtual clock and one queue shared by every runner; all tasks run on the
// calling thread inside RunFor / RunUntilIdle.
class ManualRuntime : public SignalRuntime, public std::enable_shared_from_this<ManualRuntime> {
 public:
  // One queued call. Tasks are ordered by due time and then by seq, so tasks due at the same
  // moment run in the order they were posted; runner tells Clear and Pending whose task it is.
  struct Task {
    int64_t due;
    uint64_t seq;
    uint64_t runner;
    std::function<void()> fn;
  };

  std::unique_ptr<SignalTaskRunner> CreateRunner(const std::string& name) override;
  int64_t NowMs() const override { return now_; }
  // The wall clock moves with the virtual clock. With the initial values it reads 1700000000000 +
  // 1000000 = 1700001000000, so set_wall_base sets an offset and not the reading itself.
  int64_t WallClockMs() const override { return wall_base_ + now_; }

  // A negative delay counts as zero: the task becomes due now but still waits for the next run of
  // the queue.
  void Post(uint64_t runner, std::function<void()> fn, int delay_ms) {
    queue_.push_back(Task{now_ + (delay_ms > 0 ? delay_ms : 0), next_seq_++, runner, std::move(fn)});
  }
  // Drops the tasks of one runner and keeps the others with their due times and seq, so their
  // order does not change.
  void Clear(uint64_t runner) {
    std::vector<Task> kept;
    for (auto& t : queue_)
      if (t.runner != runner) kept.push_back(std::move(t));
    queue_ = std::move(kept);
  }
  size_t Pending(uint64_t runner) const {
    size_t n = 0;
    for (auto& t : queue_) n += t.runner == runner;
    return n;
  }
  // Runs every task due up to now + ms, advancing the clock task by task.
  void RunFor(int64_t ms) {
    // The end is fixed on entry, and the queue is searched afresh after each task, so tasks posted
    // by a running task also run here if due by then. From 1000000 with tasks due at 1000100 and
    // 1000250, RunFor(200) runs the first at 1000100, keeps the second and leaves the clock at
    // 1000200.
    const int64_t end = now_ + ms;
    while (true) {
      size_t best = queue_.size();
      for (size_t i = 0; i < queue_.size(); ++i) {
        if (queue_[i].due > end) continue;
        if (best == queue_.size() || queue_[i].due < queue_[best].due ||
            (queue_[i].due == queue_[best].due && queue_[i].seq < queue_[best].seq))
          best = i;
      }
      if (best == queue_.size()) break;
      // The task leaves the queue before it runs, because its function may post or clear and so
      // change queue_ under an index or reference.
      Task task = std::move(queue_[best]);
      queue_.erase(queue_.begin() + static_cast<long>(best));
      if (task.due > now_) now_ = task.due;
      task.fn();
    }
    // Time passes even when nothing was due, so successive calls add up to the full interval.
    now_ = end;
  }
  // Runs what is due now, including zero-delay tasks posted meanwhile; delayed tasks stay queued.
  // A task that keeps reposting itself without delay would keep this from returning.
  void RunUntilIdle() { RunFor(0); }
  size_t size() const { return queue_.size(); }
  void set_wall_base(int64_t ms) { wall_base_ = ms; }

 private:
  int64_t now_ = 1000000;
  int64_t wall_base_ = 1700000000000;
  uint64_t next_seq_ = 0;
  uint64_t next_runner_ = 1;
  std::vector<Task> queue_;
};

class ManualRunner : public SignalTaskRunner {
 public:
  ManualRunner(std::shared_ptr<ManualRuntime> runtime, uint64_t id) : runtime_(std::move(runtime)), id_(id) {}
  // Tasks still queued for a destroyed runner never run, so an object that owns its runner takes
  // its pending timers with it.
  ~ManualRunner() override { runtime_->Clear(id_); }
  // Always true, so code that asks before posting takes its direct path: ClientTransaction, for
  // one, hands over an acknowledgement inside FakePool::Ack.
  bool IsCurrent() const override { return true; }
  void Post(const rtc::Location&, std::function<void()> task, int delay_ms) override {
    runtime_->Post(id_, std::move(task), delay_ms);
  }
  void Clear() override { runtime_->Clear(id_); }
  // Runs inline without touching the queue or the clock, so tasks posted earlier do not run first.
  void Invoke(const rtc::Location&, const std::function<void()>& task) override { task(); }
  size_t Pending() const override { return runtime_->Pending(id_); }

 private:
  std::shared_ptr<ManualRuntime> runtime_;
  const uint64_t id_;
};

// Needs the runtime to be owned by a shared_ptr, since shared_from_this throws otherwise. Each
// runner keeps the runtime alive and gets an id of its own, starting at 1.
inline std::unique_ptr<SignalTaskRunner> ManualRuntime::CreateRunner(const std::string&) {
  return std::make_unique<ManualRunner>(shared_from_this(), next_runner_++);
}

// Scripted pool: records every send with its virtual time; acknowledgements
// are given by the test through Ack().
class FakePool : public SignalPoolPort {
 public:
  struct Sent {
    SignalMessage message;
    SignalAckCallback on_ack;
    std::string transport_id;
    int64_t at_ms;
  };

  explicit FakePool(std::shared_ptr<ManualRuntime> runtime) : runtime_(std::move(runtime)) {}

  // The send is recorded even when send_result is not 0, so a test can examine a failed send and
  // can still acknowledge it.
  int Send(const SignalMessage& message, SignalAckCallback on_ack, const std::string& transport_id) override {
    sent.push_back(Sent{message, std::move(on_ack), transport_id, runtime_->NowMs()});
    last_send_ms = runtime_->NowMs();
    return send_result;
  }
  void ClearCachedMessageForTransaction(const std::string& transport_id, const std::string& tid) override {
    cleared.push_back(transport_id + "/" + tid);
  }
  int Connect(const std::vector<std::string>& urls) override {
    connected_urls = urls;
    ++connect_calls;
    return 0;
  }
  int Migrate(const std::vector<std::string>& urls) override {
    migrated_urls = urls;
    ++migrate_calls;
    return 0;
  }
  void NotifyMigrateComplete(bool success, const std::string& transport_id) override {
    migrate_complete.emplace_back(success, transport_id);
  }
  int Disconnect(const std::string& transport_id) override {
    disconnected.push_back(transport_id);
    return 0;
  }
  bool HasOtherAvailableTransport(const std::string&) override { return has_other_available; }
  // Only the presence of the key counts; the bool stored with it is not read.
  bool IsOldTransport(const std::string& transport_id) override { return old_transports.count(transport_id) > 0; }
  void NotifyTransportReady(const std::string& transport_id) override { ready.push_back(transport_id); }
  void SetTransportOption(const std::string& option) override { transport_option = option; }
  void AddListener(std::weak_ptr<PoolListener> listener) override { listeners.push_back(std::move(listener)); }
  // A second registration for an event replaces the handler, while registered keeps both entries.
  void RegistReceivedEvent(const std::string& event, SignalEventHandler handler) override {
    handlers[event] = std::move(handler);
    registered.push_back(event);
  }
  void DisableEventCallback() override { events_disabled = true; }
  int64_t LastSendTime() override { return last_send_ms; }
  int64_t LastReceivedTime() override { return last_recv_ms; }
  // Stays 0 until something has been received, whatever the keepalive time: received 0 and
  // keepalive 800 give 0, received 500 and keepalive 800 give 800.
  int64_t LastAliveTime() override { return last_recv_ms > 0 ? std::max(last_recv_ms, last_keepalive_ms) : 0; }

  // Test side.
  // `local`: the answer a pool makes for a request it could not deliver.
  void Ack(size_t index, std::vector<sio::message::ptr> args, bool local = false) {
    // An index out of range throws. The answer carries the tid and event of the request as sent,
    // and the callback stays stored, so acknowledging one index twice imitates a duplicate. Unlike
    // Push, this leaves last_recv_ms alone.
    const Sent& s = sent.at(index);
    SignalMessage ack{s.message.tid, s.message.event, std::move(args)};
    ack.local = local;
    if (s.on_ack) s.on_ack(ack);
  }
  // Delivers a server event to the registered handler; false when none.
  bool Push(const std::string& event, std::vector<sio::message::ptr> args, const std::string& tid = "") {
    if (events_disabled) return false;
    auto it = handlers.find(event);
    if (it == handlers.end()) return false;
    // The receive time moves only when a handler exists, and before it runs, so the handler
    // already sees the new LastReceivedTime.
    last_recv_ms = runtime_->NowMs();
    it->second(SignalMessage{tid, event, std::move(args)});
    return true;
  }
  void AddTransport(const std::string& id, const std::string& uri = "http://127.0.0.1:1") {
    // Listeners are held weakly; those already destroyed are skipped.
    for (auto& w : listeners)
      if (auto l = w.lock()) l->OnTransportAdded(id, uri);
  }
  size_t CountEvent(const std::string& event) const {
    size_t n = 0;
    for (auto& s : sent) n += s.message.event == event;
    return n;
  }
  // Points into sent, so a later Send may invalidate the result.
  const Sent* Last(const std::string& event) const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->message.event == event) return &*it;
    return nullptr;
  }
  size_t IndexOfLast(const std::string& event) const {
    // Testing before the decrement lets the unsigned index reach 0 without wrapping. With no match
    // the result is the largest size_t, which makes Ack throw.
    for (size_t i = sent.size(); i-- > 0;)
      if (sent[i].message.event == event) return i;
    return static_cast<size_t>(-1);
  }

  std::vector<Sent> sent;
  std::vector<std::string> cleared;
  std::vector<std::string> connected_urls, migrated_urls, disconnected, ready, registered;
  std::vector<std::pair<bool, std::string>> migrate_complete;
  std::vector<std::weak_ptr<PoolListener>> listeners;
  std::map<std::string, SignalEventHandler> handlers;
  std::map<std::string, bool> old_transports;
  std::string transport_option;
  int connect_calls = 0, migrate_calls = 0, send_result = 0;
  bool has_other_available = false, events_disabled = false;
  int64_t last_send_ms = 0, last_recv_ms = 0;
  // The last answer to a connection's keepalive.
  int64_t last_keepalive_ms = 0;

 private:
  std::shared_ptr<ManualRuntime> runtime_;
};

inline sio::message::ptr Str(const std::string& s) {
  return sio::string_message::create(s);
}
inline sio::message::ptr Int(int64_t v) {
  return sio::int_message::create(v);
}
inline sio::message::ptr Obj(std::initializer_list<std::pair<const std::string, sio::message::ptr>> members) {
  auto o = sio::object_message::create();
  // A key given twice keeps its last value.
  for (auto& [k, v] : members) o->get_map()[k] = v;
  return o;
}

}  // namespace zuv::signal::test

#include "rtc_base/third_party/base64/base64.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::signal::test {

inline std::string B64(const std::string& text) {
  std::string out;
  rtc::Base64::EncodeFromArray(text.data(), text.size(), &out);
  return out;
}

// Records the outcome of one request.
struct Outcome {
  int successes = 0;
  int failures = 0;
  int32_t code = 0;
  std::string text;
  sio::message::ptr payload;

  // The callbacks of this struct capture its address, so it must outlive the request and must not
  // be moved or copied while one is pending.
  SuccessCallback Ok() {
    return [this]() { ++successes; };
  }
  MessageCallback OkMessage() {
    return [this](sio::message::ptr m) {
      ++successes;
      payload = m;
    };
  }
  FailureCallback Fail() {
    // The exception is dereferenced unchecked, so failures must be reported with a non-null one.
    return [this](ExceptionPtr e) {
      ++failures;
      code = ExceptionCode(*e);
      text = e->Message();
    };
  }
  // A request that keeps to one outcome leaves this at 1; 2 shows a double report and 0 a request
  // still waiting.
  int total() const { return successes + failures; }
};

// The "data" of the envelope object of a sent request's first argument.
inline sio::message::ptr SentData(const SignalMessage& m) {
  // A request sent without arguments has no envelope and gives nullptr.
  if (m.args.empty()) return nullptr;
  return zuv::conference::SioMember(m.args[0], "data");
}

}  // namespace zuv::signal::test
