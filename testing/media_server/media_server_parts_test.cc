// The media server's parts that decide on their own: the counter watch's
// order and stall figures, the shared UDP port's routing, the announced port
// in the answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/thread.h"
#include "testing/media_server/counter_watch.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/media_session.h"
#include "testing/media_server/stream_hub.h"
#include "testing/media_server/udp_mux.h"

namespace vela::media_server {
namespace parts_test {

// ---- CounterWatch ---------------------------------------------------------------

struct WatchStep {
  // Handed to the watch as its clock, so stalls of over a second are tested without waiting.
  int64_t at_ms;
  std::optional<int> counter;  // nullopt: an unreadable frame
};

// One row is replayed step by step into a fresh watch, and the figures are compared once at the
// end. The total frame count has no field because it is the number of steps.
struct WatchCase {
  const char* name;
  std::vector<WatchStep> steps;
  int readable;
  int unreadable;
  // Counts readable frames whose counter did not advance: a repeat adds one just as a step back
  // does.
  int out_of_order;
  // The longest time between two readable frames. In the first row that is 200 - 66 = 134. A
  // counter that goes back still ends a gap, so the third row expects 133 - 66 = 67 and not 133.
  int64_t max_gap_ms;
  // The latest readable counter, or -1 when no frame could be read.
  int last;
};

TEST(CounterWatchTest, OrderAndStalls) {
  // The wrap-around row holds the watch to 16-bit arithmetic: 65535 followed by 0 is one step
  // forward, so it must not count as out of order.
  const WatchCase cases[] = {
      {"rising with dropped frames", {{0, 5}, {66, 6}, {200, 9}}, 3, 0, 0, 134, 9},
      {"a repeated counter", {{0, 5}, {66, 5}}, 2, 0, 1, 66, 5},
      {"a counter going back", {{0, 10}, {66, 9}, {133, 11}}, 3, 0, 1, 67, 11},
      {"16-bit wrap-around", {{0, 65534}, {66, 65535}, {133, 0}, {200, 1}}, 4, 0, 0, 67, 1},
      // An unreadable frame is no progress: the stall runs from 0 to 1300.
      {"unreadable frames inside a stall", {{0, 1}, {500, std::nullopt}, {1300, 2}}, 2, 1, 0, 1300, 2},
      {"only unreadable frames", {{0, std::nullopt}, {100, std::nullopt}}, 0, 2, 0, 0, -1},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t now = 0;
    // The lambda holds a reference to now, so each assignment below moves the watch's clock. now
    // is declared first and so outlives the watch.
    CounterWatch watch([&now] { return now; });
    for (const WatchStep& step : c.steps) {
      now = step.at_ms;
      watch.Record(step.counter, 320, 240);
    }
    const CounterWatch::Figures f = watch.figures();
    // Unreadable frames count here too, so frames equals readable plus unreadable in each row.
    EXPECT_EQ(f.frames, static_cast<int>(c.steps.size()));
    EXPECT_EQ(f.readable, c.readable);
    EXPECT_EQ(f.unreadable, c.unreadable);
    EXPECT_EQ(f.out_of_order, c.out_of_order);
    EXPECT_EQ(f.max_gap_ms, c.max_gap_ms);
    EXPECT_EQ(f.last, c.last);
  }
}

TEST(CounterWatchTest, RestartedGapMeasurementStartsFromTheRestart) {
  int64_t now = 0;
  CounterWatch watch([&now] { return now; });
  watch.Record(1, 320, 240);
  now = 2000;
  watch.Record(2, 320, 240);
  ASSERT_EQ(watch.figures().max_gap_ms, 2000);
  // The restart falls between two frames on purpose. The next gap must run from 2100 to 2500,
  // which is 400; measured from the last frame at 2000 it would be 500.
  now = 2100;
  watch.RestartGapMeasurement();
  EXPECT_EQ(watch.figures().max_gap_ms, 0);
  now = 2500;
  watch.Record(3, 320, 240);
  EXPECT_EQ(watch.figures().max_gap_ms, 400);
  now = 3000;
  // No frame came since 2500, so the running silence is 3000 - 2500 = 500. It is read from the
  // clock at the time of the call, not stored by Record.
  EXPECT_EQ(watch.figures().since_last_ms, 500);
}

// A stream's decoded audio: each burst after 100 ms of silence is kept as
// an onset at its place in its block, stamped on both clocks as it came;
// the latest kKeptOnsets only, oldest first; Clear forgets them.
TEST(AudioTailTest, KeepsTheLatestOnsetsStampedWhereTheyFallInTheirBlock) {
  constexpr int kRate = 48000;
  // 48000 / 100 gives 480 samples, a block of 10 ms.
  constexpr size_t kFrames = kRate / 100;
  constexpr size_t kAt = 240;  // the burst starts mid-block
  const std::vector<int16_t> quiet(kFrames, 0);
  std::vector<int16_t> burst(kFrames, 0);
  std::fill(burst.begin() + kAt, burst.end(), 16384);
  const auto steady = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  AudioTail tail;
  // Seven more bursts than the tail keeps, so the oldest seven have to drop out.
  constexpr size_t kBursts = AudioTail::kKeptOnsets + 7;
  std::vector<int64_t> before(kBursts), after(kBursts);
  for (size_t b = 0; b < kBursts; ++b) {
    // Ten quiet blocks of 10 ms make up the 100 ms of silence an onset needs. The quiet first half
    // of the burst block comes on top.
    for (int i = 0; i < 10; ++i) tail.OnData(quiet.data(), 16, kRate, 1, kFrames);
    // The clock is read on both sides of the call, as the exact moment at which the tail stamps
    // the block can't be known here.
    before[b] = steady();
    tail.OnData(burst.data(), 16, kRate, 1, kFrames);
    after[b] = steady();
  }
  const std::vector<AudioTail::Onset> onsets = tail.Onsets();
  ASSERT_EQ(onsets.size(), AudioTail::kKeptOnsets);
  // 240 samples at 48000 Hz are 5 ms, so 5,000,000 ns. The stamp is expected that much after the
  // block's arrival.
  constexpr int64_t kOffsetNs = static_cast<int64_t>(kAt) * 1000000000 / kRate;
  for (size_t i = 0; i < onsets.size(); ++i) {
    // Maps a kept onset to its burst: the first one kept is burst 7, as bursts 0 to 6 were pushed
    // out.
    const size_t b = kBursts - AudioTail::kKeptOnsets + i;
    EXPECT_GE(onsets[i].steady_ns, before[b] + kOffsetNs) << i;
    EXPECT_LE(onsets[i].steady_ns, after[b] + kOffsetNs) << i;
    if (i > 0) {
      // The two clocks count from different starting points, so the distances between neighbours
      // are compared, not the values. The 5 ms allow for millisecond rounding and small clock
      // corrections.
      EXPECT_NEAR(onsets[i].system_ms - onsets[i - 1].system_ms,
                  (onsets[i].steady_ns - onsets[i - 1].steady_ns) / 1e6, 5.0) << i;
    }
  }
  tail.Clear();
  EXPECT_TRUE(tail.Onsets().empty());
  // The quiet starts over too: a burst right after the clear is no onset.
  tail.OnData(burst.data(), 16, kRate, 1, kFrames);
  EXPECT_TRUE(tail.Onsets().empty());
}

// ---- STUN user names --------------------------------------------------------------

std::vector<uint8_t> Stun(uint16_t type, const std::vector<std::pair<uint16_t, std::string>>& attributes,
                          int length_adjust = 0) {
  // Each attribute is a 16-bit type, a 16-bit length and the value, filled with zeros to a
  // multiple of four. The length leaves the filling out: "ab:cd" is written with length 5 but
  // takes 8 bytes after its header.
  std::vector<uint8_t> body;
  for (const auto& [t, value] : attributes) {
    body.push_back(static_cast<uint8_t>(t >> 8));
    body.push_back(static_cast<uint8_t>(t));
    body.push_back(static_cast<uint8_t>(value.size() >> 8));
    body.push_back(static_cast<uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    while (body.size() % 4) body.push_back(0);
  }
  // length_adjust changes what the header claims and leaves the bytes alone. With -4, the 12-byte
  // body of "abcdefgh" is announced as 8, so the attribute reaches past the end of the message.
  const size_t length = body.size() + length_adjust;
  std::vector<uint8_t> m = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                            0x21, 0x12, 0xA4, 0x42};
  // A fixed 12-byte transaction id completes the 20-byte header. It is the same in each message,
  // so equal arguments give equal bytes.
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<uint8_t>(i + 1));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(StunUserNameTest, FindsTheUserNameOfWellFormedMessagesOnly) {
  const std::string priority(4, '\x01');
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    std::optional<std::string> expected;
  };
  std::vector<uint8_t> rtp(40, 0);
  // The top two bits of an RTP packet's first byte hold version 2, while a STUN message has zeros
  // there.
  rtp[0] = 0x80;
  std::vector<uint8_t> no_cookie = Stun(0x0001, {{0x0006, "srv:cli"}});
  no_cookie[4] = 0;
  std::vector<uint8_t> truncated = Stun(0x0001, {{0x0006, "srv:cli"}});
  // Cuts four bytes off the end while the header still announces the full length.
  truncated.resize(truncated.size() - 4);
  const Case cases[] = {
      {"binding request", Stun(0x0001, {{0x0024, priority}, {0x0006, "srvU:cliU"}}), "srvU:cliU"},
      {"padded user name, then more", Stun(0x0001, {{0x0006, "ab:cd"}, {0x0024, priority}}), "ab:cd"},
      {"no user name", Stun(0x0101, {{0x0020, std::string(8, 'x')}}), std::nullopt},
      {"an RTP packet", rtp, std::nullopt},
      {"no magic cookie", no_cookie, std::nullopt},
      {"length beyond the datagram", truncated, std::nullopt},
      {"attribute beyond the message", Stun(0x0001, {{0x0006, "abcdefgh"}}, -4), std::nullopt},
      {"shorter than a header", std::vector<uint8_t>(12, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StunUserName(c.datagram.data(), c.datagram.size()), c.expected);
  }
}

// ---- The shared UDP port -------------------------------------------------------------

// Collects what the mux hands to one allocator socket (network thread).
class Receiver : public sigslot::has_slots<> {
 public:
  // Copies the bytes under the lock, since the data pointer belongs to the caller, and wakes the
  // test thread waiting in WaitFor.
  void OnRead(rtc::AsyncPacketSocket*, const char* data, size_t size, const rtc::SocketAddress&, const int64_t&) {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.emplace_back(data, size);
    cv_.notify_all();
  }
  // Returns whatever has come once n datagrams are there or the time is up, so the caller must
  // check the size itself. With a timeout of 0 it is a snapshot.
  std::vector<std::string> WaitFor(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Plays a remote client. It binds to port 0 on loopback, so the system gives each instance its own
// port, and the mux can tell clients apart by source address.
class PlainUdp {
 public:
  PlainUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  ~PlainUdp() { ::close(fd_); }
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }

 private:
  int fd_ = -1;
};

TEST(UdpMuxTest, ChecksPickThePeerConnectionAndBindTheirSource) {
  auto network = rtc::Thread::CreateWithSocketServer();
  network->Start();
  // Port 0 lets the system pick a free port, so the test reads the number back from the mux.
  auto mux = UdpMux::Create(network.get(), 0);
  ASSERT_TRUE(mux);
  ASSERT_GT(mux->port(), 0);
  auto factory1 = mux->MakeFactory(1);
  auto factory2 = mux->MakeFactory(2);
  Receiver r1, r2;
  std::unique_ptr<rtc::AsyncPacketSocket> s1, s2;
  // Sockets are made and connected in one blocking call on the network thread, so both handlers
  // are in place before the first datagram is sent.
  network->BlockingCall([&] {
    s1.reset(factory1->CreateUdpSocket(rtc::SocketAddress("127.0.0.1", 0), 0, 0));
    s2.reset(factory2->CreateUdpSocket(rtc::SocketAddress("127.0.0.1", 0), 0, 0));
    s1->SignalReadPacket.connect(&r1, &Receiver::OnRead);
    s2->SignalReadPacket.connect(&r2, &Receiver::OnRead);
  });
  EXPECT_EQ(s1->GetLocalAddress().port(), mux->port());
  mux->RegisterUfrag("ufr1", 1);
  mux->RegisterUfrag("ufr2", 2);

  PlainUdp client_a, client_b, stranger;
  // Media names no ufrag, so it can be routed only by a source address that an earlier check has
  // bound.
  const std::vector<uint8_t> media_a = {0x80, 'a'};
  // Before any check nothing is known of a source: dropped.
  stranger.SendTo(mux->port(), media_a);
  // The part before the colon picks the owner: ufr2 was registered for 2, so this check and the
  // media after it belong to s2.
  client_a.SendTo(mux->port(), Stun(0x0001, {{0x0006, "ufr2:peerA"}}));
  client_a.SendTo(mux->port(), media_a);
  client_b.SendTo(mux->port(), Stun(0x0001, {{0x0006, "ufr1:peerB"}}));
  // A check with a ufrag nobody registered is dropped too.
  stranger.SendTo(mux->port(), Stun(0x0001, {{0x0006, "nobody:x"}}));

  const auto got2 = r2.WaitFor(2, 3000);
  const auto got1 = r1.WaitFor(1, 3000);
  // Gives a datagram that should have been dropped time to turn up at r1, which is read again
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(got2.size(), 2u);
  EXPECT_EQ(got2[1], std::string("\x80" "a"));
  ASSERT_EQ(r1.WaitFor(1, 0).size(), 1u);
  EXPECT_EQ(got1[0].size(), Stun(0x0001, {{0x0006, "ufr1:peerB"}}).size());

  // A closed socket gets nothing more; its sources are forgotten.
  network->BlockingCall([&] { s2.reset(); });
  // This source was bound to the socket just destroyed. Its media must not fall through to s1, so
  // r1 stays at one datagram.
  client_a.SendTo(mux->port(), media_a);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r1.WaitFor(1, 0).size(), 1u);

  // Sockets go first, then the factories that made them, both on the network thread, and the mux
  // last while that thread still runs.
  network->BlockingCall([&] {
    s1.reset();
    factory1.reset();
    factory2.reset();
  });
  mux.reset();
  network->Stop();
}

// ---- The announced port -----------------------------------------------------------

// ---- Layer choice ----------------------------------------------------------------

TEST(ChooseLayerTest, TheNamedSizeElseTheLargestThatFits) {
  // Fitting goes by pixel count. 800x450 is 360,000 pixels, which holds 640x360 (230,400) but not
  // 1280x720 (921,600), so index 1 is expected.
  const std::vector<LayerSize> three = {{320, 180}, {640, 360}, {1280, 720}};
  const struct {
    std::vector<LayerSize> layers;
    // A zero or negative side names no size, and the largest layer is chosen even if the other
    // side would match one.
    int width, height;
    // When no layer fits, as with 160x90, the answer is 0. It is 0 for an empty list as well, so a
    // caller has to check for emptiness before indexing.
    size_t index;
  } cases[] = {
      {three, 320, 180, 0},   {three, 640, 360, 1},  {three, 1280, 720, 2},
      {three, 0, 0, 2},       {three, 640, 0, 2},    {three, -1, 360, 2},
      {three, 800, 450, 1},   {three, 160, 90, 0},   {three, 1920, 1080, 2},
      {three, 360, 640, 1},   // the same pixel count turned: the layer of that size
      {{{640, 360}}, 320, 180, 0},
      {{}, 640, 360, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " of " + std::to_string(c.layers.size()));
    EXPECT_EQ(ChooseLayer(c.layers, c.width, c.height), c.index);
  }
}

// Only a boolean false asks for the counts alone: a mistyped member leaves
// the tone reading the tests rely on.
TEST(StatsDepthTest, OnlyToneFalseAsksForTheCountsAlone) {
  struct Case {
    const char* request;
    StatsDepth depth;
  };
  const Case cases[] = {
      {R"({"op":"stats","tone":false})", StatsDepth::kCounts},
      {R"({"op":"stats","tone":true})", StatsDepth::kWithTone},
      {R"({"op":"stats"})", StatsDepth::kWithTone},
      {R"({"op":"stats","tone":"false"})", StatsDepth::kWithTone},
      {R"({"op":"stats","tone":0})", StatsDepth::kWithTone},
      {R"({"op":"stats","tone":null})", StatsDepth::kWithTone},
      {R"([false])", StatsDepth::kWithTone},
  };
  for (const Case& c : cases) {
    Json::Value request;
    // The parser takes the array row too, so StatsDepthOf must cope with a request that is no
    // object.
    ASSERT_TRUE(ParseJsonLine(c.request, &request)) << c.request;
    EXPECT_EQ(StatsDepthOf(request), c.depth) << c.request;
  }
}

TEST(AnnouncedSdpTest, RewritesOnlyTheCandidatesOfTheRealPort) {
  const std::string sdp =
      "v=0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host generation 0\r\n"
      "a=candidate:2 1 udp 1686052607 127.0.0.1 40001 typ srflx raddr 0.0.0.0 rport 40000\r\n"
      "a=rtcp:40000 IN IP4 127.0.0.1\r\n";
  // The srflx line must survive: its own port is 40001, and the 40000 after rport is followed by
  // the line end, not by " typ ".
  const std::string announced = MediaSession::AnnouncedSdp(sdp, 40000, 50000);
  EXPECT_NE(announced.find("127.0.0.1 50000 typ host"), std::string::npos);
  EXPECT_NE(announced.find("127.0.0.1 40001 typ srflx raddr 0.0.0.0 rport 40000"), std::string::npos);
  EXPECT_NE(announced.find("a=rtcp:40000"), std::string::npos);
  // 40000 and 50000 have equally many digits, so an unchanged size shows that nothing else was
  // added or lost.
  EXPECT_EQ(announced.size(), sdp.size());
  // An announced port of 0 means there is none, and the text comes back as it was.
  EXPECT_EQ(MediaSession::AnnouncedSdp(sdp, 40000, 0), sdp);
}

// ---- Selective audio's answer --------------------------------------------------------

TEST(WithoutAudioSsrcsTest, DropsTheAudioSsrcLinesOnly) {
  const std::string sdp =
      "v=0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:0\r\n"
      "a=msid:hub a-track\r\n"
      "a=ssrc-group:FID 11 12\r\n"
      "a=ssrc:11 cname:x\r\n"
      "a=ssrc:11 msid:hub a-track\r\n"
      "a=ssrc:12 cname:x\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:1\r\n"
      "a=msid:hub v-track\r\n"
      "a=ssrc-group:FID 21 22\r\n"
      "a=ssrc:21 cname:x\r\n"
      "a=ssrc:22 cname:x\r\n";
  // The audio section keeps its mid and msid and loses its ssrc and ssrc-group lines. The video
  // section keeps both kinds.
  const std::string expected =
      "v=0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:0\r\n"
      "a=msid:hub a-track\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:1\r\n"
      "a=msid:hub v-track\r\n"
      "a=ssrc-group:FID 21 22\r\n"
      "a=ssrc:21 cname:x\r\n"
      "a=ssrc:22 cname:x\r\n";
  EXPECT_EQ(MediaSession::WithoutAudioSsrcs(sdp), expected);
  // A second audio section loses its lines too; a last line without its
  // line end is kept whole.
  EXPECT_EQ(MediaSession::WithoutAudioSsrcs("m=video 9 X 96\na=ssrc:1 cname:x\nm=audio 9 X 111\na=ssrc:2 cname:x\n"
                                            "m=audio 9 X 111\na=ssrc:3 cname:x\na=mid:2"),
            "m=video 9 X 96\na=ssrc:1 cname:x\nm=audio 9 X 111\nm=audio 9 X 111\na=mid:2");
  EXPECT_EQ(MediaSession::WithoutAudioSsrcs(""), "");
}

}  // namespace parts_test
}  // namespace vela::media_server
