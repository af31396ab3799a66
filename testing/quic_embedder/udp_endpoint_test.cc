#include "testing/quic_embedder/udp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "mvx_common/worker.h"
#include "testing/common/loopback_util.h"

namespace vela::testing {
namespace {

// What an endpoint received, filled on the loop thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> datagrams;
  std::vector<uint16_t> peer_ports;
  int batches = 0;
  bool off_loop_thread = false;

  bool WaitFor(size_t count, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return datagrams.size() >= count; });
  }
};

std::unique_ptr<UdpEndpoint> OpenInto(mvx_common::WorkerThread& worker, const std::string& host,
                                      Inbox* inbox) {
  kev::EventLoop& loop = worker.loop();
  return UdpEndpoint::Open(
      loop, host, 0,
      [inbox, &worker](const uint8_t* data, size_t len, const sockaddr* peer, socklen_t) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        inbox->off_loop_thread |= !worker.isCurrent();
        inbox->datagrams.emplace_back(reinterpret_cast<const char*>(data), len);
        inbox->peer_ports.push_back(ntohs(peer->sa_family == AF_INET6
                                              ? reinterpret_cast<const sockaddr_in6*>(peer)->sin6_port
                                              : reinterpret_cast<const sockaddr_in*>(peer)->sin_port));
        inbox->cv.notify_all();
      },
      [inbox] {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        ++inbox->batches;
      });
}

class UdpEndpointTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { ASSERT_TRUE(worker_.start()); }
  mvx_common::WorkerThread worker_{"udp-endpoint"};
};

TEST_P(UdpEndpointTest, DeliversDatagramsOnTheLoopThreadInBatches) {
  Inbox a_in, b_in;
  auto a = OpenInto(worker_, GetParam(), &a_in);
  auto b = OpenInto(worker_, GetParam(), &b_in);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < 20; ++i) {
    std::string text = "datagram-" + std::to_string(i);
    // Sends happen on the loop thread, as the engine's write_socket would.
    worker_.sync([&] {
      EXPECT_EQ(a->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), b->local(),
                        b->local_len()),
                ssize_t(text.size()));
    });
  }
  ASSERT_TRUE(b_in.WaitFor(20));
  std::lock_guard<std::mutex> lock(b_in.mutex);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(b_in.datagrams[i], "datagram-" + std::to_string(i));
  EXPECT_EQ(b_in.peer_ports.front(), a->port());
  EXPECT_FALSE(b_in.off_loop_thread);
  EXPECT_GE(b_in.batches, 1);
  EXPECT_LE(b_in.batches, 20);
  EXPECT_EQ(b->stats().received, 20u);
  EXPECT_EQ(a->stats().sent, 20u);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpEndpointTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) {
                           return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

struct SendErrorCase {
  const char* name;
  int error;
  ssize_t expected;  // what the engine sees for a 10-byte datagram
  uint64_t dropped_busy;
};

class UdpEndpointSendErrorTest : public ::testing::TestWithParam<SendErrorCase> {};

int g_send_errno = 0;
ssize_t FailingSend(int, const void*, size_t, int, const sockaddr*, socklen_t) {
  errno = g_send_errno;
  return -1;
}

TEST_P(UdpEndpointSendErrorTest, MapsSocketErrors) {
  mvx_common::WorkerThread worker("udp-send-error");
  ASSERT_TRUE(worker.start());
  Inbox inbox;
  auto ep = OpenInto(worker, "127.0.0.1", &inbox);
  ASSERT_TRUE(ep);
  g_send_errno = GetParam().error;
  ep->SetSendCall(FailingSend);
  uint8_t data[10] = {0};
  EXPECT_EQ(ep->Send(data, sizeof data, ep->local(), ep->local_len()), GetParam().expected);
  EXPECT_EQ(ep->stats().dropped_busy, GetParam().dropped_busy);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, UdpEndpointSendErrorTest,
    ::testing::Values(SendErrorCase{"WouldBlock", EAGAIN, 10, 1},
                      SendErrorCase{"NoBuffers", ENOBUFS, 10, 1},
                      SendErrorCase{"BadDescriptor", EBADF, -1, 0},
                      SendErrorCase{"Unreachable", ENETUNREACH, -1, 0},
                      SendErrorCase{"EarlierDatagramRefused", ECONNREFUSED, 10, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Connected to a port nobody serves, the endpoint hears the refusal.
TEST_P(UdpEndpointTest, ConnectedToADeadPortReportsTheRefusal) {
  std::mutex mutex;  // outlive the endpoint, whose callback uses them
  std::condition_variable cv;
  std::vector<int> errors;
  Inbox inbox;
  auto ep = OpenInto(worker_, GetParam(), &inbox);
  ASSERT_TRUE(ep);
  sockaddr_storage dead{};
  socklen_t dead_len = 0;
  {
    auto gone = OpenInto(worker_, GetParam(), &inbox);
    ASSERT_TRUE(gone);
    memcpy(&dead, gone->local(), gone->local_len());
    dead_len = gone->local_len();
  }
  worker_.sync([&] {
    ep->SetSocketError([&](int error) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(error);
      cv.notify_all();
    });
    ASSERT_TRUE(ep->ConnectTo(reinterpret_cast<sockaddr*>(&dead), dead_len));
  });
  uint8_t byte = 1;
  for (int i = 0; i < 3; ++i) {
    worker_.sync([&] {
      // Never -1: the refusal is no broken socket.
      EXPECT_EQ(ep->Send(&byte, 1, reinterpret_cast<sockaddr*>(&dead), dead_len), 1);
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], ECONNREFUSED);
}

// Two endpoints on 127.0.0.1 served by one worker: a sends, b receives.
struct EndpointPair {
  explicit EndpointPair(const char* name) : worker(name) {}
  bool Open() {
    if (!worker.start()) return false;
    a = OpenInto(worker, "127.0.0.1", &a_in);
    b = OpenInto(worker, "127.0.0.1", &b_in);
    return a && b;
  }
  mvx_common::WorkerThread worker;
  Inbox a_in, b_in;
  std::unique_ptr<UdpEndpoint> a, b;
};

TEST(UdpEndpointFilterTest, DropsAndDuplicatesChosenDatagrams) {
  EndpointPair p("udp-filter");
  ASSERT_TRUE(p.Open());
  auto& [worker, a_in, b_in, a, b] = p;
  a->SetSendFilter([](uint64_t index, const uint8_t*, size_t) {
    return index == 0 ? 1 : index == 1 ? 2 : 0;
  });
  for (char c : std::string("xyz")) {
    worker.sync([&] {
      EXPECT_EQ(a->Send(reinterpret_cast<const uint8_t*>(&c), 1, b->local(), b->local_len()), 1);
    });
  }
  ASSERT_TRUE(b_in.WaitFor(3));
  {
    std::lock_guard<std::mutex> lock(b_in.mutex);
    EXPECT_EQ(b_in.datagrams, (std::vector<std::string>{"y", "y", "z"}));
  }
  EXPECT_EQ(a->stats().dropped_filter, 1u);
  EXPECT_EQ(a->stats().duplicated, 1u);
}

// Batches of datagrams: every datagram arrives whole, once and in order,
// whether runs leave as one segmented send and arrive as one coalesced read
// (segmentation on, where the kernel has it) or one by one.
struct BatchCase {
  const char* name;
  std::vector<size_t> sizes;
};

class UdpEndpointBatchTest
    : public ::testing::TestWithParam<std::tuple<BatchCase, bool /*segmentation*/>> {};

TEST_P(UdpEndpointBatchTest, EveryDatagramArrivesWholeAndInOrder) {
  const auto& [c, segmentation] = GetParam();
  EndpointPair p("udp-batch");
  ASSERT_TRUE(p.Open());
  auto& [worker, a_in, b_in, a, b] = p;
  worker.sync([&] {
    a->SetSegmentation(segmentation);
    b->SetSegmentation(segmentation);
  });
  std::vector<std::string> sent;
  for (size_t i = 0; i < c.sizes.size(); ++i)
    sent.push_back(std::string(c.sizes[i], char('a' + i % 26)) + std::to_string(i));
  std::vector<iovec> iov;
  for (std::string& d : sent) iov.push_back({d.data(), d.size()});
  worker.sync([&] {
    EXPECT_EQ(a->SendBatch(iov.data(), unsigned(iov.size()), b->local(), b->local_len()),
              ssize_t(iov.size()));
  });
  ASSERT_TRUE(b_in.WaitFor(sent.size()));
  {
    std::lock_guard<std::mutex> lock(b_in.mutex);
    EXPECT_EQ(b_in.datagrams, sent);
  }
  UdpEndpoint::Stats st = a->stats();
  EXPECT_EQ(st.sent, sent.size());
  EXPECT_EQ(st.dropped_busy, 0u);
  EXPECT_EQ(b->stats().received, sent.size());
  // Runs of equal sizes share a system call when segmenting.
  if (segmentation && a->segmentation() && c.sizes.size() > 1 && c.sizes[0] == c.sizes[1]) {
    EXPECT_LT(st.send_calls, sent.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UdpEndpointBatchTest,
    ::testing::Combine(
        ::testing::Values(BatchCase{"EqualSizes", std::vector<size_t>(10, 1200)},
                          BatchCase{"LastShorter", {1200, 1200, 1200, 1200, 300}},
                          BatchCase{"MixedSizes", {1200, 800, 1200, 1200, 50, 1300, 1300}},
                          BatchCase{"MoreThanOneRun", std::vector<size_t>(150, 100)},
                          BatchCase{"One", {1200}}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Segmented" : "OneByOne");
    });

// With a filter each datagram of a batch meets it, as with Send.
TEST(UdpEndpointFilterTest, FilterSeesEveryDatagramOfABatch) {
  EndpointPair p("udp-batch-filter");
  ASSERT_TRUE(p.Open());
  auto& [worker, a_in, b_in, a, b] = p;
  a->SetSendFilter([](uint64_t index, const uint8_t*, size_t) { return index == 1 ? 1 : 0; });
  std::string d[3] = {"p", "q", "r"};
  iovec iov[3] = {{d[0].data(), 1}, {d[1].data(), 1}, {d[2].data(), 1}};
  worker.sync([&] { EXPECT_EQ(a->SendBatch(iov, 3, b->local(), b->local_len()), 3); });
  ASSERT_TRUE(b_in.WaitFor(2));
  std::lock_guard<std::mutex> lock(b_in.mutex);
  EXPECT_EQ(b_in.datagrams, (std::vector<std::string>{"p", "r"}));
  EXPECT_EQ(a->stats().dropped_filter, 1u);
}

TEST(UdpEndpointLifetimeTest, NoCallbackAfterDestruction) {
  mvx_common::WorkerThread worker("udp-lifetime");
  ASSERT_TRUE(worker.start());
  Inbox a_in;
  auto sender = std::make_unique<Inbox>();
  auto a = OpenInto(worker, "127.0.0.1", &a_in);
  auto s = OpenInto(worker, "127.0.0.1", sender.get());
  ASSERT_TRUE(a && s);
  sockaddr_storage to;
  memcpy(&to, a->local(), a->local_len());
  socklen_t to_len = a->local_len();
  a.reset();  // the inbox must not be touched afterwards
  uint8_t byte = 1;
  worker.sync([&] { s->Send(&byte, 1, reinterpret_cast<sockaddr*>(&to), to_len); });
  EXPECT_FALSE(a_in.WaitFor(1, 200));
}

class EngineTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(worker_.start()); }
  mvx_common::WorkerThread worker_{"engine-timer"};
};

TEST_F(EngineTimerTest, FiresOnceAfterTheDelayRoundedUp) {
  std::atomic<int64_t> fired_at{0};
  EngineTimer timer(worker_.loop(), [&] { fired_at = NowMs(); });
  int64_t start = NowMs();
  timer.Update(20500);  // 20.5 ms: never earlier than 21 ms
  while (timer.fired() == 0 && NowMs() - start < 5000) usleep(1000);
  ASSERT_EQ(timer.fired(), 1u);
  EXPECT_GE(fired_at - start, 21);
  usleep(50000);
  EXPECT_EQ(timer.fired(), 1u);  // one-shot
}

TEST_F(EngineTimerTest, UpdateReplacesTheEarlierWakeUp) {
  EngineTimer timer(worker_.loop(), [] {});
  int64_t start = NowMs();
  timer.Update(10000000);  // 10 s
  timer.Update(1000);      // 1 ms replaces it
  while (timer.fired() == 0 && NowMs() - start < 5000) usleep(1000);
  EXPECT_EQ(timer.fired(), 1u);
  EXPECT_LT(NowMs() - start, 5000);
  EXPECT_FALSE(timer.armed());
}

TEST_F(EngineTimerTest, ReArmedFromItsOwnExpiryLikeTheEngineDoes) {
  std::unique_ptr<EngineTimer> timer;
  std::atomic<int> runs{0};
  timer = std::make_unique<EngineTimer>(worker_.loop(), [&] {
    if (++runs < 3) timer->Update(2000);  // main logic asks for the next wake-up
  });
  worker_.sync([&] { timer->Update(2000); });
  int64_t start = NowMs();
  while (runs < 3 && NowMs() - start < 5000) usleep(1000);
  EXPECT_EQ(runs.load(), 3);
  usleep(30000);
  EXPECT_EQ(runs.load(), 3);
  worker_.sync([&] { timer.reset(); });
}

TEST_F(EngineTimerTest, CancelledTimerDoesNotFire) {
  EngineTimer timer(worker_.loop(), [] {});
  timer.Update(20000);
  timer.Cancel();
  usleep(60000);
  EXPECT_EQ(timer.fired(), 0u);
}

}  // namespace
}  // namespace vela::testing
