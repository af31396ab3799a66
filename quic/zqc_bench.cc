// Benchmarks: packet protection throughput and goodput of each congestion
// controller over an in-process link simulator (bandwidth, delay, loss) on
// a simulated clock.
#include <benchmark/benchmark.h>

#include <cstring>
#include <queue>
#include <random>
#include <vector>

#include "quic/tls/boringssl_loader.h"
#include "quic/zqc_crypto.h"
#include "quic/zqc_send_ctl.h"

namespace {

// Must run before the first zqc_crypto_create, which needs the shim found. Without
// VELA_QUIC_TLS_SHIM_PATH it does nothing, and the loader's own search applies.
void EnsureShim() {
#ifdef VELA_QUIC_TLS_SHIM_PATH
  zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
}

// ---------------------------------------------------------------------------
void BM_SealOpen(benchmark::State& state) {
  EnsureShim();
  uint32_t cipher = uint32_t(state.range(0));
  // One context seals and the other opens, so every iteration measures a full round trip. Both
  // derive keys from the same bytes below, one as WRITE and one as READ, which is what lets rx
  // open what tx sealed.
  zqc_crypto_t* tx = zqc_crypto_create(cipher, nullptr);
  zqc_crypto_t* rx = zqc_crypto_create(cipher, nullptr);
  if (!tx || !rx) {
    state.SkipWithError("crypto unavailable");
    return;
  }
  uint8_t secret[48];
  memset(secret, 7, sizeof(secret));
  zqc_crypto_derive_keys(tx, secret, 32, ZQC_KEY_TYPE_WRITE);
  zqc_crypto_derive_keys(rx, secret, 32, ZQC_KEY_TYPE_READ);
  // The packet number field starts at offset 9, so it takes the last 4 of the 13 bytes. It stays
  // zero here; the real number goes to the cipher calls as pn.
  uint8_t header[13] = {0x40};
  // The 100 spare bytes in ct leave room for the authentication tag behind the 1200-byte payload.
  std::vector<uint8_t> payload(1200, 0x5a), ct(1300), pt(1300);
  uint64_t pn = 0;
  for (auto _ : state) {
    size_t n, m;
    zqc_crypto_encrypt_payload(tx, pn, 0, 0, header, sizeof(header), payload.data(),
                               payload.size(), ct.data(), ct.size(), &n);
    // Header protection takes its sample from the ciphertext, so the payload must be sealed first.
    // It changes the header in place, and the next call has to undo that before the payload is
    // opened, because the header is authenticated along with it.
    zqc_crypto_encrypt_header(tx, true, header, header + 9, ct.data() + n);
    zqc_crypto_decrypt_header(rx, true, header, header + 9, ct.data() + n);
    if (zqc_crypto_decrypt_payload(rx, pn, 0, 0, header, sizeof(header), ct.data(), n, pt.data(),
                                   pt.size(), &m) != 0)
      state.SkipWithError("open failed");
    // The nonce depends on the packet number, so a new one is used for each packet.
    ++pn;
  }
  // Only payload bytes count; header and tag are left out of the throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * 1200);
  zqc_crypto_destroy(tx);
  zqc_crypto_destroy(rx);
}
BENCHMARK(BM_SealOpen)
    ->Arg(ZQC_CIPHER_AES_128_GCM_SHA256)
    ->Arg(ZQC_CIPHER_AES_256_GCM_SHA384)
    ->Arg(ZQC_CIPHER_CHACHA20_POLY1305_SHA256);

// ---------------------------------------------------------------------------
// Link simulator: one sender path with send control over a bottleneck of
// `bw` bytes/s, one-way delay `delay` µs, random loss and a drop-tail buffer
// of one bandwidth-delay product; the receiver acknowledges every packet.
struct LinkSim {
  uint64_t bw, delay;
  double loss;
  // Starts at 1 because zero means "unset" in several time fields; zqc_sampler_update, for one,
  // takes a zero delivered_time as a packet already counted.
  uint64_t now = 1;
  // When the bottleneck finishes the last packet it accepted; a value at or before now means the
  // link is idle.
  uint64_t link_free = 0;
  // The fixed seed gives each new simulator the same sequence of loss draws.
  std::mt19937_64 rng{42};
  struct Ev {
    uint64_t t;
    uint64_t pn;
    bool operator>(const Ev& o) const { return t > o.t; }
  };
  // std::greater turns the queue into a min-heap, so top() is the earliest acknowledgement.
  std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> acks;
  uint64_t flags = ZQC_CONN_FLAG_HSK_CONFIRMED;
  zqc_send_ctl_conn_t conn;
  zqc_send_queue_t* q;
  zqc_pn_ctl_t* pn;
  zqc_send_ctl_t* ctl;
  uint64_t delivered = 0;

  LinkSim(const zqc_cc_ops_t* cc, uint64_t bw_, uint64_t delay_, double loss_)
      : bw(bw_), delay(delay_), loss(loss_) {
    // conn points into this object and ctl is given its address, so a LinkSim must not be copied
    // or moved.
    conn.flags = &flags;
    conn.packet_size = 1200;
    q = zqc_send_queue_create(1200, 100000, nullptr);
    pn = zqc_pn_ctl_create();
    ctl = zqc_send_ctl_create(&conn, 0, cc, zqc_cc_settings_t{}, nullptr, now);
  }
  ~LinkSim() {
    zqc_send_ctl_destroy(ctl);
    zqc_pn_ctl_destroy(pn);
    zqc_send_queue_destroy(q);
  }

  // The packet is reported as sent before its fate is drawn, so the sender learns of a drop only
  // through its own loss detection.
  void SendOne(zqc_packet_out_t* po) {
    zqc_send_ctl_on_packet_sent(ctl, pn, q, po, now);
    uint64_t start = link_free > now ? link_free : now;
    uint64_t queue_delay = start - now;
    // Waiting longer than one round trip counts as a full buffer. At 1250000 bytes/s and a delay
    // of 25000 µs that is 50 ms, or 62500 bytes of queue.
    bool dropped = std::uniform_real_distribution<double>(0, 1)(rng) < loss ||
                   queue_delay > 2 * delay;  // drop-tail buffer
    if (dropped) return;
    // Serialisation time: 1200 bytes at 1250000 bytes/s hold the link for 960 µs. A dropped packet
    // never gets here and uses no link time.
    link_free = start + po->used_size * 1000000 / bw;
    acks.push(Ev{link_free + 2 * delay, po->pkt_num});
  }

  // Next packet to send: a lost copy first, else fresh data.
  zqc_packet_out_t* Next() {
    // A lost packet keeps its frames and size and moves back to the send list; both paths then
    // take a fresh packet number, since QUIC never reuses one.
    zqc_packet_out_t* po;
    if (!zqc_list_empty(&q->lost)) {
      po = zqc_packet_of(q->lost.next);
      zqc_send_queue_remove_send(po);
      zqc_list_add_tail(&po->list, &q->send);
    } else {
      po = zqc_packet_out_get_and_insert_send(q, ZQC_PTYPE_SHORT_HEADER);
      if (!po) return nullptr;
      po->frame_types = ZQC_FRAME_TYPE_STREAM;
      po->used_size = 1200;
    }
    po->pkt_num = pn->next_pkt_num[ZQC_PNS_APP_DATA]++;
    po->origin = nullptr;
    return po;
  }

  void Run(uint64_t duration) {
    uint64_t end = now + duration;
    while (now < end) {
      // Send while the window and the pacer allow.
      for (;;) {
        zqc_packet_out_t probe{};
        probe.frame_types = ZQC_FRAME_TYPE_STREAM;
        probe.used_size = 1200;
        if (!zqc_send_packet_cwnd_allows(ctl, &probe, 0)) break;
        if (!zqc_send_packet_pacer_allows(ctl, &probe, 0, now)) break;
        zqc_packet_out_t* po = Next();
        if (!po) break;
        SendOne(po);
      }
      // Advance to the next event.
      uint64_t next = end;
      if (!acks.empty()) next = std::min(next, acks.top().t);
      if (zqc_timer_is_set(&ctl->timers, ZQC_TIMER_LOSS_DETECTION))
        next = std::min(next, ctl->timers.timer[ZQC_TIMER_LOSS_DETECTION].expire_time);
      if (ctl->pacer.timer_set) next = std::min(next, ctl->pacer.timer_expire);
      // Time moves at least 1 µs, so a timer that already expired cannot stall the loop.
      now = std::max(now + 1, next);
      if (ctl->pacer.timer_set && ctl->pacer.timer_expire <= now) {
        zqc_pacing_on_timer(&ctl->pacer, now);
        zqc_timer_unset(&ctl->timers, ZQC_TIMER_PACING);
      }
      while (!acks.empty() && acks.top().t <= now) {
        zqc_ack_info_t info{};
        info.pns = ZQC_PNS_APP_DATA;
        info.n_ranges = 1;
        info.ranges[0] = {acks.top().pn, acks.top().pn};
        acks.pop();
        // Goodput is the growth of the sampler's own counter, so a packet it does not count again
        // adds nothing.
        uint64_t before = ctl->sampler_ctl.delivered;
        zqc_send_ctl_on_ack_received(ctl, pn, q, &info, now, true);
        delivered += ctl->sampler_ctl.delivered - before;
      }
      if (zqc_timer_is_set(&ctl->timers, ZQC_TIMER_LOSS_DETECTION) &&
          ctl->timers.timer[ZQC_TIMER_LOSS_DETECTION].expire_time <= now) {
        uint32_t pns;
        // A true result asks for a probe. The copy lands on the lost list, which Next() serves
        // before fresh data.
        if (zqc_send_ctl_on_loss_detection_timeout(ctl, q, now, &pns)) {
          // Probe: resend the oldest unacknowledged packet as a copy.
          if (!zqc_list_empty(&q->unacked[ZQC_PNS_APP_DATA]))
            zqc_send_queue_copy_to_lost(q, zqc_packet_of(q->unacked[ZQC_PNS_APP_DATA].next));
        }
      }
    }
  }
};

void BM_LinkGoodput(benchmark::State& state) {
  // The order must match the "cc" argument: 0 is CUBIC, 1 NewReno, 2 BBR.
  const zqc_cc_ops_t* ccs[] = {&zqc_cubic_cb, &zqc_reno_cb, &zqc_bbr_cb};
  const zqc_cc_ops_t* cc = ccs[state.range(0)];
  double loss = double(state.range(1)) / 1000.0;
  const uint64_t bw = 1250000;  // 10 Mbit/s
  const uint64_t delay = 25000;  // 50 ms RTT
  const uint64_t duration = 20000000;
  double goodput = 0;
  for (auto _ : state) {
    LinkSim sim(cc, bw, delay, loss);
    sim.Run(duration);
    goodput = double(sim.delivered) * 1e6 / double(duration);
  }
  // Bytes per second to megabits: 1250000 gives 10, the full link, where link_share is 1.
  state.counters["goodput_Mbps"] = goodput * 8 / 1e6;
  state.counters["link_share"] = goodput / double(bw);
}
// Nine cases, three controllers by 0, 1 and 5 % loss. The reported time is the cost of running the
// simulation; the result is in the counters.
BENCHMARK(BM_LinkGoodput)
    ->ArgsProduct({{0, 1, 2}, {0, 10, 50}})
    ->ArgNames({"cc", "loss_permille"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
