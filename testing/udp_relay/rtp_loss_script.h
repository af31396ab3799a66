// Test support: a loss script for one RTP stream, applied by a UdpRelay
// filter. Which of the stream's packets are lost is decided per packet of
// that stream, by its index (its sequence number counted from the first
// packet after Start), so relays given one script lose the same packets of
// their streams whatever other datagrams share the direction and however
// the calls' timings differ. The relay's own loss is per datagram: other
// streams (video, RTCP) take part in its bursts. The stream's other RTP
// datagrams (other SSRCs) may be lost by a second sequence, moved by each of
// them in the order they reach the relay: the call's other media see the
// path's loss too, which the sender's estimate reports.
//
//   auto script = std::make_shared<RtpLossScript>(
//       RtpLossScript::GilbertElliott(6000, 0.08, 3, 44111));
//   relay->SetFilter([script](auto d, uint64_t i, const uint8_t* p, size_t n) {
//     return (*script)(d, i, p, n);
//   });
//   script->SetSsrc(ssrc);
//   script->Start();
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "testing/udp_relay/udp_relay.h"

namespace vela::testing {

class RtpLossScript {
 public:
  // `packets` verdicts of a Gilbert-Elliott chain: it stays bad `mean_burst`
  // packets on average and enters the bad state so that `loss` of the
  // packets are lost; every packet of the bad state is lost. Seeded; one
  // seed gives one sequence.
  static std::vector<bool> GilbertElliott(size_t packets, double loss, double mean_burst, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    const double leave = 1 / mean_burst;
    const double enter = loss * leave / (1 - loss);
    std::vector<bool> lost(packets);
    bool bad = false;
    for (size_t i = 0; i < packets; ++i) {
      bad = bad ? uniform(rng) >= leave : uniform(rng) < enter;
      lost[i] = bad;
    }
    return lost;
  }

  // Packets past the end of `lost` pass.
  explicit RtpLossScript(std::vector<bool> lost, UdpRelay::Direction direction = UdpRelay::kToServer)
      : lost_(std::move(lost)), direction_(direction) {}

  // The stream the script applies to.
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  // The verdicts for the direction's other RTP datagrams after Start, in
  // their order (past its end, and without one, they pass). Before Start.
  void SetOthers(std::vector<bool> lost) {
    std::lock_guard<std::mutex> lock(mutex_);
    others_lost_ = std::move(lost);
  }
  // From the stream's next packet on, which becomes index 0.
  void Start() { started_ = true; }
  // Every packet of the stream passes again (the script's place is kept).
  void Stop() { stopped_ = true; }

  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (d != direction_ || n < 12 || (p[0] >> 6) != 2 || (p[1] >= 200 && p[1] <= 207)) return UdpRelay::kPass;
    const uint32_t ssrc = uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11];
    if (!started_) return UdpRelay::kPass;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ssrc != ssrc_.load()) {
      const size_t other = others_++;
      if (stopped_ || other >= others_lost_.size() || !others_lost_[other]) return UdpRelay::kPass;
      ++others_dropped_;
      return UdpRelay::kDrop;
    }
    const uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    if (first_seq_ < 0) first_seq_ = seq;
    const size_t index = static_cast<uint16_t>(seq - first_seq_);
    ++packets_;
    bytes_ += n;
    if (stopped_ || index >= lost_.size() || !lost_[index]) return UdpRelay::kPass;
    ++dropped_;
    return UdpRelay::kDrop;
  }

  // Since Start: the stream's packets and their datagram bytes that reached
  // the relay, and those the script dropped; the other RTP datagrams, and
  // those dropped.
  struct Counts {
    uint64_t packets = 0;
    uint64_t bytes = 0;
    uint64_t dropped = 0;
    uint64_t others = 0;
    uint64_t others_dropped = 0;
  };
  Counts counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {packets_, bytes_, dropped_, others_, others_dropped_};
  }
  const std::vector<bool>& lost() const { return lost_; }

 private:
  const std::vector<bool> lost_;
  const UdpRelay::Direction direction_;
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::vector<bool> others_lost_;
  int first_seq_ = -1;
  uint64_t packets_ = 0, bytes_ = 0, dropped_ = 0, others_ = 0, others_dropped_ = 0;
};

}  // namespace vela::testing
