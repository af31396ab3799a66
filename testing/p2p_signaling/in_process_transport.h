// An in-process signalling network for one-to-one call tests: a router and
// one transport per device. A message to an empty to.did reaches every
// device of to.uid (and domain) except those in the route's
// exclude_device_ids; a message whose route ttl has passed by the time it
// would be delivered is dropped (a device that attaches later gets messages
// still within their ttl). Knobs drop, duplicate, delay, reorder or
// black-hole traffic. Deliveries run on the router's own thread (the "any
// thread" of a transport); delays are on the SDK clock, so a FastClock makes
// them short too.
//
// Threads: every method may be called on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/p2p/signaling/dialog_manager_interface.h"

namespace zuv::p2p::testing {

class SignalingRouter;

// One device's transport; made by SignalingRouter::Attach.
class InProcessTransport : public P2pSignalingTransport {
 public:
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
  bool drop = false;
  int copies = 1;          // > 1 duplicates
  int64_t delay_ms = 0;    // on the SDK clock
};

class SignalingRouter : public std::enable_shared_from_this<SignalingRouter> {
 public:
  static std::shared_ptr<SignalingRouter> Create();
  ~SignalingRouter();

  // A transport for `device` (uid, domain and did set).
  std::shared_ptr<InProcessTransport> Attach(const SignalingUser& device);
  void Detach(const std::string& uid, const std::string& did);

  // Knobs (0 / false: off).
  void DropNth(uint64_t n);                      // the n-th message sent (1-based) vanishes
  void SetDropRate(double rate, uint32_t seed);  // seeded random loss, both ways
  void SetDuplicateRate(double rate, uint32_t seed);
  void SetDelayMs(int64_t min_ms, int64_t max_ms, uint32_t seed);  // uniform; reorders when min < max
  void SetBlackHole(bool on);                    // everything vanishes
  // Decides per message when set (overrides the knobs above).
  void SetPolicy(std::function<RouteDecision(const SignalingMessage&, uint64_t index)> policy);

  // Every message handed to the router, in order, with its sender's did.
  struct Record {
    uint64_t index = 0;
    std::string sender_did;
    SignalingMessage message;
    int64_t sent_at_ms = 0;  // SDK clock
    std::vector<std::string> delivered_to;  // dids
  };
  std::vector<Record> records() const;
  // Blocks until no delivery is pending or `timeout_ms` (real) passed.
  bool WaitIdle(int timeout_ms = 5000) const;

 private:
  SignalingRouter();
  friend class InProcessTransport;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuv::p2p::testing
