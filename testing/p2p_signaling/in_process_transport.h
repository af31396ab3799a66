// An in-process signalling network for one-to-one call tests: a router and
// one transport per device. A request goes to its "to", a response back to
// its "from" (the request's sender, which a response keeps; its "to" is the
// answering side). An empty did there reaches every device of the uid and
// domain but the sender; a did reaches that device only; a device in the
// route's exclude_device_ids is never reached. The router reads the route's
// JSON text itself, so a route the SDK wrote wrongly is not honoured.
//
// ttl: a message stays deliverable until its route ttl has passed on the
// SDK clock since it was sent (8000 ms without a readable ttl). A device
// that attaches later, or attaches again, gets the messages addressed to it
// that are still within their ttl and that it did not get yet; a delay knob
// longer than the ttl drops the message. Deliveries run on the router's own
// thread (the "any thread" of a transport), in the order the router took
// the messages unless a delay knob reorders them; delays are on the SDK
// clock (SdkThread::NowMs), so a FastClock makes them short too.
//
// Knobs decide per message: drop the n-th, seeded random loss, duplicates,
// a seeded uniform delay (reorders when its range is not one value), a
// black hole, a refusal (the sender's failure callback runs), or a policy
// function in their place. Random decisions hash the seed with the message
// and the number of times the router saw the same message before, so they
// do not depend on how the threads of a run interleave.
//
// Threads: every method may be called on any thread. Receivers and the send
// callbacks run on the router's thread, without its lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/p2p/signaling/dialog_manager_interface.h"

namespace zuv::p2p::testing {

class SignalingRouter;

// One device's transport; made by SignalingRouter::Attach.
class InProcessTransport : public P2pSignalingTransport {
 public:
  // Codes of the failure callback.
  static constexpr int32_t kNotAttached = 404;  // detached (or replaced) transport
  static constexpr int32_t kRefused = 503;      // RouteDecision::refuse

  ~InProcessTransport() override;
  void SetReceiver(std::weak_ptr<P2pSignalingReceiver> receiver) override;
  void Send(const SignalingMessage& message,
            std::function<void()> on_success,
            std::function<void(int32_t, const std::string&)> on_failure) override;
  const SignalingUser& device() const { return device_; }
  // Messages this transport was asked to send, in order.
  std::vector<SignalingMessage> sent() const;

 private:
  friend class SignalingRouter;
  InProcessTransport(std::shared_ptr<SignalingRouter> router, SignalingUser device);
  struct State;
  std::shared_ptr<SignalingRouter> router_;
  SignalingUser device_;
  std::shared_ptr<State> state_;
};

// What the router does to one message handed to it.
struct RouteDecision {
  bool drop = false;     // vanishes; the sender is told success
  bool refuse = false;   // nothing delivered; the sender's failure callback runs
  int copies = 1;        // > 1 duplicates (each copy has its own delay)
  int64_t delay_ms = 0;  // on the SDK clock
};

class SignalingRouter : public std::enable_shared_from_this<SignalingRouter> {
 public:
  static std::shared_ptr<SignalingRouter> Create();
  ~SignalingRouter();

  // A transport for `device` (uid, domain and did set); it replaces a
  // transport attached earlier for the same uid, domain and did. Messages
  // still within their ttl reach it once its receiver is set.
  std::shared_ptr<InProcessTransport> Attach(const SignalingUser& device);
  // The device no longer receives (its messages wait within their ttl);
  // sends from its transport fail with kNotAttached.
  void Detach(const std::string& uid, const std::string& did);

  // Knobs (0 / false: off). Rates are probabilities per message.
  void DropNth(uint64_t n);                      // the n-th message sent (1-based) vanishes
  void SetDropRate(double rate, uint32_t seed);  // seeded random loss, both ways
  void SetDuplicateRate(double rate, uint32_t seed);
  void SetDelayMs(int64_t min_ms, int64_t max_ms, uint32_t seed);  // uniform; reorders when min < max
  void SetBlackHole(bool on);                    // everything vanishes
  void SetRefuseAll(bool on);                    // every send fails with kRefused
  // Decides per message when set (in place of the knobs above; null
  // removes it). Called on the sender's thread with the message's index.
  void SetPolicy(std::function<RouteDecision(const SignalingMessage&, uint64_t index)> policy);

  // Every message handed to the router, in order, with its sender's did.
  struct Record {
    uint64_t index = 0;  // 1-based
    std::string sender_did;
    SignalingMessage message;
    int64_t sent_at_ms = 0;  // SDK clock
    RouteDecision decision;
    std::vector<std::string> delivered_to;  // dids, one entry per delivered copy
  };
  std::vector<Record> records() const;
  // The records `match` takes, copied; `match` runs under the router's lock
  // (it must not call the router). A wait that polls the history reads it
  // this way: copying the whole history on every poll holds the lock long
  // enough, once there are thousands of records, to stall the deliveries
  // and the senders it waits for.
  std::vector<Record> records(const std::function<bool(const Record&)>& match) const;
  // Blocks until no delivery is due (none waits for a device that is not
  // attached) or `timeout_ms` (real) passed; true when idle.
  bool WaitIdle(int timeout_ms = 5000) const;
  // For a clock that moves only when the router is done: true when nothing
  // is due by `now_ms` and no delivery runs; then `next_due_ms` is the
  // earliest later delivery (unset when none waits).
  bool IdleAt(int64_t now_ms, std::optional<int64_t>* next_due_ms) const;
  // Entries queued and taken so far: a caller sees whether work came and went.
  uint64_t activity() const;

 private:
  SignalingRouter();
  friend class InProcessTransport;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zuv::p2p::testing
