#include "testing/udp_relay/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/udp_relay/netem_namespace.h"
#include "testing/udp_relay/rtp_loss_script.h"
#include "testing/common/loopback_util.h"

namespace vela::testing {
namespace {

std::string Loopback(bool ipv6, uint16_t port) {
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

uint16_t PortOf(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// A UDP echo server on loopback that remembers the source ports it saw.
class UdpEcho {
 public:
  explicit UdpEcho(bool ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;  // bursts of hundreds of datagrams must not overflow
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    std::string a = Loopback(ipv6, 0);
    bind(fd_, reinterpret_cast<const sockaddr*>(a.data()), socklen_t(a.size()));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = PortOf(bound);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        sources_.insert(PortOf(from));
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  size_t sources() const { return sources_.size(); }  // read after traffic stopped

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::set<uint16_t> sources_;
  std::thread thread_;
};

class Client {
 public:
  Client(bool ipv6, uint16_t port) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string a = Loopback(ipv6, port);
    connect(fd_, reinterpret_cast<const sockaddr*>(a.data()), socklen_t(a.size()));
    int big = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Client() { close(fd_); }
  uint16_t local_port() const {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
    return PortOf(bound);
  }
  void Send(uint32_t seq) {
    char buf[100] = {0};
    memcpy(buf, &seq, sizeof seq);
    ASSERT_EQ(send(fd_, buf, sizeof buf, 0), ssize_t(sizeof buf));
  }
  void SendBytes(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  // Replies (their sequence numbers) until `expected` arrived or nothing came
  // for quiet_ms.
  std::vector<uint32_t> Receive(size_t expected, int quiet_ms = 300) {
    std::vector<uint32_t> got;
    while (got.size() < expected) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 4) {
        uint32_t seq;
        memcpy(&seq, buf, sizeof seq);
        got.push_back(seq);
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
};

class UdpRelayFamilyTest : public ::testing::TestWithParam<bool> {};

TEST_P(UdpRelayFamilyTest, PassesBothWaysInOrderWithOneUpstreamPerClient) {
  UdpEcho echo(GetParam());
  auto relay = UdpRelay::Start(GetParam(), echo.port());
  ASSERT_TRUE(relay);
  Client a(GetParam(), relay->port()), b(GetParam(), relay->port());
  for (uint32_t i = 0; i < 200; ++i) a.Send(i);
  std::vector<uint32_t> got = a.Receive(200);
  ASSERT_EQ(got.size(), 200u);
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
  b.Send(7);
  EXPECT_EQ(b.Receive(1), std::vector<uint32_t>{7});
  EXPECT_EQ(relay->flows(), 2u);
  UdpRelay::Stats up = relay->stats(UdpRelay::kToServer);
  EXPECT_EQ(up.received, 201u);
  EXPECT_EQ(up.forwarded, 201u);
  EXPECT_EQ(relay->stats(UdpRelay::kToClient).forwarded, 201u);
  relay.reset();
  EXPECT_EQ(echo.sources(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpRelayFamilyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

struct ImpairmentCase {
  const char* name;
  UdpRelay::Direction direction;
  UdpRelay::Impairment impairment;
  size_t min_replies, max_replies;
  bool out_of_order;
};

class UdpRelayImpairmentTest : public ::testing::TestWithParam<ImpairmentCase> {};

TEST_P(UdpRelayImpairmentTest, AppliesTheImpairment) {
  const ImpairmentCase& c = GetParam();
  constexpr uint32_t kCount = 500;
  UdpEcho echo(false);
  auto relay = UdpRelay::Start(false, echo.port(), 42);
  ASSERT_TRUE(relay);
  relay->Set(c.direction, c.impairment);
  Client client(false, relay->port());
  for (uint32_t i = 0; i < kCount; ++i) {
    client.Send(i);
    if (i % 50 == 49) usleep(2000);  // a loaded machine must not lose any on its own
  }
  std::vector<uint32_t> got = client.Receive(c.max_replies + 1);
  EXPECT_GE(got.size(), c.min_replies);
  EXPECT_LE(got.size(), c.max_replies);
  bool reordered = false;
  for (size_t i = 1; i < got.size(); ++i) reordered |= got[i] < got[i - 1];
  EXPECT_EQ(reordered, c.out_of_order);
  UdpRelay::Direction d = c.direction == UdpRelay::kToClient ? UdpRelay::kToClient
                                                               : UdpRelay::kToServer;
  UdpRelay::Stats st = relay->stats(d);
  EXPECT_EQ(st.received + st.duplicated, st.forwarded + st.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpRelayImpairmentTest,
    ::testing::Values(
        ImpairmentCase{"AllLostToServer", UdpRelay::kToServer, {.loss = 1.0}, 0, 0, false},
        ImpairmentCase{"AllLostToClient", UdpRelay::kToClient, {.loss = 1.0}, 0, 0, false},
        ImpairmentCase{"ThirtyPercentLoss", UdpRelay::kToServer, {.loss = 0.3}, 300, 400, false},
        ImpairmentCase{"EveryDatagramTwice", UdpRelay::kToClient, {.duplicate = 1.0}, 1000, 1000,
                       false},
        ImpairmentCase{"HalfHeldBack", UdpRelay::kToServer, {.reorder = 0.5, .reorder_ms = 20},
                       500, 500, true},
        ImpairmentCase{"BlackHole", UdpRelay::kBoth, {.black_hole = true}, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Loss of a seeded Gilbert-Elliott chain: the long-run share asked for, in
// runs of about the mean burst (plain loss: runs of about one), and the same
// datagrams lost again for the same seed.
// A port picked for a peer that binds it later (a relayed callee's) is one
// the system never hands out itself: sockets bound meanwhile to ports of
// the system's choosing cannot take it, and it is still free to bind.
TEST(FreeUdpPortTest, APortForALaterBindIsOutsideTheRangeTheSystemPicksFrom) {
  int low = 0, high = 0;
  EphemeralPortRange(&low, &high);
  std::vector<int> held;
  std::set<uint16_t> taken;
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    taken.insert(BindLoopbackAnyPort(fd));
  }
  for (int i = 0; i < 50; ++i) {
    const uint16_t port = FreeUdpPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(port < low || port > high) << port << " in the system's range " << low << "-" << high;
    EXPECT_EQ(taken.count(port), 0u) << port;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t length = LoopbackAddress(false, port, &address);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << port << ": " << strerror(errno);
    close(fd);
  }
  for (int fd : held) close(fd);
}

TEST(UdpRelayTest, GilbertElliottLossComesInBurstsOfTheMeanAsked) {
  struct Case {
    const char* name;
    UdpRelay::Impairment impairment;
    double min_share, max_share, min_run, max_run;
  };
  const Case cases[] = {
      {"Bernoulli", {.loss = 0.1}, 0.08, 0.12, 1.0, 1.3},
      {"MeanBurst3", {.loss = 0.1, .mean_burst = 3}, 0.07, 0.13, 2.5, 3.5},
      {"HalfLostInTheBadState", {.loss = 0.1, .mean_burst = 6, .bad_loss = 0.5}, 0.07, 0.13, 1.3, 2.5},
  };
  constexpr uint32_t kCount = 4000;
  auto lost_of = [&](const UdpRelay::Impairment& impairment, uint32_t seed) {
    UdpEcho echo(false);
    auto relay = UdpRelay::Start(false, echo.port(), seed);
    EXPECT_TRUE(relay);
    std::vector<bool> lost(kCount, true);
    if (!relay) return lost;
    relay->Set(UdpRelay::kToServer, impairment);
    Client client(false, relay->port());
    for (uint32_t i = 0; i < kCount; ++i) {
      client.Send(i);
      if (i % 50 == 49) usleep(2000);  // a loaded machine must not lose any on its own
    }
    for (uint32_t seq : client.Receive(kCount)) lost[seq] = false;
    EXPECT_EQ(relay->stats(UdpRelay::kToServer).dropped,
              static_cast<uint64_t>(std::count(lost.begin(), lost.end(), true)));
    return lost;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> lost = lost_of(c.impairment, 9);
    int losses = 0, runs = 0;
    for (uint32_t i = 0; i < kCount; ++i) {
      losses += lost[i];
      runs += lost[i] && (i == 0 || !lost[i - 1]);
    }
    const double share = double(losses) / kCount, run = runs ? double(losses) / runs : 0;
    EXPECT_GE(share, c.min_share);
    EXPECT_LE(share, c.max_share);
    EXPECT_GE(run, c.min_run);
    EXPECT_LE(run, c.max_run);
    EXPECT_EQ(lost_of(c.impairment, 9), lost);
  }
}

// The script's chain: one seed gives one sequence, another seed another, and
// the long-run share and mean burst are near those asked.
TEST(RtpLossScriptTest, GilbertElliottHasTheShareAndBurstsAskedPerSeed) {
  struct Case {
    const char* name;
    double loss, mean_burst;
  };
  const Case cases[] = {{"8 %, bursts of 3", 0.08, 3}, {"2 %, bursts of 1.5", 0.02, 1.5}, {"20 %, bursts of 6", 0.2, 6}};
  constexpr size_t kPackets = 200000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> lost = RtpLossScript::GilbertElliott(kPackets, c.loss, c.mean_burst, 44121);
    EXPECT_EQ(RtpLossScript::GilbertElliott(kPackets, c.loss, c.mean_burst, 44121), lost);
    EXPECT_NE(RtpLossScript::GilbertElliott(kPackets, c.loss, c.mean_burst, 44122), lost);
    size_t losses = 0, bursts = 0;
    for (size_t i = 0; i < kPackets; ++i) {
      losses += lost[i];
      bursts += lost[i] && (i == 0 || !lost[i - 1]);
    }
    EXPECT_NEAR(double(losses) / kPackets, c.loss, 0.1 * c.loss);
    ASSERT_GT(bursts, 0u);
    EXPECT_NEAR(double(losses) / bursts, c.mean_burst, 0.1 * c.mean_burst);
  }
}

// Two relays given one script, their streams interleaved with other
// datagrams in different ways (another SSRC, RTCP, datagrams that are no
// RTP): each loses the same packets of the scripted stream, by index from
// the first packet after Start and across the sequence numbers' wrap; the
// other SSRC's packets by the second sequence in their order; RTCP and the
// rest pass. Before Start and after Stop nothing is lost.
TEST(RtpLossScriptTest, RelaysOfOneScriptLoseTheSamePacketsOfTheirStreams) {
  constexpr uint32_t kScripted = 0x5eed, kOther = 0xabcd;
  constexpr int kPackets = 400;
  constexpr int kStart = 20, kStop = kStart + 250;
  const std::vector<bool> lost = RtpLossScript::GilbertElliott(kPackets, 0.2, 3, 7);
  const auto lost_before_stop = std::count(lost.begin(), lost.begin() + (kStop - kStart), true);
  ASSERT_GT(lost_before_stop, 20);
  ASSERT_GT(std::count(lost.begin() + (kStop - kStart), lost.end(), true), 5);
  const std::vector<bool> others_lost = RtpLossScript::GilbertElliott(3 * kPackets, 0.2, 3, 8);
  auto rtp = [](uint8_t payload_type, uint16_t seq, uint32_t ssrc) {
    std::vector<uint8_t> p(60, 0);
    p[0] = 0x80;
    p[1] = payload_type;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    return p;
  };
  // What the echo returned of each kind: payload type 111 the scripted
  // stream's sequence numbers, 96 the other's, 201 RTCP, 0 no RTP.
  auto run = [&](int others_per_packet, uint16_t first_seq) {
    std::map<int, std::vector<uint16_t>> got;
    UdpEcho echo(false);
    auto relay = UdpRelay::Start(false, echo.port());
    EXPECT_TRUE(relay);
    if (!relay) return got;
    auto script = std::make_shared<RtpLossScript>(lost);
    script->SetSsrc(kScripted);
    script->SetOthers(others_lost);
    relay->SetFilter([script](UdpRelay::Direction d, uint64_t i, const uint8_t* p, size_t n) {
      return (*script)(d, i, p, n);
    });
    Client client(false, relay->port());
    size_t sent = 0;
    std::vector<uint32_t> heads;
    auto send = [&](const std::vector<uint8_t>& bytes) {
      client.SendBytes(bytes);
      if (++sent % 50 == 0) usleep(2000);
    };
    // What was sent so far has come back (or was lost): the relay has
    // judged it before the script starts or stops.
    auto drain = [&] {
      for (uint32_t head : client.Receive(sent - heads.size())) heads.push_back(head);
    };
    uint16_t seq = first_seq;
    for (int i = 0; i < kPackets; ++i) {
      if (i == kStart || i == kStop) {
        drain();
        sent = heads.size();
        if (i == kStart) script->Start();
        if (i == kStop) script->Stop();
      }
      send(rtp(111, seq++, kScripted));
      for (int k = 0; k < others_per_packet; ++k) {
        send(rtp(96, uint16_t(i * 3 + k), kOther));
        send(rtp(201, 0, kScripted));
        send(std::vector<uint8_t>(40, 0));
      }
    }
    drain();
    for (uint32_t head : heads) {
      const int type = head >> 8 & 0x7F, value = int((head >> 16 & 0xFF) << 8 | head >> 24);
      const uint8_t first = head & 0xFF;
      got[first == 0x80 ? (type == 201 - 128 ? 201 : type) : 0].push_back(uint16_t(value));
    }
    const RtpLossScript::Counts counts = script->counts();
    EXPECT_EQ(counts.packets, uint64_t{kPackets - kStart});
    EXPECT_EQ(counts.bytes, uint64_t{kPackets - kStart} * 60);
    EXPECT_EQ(counts.dropped, uint64_t(lost_before_stop));
    EXPECT_EQ(counts.others, uint64_t((kPackets - kStart) * others_per_packet));
    EXPECT_EQ(counts.others_dropped,
              uint64_t(std::count(others_lost.begin(), others_lost.begin() + (kStop - kStart) * others_per_packet, true)));
    return got;
  };
  std::vector<uint16_t> expected;
  for (int i = 0; i < kPackets; ++i) {
    if (i < kStart || i >= kStop || !lost[i - kStart]) expected.push_back(uint16_t(65500 + i));
  }
  for (int others : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(others) + " other datagrams of each kind a packet");
    std::map<int, std::vector<uint16_t>> got = run(others, 65500);
    EXPECT_EQ(got[111], expected);
    std::vector<uint16_t> others_expected;
    for (int i = 0; i < kPackets; ++i) {
      for (int k = 0; k < others; ++k) {
        const int order = (i - kStart) * others + k;
        if (i < kStart || i >= kStop || !others_lost[order]) others_expected.push_back(uint16_t(i * 3 + k));
      }
    }
    EXPECT_EQ(got[96], others_expected);
    EXPECT_EQ(got[201].size(), size_t(kPackets * others));
    EXPECT_EQ(got[0].size(), size_t(kPackets * others));
  }
}

TEST(UdpRelayTest, DelayAppliesInEachDirection) {
  UdpEcho echo(false);
  auto relay = UdpRelay::Start(false, echo.port());
  ASSERT_TRUE(relay);
  relay->Set(UdpRelay::kBoth, {.delay_ms = 30});
  Client client(false, relay->port());
  int64_t start = NowMs();
  client.Send(1);
  ASSERT_EQ(client.Receive(1, 2000).size(), 1u);
  EXPECT_GE(NowMs() - start, 60);
}

TEST(UdpRelayTest, BlackHoleSwitchesAtRunTime) {
  UdpEcho echo(false);
  auto relay = UdpRelay::Start(false, echo.port());
  ASSERT_TRUE(relay);
  Client client(false, relay->port());
  client.Send(1);
  EXPECT_EQ(client.Receive(1, 2000).size(), 1u);
  relay->SetBlackHole(true);
  client.Send(2);
  EXPECT_TRUE(client.Receive(1, 200).empty());
  relay->SetBlackHole(false);
  client.Send(3);
  EXPECT_EQ(client.Receive(1, 2000), std::vector<uint32_t>{3});
}

TEST(UdpRelayTest, FilterScriptsSingleDatagrams) {
  UdpEcho echo(false);
  auto relay = UdpRelay::Start(false, echo.port());
  ASSERT_TRUE(relay);
  relay->SetFilter([](UdpRelay::Direction d, uint64_t index, const uint8_t*, size_t) {
    if (d != UdpRelay::kToServer) return UdpRelay::kPass;
    return index == 0 ? UdpRelay::kDrop : index == 1 ? UdpRelay::kDuplicate : UdpRelay::kPass;
  });
  Client client(false, relay->port());
  for (uint32_t i = 0; i < 3; ++i) client.Send(i);
  EXPECT_EQ(client.Receive(4), (std::vector<uint32_t>{1, 1, 2}));
  // Bytes as datagrams: all three reached the relay, the dropped one went
  // nowhere and the duplicated one twice; the echoes came back as sent.
  const UdpRelay::Stats up = relay->stats(UdpRelay::kToServer);
  EXPECT_EQ(up.received_bytes, 3u * 100);
  EXPECT_EQ(up.forwarded_bytes, 3u * 100);
  const UdpRelay::Stats down = relay->stats(UdpRelay::kToClient);
  EXPECT_EQ(down.received_bytes, 3u * 100);
  EXPECT_EQ(down.forwarded_bytes, 3u * 100);
}

// The flow filter tells the clients apart: it sees each client's own port
// both ways, and what it drops of one client's flow leaves the other's
// whole; it is asked only for what the datagram filter passed, and its
// duplicates count.
TEST(UdpRelayTest, FlowFilterActsOnOneClientsFlow) {
  UdpEcho echo(false);
  auto relay = UdpRelay::Start(false, echo.port());
  ASSERT_TRUE(relay);
  Client kept(false, relay->port());
  Client lossy(false, relay->port());
  const uint16_t lossy_port = lossy.local_port();
  std::mutex mutex;
  std::map<std::pair<int, uint16_t>, int> seen;  // (direction, client port) -> datagrams
  relay->SetFilter([](UdpRelay::Direction d, uint64_t index, const uint8_t*, size_t) {
    return d == UdpRelay::kToServer && index == 0 ? UdpRelay::kDrop : UdpRelay::kPass;
  });
  relay->SetFlowFilter([&](UdpRelay::Direction d, uint16_t port, const uint8_t* data, size_t) {
    std::lock_guard<std::mutex> lock(mutex);
    ++seen[{d, port}];
    uint32_t seq;
    memcpy(&seq, data, sizeof seq);
    if (d == UdpRelay::kToClient && port == lossy_port) return UdpRelay::kDrop;
    return d == UdpRelay::kToServer && seq == 7 ? UdpRelay::kDuplicate : UdpRelay::kPass;
  });
  for (uint32_t i = 0; i < 5; ++i) kept.Send(i);
  EXPECT_EQ(kept.Receive(4), (std::vector<uint32_t>{1, 2, 3, 4})) << "the first one the datagram filter dropped";
  for (uint32_t i = 5; i < 10; ++i) lossy.Send(i);
  EXPECT_TRUE(lossy.Receive(1).empty()) << "every echo to the lossy client dropped";
  std::lock_guard<std::mutex> lock(mutex);
  const std::map<std::pair<int, uint16_t>, int> want = {{{UdpRelay::kToServer, kept.local_port()}, 4},
                                                        {{UdpRelay::kToClient, kept.local_port()}, 4},
                                                        {{UdpRelay::kToServer, lossy_port}, 5},
                                                        {{UdpRelay::kToClient, lossy_port}, 6}};
  EXPECT_EQ(seen, want) << "seq 7 duplicated on its way up, so its echo came twice";
  EXPECT_EQ(relay->stats(UdpRelay::kToClient).dropped, 6u);
}

// The relay thread held in the filter on the first datagram while the
// client sends the second: that one waits in the socket, and its arrival is
// still when it was sent, not when the relay read it.
TEST(UdpRelayTest, ForwardsTellWhenEachDatagramArrivedAndLeft) {
  using Clock = std::chrono::steady_clock;
  auto ns = [](Clock::time_point t) { return uint64_t(t.time_since_epoch().count()); };
  UdpEcho echo(false);
  auto relay = UdpRelay::Start(false, echo.port());
  ASSERT_TRUE(relay);
  constexpr uint64_t kDelayNs = 30'000'000;
  relay->Set(UdpRelay::kToServer, {.delay_ms = 30});
  std::atomic<bool> second_sent{false};
  std::atomic<uint64_t> released_ns{0};
  relay->SetFilter([&](UdpRelay::Direction d, uint64_t index, const uint8_t*, size_t) {
    if (d == UdpRelay::kToServer && index == 0) {
      const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
      while (!second_sent && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released_ns = ns(Clock::now());
    }
    return UdpRelay::kPass;
  });
  struct Seen {
    UdpRelay::Direction direction;
    uint32_t seq;
    uint64_t arrived_ns, sent_ns;
  };
  std::vector<Seen> seen;  // under the relay's lock, read once traffic stopped
  relay->SetForwardObserver([&](const UdpRelay::Forwarded& f) {
    uint32_t seq = 0;
    if (f.size >= sizeof seq) memcpy(&seq, f.data, sizeof seq);
    seen.push_back({f.direction, seq, f.arrived_ns, f.sent_ns});
  });
  Client client(false, relay->port());
  const uint64_t before_first = ns(Clock::now());
  client.Send(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t before_second = ns(Clock::now());
  client.Send(2);
  const uint64_t after_second = ns(Clock::now());
  second_sent = true;
  ASSERT_EQ(client.Receive(2, 2000), (std::vector<uint32_t>{1, 2}));
  relay->SetForwardObserver(nullptr);

  ASSERT_EQ(seen.size(), 4u);
  const uint64_t sent_at[] = {before_first, before_second};
  for (const Seen& s : seen) {
    SCOPED_TRACE(::testing::Message() << "datagram " << s.seq << " direction " << s.direction);
    ASSERT_TRUE(s.seq == 1 || s.seq == 2);
    EXPECT_GE(s.sent_ns, s.arrived_ns);
    if (s.direction != UdpRelay::kToServer) continue;
    EXPECT_GE(s.arrived_ns, sent_at[s.seq - 1]);
    EXPECT_GE(s.sent_ns - s.arrived_ns, kDelayNs);
  }
  const auto second = std::find_if(seen.begin(), seen.end(),
                                   [](const Seen& s) { return s.direction == UdpRelay::kToServer && s.seq == 2; });
  ASSERT_NE(second, seen.end());
  EXPECT_LE(second->arrived_ns, after_second) << "the kernel's time, not the relay's read";
  EXPECT_GE(second->sent_ns, released_ns) << "the time it left, after the relay read it";
}

// The rate cap: a burst leaves at the cap's pace through its drop-tail
// queue, whose limits (bytes, waiting time, the first reached) drop the rest
// and count them; a new rate applies to the datagrams that follow.
TEST(UdpRelayTest, RateCapPacesABurstThroughItsDropTailQueue) {
  struct Case {
    const char* name;
    int64_t queue_bytes;
    int queue_ms;
    size_t passed;  // of a burst of 40 100-byte datagrams at 80 kbit/s (10 ms each)
  };
  const Case cases[] = {
      {"waiting up to 95 ms", 0, 95, 10},
      {"450 bytes", 450, 0, 4},
      {"250 bytes before 95 ms", 250, 95, 2},
      {"no limit", 0, 0, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpEcho echo(false);
    auto relay = UdpRelay::Start(false, echo.port());
    ASSERT_TRUE(relay);
    // Under the relay's lock, read once traffic stopped.
    std::vector<uint64_t> left_ns;  // when each was sent
    std::vector<uint64_t> due_ns;   // when the link had it leave
    std::vector<uint64_t> passed_arrived_ns, arrived_ns;  // those passed; all that came
    relay->SetForwardObserver([&](const UdpRelay::Forwarded& f) {
      if (f.direction != UdpRelay::kToServer) return;
      left_ns.push_back(f.sent_ns);
      due_ns.push_back(f.due_ns);
      passed_arrived_ns.push_back(f.arrived_ns);
    });
    relay->SetArrivalObserver([&](UdpRelay::Direction direction, const uint8_t*, size_t, uint64_t ns) {
      if (direction == UdpRelay::kToServer) arrived_ns.push_back(ns);
    });
    relay->Set(UdpRelay::kToServer, {.rate_bps = 80000, .queue_bytes = c.queue_bytes, .queue_ms = c.queue_ms});
    Client client(false, relay->port());
    for (uint32_t i = 0; i < 40; ++i) client.Send(i);
    std::vector<uint32_t> got = client.Receive(c.passed + 1, 600);
    ASSERT_EQ(got.size(), c.passed);
    for (uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i) << "the queue's head passes, its tail drops";
    UdpRelay::Stats up = relay->stats(UdpRelay::kToServer);
    EXPECT_EQ(up.forwarded, c.passed);
    EXPECT_EQ(up.queue_dropped, 40 - c.passed);
    EXPECT_EQ(up.dropped, up.queue_dropped);
    EXPECT_EQ(relay->stats(UdpRelay::kToClient).queue_dropped, 0u) << "the other direction has no cap";
    {
      relay->SetForwardObserver(nullptr);
      relay->SetArrivalObserver(nullptr);
      // Every datagram is seen arriving, the dropped too, in order; the
      // passed ones, the head, with the same arrival times.
      ASSERT_EQ(arrived_ns.size(), 40u);
      EXPECT_TRUE(std::is_sorted(arrived_ns.begin(), arrived_ns.end()));
      EXPECT_TRUE(std::equal(passed_arrived_ns.begin(), passed_arrived_ns.end(), arrived_ns.begin()));
      ASSERT_EQ(left_ns.size(), c.passed);
      // The link never has two leave closer than the cap allows; the relay
      // thread sends each on time or late (by however late it woke), never
      // early, so that only their send times carry the host's lateness.
      for (size_t i = 1; i < due_ns.size(); ++i) EXPECT_GE(due_ns[i] - due_ns[i - 1], 10000000u) << "datagram " << i;
      for (size_t i = 0; i < due_ns.size(); ++i) EXPECT_GE(left_ns[i], due_ns[i]) << "datagram " << i;
      const double span_ms = double(left_ns.back() - left_ns.front()) / 1e6;
      EXPECT_LE(span_ms, 10.0 * double(c.passed - 1) + 20);
    }
    // Twice the rate from now on: 5 ms a datagram, so twice as many fit in
    // 95 ms of waiting.
    if (c.queue_ms == 0 || c.queue_bytes != 0) continue;
    relay->Set(UdpRelay::kToServer, {.rate_bps = 160000, .queue_ms = 95});
    for (uint32_t i = 100; i < 140; ++i) client.Send(i);
    got = client.Receive(21, 600);
    EXPECT_EQ(got.size(), 20u);
    EXPECT_EQ(relay->stats(UdpRelay::kToServer).queue_dropped, 30u + 20u);
  }
}

// Jitter: each datagram's time in the relay follows the normal distribution
// asked for, clamped at 0 (read on quantiles, which a late wake-up of the
// relay thread on a loaded machine moves little; the relay waits in whole
// milliseconds, which adds up to 1 ms), and datagrams leave in the
// order of their new times, so a stream sent 1 ms apart arrives reordered
// (held in arrival order instead, each would wait for those before it, and
// the lower quantiles would rise toward the upper ones).
TEST(UdpRelayTest, JitterDelaysByAClampedNormalAndReleasesInTheNewOrder) {
  struct Case {
    const char* name;
    double mean_ms, deviation_ms;
    // Quantiles of the held time (ms): the 40th at most `p40_max`, the 75th
    // within [p75_min, p75_max]; the middle half spans [iqr_min, iqr_max].
    double p40_max, p75_min, p75_max, iqr_min, iqr_max;
  };
  const Case cases[] = {
      // N(20, 5): quantiles 18.7 and 23.4, middle half 6.7 ms wide (held in
      // arrival order, the 40th would be past 24).
      {"mean 20, deviation 5", 20, 5, 21.0, 22.4, 25.5, 5.3, 8.3},
      // N(0, 10): below 0 for half of them, held for none; 75th 6.7 ms.
      {"mean 0, deviation 10", 0, 10, 1.0, 5.5, 9.0, 5.5, 9.0},
  };
  constexpr uint32_t kCount = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpEcho echo(false);
    auto relay = UdpRelay::Start(false, echo.port(), 7);
    ASSERT_TRUE(relay);
    struct Left {
      uint64_t arrived_ns, sent_ns;
    };
    std::vector<Left> left;  // under the relay's lock, read once traffic stopped
    relay->SetForwardObserver([&](const UdpRelay::Forwarded& f) {
      if (f.direction == UdpRelay::kToServer) left.push_back({f.arrived_ns, f.sent_ns});
    });
    relay->Set(UdpRelay::kToServer, {.jitter_mean_ms = c.mean_ms, .jitter_ms = c.deviation_ms});
    Client client(false, relay->port());
    for (uint32_t i = 0; i < kCount; ++i) {
      client.Send(i);
      usleep(1000);
    }
    const std::vector<uint32_t> got = client.Receive(kCount, 500);
    relay->SetForwardObserver(nullptr);
    ASSERT_EQ(got.size(), size_t(kCount));
    ASSERT_EQ(left.size(), size_t(kCount));
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end())) << "1 ms apart, held up to tens of ms";

    std::vector<double> sorted;
    for (const Left& l : left) sorted.push_back(double(l.sent_ns - l.arrived_ns) / 1e6);
    std::sort(sorted.begin(), sorted.end());
    const double p25 = sorted[kCount / 4], p40 = sorted[kCount * 2 / 5], p75 = sorted[kCount * 3 / 4];
    EXPECT_LE(p40, c.p40_max);
    EXPECT_GE(p75, c.p75_min);
    EXPECT_LE(p75, c.p75_max);
    EXPECT_GE(p75 - p25, c.iqr_min);
    EXPECT_LE(p75 - p25, c.iqr_max);
  }
}

// A datagram of the mutation tests: its sequence number, then a pattern.
std::string Datagram(uint32_t seq) {
  std::string d(120, '\0');
  memcpy(d.data(), &seq, sizeof seq);
  for (size_t i = sizeof seq; i < d.size(); ++i) d[i] = char(i * 7 + seq);
  return d;
}

int DifferingBits(const std::string& a, const std::string& b) {
  int n = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += __builtin_popcount(uint8_t(a[i] ^ b[i]));
  return n;
}

// What came back of the datagrams sent: each echo as it arrived.
struct Echoes {
  std::vector<std::string> sent;
  std::vector<std::string> got;
};
Echoes SendThroughMutation(const UdpRelay::Impairment& impairment, uint32_t count, UdpRelay::Stats* stats) {
  UdpEcho echo(false);
  auto relay = UdpRelay::Start(false, echo.port(), 5);
  Echoes out;
  if (!relay) return out;
  relay->Set(UdpRelay::kToServer, impairment);
  const std::string to = Loopback(false, relay->port());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  connect(fd, reinterpret_cast<const sockaddr*>(to.data()), socklen_t(to.size()));
  for (uint32_t i = 0; i < count; ++i) {
    out.sent.push_back(Datagram(i));
    (void)!send(fd, out.sent.back().data(), out.sent.back().size(), 0);
    if (i % 50 == 49) usleep(2000);
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 300) <= 0) break;
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out.got.emplace_back(buf, size_t(n));
  }
  close(fd);
  *stats = relay->stats(UdpRelay::kToServer);
  return out;
}

// Each mutation alone on every datagram: what it does to the bytes.
struct MutationCase {
  const char* name;
  int mutations;
};
class UdpRelayMutationTest : public ::testing::TestWithParam<MutationCase> {};

TEST_P(UdpRelayMutationTest, EveryDatagramSuffersTheMutation) {
  constexpr uint32_t kCount = 200;
  UdpRelay::Stats st;
  const Echoes e = SendThroughMutation({.reorder_ms = 20, .mutate = 1.0, .mutations = GetParam().mutations}, kCount, &st);
  EXPECT_EQ(st.received, kCount);
  EXPECT_EQ(st.mutated, kCount);
  EXPECT_EQ(st.dropped, 0u);
  switch (GetParam().mutations) {
    case UdpRelay::kFlipBits: {
      ASSERT_EQ(e.got.size(), kCount);
      EXPECT_EQ(st.flipped, kCount);
      std::set<int> counts;
      for (const std::string& g : e.got) {
        ASSERT_EQ(g.size(), e.sent[0].size());
        // Find the datagram it came from: the one it differs least from.
        int least = 1 << 30;
        for (const std::string& s : e.sent) least = std::min(least, DifferingBits(g, s));
        EXPECT_GE(least, 1);
        EXPECT_LE(least, 8);
        counts.insert(least);
      }
      EXPECT_GT(counts.size(), 3u) << "the number of bits flipped varies";
      break;
    }
    case UdpRelay::kTruncate: {
      ASSERT_EQ(e.got.size(), kCount);
      EXPECT_EQ(st.truncated, kCount);
      std::set<size_t> sizes;
      for (const std::string& g : e.got) {
        EXPECT_LT(g.size(), e.sent[0].size());
        sizes.insert(g.size());
        // A prefix of one sent datagram (the pattern depends on the number).
        bool prefix = false;
        for (const std::string& s : e.sent) prefix |= s.compare(0, g.size(), g) == 0;
        EXPECT_TRUE(prefix);
      }
      EXPECT_GT(sizes.size(), 20u) << "cut at varying lengths";
      break;
    }
    case UdpRelay::kDuplicateOnce:
      EXPECT_EQ(e.got.size(), 2 * kCount);
      EXPECT_EQ(st.duplicated, kCount);
      for (size_t i = 0; i < e.got.size(); ++i) EXPECT_EQ(e.got[i], e.sent[i / 2]);
      break;
    case UdpRelay::kReorderOnce:
      // All held back alike: late, but intact and in order.
      ASSERT_EQ(e.got.size(), kCount);
      EXPECT_EQ(st.reordered, kCount);
      EXPECT_EQ(e.got, e.sent);
      break;
  }
  EXPECT_EQ(st.received + st.duplicated, st.forwarded + st.dropped);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpRelayMutationTest,
                         ::testing::Values(MutationCase{"FlipBits", UdpRelay::kFlipBits},
                                           MutationCase{"Truncate", UdpRelay::kTruncate},
                                           MutationCase{"DuplicateOnce", UdpRelay::kDuplicateOnce},
                                           MutationCase{"ReorderOnce", UdpRelay::kReorderOnce}),
                         [](const auto& info) { return std::string(info.param.name); });

// The hostile network's mix: about the share asked for is mutated, by every
// kind; the rest arrives intact.
TEST(UdpRelayTest, MutatesAboutTheShareAskedForWithEveryKind) {
  constexpr uint32_t kCount = 3000;
  UdpRelay::Stats st;
  const Echoes e = SendThroughMutation({.reorder_ms = 5, .mutate = 0.05}, kCount, &st);
  EXPECT_EQ(st.received, kCount);
  EXPECT_GE(st.mutated, 100u);
  EXPECT_LE(st.mutated, 200u);
  EXPECT_GT(st.flipped, 0u);
  EXPECT_GT(st.truncated, 0u);
  EXPECT_GT(st.duplicated, 0u);
  EXPECT_GT(st.reordered, 0u);
  EXPECT_EQ(st.mutated, st.flipped + st.truncated + st.duplicated + st.reordered);
  size_t intact = 0;
  for (const std::string& g : e.got) {
    uint32_t seq;
    if (g.size() == e.sent[0].size() && (memcpy(&seq, g.data(), sizeof seq), seq < kCount) && g == e.sent[seq]) ++intact;
  }
  EXPECT_EQ(intact, kCount - st.flipped - st.truncated + st.duplicated);
}

TEST(NetemNamespaceTest, DelaysLoopbackInsideItsOwnNamespace) {
  NetemRun run = RunUnderNetem("delay 20ms", [] {
    UdpEcho echo(false);
    Client client(false, echo.port());
    int64_t start = NowMs();
    client.Send(1);
    if (client.Receive(1, 2000).size() != 1) return 1;
    return NowMs() - start >= 40 ? 0 : 2;  // 20 ms each way
  });
  if (!run.available) GTEST_SKIP() << run.reason;
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
}  // namespace vela::testing
