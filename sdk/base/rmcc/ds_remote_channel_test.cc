#include "sdk/base/rmcc/ds_remote_channel.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sdk/base/rmcc/ds_wire.h"
#include "sdk/base/rmcc/remote_channel_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/ds_fake/fake_data_sync.h"
#include "testing/ds_fake/manual_timer.h"

namespace zuv::base {
namespace {

using namespace test;  // NOLINT
using vela::testing::FakeDataSyncHub;
using vela::testing::FakeDataSyncService;
using vela::testing::LineRecorder;
using vela::testing::ManualClock;
using vela::testing::ManualTimer;
using Kind = FakeDataSyncHub::Kind;

// Text-like bytes that deflate well but not trivially.
Bytes Payload(size_t size, uint32_t seed = 7) {
  std::mt19937 random(seed);
  static const char kWords[][8] = {"cursor ", "moved ", "to ", "left ", "right ", "x=12 ", "y=340 "};
  Bytes out;
  while (out.size() < size) {
    const char* w = kWords[random() % 7];
    out.insert(out.end(), w, w + strlen(w));
  }
  out.resize(size);
  return out;
}

TEST(DsWireTest, HeadersOfEachKey) {
  struct Case {
    const char* key;
    int32_t sequence;
    Bytes payload;
    Bytes expected;
  } cases[] = {
      {kCursorPositionKey, 258, B({0xaa}), B({0, 2, 0, 0, 1, 2, 0xaa})},
      {kCursorPositionKey, -1, {}, B({0, 2, 0xff, 0xff, 0xff, 0xff})},
      {kCursorStatusKey, 1, {}, B({0, 0, 0, 0, 1})},
      {kCursorStatusKey, 0x01020304, B({9}), B({0, 1, 2, 3, 4, 9})},
      {"Icon", 77, B({1, 2}), B({0, 1, 2})},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(EncodeDsMessage(c.key, c.sequence, c.payload.data(), c.payload.size(), &out));
    EXPECT_EQ(ToBytes(out), c.expected) << c.key << " " << c.sequence;
    DsMessageView view;
    ASSERT_TRUE(ParseDsMessage(c.key, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &view));
    EXPECT_EQ(view.sequence, std::string(c.key) == "Icon" ? 0 : c.sequence);
    EXPECT_FALSE(view.compressed);
    EXPECT_EQ(Bytes(view.body, view.body + view.body_size), c.payload);
  }
  // Shorter than the header.
  DsMessageView view;
  const Bytes four = B({0, 0, 0, 0});
  EXPECT_FALSE(ParseDsMessage(kCursorStatusKey, four.data(), four.size(), &view));
  EXPECT_FALSE(ParseDsMessage(kCursorPositionKey, four.data(), 5, &view));
  EXPECT_FALSE(ParseDsMessage("Icon", four.data(), 0, &view));
}

TEST(DsWireTest, PayloadsAbove1000BytesAreRawDeflated) {
  for (size_t size : {size_t{999}, size_t{1000}, size_t{1001}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const Bytes payload = Payload(size);
    std::string out;
    ASSERT_TRUE(EncodeDsMessage(kCursorStatusKey, 5, payload.data(), payload.size(), &out));
    DsMessageView view;
    ASSERT_TRUE(ParseDsMessage(kCursorStatusKey, reinterpret_cast<const uint8_t*>(out.data()), out.size(), &view));
    if (size <= 1000) {
      EXPECT_EQ(out[0], 0);
      EXPECT_EQ(out.size(), 5 + size);
      continue;
    }
    EXPECT_EQ(out[0], 1);
    EXPECT_TRUE(view.compressed);
    EXPECT_LT(out.size(), size);
    // Any raw inflater reads it back.
    z_stream stream{};
    ASSERT_EQ(inflateInit2(&stream, -15), Z_OK);
    Bytes back(size + 16);
    stream.next_in = const_cast<Bytef*>(view.body);
    stream.avail_in = view.body_size;
    stream.next_out = back.data();
    stream.avail_out = back.size();
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    back.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_EQ(back, payload);
    std::string ours;
    ASSERT_EQ(InflateRaw(view.body, view.body_size, kDsInflateLimit, &ours), InflateResult::kOk);
    EXPECT_EQ(ToBytes(ours), payload);
  }
}

TEST(DsWireTest, InflateRefusesCorruptTruncatedAndOversized) {
  const Bytes payload = Payload(5000);
  std::string deflated;
  ASSERT_TRUE(DeflateRaw(payload.data(), payload.size(), &deflated));
  const auto* d = reinterpret_cast<const uint8_t*>(deflated.data());
  std::string out;
  EXPECT_EQ(InflateRaw(d, deflated.size(), 5000, &out), InflateResult::kOk);
  EXPECT_EQ(out.size(), 5000u);
  struct Case {
    const char* name;
    std::string input;
    size_t limit;
  } cases[] = {
      {"one byte over the limit", deflated, 4999},
      {"truncated", deflated.substr(0, deflated.size() / 2), 1 << 20},
      {"trailing bytes", deflated + "x", 1 << 20},
      {"not deflate", std::string("\xff\xff\xff\xff\xff\xff", 6), 1 << 20},
      {"empty", "", 1 << 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InflateRaw(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), c.limit, &out),
              InflateResult::kFailed)
        << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

class DsRemoteChannelTest : public ::testing::Test {
 protected:
  DsRemoteChannelTest() {
    auto timer = std::make_unique<ManualTimer>(&clock_);
    timer_ = std::make_unique<ManualTimer::Handle>(*timer);
    channel_ = std::make_unique<DSRemoteChannel>(std::move(timer), service_, "sharer", false, clock_.AsClock());
    channel_->SetObserver(&observer_);
  }
  // A delivery may still be on the hub's line (a broadcast the peer has not
  // had yet): the peer is detached (which waits for a delivery in progress)
  // and the line drained before the listeners, the sessions and the hub go,
  // so nothing is delivered into a destroyed listener and the line's thread
  // never drops the last reference to its own hub.
  ~DsRemoteChannelTest() override {
    channel_.reset();
    DetachAndDrain(peer_session_.get(), hub_.get());
  }
  static void DetachAndDrain(DataSyncSession* peer_session, FakeDataSyncHub* hub) {
    if (peer_session)
      peer_session->SetListener(nullptr);
    EXPECT_TRUE(hub->WaitIdle());
  }
  // Joins, with the controlled peer "sharer" in the same session.
  void JoinWithPeer() {
    peer_session_ = peer_service_->CreateSession(kDsRemoteControlSessionKind, "sharer", "");
    peer_session_->SetListener(&peer_);
    ASSERT_EQ(peer_session_->Join(), 0);
    ASSERT_EQ(channel_->Join("sharer"), kRemoteChannelOk);
    ASSERT_TRUE(hub_->WaitIdle());
    ASSERT_TRUE(channel_->joined());
    observer_.Clear();
    hub_->ClearSent();
  }

  // The peer's side of the session, recording what arrives.
  class PeerListener : public DataSyncSessionListener {
   public:
    void OnJoinConfirm(int32_t) override {}
    void OnLeave(int32_t) override {}
    void OnCloseConfirm(int32_t) override {}
    void OnReceive(const std::string& sender, bool to_all, const std::string& data) override {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back((to_all ? "all " : "one ") + sender + " " + std::to_string(data.size()));
    }
    void OnResourceUpdateNotify(const std::string& key, int32_t action, const std::string& data) override {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back("resource " + key + " " + std::to_string(action) + " " + std::to_string(data.size()));
    }
    std::mutex mutex;
    std::vector<std::string> received;
  };

  ManualClock clock_;
  std::shared_ptr<FakeDataSyncHub> hub_ = std::make_shared<FakeDataSyncHub>();
  std::shared_ptr<FakeDataSyncService> service_ = std::make_shared<FakeDataSyncService>(hub_, "viewer");
  std::shared_ptr<FakeDataSyncService> peer_service_ = std::make_shared<FakeDataSyncService>(hub_, "sharer");
  std::shared_ptr<DataSyncSession> peer_session_;
  PeerListener peer_;
  RecordingObserver observer_;
  std::unique_ptr<ManualTimer::Handle> timer_;
  std::unique_ptr<DSRemoteChannel> channel_;
};

TEST_F(DsRemoteChannelTest, JoinResultsAndCodes) {
  EXPECT_EQ(channel_->GetType(), kRemoteChannelDataSync);
  const uint8_t byte = 1;
  // No session yet.
  EXPECT_EQ(channel_->SendMessage("sharer", &byte, 1), kRemoteChannelUnavailable);
  EXPECT_EQ(channel_->BroadcastMessage("Icon", &byte, 1), kRemoteChannelUnavailable);
  EXPECT_EQ(channel_->Leave(), kRemoteChannelUnavailable);

  hub_->set_create_sessions(false);
  EXPECT_EQ(channel_->Join("sharer"), kRemoteChannelNoSession);
  hub_->set_create_sessions(true);
  hub_->set_join_confirm(7);
  EXPECT_EQ(channel_->Join("sharer"), kRemoteChannelOk);
  ASSERT_TRUE(hub_->WaitIdle());
  EXPECT_FALSE(channel_->joined());
  hub_->set_join_confirm(0);
  EXPECT_EQ(channel_->Join("sharer"), kRemoteChannelOk);
  ASSERT_TRUE(hub_->WaitIdle());
  EXPECT_TRUE(channel_->joined());
  EXPECT_EQ(observer_.Events(), (std::vector<Event>{{"join -1", "", {}}, {"join 0", "", {}}}));
  for (const auto& created : service_->created()) {
    EXPECT_EQ(created.kind, 1);
    EXPECT_EQ(created.id, "sharer");
    EXPECT_EQ(created.text, "");
  }
  hub_->set_send_result(3);
  EXPECT_EQ(channel_->SendMessage("sharer", &byte, 1), kRemoteChannelFailed);
  EXPECT_EQ(channel_->BroadcastMessage(kCursorPositionKey, &byte, 1), kRemoteChannelFailed);
  hub_->set_send_result(0);

  // The service gone.
  DSRemoteChannel orphan(nullptr, std::weak_ptr<DataSyncService>(), "sharer", false, clock_.AsClock());
  EXPECT_EQ(orphan.Join("sharer"), kRemoteChannelUnavailable);
}

TEST_F(DsRemoteChannelTest, EachKeyTakesItsPath) {
  JoinWithPeer();
  const Bytes small = B({0xaa}), large = Payload(1001);
  EXPECT_EQ(channel_->BroadcastMessage(kCursorPositionKey, small.data(), small.size()), kRemoteChannelOk);
  EXPECT_EQ(channel_->BroadcastMessage(kCursorStatusKey, small.data(), small.size()), kRemoteChannelOk);
  EXPECT_EQ(channel_->BroadcastMessage(kCursorStatusKey, large.data(), large.size()), kRemoteChannelOk);
  EXPECT_EQ(channel_->BroadcastMessage("Icon", small.data(), small.size()), kRemoteChannelOk);
  EXPECT_EQ(channel_->SendMessage("sharer", small.data(), small.size()), kRemoteChannelOk);
  const std::vector<FakeDataSyncHub::Sent> sent = hub_->sent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].kind, Kind::kBroadcast);
  EXPECT_EQ(ToBytes(sent[0].data), B({0, 2, 0, 0, 0, 0, 0xaa}));
  EXPECT_EQ(sent[1].kind, Kind::kResource);
  EXPECT_EQ(sent[1].key, kCursorStatusKey);
  EXPECT_EQ(sent[1].action, kDsResourceUpdate);
  EXPECT_EQ(ToBytes(sent[1].data), B({0, 0, 0, 0, 0, 0xaa}));
  EXPECT_EQ(sent[2].data.substr(0, 5), std::string("\x01\x00\x00\x00\x01", 5));
  EXPECT_EQ(sent[3].key, "Icon");
  EXPECT_EQ(ToBytes(sent[3].data), B({0, 0xaa}));
  EXPECT_EQ(sent[4].kind, Kind::kSend);
  EXPECT_EQ(sent[4].key, "sharer");
  EXPECT_EQ(ToBytes(sent[4].data), small);
  ASSERT_TRUE(hub_->WaitIdle());
  EXPECT_EQ(peer_.received.size(), 5u);
}

TEST_F(DsRemoteChannelTest, DecodesWhatArrives) {
  LineRecorder log;
  RecordingLink link;
  channel_->SetDualLink(&link);
  auto encoded = [](const std::string& key, int32_t seq, const Bytes& payload) {
    std::string out;
    EncodeDsMessage(key, seq, payload.data(), payload.size(), &out);
    return out;
  };
  const Bytes large = Payload(3000);
  std::string corrupt = encoded(kCursorStatusKey, 9, large);
  corrupt.resize(corrupt.size() - 20);

  channel_->OnReceive("peer", true, encoded(kCursorPositionKey, 258, B({1})));
  channel_->OnReceive("peer", true, encoded(kCursorPositionKey, 259, large));
  // Unkeyed data to all that is no position, or too short.
  channel_->OnReceive("peer", true, encoded(kCursorStatusKey, 3, B({1})));
  channel_->OnReceive("peer", true, std::string("\x00\x02\x00\x00\x01", 5));
  channel_->OnResourceUpdateNotify(kCursorPositionKey, kDsResourceUpdate, encoded(kCursorPositionKey, 260, B({2})));
  channel_->OnResourceUpdateNotify(kCursorStatusKey, kDsResourceAdd, encoded(kCursorStatusKey, 1, B({3})));
  channel_->OnResourceUpdateNotify(kCursorStatusKey, 2, encoded(kCursorStatusKey, 2, B({4})));
  channel_->OnResourceUpdateNotify(kCursorStatusKey, kDsResourceUpdate, std::string(4, '\0'));
  channel_->OnResourceUpdateNotify(kCursorStatusKey, kDsResourceUpdate, corrupt);
  channel_->OnResourceUpdateNotify("Icon", kDsResourceUpdate, encoded("Icon", 0, B({5, 6})));

  const std::vector<RecordingLink::Item> expected = {
      {"peer", kCursorPositionKey, 258, B({1}), false},
      {"peer", kCursorPositionKey, 259, large, true},
      {"sharer", kCursorPositionKey, 260, B({2}), false},
      {"sharer", kCursorStatusKey, 1, B({3}), false},
      {"sharer", "Icon", 0, B({5, 6}), false},
  };
  EXPECT_EQ(link.Items(), expected);
  EXPECT_EQ(channel_->received_positions(), 2u);
  EXPECT_EQ(log.Count("DSRemoteChannel::OnBroadcastMessage, failed to decompress data, key=CursorStatus"), 1u);
  EXPECT_EQ(log.Count("DSRemoteChannel, current cursor pos, seq=260"), 1u);

  // Without dual link: to the observer; data to one participant always.
  channel_->SetDualLink(nullptr);
  channel_->OnReceive("peer", true, "abc");
  channel_->OnResourceUpdateNotify("Icon", kDsResourceUpdate, "de");
  channel_->SetDualLink(&link);
  channel_->OnReceive("peer", false, "fg");
  EXPECT_EQ(observer_.Events(), (std::vector<Event>{{"text", "peer", ToBytes("abc")},
                                                    {"message", "sharer", ToBytes("de")},
                                                    {"text", "peer", ToBytes("fg")}}));
}

// The controlled side owns the keyed data: what the service hands back to it
// (its own resources, after a recovered link) reaches neither its dual link
// nor its observer; unkeyed data and data to one still do.
TEST_F(DsRemoteChannelTest, TheControlledSideTakesNoKeyedData) {
  DSRemoteChannel owner(nullptr, service_, "sharer", true, clock_.AsClock());
  RecordingObserver observer;
  RecordingLink link;
  owner.SetObserver(&observer);
  std::string status, position;
  const Bytes payload = B({7});
  ASSERT_TRUE(EncodeDsMessage(kCursorStatusKey, 0, payload.data(), payload.size(), &status));
  ASSERT_TRUE(EncodeDsMessage(kCursorPositionKey, 4, payload.data(), payload.size(), &position));
  for (bool linked : {true, false}) {
    owner.SetDualLink(linked ? &link : nullptr);
    owner.OnResourceUpdateNotify(kCursorStatusKey, kDsResourceUpdate, status);
    owner.OnResourceUpdateNotify(kCursorPositionKey, kDsResourceAdd, position);
    owner.OnResourceUpdateNotify("Icon", kDsResourceUpdate, "de");
  }
  EXPECT_TRUE(link.Items().empty());
  EXPECT_TRUE(observer.Events().empty());
  owner.SetDualLink(&link);
  owner.OnReceive("viewer", true, position);
  owner.OnReceive("viewer", false, "hi");
  EXPECT_EQ(link.Items(), (std::vector<RecordingLink::Item>{{"viewer", kCursorPositionKey, 4, payload, false}}));
  EXPECT_EQ(observer.Events(), (std::vector<Event>{{"text", "viewer", ToBytes("hi")}}));
  owner.Release();
}

// 1 MiB that inflates past 1 GiB: dropped at the cap, memory bounded.
TEST_F(DsRemoteChannelTest, DeflateBombIsDroppedAtTheCap) {
  std::string bomb(1, '\x01');
  bomb.append(4, '\0');  // status 0
  {
    z_stream stream{};
    // Run-length matching: the ratio of level 9 in half the time.
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_RLE), Z_OK);
    const std::vector<uint8_t> zeros(16 << 20, 0);
    std::vector<uint8_t> chunk(1 << 20);
    for (int i = 0; i <= 64; ++i) {
      stream.next_in = const_cast<Bytef*>(zeros.data());
      stream.avail_in = i < 64 ? zeros.size() : 0;
      do {
        stream.next_out = chunk.data();
        stream.avail_out = chunk.size();
        deflate(&stream, i < 64 ? Z_NO_FLUSH : Z_FINISH);
        bomb.append(reinterpret_cast<char*>(chunk.data()), chunk.size() - stream.avail_out);
      } while (stream.avail_out == 0);
    }
    ASSERT_EQ(stream.total_in, uint64_t{1} << 30);
    deflateEnd(&stream);
  }
  ASSERT_LT(bomb.size(), size_t{2} << 20);
  LineRecorder log;
  RecordingLink link;
  channel_->SetDualLink(&link);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  channel_->OnResourceUpdateNotify(kCursorStatusKey, kDsResourceUpdate, bomb);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(link.Items().empty());
  EXPECT_EQ(log.Count("failed to decompress data, key=CursorStatus"), 1u);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";

  // The cap itself: exactly 1 MiB is taken.
  const Bytes mib(kDsInflateLimit, 'a');
  std::string whole;
  ASSERT_TRUE(EncodeDsMessage(kCursorStatusKey, 1, mib.data(), mib.size(), &whole));
  channel_->OnResourceUpdateNotify(kCursorStatusKey, kDsResourceUpdate, whole);
  ASSERT_EQ(link.Items().size(), 1u);
  EXPECT_EQ(link.Items()[0].bytes.size(), kDsInflateLimit);
}

// Positions every 100 ms for 3 s, then rest: the last one goes once more as
// keyed data 1-2 s after it, and nothing follows.
TEST_F(DsRemoteChannelTest, KeyedResendAfterTheCursorRests) {
  JoinWithPeer();
  int64_t last_sent_at = 0;
  for (int i = 0; i < 30; ++i) {
    const Bytes payload = B({i});
    ASSERT_EQ(channel_->BroadcastMessage(kCursorPositionKey, payload.data(), payload.size()), kRemoteChannelOk);
    last_sent_at = clock_.Now();
    for (int step = 0; step < 10; ++step) {
      clock_.Advance(10);
      timer_->RunDue();
    }
  }
  auto keyed = [this] {
    std::vector<std::string> out;
    for (const auto& sent : hub_->sent())
      if (sent.kind == Kind::kResource)
        out.push_back(sent.data);
    return out;
  };
  int64_t resent_at = -1;
  for (int step = 0; step < 500; ++step) {
    clock_.Advance(10);
    timer_->RunDue();
    if (resent_at < 0 && !keyed().empty())
      resent_at = clock_.Now();
  }
  ASSERT_GE(resent_at, 0);
  EXPECT_GE(resent_at - last_sent_at, 1000);
  EXPECT_LE(resent_at - last_sent_at, 2000);
  // Once, with the last position's bytes.
  EXPECT_EQ(keyed(), std::vector<std::string>{std::string("\x00\x02\x00\x00\x00\x1d\x1d", 7)});
  size_t unkeyed = 0;
  for (const auto& sent : hub_->sent())
    unkeyed += sent.kind == Kind::kBroadcast;
  EXPECT_EQ(unkeyed, 30u);
  EXPECT_EQ(timer_->pending(), 0u);
  ASSERT_TRUE(hub_->WaitIdle());
  EXPECT_EQ(peer_.received.back(), "resource CursorPosition 1 7");
}

TEST_F(DsRemoteChannelTest, LeaveReleaseAndDestructionStopTheResend) {
  JoinWithPeer();
  const uint8_t byte = 1;
  channel_->BroadcastMessage(kCursorPositionKey, &byte, 1);
  EXPECT_EQ(timer_->pending(), 1u);
  EXPECT_EQ(channel_->Leave(), kRemoteChannelOk);
  EXPECT_EQ(timer_->pending(), 0u);
  ASSERT_TRUE(hub_->WaitIdle());
  EXPECT_FALSE(channel_->joined());
  EXPECT_EQ(observer_.Events(), (std::vector<Event>{{"leave 0", "", {}}}));

  // After a leave the timer starts again.
  ASSERT_EQ(channel_->Join("sharer"), kRemoteChannelOk);
  ASSERT_TRUE(hub_->WaitIdle());
  channel_->BroadcastMessage(kCursorPositionKey, &byte, 1);
  EXPECT_EQ(timer_->pending(), 1u);
  channel_->Release();
  channel_->OnReceive("peer", false, "late");
  EXPECT_EQ(observer_.Events().size(), 2u);
  channel_.reset();
  hub_->ClearSent();
  clock_.Advance(5000);
  EXPECT_EQ(timer_->RunDue(), 0);
  EXPECT_TRUE(hub_->sent().empty());
}

// A broadcast still on the line when the test ends never reaches the peer's
// listener, which goes with the fixture (the line holds it 200 ms here).
TEST_F(DsRemoteChannelTest, TeardownLeavesNoDeliveryForTheGonePeer) {
  auto hub = std::make_shared<FakeDataSyncHub>(vela::testing::RelayKnobs{200});
  auto mine = std::make_shared<FakeDataSyncService>(hub, "viewer");
  auto theirs = std::make_shared<FakeDataSyncService>(hub, "sharer");
  std::shared_ptr<DataSyncSession> peer_session = theirs->CreateSession(kDsRemoteControlSessionKind, "sharer", "");
  PeerListener peer;
  peer_session->SetListener(&peer);
  ASSERT_EQ(peer_session->Join(), 0);
  auto channel = std::make_unique<DSRemoteChannel>(nullptr, mine, "sharer", false, clock_.AsClock());
  ASSERT_EQ(channel->Join("sharer"), kRemoteChannelOk);
  ASSERT_TRUE(hub->WaitIdle());
  const uint8_t byte = 1;
  ASSERT_EQ(channel->BroadcastMessage(kCursorPositionKey, &byte, 1), kRemoteChannelOk);
  channel.reset();
  DetachAndDrain(peer_session.get(), hub.get());
  std::lock_guard<std::mutex> lock(peer.mutex);
  EXPECT_TRUE(peer.received.empty());
}

}  // namespace
}  // namespace zuv::base
