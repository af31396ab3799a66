// What the other participant sends (candidate messages, offers, answers) is
// checked before use: bad input gives one log line of the channel's own,
// leaves the state as it was and harms nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/conference/peer_connection/conference_rmcc_test_util.h"

namespace zuv::conference {
namespace {

using rmcc_test::ChannelProblemLines;
using rmcc_test::OnSdk;
using rmcc_test::RmccCall;
using rmcc_test::RmccCallOptions;
using rmcc_test::WaitFor;
using Channel = ConferenceRmccPeerConnectionChannel;

struct Snapshot {
  int32_t state = 0;
  size_t queued = 0;
  bool local = false;
  bool relay = false;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(Channel& channel) {
  return OnSdk([&] {
    return Snapshot{channel.session_state(), channel.queued_candidate_count(), channel.local_candidate_gathered(),
                    channel.relay_candidate_gathered()};
  });
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "\n  " + line.substr(0, 300);
  return out;
}

const char kGoodLine[] = "candidate:1 1 udp 2122194687 127.0.0.1 9 typ host generation 0";

class RmccInputTest : public rmcc_test::RmccTest {
 protected:
  // A caller whose offer went (state 2) and whose answer is held, so that
  // both the candidate path and ConfirmCall can be fed.
  void SetUp() override {
    RmccTest::SetUp();
    if (HasFatalFailure()) return;
    RmccCallOptions options;
    options.relay_answer = false;
    options.relay_candidates = false;
    call_ = std::make_unique<RmccCall>(caller_factory_, callee_factory_, options);
    ASSERT_TRUE(call_->Start());
    ASSERT_TRUE(WaitFor([&] { return call_->caller_state() == Channel::kOfferSent; }, 15000));
    offer_ = call_->caller_observer->descriptions().at(0).sdp;
    ASSERT_TRUE(WaitFor([&] { return !call_->callee_observer->descriptions().empty(); }, 15000));
    answer_ = call_->callee_observer->descriptions().at(0).sdp;
  }
  void TearDown() override { call_.reset(); }

  std::unique_ptr<RmccCall> call_;
  std::string offer_;
  std::string answer_;
};

TEST_F(RmccInputTest, BadCandidateMessagesAreDroppedWithOneLine) {
  struct Case {
    const char* what;
    std::string message;
    std::string line;  // the one problem line's beginning
  };
  const std::string good_entry = std::string(R"({"candidate":")") + kGoodLine + R"(","sdpMid":"0","sdpMLineIndex":0})";
  const std::vector<Case> cases = {
      {"not JSON", "candidates please", "parse json failed"},
      {"trailing text", R"({"candidates":[],"type":"addCandidates"} and more)", "parse json failed"},
      {"nesting past the reader's limit", Repeat("[", 5000) + Repeat("]", 5000), "parse json failed"},
      {"array at the top", "[" + good_entry + "]", "invalid candidate list"},
      {"text at the top", R"("addCandidates")", "invalid candidate list"},
      {"empty object", "{}", "invalid candidate list"},
      {"candidates missing", R"({"type":"addCandidates"})", "invalid candidate list"},
      {"candidates empty", R"({"candidates":[],"type":"addCandidates"})", "invalid candidate list"},
      {"candidates an object", R"({"candidates":{"a":1},"type":"addCandidates"})", "invalid candidate list"},
      {"candidates of non-objects", R"({"candidates":[1,"x",null],"type":"addCandidates"})", "invalid candidate list"},
      {"one entry not an object", R"({"candidates":[)" + good_entry + R"(,7],"type":"addCandidates"})",
       "invalid candidate list"},
      {"type missing", R"({"candidates":[)" + good_entry + "]}", "invalid message type"},
      {"type unknown", R"({"candidates":[)" + good_entry + R"(],"type":"moreCandidates"})", "invalid message type"},
      {"type a number", R"({"candidates":[)" + good_entry + R"(],"type":1})", "invalid message type"},
      {"sdpMLineIndex as text",
       std::string(R"({"candidates":[{"candidate":")") + kGoodLine + R"(","sdpMid":"0","sdpMLineIndex":"0"}],"type":"addCandidates"})",
       "invalid candidate list"},
      {"sdpMLineIndex negative",
       std::string(R"({"candidates":[{"candidate":")") + kGoodLine + R"(","sdpMLineIndex":-1}],"type":"addCandidates"})",
       "invalid candidate list"},
      {"sdpMLineIndex out of range",
       std::string(R"({"candidates":[{"candidate":")") + kGoodLine + R"(","sdpMLineIndex":1e20}],"type":"addCandidates"})",
       "invalid candidate list"},
      {"sdpMid a number",
       std::string(R"({"candidates":[{"candidate":")") + kGoodLine + R"(","sdpMid":0}],"type":"addCandidates"})",
       "invalid candidate list"},
      {"candidate an object", R"({"candidates":[{"candidate":{}}],"type":"addCandidates"})", "invalid candidate list"},
      {"transportName a list", R"({"candidates":[{"candidate":"x","transportName":[]}],"type":"removeCandidates"})",
       "invalid candidate list"},
      {"bad candidate line", R"({"candidates":[{"candidate":"candidate:garbage","sdpMid":"0"}],"type":"addCandidates"})",
       "CreateIceCandidate error, line:"},
      {"bad line to remove", R"({"candidates":[{"candidate":"a=candidate:1 1 xx","transportName":"0"}],"type":"removeCandidates"})",
       "SdpDeserializeCandidate error, line:"},
      {"over 64 KiB", R"({"candidates":[)" + good_entry + R"(],"type":"addCandidates","pad":")" + std::string(65 * 1024, 'p') + "\"}",
       "invalid candidate list"},
      {"over 256 entries", R"({"candidates":[)" + Repeat(R"({},)", 256) + R"({}],"type":"addCandidates"})",
       "invalid candidate list"},
  };
  const Snapshot before = Take(*call_->caller);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vela::base::CapturingLogSink log;
    {
      vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
      OnSdk([&] { call_->caller->UpdateRemoteCandidates(c.message); });
    }
    const auto lines = ChannelProblemLines(log);
    ASSERT_EQ(lines.size(), 1u) << Joined(lines);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    EXPECT_TRUE(Take(*call_->caller) == before);
    EXPECT_TRUE(call_->caller_observer->errors().empty());
  }
  // The channel still works: a good message gives no problem line, and the
  // call completes.
  vela::base::CapturingLogSink log;
  {
    vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
    OnSdk([&] {
      call_->caller->UpdateRemoteCandidates(R"({"candidates":[)" + good_entry + R"(],"type":"addCandidates"})");
      call_->caller->UpdateRemoteCandidates(
          std::string(R"({"candidates":[{"candidate":"a=)") + kGoodLine + R"(","transportName":"0"}],"type":"removeCandidates"})");
    });
  }
  EXPECT_TRUE(ChannelProblemLines(log).empty()) << Joined(ChannelProblemLines(log));
  call_->RelayAnswer();
  EXPECT_TRUE(WaitFor([&] { return call_->caller_state() == Channel::kConfirmed; }, 15000));
}

// Offers to AcceptCall and answers to ConfirmCall that do not parse, are too
// big, or that the engine refuses: error 3 (or 0 for a refusal) through the
// observer, one problem line, the state where it was; afterwards a good
// description still completes the call.
TEST_F(RmccInputTest, BadOffersAndAnswersLeaveTheStateUnchanged) {
  auto without = [](std::string sdp, const std::string& prefix) {
    for (size_t at = sdp.find(prefix); at != std::string::npos; at = sdp.find(prefix)) {
      sdp.erase(at, sdp.find('\n', at) + 1 - at);
    }
    return sdp;
  };
  std::string oversize = offer_;
  while (oversize.size() <= Channel::kMaxRemoteSdpBytes) oversize += "a=x-padding:" + std::string(1000, 'p') + "\r\n";
  const std::string secret = "0123456789ABCDEF0123456789ABCDEF";
  const std::string bad_fingerprint = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                                      "a=fingerprint:sha-256 " + secret + "\r\n";
  struct Case {
    const char* what;
    bool offer;  // AcceptCall on a fresh callee, else ConfirmCall on the caller
    std::string sdp;
    int32_t code;
    std::string message;  // the error's beginning
  };
  const std::vector<Case> cases = {
      {"offer not SDP", true, "hello", 3, "CreateSessionDescription for offer sdp failed, line:"},
      {"offer empty", true, "", 3, "CreateSessionDescription for offer sdp failed, line:"},
      {"offer over 256 KiB", true, oversize, 3, "CreateSessionDescription for offer sdp failed, line:, description:"},
      {"offer with a bad fingerprint", true, bad_fingerprint, 3,
       "CreateSessionDescription for offer sdp failed, line:a=fingerprint:******"},
      {"offer without ICE credentials", true, without(without(offer_, "a=ice-ufrag"), "a=ice-pwd"), 0,
       "SetRemoteSessionDescriptionFailure error:"},
      {"answer not SDP", false, "v=1\r\nnonsense", 3, "CreateSessionDescription for answer sdp failed, line:"},
      {"answer over 256 KiB", false, oversize, 3, "CreateSessionDescription for answer sdp failed, line:, description:"},
      {"answer without ICE credentials", false, without(without(answer_, "a=ice-ufrag"), "a=ice-pwd"), 0,
       "SetRemoteSessionDescriptionFailure error:"},
  };
  auto fresh = rmcc_test::MakeChannel(callee_factory_);
  ASSERT_TRUE(fresh);
  auto fresh_observer = std::make_shared<rmcc_test::RecordingObserver>();
  OnSdk([&] { fresh->SetObserver(fresh_observer); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Channel& channel = c.offer ? *fresh : *call_->caller;
    rmcc_test::RecordingObserver& observer = c.offer ? *fresh_observer : *call_->caller_observer;
    const Snapshot before = Take(channel);
    const size_t errors_before = observer.errors().size();
    vela::base::CapturingLogSink log;
    {
      vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kInfo);
      OnSdk([&] {
        if (c.offer) {
          channel.AcceptCall("someone", c.sdp);
        } else {
          channel.ConfirmCall(c.sdp);
        }
      });
      ASSERT_TRUE(WaitFor([&] { return observer.errors().size() > errors_before; }, 5000));
      OnSdk([] {});
    }
    const auto errors = observer.errors();
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(errors.back().code, c.code);
    EXPECT_EQ(errors.back().message.rfind(c.message, 0), 0u) << errors.back().message;
    EXPECT_EQ(errors.back().message.find(secret), std::string::npos);
    const auto lines = ChannelProblemLines(log);
    EXPECT_EQ(lines.size(), 1u) << Joined(lines);
    for (const auto& record : log.records()) EXPECT_EQ(record.text.find(secret), std::string::npos);
    EXPECT_TRUE(Take(channel) == before) << "state " << Take(channel).state;
  }
  // A good offer still makes the fresh channel answer; a good answer
  // confirms the caller.
  OnSdk([&] { fresh->AcceptCall("someone", offer_); });
  EXPECT_TRUE(WaitFor([&] { return !fresh_observer->descriptions().empty(); }, 15000));
  call_->RelayAnswer();
  EXPECT_TRUE(WaitFor([&] { return call_->caller_state() == Channel::kConfirmed; }, 15000));
}

}  // namespace
}  // namespace zuv::conference
