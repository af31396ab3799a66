// The bytes the client puts on the wire, read back by protoc's raw decoder
// (which knows nothing of our schema) and compared with texts written from
// the message field tables: field numbers, wire types and nesting.
#include <gtest/gtest.h>

#include <string>

#include "link_client/data_sync/ds_switcher_fixture.h"

namespace velaRtc_ds::testing {
namespace {

// Checks the wire layout of single envelopes: each test drives a session, then compares the
// decoder's text for the one envelope that came out with a literal. SetUp attaches the switcher on
// top of the base fixture, and sentOne waits, collects and decodes. Tests with two steps call
// sentOne after each, so the first envelope is collected before the second is made.
class WireGoldenTest : public SwitcherTest {
 protected:
  void SetUp() override {
    SwitcherTest::SetUp();
    // GTEST_SKIP returns from SetUp at once, so attach is not reached, and gtest then leaves the
    // test body out.
    if (!HaveProtoc()) GTEST_SKIP() << "protoc is not installed";
    attach();
  }
  std::string sentOne() {
    settle();
    auto sent = transport->take();
    // A fatal ASSERT needs a void function, so a wrong count is recorded and the code goes on;
    // with nothing sent, the empty text then fails the caller's comparison instead of an empty
    // list being indexed.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::string() : DecodeRaw(sent[0].bytes);
  }
};

TEST_F(WireGoldenTest, JoinSession) {
  auto s = session();
  s->initUserData("ud");
  s->join();
  // Inner field 4 is the sender's address with its low byte cleared: 1104887679232 is
  // 0x0000010140700900. The envelope's field 5 has 01 in that byte; once the session is joined,
  // the tests below expect 05.
  EXPECT_EQ(sentOne(),
            "1: 64\n"
            "64 {\n"
            "  2: 1\n"
            "  5: 0x0000010140700901\n"
            "  6: 0x0000030140700001\n"
            "  10 {\n"
            "    1: 1\n"
            "    2: 10\n"
            "    12 {\n"
            "      1: 101\n"
            "      2: \"room\"\n"
            "      3: \"me\"\n"
            "      4: 1104887679232\n"
            "      5: \"ud\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST_F(WireGoldenTest, UnicastAndBroadcastSessionData) {
  auto s = joinedSession();
  s->send("bob", "Ok", false);
  EXPECT_EQ(sentOne(),
            "1: 64\n"
            "64 {\n"
            "  1: 2\n"
            "  5: 0x0000010140700905\n"
            "  6: 0x0000010140700a05\n"
            "  10 {\n"
            "    1: 1\n"
            "    2: 20\n"
            "    22 {\n"
            "      1: \"Ok\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // Compared with the unicast, fields 2 and 3 appear and the destination is 9, which names no
  // member.
  s->broadcast("OkAll", true, true);
  EXPECT_EQ(sentOne(),
            "1: 64\n"
            "64 {\n"
            "  1: 2\n"
            "  2: 1\n"
            "  3: 1\n"
            "  5: 0x0000010140700905\n"
            "  6: 0x0000000000000009\n"
            "  10 {\n"
            "    1: 1\n"
            "    2: 20\n"
            "    22 {\n"
            "      1: \"OkAll\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST_F(WireGoldenTest, CommandToOneMember) {
  auto s = joinedSession();
  s->sendCmdData(kCmdData1, "go", "bob", "Ok", 7);
  // The envelope does not go to bob's address. He appears as field 7: 1104887679488 is
  // 0x0000010140700a00, his address with the low byte cleared.
  EXPECT_EQ(sentOne(),
            "1: 64\n"
            "64 {\n"
            "  1: 1\n"
            "  5: 0x0000010140700905\n"
            "  6: 0x0000030140700005\n"
            "  10 {\n"
            "    1: 1\n"
            "    2: 17\n"
            "    19 {\n"
            "      1: 1\n"
            "      2: \"go\"\n"
            "      3: 7\n"
            "      4: \"Ok\"\n"
            "      7: 1104887679488\n"
            "      8: \"me\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST_F(WireGoldenTest, JoinGroupGoesToTheParentServer) {
  auto s = joinedSession();
  s->getMessageGroup("g")->join();
  EXPECT_EQ(sentOne(),
            "1: 64\n"
            "64 {\n"
            "  1: 2\n"
            "  5: 0x0000010140700905\n"
            "  6: 0x0000030140700005\n"
            "  10 {\n"
            "    1: 1\n"
            "    2: 24\n"
            "    26 {\n"
            "      1: 1104887679232\n"
            "      2: \"g\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST_F(WireGoldenTest, UnsubscribeAndDatalessResourceUpdate) {
  auto s = joinedSession();
  s->unsubscribeSubject("news", 5);
  EXPECT_EQ(sentOne(),
            "1: 64\n"
            "64 {\n"
            "  1: 1\n"
            "  5: 0x0000010140700905\n"
            "  6: 0x0000030140700005\n"
            "  10 {\n"
            "    1: 1\n"
            "    2: 38\n"
            "    39 {\n"
            "      1: 5\n"
            "      2: \"me\"\n"
            "      4: \"news\"\n"
            "    }\n"
            "  }\n"
            "}\n");
  // "x" is passed in but must not reach the wire: a removal carries the action, the request number
  // 3 and the id. Its destination also differs from that of the unsubscribe.
  s->setResource("Ok-id", kResourceRemove, "x", 3);
  EXPECT_EQ(sentOne(),
            "1: 64\n"
            "64 {\n"
            "  1: 1\n"
            "  5: 0x0000010140700905\n"
            "  6: 0x0000020000000005\n"
            "  10 {\n"
            "    1: 1\n"
            "    2: 34\n"
            "    36 {\n"
            "      1: 2\n"
            "      2: 3\n"
            "      3: \"Ok-id\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

}  // namespace
}  // namespace velaRtc_ds::testing
