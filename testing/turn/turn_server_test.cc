// The TURN rig: a real coturn on 127.0.0.1 that answers STUN and TURN, asks
// for its per-run credentials, keeps them out of its reported log, and is
// gone after Stop.
#include "testing/turn/turn_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vela::testing {
namespace {

// Sends one STUN request of `type` (no attributes) to `ip`:`port` and returns
// the answer.
std::optional<std::vector<uint8_t>> StunExchange(uint16_t port, uint16_t type, const char* ip = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &addr.sin_addr);
  addr.sin_port = htons(port);
  std::array<uint8_t, 20> request{};
  request[0] = static_cast<uint8_t>(type >> 8);
  request[1] = static_cast<uint8_t>(type);
  const uint32_t cookie = htonl(0x2112A442);
  memcpy(&request[4], &cookie, 4);
  for (size_t i = 8; i < 20; ++i) request[i] = static_cast<uint8_t>(i * 7);
  std::optional<std::vector<uint8_t>> answer;
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ==
      static_cast<ssize_t>(request.size())) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 2000) == 1) {
      std::vector<uint8_t> buffer(1500);
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got >= 20 && memcmp(buffer.data() + 8, request.data() + 8, 12) == 0) {
        buffer.resize(static_cast<size_t>(got));
        answer = std::move(buffer);
      }
    }
  }
  close(fd);
  return answer;
}

uint16_t MessageType(const std::vector<uint8_t>& message) {
  return static_cast<uint16_t>(message[0] << 8 | message[1]);
}

// The value of the first attribute of `type`, if any.
std::optional<std::vector<uint8_t>> Attribute(const std::vector<uint8_t>& message, uint16_t type) {
  size_t at = 20;
  while (at + 4 <= message.size()) {
    const uint16_t t = static_cast<uint16_t>(message[at] << 8 | message[at + 1]);
    const uint16_t len = static_cast<uint16_t>(message[at + 2] << 8 | message[at + 3]);
    if (at + 4 + len > message.size()) break;
    if (t == type) return std::vector<uint8_t>(message.begin() + at + 4, message.begin() + at + 4 + len);
    at += 4 + ((len + 3u) & ~3u);
  }
  return std::nullopt;
}

std::unique_ptr<TurnServer> StartOrSkip(const TurnServerOptions& options = {}) {
  std::string why;
  auto server = TurnServer::Start(options, &why);
  if (!server) ADD_FAILURE() << "coturn did not start: " << why;
  return server;
}

TEST(TurnRigTest, AnswersStunAndAsksForItsCredentials) {
  auto server = StartOrSkip();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->running());
  EXPECT_EQ(server->url(), "turn:127.0.0.1:" + std::to_string(server->port()) + "?transport=udp");
  EXPECT_EQ(server->url("tcp"), "turn:127.0.0.1:" + std::to_string(server->port()) + "?transport=tcp");

  // Binding request -> binding success response.
  auto binding = StunExchange(server->port(), 0x0001);
  ASSERT_TRUE(binding);
  EXPECT_EQ(MessageType(*binding), 0x0101);

  // An Allocate without credentials is refused with 401 and the run's realm.
  auto allocate = StunExchange(server->port(), 0x0003);
  ASSERT_TRUE(allocate);
  EXPECT_EQ(MessageType(*allocate), 0x0113);
  auto error = Attribute(*allocate, 0x0009);
  ASSERT_TRUE(error);
  ASSERT_GE(error->size(), 4u);
  EXPECT_EQ((*error)[2] * 100 + (*error)[3], 401);
  auto realm = Attribute(*allocate, 0x0014);
  ASSERT_TRUE(realm);
  EXPECT_EQ(std::string(realm->begin(), realm->end()), "vela.test");
}

// Another address of 127/8: the server answers there only, and its URLs name it.
TEST(TurnRigTest, ListensOnTheAddressItIsGiven) {
  TurnServerOptions options;
  options.listening_ip = "127.0.0.4";
  auto server = StartOrSkip(options);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->ip(), "127.0.0.4");
  EXPECT_EQ(server->url("tcp"), "turn:127.0.0.4:" + std::to_string(server->port()) + "?transport=tcp");
  auto binding = StunExchange(server->port(), 0x0001, "127.0.0.4");
  ASSERT_TRUE(binding);
  EXPECT_EQ(MessageType(*binding), 0x0101);
  EXPECT_FALSE(StunExchange(server->port(), 0x0001, "127.0.0.1"));
}

TEST(TurnRigTest, CredentialsAreFreshAndNeverReportedInClear) {
  auto first = StartOrSkip();
  auto second = StartOrSkip();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port(), second->port());
  EXPECT_NE(first->username(), second->username());
  EXPECT_NE(first->password(), second->password());
  EXPECT_GE(first->password().size(), 16u);

  const std::string line = "user <" + first->username() + ">: password " + first->password();
  EXPECT_EQ(first->Mask(line), "user <******>: password ******");
  // The command line carries them; the kept log must not.
  const auto tail = first->log_tail();
  ASSERT_FALSE(tail.empty());
  for (const auto& kept : tail) {
    EXPECT_EQ(kept.find(first->password()), std::string::npos) << kept;
    EXPECT_EQ(kept.find(first->username()), std::string::npos) << kept;
  }
}

TEST(TurnRigTest, StopEndsTheServerAndRemovesItsDirectory) {
  auto server = StartOrSkip();
  ASSERT_TRUE(server);
  const pid_t pid = server->pid();
  const uint16_t port = server->port();
  ASSERT_GT(pid, 0);
  server->Stop();
  EXPECT_FALSE(server->running());
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(StunExchange(port, 0x0001));
  const std::string directory = server->directory();
  EXPECT_TRUE(std::filesystem::exists(directory));
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(directory));
}

// Alive and not a zombie (a zombie waits for a parent that may never reap).
bool Running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close_paren = line.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= line.size() || line[close_paren + 2] != 'Z';
}

// A test process killed without its clean-up (a ctest time-out, a crash)
// takes its coturn along: nothing keeps the port or relays afterwards.
TEST(TurnRigTest, KillingTheTestProcessEndsTheServer) {
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    std::string why;
    auto server = TurnServer::Start({}, &why);
    const pid_t pid = server ? server->pid() : -1;
    if (write(report[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(2);
    pause();  // killed here, its destructor never runs
    _exit(0);
  }
  close(report[1]);
  pid_t coturn = -1;
  ASSERT_EQ(read(report[0], &coturn, sizeof(coturn)), static_cast<ssize_t>(sizeof(coturn)));
  close(report[0]);
  ASSERT_GT(coturn, 0) << "coturn did not start in the test process";
  ASSERT_EQ(kill(coturn, 0), 0);
  kill(test, SIGKILL);
  waitpid(test, nullptr, 0);
  // coturn's parent is gone: it is reparented and reaped by init once dead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Running(coturn) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Running(coturn)) << "coturn " << coturn << " outlived its test";
  if (Running(coturn)) kill(coturn, SIGKILL);
}

TEST(TurnRigTest, AMissingProgramIsReportedNotStarted) {
  TurnServerOptions options;
  options.binary = "/nonexistent/turnserver";
  std::string why;
  EXPECT_FALSE(TurnServer::Start(options, &why));
  EXPECT_NE(why.find("cannot start /nonexistent/turnserver"), std::string::npos) << why;
}

}  // namespace
}  // namespace vela::testing
