#include "sdk/base/rmcc/rmcc_session_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zuv::base {
namespace {

RmccInput In(RmccInputKind kind, std::string tag) {
  RmccInput input;
  input.kind = kind;
  input.from = "peer";
  input.is_text = true;
  input.text = std::move(tag);
  return input;
}

std::vector<std::string> Tags(const std::vector<RmccInput>& inputs) {
  std::vector<std::string> tags;
  for (const RmccInput& input : inputs) tags.push_back(input.text);
  return tags;
}

struct RateCase {
  RmccInputKind kind;
  size_t per_second;
};

// Ten messages every millisecond for one second (10 000), taken once a
// millisecond as they fall due: no more than the bound get through and the queue stays bounded.
TEST(RmccInputGateTest, FloodOfOneKindPassesAtItsBound) {
  for (const RateCase& c : std::vector<RateCase>{{RmccInputKind::kMove, 120},
                                                 {RmccInputKind::kPress, 50},
                                                 {RmccInputKind::kRelease, 50},
                                                 {RmccInputKind::kWheel, 50},
                                                 {RmccInputKind::kOther, 50}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    RmccInputGate gate;
    size_t passed = 0;
    size_t most_queued = 0;
    for (int64_t now = 0; now < 1000; ++now) {
      for (int i = 0; i < 10; ++i) gate.Offer(In(c.kind, std::to_string(now)));
      most_queued = std::max(most_queued, gate.size());
      passed += gate.TakeDue(now * 1000).size();
    }
    EXPECT_EQ(passed, c.per_second);
    EXPECT_LE(most_queued, 64u);
    if (c.kind == RmccInputKind::kMove) {
      // Coalesced: one move waits at a time, and none is lost to the queue.
      EXPECT_EQ(most_queued, 1u);
      EXPECT_EQ(gate.dropped(), 0u);
    } else {
      EXPECT_GT(gate.dropped(), 9000u);
    }
  }
}

TEST(RmccInputGateTest, MovesCoalesceOnlyWithAMoveQueuedLast) {
  RmccInputGate gate;
  for (auto [kind, tag] : std::vector<std::pair<RmccInputKind, const char*>>{{RmccInputKind::kPress, "press"},
                                                                             {RmccInputKind::kMove, "m1"},
                                                                             {RmccInputKind::kMove, "m2"},
                                                                             {RmccInputKind::kRelease, "release"},
                                                                             {RmccInputKind::kMove, "m3"},
                                                                             {RmccInputKind::kMove, "m4"}}) {
    gate.Offer(In(kind, tag));
  }
  EXPECT_EQ(gate.coalesced(), 2u);
  // Presses and moves are paced apart: both heads are due at once.
  EXPECT_EQ(Tags(gate.TakeDue(0)), std::vector<std::string>({"press", "m2"}));
  EXPECT_EQ(gate.NextDueUs(), 20000);
  EXPECT_TRUE(gate.TakeDue(19999).empty());
  EXPECT_EQ(Tags(gate.TakeDue(20000)), std::vector<std::string>({"release", "m4"}));
  EXPECT_EQ(gate.NextDueUs(), -1);
}

TEST(RmccInputGateTest, ReleaseIsKeptWhenTheQueueIsFull) {
  RmccInputGate gate;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(gate.Offer(In(RmccInputKind::kPress, "p" + std::to_string(i))));
  EXPECT_FALSE(gate.Offer(In(RmccInputKind::kPress, "late press")));
  EXPECT_FALSE(gate.Offer(In(RmccInputKind::kWheel, "late wheel")));
  EXPECT_FALSE(gate.Offer(In(RmccInputKind::kMove, "late move")));
  EXPECT_TRUE(gate.Offer(In(RmccInputKind::kRelease, "release")));
  EXPECT_EQ(gate.size(), 64u);
  std::vector<std::string> all;
  for (int64_t now = 0; gate.size() > 0; now += 20000) {
    for (const std::string& tag : Tags(gate.TakeDue(now))) all.push_back(tag);
  }
  // The oldest press made room; the release comes last, after every press.
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front(), "p1");
  EXPECT_EQ(all.back(), "release");
}

TEST(RmccInputGateTest, AQueueOfReleasesOnlyStaysBounded) {
  RmccInputGate gate;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(gate.Offer(In(RmccInputKind::kRelease, "r")));
  EXPECT_FALSE(gate.Offer(In(RmccInputKind::kRelease, "one too many")));
  EXPECT_EQ(gate.size(), 64u);
}

RmccInput Event(std::string tag) {
  RmccInput input;
  input.text = std::move(tag);
  input.event = [] {};
  return input;
}

// An event comes out in its place, behind the messages before it and at once
// when they have; it is never paced, coalesced with, evicted or counted.
TEST(RmccInputGateTest, EventsKeepTheirPlaceAmongTheMessages) {
  RmccInputLimits limits;
  limits.queue = 2;
  RmccInputGate gate(limits);
  EXPECT_TRUE(gate.Offer(Event("e0")));
  EXPECT_EQ(gate.size(), 0u);
  EXPECT_FALSE(gate.empty());
  EXPECT_EQ(gate.NextDueUs(), 0);
  EXPECT_TRUE(gate.Offer(In(RmccInputKind::kPress, "p1")));
  EXPECT_TRUE(gate.Offer(In(RmccInputKind::kMove, "m1")));
  EXPECT_TRUE(gate.Offer(Event("e1")));
  // Not coalesced with m1 across the event; the queue is full of messages.
  EXPECT_FALSE(gate.Offer(In(RmccInputKind::kMove, "m2")));
  EXPECT_EQ(gate.coalesced(), 0u);
  EXPECT_EQ(gate.size(), 2u);
  // A release evicts the oldest message, never an event.
  EXPECT_TRUE(gate.Offer(In(RmccInputKind::kRelease, "r1")));
  EXPECT_EQ(gate.size(), 2u);
  EXPECT_EQ(Tags(gate.TakeDue(0)), std::vector<std::string>({"e0", "m1", "e1", "r1"}));
  EXPECT_TRUE(gate.empty());
  // Behind a message not yet due, an event waits for it.
  EXPECT_TRUE(gate.Offer(In(RmccInputKind::kPress, "p2")));
  EXPECT_TRUE(gate.Offer(Event("e2")));
  EXPECT_EQ(gate.NextDueUs(), 20000);
  EXPECT_TRUE(gate.TakeDue(19999).empty());
  EXPECT_EQ(Tags(gate.TakeDue(20000)), std::vector<std::string>({"p2", "e2"}));
  EXPECT_TRUE(gate.empty());
  EXPECT_EQ(gate.NextDueUs(), -1);
}

TEST(RmccInputGateTest, LimitsAreTheCallersAndAnIdleGateLetsTheFirstThrough) {
  RmccInputLimits limits;
  limits.moves_per_second = 1000;
  limits.others_per_second = 10;
  limits.queue = 2;
  RmccInputGate gate(limits);
  EXPECT_EQ(gate.NextDueUs(), -1);
  gate.Offer(In(RmccInputKind::kOther, "a"));
  gate.Offer(In(RmccInputKind::kOther, "b"));
  EXPECT_FALSE(gate.Offer(In(RmccInputKind::kOther, "c")));
  EXPECT_EQ(Tags(gate.TakeDue(5000000)), std::vector<std::string>({"a"}));
  EXPECT_EQ(gate.NextDueUs(), 5100000);
  EXPECT_EQ(Tags(gate.TakeDue(5100000)), std::vector<std::string>({"b"}));
  gate.Offer(In(RmccInputKind::kMove, "m"));
  EXPECT_EQ(Tags(gate.TakeDue(5100000)), std::vector<std::string>({"m"}));
}

}  // namespace
}  // namespace zuv::base
