// Lifetimes and secrets of the remote-control channel: the last reference
// released on an engine thread while the SDK thread is busy, data arriving
// while the call operations change the peer, and logs without ICE passwords
// or DTLS fingerprints.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_rmcc_test_util.h"

namespace zuv::conference {
namespace {

using rmcc_test::OnSdk;
using rmcc_test::RmccCall;
using rmcc_test::WaitFor;
using zuv::base::SdkThread;
using Channel = ConferenceRmccPeerConnectionChannel;

class RmccLifetimeTest : public rmcc_test::RmccTest {};

// The callee's last reference goes on an engine thread (the data channel's
// delivery, or any task of the signalling thread) while the SDK thread is
// held in a blocking wait: the channel is gone before the SDK thread is free
// (nothing waited for it), and its peer connection is closed afterwards (the
// far side's data channel closes).
TEST_F(RmccLifetimeTest, LastReferenceOnAnEngineThreadNeverWaitsForTheSdkThread) {
  enum class Where { kDataDelivery, kSignalingTask };
  for (Where where : {Where::kDataDelivery, Where::kSignalingTask}) {
    SCOPED_TRACE(where == Where::kDataDelivery ? "data delivery" : "signalling task");
    RmccCall call(caller_factory_, callee_factory_);
    ASSERT_TRUE(call.Start());
    ASSERT_TRUE(call.WaitConfirmed());
    ASSERT_TRUE(call.WaitDataChannelsOpen());
    auto caller_data = OnSdk([&] { return call.caller->data_channel(); });

    // From here only `holder` keeps the callee.
    auto holder = std::make_shared<std::shared_ptr<Channel>>(std::move(call.callee));
    std::weak_ptr<Channel> weak = *holder;
    if (where == Where::kDataDelivery) {
      call.callee_observer->set_on_data(
          [holder](const std::string&, const uint8_t*, size_t, bool) { holder->reset(); });
    }

    std::atomic<bool> blocking{false}, done{false}, gone_while_blocked{false};
    SdkThread::Post(RTC_FROM_HERE, [&] {
      blocking = true;
      gone_while_blocked = WaitFor([&] { return weak.expired(); }, 5000);
      done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return blocking.load(); }, 5000));
    if (where == Where::kDataDelivery) {
      ASSERT_TRUE(caller_data->Send(webrtc::DataBuffer("last words")));
    } else {
      callee_factory_->signaling_thread()->PostTask([holder] { holder->reset(); });
    }
    ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10000));
    EXPECT_TRUE(gone_while_blocked.load());
    holder.reset();
    call.callee_observer->set_on_data(nullptr);
    // The teardown ran on the SDK thread once it was free.
    EXPECT_TRUE(WaitFor([&] { return caller_data->state() == webrtc::DataChannelInterface::kClosed; }, 10000))
        << "caller's data channel state " << static_cast<int>(caller_data->state());
  }
}

// The delivering thread reads the peer identifier while MakeCall and
// AcceptCall write it on the SDK thread: every message carries one whole
// identifier (run under TSan for the data race itself).
TEST_F(RmccLifetimeTest, DataWhileTheCallOperationsChangeThePeer) {
  auto channel = rmcc_test::MakeChannel(caller_factory_);
  auto offerer = rmcc_test::MakeChannel(callee_factory_);
  ASSERT_TRUE(channel && offerer);
  auto observer = std::make_shared<rmcc_test::RecordingObserver>();
  auto offer_observer = std::make_shared<rmcc_test::RecordingObserver>();
  observer->keep_data = false;
  const std::set<std::string> peers = {"", std::string(40, 'a') + "-first-peer", std::string(40, 'b') + "-second-peer"};
  std::atomic<int> seen{0}, foreign{0};
  observer->set_on_data([&](const std::string& peer, const uint8_t*, size_t, bool) {
    ++seen;
    if (!peers.count(peer)) ++foreign;
  });
  OnSdk([&] {
    channel->SetObserver(observer);
    offerer->SetObserver(offer_observer);
    offerer->MakeCall("anyone");
  });
  ASSERT_TRUE(WaitFor([&] { return !offer_observer->descriptions().empty(); }, 15000));
  const std::string offer = offer_observer->descriptions().at(0).sdp;

  std::atomic<bool> stop{false};
  std::thread delivering([&] {
    const webrtc::DataBuffer buffer("remote control");
    while (!stop.load()) channel->OnMessage(buffer);
  });
  for (int i = 0; i < 8; ++i) {
    const std::string& peer = *std::next(peers.begin(), 1 + i % 2);
    OnSdk([&] {
      if (i % 2) {
        channel->AcceptCall(peer, offer);
      } else {
        channel->MakeCall(peer);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    OnSdk([&] { channel->CancelCall(); });
  }
  stop = true;
  delivering.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_TRUE(observer->errors().empty()) << observer->errors().at(0).message;
  OnSdk([&] {
    channel.reset();
    offerer.reset();
  });
}

// A call cancelled and made again at once: the results still on their way
// from the first peer connection (its offer, its applied offer and answer)
// are dropped; only the new call's description goes out, without errors.
TEST_F(RmccLifetimeTest, ResultsOfAReplacedPeerConnectionAreDropped) {
  auto offerer = rmcc_test::MakeChannel(callee_factory_);
  auto offer_observer = std::make_shared<rmcc_test::RecordingObserver>();
  OnSdk([&] {
    offerer->SetObserver(offer_observer);
    offerer->MakeCall("anyone");
  });
  ASSERT_TRUE(WaitFor([&] { return !offer_observer->descriptions().empty(); }, 15000));
  const std::string offer = offer_observer->descriptions().at(0).sdp;

  for (const bool caller : {true, false}) {
    SCOPED_TRACE(caller ? "MakeCall" : "AcceptCall");
    auto channel = rmcc_test::MakeChannel(caller_factory_);
    auto observer = std::make_shared<rmcc_test::RecordingObserver>();
    OnSdk([&] {
      channel->SetObserver(observer);
      for (const char* peer : {"first", "second", "third"}) {
        if (caller) {
          channel->MakeCall(peer);
        } else {
          channel->AcceptCall(peer, offer);
        }
        if (std::string(peer) != "third") channel->CancelCall();
      }
    });
    ASSERT_TRUE(WaitFor([&] { return !observer->descriptions().empty(); }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto descriptions = observer->descriptions();
    ASSERT_EQ(descriptions.size(), 1u);
    EXPECT_EQ(descriptions[0].type, caller ? "offer" : "answer");
    EXPECT_EQ(descriptions[0].remote_user_id, "third");
    EXPECT_TRUE(observer->errors().empty()) << observer->errors().at(0).message;
    OnSdk([&] { channel.reset(); });
  }
  OnSdk([&] { offerer.reset(); });
}

// Values of `attribute` lines ("a=ice-pwd:", "a=fingerprint:sha-256 ").
std::vector<std::string> Values(const std::string& sdp, const std::string& attribute) {
  std::vector<std::string> values;
  for (size_t at = sdp.find(attribute); at != std::string::npos; at = sdp.find(attribute, at + 1)) {
    const size_t begin = at + attribute.size();
    values.push_back(sdp.substr(begin, sdp.find_first_of("\r\n", begin) - begin));
  }
  return values;
}

// A whole call with TURN, data and a candidate removal logged at every level:
// no ICE password, DTLS fingerprint or TURN password appears in any line,
// while the descriptions themselves were logged (masked).
TEST_F(RmccLifetimeTest, LogsHoldNoIcePasswordOrFingerprint) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kVerbose);
  RmccCall call(caller_factory_, callee_factory_, TurnOptions());
  ASSERT_TRUE(call.Start());
  ASSERT_TRUE(call.WaitConfirmed());
  ASSERT_TRUE(call.WaitDataChannelsOpen());
  OnSdk([&] { call.caller->SendDataChannelMessage(webrtc::DataBuffer("hello")); });
  ASSERT_TRUE(WaitFor([&] { return call.callee_observer->data_count() > 0; }, 10000));

  std::vector<std::string> secrets = {turn_->password()};
  for (const auto* observer : {call.caller_observer.get(), call.callee_observer.get()}) {
    for (const auto& description : observer->descriptions()) {
      for (const auto& pwd : Values(description.sdp, "a=ice-pwd:")) secrets.push_back(pwd);
      for (const auto& fingerprint : Values(description.sdp, "a=fingerprint:sha-256 ")) secrets.push_back(fingerprint);
    }
  }
  ASSERT_GE(secrets.size(), 5u);
  // A removal in state 6 logs the engine's candidate, which carries the ICE
  // password.
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      "0", 0, "candidate:1 1 udp 2122194687 127.0.0.1 9 typ host generation 0", &error));
  ASSERT_TRUE(candidate);
  cricket::Candidate removed = candidate->candidate();
  removed.set_password(secrets[1]);
  call.caller->factory()->signaling_thread()->BlockingCall([&] { call.caller->OnIceCandidatesRemoved({removed}); });
  ASSERT_TRUE(log.WaitFor("Send remove candidate to peer:", 5000));
  call.Stop();

  EXPECT_TRUE(log.Contains("SendLocalDescription, type:offer"));
  EXPECT_TRUE(log.Contains("SendLocalDescription, type:answer"));
  EXPECT_TRUE(log.Contains("a=ice-pwd:******"));
  for (const auto& record : log.records()) {
    for (const std::string& secret : secrets) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(record.text.find(secret), std::string::npos) << record.file << ":" << record.line;
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.file << ":" << record.line;
    }
  }
}

}  // namespace
}  // namespace zuv::conference
