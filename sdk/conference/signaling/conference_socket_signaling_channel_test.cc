// ConferenceSocketSignalingChannel against the scripted socket.io 2.x server
// over TLS with a test CA (testing/sio_server).
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/time_utils.h"
#include <arpa/inet.h>
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_test_util.h"
#include "sio_client/sio_proxy.h"
#include "sio_client/sio_test_server.h"

namespace zuv::conference {
namespace {

using sio::test::SioServer;
using channel_test::CallLog;
using channel_test::LogAnswer;
using channel_test::LogFailure;
using channel_test::LogSession;
using channel_test::LogSuccess;
using channel_test::RecordingObserver;

constexpr int64_t kNtpUnixOffsetMs = 2208988800000LL;

std::string B64(const std::string& s) { return sio::proxy::base64(s); }

std::string Token(const std::string& json) { return B64(json); }

std::string HostToken(const std::string& host, const std::string& extra = "") {
  return Token("{\"host\":\"" + host + "\",\"tokenId\":\"tok-1\",\"secure\":true" + extra + "}");
}

std::string Ticket(int64_t not_after_ms) { return B64("{\"notAfter\":" + std::to_string(not_after_ms) + "}"); }

// A loopback port with nothing listening on it.
int ClosedPort(const char* ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::vector<std::string> StatEvents(ConferenceStatistics& stats) {
  vela::media::StatsEventList copy = stats.conference_events();
  std::vector<std::string> names;
  while (!copy.empty()) names.push_back(copy.PopFront().event);
  return names;
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class SocketChannelTest : public channel_test::SdkThreadTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!SioServer::Available(&why)) GTEST_SKIP() << why;
    SdkThreadTest::SetUp();
    timing_.reconnect_delay_ms = 100;
    timing_.connect_timeout_ms = 4000;
    timing_.logout_ack_timeout_ms = 300;
    timing_.release_delay_ms = 10;
    timing_.probe_release_delay_ms = 10;
    timing_.retransmit_delays_ms = {60, 60, 60, 60, 60, 120};
  }
  void TearDown() override {
    if (channel_) {
      OnSdk([&] {
        if (observer_) channel_->RemoveObserver(observer_);
      });
      channel_.reset();
    }
    stats_.reset();
    SdkThreadTest::TearDown();
  }

  std::unique_ptr<SioServer> StartServer(const std::string& host = "127.0.0.1", int port = 0) {
    SioServer::Options o;
    o.host = host;
    o.port = port;
    auto server = std::make_unique<SioServer>(o);
    EXPECT_GT(server->port(), 0);
    return server;
  }
  static void Reply(SioServer& s, const std::string& event, const std::string& args_json) {
    s.Command("{\"cmd\":\"reply\",\"event\":\"" + event + "\",\"args\":" + args_json + "}");
    ASSERT_TRUE(s.lines.WaitFor([&](const rapidjson::Document& d) { return sio::test::Is(d, "reply_set"); }, 5000));
  }
  static void NoReply(SioServer& s, const std::string& event) {
    s.Command("{\"cmd\":\"reply\",\"event\":\"" + event + "\",\"none\":true}");
    ASSERT_TRUE(s.lines.WaitFor([&](const rapidjson::Document& d) { return sio::test::Is(d, "reply_set"); }, 5000));
  }
  // The next event of that name the server received: its first argument.
  static bool NextEvent(SioServer& s, const std::string& name, rapidjson::Document* arg, int timeout_ms = 5000) {
    std::string line;
    if (!s.lines.WaitFor(
            [&](const rapidjson::Document& d) { return sio::test::Is(d, "event") && sio::test::Str(d, "name") == name; },
            timeout_ms, &line)) {
      return false;
    }
    rapidjson::Document d;
    d.Parse(line.c_str());
    arg->SetObject();
    if (d["args"].IsArray() && d["args"].Size() > 0) arg->CopyFrom(d["args"][0], arg->GetAllocator());
    return true;
  }
  static int EventCount(SioServer& s, const std::string& name) {
    return s.lines.Count(
        [&](const rapidjson::Document& d) { return sio::test::Is(d, "event") && sio::test::Str(d, "name") == name; });
  }

  void MakeChannel() {
    OnSdk([&] { stats_ = ConferenceStatistics::Create(config_); });
    channel_ = ConferenceSocketSignalingChannel::Create(stats_, false, config_, timing_);
    ASSERT_TRUE(channel_);
    observer_ = std::make_shared<RecordingObserver>(&log_);
    OnSdk([&] { channel_->AddObserver(observer_); });
  }
  void Connect(const std::string& token) {
    OnSdk([&] { channel_->Connect(token, LogAnswer(&log_, "connect"), LogFailure(&log_, "connect"), {}); });
  }
  // Connects to `server`, logged in as "p1" with `ticket` (none when empty).
  void ConnectLoggedIn(SioServer& server, const std::string& ticket = "") {
    std::string answer = "{\"id\":\"p1\"";
    if (!ticket.empty()) answer += ",\"reconnectionTicket\":\"" + ticket + "\"";
    Reply(server, "login", "[\"ok\"," + answer + "}]");
    MakeChannel();
    Connect(HostToken("127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(log_.WaitFor("connect.ok:", 8000)) << log_.All();
  }
  std::vector<std::string> Stats() {
    return OnSdk([&] { return StatEvents(*stats_); });
  }

  SocketSignalingChannelTiming timing_;
  CallLog log_;
  std::shared_ptr<ConferenceStatistics> stats_;
  std::shared_ptr<ConferenceSocketSignalingChannel> channel_;
  std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(SocketChannelTest, UnusableTokensFailWith3005WithoutConnecting) {
  auto server = StartServer();
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  const struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"space", "eyJob3N0Ijoi IjoiYSJ9"},
      {"dash", "eyJob3N0-IjoiYSJ9"},
      {"bad padding", "eyJob3N0IjoiYSJ9="},
      {"stray bits", "eR=="},
      {"not JSON", B64("host=a")},
      {"JSON but not an object", B64("[1,2]")},
      {"empty", ""},
      {"no host anywhere", Token("{\"tokenId\":\"x\"}")},
  };
  MakeChannel();
  for (const auto& c : cases) {
    log_.Clear();
    Connect(c.token);
    ASSERT_TRUE(log_.WaitFor("connect.", 3000)) << c.what;
    EXPECT_EQ(log_.First("connect."), "connect.fail:3005:Invalid token.") << c.what;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server->lines.Count([](const rapidjson::Document& d) { return sio::test::Is(d, "engine"); }), 0);
}

TEST_F(SocketChannelTest, LoginCarriesTheTokenAndAnswersWithTheLoginAnswer) {
  auto server = StartServer();
  const std::string token = HostToken("127.0.0.1:" + std::to_string(server->port()));
  Reply(*server, "login", "[\"ok\",{\"id\":\"p1\",\"room\":\"r\"}]");
  MakeChannel();
  const int64_t before = rtc::TimeUTCMillis() + kNtpUnixOffsetMs;
  Connect(token);
  rapidjson::Document login;
  ASSERT_TRUE(NextEvent(*server, "login", &login)) << server->lines.All();
  ASSERT_TRUE(log_.WaitFor("connect.ok:", 5000)) << log_.All();
  EXPECT_EQ(log_.First("connect."), "connect.ok:{\"id\":\"p1\",\"room\":\"r\"}");
  // {"trace-id":..., "data": login}
  ASSERT_TRUE(login.HasMember("trace-id") && login["trace-id"].IsString());
  EXPECT_EQ(std::string(login["trace-id"].GetString()).size(), 36u);
  const rapidjson::Value& m = login["data"];
  EXPECT_EQ(sio::test::Str(m, "token"), token);
  EXPECT_EQ(sio::test::Str(m, "protocol"), "1.0");
  ASSERT_TRUE(m["clientSendTime"].IsInt64());
  EXPECT_GE(m["clientSendTime"].GetInt64(), before);
  EXPECT_LE(m["clientSendTime"].GetInt64(), rtc::TimeUTCMillis() + kNtpUnixOffsetMs);
  EXPECT_TRUE(m["config"]["subLogicStream"].GetBool());
  EXPECT_EQ(sio::test::Str(m["userAgent"]["sdk"], "type"), "C++");
  EXPECT_FALSE(sio::test::Str(m["userAgent"]["os"], "name").empty());
  EXPECT_EQ(sio::test::Str(m["userAgent"]["runtime"], "version"), zuv::base::GetSysInfo().runtime.second);
  EXPECT_EQ(OnSdk([&] { return channel_->participant_id(); }), "p1");
  const auto stats = Stats();
  EXPECT_TRUE(Has(stats, "socketio_connect"));
  EXPECT_TRUE(Has(stats, "socketio_connected"));
  EXPECT_TRUE(Has(stats, "signaling"));
}

TEST_F(SocketChannelTest, LoginAcknowledgementsOtherThanOkFail) {
  const struct {
    const char* reply;
    const char* expected;
  } cases[] = {
      {"[\"ok\"]", "connect.fail:3003:Received unknown message from server - CreateLoginAckEventListener"},
      {"[\"timeout\",{}]", "connect.fail:3003:Received error message from server."},
      {"[\"error\",\"bad\"]", "connect.fail:3003:Received error message from server."},
      {"[1,{\"id\":\"p\"}]", "connect.fail:3003:Received unknown message from server - CreateLoginAckEventListener"},
      {"[\"maybe\",{\"id\":\"p\"}]", "connect.fail:3003:Received unknown message from server - CreateLoginAckEventListener"},
      {"[\"success\",{\"id\":\"p\"}]", "connect.ok:{\"id\":\"p\"}"},
  };
  for (const auto& c : cases) {
    auto server = StartServer();
    Reply(*server, "login", c.reply);
    log_.Clear();
    MakeChannel();
    Connect(HostToken("127.0.0.1:" + std::to_string(server->port())));
    ASSERT_TRUE(log_.WaitFor("connect.", 5000)) << c.reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log_.Count("connect."), 1) << c.reply;
    EXPECT_EQ(log_.First("connect."), c.expected) << c.reply;
    channel_.reset();
  }
}

TEST_F(SocketChannelTest, RequestTreesAndAcknowledgements) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  Reply(*server, "text", "[\"ok\"]");
  Reply(*server, "stream-control", "[\"error\",\"nope\"]");
  Reply(*server, "subscription-control", "[\"success\"]");
  Reply(*server, "publish", "[\"ok\",{\"id\":\"sess-9\"}]");
  Reply(*server, "subscribe", "[\"error\",\"no such stream\"]");
  Reply(*server, "custom-query", "[\"ok\",{\"n\":1}]");
  Reply(*server, "custom-refused", "[\"error\",\"why\"]");
  Reply(*server, "unpublish", "[]");
  OnSdk([&] {
    channel_->SendCustomMessage("hello", "", LogSuccess(&log_, "text1"), LogFailure(&log_, "text1"));
    channel_->SendCustomMessage("hi", "p2", LogSuccess(&log_, "text2"), LogFailure(&log_, "text2"));
    channel_->SendStreamControlMessage("s1", "720", "updateResolution", LogSuccess(&log_, "ctl"),
                                       LogFailure(&log_, "ctl"), nullptr);
    channel_->SendStreamControlMessage("s1", "track-a 100 900", "resolution-bitrate-update",
                                       LogSuccess(&log_, "ctl2"), LogFailure(&log_, "ctl2"), nullptr);
    channel_->SendStreamControlMessage("s1", "track-a 100", "resolution-bitrate-update", LogSuccess(&log_, "ctl3"),
                                       LogFailure(&log_, "ctl3"), nullptr);
    channel_->SendSubscriptionControlMessage("s2", "video", "pause", LogSuccess(&log_, "sub"),
                                             LogFailure(&log_, "sub"));
    channel_->SendSubscriptionControlMessage("s2", "video", "other", LogSuccess(&log_, "sub2"),
                                             LogFailure(&log_, "sub2"));
    sio::message::ptr opts = sio::object_message::create();
    opts->get_map()["media"] = sio::string_message::create("m");
    channel_->SendInitializationMessage(opts, "label", "also", LogSession(&log_, "pub"), LogFailure(&log_, "pub"));
    channel_->SendInitializationMessage(opts, "", "label", LogSession(&log_, "subinit"),
                                        LogFailure(&log_, "subinit"));
    channel_->SendMessage("custom-query", nullptr, LogAnswer(&log_, "q"), LogFailure(&log_, "q"));
    channel_->SendMessageEx("custom-refused", nullptr, LogAnswer(&log_, "r"), LogFailure(&log_, "r"));
    channel_->SendStreamEvent("unpublish", "s3", LogSuccess(&log_, "unpub"), LogFailure(&log_, "unpub"));
  });
  rapidjson::Document a;
  ASSERT_TRUE(NextEvent(*server, "text", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]), "{\"message\":\"hello\",\"to\":\"all\"}");
  ASSERT_TRUE(NextEvent(*server, "text", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]), "{\"message\":\"hi\",\"to\":\"p2\"}");
  ASSERT_TRUE(NextEvent(*server, "stream-control", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]), "{\"data\":720,\"id\":\"s1\",\"operation\":\"updateResolution\"}");
  ASSERT_TRUE(NextEvent(*server, "stream-control", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]),
            "{\"data\":{\"maxBitrate\":900,\"minBitrate\":100,\"trackId\":\"track-a\"},\"id\":\"s1\","
            "\"operation\":\"resolution-bitrate-update\"}");
  ASSERT_TRUE(NextEvent(*server, "subscription-control", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]), "{\"data\":\"video\",\"id\":\"s2\",\"operation\":\"pause\"}");
  ASSERT_TRUE(NextEvent(*server, "subscription-control", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]), "{\"id\":\"s2\",\"operation\":\"other\"}");
  ASSERT_TRUE(NextEvent(*server, "publish", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]), "{\"media\":\"m\"}");
  ASSERT_TRUE(NextEvent(*server, "unpublish", &a));
  EXPECT_EQ(sio::test::JsonOf(a["data"]), "{\"id\":\"s3\"}");

  for (const char* prefix : {"text1.", "text2.", "ctl.", "ctl2.", "sub.", "sub2.", "pub.", "subinit.", "q.", "r.",
                             "unpub."}) {
    ASSERT_TRUE(log_.WaitFor(prefix, 5000)) << prefix << "\n" << log_.All();
  }
  Flush();
  const std::map<std::string, std::string> expected = {
      {"text1.", "text1.ok:"},
      {"text2.", "text2.ok:"},
      {"ctl.", "ctl.fail:3003:Negative acknowledgment from server."},
      {"ctl2.", "ctl2.fail:3003:Negative acknowledgment from server."},
      {"sub.", "sub.ok:"},
      {"sub2.", "sub2.ok:"},
      {"pub.", "pub.ok:sess-9"},
      {"subinit.", "subinit.fail:3004:no such stream"},
      {"q.", "q.ok:{\"n\":1}"},
      {"r.", "r.fail:3003:why"},
      {"unpub.", "unpub.fail:3003:Received unknown message from server - OnEmitAck: bad flag"},
  };
  for (const auto& [prefix, line] : expected) {
    EXPECT_EQ(log_.First(prefix), line);
    EXPECT_EQ(log_.Count(prefix), 1) << prefix;
  }
  // The unreadable bitrate update was not sent.
  EXPECT_EQ(EventCount(*server, "stream-control"), 2);
  EXPECT_EQ(log_.Count("ctl3."), 0);
  // Ids: login took 1, then one per request sent, in order.
  EXPECT_EQ(OnSdk([&] { return channel_->outgoing_message_id(); }), 2 + 11);
  EXPECT_EQ(OnSdk([&] { return channel_->queued_message_count(); }), 0u);
}

TEST_F(SocketChannelTest, StreamSettingsFailNotSupportedAndEmptySlotsCallNothing) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  const int32_t first_id = OnSdk([&] { return channel_->outgoing_message_id(); });
  int during_call = -1;
  OnSdk([&] {
    channel_->SendStreamSettingMessage("s", "audio-stream-role", "communication", LogSuccess(&log_, "setting"),
                                       LogFailure(&log_, "setting"));
    // Reported in a task of its own, never inside the call.
    during_call = log_.Count("setting.");
    // Without a failure callback nothing is reported and nothing breaks.
    channel_->SendStreamSettingMessage("s", "audio-stream-role", "multimedia", LogSuccess(&log_, "quiet"), nullptr);
    channel_->JoinGroup("g", "", true, false, LogAnswer(&log_, "x"), LogFailure(&log_, "x"));
  });
  EXPECT_EQ(during_call, 0);
  ASSERT_TRUE(log_.WaitFor("setting.", 5000));
  Flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.First("setting."), "setting.fail:3004:Not supported");  // on the SDK thread
  EXPECT_EQ(log_.Count("setting."), 1);
  EXPECT_EQ(log_.Count("quiet."), 0);
  EXPECT_EQ(log_.Count("x."), 0);
  // Nothing went to the server.
  EXPECT_EQ(OnSdk([&] { return channel_->outgoing_message_id(); }), first_id);
  EXPECT_EQ(OnSdk([&] { return channel_->queued_message_count(); }), 0u);
  EXPECT_TRUE(sink.Contains("[trace enter][0] SignalingChannel::NotSupport"));
  EXPECT_TRUE(sink.Contains("[trace leave][0] SignalingChannel::NotSupport"));
}

TEST_F(SocketChannelTest, ServerEventsReachObserversOnTheSdkThread) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  auto second = std::make_shared<RecordingObserver>(&log_, "2:");
  OnSdk([&] {
    channel_->AddObserver(second);
    channel_->AddObserver(observer_);  // once only
  });
  const struct {
    const char* event;
    const char* payload;
    std::vector<std::string> expected;  // lines of the first observer
  } cases[] = {
      {"stream", "{\"status\":\"add\",\"id\":\"s\",\"data\":{}}", {"OnStreamAdded:{\"data\":{},\"id\":\"s\",\"status\":\"add\"}"}},
      {"stream", "{\"status\":\"add\",\"id\":\"s\",\"data\":\"x\"}", {}},
      {"stream", "{\"status\":\"update\",\"id\":\"s\"}", {"OnStreamUpdated:{\"id\":\"s\",\"status\":\"update\"}"}},
      {"stream", "{\"status\":\"remove\",\"id\":3}", {}},
      {"text", "{\"from\":\"a\",\"message\":\"m\",\"to\":5}", {"OnCustomMessage:a|m|me"}},
      {"participant", "{\"action\":\"join\",\"data\":{\"id\":\"u\"}}",
       {"OnUserJoined:{\"action\":\"join\",\"data\":{\"id\":\"u\"}}"}},
      {"participant", "{\"action\":\"leave\",\"data\":{}}", {}},
      {"participant", "{\"action\":\"leave\",\"data\":\"u\"}", {"OnUserLeft:{\"action\":\"leave\",\"data\":\"u\"}"}},
      {"participant", "{\"action\":\"setProperties\"}", {"OnPropertiesUpdated:participant|{\"action\":\"setProperties\"}"}},
      {"progress", "null", {"OnSignalingMessage:<empty>"}},
      {"connection_failed", "{\"id\":\"s\"}", {"OnStreamError:{\"id\":\"s\"}"}},
      {"sync", "{\"v\":1}", {"OnSync:{\"v\":1}"}},
      {"conference", "{\"action\":\"removeProperties\"}",
       {"OnPropertiesRemoved:conference|{\"action\":\"removeProperties\"}"}},
      {"conference", "{\"action\":\"other\"}", {}},
      {"conference", "{\"action\":\"destroy\",\"id\":\"room-1\"}", {"OnServerDeletedChannel:room-1"}},
      {"serverFailover", "{\"actions\":[{\"actionName\":\"a\"},\"x\",{\"b\":1},{\"actionName\":\"c\"}]}",
       {"OnServerFailover:{\"actionName\":\"a\"}", "OnServerFailover:{\"actionName\":\"c\"}"}},
      {"unknown", "{}", {}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    const std::string args = std::string(c.payload) == "null" ? "[]" : std::string("[") + c.payload + "]";
    server->Command(std::string("{\"cmd\":\"emit\",\"event\":\"") + c.event + "\",\"ack\":true,\"args\":" + args + "}");
    std::string ack_line;
    ASSERT_TRUE(server->lines.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "ack"); }, 5000,
                                      &ack_line))
        << c.event;
    rapidjson::Document ack;
    ack.Parse(ack_line.c_str());
    const bool known = std::string(c.event) != "unknown" && std::string(c.event) != "drop" &&
                       std::string(c.event) != "connection_failed";
    EXPECT_EQ(sio::test::JsonOf(ack["args"]), known ? "[\"ok\"]" : "[]") << c.event;
    Flush();
    std::vector<std::string> first;
    std::vector<std::string> others;
    for (const auto& l : log_.Lines()) (l.rfind("2:", 0) == 0 ? others : first).push_back(l);
    EXPECT_EQ(first, c.expected) << c.event << " " << c.payload;
    EXPECT_EQ(others.size(), c.expected.size()) << c.event;
  }
  // Delivery order with two observers: both for the first action first.
  log_.Clear();
  server->Command(
      "{\"cmd\":\"emit\",\"event\":\"serverFailover\",\"args\":[{\"actions\":[{\"actionName\":\"a\"},{\"actionName\":\"b\"}]}]}");
  ASSERT_TRUE(log_.WaitFor("", 5000, 4));
  const auto lines = log_.Lines();
  EXPECT_EQ(lines[0], "OnServerFailover:{\"actionName\":\"a\"}");
  EXPECT_EQ(lines[1], "2:OnServerFailover:{\"actionName\":\"a\"}");
  EXPECT_EQ(lines[2], "OnServerFailover:{\"actionName\":\"b\"}");
  // An observer that removes itself mid-delivery does not disturb the others;
  // a destroyed one is skipped.
  log_.Clear();
  // Set on the SDK thread, which reads it: the server's emit that follows
  // orders the two only through the socket.
  OnSdk([&] { observer_->during_next_call = [&] { channel_->RemoveObserver(observer_); }; });
  server->Command("{\"cmd\":\"emit\",\"event\":\"sync\",\"args\":[{\"v\":2}]}");
  ASSERT_TRUE(log_.WaitFor("2:OnSync", 5000));
  second.reset();
  server->Command("{\"cmd\":\"emit\",\"event\":\"sync\",\"args\":[{\"v\":3}]}");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Flush();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"OnSync:{\"v\":2}", "2:OnSync:{\"v\":2}"}));
}

TEST_F(SocketChannelTest, DropFailsPendingRequestsAndReportsOnDrop) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  NoReply(*server, "text");
  OnSdk([&] { channel_->SendCustomMessage("m", "", LogSuccess(&log_, "t"), LogFailure(&log_, "t")); });
  rapidjson::Document a;
  ASSERT_TRUE(NextEvent(*server, "text", &a));
  server->Command("{\"cmd\":\"emit\",\"event\":\"drop\",\"args\":[{}]}");
  ASSERT_TRUE(log_.WaitFor("OnServerDisconnected:on_drop", 5000)) << log_.All();
  ASSERT_TRUE(log_.WaitFor("t.", 5000));
  EXPECT_EQ(log_.First("t."), "t.fail:3006:Failed to delivery message.");
}

TEST_F(SocketChannelTest, RetransmissionIsOneLogicalRequest) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  NoReply(*server, "soac");
  sio::message::ptr candidate = sio::object_message::create();
  candidate->get_map()["id"] = sio::string_message::create("s1");
  OnSdk([&] { channel_->SendCandidate(candidate, LogSuccess(&log_, "c"), LogFailure(&log_, "c"), true); });
  // The first send and two re-sends go unanswered, then the server answers.
  ASSERT_TRUE(server->lines.WaitFor(
      [](const rapidjson::Document& d) { return sio::test::Is(d, "event") && sio::test::Str(d, "name") == "soac"; },
      5000));
  ASSERT_TRUE(WaitUntil([&] { return EventCount(*server, "soac") >= 3; }));
  Reply(*server, "soac", "[\"ok\"]");
  ASSERT_TRUE(log_.WaitFor("c.", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the whole schedule
  Flush();
  EXPECT_EQ(log_.Count("c."), 1);
  EXPECT_EQ(log_.First("c."), "c.ok:");
  const int sent = EventCount(*server, "soac");
  EXPECT_GE(sent, 4);
  EXPECT_LE(sent, 5);
  EXPECT_EQ(OnSdk([&] { return channel_->queued_message_count(); }), 0u);
}

TEST_F(SocketChannelTest, UnansweredRetransmissionGoesOutSevenTimesThenStaysQueued) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  NoReply(*server, "soac");
  OnSdk([&] { channel_->SendSdp(nullptr, LogSuccess(&log_, "s"), LogFailure(&log_, "s"), true); });
  ASSERT_TRUE(WaitUntil([&] { return EventCount(*server, "soac") >= 7; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(EventCount(*server, "soac"), 7);
  EXPECT_EQ(log_.Count("s."), 0);
  EXPECT_EQ(OnSdk([&] { return channel_->queued_message_count(); }), 7u);
  // Dropping fails the logical request once.
  OnSdk([&] { channel_->DropQueuedMessages(); });
  ASSERT_TRUE(log_.WaitFor("s.", 5000));
  Flush();
  EXPECT_EQ(log_.Count("s."), 1);
  EXPECT_EQ(log_.First("s."), "s.fail:3006:Failed to delivery message.");
}


// ---- Disconnect ---------------------------------------------------------------------

TEST_F(SocketChannelTest, DisconnectSendsLogoutClosesThenCompletesBeforeObservers) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  NoReply(*server, "text");
  OnSdk([&] {
    channel_->SendCustomMessage("pending", "", LogSuccess(&log_, "t"), LogFailure(&log_, "t"));
    channel_->Disconnect(LogSuccess(&log_, "disc"), LogFailure(&log_, "disc"));
  });
  rapidjson::Document a;
  ASSERT_TRUE(NextEvent(*server, "logout", &a));
  EXPECT_TRUE(a.HasMember("trace-id"));
  ASSERT_TRUE(log_.WaitFor("OnServerDisconnected:", 5000)) << log_.All();
  Flush();
  std::vector<std::string> order;
  for (const auto& l : log_.Lines()) {
    if (l.rfind("disc.", 0) == 0 || l.rfind("OnServerDisconnected", 0) == 0 || l.rfind("t.", 0) == 0) order.push_back(l);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t.fail:3006:Failed to delivery message.", "disc.ok:",
                                             "OnServerDisconnected:signal_disconnected"}));
  ASSERT_TRUE(server->lines.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "engine_close"); }, 5000));
  EXPECT_EQ(EventCount(*server, "logout"), 1);
}

TEST_F(SocketChannelTest, DisconnectWithoutLogoutAckStillCloses) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  NoReply(*server, "logout");
  OnSdk([&] { channel_->Disconnect(LogSuccess(&log_, "disc"), LogFailure(&log_, "disc")); });
  ASSERT_TRUE(log_.WaitFor("OnServerDisconnected:signal_disconnected", 5000)) << log_.All();
  ASSERT_TRUE(server->lines.WaitFor([](const rapidjson::Document& d) { return sio::test::Is(d, "engine_close"); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_.Count("disc."), 1);
  EXPECT_EQ(log_.First("disc."), "disc.ok:");
  EXPECT_EQ(log_.Count("OnServerDisconnected"), 1);
}

TEST_F(SocketChannelTest, DisconnectWhenNeverConnectedFailsOnly) {
  MakeChannel();
  OnSdk([&] { channel_->Disconnect(LogSuccess(&log_, "disc"), LogFailure(&log_, "disc")); });
  ASSERT_TRUE(log_.WaitFor("disc.", 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  Flush();
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"disc.fail:3006:Socket.IO is not connected."});
}

TEST_F(SocketChannelTest, ConnectToAnUnreachableHostFailsWithinTheLimit) {
  timing_.connect_timeout_ms = 600;
  MakeChannel();
  Connect(HostToken("127.0.0.1:" + std::to_string(ClosedPort())));
  ASSERT_TRUE(log_.WaitFor("connect.", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"connect.fail:3006:Socket.IO failed to connect."});
}

// ---- Reconnection ticket -----------------------------------------------------------------

// Delayed work under the test's control: ticket refreshes are kept (with the
// delay asked for) until the test runs them; the rest goes to the SDK thread.
struct ManualDelays {
  struct Task {
    std::string where;
    int delay_ms;
    std::shared_ptr<absl::AnyInvocable<void()>> run;
  };
  std::mutex mutex;
  std::vector<Task> kept;
  void Install(SocketSignalingChannelTiming* timing, std::atomic<int64_t>* now) {
    timing->wall_now_ms = [now] { return now->load(); };
    timing->post_delayed = [this](const rtc::Location& from, absl::AnyInvocable<void()> task, int delay_ms) {
      if (std::string(from.function_name()) == "OnReconnectionTicket") {
        std::lock_guard<std::mutex> lock(mutex);
        kept.push_back({from.function_name(), delay_ms, std::make_shared<absl::AnyInvocable<void()>>(std::move(task))});
        return;
      }
      zuv::base::SdkThread::PostDelayed(from, std::move(task), delay_ms);
    };
  }
  std::vector<int> Delays() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> d;
    for (auto& t : kept) d.push_back(t.delay_ms);
    return d;
  }
  std::shared_ptr<absl::AnyInvocable<void()>> Task(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return kept.at(i).run;
  }
};

TEST_F(SocketChannelTest, TicketRefreshFollowsTheTicketsValidityOnTheServerClock) {
  std::atomic<int64_t> now{1700000000000};
  ManualDelays delays;
  delays.Install(&timing_, &now);
  auto server = StartServer();
  // The server's clock runs 10 s ahead of ours: its send time is our NTP
  // time plus 10000 (no transit time on the fake clock).
  const int64_t ntp_now = now + kNtpUnixOffsetMs;
  const std::string ticket = Ticket(now + 10000 + 60000);
  Reply(*server, "login",
        "[\"ok\",{\"id\":\"p1\",\"reconnectionTicket\":\"" + ticket + "\",\"serverReceivedTime\":" +
            std::to_string(ntp_now + 10000) + ",\"serverSendTime\":" + std::to_string(ntp_now + 10000) + "}]");
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  MakeChannel();
  Connect(HostToken("127.0.0.1:" + std::to_string(server->port())));
  ASSERT_TRUE(log_.WaitFor("connect.ok:", 8000)) << log_.All();
  EXPECT_EQ(OnSdk([&] { return channel_->server_time_offset_ms(); }), 10000);
  // 60 s of validity left: refreshed a fifth of it (12 s) before it ends.
  EXPECT_EQ(delays.Delays(), std::vector<int>{48000});
  EXPECT_TRUE(sink.Contains("Reconnection ticket will expire in: 60seconds"));

  // The refresh answers a new ticket, valid 10 min: its own chain, margin capped at 60 s.
  const std::string ticket2 = Ticket(now + 10000 + 600000);
  Reply(*server, "refreshReconnectionTicket", "[\"success\",\"" + ticket2 + "\"]");
  OnSdk([&] { (*delays.Task(0))(); });
  rapidjson::Document a;
  ASSERT_TRUE(NextEvent(*server, "refreshReconnectionTicket", &a));
  ASSERT_TRUE(WaitUntil([&] { return delays.Delays().size() == 2; }));
  EXPECT_EQ(delays.Delays()[1], 540000);
  // The first chain's task, run again, belongs to an old ticket: nothing is sent.
  OnSdk([&] { (*delays.Task(0))(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(EventCount(*server, "refreshReconnectionTicket"), 1);

  // An expired ticket waits the long delay; a failed refresh schedules nothing.
  Reply(*server, "refreshReconnectionTicket", "[\"failure\",\"x\"]");
  OnSdk([&] { (*delays.Task(1))(); });
  ASSERT_TRUE(sink.WaitFor("Refresh reconnection ticket failed. Error: x", 5000));
  EXPECT_EQ(delays.Delays().size(), 2u);
  OnSdk([&] { channel_->OnReconnectionTicket(Ticket(now - 5)); });
  EXPECT_EQ(delays.Delays().back(), 300000);
  EXPECT_TRUE(sink.Contains("Reconnection ticket expiration time is earlier than now."));
  OnSdk([&] { channel_->OnReconnectionTicket("not base64!"); });
  EXPECT_TRUE(sink.Contains("Cannot parse reconnection ticket."));
  // No ticket text in any log line.
  for (const std::string& t : {ticket, ticket2}) EXPECT_TRUE(sink.LinesContaining(t).empty()) << t;
}

TEST_F(SocketChannelTest, ReloginAfterServerRestartDrainsQueuedRequests) {
  auto server = StartServer();
  const int port = server->port();
  const std::string ticket = Ticket(rtc::TimeUTCMillis() + 3600000);
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  ConnectLoggedIn(*server, ticket);
  // The server goes away; a request made meanwhile waits for the relogin.
  server.reset();
  ASSERT_TRUE(WaitUntil([&] { return OnSdk([&] { return channel_->relogin(); }); }));
  OnSdk([&] { channel_->SendCustomMessage("while away", "", LogSuccess(&log_, "t"), LogFailure(&log_, "t")); });
  server = StartServer("127.0.0.1", port);
  const std::string ticket2 = Ticket(rtc::TimeUTCMillis() + 7200000);
  Reply(*server, "relogin", "[\"ok\",\"" + ticket2 + "\"]");
  Reply(*server, "text", "[\"ok\"]");
  rapidjson::Document relogin;
  ASSERT_TRUE(NextEvent(*server, "relogin", &relogin, 10000)) << server->lines.All();
  EXPECT_EQ(sio::test::Str(relogin, "data"), ticket);
  ASSERT_TRUE(log_.WaitFor("t.", 8000)) << log_.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_.Count("t."), 1);
  EXPECT_EQ(log_.First("t."), "t.ok:");
  EXPECT_EQ(EventCount(*server, "login"), 0);
  EXPECT_EQ(OnSdk([&] { return channel_->reconnection_attempts(); }), 0);
  const auto stats = Stats();
  EXPECT_TRUE(Has(stats, "socketio_reconnecting"));
  EXPECT_TRUE(Has(stats, "relogin"));
  EXPECT_TRUE(Has(stats, "relogin_success"));
  EXPECT_EQ(log_.Count("OnServerDisconnected"), 0);
  for (const std::string& t : {ticket, ticket2}) EXPECT_TRUE(sink.LinesContaining(t).empty()) << t;
}

TEST_F(SocketChannelTest, ConnectionLostWithoutTicketFailsRequestsInFlight) {
  auto server = StartServer();
  ConnectLoggedIn(*server);
  NoReply(*server, "text");
  OnSdk([&] { channel_->SendCustomMessage("m", "", LogSuccess(&log_, "t"), LogFailure(&log_, "t")); });
  rapidjson::Document a;
  ASSERT_TRUE(NextEvent(*server, "text", &a));
  server.reset();
  ASSERT_TRUE(log_.WaitFor("t.", 5000)) << log_.All();
  EXPECT_EQ(log_.First("t."), "t.fail:3006:Failed to delivery message.");
}

TEST_F(SocketChannelTest, FailedReloginReportsSignalError) {
  auto server = StartServer();
  const int port = server->port();
  ConnectLoggedIn(*server, Ticket(rtc::TimeUTCMillis() + 3600000));
  server.reset();
  ASSERT_TRUE(WaitUntil([&] { return OnSdk([&] { return channel_->relogin(); }); }));
  server = StartServer("127.0.0.1", port);
  Reply(*server, "relogin", "[\"error\",\"expired\"]");
  ASSERT_TRUE(log_.WaitFor("OnServerDisconnected:signal_error", 10000)) << log_.All();
  EXPECT_TRUE(Has(Stats(), "relogin_failure"));
}

// ---- Portal choice --------------------------------------------------------------------------

TEST_F(SocketChannelTest, PortalProbingPicksTheHostThatOpens) {
  auto fallback = StartServer("127.0.0.1");
  auto portal = StartServer("127.0.0.3");
  Reply(*portal, "login", "[\"ok\",{\"id\":\"p3\"}]");
  const std::string closed = "127.0.0.2:" + std::to_string(ClosedPort("127.0.0.2"));
  const std::string open = "127.0.0.3:" + std::to_string(portal->port());
  MakeChannel();
  Connect(HostToken("127.0.0.1:" + std::to_string(fallback->port()),
                    ",\"alternateHosts\":[\"" + closed + "\",\"" + open + "\"],\"connectivityDetectTimeout\":3000"));
  ASSERT_TRUE(log_.WaitFor("connect.", 8000)) << log_.All();
  EXPECT_EQ(log_.First("connect."), "connect.ok:{\"id\":\"p3\"}");
  // The server may count the event only after its answer went out.
  EXPECT_TRUE(WaitUntil([&] { return EventCount(*portal, "login") == 1; }));
  EXPECT_EQ(EventCount(*fallback, "login"), 0);
  const auto stats = Stats();
  EXPECT_TRUE(Has(stats, "portal_detect"));
  EXPECT_TRUE(Has(stats, "portal_detect_result"));
}

TEST_F(SocketChannelTest, PortalProbingFallsBackOrFailsWhenNoHostOpens) {
  for (bool abort : {false, true}) {
    log_.Clear();
    auto fallback = StartServer("127.0.0.1");
    Reply(*fallback, "login", "[\"ok\",{\"id\":\"p1\"}]");
    const std::string a = "127.0.0.2:" + std::to_string(ClosedPort("127.0.0.2"));
    const std::string b = "127.0.0.3:" + std::to_string(ClosedPort("127.0.0.3"));
    MakeChannel();
    Connect(HostToken("127.0.0.1:" + std::to_string(fallback->port()),
                      ",\"alternateHosts\":[\"" + a + "\",\"" + b + "\"],\"abortConnectIfDetectFail\":" +
                          (abort ? "true" : "false")));
    ASSERT_TRUE(log_.WaitFor("connect.", 8000)) << log_.All();
    if (abort) {
      EXPECT_EQ(log_.First("connect."), "connect.fail:3009:Socket.IO failed to connect any alternate host");
      EXPECT_EQ(EventCount(*fallback, "login"), 0);
    } else {
      EXPECT_EQ(log_.First("connect."), "connect.ok:{\"id\":\"p1\"}");
    }
    channel_.reset();
  }
}

}  // namespace
}  // namespace zuv::conference
