// The DTLS transports' additions on real calls over 127.0.0.1. A loopback
// call (with its data channel) logs the handshake's record headers where its
// stream channels write, receive and read them, caches each side's handshake
// packets and nothing it writes afterwards, logs nothing with "dtlsInfo" off,
// and its transports' objects (with their RTP cache streams) end with the
// call. Through a relay that drops every DTLS datagram the first time it sees
// its bytes, the release's own retransmissions (new record numbers, so new
// bytes) never pass: the handshake completes only when the test rotates and
// resends each side's flight from the cache, the same bytes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/dtls_flight_cache.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;
using vela::testing::UdpRelay;

bool IsDtls(const uint8_t* p, size_t n) { return n >= 13 && p[0] > 19 && p[0] < 64; }

// The objects of the connection's DTLS transports (one with BUNDLE).
std::vector<std::shared_ptr<DtlsTransportCache>> CachesOf(webrtc::PeerConnectionInterface& pc) {
  std::vector<std::shared_ptr<DtlsTransportCache>> caches;
  for (const auto& transceiver : pc.GetTransceivers()) {
    for (auto transport : {transceiver->sender()->dtls_transport(), transceiver->receiver()->dtls_transport()}) {
      std::shared_ptr<DtlsTransportCache> cache = DtlsTransportCacheOf(transport.get());
      if (cache && std::find(caches.begin(), caches.end(), cache) == caches.end()) caches.push_back(cache);
    }
  }
  return caches;
}

// The process's "dtlsInfo" while it lives (the loopback call's factories
// read the process's configuration).
class ScopedDtlsInfo {
 public:
  explicit ScopedDtlsInfo(bool on) {
    GetMvxConfig()->WithLock([&](MvxConfig& c) {
      saved_ = c.connection_trial_config_.log_dtls_record_info;
      c.connection_trial_config_.log_dtls_record_info = on;
    });
  }
  ~ScopedDtlsInfo() {
    GetMvxConfig()->WithLock([&](MvxConfig& c) { c.connection_trial_config_.log_dtls_record_info = saved_; });
  }

 private:
  bool saved_ = true;
};

// The handshake type of a cached DTLS packet (byte 13), -1 for none.
int HandshakeType(const rtc::Buffer& packet) { return packet.size() >= 19 && packet[0] == 22 ? packet[13] : -1; }

TEST(DtlsFlightCacheCallTest, TheHandshakeIsLoggedAndCachedAndLaterWritesAreNot) {
  for (const bool log_on : {true, false}) {
    SCOPED_TRACE(log_on ? "dtlsInfo on" : "dtlsInfo off");
    ScopedDtlsInfo dtls_info(log_on);
    vela::base::CapturingLogSink log;
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    LoopbackCallConfig config;
    config.width = 320;
    config.height = 180;
    config.fps = 15;
    LoopbackCall call(config);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(call.Start()) << call.error();
    ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
    // The data channel's message went as application data after the handshake.
    ASSERT_TRUE(call.WaitDataMessage(15000)) << call.error();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<std::shared_ptr<DtlsTransportCache>> caller = CachesOf(*call.caller_connection());
    std::vector<std::shared_ptr<DtlsTransportCache>> callee = CachesOf(*call.callee_connection());
    ASSERT_EQ(caller.size(), 1u);
    ASSERT_EQ(callee.size(), 1u);
    const std::vector<std::string> writes = log.LinesContaining("[Stream::Write]");
    for (const auto& [side, cache, first_type] :
         {std::tuple{"caller (server)", caller[0], 2}, std::tuple{"callee (client)", callee[0], 1}}) {
      SCOPED_TRACE(side);
      EXPECT_TRUE(cache->caching_stopped());
      const DtlsTransportCache::Flight flight = cache->current_flight();
      ASSERT_FALSE(flight.empty());
      // The client's flights start with its ClientHello, the server's with
      // its ServerHello; only handshake and cipher-change records follow.
      EXPECT_EQ(HandshakeType(*flight[0]), first_type);
      for (const auto& packet : flight) {
        EXPECT_TRUE((*packet)[0] == 22 || (*packet)[0] == 20) << "type " << int{(*packet)[0]};
        if (log_on) {
          // Each cached packet was logged as written, by its header.
          const std::string header = "[Stream::Write]" + DtlsRecordHeaderText(packet->data(), packet->size());
          EXPECT_TRUE(std::any_of(writes.begin(), writes.end(),
                                  [&](const std::string& l) { return l.find(header) != std::string::npos; }))
              << header;
        }
      }
      // A rotation moves the handshake into the previous flight.
      EXPECT_TRUE(cache->previous_flight().empty());
      cache->RotateFlights();
      EXPECT_EQ(cache->previous_flight(), flight);
      EXPECT_TRUE(cache->current_flight().empty());
    }

    // The transport's RTP cache streams live as long as it does.
    ASSERT_EQ(caller[0]->SetRtpCacheStream("video", {1111, 2222}), 0);
    const std::shared_ptr<RtpCacheManager> manager = caller[0]->rtp_cache_manager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->size(), 1u);
    call.Stop();
    for (const auto& cache : {caller[0], callee[0]}) {
      EXPECT_FALSE(cache->live());
      EXPECT_EQ(cache->ResendPreviousFlight(), 0u);
    }
    EXPECT_EQ(caller[0]->rtp_cache_manager(), nullptr);
    EXPECT_EQ(manager->size(), 0u);
    EXPECT_TRUE(DtlsTransportCachesNamed(caller[0]->transport_name()).empty());

    if (!log_on) {
      EXPECT_EQ(log.LinesContaining("[Stream::"), std::vector<std::string>{});
      continue;
    }
    for (const char* tag : {"[Stream::Write]", "[Stream::Recv]", "[Stream::Read]"}) {
      EXPECT_TRUE(log.Contains(std::string(tag) + " type:22, epoch:0, seq:")) << tag;
    }
    // The ClientHello: the first record and message of the handshake.
    EXPECT_TRUE(log.Contains("[Stream::Write] type:22, epoch:0, seq:0, mtype:1, mseq:0"));
    // Application data was written (the data channel), at most once a
    // second per channel and tag.
    const std::vector<std::string> data = log.LinesContaining("[Stream::Write] type:23");
    EXPECT_FALSE(data.empty());
    EXPECT_LE(data.size(), 2 * (static_cast<size_t>(seconds) + 1));
  }
}

// Drops every DTLS datagram whose bytes it has not seen yet; passes the
// rest, counting the DTLS repeats per direction.
struct FirstSightDropper {
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (!IsDtls(p, n)) return UdpRelay::kPass;
    std::lock_guard<std::mutex> lock(mutex);
    if (seen.insert(std::string(reinterpret_cast<const char*>(p), n)).second) {
      ++dropped;
      return UdpRelay::kDrop;
    }
    ++(d == UdpRelay::kToServer ? repeats_to_callee : repeats_to_caller);
    return UdpRelay::kPass;
  }
  std::mutex mutex;
  std::set<std::string> seen;
  int dropped = 0;
  int repeats_to_callee = 0;
  int repeats_to_caller = 0;
};

TEST(DtlsFlightCacheCallTest, AHandshakeWhoseEveryNewDatagramIsLostCompletesFromTheCache) {
  const struct {
    const char* name;
    bool resend;
    int wait_ms;
  } cases[] = {
      {"resending from the cache", true, 20000},
      // The relay's rule beats the release's own retransmissions.
      {"without it", false, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatsCallRig rig;
    ASSERT_TRUE(rig.caller && rig.callee);
    auto filter = std::make_shared<FirstSightDropper>();
    uint16_t callee_port = 0;
    std::unique_ptr<UdpRelay> relay = StartFilteredRelay(filter, &callee_port);
    ASSERT_TRUE(relay);
    rig.AddStream("dtls-cache");
    rig.call = std::make_unique<zuv::base::testing::StreamCall>(*rig.caller, *rig.callee,
                                                                RelayedCallOptions(callee_port, *relay));
    const std::vector<rtc::scoped_refptr<webrtc::PeerConnectionInterface>> pcs = {rig.call->caller_connection(),
                                                                                  rig.call->callee_connection()};
    ASSERT_TRUE(rig.call->Start(*rig.media));
    bool connected = false;
    std::atomic<int> resent{0};
    {
      // Every 10 ms each side's flight is rotated and sent again.
      std::atomic<bool> stop{false};
      std::thread resender([&] {
        while (c.resend && !stop) {
          for (const auto& pc : pcs) {
            for (const auto& cache : CachesOf(*pc)) {
              cache->RotateFlights();
              resent += static_cast<int>(cache->ResendPreviousFlight());
            }
          }
          std::this_thread::sleep_for(10ms);
        }
      });
      connected = rig.call->WaitConnected(c.wait_ms);
      stop = true;
      resender.join();
    }

    std::lock_guard<std::mutex> lock(filter->mutex);
    EXPECT_GT(filter->dropped, 0);
    if (!c.resend) {
      EXPECT_FALSE(connected);
      EXPECT_EQ(filter->repeats_to_callee + filter->repeats_to_caller, 0);
      continue;
    }
    ASSERT_TRUE(connected) << rig.call->error() << "; dropped " << filter->dropped << ", resent " << resent;
    // Both sides' flights reached the wire again as they were first sent:
    // the server's (the caller's) and the client's.
    EXPECT_GT(filter->repeats_to_callee, 0);
    EXPECT_GT(filter->repeats_to_caller, 0);
    for (const auto& pc : pcs) {
      const std::vector<std::shared_ptr<DtlsTransportCache>> caches = CachesOf(*pc);
      ASSERT_EQ(caches.size(), 1u);
      EXPECT_TRUE(caches[0]->caching_stopped());
    }
  }
}

}  // namespace
}  // namespace vela::media
