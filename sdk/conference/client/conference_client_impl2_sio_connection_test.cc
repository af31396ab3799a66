// The one-connection client's connection input through the real socket.io
// path (the conference fixture pushes each event to the client's socket):
// signalling messages routed by connection id, failover "reoffer" and
// "quit", the failover summary (21107), the server's stream errors,
// disconnection, the deleted channel and the sync values handed to the
// consistency protector; wrongly typed members log one line and change
// nothing. And a leave whose channels take longer to go than its logout
// waits for an answer.
#include <atomic>
#include <string>
#include <vector>

#include "sdk/conference/client/conference_client_impl2_sio_test_util.h"

namespace zuv::conference::test {
namespace {

using vela::media::MvxConfig;

// Starts each test with a joined client and both channels made; in the log "c1" is the uplink and
// "c2" the downlink, with the connection ids "up-1" and "down-1".
class OnePcSioConnectionTest : public OnePcSioTest {
 protected:
  void SetUp() override {
    OnePcSioTest::SetUp();
    // A skip or a fatal failure ends just the function it occurs in, so it has to be asked for
    // here; otherwise the set-up would go on without a joined client.
    if (IsSkipped()) return;
    JoinClient();
    if (HasFatalFailure()) return;
    MakeChannels();
  }
  // Waits until the client's handler named `trace` has returned (its
  // scoped trace's closing line).
  bool WaitHandled(const std::string& trace, int ms = 10000) {
    return WaitFor(
        [&] {
          // Several lines can contain the name, among them the one logged on entry. Waiting for
          // the closing one means the handler's own changes are done, so the tests can check the
          // channels right after it.
          for (const std::string& line : sink_.LinesContaining(trace)) {
            if (line.find("trace leave") != std::string::npos) return true;
          }
          return false;
        },
        ms);
  }
  // Pushes `event` and waits until a marker pushed after it is through.
  void PushAndSettle(const std::string& event, const std::string& data) {
    // The log and the sink are emptied before the push, so what is found after Settle belongs to
    // this event. That also makes empty lists meaningful: the event has been handled and caused
    // nothing.
    log_.Clear();
    ResetSink();
    Push(event, data);
    Settle();
  }
  Strings ChannelLines() { return Lines({"c1.", "c2."}); }
};

TEST_F(OnePcSioConnectionTest, SignalingMessagesRouteByConnectionId) {
  struct Case {
    std::string name;
    std::string message;  // the "progress" event
    Strings calls;
    Strings warnings = {};
    Strings errors = {};
  };
  // "peerId" wins over "id" when it holds text, and an empty one falls back to "id". One of the
  // wrong type does not fall back: with "peerId" 5 the event is dropped although "id" names a
  // known channel.
  const std::vector<Case> cases = {
      {"ready on the downlink: ready, then success", R"({"id":"down-1","status":"ready"})",
       {"c2.OnReadyMessage", "c2.OnSignalingMessage success"}},
      {"error on the uplink", R"({"id":"up-1","status":"error"})", {"c1.OnSignalingMessage failure"}},
      {"soac by peerId over id", R"({"peerId":"up-1","id":"down-1","status":"soac","data":{"type":"answer"}})",
       {"c1.OnSignalingMessage <object>"}},
      {"an empty peerId: the id", R"({"peerId":"","id":"down-1","status":"soac","data":{"candidate":"c"}})",
       {"c2.OnSignalingMessage <object>"}},
      {"soac without an object", R"({"id":"down-1","status":"soac","data":"sdp"})", {},
       {"Received signaling message without offer, answer or candidate."}},
      {"another status", R"({"id":"down-1","status":"progress"})", {},
       {"Ignore signaling status except soac/ready/error."}},
      {"status not a text", R"({"id":"down-1","status":1})", {},
       {"Ignore signaling status except soac/ready/error."}},
      {"an unknown connection", R"({"id":"gone","status":"ready"})", {},
       {"Received signaling message from unknown sender."},
       {"Cannot find PeerConnectionChannel for specific connection, id:gone"}},
      {"no connection id", R"({"status":"ready"})", {}, {"Received signaling message without a connection id."}},
      {"peerId of the wrong type", R"({"peerId":5,"id":"down-1","status":"ready"})", {}, {},
       {"ConferenceClientImpl2::OnSignalingMessage, member \"peerId\" of the wrong type, event ignored"}},
      {"id of the wrong type", R"({"id":["down-1"],"status":"ready"})", {}, {},
       {"ConferenceClientImpl2::OnSignalingMessage, member \"id\" of the wrong type, event ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushAndSettle("progress", c.message);
    EXPECT_EQ(ChannelLines(), c.calls);
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_EQ(Errors(), c.errors);
  }
  // One connection id on both channels: the downlink takes the message.
  const auto uplink = Link(true);
  // Both channels now answer to "down-1"; a single entry from c2 shows that the downlink is asked
  // first and that the message is not delivered twice.
  OnSdk([&] { uplink->connection_id = "down-1"; });
  PushAndSettle("progress", R"({"id":"down-1","status":"error"})");
  EXPECT_EQ(ChannelLines(), Strings{"c2.OnSignalingMessage failure"});
}

TEST_F(OnePcSioConnectionTest, FailoverActions) {
  struct Case {
    std::string name;
    std::string actions;  // the "actions" of a "serverFailover" event
    // The actions are handled in order, and an unknown one such as "other" is passed over without
    // stopping those behind it. "quit" goes to the application with 21102, whatever connection it
    // names.
    Strings lines;        // channel and application lines
    Strings warnings = {};
    Strings errors = {};
  };
  const std::vector<Case> cases = {
      {"reoffer restarts the downlink", R"([{"actionName":"reoffer","connectionId":"down-1"}])",
       {"c2.IceRestart 0"}},
      {"reoffer restarts the uplink", R"([{"actionName":"reoffer","connectionId":"up-1"}])", {"c1.IceRestart 0"}},
      {"quit ignores the connection id", R"([{"actionName":"quit","connectionId":"down-1"}])",
       {"app.OnFailoverQuit 21102"}},
      {"both, in order",
       R"([{"actionName":"reoffer","connectionId":"up-1"},{"actionName":"other"},{"actionName":"quit"}])",
       {"c1.IceRestart 0", "app.OnFailoverQuit 21102"}},
      {"reoffer of an unknown connection", R"([{"actionName":"reoffer","connectionId":"gone"}])", {}},
      {"reoffer without a connection id", R"([{"actionName":"reoffer"}])", {},
       {"NULL connection_id in reoffer action"}},
      {"reoffer with a number connection id", R"([{"actionName":"reoffer","connectionId":5}])", {}, {},
       {"ConferenceClientImpl2::OnServerFailover, member \"connectionId\" of the wrong type, event ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table gives just the array; the event wraps it in its "actions" member.
    PushAndSettle("serverFailover", R"({"actions":)" + c.actions + "}");
    EXPECT_EQ(Lines({"c1.", "c2.", "app."}), c.lines);
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_EQ(Errors(), c.errors);
  }
}

TEST_F(OnePcSioConnectionTest, FailoverSummaryTable) {
  // A second observer gets the same list.
  auto second = std::make_shared<SioAppObserver>(&log_);
  client_->AddObserver(second);
  const auto uplink = Link(true), downlink = Link(false);
  OnSdk([&] {
    // Maps the items of a summary to stream ids. Two items of the uplink lead to the same
    // publication, "pub-a", which is what the first row needs.
    uplink->session_streams = {{"t1", "pub-a"}, {"t2", "pub-a"}, {"t3", "pub-b"}};
    downlink->session_streams = {{"r1", "s1"}, {"r2", "s2"}};
  });
  std::string many;
  // Exactly 1024 entries, so the "t3" added behind them in the last row is item 1025. Had it been
  // read, "pub-b" would be in the list.
  for (int i = 0; i < 1024; ++i) many += R"("t1",)";
  struct Case {
    std::string name;
    std::string summary;
    Strings lines;
    Strings warnings = {};
    Strings errors = {};
  };
  // Each expected line appears twice, once for each observer. Uplink items are reduced to distinct
  // publications: t1 and t2 give pub-a, zz nothing, t3 pub-b and the second t1 nothing new.
  // Downlink items keep their repeats, so r1, r2, r1 gives s1, s2, s1.
  const std::vector<Case> cases = {
      {"uplink items: each publication once", R"({"connectionId":"up-1","items":["t1","t2","zz","t3","t1"]})",
       {"app.OnFailoverSummary 21107 [pub-a,pub-b]", "app.OnFailoverSummary 21107 [pub-a,pub-b]"}},
      {"downlink items: every resolved item", R"({"connectionId":"down-1","items":["r1","r2","r1"]})",
       {"app.OnFailoverSummary 21107 [s1,s2,s1]", "app.OnFailoverSummary 21107 [s1,s2,s1]"}},
      {"nothing resolves: no callback", R"({"connectionId":"down-1","items":["t1","zz"]})", {}},
      {"an unknown connection", R"({"connectionId":"gone","items":["t1"]})", {}},
      {"no connection id", R"({"items":["t1"]})", {}, {"NULL connection id"}},
      {"items not an array", R"({"connectionId":"up-1","items":"t1"})", {}, {"NULL failoverSummay items"}},
      {"connection id of the wrong type", R"({"connectionId":1,"items":["t1"]})", {}, {},
       {"ConferenceClientImpl2::OnServerFailoverSummary, member \"connectionId\" of the wrong type, event ignored"}},
      {"an item that is not a text", R"({"connectionId":"up-1","items":["t1",3]})", {}, {},
       {"ConferenceClientImpl2::OnServerFailoverSummary, an item that is not a string, event ignored"}},
      {"items beyond 1024 are not read", R"({"connectionId":"up-1","items":[)" + many + R"("t3"]})",
       {"app.OnFailoverSummary 21107 [pub-a]", "app.OnFailoverSummary 21107 [pub-a]"},
       {"ConferenceClientImpl2::OnServerFailoverSummary, items beyond 1024 not read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushAndSettle("failoverSummary", c.summary);
    EXPECT_EQ(Lines({"c1.", "c2.", "app."}), c.lines);
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_EQ(Errors(), c.errors);
  }
  // One connection id on both channels: the uplink resolves the items.
  OnSdk([&] { downlink->connection_id = "up-1"; });
  PushAndSettle("failoverSummary", R"({"connectionId":"up-1","items":["r1","t3"]})");
  EXPECT_EQ(Lines({"app."}), (Strings{"app.OnFailoverSummary 21107 [pub-b]", "app.OnFailoverSummary 21107 [pub-b]"}));
}

TEST_F(OnePcSioConnectionTest, ServerStreamErrorResetsTheReportedChannel) {
  // Bad reports first: they change nothing.
  PushAndSettle("connection_failed", R"({"connectionId":7})");
  EXPECT_EQ(Errors(), Strings{"ConferenceClientImpl2::OnStreamError, wrong connectionId"});
  PushAndSettle("connection_failed", R"({"connectionId":"gone"})");
  EXPECT_EQ(Errors(), (Strings{"Reports connection failed: gone",
                               "Cannot find PeerConnectionChannel for specific connection, id:gone",
                               "Reports connection failed: gone, error: pcc null."}));
  PushAndSettle("connection_failed", R"({"reason":"x"})");
  EXPECT_EQ(Errors(), Strings{});
  EXPECT_EQ(ChannelLines(), Strings{});

  // The downlink: closed on the server, then reset once the close is answered.
  const auto downlink = Link(false), uplink = Link(true);
  PushAndSettle("connection_failed", R"({"connectionId":"down-1"})");
  EXPECT_EQ(Errors(), Strings{"Reports connection failed: down-1"});
  EXPECT_EQ(ChannelLines(), Strings{"c2.SendClosePeerConnection"});
  EXPECT_EQ(Link(false), downlink) << "reset only when the close is answered";
  // The callback is moved out of the fake before it runs, so the fake holds nothing more of the
  // client while the client resets it.
  OnSdk([&] { std::exchange(downlink->close_success, nullptr)(); });
  EXPECT_TRUE(WaitFor([&] { return Link(false) == nullptr; }));
  // The reset concerns the reported connection alone; the uplink is still the same object.
  EXPECT_EQ(Link(true), uplink);

  // The uplink: a refused close resets it as well.
  PushAndSettle("connection_failed", R"({"connectionId":"up-1"})");
  EXPECT_EQ(ChannelLines(), Strings{"c1.SendClosePeerConnection"});
  OnSdk([&] { std::exchange(uplink->close_failure, nullptr)(nullptr); });
  EXPECT_TRUE(WaitFor([&] { return Link(true) == nullptr; }));
}

TEST_F(OnePcSioConnectionTest, ChannelWithoutConnectionIdStaysOnStreamError) {
  const auto downlink = Link(false);
  // An empty id in the report matches a channel whose own id is empty, so the close is asked for.
  // No success callback is left with the channel, and so the client does not reset it.
  OnSdk([&] { downlink->connection_id = ""; });
  PushAndSettle("connection_failed", R"({"connectionId":""})");
  EXPECT_EQ(ChannelLines(), Strings{"c2.SendClosePeerConnection"});
  OnSdk([&] { EXPECT_FALSE(downlink->close_success); });
  EXPECT_EQ(Link(false), downlink);
}

TEST_F(OnePcSioConnectionTest, DropEventResetsBothChannels) {
  ASSERT_TRUE(fixture_->DropClient(pid_, "event"));
  // The channels are gone once the handler has returned, so they are checked without waiting. The
  // application is told through another thread, which is why its line is waited for.
  ASSERT_TRUE(WaitHandled("ConferenceClientImpl2::OnServerDisconnected, reason:on_drop"));
  EXPECT_FALSE(Link(true));
  EXPECT_FALSE(Link(false));
  EXPECT_TRUE(WaitFor([&] { return log_.Count("app.OnServerDisconnected") == 1; }));
}

TEST_F(OnePcSioConnectionTest, DeletedChannelResetsBothChannels) {
  ASSERT_TRUE(fixture_->DeleteChannel(room_));
  // The trace carries the room's id, so a handler run for another channel would not satisfy the
  // wait.
  ASSERT_TRUE(WaitHandled("ConferenceClientImpl2::OnServerDeletedChannel, cid:" + room_));
  EXPECT_FALSE(Link(true));
  EXPECT_FALSE(Link(false));
  EXPECT_TRUE(WaitFor([&] { return Lines({"app."}) == Strings{"app.OnServerDeletedChannel " + room_}; }));
}

TEST_F(OnePcSioConnectionTest, DeletedChannelWithoutTheBigConferenceSwitchKeepsTheChannels) {
  // Changed after the join on the live configuration; the event is then pushed by hand, so the
  // fixture's room itself stays.
  config_->WithLock([](MvxConfig& m) {
    m.kSignalBigConferenceOptimizeConfig.optimize_signal_for_big_conference = false;
  });
  const auto uplink = Link(true), downlink = Link(false);
  Push("conference", R"({"action":"destroy","id":")" + room_ + "\"}");
  ASSERT_TRUE(WaitHandled("ConferenceClientImpl2::OnServerDeletedChannel, cid:" + room_));
  EXPECT_EQ(Link(true), uplink);
  EXPECT_EQ(Link(false), downlink);
  // Anything posted to the application before the handler returned has run
  // once a task posted after it has.
  auto flushed = std::make_shared<std::promise<void>>();
  // Proves an absence: the marker runs on the application thread behind anything the handler
  // posted, so an empty list afterwards is final. The promise is shared because the task may still
  // run after a timed-out wait has ended the test.
  OnSdk([&] { zuv::base::SdkThread::Post2App("flush", [flushed] { flushed->set_value(); }); });
  ASSERT_EQ(flushed->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Lines({"app."}), Strings{});
}

TEST_F(OnePcSioConnectionTest, SyncValuesReachTheProtector) {
  // The ids: the uplink's publications, then the downlink's subscribed
  // streams the client knows and that are not mixed; the owners on the
  // downlink.
  PushAdded("s1", R"({"id":"s1","type":"forward","info":{"owner":")" + bob_ + R"("},"media":{}})");
  PushAdded("mix", R"({"id":"mix","type":"mixed","media":{}})");
  Settle();
  const auto uplink = Link(true), downlink = Link(false);
  // Of the three subscribed ids "mix" is dropped as mixed and "unknown" because the client has no
  // such stream, which leaves [pub1,s1].
  OnSdk([&] {
    uplink->published_ids = {"pub1"};
    downlink->subscribed_ids = {"mix", "s1", "unknown"};
    downlink->owner_ids = {bob_};
  });
  // Added on the server side, which moves the room's stream version. "fs" is carried by neither
  // channel, so it does not show up among the ids.
  ASSERT_TRUE(fixture_->AddStream(room_, bob_, "fs") == "fs");
  struct Case {
    std::string name;
    std::string sync;  // the "sync" event; empty: the fixture's own with the room's versions
    std::string values;
    Strings errors = {};
  };
  // The values are the participants' version followed by the streams' version, so 9 and 12 give "9
  // 12". An absent version counts as 0, while one of the wrong type, 2.5 included, drops the whole
  // event. "group_list_ver" may have the wrong type without any effect.
  const std::vector<Case> cases = {
      {"the room's versions", "", "2 1"},
      {"no versions", R"({})", "0 0"},
      {"a version of the wrong type ignores the event", R"({"participants_ver":"3","streams_ver":2})", "",
       {"ConferenceClientImpl2::OnSync, member \"participants_ver\" of the wrong type, event ignored"}},
      {"a real version ignores it too", R"({"participants_ver":3,"streams_ver":2.5})", "",
       {"ConferenceClientImpl2::OnSync, member \"streams_ver\" of the wrong type, event ignored"}},
      {"integer versions", R"({"participants_ver":9,"streams_ver":12,"group_list_ver":"x"})", "9 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ResetSink();
    if (c.sync.empty()) {
      ASSERT_TRUE(fixture_->SendSync(room_));
    } else {
      Push("sync", c.sync);
    }
    if (c.values.empty()) {
      // Waits for the error line, then settles, so that a DoSync sent in spite of it would have
      // been logged before the count.
      ASSERT_TRUE(WaitFor([&] { return Logged(c.errors.front()); }));
      Settle();
      EXPECT_EQ(log_.Count("protector.DoSync"), 0);
      EXPECT_EQ(Errors(), c.errors);
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return log_.Count("protector.DoSync") == 1; }));
    EXPECT_EQ(Lines({"protector."}), Strings{"protector.DoSync " + c.values + " [" + bob_ + "] [pub1,s1]"});
  }
}

// Joins in the case itself, with its own logout time-out.
class OnePcSioLeaveTest : public OnePcSioTest {};

TEST_F(OnePcSioLeaveTest, LeaveSucceedsWhenTheChannelsTakeLongerToGoThanTheLogoutWaits) {
  constexpr int kLogoutTimeoutMs = 1500;
  SioJoinOptions options;
  options.logout_timeout_ms = kLogoutTimeoutMs;
  JoinClient(options);
  if (HasFatalFailure()) return;
  MakeChannels();
  if (HasFatalFailure()) return;
  // The uplink alone takes longer to go than the logout waits.
  auto gone = std::make_shared<std::atomic<int>>(0);
  // The hooks run when the channels are destroyed. The uplink's sleeps 1800 ms against a logout
  // limit of 1500 ms; the downlink's just counts. `channel` is local to the loop, so no reference
  // stays behind here.
  for (bool uplink : {true, false}) {
    auto channel = Link(uplink);
    OnSdk([&] {
      channel->on_destroy = [gone, uplink] {
        if (uplink) std::this_thread::sleep_for(std::chrono::milliseconds(kLogoutTimeoutMs + 300));
        ++*gone;
      };
    });
  }
  {
    // The fixture's list also owns the channels. Were it not emptied, they would outlive the leave
    // and the hooks would not run within it.
    std::lock_guard<std::mutex> lock(fakes_mutex_);
    fakes_.clear();
  }
  // Shared with both callbacks, since one of them may still run after a failed wait has ended the
  // test.
  auto left = std::make_shared<std::promise<std::string>>();
  client_->Leave([left] { left->set_value(""); },
                 [left](ExceptionPtr e) {
                   left->set_value(std::to_string(static_cast<int32_t>(e->Type())) + " " + e->Message());
                 });
  // Read directly after Leave returns: both channels, the slow one included, have been destroyed
  // by then.
  EXPECT_EQ(gone->load(), 2) << "both channels go within the leave";
  auto result = left->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An empty text is the success; a failure would show its type and message here, such as a
  // time-out of the logout.
  EXPECT_EQ(result.get(), "");
  // The server side must have seen a proper logout and not a mere loss of the connection.
  EXPECT_EQ(fixture_->WaitLeft(pid_), "logout");
}

}  // namespace
}  // namespace zuv::conference::test
