// The DTLS transports' additions on their own: the record-header lines, the
// flights a channel's packets make and what rotating, resending, clearing, a
// new channel and the transport's end do to them, the application-data
// limit, the resend's thread, and the hooks' registry.
#include "media_engine/pc/dtls_flight_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/thread.h"
#include "media_engine/api/thread_mvx_config.h"

namespace vela::media {
namespace {

using Bytes = std::vector<uint8_t>;

// A DTLS record of `size` bytes (at least 19): content type, epoch, record
// sequence and, from byte 13, the handshake type and message sequence.
Bytes Record(uint8_t type, uint16_t epoch, uint64_t seq, uint8_t mtype, uint16_t mseq, size_t size = 40) {
  // The version and the record sequence are written whatever the size, so a caller must ask for at
  // least 11 bytes. Bytes not set below stay zero, among them the record's length field (bytes 11
  // and 12) and the handshake length (14 to 16).
  Bytes b(size, 0);
  b[0] = type;
  // 0xfe 0xfd is the wire form of DTLS 1.2.
  b[1] = 0xfe;
  b[2] = 0xfd;
  b[3] = epoch >> 8;
  b[4] = epoch & 0xff;
  // The record sequence is 48 bits, big-endian, in bytes 5 to 10: the shift runs from 40 down to
  // 0. For 0x010000000000 byte 5 is 1 and the other five are 0, which reads back as 1099511627776.
  for (int i = 0; i < 6; ++i) b[5 + i] = static_cast<uint8_t>(seq >> (8 * (5 - i)));
  // These two guards let a record be cut short: 13 bytes hold the header alone, 14 to 18 add the
  // handshake type but no message sequence, and from 19 on both are there.
  if (size > 13) b[13] = mtype;
  if (size > 18) {
    b[17] = mseq >> 8;
    b[18] = mseq & 0xff;
  }
  return b;
}

// The sizes 12, 13, 18 and 19 pin both limits of the text. At 18 bytes the type byte is present
// (2), yet mtype is still -1, because the two handshake fields are given together or not at all.
// The large values would show a field cut to fewer bits: the sequence needs all 48 and the epoch
// all 16.
TEST(DtlsRecordHeaderTest, FieldsAreReadBigEndianAndShortPacketsGiveTheirLength) {
  const struct {
    const char* name;
    Bytes packet;
    std::string text;
  } cases[] = {
      {"a client hello", Record(22, 0, 0, 1, 0), " type:22, epoch:0, seq:0, mtype:1, mseq:0"},
      {"every field's high bytes", Record(22, 0xfffe, 0xfffffffffffe, 15, 0x0102),
       " type:22, epoch:65534, seq:281474976710654, mtype:15, mseq:258"},
      {"the seq's first byte only", Record(23, 1, 0x010000000000, 0, 0),
       " type:23, epoch:1, seq:1099511627776, mtype:0, mseq:0"},
      {"19 bytes: all fields", Record(20, 0, 7, 2, 9, 19), " type:20, epoch:0, seq:7, mtype:2, mseq:9"},
      {"18 bytes: no handshake fields", Record(21, 1, 7, 2, 9, 18), " type:21, epoch:1, seq:7, mtype:-1, mseq:-1"},
      {"13 bytes: the record header alone", Record(22, 0, 3, 0, 0, 13), " type:22, epoch:0, seq:3, mtype:-1, mseq:-1"},
      {"12 bytes", Bytes(12, 22), " len: 12"},
      {"empty", Bytes(), " len: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty case passes size 0 with a data() that may be null, so the size has to be tested
    // before a byte is read.
    EXPECT_EQ(DtlsRecordHeaderText(c.packet.data(), c.packet.size()), c.text);
  }
}

// A transport's object on the test's thread, sending into `sent`.
struct Rig {
  // With no thread given, the cache's operations run right here, so `sent` is complete when a
  // resend returns. The sender captures `this`, so a Rig has to stay where it was built.
  explicit Rig(DtlsTransportCache::Options options = {}, rtc::Thread* thread = nullptr)
      : cache("0", 1, std::move(options), [this](const uint8_t* d, size_t n) { sent.emplace_back(d, d + n); },
              thread) {}
  void Write(const Bytes& b) { cache.OnChannelPacket(channel, DtlsTransportCache::kWrite, b.data(), b.size()); }
  void Recv(const Bytes& b) { cache.OnChannelPacket(channel, DtlsTransportCache::kRecv, b.data(), b.size()); }
  void Read(const Bytes& b) { cache.OnChannelPacket(channel, DtlsTransportCache::kRead, b.data(), b.size()); }
  // Its only use is to have an address: that address is the channel identity which the record
  // lines are prefixed with.
  const int channel_identity = 0;
  const void* const channel = &channel_identity;
  // Declared before the cache, whose sender appends to it, so it is built first and destroyed
  // last.
  std::vector<Bytes> sent;
  DtlsTransportCache cache;
};

// A flight holds shared pointers, and comparing those would compare identities. Copying the bytes
// out lets a test compare what was cached with what was written.
std::vector<Bytes> Contents(const DtlsTransportCache::Flight& flight) {
  std::vector<Bytes> out;
  for (const auto& p : flight) out.emplace_back(p->data(), p->data() + p->size());
  return out;
}

// Each case gets a fresh Rig, runs its steps, and then has both flights, the stopped flag, one
// resend and the rotation log lines checked.
TEST(DtlsFlightCacheTest, FlightsHoldTheWritesBeforeTheHandshakeAndResendTheirBytes) {
  const Bytes hello = Record(22, 0, 0, 1, 0);
  const Bytes key = Record(22, 0, 1, 16, 1);
  // 14 bytes is the 13-byte header and the one-byte body of a cipher change, value 1, which the
  // handshake type argument supplies here. The message sequence argument has no room and is
  // dropped.
  const Bytes ccs = Record(20, 0, 2, 1, 0, 14);
  // The first record after the cipher change: the epoch goes up to 1 and the record sequence
  // starts again at 0.
  const Bytes finished = Record(22, 1, 0, 20, 2);
  const Bytes data = Record(23, 1, 1, 0, 0);
  const struct Case {
    const char* name;
    std::function<void(Rig&)> steps;
    std::vector<Bytes> current, previous;
    std::vector<Bytes> resent;  // by a resend after the steps
    bool stopped;
    std::vector<std::string> rotation_lines;
  } cases[] = {
      {"writes join the current flight in order",
       [&](Rig& r) {
         r.Write(hello);
         r.Write(key);
       },
       {hello, key}, {}, {}, false, {}},
      {"received and read packets are never cached",
       [&](Rig& r) {
         r.Recv(hello);
         r.Read(key);
       },
       {}, {}, {}, false, {}},
      {"a rotation moves the flight; a resend sends its bytes in order",
       [&](Rig& r) {
         r.Write(hello);
         r.Write(key);
         r.cache.RotateFlights();
       },
       {}, {hello, key}, {hello, key}, false, {"Update dtls buffer, old buffer size is: 0, new buffer size is: 2"}},
      {"a second rotation releases the first flight",
       [&](Rig& r) {
         // In the log line the old size is that of the previous flight being released and the new
         // size that of the flight replacing it. The first rotation gives 0 and 2 (nothing, then
         // hello and key), the second 2 and 1 (those two, then ccs).
         r.Write(hello);
         r.Write(key);
         r.cache.RotateFlights();
         r.Write(ccs);
         r.cache.RotateFlights();
       },
       {}, {ccs}, {ccs}, false,
       {"Update dtls buffer, old buffer size is: 0, new buffer size is: 2",
        "Update dtls buffer, old buffer size is: 2, new buffer size is: 1"}},
      {"rotating an empty flight keeps the previous one",
       [&](Rig& r) {
         r.Write(hello);
         r.cache.RotateFlights();
         // The current flight is empty by now, so this call neither moves nor logs anything. A
         // caller can therefore rotate on a timer without losing the last flight that held
         // packets.
         r.cache.RotateFlights();
       },
       {}, {hello}, {hello}, false, {"Update dtls buffer, old buffer size is: 0, new buffer size is: 1"}},
      {"after the handshake writes are not cached; rotating moves the handshake's",
       [&](Rig& r) {
         r.Write(ccs);
         r.Write(finished);
         r.cache.OnHandshakeComplete();
         // Written on both sides of the rotation, to show that a rotation does not turn caching on
         // again after the handshake.
         r.Write(data);
         r.cache.RotateFlights();
         r.Write(data);
       },
       {}, {ccs, finished}, {ccs, finished}, true,
       {"Update dtls buffer, old buffer size is: 0, new buffer size is: 2"}},
      {"clearing releases both flights",
       [&](Rig& r) {
         r.Write(hello);
         r.cache.RotateFlights();
         // One packet in each flight before the clearing, so that releasing just one of them would
         // show.
         r.Write(key);
         r.cache.ClearFlights();
       },
       {}, {}, {}, false, {"Update dtls buffer, old buffer size is: 0, new buffer size is: 1"}},
      {"a new channel releases both flights and caches again",
       [&](Rig& r) {
         r.Write(hello);
         r.cache.RotateFlights();
         r.cache.OnHandshakeComplete();
         // This has to undo both effects of the steps before it: hello leaves the previous flight,
         // and the stopped flag is reset, without which the key written next would not be cached.
         r.cache.OnChannelMade();
         r.Write(key);
       },
       {key}, {}, {}, false, {"Update dtls buffer, old buffer size is: 0, new buffer size is: 1"}},
      {"once the transport is gone nothing is sent",
       [&](Rig& r) {
         r.Write(hello);
         r.cache.RotateFlights();
         // The previous flight still holds hello afterwards. The resend returns 0 because the
         // transport is gone, not because there is nothing to send.
         r.cache.OnTransportGone();
       },
       {}, {hello}, {}, false, {"Update dtls buffer, old buffer size is: 0, new buffer size is: 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::base::CapturingLogSink log;
    // In place before the Rig exists, so lines logged by any of the steps are captured.
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    Rig rig;
    c.steps(rig);
    EXPECT_EQ(Contents(rig.cache.current_flight()), c.current);
    EXPECT_EQ(Contents(rig.cache.previous_flight()), c.previous);
    EXPECT_EQ(rig.cache.caching_stopped(), c.stopped);
    // The flights are compared before this call. `sent` is never reset, so the comparison after it
    // also proves that the steps themselves sent nothing.
    EXPECT_EQ(rig.cache.ResendPreviousFlight(), c.resent.size());
    EXPECT_EQ(rig.sent, c.resent);
    std::vector<std::string> lines;
    for (const std::string& line : log.LinesContaining("Update dtls buffer")) {
      // Cuts off whatever the logger puts before the message; the loop below strips the line end.
      std::string text = line.substr(line.find("Update dtls buffer"));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      lines.push_back(text);
    }
    EXPECT_EQ(lines, c.rotation_lines);
  }
}

// The record-header lines of the channel, from its tag on.
std::vector<std::string> StreamLines(const vela::base::CapturingLogSink& log, const void* channel) {
  std::vector<std::string> lines;
  const std::string prefix = vela::base::AddressText(channel) + ": [Stream::";
  for (const std::string& line : log.LinesContaining("[Stream::")) {
    const size_t at = line.find(prefix);
    // A macro that returns on failure cannot be used in a function with a result, so a line
    // without this channel's address is reported here and then skipped.
    EXPECT_NE(at, std::string::npos) << "not named by its channel: " << line;
    if (at == std::string::npos) continue;
    // "[Stream::" is 9 characters long, so stepping back 9 from the end of the prefix keeps the
    // tag and drops the address before it.
    std::string text = line.substr(at + prefix.size() - 9);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    lines.push_back(text);
  }
  return lines;
}

// The expected lines follow from the default interval of 1000 ms, counted from the last line
// logged for that tag. Writes at 500 and 999 ms are held back and the one at 1000 ms is logged, so
// a gap of exactly the interval is enough. From there 1999 ms is only 999 later and is held back,
// and 2000 ms is logged.
TEST(DtlsFlightCacheTest, RecordLinesPerTagWithApplicationDataAtMostOncePerInterval) {
  int64_t now = 10'000;
  DtlsTransportCache::Options options;
  // The clock is read by reference, so moving `now` in the loop moves the cache's time and the
  // test never sleeps.
  options.now_ms = [&now] { return now; };
  const Bytes hello = Record(22, 0, 0, 1, 0);
  const Bytes data = Record(23, 1, 4, 0, 0);
  // 15 bytes is short of the 19 needed for handshake fields, so its lines end in -1 and -1.
  const Bytes alert = Record(21, 1, 5, 0, 0, 15);

  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  Rig rig(options);
  rig.Write(hello);
  rig.Recv(hello);
  rig.Read(hello);
  // It also leaves the Write limit untouched: the application data written next, at the same clock
  // time, is still logged.
  rig.Write(Bytes(12, 23));  // too short to be read as application data
  // Application data: written at 0, 500, 999, 1000, 1999 and 2000 ms, each
  // also received at 500 ms; handshake and alert records always.
  for (int64_t at : {0, 500, 999, 1000, 1999, 2000}) {
    now = 10'000 + at;
    rig.Write(data);
    if (at == 500) rig.Recv(data);
    rig.Write(alert);
  }
  const std::string d = "type:23, epoch:1, seq:4, mtype:0, mseq:0";
  const std::string a = "type:21, epoch:1, seq:5, mtype:-1, mseq:-1";
  const std::vector<std::string> expected = {
      "[Stream::Write] type:22, epoch:0, seq:0, mtype:1, mseq:0",
      "[Stream::Recv] type:22, epoch:0, seq:0, mtype:1, mseq:0",
      "[Stream::Read] type:22, epoch:0, seq:0, mtype:1, mseq:0",
      "[Stream::Write] len: 12",
      "[Stream::Write] " + d,  // 0 ms
      "[Stream::Write] " + a,
      "[Stream::Recv] " + d,  // 500 ms: its own tag's first
      "[Stream::Write] " + a,
      "[Stream::Write] " + a,  // 999 ms
      "[Stream::Write] " + d,  // 1000 ms
      "[Stream::Write] " + a,
      "[Stream::Write] " + a,  // 1999 ms
      "[Stream::Write] " + d,  // 2000 ms
      "[Stream::Write] " + a,
  };
  EXPECT_EQ(StreamLines(log, rig.channel), expected);

  // Logging off: the same packets are cached and nothing is logged.
  log.Reset();
  // The copy keeps the test's clock and changes only the logging switch.
  DtlsTransportCache::Options off = options;
  off.log_records = false;
  Rig quiet(off);
  quiet.Write(hello);
  quiet.Recv(hello);
  quiet.Read(data);
  EXPECT_EQ(log.LinesContaining("[Stream::"), std::vector<std::string>{});
  EXPECT_EQ(Contents(quiet.cache.current_flight()), std::vector<Bytes>{hello});
}

TEST(DtlsFlightCacheTest, AResendFromAnotherThreadSendsOnTheNetworkThread) {
  // Declared before the cache, which keeps a raw pointer to it, so the thread object is destroyed
  // after the cache.
  std::unique_ptr<rtc::Thread> network = rtc::Thread::Create();
  network->SetName("dtls-network", nullptr);
  ASSERT_TRUE(network->Start());
  // Filled on the network thread and read on the test's. No lock is needed because the resend
  // returns only after its sends have run.
  std::vector<bool> on_network;
  DtlsTransportCache cache(
      "0", 1, {}, [&](const uint8_t*, size_t) { on_network.push_back(network->IsCurrent()); }, network.get());
  const Bytes a = Record(22, 0, 0, 1, 0), b = Record(22, 0, 1, 11, 1);
  // Channel steps belong to the network thread, so the packets are written there; the rotation and
  // the resend below are then called from the test's own thread.
  network->BlockingCall([&] {
    cache.OnChannelPacket(&cache, DtlsTransportCache::kWrite, a.data(), a.size());
    cache.OnChannelPacket(&cache, DtlsTransportCache::kWrite, b.data(), b.size());
  });
  cache.RotateFlights();
  EXPECT_EQ(cache.ResendPreviousFlight(), 2u);
  EXPECT_EQ(on_network, (std::vector<bool>{true, true}));
  network->Stop();
}

// The hooks as the engine's transports call them, on a pointer that stands
// for an ICE transport (never sent on here).
TEST(DtlsTransportHooksTest, ChannelsAreFoundByNameUntilTheirTransportGoes) {
  // The hooks are null until they are filled. Installing is idempotent, so each test does it for
  // itself and can run alone or in any order.
  InstallDtlsTransportHooks();
  ASSERT_TRUE(vela_dtls_channel_made && vela_dtls_channel_packet && vela_dtls_handshake_complete &&
              vela_dtls_transport_gone);
  // Only the addresses of the elements are used, as the keys the hooks find a transport by, so the
  // values are never set.
  int ice[3];
  const Bytes hello = Record(22, 0, 0, 1, 0);
  const Bytes data = Record(23, 1, 4, 0, 0);
  vela_dtls_channel_made(&ice[0], "hooks-a", 1);
  vela_dtls_channel_made(&ice[1], "hooks-b", 1);
  // The same name as the first with another component, made after a transport of a different name:
  // the lookup must return both, in the order they were made.
  vela_dtls_channel_made(&ice[2], "hooks-a", 2);
  std::vector<std::shared_ptr<DtlsTransportCache>> named = DtlsTransportCachesNamed("hooks-a");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0]->component(), 1);
  EXPECT_EQ(named[1]->component(), 2);
  std::shared_ptr<DtlsTransportCache> a = named[0];
  ASSERT_EQ(a->SetRtpCacheStream("s", {7}), 0);
  // Holding the manager past the transport's end lets the test tell clearing its streams apart
  // from merely dropping the pointer to it.
  std::shared_ptr<RtpCacheManager> manager = a->rtp_cache_manager();
  ASSERT_TRUE(manager);

  // Packets reach their own transport's object only.
  vela_dtls_channel_packet(&ice[0], &ice[0], DtlsTransportCache::kWrite, hello.data(), hello.size());
  vela_dtls_handshake_complete(&ice[0]);
  vela_dtls_channel_packet(&ice[0], &ice[0], DtlsTransportCache::kWrite, data.data(), data.size());
  // Application data is cached here because this transport's handshake has not completed. What
  // decides is that state, kept per transport, and not the record's type.
  vela_dtls_channel_packet(&ice[2], &ice[2], DtlsTransportCache::kWrite, data.data(), data.size());
  vela_dtls_channel_packet(&ice[0], &ice[0], 7, hello.data(), hello.size());  // no such tag
  EXPECT_EQ(Contents(a->current_flight()), std::vector<Bytes>{hello});
  EXPECT_TRUE(a->caching_stopped());
  EXPECT_EQ(Contents(named[1]->current_flight()), std::vector<Bytes>{data});
  EXPECT_FALSE(named[1]->caching_stopped());

  // A new channel on the same transport keeps its object and starts again.
  vela_dtls_channel_made(&ice[0], "hooks-a", 1);
  EXPECT_EQ(DtlsTransportCachesNamed("hooks-a")[0], a);
  EXPECT_TRUE(a->current_flight().empty());
  EXPECT_FALSE(a->caching_stopped());

  // Gone: not found any more, its RTP cache streams cleared and released.
  vela_dtls_transport_gone(&ice[0]);
  // `a` still owns the object that the registry has let go, so its state can be read after the
  // transport's end.
  named = DtlsTransportCachesNamed("hooks-a");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0]->component(), 2);
  EXPECT_FALSE(a->live());
  EXPECT_EQ(a->rtp_cache_manager(), nullptr);
  EXPECT_EQ(manager->size(), 0u);
  EXPECT_EQ(a->ResendPreviousFlight(), 0u);
  // A late packet for a transport that has gone is dropped: it does not reach the old object.
  vela_dtls_channel_packet(&ice[0], &ice[0], DtlsTransportCache::kWrite, hello.data(), hello.size());
  EXPECT_TRUE(a->current_flight().empty());
  // The remaining two are ended as well, so that no entry for these addresses stays behind when
  // the array goes out of scope.
  vela_dtls_transport_gone(&ice[1]);
  vela_dtls_transport_gone(&ice[2]);
  EXPECT_TRUE(DtlsTransportCachesNamed("hooks-a").empty());
  EXPECT_TRUE(DtlsTransportCachesNamed("hooks-b").empty());
}

// One round has a configuration with the record log off bound to its thread, the other has none
// bound. The same packet must then give no line in the first and one in the second.
TEST(DtlsTransportHooksTest, ChannelsMadeOnAThreadReadItsBoundConfiguration) {
  InstallDtlsTransportHooks();
  auto quiet = std::make_shared<MvxConfig>();
  quiet->WithLock([](MvxConfig& c) { c.connection_trial_config_.log_dtls_record_info = false; });
  const Bytes hello = Record(22, 0, 0, 1, 0);
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  int ice[2];
  for (int i = 0; i < 2; ++i) {
    // A new thread for each round, so the binding made in the first cannot carry over to the
    // second.
    std::unique_ptr<rtc::Thread> network = rtc::Thread::Create();
    ASSERT_TRUE(network->Start());
    network->BlockingCall([&] {
      if (i == 0) BindMvxConfigToCurrentThread(quiet);  // the other reads the process's: on
      // Runs on the network thread because the configuration is taken from the thread that makes
      // the channel.
      vela_dtls_channel_made(&ice[i], "bound", 1);
      vela_dtls_channel_packet(&ice[i], &ice[i], DtlsTransportCache::kWrite, hello.data(), hello.size());
      vela_dtls_transport_gone(&ice[i]);
    });
    network->Stop();
  }
  // Both channels have the same transport name, so their lines are told apart by the channel's
  // address.
  EXPECT_EQ(log.LinesContaining(vela::base::AddressText(&ice[0]) + ": [Stream::").size(), 0u);
  EXPECT_EQ(log.LinesContaining(vela::base::AddressText(&ice[1]) + ": [Stream::").size(), 1u);
}

}  // namespace
}  // namespace vela::media
