// The data-sync channel adaptor over a real data-sync session and switcher
// whose transport is the fixture's fake: message-group wrappers and their
// listeners.
#include "link_client/ds_channel_impl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_client/data_sync/ds_switcher_fixture.h"

namespace velaRtc_ds::testing {
namespace {

using Events = std::vector<std::string>;

dsmsg::Message GroupJoinConfirm(const std::string& id, uint32_t result) {
  auto m = Msg(dsmsg::TYPE_JOIN_GROUP_CONFIRM);
  auto* c = m.mutable_join_group_confirm();
  c->set_node_id(kNodeId);
  c->set_group_id(id);
  c->set_result(result);
  c->mutable_channel()->set_channel_id(21);
  c->mutable_channel()->set_channel_type(1);
  return m;
}

dsmsg::Message GroupLeaveConfirm(const std::string& id, uint32_t result) {
  auto m = Msg(dsmsg::TYPE_LEAVE_GROUP_CONFIRM);
  auto* c = m.mutable_leave_group_confirm();
  c->set_node_id(kNodeId);
  c->set_group_id(id);
  c->set_result(result);
  return m;
}

// Records a group's notifications under its name; `onJoin` runs inside the
// join confirmation.
class GroupListener : public mvx::DsMsgGroupListener {
 public:
  GroupListener(EventLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnGroupJoinConfirm(int32_t result, const std::string& id) override {
    log_.add(name_ + ":gjoin:" + std::to_string(result) + ":" + id);
    if (onJoin) onJoin();
  }
  void OnGroupLeaveConfirm(int32_t result, const std::string& id) override {
    log_.add(name_ + ":gleave:" + std::to_string(result) + ":" + id);
  }
  std::function<void()> onJoin;

 private:
  EventLog& log_;
  const std::string name_;
};

class DsChannelTest : public SwitcherTest {
 protected:
  void SetUp() override {
    SwitcherTest::SetUp();
    attach();
    channel = mvx::DsChannelImpl::Create(joinedSession());
    ASSERT_TRUE(channel);
  }

  std::shared_ptr<mvx::DsChannelImpl> channel;
  EventLog groupEvents;
};

TEST_F(DsChannelTest, AGroupIdHasOneLiveWrapperWhoseListenerGetsTheEvents) {
  GroupListener first(groupEvents, "first");
  GroupListener later(groupEvents, "later");
  auto g = channel->CreateMsgGroup("g");
  ASSERT_TRUE(g);
  g->SetListener(&first);
  // Asked again, while the first is held: the same wrapper, so the first
  // listener keeps the group's events.
  auto again = channel->CreateMsgGroup("g");
  EXPECT_EQ(again, g);
  auto other = channel->CreateMsgGroup("h");
  ASSERT_TRUE(other);
  EXPECT_NE(other, g);
  EXPECT_EQ(g->Join(), 0);
  settle();
  deliver(GroupJoinConfirm("g", 0));
  EXPECT_EQ(groupEvents.take(), (Events{"first:gjoin:0:g"}));

  // Once nobody holds it, a new wrapper takes the group's events.
  g.reset();
  again.reset();
  auto fresh = channel->CreateMsgGroup("g");
  ASSERT_TRUE(fresh);
  fresh->SetListener(&later);
  EXPECT_EQ(fresh->Leave(), 0);
  settle();
  deliver(GroupLeaveConfirm("g", 0));
  EXPECT_EQ(groupEvents.take(), (Events{"later:gleave:0:g"}));
}

TEST_F(DsChannelTest, AGroupListenerReplacedInsideAGroupEventTakesTheNextEvents) {
  GroupListener first(groupEvents, "first");
  GroupListener next(groupEvents, "next");
  auto g = channel->CreateMsgGroup("g");
  ASSERT_TRUE(g);
  first.onJoin = [&] { g->SetListener(&next); };
  g->SetListener(&first);
  EXPECT_EQ(g->Join(), 0);
  settle();

  // The confirmation runs on the switcher's worker; a listener lock the
  // worker cannot take again would leave it blocked, so it is waited for
  // with a bound from another thread.
  auto finished = std::make_shared<std::promise<bool>>();
  std::future<bool> handled = finished->get_future();
  const std::string confirm = Envelope(withEndpoint(kServerNode, kSessionEp), withEndpoint(kNodeId, kSessionEp),
                                       GroupJoinConfirm("g", 0));
  std::thread([transport = transport, switcher = switcher, confirm, finished] {
    bool ok = transport->inject(confirm);
    for (int i = 0; i < 3; ++i) ok = switcher->runOnWorker([] {}) && ok;
    finished->set_value(ok);
  }).detach();
  if (handled.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The worker is blocked for good: it and everything it may touch are
    // left alive, and the fixture does not wait for it.
    new std::shared_ptr<ClientSwitcherImpl>(switcher);
    new std::shared_ptr<mvx::DsChannelImpl>(channel);
    new std::shared_ptr<mvx::DsChannel::MsgGroup>(g);
    switcher.reset();
    FAIL() << "the group's join confirmation did not return within 5 s";
  }
  EXPECT_TRUE(handled.get());
  EXPECT_EQ(groupEvents.take(), (Events{"first:gjoin:0:g"}));

  EXPECT_EQ(g->Leave(), 0);
  settle();
  deliver(GroupLeaveConfirm("g", 0));
  EXPECT_EQ(groupEvents.take(), (Events{"next:gleave:0:g"}));
}

}  // namespace
}  // namespace velaRtc_ds::testing
