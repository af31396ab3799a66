/*
 * Runs the poll, epoll and select pollers through the common IOPoll interface and checks where
 * they must agree and where they may differ. PollerTest redirects the log into a shared list, so
 * tests can compare exact log lines as well as return codes. AllPollersTest repeats a test for
 * each poller type, using real sockets, wakeups and signals. Tests that depend on one poller's
 * internals, such as table size or slot order, create that class directly. Many checks measure
 * time, with slack on the bounds.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/epoll.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_loop/epoll_poller.h"
#include "event_loop/io_poll.h"
#include "event_loop/kev_log.h"
#include "event_loop/kev_test_util.h"
#include "event_loop/poll_poller.h"
#include "event_loop/select_poller.h"

namespace kev {
namespace {

using test::nowUs;
using test::UdpPair;

// Guards g_lines, since kev may log from a second thread, as when a test runs wait() on one.
std::mutex g_linesMutex;
std::vector<std::pair<int, std::string>> g_lines;
void lineSink(int level, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.emplace_back(level, text);
}

// Captures kev's log lines for the duration of a test.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearLines();
    setLogSink(&lineSink);
  }
  // Taking the sink away again keeps later log lines from other tests out of g_lines.
  void TearDown() override { setLogSink(nullptr); }

  static void clearLines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.clear();
  }
  // Returns a copy, so callers can walk it without holding the lock.
  static std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    return g_lines;
  }
  static bool logged(int level, const std::string& text) {
    for (const auto& l : lines()) {
      if (l.first == level && l.second == text) return true;
    }
    return false;
  }
  static bool loggedPrefix(const std::string& prefix) {
    for (const auto& l : lines()) {
      if (l.second.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

class AllPollersTest : public PollerTest, public ::testing::WithParamInterface<int> {};

// The parameter is the type number given to createPoller; the names make the test output readable.
INSTANTIATE_TEST_SUITE_P(Types, AllPollersTest, ::testing::Values(1, 2, 4), [](const auto& info) {
  return info.param == 1 ? std::string("Poll") : info.param == 2 ? std::string("Epoll") : std::string("Select");
});

TEST_F(PollerTest, TypeNumbersAndTriggering) {
  // Numbers other than 1, 2 and 4, including 0 and negative ones, fall back to epoll, which is the
  // one edge-triggered poller here.
  const struct {
    int requested;
    int type;
    int level;
  } cases[] = {{0, 2, 0}, {1, 1, 1}, {2, 2, 0}, {3, 2, 0}, {4, 4, 1}, {5, 2, 0}, {-1, 2, 0}};
  for (const auto& c : cases) {
    std::unique_ptr<IOPoll> poll = createPoller(c.requested);
    EXPECT_EQ(poll->type(), c.type) << c.requested;
    EXPECT_EQ(poll->isLevelTriggered(), c.level) << c.requested;
  }
}

TEST_F(PollerTest, TableGrowsBy1024OrToTheDescriptorAndShrinksOnlyAtItsEnd) {
  VPoll poll;  // no kernel call on registration: any descriptor number will do
  auto noop = [](unsigned int, void*, unsigned long) {};
  EXPECT_EQ(poll.registerFd(3, kIORead, noop), 0);
  EXPECT_EQ(poll.tableSize(), 1024u);
  EXPECT_EQ(poll.registerFd(5000, kIORead, noop), 0);
  // Another 1024 slots would give 2048, too few for descriptor 5000, so the table grows to exactly
  // 5001.
  EXPECT_EQ(poll.tableSize(), 5001u);
  EXPECT_EQ(poll.registerFd(5001 + 1024, kIORead, noop), 0);
  // Adding 1024 slots would make 6025 the size and 6024 the last valid descriptor, one short of
  // what is needed, so the table goes to 6026.
  EXPECT_EQ(poll.tableSize(), 5001u + 1025u);
  ASSERT_NE(poll.item(6025), nullptr);
  EXPECT_EQ(poll.item(6025)->fd, 6025);
  EXPECT_EQ(poll.unregisterFd(6025), 0);
  // Removing the last descriptor drops one slot, although the free slots before it would allow
  // more. Descriptor 3, removed next, lies inside the table, so its slot is cleared and the size
  // stays.
  EXPECT_EQ(poll.tableSize(), 6025u);
  EXPECT_EQ(poll.unregisterFd(3), 0);
  EXPECT_EQ(poll.tableSize(), 6025u);
  EXPECT_EQ(poll.item(3)->fd, -1);
  EXPECT_EQ(poll.item(3)->index, -1);
  EXPECT_EQ(poll.item(3)->events, 0u);
  EXPECT_EQ(poll.item(3)->callback, nullptr);
  EXPECT_EQ(poll.registerFd(-1, kIORead, noop), kPollBadFd);
  EXPECT_EQ(poll.unregisterFd(-1), kPollBadFd);
}

TEST_F(PollerTest, EpollRegistrationLinesAndRefusals) {
  EPoll poll;
  ASSERT_TRUE(poll.init());
  UdpPair udp;
  clearLines();
  int firstCalls = 0;
  EXPECT_EQ(poll.registerFd(udp.rx, kIORead, [&](unsigned int, void*, unsigned long) { ++firstCalls; }), 0);
  // 2147483649 is 0x80000001: EPOLLET is the top bit and EPOLLIN is 1.
  EXPECT_TRUE(logged(kLogInfo, "EPoll::registerFd, fd=" + std::to_string(udp.rx) + ", ev=2147483649"));
  EXPECT_EQ(EPoll::toEpoll(kIORead | kIOWrite | kIOError),
            static_cast<uint32_t>(EPOLLET | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));

  // A second registration is a modification that replaces the callback.
  int secondCalls = 0;
  EXPECT_EQ(poll.registerFd(udp.rx, kIORead, [&](unsigned int, void*, unsigned long) { ++secondCalls; }), 0);
  ASSERT_TRUE(udp.send("x"));
  poll.wait(500);
  EXPECT_EQ(firstCalls, 0);
  EXPECT_EQ(secondCalls, 1);

  // Never registered: -1, nothing logged.
  clearLines();
  EXPECT_EQ(poll.updateFd(udp.tx, kIORead), kPollRefused);
  EXPECT_EQ(poll.updateFd(-4, kIORead), kPollRefused);
  EXPECT_TRUE(lines().empty());

  // A regular file cannot be watched: the kernel refuses, the entry stays.
  FILE* file = tmpfile();
  const int fileFd = fileno(file);
  EXPECT_EQ(poll.registerFd(fileFd, kIORead, [](unsigned int, void*, unsigned long) {}), kPollRefused);
  // Just the beginning of the line is compared, which leaves the errno value open.
  EXPECT_TRUE(loggedPrefix("EPoll::registerFd error, fd=" + std::to_string(fileFd) + ", ev=2147483649, errno="));
  EXPECT_EQ(poll.item(fileFd)->fd, fileFd);
  // Removal succeeds although the kernel never accepted the file, because the table entry exists.
  EXPECT_EQ(poll.unregisterFd(fileFd), 0);
  EXPECT_EQ(poll.item(fileFd)->fd, -1);
  fclose(file);

  clearLines();
  const size_t size = poll.tableSize();
  ASSERT_EQ(size, 1024u);
  EXPECT_EQ(poll.unregisterFd(5000), kPollBadFd);
  const auto l = lines();
  // The attempt is logged before the range check, so a refused removal leaves an info line and
  // then a warning. A table of 1024 slots ends at descriptor 1023.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], std::make_pair(int{kLogInfo}, std::string("EPoll::unregisterFd, fd=5000, max_fd=1023")));
  EXPECT_EQ(l[1], std::make_pair(int{kLogWarn}, std::string("EPoll::unregisterFd, failed, max_fd=1023")));
}

TEST_F(PollerTest, DenseListRemovalMovesTheLastDescriptorIntoTheHole) {
  auto noop = [](unsigned int, void*, unsigned long) {};
  VPoll poll;
  SelectPoll select;
  for (int fd : {7, 9, 11}) {
    ASSERT_EQ(poll.registerFd(fd, kIORead, noop), 0);
    ASSERT_EQ(select.registerFd(fd, kIORead, noop), 0);
  }
  EXPECT_EQ(select.highestFd(), 11);
  ASSERT_EQ(poll.unregisterFd(7), 0);
  ASSERT_EQ(select.unregisterFd(7), 0);
  // Both pollers fill the first slot with the last entry, so 11 moves to the front and its index
  // must become 0.
  EXPECT_EQ(poll.descriptors(), (std::vector<int>{11, 9}));
  EXPECT_EQ(select.descriptors(), (std::vector<int>{11, 9}));
  EXPECT_EQ(poll.item(11)->index, 0);
  EXPECT_EQ(select.item(11)->index, 0);

  // Re-registering 9 for writing changes its request in place.
  clearLines();
  ASSERT_EQ(poll.registerFd(9, kIOWrite, noop), 0);
  EXPECT_EQ(poll.requestedEvents(9), POLLOUT | POLLWRBAND);
  // An index of -1 in the log shows that no new slot was added.
  EXPECT_TRUE(logged(kLogInfo, "VPoll::registerFd, fd=9, events=2, index=-1"));

  // Removing the highest descriptor lowers select's bound.
  ASSERT_EQ(select.unregisterFd(11), 0);
  EXPECT_EQ(select.highestFd(), 9);
  ASSERT_EQ(select.updateFd(9, kIORead | kIOError), 0);
  EXPECT_EQ(select.setBits(9), kIORead | kIOError);
  ASSERT_EQ(select.updateFd(9, kIORead), 0);
  EXPECT_EQ(select.setBits(9), static_cast<uint32_t>(kIORead));
  ASSERT_EQ(select.updateFd(9, 0), 0);
  // Watching for nothing clears the bits but keeps the registration, so 9 still counts as the
  // highest descriptor.
  EXPECT_EQ(select.setBits(9), 0u);
  EXPECT_EQ(select.highestFd(), 9);
}

TEST_F(PollerTest, UpdateRefusalsOfPollAndSelect) {
  auto noop = [](unsigned int, void*, unsigned long) {};
  for (const std::string prefix : {"VPoll", "SelectPoll"}) {
    std::unique_ptr<IOPoll> poll = createPoller(prefix == "VPoll" ? 1 : 4);
    clearLines();
    EXPECT_EQ(poll->updateFd(5, kIORead), kPollBadFd);
    // An empty table has -1 as its highest descriptor. After 5 is registered the table has 1024
    // slots, so 6 falls on a free slot and reports item_fd=-1, while 2000 lies past the end.
    EXPECT_TRUE(logged(kLogWarn, prefix + "::updateFd, failed, fd=5, max_fd=-1"));
    ASSERT_EQ(poll->registerFd(5, kIORead, noop), 0);
    EXPECT_EQ(poll->updateFd(6, kIORead), kPollBadFd);
    EXPECT_TRUE(logged(kLogWarn, prefix + "::updateFd, failed, fd=6, item_fd=-1"));
    EXPECT_EQ(poll->updateFd(2000, kIORead), kPollBadFd);
    EXPECT_EQ(poll->unregisterFd(2000), kPollBadFd);
    EXPECT_TRUE(logged(kLogWarn, prefix + "::unregisterFd, failed, max_fd=1023"));
  }
  SelectPoll select;
  // An fd_set holds descriptors 0 to 1023, so 1024 is the first one refused. The table size of 0
  // below shows that the refusal comes before any growth.
  EXPECT_EQ(select.registerFd(1024, kIORead, noop), kPollBadFd);
  EXPECT_EQ(select.registerFd(70000, kIORead, noop), kPollBadFd);
  EXPECT_EQ(select.tableSize(), 0u);
  struct timeval tv;
  ASSERT_TRUE(SelectPoll::toTimeval(1500, &tv));
  EXPECT_EQ(tv.tv_sec, 1);
  EXPECT_EQ(tv.tv_usec, 500000);
  // The largest value means no time limit, for which there is no timeval to fill in. An ordinary
  // 1500 ms splits into 1 s and 500000 us.
  EXPECT_FALSE(SelectPoll::toTimeval(4294967295u, &tv));
}

TEST_P(AllPollersTest, WakeupsCoalesceAndUnlimitedWaitEndsOnWakeup) {
  std::unique_ptr<IOPoll> poll = createPoller(GetParam());
  ASSERT_TRUE(poll->init());
  ASSERT_TRUE(poll->init());  // a second init changes nothing
  // Three wakeups before one wait must count as one: the first wait returns early, and the second
  // sleeps its full 60 ms because nothing is left over.
  poll->wakeup();
  poll->wakeup();
  poll->wakeup();
  uint64_t t0 = nowUs();
  poll->wait(2000);
  EXPECT_LT(nowUs() - t0, 1000000u);
  t0 = nowUs();
  poll->wait(60);
  EXPECT_GE(nowUs() - t0, 50000u);  // the notifier was cleared

  t0 = nowUs();
  std::thread waker([&] {
    // The delay gives the main thread time to block in wait(), so the wakeup has to end a wait
    // already in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    poll->wakeup();
  });
  poll->wait(4294967295u);
  const uint64_t waited = nowUs() - t0;
  waker.join();
  EXPECT_GE(waited, 30000u);
  EXPECT_LT(waited, 2000000u);
}

TEST_P(AllPollersTest, EdgeOrLevelWithTwoDatagramsAndOneRead) {
  std::unique_ptr<IOPoll> poll = createPoller(GetParam());
  ASSERT_TRUE(poll->init());
  UdpPair udp;
  int calls = 0;
  ASSERT_EQ(poll->registerFd(udp.rx, kIORead,
                             [&](unsigned int fired, void* p, unsigned long n) {
                               EXPECT_EQ(fired, static_cast<unsigned>(kIORead));
                               EXPECT_EQ(p, nullptr);
                               EXPECT_EQ(n, 0u);
                               char buf[16];
                               recv(udp.rx, buf, sizeof(buf), 0);  // one datagram only
                               ++calls;
                             }),
            0);
  // Both datagrams are queued before the first wait, so an edge-triggered poller reports them
  // together.
  ASSERT_TRUE(udp.send("one"));
  ASSERT_TRUE(udp.send("two"));
  // The loop ends at the first call, so exactly one datagram has been read and one is still
  // queued.
  ASSERT_TRUE(test::waitUntil([&] {
    poll->wait(50);
    return calls >= 1;
  }));
  EXPECT_EQ(calls, 1);
  poll->wait(30);
  if (poll->isLevelTriggered()) {
    EXPECT_EQ(calls, 2);  // the unread datagram is reported again
  } else {
    EXPECT_EQ(calls, 1);  // no new edge
    // A new arrival creates a new edge even though "two" is still unread. The callback runs once
    // and reads that older datagram.
    ASSERT_TRUE(udp.send("three"));
    poll->wait(500);
    EXPECT_EQ(calls, 2);
  }
}

TEST_P(AllPollersTest, CallbackRemovingAnotherReadyDescriptorSkipsIt) {
  std::unique_ptr<IOPoll> poll = createPoller(GetParam());
  ASSERT_TRUE(poll->init());
  UdpPair a, b;
  int calls = 0;
  // Each callback removes the other descriptor, so the test holds whichever runs first. The number
  // is captured by value because the parameter is gone once removeOther returns.
  auto removeOther = [&](int other) {
    return [&, other](unsigned int, void*, unsigned long) {
      ++calls;
      poll->unregisterFd(other);
    };
  };
  ASSERT_EQ(poll->registerFd(a.rx, kIORead, removeOther(b.rx)), 0);
  ASSERT_EQ(poll->registerFd(b.rx, kIORead, removeOther(a.rx)), 0);
  ASSERT_TRUE(a.send("a"));
  ASSERT_TRUE(b.send("b"));
  // Gives both sockets time to become ready. If just one were, a count of 1 would prove nothing
  // about skipping.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  poll->wait(500);
  EXPECT_EQ(calls, 1);
}

TEST_P(AllPollersTest, CallbackStaysAliveWhileItRemovesItselfAndGrowsTheTable) {
  std::unique_ptr<IOPoll> poll = createPoller(GetParam());
  ASSERT_TRUE(poll->init());
  UdpPair udp;
  std::string seen;
  // At 200 characters the text does not fit inside the string object, so the closure owns heap
  // memory that would be released if the callback were destroyed while running.
  const std::string payload(200, 'p');  // heap-held capture
  ASSERT_EQ(poll->registerFd(udp.rx, kIORead,
                             [&, payload](unsigned int, void*, unsigned long) {
                               // This clears the entry that holds the running callback, and the
                               // registration of 3000 then outgrows the 1024 slots. The captures
                               // read afterwards must survive both.
                               poll->unregisterFd(udp.rx);
                               if (GetParam() != 4) {  // select stops at 1024
                                 // Moves every stored callback to a bigger table.
                                 poll->registerFd(3000, kIORead, [](unsigned int, void*, unsigned long) {});
                               }
                               seen = payload;  // still intact
                             }),
            0);
  ASSERT_TRUE(udp.send("x"));
  poll->wait(500);
  EXPECT_EQ(seen, payload);
}

// Connected UDP socket whose peer port is closed: its send draws an ICMP
// port-unreachable, which poll reports as POLLERR whatever was asked for.
int refusedUdpSocket() {
  uint16_t deadPort = 0;
  // Opening and closing a socket yields a port number on which nobody listens any more. The second
  // socket must be connected, since Linux by default reports such ICMP errors only on connected
  // UDP sockets.
  close(test::udpSocket(&deadPort));
  const int fd = test::udpSocket(nullptr);
  const sockaddr_in to = test::loopback(deadPort);
  connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  send(fd, "x", 1, 0);
  return fd;
}

TEST_P(AllPollersTest, SocketErrorReachesAReadCallbackOnceWithoutSpinning) {
  std::unique_ptr<IOPoll> poll = createPoller(GetParam());
  ASSERT_TRUE(poll->init());
  const int fd = refusedUdpSocket();
  int calls = 0;
  int lastErrno = 0;
  unsigned int lastFired = 0;
  ASSERT_EQ(poll->registerFd(fd, kIORead,
                             [&](unsigned int fired, void*, unsigned long) {
                               ++calls;
                               lastFired = fired;
                               char buf[8];
                               // recv returns the pending socket error and clears it. Without this
                               // read a level-triggered poller would report the socket again in
                               // the waits below.
                               if (recv(fd, buf, sizeof(buf), 0) < 0) lastErrno = errno;
                             }),
            0);
  ASSERT_TRUE(test::waitUntil([&] {
    poll->wait(50);
    return calls >= 1;
  }));
  // The callback asked for reading alone, so the error has to arrive as kIORead and not as an
  // extra error bit.
  EXPECT_EQ(lastFired, static_cast<unsigned>(kIORead));
  EXPECT_EQ(lastErrno, ECONNREFUSED);
  // The error was consumed: the next waits sleep their whole time.
  const uint64_t t0 = nowUs();
  poll->wait(40);
  poll->wait(40);
  // Two waits of 40 ms should take 80 ms; 70 leaves slack for timer rounding.
  EXPECT_GE(nowUs() - t0, 70000u);
  EXPECT_EQ(calls, 1);
  poll->unregisterFd(fd);
  close(fd);
}

TEST_F(PollerTest, PollWatchingNothingIgnoresErrors) {
  VPoll poll;
  ASSERT_TRUE(poll.init());
  const int fd = refusedUdpSocket();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int calls = 0;
  // With no events requested, the descriptor is stored as its complement and poll skips it,
  // although an error is already pending.
  ASSERT_EQ(poll.registerFd(fd, 0, [&](unsigned int, void*, unsigned long) { ++calls; }), 0);
  const uint64_t t0 = nowUs();
  poll.wait(40);
  EXPECT_GE(nowUs() - t0, 35000u);
  EXPECT_EQ(calls, 0);
  // The update puts the real descriptor back, and the error that was still waiting is reported by
  // the next wait.
  ASSERT_EQ(poll.updateFd(fd, kIORead | kIOError), 0);
  poll.wait(200);
  EXPECT_EQ(calls, 1);
  close(fd);
}

TEST_P(AllPollersTest, HangUpWithUnreadDataIsReportedAsReadableOnly) {
  std::unique_ptr<IOPoll> poll = createPoller(GetParam());
  ASSERT_TRUE(poll->init());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  // The peer writes four bytes and closes, so the socket is readable and hung up at once. The
  // hang-up must not add a bit that was not asked for.
  ASSERT_EQ(write(sv[1], "data", 4), 4);
  close(sv[1]);
  std::vector<unsigned int> fired;
  ASSERT_EQ(poll->registerFd(sv[0], kIORead, [&](unsigned int bits, void*, unsigned long) {
    fired.push_back(bits);
    // Removing the entry here leaves nothing registered for sv[0] when it is closed below.
    poll->unregisterFd(sv[0]);
  }),
            0);
  poll->wait(500);
  EXPECT_EQ(fired, std::vector<unsigned int>{kIORead});
  close(sv[0]);
}

// An empty handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the wait.
void noopSignal(int) {}

TEST_P(AllPollersTest, SignalInterruptingTheWait) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = &noopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::unique_ptr<IOPoll> poll = createPoller(GetParam());
  ASSERT_TRUE(poll->init());
  clearLines();
  std::atomic<bool> done{false};
  // Both start with values that none of the cases below expects, so a result that was never set
  // cannot pass.
  int result = 99;
  int err = -1;
  const uint64_t t0 = nowUs();
  std::thread waiter([&] {
    result = poll->wait(3000);
    // errno belongs to the thread, so it must be read here and not after the join.
    err = errno;
    done = true;
  });
  // A signal sent before the waiter has entered the kernel would be lost, so it is repeated every
  // 20 ms until the wait has returned.
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  // Well under the 3000 ms timeout, which shows that a signal ended the wait.
  EXPECT_LT(nowUs() - t0, 2000000u);
  // The pollers treat the same interruption differently: poll returns kPollInconsistent with errno
  // cleared and logs nothing, epoll returns 0 and logs errno 4 (EINTR) as information, and select
  // returns 0 silently.
  switch (GetParam()) {
    case 1:
      EXPECT_EQ(result, kPollInconsistent);
      EXPECT_EQ(err, 0);
      EXPECT_TRUE(lines().empty());
      break;
    case 2:
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(logged(kLogInfo, "EPoll::wait, nfds=-1, errno=4"));
      EXPECT_FALSE(loggedPrefix("EPoll::wait, errno="));
      break;
    default:
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(lines().empty());
  }
}

}  // namespace
}  // namespace kev
