#include "sdk/signal/proxy_channel.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/socket_server.h"
#include "sdk/signal/proxy_channel_test_peer.h"
#include "sdk/signal/proxy_listen_server.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"

namespace zuv::signal {
namespace {

using testing::ConnectLoopback;
using testing::OutsidePeer;
using testing::Pattern;
using testing::ReadsEnd;
using testing::ReadUpTo;
using testing::WriteAll;
using vela::testing::WaitUntil;

constexpr size_t kMiB = 1 << 20;

// A listen server on its own socket-server thread, relaying to `peer`.
class ProxyChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::MessageThread::CreateWithSocketServer();
    thread_->Start();
    thread_->Invoke<void>(RTC_FROM_HERE, [this] {
      server_ = std::make_unique<ProxyListenServer>("127.0.0.1", 0, 0);
      server_->set_drain_timeout_ms(5000);
    });
  }
  void TearDown() override {
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { server_.reset(); });
    thread_->Stop();
  }
  // Queues one request for `peer` and connects a client to the listen port.
  int ConnectThrough(const OutsidePeer& peer, int rcvbuf = 0) {
    rtc::SocketAddress listen;
    thread_->Invoke<void>(RTC_FROM_HERE, [&] {
      ProxyConnectRequest r;
      r.ips = {rtc::IPAddress(INADDR_LOOPBACK)};
      r.proxy_uri = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/socket.io/";
      r.transport_id = "t1";
      EXPECT_TRUE(server_->AddProxyConnectRequest(r));
      listen = server_->ListenAddress();
    });
    return ConnectLoopback(listen.port(), rcvbuf);
  }
  size_t Peak() {
    size_t n = 0;
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { n = server_->PeakBuffered(); });
    return n;
  }
  void SetZeroCopy(bool on) {
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { server_->set_zero_copy(on); });
  }
  size_t Channels() {
    size_t n = 0;
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { n = server_->channel_count(); });
    return n;
  }

  std::unique_ptr<rtc::MessageThread> thread_;
  std::unique_ptr<ProxyListenServer> server_;
};

// Local bytes sent while the outside connection is still being made wait in
// the proxy and go out first; neither an empty nor a full wait buffer harms.
TEST_F(ProxyChannelTest, BytesSentWhileConnectingGoFirst) {
  struct Case {
    const char* name;
    size_t early;
    size_t late;
  } cases[] = {
      {"nothing early", 0, 1000},
      {"some early", 100000, 100000},
      {"more early than the buffer holds", kMiB, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutsidePeer::Options options;
    options.mode = OutsidePeer::Mode::kRecord;
    options.hold = true;
    OutsidePeer peer(options);
    const std::string early = Pattern(c.early, 1), late = Pattern(c.late, 2);
    int fd = ConnectThrough(peer);
    ASSERT_GE(fd, 0);
    std::thread writer([&] { EXPECT_TRUE(WriteAll(fd, early.data(), early.size())); });
    // Held in the proxy's buffer up to its limit (less than one read of room left).
    const size_t expect_held = std::min(c.early, ProxySocket::kBufferLimit - ProxySocket::kReadChunk + 1);
    if (c.early > 0) {
      EXPECT_TRUE(WaitUntil([&] { return Peak() >= expect_held; }, 5000)) << Peak();
    } else {
      testing::SleepMs(50);
    }
    EXPECT_EQ(peer.accepted(), 0);
    peer.Release();
    ASSERT_TRUE(WaitUntil([&] { return peer.accepted() == 1; }, 10000));
    writer.join();
    ASSERT_TRUE(WriteAll(fd, late.data(), late.size()));
    close(fd);
    const std::string got = peer.WaitRecorded();
    EXPECT_EQ(got.size(), early.size() + late.size());
    EXPECT_TRUE(got == early + late);
    EXPECT_LE(Peak(), ProxySocket::kBufferLimit);
    EXPECT_TRUE(WaitUntil([&] { return Channels() == 0; }));
  }
}

// 10 MB with a slow reader at either end arrive whole, while the proxy never
// holds more than its limit: it stops reading the fast side instead.
TEST_F(ProxyChannelTest, SlowReaderGetsEverythingWithinTheBufferLimit) {
  const std::string data = Pattern(10 * kMiB, 3);
  // Splice whatever this kernel's splice costs.
  RelayWayJudge splice(RelayWayJudge::Way::kSplice);
  thread_->Invoke<void>(RTC_FROM_HERE, [&] { server_->set_way_judge(&splice); });
  for (bool zero_copy : {true, false}) {
    SCOPED_TRACE(zero_copy ? "zero copy" : "copying");
    SetZeroCopy(zero_copy);
    const size_t peak_before = Peak();
    {
      SCOPED_TRACE("local side reads slowly, through an echo");
      OutsidePeer peer({});
      int fd = ConnectThrough(peer, 65536);
      ASSERT_GE(fd, 0);
      std::thread writer([&] { EXPECT_TRUE(WriteAll(fd, data.data(), data.size())); });
      testing::SleepMs(300);  // everything on the way fills up
      const std::string got = ReadUpTo(fd, data.size(), 5000, 65536, 1);
      writer.join();
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      close(fd);
      ASSERT_TRUE(WaitUntil([&] { return Channels() == 0; }));
    }
    EXPECT_LE(Peak(), ProxySocket::kBufferLimit);
    // The limit was reached, not avoided (the first round sets the peak).
    if (peak_before == 0) {
      EXPECT_GE(Peak(), ProxySocket::kBufferLimit / 2);
    }
    {
      SCOPED_TRACE("outside side reads slowly");
      OutsidePeer::Options options;
      options.mode = OutsidePeer::Mode::kRecord;
      options.start_delay_ms = 300;
      options.read_delay_ms = 1;
      options.rcvbuf = 65536;
      OutsidePeer peer(options);
      int fd = ConnectThrough(peer);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(WriteAll(fd, data.data(), data.size()));
      close(fd);
      const std::string got = peer.WaitRecorded(20000);
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
      ASSERT_TRUE(WaitUntil([&] { return Channels() == 0; }));
    }
    EXPECT_LE(Peak(), ProxySocket::kBufferLimit);
  }
}

// What one side writes just before it closes still reaches the other side:
// the channel delivers its buffer before it ends. Small kernel buffers and a
// slow reader at the far end make the end come while the proxy holds bytes.
TEST_F(ProxyChannelTest, TailBeforeACloseArrives) {
  const std::string tail = Pattern(2 * kMiB, 4);
  thread_->Invoke<void>(RTC_FROM_HERE, [this] { server_->set_kernel_buffer_bytes(32768); });
  for (bool zero_copy : {true, false}) {
    SCOPED_TRACE(zero_copy ? "zero copy" : "copying");
    SetZeroCopy(zero_copy);
    {
      SCOPED_TRACE("local side writes and closes");
      vela::testing::LineRecorder lines;
      OutsidePeer::Options options;
      options.mode = OutsidePeer::Mode::kRecord;
      options.start_delay_ms = 200;
      options.read_delay_ms = 1;
      options.rcvbuf = 65536;
      OutsidePeer peer(options);
      int fd = ConnectThrough(peer);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(WriteAll(fd, tail.data(), tail.size()));
      close(fd);
      const std::string got = peer.WaitRecorded(20000);
      EXPECT_EQ(got.size(), tail.size());
      EXPECT_TRUE(got == tail);
      EXPECT_GE(lines.Count("draining "), 1u);  // the close came with bytes still held
    }
    ASSERT_TRUE(WaitUntil([&] { return Channels() == 0; }));
    {
      SCOPED_TRACE("outside side writes and closes");
      vela::testing::LineRecorder lines;
      OutsidePeer::Options options;
      options.mode = OutsidePeer::Mode::kSendThenClose;
      options.payload = tail;
      OutsidePeer peer(options);
      int fd = ConnectThrough(peer, 65536);
      ASSERT_GE(fd, 0);
      testing::SleepMs(200);
      const std::string got = ReadUpTo(fd, tail.size(), 5000, 32768, 1);
      EXPECT_EQ(got.size(), tail.size());
      EXPECT_TRUE(got == tail);
      EXPECT_TRUE(ReadsEnd(fd));
      EXPECT_GE(lines.Count("draining "), 1u);
      close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return Channels() == 0; }));
  }
}

// ---- the channel on its own --------------------------------------------------

class RecordingObserver : public ProxyChannelObserver {
 public:
  void OnProxyChannelClosed(std::weak_ptr<ProxyChannel> weak) override {
    ++calls;
    if (auto channel = weak.lock()) {
      channel->Close();
      if (channel == held) held.reset();
    }
  }
  int calls = 0;
  std::shared_ptr<ProxyChannel> held;
};

class ProxyChannelAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::MessageThread::CreateWithSocketServer();
    thread_->Start();
  }
  void TearDown() override {
    thread_->Invoke<void>(RTC_FROM_HERE, [this] { observer_.held.reset(); });
    thread_->Stop();
  }
  // On the channel thread: a socket connected to `peer`.
  ProxySocket* SocketTo(const OutsidePeer& peer, int32_t type) {
    rtc::Socket* raw = thread_->socketserver()->CreateSocket(AF_INET, SOCK_STREAM);
    ProxySocket* s =
        ProxySocket::Create(raw, rtc::SocketAddress("127.0.0.1", 0), rtc::SocketAddress("127.0.0.1", peer.port()));
    if (s) {
      s->id = "c1";
      s->type = type;
    }
    return s;
  }
  int Calls() {
    int n = 0;
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { n = observer_.calls; });
    return n;
  }

  std::unique_ptr<rtc::MessageThread> thread_;
  RecordingObserver observer_;
};

// Only the first end of either side is reported, always in a later task, and
// not at all once the channel is gone.
TEST_F(ProxyChannelAloneTest, OneReportPerChannel) {
  OutsidePeer::Options closing;
  closing.mode = OutsidePeer::Mode::kSendThenClose;
  OutsidePeer a(closing), b(closing);
  OutsidePeer echo_a({}), echo_b({});
  struct Case {
    const char* name;
    bool peers_close;  // both peers end their connections
    bool handlers;     // both close handlers called directly
    bool destroy;      // the channel dropped in the same task
    int reports;
  } cases[] = {
      {"both sockets end", true, false, false, 1},
      {"both close handlers", false, true, false, 1},
      {"dropped before the report", false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_->Invoke<void>(RTC_FROM_HERE, [&] {
      observer_.calls = 0;
      ProxySocket* in = SocketTo(c.peers_close ? a : echo_a, kLocalSocket);
      ProxySocket* out = SocketTo(c.peers_close ? b : echo_b, kRemoteSocket);
      ASSERT_TRUE(in && out);
      observer_.held = CreateProxyChannel(in, out, &observer_);
      if (c.handlers) {
        observer_.held->OnInternalSocketClosed(in, 0);
        observer_.held->OnExternalSocketClosed(out, 0);
        EXPECT_EQ(observer_.calls, 0);  // never inside the close callback
        EXPECT_TRUE(observer_.held->closed());
      }
      if (c.destroy) observer_.held.reset();
    });
    EXPECT_TRUE(WaitUntil([&] { return Calls() >= c.reports; }, 3000));
    testing::SleepMs(100);
    EXPECT_EQ(Calls(), c.reports);
    thread_->Invoke<void>(RTC_FROM_HERE, [&] { observer_.held.reset(); });
  }
}

// A drain that cannot finish ends at the time-out: here the local side ends
// while the outside connection is still being made (its SYN goes unanswered).
TEST_F(ProxyChannelAloneTest, StalledDrainEndsAtTheTimeOut) {
  vela::testing::LineRecorder lines;
  OutsidePeer::Options sending;
  sending.mode = OutsidePeer::Mode::kSendThenClose;
  sending.payload = "early bytes";
  OutsidePeer local(sending);
  OutsidePeer::Options held;
  held.hold = true;
  OutsidePeer outside(held);
  thread_->Invoke<void>(RTC_FROM_HERE, [&] {
    ProxySocket* in = SocketTo(local, kLocalSocket);
    ProxySocket* out = SocketTo(outside, kRemoteSocket);
    ASSERT_TRUE(in && out);
    observer_.held = CreateProxyChannel(in, out, &observer_);
    observer_.held->set_drain_timeout_ms(300);
  });
  ASSERT_TRUE(WaitUntil([&] { return lines.Count("draining 11 bytes") == 1; }));
  EXPECT_FALSE(WaitUntil([&] { return Calls() > 0; }, 150)) << "reported before the drain time-out";
  EXPECT_TRUE(WaitUntil([&] { return Calls() == 1; }, 2000));
  EXPECT_EQ(lines.Count("ProxyChannel drain timed out"), 1u);
  thread_->Invoke<void>(RTC_FROM_HERE, [&] { observer_.held.reset(); });
}

// Without an outside socket, local bytes are dropped and logged as such.
TEST_F(ProxyChannelAloneTest, NoExternalSocketRelaysNothing) {
  vela::testing::LineRecorder lines;
  OutsidePeer::Options sending;
  sending.mode = OutsidePeer::Mode::kSendThenClose;
  sending.payload = "hello";
  OutsidePeer peer(sending);
  thread_->Invoke<void>(RTC_FROM_HERE, [&] {
    ProxySocket* in = SocketTo(peer, kLocalSocket);
    ASSERT_TRUE(in);
    observer_.held = CreateProxyChannel(in, nullptr, &observer_);
  });
  EXPECT_TRUE(WaitUntil([&] { return Calls() == 1; }));
  EXPECT_EQ(lines.Count("OnInternalSocketRead, id=c1, type=local_socket, size=5"), 1u);
  EXPECT_EQ(lines.Count("OnInternalSocketRead, id=c1, type=local_socket, "
                        "external_socket is null or channel closed"),
            1u);
}

// The relay splices only where its spliced blocks cost clearly less CPU per
// byte than its copied ones. A block costs its thread's CPU time from the
// end of its first move to the end of its last; the two ways take turns, a
// block each, until each has its count; an odd block on either side, moves
// of the other way and small moves do not decide.
TEST(RelayWayJudgeTest, SpliceOnlyWhereItCostsClearlyLessThanCopies) {
  using Way = RelayWayJudge::Way;
  struct Case {
    const char* name;
    double splice, copy;  // CPU seconds per MiB
    Way expected;
  } cases[] = {
      {"splice half the copies' cost", 0.5, 1.0, Way::kSplice},
      {"splice just under the threshold", 0.78, 1.0, Way::kSplice},
      {"splice just above the threshold", 0.85, 1.0, Way::kCopy},
      {"splice as dear as the copies", 1.0, 1.0, Way::kCopy},
      {"splice dearer", 1.3, 1.0, Way::kCopy},
  };
  constexpr size_t kMove = 1 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayWayJudge judge;
    double clock = 100;  // the thread's CPU clock
    int blocks = 0;
    while (!judge.decided() && blocks < 100) {
      const Way way = judge.Next();
      const Way other = way == Way::kSplice ? Way::kCopy : Way::kSplice;
      // The first block of each way costs ten times its usual.
      const double per_mib = (way == Way::kSplice ? c.splice : c.copy) * (blocks < 2 ? 10 : 1);
      clock += 5;  // before the block: not its cost
      judge.Moved(way, kMove, clock);
      for (size_t moved = 0; moved < RelayWayJudge::kBlockBytes; moved += kMove) {
        clock += per_mib;
        // Made before the turn: ignored, yet its time is the block's.
        judge.Moved(other, kMove, clock);
        judge.Moved(way, RelayWayJudge::kCountedMove - 1, clock);
        EXPECT_EQ(judge.Next(), way);
        judge.Moved(way, kMove, clock);
      }
      ++blocks;
      if (!judge.decided()) {
        EXPECT_NE(judge.Next(), way) << "block " << blocks;
      }
    }
    EXPECT_EQ(blocks, 2 * RelayWayJudge::kBlocksEach);
    EXPECT_EQ(judge.Next(), c.expected);
    EXPECT_NEAR(judge.MedianSecondsPerMiB(Way::kSplice), c.splice, 1e-9);
    EXPECT_NEAR(judge.MedianSecondsPerMiB(Way::kCopy), c.copy, 1e-9);
    // Decided once: later moves change nothing.
    const Way wrong = c.expected == Way::kSplice ? Way::kCopy : Way::kSplice;
    for (int i = 0; i < 1000; ++i) judge.Moved(wrong, kMove, clock += (wrong == Way::kSplice ? 0 : 0.001));
    EXPECT_EQ(judge.Next(), c.expected);
  }
}

TEST(ProxySocketTypeNameTest, Names) {
  const std::pair<int32_t, const char*> cases[] = {{kUnknownSocket, "unknown_socket"},
                                                   {kListenSocket, "listen_socket"},
                                                   {kLocalSocket, "local_socket"},
                                                   {kRemoteSocket, "remote_socket"},
                                                   {4, "unknown_socket"},
                                                   {-1, "unknown_socket"}};
  for (const auto& [type, name] : cases) EXPECT_STREQ(ProxySocketTypeName(type), name) << type;
}

}  // namespace
}  // namespace zuv::signal
