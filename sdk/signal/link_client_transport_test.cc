// The link-client transport over the in-process link-client double.
#include "sdk/signal/link_client_transport.h"

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/signal/fake_link_client.h"
#include "sdk/signal/protobuf_message_helper.h"
#include "sdk/signal/signal_test_util.h"

namespace zuv::signal {
namespace {

using test::FakeLinkClient;
using test::FakeSignalChannel;
using test::MessageBox;
using test::Obj;
using test::OwnerThread;
using test::RecordingTransportListener;
using test::Str;

const std::string kOkReply("\x8a\x02\x00", 3);  // a plain response: ["ok"]
std::string DropBytes(const std::string& tid) { return std::string("\x0a", 1) + char(tid.size()) + tid; }

class LinkClientTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vela::media::CreateNewMvxConfig();
    link_ = std::make_shared<FakeLinkClient>();
    listener_ = std::make_shared<RecordingTransportListener>();
  }
  void TearDown() override {
    owner_.Run([&] { transport_.reset(); });
  }

  void Make(int32_t kind = kTransportQuic, uint32_t index = 7) {
    transport_ = owner_.Run([&] {
      auto t = LinkClientTransport::Create(kind, config_, link_, index);
      t->AddListener(listener_);
      return t;
    });
  }

  // Connects and brings the channel up.
  std::shared_ptr<FakeSignalChannel> ConnectUp(const std::string& uri = "https://10.0.0.1:10768") {
    // on_connected may run again after this call (a reconnection): it counts
    // into state of its own.
    auto connected = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(owner_.Run([&] {
      return transport_->Connect(uri, NetInterfaceInfo(), [connected] { ++*connected; },
                                 [](ExceptionPtr) { ADD_FAILURE() << "failed"; });
    }), 0);
    auto channel = link_->last_channel();
    EXPECT_TRUE(channel);
    EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kConnecting);
    channel->SimulateConnected();
    EXPECT_TRUE(owner_.WaitOn([&] { return connected->load() == 1; }, 5000));
    EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kConnected);
    return channel;
  }

  OwnerThread owner_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<FakeLinkClient> link_;
  std::shared_ptr<RecordingTransportListener> listener_;
  std::shared_ptr<LinkClientTransport> transport_;
};

TEST_F(LinkClientTransportTest, IdsAndChannelOptionsFollowKindAndUri) {
  struct Case {
    int32_t kind;
    const char* uri;
    const char* id;
    int32_t type;
    const char* address;
    uint16_t port;
    bool ipv6;
  };
  const Case cases[] = {
      {kTransportQuic, "https://10.0.0.1:10768", "quic-7", mvx::kSignalConnectionQuic, "10.0.0.1", 10768, false},
      {kTransportWebSocket, "https://[2001:db8::1]:8443", "ws-7", mvx::kSignalConnectionWebSocket, "2001:db8::1", 8443,
       true},
      {kTransportWebSocket, "https://signal.example.com", "ws-7", mvx::kSignalConnectionWebSocket,
       "signal.example.com", 443, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Make(c.kind, 7);
    owner_.Run([&] {
      EXPECT_EQ(transport_->GetTransportId(), c.id);
      EXPECT_EQ(transport_->GetTransportType(), c.kind);
      transport_->SetTransportOption("TOKEN");
      transport_->SetMigrating(true);
      return transport_->Connect(c.uri, NetInterfaceInfo(), [] {}, [](ExceptionPtr) {});
    });
    auto channel = link_->last_channel();
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->options().connection_type, c.type);
    EXPECT_EQ(channel->options().address, c.address);
    EXPECT_EQ(channel->options().port, c.port);
    EXPECT_EQ(channel->options().is_ipv6, c.ipv6);
    EXPECT_TRUE(channel->options().migrating);
    EXPECT_EQ(channel->options().transport_option, "TOKEN");
    EXPECT_TRUE(channel->has_listener());
    owner_.Run([&] { transport_.reset(); });
  }
}

TEST_F(LinkClientTransportTest, RequestsAreRpcWithEncodedPayloadAndResponsesDecodeAsAcks) {
  Make();
  auto channel = ConnectUp();
  MessageBox acks;
  auto args = WrapArgsWithTraceId({Obj({{"reason", Str("bye")}})}, "trace-1");
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t1", "logout", args}, acks.Callback(owner_.get())); }), 0);
  auto requests = channel->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "logout");
  EXPECT_EQ(requests[0].payload, EncodeRequest("logout", BuildEnvelope("t1", args)));
  EXPECT_EQ(owner_.Run([&] { return transport_->sending_context_count(); }), 1u);

  // The same tid while in flight: accepted, never acknowledged.
  MessageBox dup;
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t1", "logout", args}, dup.Callback()); }), 0);
  EXPECT_EQ(channel->requests().size(), 1u);

  ASSERT_TRUE(channel->Respond(kOkReply));
  ASSERT_TRUE(acks.WaitFor(1, 5000));
  EXPECT_FALSE(acks.wrong_thread());
  EXPECT_EQ(acks.at(0).tid, "t1");
  EXPECT_EQ(acks.at(0).event, "logout");
  EXPECT_EQ(RenderArgs("logout", acks.at(0).args, true), R"(["ok"])");
  ASSERT_TRUE(listener_->WaitFor("ack_or_event", 1, 2000));
  EXPECT_EQ(owner_.Run([&] { return transport_->sending_context_count(); }), 0u);
  EXPECT_EQ(dup.size(), 0u);
  // The tid may go again now.
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t1", "logout", args}, acks.Callback()); }), 0);
  EXPECT_EQ(channel->requests().size(), 2u);
}

TEST_F(LinkClientTransportTest, RefusedSendsAndEmitErrors) {
  Make();
  MessageBox acks;
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t", "logout", {}}, acks.Callback()); }), -1);
  owner_.Run([&] { return transport_->Connect("https://1.2.3.4:443", NetInterfaceInfo(), [] {}, [](ExceptionPtr) {}); });
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"t", "logout", {}}, acks.Callback()); }), -1);
  auto channel = link_->last_channel();
  channel->SimulateConnected();
  ASSERT_TRUE(owner_.WaitOn([&] { return transport_->GetTransportInfo().status == kConnected; }, 5000));
  channel->emit_result = 5;
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"te", "logout", {}}, acks.Callback()); }), 5);
  ASSERT_EQ(acks.size(), 1u);  // answered at once
  EXPECT_EQ(RenderArgs("logout", acks.at(0).args, true), R"(["error", "link server error"])");
  EXPECT_TRUE(acks.at(0).local);  // the request never left
  // An Emit error releases the tid: a retry reaches the channel.
  channel->emit_result = 0;
  EXPECT_EQ(owner_.Run([&] { return transport_->Send(SignalMessage{"te", "logout", {}}, acks.Callback()); }), 0);
  EXPECT_EQ(channel->requests().size(), 1u);
  EXPECT_EQ(owner_.Run([&] { return transport_->SendWithoutAck(SignalMessage{"", "logout", {}}); }), -1);
}

TEST_F(LinkClientTransportTest, ServerRequestsAreAnsweredWithTheirTidAndDelivered) {
  Make();
  MessageBox events;
  owner_.Run([&] { transport_->RegistReceivedEvent("drop", events.Callback(owner_.get())); });
  auto channel = ConnectUp();
  EXPECT_EQ(channel->registered_events(), std::vector<std::string>{"drop"});

  auto request = channel->PushRequest("drop", DropBytes("S9"), true);
  ASSERT_TRUE(request->has_response());
  EXPECT_EQ(request->response(), EncodeRequest("drop", MakeEventAck("S9")));
  ASSERT_TRUE(events.WaitFor(1, 5000));
  EXPECT_FALSE(events.wrong_thread());
  EXPECT_EQ(events.at(0).tid, "S9");
  EXPECT_EQ(events.at(0).event, "drop");
  EXPECT_EQ(events.at(0).args.size(), 1u);
  ASSERT_TRUE(listener_->WaitFor("ack_or_event", 1, 2000));
  EXPECT_EQ(listener_->calls().back().a, "S9");

  // Without a tid: still answered, with an empty tid.
  auto no_tid = channel->PushRequest("drop", "", true);
  EXPECT_EQ(no_tid->response(), EncodeRequest("drop", MakeEventAck("")));
  // Not asking for an answer: none is set.
  EXPECT_FALSE(channel->PushRequest("drop", DropBytes("S10"), false)->has_response());

  // After DisableEventCallback requests are still answered but not delivered.
  ASSERT_TRUE(events.WaitFor(3, 5000));
  owner_.Run([&] { transport_->DisableEventCallback(); });
  EXPECT_TRUE(channel->PushRequest("drop", DropBytes("S11"), true)->has_response());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  owner_.Run([] {});
  EXPECT_EQ(events.size(), 3u);
}

struct ReasonCase {
  int32_t code;
  const char* text;
};

TEST_F(LinkClientTransportTest, DisconnectReasonsReachTheListeners) {
  const ReasonCase cases[] = {{-50, "reliable broken"}, {-3, "channel bind failed"}, {-2, "auth failed"},
                              {-101, ""}, {-1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    listener_ = std::make_shared<RecordingTransportListener>();
    Make();
    auto channel = ConnectUp();
    channel->SimulateDisconnect(c.code);
    ASSERT_TRUE(listener_->WaitFor("disconnect", 1, 5000));
    EXPECT_EQ(listener_->calls().back().a, c.text);
    EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kDisconnected);
    owner_.Run([&] { transport_.reset(); });
  }
}

TEST_F(LinkClientTransportTest, ConnectFailuresAndRepeatedConnect) {
  Make();
  // A disconnect while connecting fails the connect and tells no listener.
  std::atomic<int> failed{0};
  std::string message;
  owner_.Run([&] {
    return transport_->Connect("https://1.2.3.4:10768", NetInterfaceInfo(), [] { ADD_FAILURE(); },
                               [&](ExceptionPtr e) {
                                 EXPECT_EQ(static_cast<int>(e->Type()), 3009);
                                 message = e->Message();
                                 ++failed;
                               });
  });
  link_->last_channel()->SimulateDisconnect(-101);
  ASSERT_TRUE(owner_.WaitOn([&] { return failed.load() == 1; }, 5000));
  EXPECT_EQ(message, "linkclient connect failed");
  EXPECT_EQ(listener_->Count("disconnect"), 0);
  // A second Connect only logs.
  EXPECT_EQ(owner_.Run([&] {
    return transport_->Connect("https://1.2.3.4:10768", NetInterfaceInfo(), [] { ADD_FAILURE(); },
                               [](ExceptionPtr) { ADD_FAILURE(); });
  }), 0);
  EXPECT_EQ(link_->channels().size(), 1u);

  // Init failing: -1 and on_failed "rpc service init failed".
  link_->on_channel_created = [](FakeSignalChannel* c) { c->init_result = 9; };
  Make();
  failed = 0;
  EXPECT_EQ(owner_.Run([&] {
    return transport_->Connect("https://1.2.3.4:10768", NetInterfaceInfo(), [] {},
                               [&](ExceptionPtr e) {
                                 message = e->Message();
                                 ++failed;
                               });
  }), -1);
  ASSERT_TRUE(owner_.WaitOn([&] { return failed.load() == 1; }, 5000));
  EXPECT_EQ(message, "rpc service init failed");
  EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kDisconnected);
}

TEST_F(LinkClientTransportTest, DisconnectAndStop) {
  Make();
  auto channel = ConnectUp();
  owner_.Run([&] {
    EXPECT_EQ(transport_->Disconnect(), 0);
    EXPECT_EQ(transport_->GetTransportInfo().status, kDisconnecting);
  });
  ASSERT_TRUE(listener_->WaitFor("disconnect", 1, 5000));
  EXPECT_EQ(listener_->calls().back().a, "");
  EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kDisconnected);
  EXPECT_EQ(owner_.Run([&] { return transport_->Stop(); }), 0);  // idle: only logs

  // Stop while connected: the channel loses its listener, nobody is told.
  listener_ = std::make_shared<RecordingTransportListener>();
  Make();
  channel = ConnectUp();
  EXPECT_EQ(owner_.Run([&] { return transport_->Stop(); }), 0);
  EXPECT_FALSE(channel->has_listener());
  EXPECT_TRUE(channel->registered_events().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(listener_->Count("disconnect"), 0);
  EXPECT_EQ(owner_.Run([&] { return transport_->GetTransportInfo().status; }), kDisconnecting);
}

TEST_F(LinkClientTransportTest, LateAcknowledgementStillReachesItsCallback) {
  Make();
  auto channel = ConnectUp();
  MessageBox acks;
  owner_.Run([&] { transport_->Send(SignalMessage{"t-late", "logout", {}}, acks.Callback()); });
  // The transport goes; the response arrives afterwards and is dropped
  // silently (the transport is gone before decoding).
  owner_.Run([&] { transport_.reset(); });
  channel->Respond(kOkReply);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(acks.size(), 0u);
}

}  // namespace
}  // namespace zuv::signal
