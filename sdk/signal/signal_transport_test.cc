#include "sdk/signal/signal_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/event.h"
#include "sdk/signal/signal_test_util.h"

namespace zuv::signal {
namespace {

using test::Obj;
using test::Str;

TEST(EnvelopeTest, TakesTraceIdTidAndFirstData) {
  auto args = sio::message::list{Str("skipped"), Obj({{"trace-id", Str("T1")}, {"data", Obj({{"a", Str("1")}})}}),
                                 Obj({{"data", Str("second")}})};
  auto env = BuildEnvelope("tid-9", args);
  ASSERT_EQ(env.size(), 1u);
  EXPECT_EQ(RenderMessage(env[0]), R"({"data":{"a":"1"},"tid":"tid-9","trace-id":"T1"})");
}

TEST(EnvelopeTest, ArgumentsWithoutTraceIdOrDataGiveOnlyTheTid) {
  auto env = BuildEnvelope("t", {Str("x"), Obj({{"other", Str("y")}})});
  EXPECT_EQ(RenderMessage(env[0]), R"({"tid":"t"})");
  EXPECT_EQ(RenderMessage(BuildEnvelope("t", {})[0]), R"({"tid":"t"})");
}

TEST(EnvelopeTest, DataWithoutTraceIdCarriesNoTid) {
  auto env = BuildEnvelope("t", {Obj({{"data", Str("d")}})});
  EXPECT_EQ(RenderMessage(env[0]), R"({"data":"d"})");
}

TEST(EnvelopeTest, WrapArgsWithTraceId) {
  auto existing = Obj({{"trace-id", Str("old")}, {"x", Str("1")}});
  auto out = WrapArgsWithTraceId({existing, Str("plain")}, "NEW");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], existing);  // passed on itself
  EXPECT_EQ(RenderMessage(out[0]), R"({"trace-id":"NEW","x":"1"})");
  EXPECT_EQ(RenderMessage(out[1]), R"({"data":"plain","trace-id":"NEW"})");
  auto empty = WrapArgsWithTraceId({}, "E");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(RenderMessage(empty[0]), R"({"trace-id":"E"})");
}

struct AckCase {
  const char* name;
  sio::message::list server;
  const char* expected;  // RenderArgs of the result
  const char* tid;
};

TEST(ConvertAckTest, Table) {
  const std::vector<AckCase> cases = {
      {"object payload", {Str("ok"), Obj({{"id", Str("r")}}), Obj({{"tid", Str("T")}})}, R"(["ok", {"id":"r"}])", "T"},
      {"string payload", {Str("error"), Str("timeout"), Obj({{"tid", Str("T")}})}, R"(["error", "timeout"])", "T"},
      {"null payload dropped", {Str("ok"), sio::null_message::create(), Obj({{"tid", Str("T")}})}, R"(["ok"])", "T"},
      {"empty string dropped", {Str("ok"), Str(""), Obj({})}, R"(["ok"])", ""},
      {"integer payload dropped", {Str("ok"), sio::int_message::create(5), Obj({{"tid", Str("X")}})}, R"(["ok"])", "X"},
      {"four elements", {Str("ok"), Obj({}), Obj({{"tid", Str("T")}}), Str("extra")}, R"(["ok", {}])", "T"},
      {"two elements unchanged", {Str("ok"), Obj({{"a", sio::int_message::create(1)}})}, R"(["ok", {"a":1}])", "unset"},
      {"one element unchanged", {Str("ok")}, R"(["ok"])", "unset"},
      {"empty unchanged", {}, "[]", "unset"},
  };
  for (const auto& c : cases) {
    std::string tid = "unset";
    auto out = ConvertAck(c.server, &tid, "1");
    EXPECT_EQ(RenderArgs("x", out, true), c.expected) << c.name;
    EXPECT_EQ(tid, c.tid) << c.name;
  }
}

TEST(EventAckTest, OkWithTid) {
  EXPECT_EQ(RenderArgs("e", MakeEventAck("t7")), R"(["ok", {"tid":"t7"}])");
  EXPECT_EQ(RenderArgs("e", MakeEventAck("")), R"(["ok", {"tid":""}])");
  EXPECT_EQ(EventTid(Obj({{"tid", Str("a")}})), "a");
  EXPECT_EQ(EventTid(Obj({{"tid", sio::int_message::create(3)}})), "");
  EXPECT_EQ(EventTid(Str("a")), "");
  EXPECT_EQ(EventTid(nullptr), "");
}

TEST(RenderTest, MasksTokensAndTickets) {
  auto login = Obj({{"token", Str("SECRET-TOKEN")},
                    {"nested", Obj({{"reconnectionTicket", Str("SECRET-TICKET")}})},
                    {"user", Str("u\"1")}});
  const std::string text = RenderArgs("login", {login});
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("token":"******")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("reconnectionTicket":"******")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("user":"u\"1")"), std::string::npos) << text;

  auto relogin = Obj({{"trace-id", Str("T")}, {"data", Str("TICKET-TEXT")}});
  EXPECT_EQ(RenderArgs("relogin", {relogin}), R"([{"data":"******","trace-id":"T"}])");
  EXPECT_EQ(RenderArgs("relogin", {Str("ok"), Str("NEW-TICKET")}, true), R"(["ok", "******"])");
  EXPECT_EQ(RenderArgs("soac", {Obj({{"sdp", Str("v=0")}, {"sdpOffer", Str("v=0")}, {"sdpAnswer", Str("v=0")}})}),
            R"([{"sdp":"******","sdpAnswer":"******","sdpOffer":"******"}])");
  EXPECT_EQ(RenderArgs("refreshReconnectionTicket", {Str("ok"), Str("NEW-TICKET")}, true), R"(["ok", "******"])");
  // Other acknowledgements keep their text.
  EXPECT_EQ(RenderArgs("login", {Str("error"), Str("bad")}, true), R"(["error", "bad"])");
  EXPECT_EQ(RenderMessage(nullptr), "null");
}

TEST(TransportInfoTextTest, DistancesFromNow) {
  TransportInfo info;
  info.status = kConnected;
  info.session_id = "s";
  info.connect_ms = 900;
  info.last_send_ms = 990;
  info.net_interface.handle = 3;
  info.net_interface.name = "eth0";
  EXPECT_EQ(TransportInfoText(info, 1000),
            "from now:[status=2, session_id=s, connect=100, connected=-1, last_send=10, last_recv_ack=-1, "
            "last_recv_noti=-1, netinterface[handle=3, name=eth0]]");
  EXPECT_STREQ(TransportTypeName(0), "socketio");
  EXPECT_STREQ(TransportTypeName(1), "quic");
  EXPECT_STREQ(TransportTypeName(2), "websocket");
  EXPECT_STREQ(TransportTypeName(9), "unknown");
}

// Waits until every task posted through `proxy` so far has run (sends
// overtake posted messages, so an Invoke alone does not flush).
void Flush(zuv::base::ThreadProxy* proxy) {
  rtc::Event done;
  proxy->PostClosure(RTC_FROM_HERE, [&done] { done.Set(); });
  ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Millis(5000)));
}

TEST(AckAdaptorTest, BoundDeliversOnceOnTheProxyThreadAndNothingWithoutProxy) {
  auto thread = rtc::MessageThread::Create();
  thread->Start();
  auto proxy = std::make_shared<zuv::base::ThreadProxy>(RTC_FROM_HERE, thread.get());
  std::atomic<int> calls{0};
  std::atomic<bool> on_thread{false};
  auto cb = ThreadBoundAckCallback(RTC_FROM_HERE, proxy, [&](const SignalMessage& m) {
    on_thread = thread->IsCurrent();
    EXPECT_EQ(m.tid, "t");
    ++calls;
  });
  cb(SignalMessage{"t", "e", {}});
  cb(SignalMessage{"t", "e", {}});  // second call: nothing
  Flush(proxy.get());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(on_thread.load());

  std::atomic<int> affine_calls{0};
  auto affine = ThreadAffineAckCallback(RTC_FROM_HERE, proxy, [&](const SignalMessage&) { ++affine_calls; });
  thread->Invoke<void>(RTC_FROM_HERE, [&] {
    affine(SignalMessage{});
    EXPECT_EQ(affine_calls.load(), 1);  // inline on the proxy's thread
  });
  affine(SignalMessage{});  // posted from here
  Flush(proxy.get());
  EXPECT_EQ(affine_calls.load(), 2);

  std::atomic<int> late{0};
  auto orphan = ThreadBoundAckCallback(RTC_FROM_HERE, proxy, [&](const SignalMessage&) { ++late; });
  thread->Invoke<void>(RTC_FROM_HERE, [&] { proxy.reset(); });
  orphan(SignalMessage{});
  thread->Invoke<void>(RTC_FROM_HERE, [] {});
  EXPECT_EQ(late.load(), 0);
  thread->Stop();
}

}  // namespace
}  // namespace zuv::signal
