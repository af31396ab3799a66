// Remote control over the data-sync service: two link clients (data sync on,
// reliable, the data-sync client's own switcher) against the loopback link
// server's data-sync service, each with the data-sync service adapter and the
// default remote-channel factory over its link client proxy, as the
// conference client installs them. The sharer's dual channel sends cursor
// positions and statuses over both paths: the data-sync path through the
// service, the signalling path through an in-process line standing for the
// conference signalling. Each row holds a path back, drops or repeats what it
// carries, or breaks the sharer's link mid-traffic, and the viewer's merge
// still hands on every record once and in order (where one path is ahead
// and the other late, a subsequence in order).
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "link_client/data_sync/client_switcher.h"
#include "link_client/link_client_impl.h"
#include "sdk/base/rmcc/dual_remote_channel.h"
#include "sdk/base/rmcc/remote_channel.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/data_sync_service_adapter.h"
#include "sdk/conference/protector/link_client_targets.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/ds_fake/relay_line.h"
#include "testing/link_server/ds_test_client.h"
#include "testing/link_server/link_rows.h"
#include "testing/link_server/link_test_server.h"
#include "testing/test_pki/test_pki.h"

namespace zuv::conference {
namespace {

using vela::testing::LineRecorder;
using vela::testing::LinkTestServer;
using vela::testing::WaitUntil;
using zuv::base::kCursorPositionKey;
using zuv::base::kCursorStatusKey;

constexpr int kWaitMs = 10000;
// dsmsg types of what the sharer's data-sync path sends: positions as
// session data, statuses (and the resting position) as resource updates.
constexpr int kSessionData = 20;
constexpr int kResourceUpdate = 34;

// What the in-process signalling does with the sharer's channel messages.
enum class Signalling {
  kThrough,
  kRepeated,           // each delivered twice
  kHeld,               // kept until the data-sync path has delivered everything
  kDown,               // none delivered
  kEvenPositionsLost,  // positions with an even sequence dropped
};

// The conference signalling between the two dual channels: the sharer's
// channel messages reach the viewer's OnReceiveBroadcastMessage in order on
// a line of their own, with the sharer's participant id.
class SignallingLine : public zuv::base::RemoteChannelSender {
 public:
  SignallingLine(std::string from, Signalling mode) : from_(std::move(from)), mode_(mode) {}

  void SetPeer(zuv::base::RemoteChannel* peer) { peer_.store(peer); }
  void OnChannelSendUserMessage(const std::string&, const uint8_t*, size_t) override {}
  void OnChannelBroadcastMessage(const std::string& key, const uint8_t* data, size_t size) override {
    std::vector<uint8_t> bytes(data, data + size);
    switch (mode_) {
      case Signalling::kDown:
        return;
      case Signalling::kHeld: {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.emplace_back(key, std::move(bytes));
        return;
      }
      case Signalling::kEvenPositionsLost:
        // The sequence is int32 little-endian in bytes 0-3.
        if (key == kCursorPositionKey && size >= 4 && data[0] % 2 == 0)
          return;
        break;
      case Signalling::kRepeated:
        Deliver(key, bytes);
        break;
      case Signalling::kThrough:
        break;
    }
    Deliver(key, std::move(bytes));
  }
  void ReleaseHeld() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& [key, bytes] : held)
      Deliver(key, std::move(bytes));
  }
  bool WaitIdle() { return line_.WaitIdle(kWaitMs); }

 private:
  void Deliver(const std::string& key, std::vector<uint8_t> bytes) {
    line_.Post([this, key, bytes = std::move(bytes)] {
      if (zuv::base::RemoteChannel* peer = peer_.load())
        peer->OnReceiveBroadcastMessage(key, from_, bytes.data(), bytes.size());
    });
  }

  const std::string from_;
  const Signalling mode_;
  std::atomic<zuv::base::RemoteChannel*> peer_{nullptr};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> held_;  // guarded by mutex_
  vela::testing::RelayLine line_;                                    // declared last: stops first
};

// What a channel's observer heard: joins, leaves, and message payloads as text.
class Heard : public zuv::base::RemoteChannelObserver {
 public:
  void OnJoinResult(int32_t result) override { Add("join " + std::to_string(result)); }
  void OnLeave(int32_t reason) override { Add("leave " + std::to_string(reason)); }
  void OnMessage(const std::string& from, const uint8_t* data, size_t size) override {
    Add(from + ":" + std::string(reinterpret_cast<const char*>(data), size));
  }
  void OnMessage(const std::string& from, const std::string& text) override { Add(from + ":text:" + text); }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const std::string& e : Get())
      if (e.rfind("join ", 0) != 0 && e.rfind("leave ", 0) != 0)
        out.push_back(e);
    return out;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

class ReadyCount : public DsClientListener {
 public:
  void OnReady() override { ++ready; }
  std::atomic<int> ready{0};
};

class QuietChannel : public mvx::SignalChannelListener {
 public:
  void OnConnected() override {}
  void OnDisConnect(int32_t) override {}
};

using Transport = vela::testing::LinkRow;

// Arrivals on one path at the viewer's merge, per kind.
struct Copies {
  int positions_min, positions_max;
  int statuses_min, statuses_max;
};

struct Case {
  const char* name;
  Signalling signalling;
  // The data-sync path: what the service drops, and how late it handles the
  // sharer's data (ms).
  std::vector<int> ds_dropped;
  int ds_delay_ms;
  // The sharer's link connection is dropped at this data frame of the case
  // (0: never); the reliable link rebuilds it.
  int ds_killed_at;
  // The signalling path's position rate limit (0: off; else the default).
  bool rate_limited;
  // Payloads the viewer gets ("all": every one sent): positions in order and
  // statuses in order; with `whole_order` also in this interleaving (the
  // merge orders each kind on its own).
  const char* delivered;
  bool whole_order;
  Copies signalling_copies, data_sync_copies;
  // The data-sync path's copies the merge dropped as seen before, the
  // resting position's included; none: not checked.
  std::optional<int> data_sync_skipped;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// What the sharer sends, in order: ten positions and three statuses.
const std::vector<std::string> kSent = {"p0", "p1", "p2", "s0", "p3", "p4", "p5",
                                        "s1", "p6", "p7", "p8", "s2", "p9"};

const Case kCases[] = {
    {"both_paths", Signalling::kThrough, {}, 0, 0, false, "all", true, {10, 10, 3, 3}, {10, 10, 3, 3}, std::nullopt},
    {"signalling_late", Signalling::kHeld, {}, 0, 0, false, "all", true, {10, 10, 3, 3}, {10, 10, 3, 3}, 1},
    {"data_sync_late", Signalling::kThrough, {}, 300, 0, false, "all", true, {10, 10, 3, 3}, {10, 10, 3, 3}, 14},
    // The signalling path passes one position per 33 ms; the data-sync path
    // carries the rest.
    {"signalling_rate_limited", Signalling::kThrough, {}, 0, 0, true, "all", false, {0, 9, 3, 3}, {10, 10, 3, 3},
     std::nullopt},
    {"signalling_repeats_data_sync_down",
     Signalling::kRepeated,
     {kSessionData, kResourceUpdate},
     0,
     0,
     false,
     "all",
     true,
     {20, 20, 6, 6},
     {0, 0, 0, 0},
     0},
    {"data_sync_down", Signalling::kThrough, {kSessionData, kResourceUpdate}, 0, 0, false, "all", true, {10, 10, 3, 3},
     {0, 0, 0, 0}, 0},
    {"signalling_down", Signalling::kDown, {}, 0, 0, false, "all", true, {0, 0, 0, 0}, {10, 10, 3, 3}, 1},
    // The sharer's link is lost mid-traffic (every connection at its fifth
    // data frame): what the server had not answered for on the data-sync
    // path comes again over the rebuilt binding, at most twice, so a record
    // the server read just before a drop may come twice there; the
    // signalling path carries everything too.
    {"data_sync_connection_lost", Signalling::kThrough, {}, 0, 5, false, "all", true, {10, 10, 3, 3}, {3, 20, 1, 6},
     std::nullopt},
    // A late path's older copies never take the stream back.
    {"signalling_ahead_without_even_positions",
     Signalling::kEvenPositionsLost,
     {},
     300,
     0,
     false,
     "p1 s0 p3 p5 s1 p7 s2 p9",
     true,
     {5, 5, 3, 3},
     {10, 10, 3, 3},
     14},
    // Unkeyed data lost: once the cursor rests the last position comes as
    // keyed data.
    {"positions_lost_last_one_resent",
     Signalling::kDown,
     {kSessionData},
     0,
     0,
     false,
     "s0 s1 s2 p9",
     true,
     {0, 0, 0, 0},
     {0, 0, 3, 3},
     0},
};

class RmccOverLinkTest : public ::testing::TestWithParam<std::tuple<Transport, Case>> {
 protected:
  // One participant: its link client bound for data sync, the proxy the
  // conference client would take from it, and the factory over that.
  struct Member {
    std::string pid;
    std::shared_ptr<mvx::LinkClientImpl> link;
    std::shared_ptr<mvx::SignalChannel> signal;
    QuietChannel signal_listener;
    std::shared_ptr<DsClientProxy> proxy;
    ReadyCount ready;
    std::shared_ptr<zuv::base::RemoteChannelFactory> factory;
    std::shared_ptr<zuv::base::RemoteChannel> channel;
    Heard heard;
  };

  static const Transport& Row() { return std::get<0>(GetParam()); }

  void SetUp() override {
    zuv::base::SdkThread::Init();
    vela::testing::TestPki& pki = vela::testing::SharedServerPki();
    ASSERT_TRUE(pki.ok());
    server_ = LinkTestServer::Start(Row().server_options(pki.cert_file("server"), pki.key_file("server")));
    ASSERT_TRUE(server_);
    LinkTestServer::Script script;
    script.ds_service = true;
    server_->SetScript(script);
  }

  void TearDown() override {
    // Channels first (they hold sessions of the factories' services), then
    // the factories, the proxies and the link clients; the signalling lines
    // stop before the channels they deliver to go.
    lines_.clear();
    for (auto& m : members_) {
      if (m->channel)
        m->channel->Release();
      m->channel.reset();
      m->factory.reset();
    }
    for (auto& m : members_) {
      if (m->proxy)
        m->proxy->SetListener(nullptr);
      m->proxy.reset();
      // The link thread reports the closing connection later: the listener
      // goes with the member.
      if (m->signal)
        m->signal->SetListener(nullptr);
      if (m->link)
        m->link->Destroy();
      m->link.reset();
    }
    members_.clear();
    server_.reset();
    zuv::base::SdkThread::Uninit();
  }

  // A link client attached as `pid` (the token's identity), its data-sync
  // client ready; the factory's signalling path over `sender`.
  Member& Connect(const std::string& pid, zuv::base::RemoteChannelSender* sender) {
    members_.push_back(std::make_unique<Member>());
    Member& m = *members_.back();
    m.pid = pid;
    mvx::LinkClientEnvironment env;
    env.ca_file = vela::testing::SharedServerPki().ca_file();
    env.timing.connect_timeout_ms = 3000;
    env.timing.hello_timeout_ms = 2000;
    env.timing.keepalive_interval_ms = 200;
    env.timing.keepalive_misses = 5;
    env.make_switcher = velaRtc_ds::ClientSwitcher::create;
    mvx::LinkClientOptions options;
    options.enable_ds = true;
    options.enable_reliable = true;
    m.link = mvx::LinkClientImpl::Create(options, env);
    EXPECT_TRUE(m.link);
    if (!m.link)
      return m;
    m.proxy = MakeLinkClientProxy(m.link);
    m.proxy->SetListener(&m.ready);
    m.link->InitDS(pid);
    m.signal = m.link->CreateSignalChannel(Row().channel_options(server_->port(), vela::testing::TokenOf(pid)));
    EXPECT_TRUE(m.signal);
    if (!m.signal)
      return m;
    m.signal->SetListener(&m.signal_listener);
    EXPECT_EQ(m.signal->Init(), 0);
    EXPECT_TRUE(WaitUntil([&] { return m.ready.ready.load() == 1; }, kWaitMs)) << pid;
    m.factory = MakeDefaultRemoteChannelFactory(true, sender, m.proxy);
    return m;
  }

  SignallingLine& Line(const std::string& from, Signalling mode) {
    lines_.push_back(std::make_unique<SignallingLine>(from, mode));
    return *lines_.back();
  }

  std::unique_ptr<LinkTestServer> server_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<SignallingLine>> lines_;
};

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items)
    out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST_P(RmccOverLinkTest, CursorRecordsArriveOnceAndInOrder) {
  const Case& c = std::get<1>(GetParam());
  LineRecorder log;
  SignallingLine& to_viewer = Line("alice", c.signalling);
  SignallingLine& to_sharer = Line("bob", Signalling::kThrough);
  Member& sharer = Connect("alice", &to_viewer);
  Member& viewer = Connect("bob", &to_sharer);
  ASSERT_TRUE(sharer.factory && viewer.factory);

  // One remote-control session: the sharer's channel id on both sides.
  sharer.channel = sharer.factory->MakeChannel("alice", true);
  viewer.channel = viewer.factory->MakeChannel("alice", false);
  ASSERT_EQ(sharer.channel->GetType(), zuv::base::kRemoteChannelDual);
  ASSERT_EQ(viewer.channel->GetType(), zuv::base::kRemoteChannelDual);
  auto* sharer_dual = static_cast<zuv::base::DualRemoteChannel*>(sharer.channel.get());
  auto* viewer_dual = static_cast<zuv::base::DualRemoteChannel*>(viewer.channel.get());
  to_viewer.SetPeer(viewer_dual);
  to_sharer.SetPeer(sharer_dual);
  sharer.channel->SetObserver(&sharer.heard);
  viewer.channel->SetObserver(&viewer.heard);
  if (!c.rate_limited)
    sharer.channel->SetMaxCursorPosFps(0);
  ASSERT_EQ(sharer.channel->Join("alice"), 0);
  ASSERT_EQ(viewer.channel->Join("alice"), 0);
  ASSERT_TRUE(WaitUntil([&] { return sharer_dual->ds()->joined() && viewer_dual->ds()->joined(); }, kWaitMs));
  // Each side reports its join once: the controlled side the data-sync
  // answer, the controller side the first success of either path.
  ASSERT_TRUE(WaitUntil([&] { return !sharer.heard.Get().empty() && !viewer.heard.Get().empty(); }, kWaitMs));
  EXPECT_EQ(sharer.heard.Get(), std::vector<std::string>({"join 0"}));
  EXPECT_EQ(viewer.heard.Get(), std::vector<std::string>({"join 0"}));

  LinkTestServer::DsScript script;
  for (int type : c.ds_dropped)
    script.drop_types.insert(type);
  if (c.ds_delay_ms > 0)
    script.delay_ms = {{kSessionData, c.ds_delay_ms}, {kResourceUpdate, c.ds_delay_ms}};
  if (c.ds_killed_at > 0) {
    script.kill_pid = "alice";
    script.kill_after = c.ds_killed_at;
  }
  server_->SetDsScript(script);

  for (const std::string& payload : kSent) {
    const char* key = payload[0] == 'p' ? kCursorPositionKey : kCursorStatusKey;
    EXPECT_EQ(sharer.channel->BroadcastMessage(key, reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
              0);
  }

  std::vector<std::string> expected;
  if (std::string(c.delivered) == "all") {
    expected = kSent;
  } else {
    std::istringstream words(c.delivered);
    for (std::string w; words >> w;)
      expected.push_back(w);
  }
  for (std::string& e : expected)
    e = "alice:" + e;

  auto copies = [&](int path) {
    return log.Count("DualRemoteChannel::OnBroadcastMessage, from=" + std::to_string(path) + ", key=CursorStatus");
  };
  const auto data_sync_done = [&] {
    return viewer_dual->ds()->received_positions() >= static_cast<uint64_t>(c.data_sync_copies.positions_min) &&
           copies(2) >= static_cast<size_t>(c.data_sync_copies.statuses_min);
  };
  if (c.signalling == Signalling::kHeld) {
    ASSERT_TRUE(WaitUntil([&] { return data_sync_done() && viewer.heard.Messages().size() >= expected.size(); },
                          kWaitMs))
        << Joined(viewer.heard.Messages());
    to_viewer.ReleaseHeld();
  }
  // Every copy of either path has reached the merge.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return to_viewer.WaitIdle() && data_sync_done() &&
               viewer_dual->quix()->received_positions() >=
                   static_cast<uint64_t>(c.signalling_copies.positions_min) &&
               copies(1) >= static_cast<size_t>(c.signalling_copies.statuses_min) &&
               viewer.heard.Messages().size() >= expected.size();
      },
      kWaitMs))
      << Joined(viewer.heard.Messages());
  // Once the cursor rests the last position comes once more, keyed.
  const bool keyed = std::find(c.ds_dropped.begin(), c.ds_dropped.end(), kResourceUpdate) == c.ds_dropped.end();
  if (keyed) {
    EXPECT_TRUE(WaitUntil([&] { return log.Count("DSRemoteChannel, current cursor pos, seq=") > 0; }, kWaitMs));
  }
  EXPECT_EQ(log.Count("DSRemoteChannel, current cursor pos, seq=9"), keyed ? 1u : 0u);

  const std::vector<std::string> heard = viewer.heard.Messages();
  auto of_kind = [](const std::vector<std::string>& items, char kind) {
    std::vector<std::string> out;
    for (const std::string& item : items)
      if (item.size() > 6 && item[6] == kind)
        out.push_back(item);
    return Joined(out);
  };
  EXPECT_EQ(heard.size(), expected.size()) << Joined(heard);
  EXPECT_EQ(of_kind(heard, 'p'), of_kind(expected, 'p'));
  EXPECT_EQ(of_kind(heard, 's'), of_kind(expected, 's'));
  if (c.whole_order) {
    EXPECT_EQ(Joined(heard), Joined(expected));
  }
  EXPECT_GE(viewer_dual->quix()->received_positions(), static_cast<uint64_t>(c.signalling_copies.positions_min));
  EXPECT_LE(viewer_dual->quix()->received_positions(), static_cast<uint64_t>(c.signalling_copies.positions_max));
  EXPECT_GE(copies(1), static_cast<size_t>(c.signalling_copies.statuses_min));
  EXPECT_LE(copies(1), static_cast<size_t>(c.signalling_copies.statuses_max));
  EXPECT_GE(viewer_dual->ds()->received_positions(), static_cast<uint64_t>(c.data_sync_copies.positions_min));
  EXPECT_LE(viewer_dual->ds()->received_positions(), static_cast<uint64_t>(c.data_sync_copies.positions_max));
  EXPECT_GE(copies(2), static_cast<size_t>(c.data_sync_copies.statuses_min));
  EXPECT_LE(copies(2), static_cast<size_t>(c.data_sync_copies.statuses_max));
  if (c.data_sync_skipped) {
    // The resting position is logged as it arrives, before the merge drops it.
    const auto skipped = [&] {
      return log.Count("DualRemoteChannel, skip DS pos, seqnum=") + log.Count("DualRemoteChannel, skip DS status");
    };
    WaitUntil([&] { return skipped() >= static_cast<size_t>(*c.data_sync_skipped); }, kWaitMs);
    EXPECT_EQ(skipped(), static_cast<size_t>(*c.data_sync_skipped));
  }
  // The sharer hears nothing of its own.
  EXPECT_TRUE(sharer.heard.Messages().empty()) << Joined(sharer.heard.Messages());

  // The sharer ends the session: the viewer's data-sync path is left, which
  // it does not report while the signalling path is joined; its own leave
  // then reports once.
  sharer.channel->Leave();
  ASSERT_TRUE(WaitUntil([&] { return !viewer_dual->ds()->joined(); }, kWaitMs));
  {
    const std::vector<std::string> before = viewer.heard.Get();
    EXPECT_EQ(std::count_if(before.begin(), before.end(), [](const std::string& e) { return e.rfind("leave", 0) == 0; }),
              0)
        << Joined(before);
  }
  viewer.channel->Leave();
  const std::vector<std::string> events = viewer.heard.Get();
  EXPECT_EQ(std::count(events.begin(), events.end(), "leave 0"), 1) << Joined(events);
  EXPECT_EQ(events.back(), "leave 0");
}

INSTANTIATE_TEST_SUITE_P(Paths,
                         RmccOverLinkTest,
                         ::testing::Combine(::testing::ValuesIn(vela::testing::kLinkRows), ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace zuv::conference
