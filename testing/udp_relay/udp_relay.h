// Test support: a loopback UDP relay between clients and one server that
// injects loss, delay, jitter, reordering, duplication, black holes, mutated
// datagrams (a hostile network) and a rate cap with a drop-tail queue, per
// direction and changeable while traffic flows. Each client address gets its own
// upstream socket, so the server sees one address per client.
//
//   auto relay = UdpRelay::Start(false, server_port);   // clients use relay->port()
//   relay->Set(UdpRelay::kToServer, {.loss = 0.05, .delay_ms = 25});
//   relay->Set(UdpRelay::kBoth, {.mutate = 0.01});     // 1% flipped, cut, doubled or late
//   relay->Set(UdpRelay::kToServer, {.rate_bps = 2000000, .queue_ms = 100});
//   relay->Set(UdpRelay::kToServer, {.jitter_mean_ms = 20, .jitter_ms = 10});
//   relay->SetFilter([](UdpRelay::Direction d, uint64_t index, const uint8_t*, size_t) {
//     return d == UdpRelay::kToServer && index == 0 ? UdpRelay::kDrop : UdpRelay::kPass;
//   });
//   relay->SetFlowFilter([](UdpRelay::Direction, uint16_t client_port, const uint8_t*, size_t) {
//     return client_port == lossy_port ? UdpRelay::kDrop : UdpRelay::kPass;  // one client's flow
//   });
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace vela::testing {

class UdpRelay {
 public:
  enum Direction : int { kToServer = 1, kToClient = 2, kBoth = 3 };
  enum Verdict : int { kPass = 0, kDrop = 1, kDuplicate = 2 };
  // What a mutated datagram suffers (Impairment::mutations is a mask of them).
  enum Mutation : int {
    kFlipBits = 1,        // 1 to 8 bits inverted at random places
    kTruncate = 2,        // cut to a random shorter length (possibly empty)
    kDuplicateOnce = 4,   // sent twice
    kReorderOnce = 8,     // held back by reorder_ms
    kAllMutations = 15,
  };

  struct Impairment {
    double loss = 0;        // probability a datagram is dropped (the long-run share with mean_burst)
    int delay_ms = 0;       // added to every datagram
    double reorder = 0;     // probability a datagram is held back by reorder_ms more
    int reorder_ms = 10;
    double duplicate = 0;   // probability a datagram is sent twice
    bool black_hole = false;  // nothing passes
    // Probability a datagram that passed is mutated, by one of `mutations`
    // chosen evenly.
    double mutate = 0;
    int mutations = kAllMutations;
    // Gilbert-Elliott loss when above 0: the direction's chain stays in its
    // bad state this many datagrams on average, entering it so that the
    // long-run loss is `loss`; there a datagram is lost with bad_loss, in
    // the good state never. Seeded with the relay.
    double mean_burst = 0;
    double bad_loss = 1.0;
    // A bottleneck ahead of the delay: datagrams leave at rate_bps (0: no
    // cap) in the order they reached the relay, through a drop-tail queue
    // that holds at most queue_bytes (0: no limit) and lets none wait longer
    // than queue_ms (0: no limit) for the link. What it holds stays queued
    // across Set; a new rate applies to the datagrams that follow.
    int64_t rate_bps = 0;
    int64_t queue_bytes = 0;
    int queue_ms = 0;
    // Jitter when jitter_ms is above 0: each datagram is held an extra delay
    // drawn from a normal distribution of mean jitter_mean_ms and standard
    // deviation jitter_ms, clamped at 0, after the rate cap and with the
    // fixed delay; datagrams leave in the order of their new times. Seeded
    // with the relay.
    double jitter_mean_ms = 0;
    double jitter_ms = 0;
  };
  struct Stats {
    uint64_t received = 0;   // datagrams that reached the relay
    uint64_t forwarded = 0;  // sent on (a duplicate counts twice)
    uint64_t dropped = 0;    // lost, black-holed or dropped by the filter
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t mutated = 0;    // of which: flipped + truncated + (mutation) duplicates and reorders
    uint64_t flipped = 0;
    uint64_t truncated = 0;
    // Datagram payload bytes, counted as they reach the relay.
    uint64_t received_bytes = 0;
    uint64_t forwarded_bytes = 0;  // a duplicate counts twice
    uint64_t queue_dropped = 0;    // of `dropped`: the rate cap's queue was full
  };
  // Decides a datagram's fate before the impairments apply; index counts the
  // datagrams of that direction from 0.
  using Filter = std::function<Verdict(Direction, uint64_t index, const uint8_t*, size_t)>;
  // As Filter, with the port of the client whose flow the datagram is of
  // (from it or to it); asked after Filter, for the datagrams Filter passes
  // (a duplicate of either is sent twice).
  using FlowFilter = std::function<Verdict(Direction, uint16_t client_port, const uint8_t*, size_t)>;
  // A datagram the relay sent on: when it reached the relay's socket (the
  // kernel's receive time, which on loopback is when its sender sent it,
  // however late the relay thread read it), when the relay sent it, and
  // when its impairments had it leave (the rate cap's link, the delays):
  // sent_ns is that or later, by however late the relay thread woke; on
  // std::chrono::steady_clock's nanoseconds.
  struct Forwarded {
    Direction direction;
    const uint8_t* data;
    size_t size;
    uint64_t arrived_ns;
    uint64_t sent_ns;
    uint64_t due_ns;
  };
  // Called on the relay thread for every datagram it sends, just before it
  // sends it (so before its receiver can have it), with the relay's lock
  // held: it must not call the relay.
  using ForwardObserver = std::function<void(const Forwarded&)>;
  // Called on the relay thread for every datagram that reached the relay,
  // before any impairment or the filter (so also for those dropped), with
  // the kernel's receive time and the relay's lock held: it must not call
  // the relay.
  using ArrivalObserver = std::function<void(Direction, const uint8_t* data, size_t size, uint64_t arrived_ns)>;

  // Listens on 127.0.0.1 (or ::1), on listen_port (0: an ephemeral one), and
  // relays to the same address at target_port. Null on failure (the port
  // taken, say).
  static std::unique_ptr<UdpRelay> Start(bool ipv6, uint16_t target_port, uint32_t seed = 1,
                                         uint16_t listen_port = 0);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  uint16_t port() const { return port_; }
  void Set(Direction direction, const Impairment& impairment);
  void SetBlackHole(bool on);  // both directions
  void SetFilter(Filter filter);
  void SetFlowFilter(FlowFilter filter);
  void SetForwardObserver(ForwardObserver observer);
  void SetArrivalObserver(ArrivalObserver observer);
  Stats stats(Direction direction) const;
  // Client addresses seen so far.
  size_t flows() const;

 private:
  struct Flow {
    int fd = -1;
    std::string client;  // sockaddr bytes
  };
  struct Pending {
    uint64_t due_ns;
    uint64_t seq;
    Direction direction;
    int fd;               // socket to send on
    std::string to;       // sockaddr bytes (empty: connected socket)
    std::string data;
    uint64_t arrived_ns;
    bool operator>(const Pending& o) const {
      return due_ns != o.due_ns ? due_ns > o.due_ns : seq > o.seq;
    }
  };

  UdpRelay() = default;
  void Run();
  void Wake();
  // `client`: the sockaddr bytes of the client of the datagram's flow.
  void OnDatagram(Direction direction, int out_fd, const std::string& to, const std::string& client, std::string data,
                  uint64_t arrived_ns);
  Flow* FlowFor(const std::string& client);
  double Random();
  // A standard normal deviate from Random().
  double Normal();
  // Whether a datagram of this direction is lost by `imp`'s loss model.
  bool Lost(const Impairment& imp, int direction_index);
  // Applies one mutation of `imp` to `data`; may set *copies or add to *delay_ns.
  void Mutate(const Impairment& imp, Stats& st, std::string& data, int* copies, uint64_t* delay_ns);

  bool ipv6_ = false;
  uint16_t target_port_ = 0;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;  // guards what follows
  Impairment to_server_, to_client_;
  Filter filter_;
  FlowFilter flow_filter_;
  ForwardObserver observer_;
  ArrivalObserver arrival_observer_;
  Stats stats_[2];
  uint64_t index_[2] = {0, 0};
  uint64_t link_free_ns_[2] = {0, 0};  // when each direction's capped link is free
  std::vector<Flow> flows_;
  uint64_t rng_ = 1;
  bool bad_state_[2] = {false, false};  // Gilbert-Elliott, per direction

  // Relay thread only.
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> pending_;
  uint64_t seq_ = 0;
};

}  // namespace vela::testing
